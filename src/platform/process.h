#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async_runtime.h"
#include "platform/system_error.h"

namespace platform::process {

// Takes over the process: records the arguments, keeps its memory out of core files and away
// from other processes of the user, starts the entry task on the main loop and serves that loop
// for the rest of the process's life. Never returns.
[[noreturn]] void run(int argc, char** argv, std::function<Task<void>()> entry);

// What run records of the arguments, for a program that serves the main loop itself (a test).
void recordArguments(int argc, char** argv);

// The argument vector, each element decoded as UTF-8 with every maximal ill-formed
// subsequence replaced by U+FFFD: text to compare and to show.
const std::vector<std::string>& arguments();

// The path the program was started by, as bytes: a path to open, never decoded. It is the first
// element of the argument vector when that holds a slash; a bare name was found through PATH, so
// then it is the running program's own path. Empty when there is neither.
const std::string& programPath();

// Reads standard input until end of file, waiting for data on a non-blocking one. Throws
// SystemError (NSPOSIXErrorDomain) when it cannot.
std::string readStandardInputToEnd();

// Writes all of the bytes, looping over short writes and interruptions and waiting for room on a
// non-blocking descriptor. False when they could not all be written (a full disk, a closed
// descriptor, a reader that went away).
bool writeStandardOutput(std::string_view bytes);
bool writeStandardError(std::string_view bytes);

// Ends the process with the status, once the work set by setBeforeExit is done.
[[noreturn]] void exit(int status);

// Work that this process handed on, which must be done before it ends: exit() calls `wait` first,
// after the answer was written. A backend sets it when it needs it; `wait` bounds itself.
void setBeforeExit(void (*wait)());

}  // namespace platform::process
