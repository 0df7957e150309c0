// The provider's status file, whatever the provider left there, through providerDiagnostics and the
// status report to the success line of "status".

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "bridge/velmoray_network_bridge.h"
#include "build_settings.h"
#include "fuzz_checks.h"

namespace {

using Bridge = VelmorayNetworkBridge;
namespace json = platform::json;
namespace fs = std::filesystem;

// Both paths are set once in LLVMFuzzerInitialize and used for every input. The root lives at
// namespace scope because an atexit handler takes no arguments.
fs::path root;
fs::path statusFile;

void removeRoot()
{
    // The error_code overload reports a failed removal without throwing it; an exception leaving
    // an atexit handler would terminate the process.
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

// The levels of nesting of a value: 0 for a scalar, 1 for an empty container.
int depthOf(const json::Value& value)
{
    // For {"a": [1]} the result is 2: the number gives 0, the array 1 and the object 2.
    int deepest = 0;
    if (value.is_structured())
        for (const auto& item : value) deepest = std::max(deepest, depthOf(item));
    return value.is_structured() ? deepest + 1 : 0;
}

// What the bridge should make of the bytes: the object they read as, or none. The answer holds
// it two levels down, and must stay readable.
std::optional<json::Object> expectedDiagnostics(const std::string& bytes)
{
    try {
        json::Value value = json::read(bytes);
        // The success line's object and its result member are the two levels around the
        // diagnostics. With a limit of 512, an object of depth 510 would be kept and one of depth
        // 511 dropped.
        if (value.is_object() && depthOf(value) <= json::maximumDepth - 2) return value.get<json::Object>();
    } catch (const platform::SystemError&) {
    }
    return std::nullopt;
}

}  // namespace

// Runs once before the first input, so the environment variable and the directory are in place
// before the bridge is first called.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and root is taken from
    // that buffer only afterwards.
    std::string pattern = (fs::temp_directory_path() / "status-file-fuzzer-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) fuzz::fail("a temporary root can be made", pattern);
    root = pattern;
    ::setenv("NETEXT_SIM_ROOT", root.c_str(), 1);
    const fs::path directory = root / "group-containers" / build_settings::appGroupIdentifier / "Library" /
                               "Application Support" / build_settings::displayName;
    // An ofstream creates the file but not the directories above it.
    fs::create_directories(directory);
    statusFile = directory / "provider-status.json";
    std::atexit(removeRoot);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    {
        // Truncation drops the previous input's bytes, and the end of the block closes the file
        // before the bridge reads it.
        std::ofstream file(statusFile, std::ios::binary | std::ios::trunc);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!file.flush()) fuzz::fail("the status file can be written", statusFile.string());
    }

    const Bridge::Result report = Bridge::statusOutput(Bridge::disconnected, nullptr);
    const std::optional<json::Object> expected = expectedDiagnostics(bytes);

    json::Object fixed = {{"enabled", false}, {"installed", false}, {"status", "disconnected"}, {"statusCode", 1}};
    if (expected) fixed["diagnostics"] = *expected;
    fuzz::require(report.contains("diagnostics") == expected.has_value(),
                  "diagnostics is present exactly when the file reads as an object", bytes);
    fuzz::require(json::Value(report) == json::Value(fixed), "the report has exactly the expected members", bytes);

    // Integral members count by value: a whole number within the signed 64-bit range, however written.
    if (expected) {
        for (const char* key : {"configRevision", "lastStopReason"}) {
            const auto found = Bridge::integralMember(*expected, key);
            const auto member = expected->find(key);
            long double value = 0;
            bool whole = false;
            if (member != expected->end() && member->second.is_number()) {
                const json::Value& number = member->second;
                // Unsigned comes first because is_number_integer also holds for unsigned numbers,
                // and 18446744073709551615 taken as int64_t would turn into -1.
                value = number.is_number_unsigned()  ? static_cast<long double>(number.get<std::uint64_t>())
                        : number.is_number_integer() ? static_cast<long double>(number.get<std::int64_t>())
                                                     : static_cast<long double>(number.get<double>());
                // The upper bound is exclusive: -2^63 fits a signed 64-bit integer, 2^63 does not.
                // So 5.0 counts as whole, while 5.5 and 1e19 do not.
                whole = value >= -0x1p63L && value < 0x1p63L && std::floor(value) == value;
            }
            fuzz::require(found.has_value() == whole, "an integral member is read exactly when its value is whole",
                          bytes);
            // For a missing or non-numeric member value is still 0, but the check above has then
            // required found to be empty, so the two are not compared.
            fuzz::require(!found || static_cast<long double>(*found) == value, "an integral member keeps its value",
                          bytes);
        }
    }

    std::string line;
    try {
        line = Bridge::successLine("status", report);
    } catch (const platform::SystemError& error) {
        fuzz::fail("every status report can be written", error.description);
    }
    const json::Value back = fuzz::checkLine(line, {"command", "ok", "result", "stage"});
    fuzz::require(back["result"] == json::Value(report), "the success line's result is the report", line);
    return 0;
}
