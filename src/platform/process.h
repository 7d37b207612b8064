// The process: its start, its executable and its command line.
#pragma once

#include <string>
#include <system_error>

namespace platform {

// Prepares the process for the run; call once, before anything else here.
// Takes from the environment the parts of the locale that the run uses (on
// POSIX the character set and the language of the system's messages), keeps
// the three standard descriptors reserved so that no file the run opens can
// take their place, and makes refused writes (a closed pipe, a file-size
// limit) report errors instead of killing the process. What the two reports
// need is set up first; what follows (the locale's name, the Windows command
// line) may throw std::bad_alloc, which the failure report can then tell.
void start(int argc, char** argv);

// ---- The command line and the executable -------------------------------

// The full path of the running executable, as the system reports it.
[[nodiscard]] std::error_code executable_path(std::string& path);

// The path of the target document: the first argument after the program
// name, or empty when there is none.
std::string first_argument();

}  // namespace platform
