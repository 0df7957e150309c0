#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async_runtime.h"
#include "platform/system_error.h"

namespace platform::process {

// Takes over the process: records the arguments, starts the entry task on the main loop and
// serves that loop for the rest of the process's life. Never returns.
[[noreturn]] void run(int argc, char** argv, std::function<Task<void>()> entry);

// The argument vector, each element decoded as UTF-8 with every maximal ill-formed
// subsequence replaced by U+FFFD.
const std::vector<std::string>& arguments();

// Reads standard input until end of file. Throws SystemError (NSPOSIXErrorDomain) when it cannot.
std::string readStandardInputToEnd();

// Each call is one write of all the bytes; failures are not reported.
void writeStandardOutput(std::string_view bytes);
void writeStandardError(std::string_view bytes);

// Ends the process at once with the status.
[[noreturn]] void exit(int status);

}  // namespace platform::process
