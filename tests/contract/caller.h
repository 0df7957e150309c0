#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace contract {

// The contract's program run as a caller of the system: it loads the app's manager, makes one
// request ("start", "stop" or "message") and exits at once.
inline constexpr const char* callerFlag = "--contract-caller";
inline constexpr const char* callerMessage = R"({"command":"read-log","type":"tun"})";

// A caller process, started at once; its standard streams are the test's.
class Caller {
public:
    explicit Caller(const std::string& operation);
    ~Caller();
    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;

    // Its exit status once it has exited within the bound, else none.
    std::optional<int> exitWithin(std::chrono::milliseconds bound);

private:
    int pid_ = -1;
    std::optional<int> status_;
};

}  // namespace contract
