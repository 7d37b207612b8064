// The process: its start, its executable and its command line.
//
// Everything that differs between Windows and POSIX lives in this folder:
// one implementation file per platform (platform_posix.cpp,
// platform_win32.cpp), chosen by the build, behind headers split by
// concern. Nothing here throws Quorvel's failure classes or prints on its
// own: operations report through their results, and the line list or the
// run turns those into failures.
//
// Paths and native text are std::string: bytes on POSIX, never converted on
// their way to the system; UTF-8 on Windows, widened inside the Win32 file.
#pragma once

#include <string>
#include <system_error>

namespace platform {

// Prepares the process for the run; call once, before anything else here.
// Takes the locale from the environment, keeps the three standard descriptors
// reserved so that no file the run opens can take their place, and makes
// refused writes (a closed pipe, a file-size limit) report errors instead of
// killing the process. What the two reports need is set up first; what
// follows (the locale's name, the Windows command line) may throw
// std::bad_alloc, which the failure report can then tell.
void start(int argc, char** argv);

// ---- The command line and the executable -------------------------------

// The full path of the running executable, as the system reports it.
[[nodiscard]] std::error_code executable_path(std::string& path);

// The path of the target document: the first argument after the program
// name, or empty when there is none.
std::string first_argument();

}  // namespace platform
