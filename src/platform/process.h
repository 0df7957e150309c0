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
// subsequence replaced by U+FFFD: text to compare and to show.
const std::vector<std::string>& arguments();

// The path the program was started by (the first element of the argument vector), as the bytes
// given: a path to open, never decoded. Empty when the vector was empty.
const std::string& programPath();

// Reads standard input until end of file. Throws SystemError (NSPOSIXErrorDomain) when it cannot.
std::string readStandardInputToEnd();

// Writes all of the bytes, looping over short writes and interruptions. False when they could not
// all be written (a full disk, a closed descriptor, a reader that went away).
bool writeStandardOutput(std::string_view bytes);
bool writeStandardError(std::string_view bytes);

// Ends the process with the status, once the work set by setBeforeExit is done.
[[noreturn]] void exit(int status);

// Work that this process handed on, which must be done before it ends: exit() calls `wait` first,
// after the answer was written. A backend sets it when it needs it; `wait` bounds itself.
void setBeforeExit(void (*wait)());

}  // namespace platform::process
