// The Windows process: its start, its executable (as the loader names it)
// and its arguments, split from the command line by command_line.h's rule.
#include "platform/process.h"

#include "platform/command_line.h"
#include "platform/windows/win32.h"

#include <vector>

namespace platform {

namespace {

std::vector<std::string> g_arguments;

}  // namespace

void start(int, char**) {
    // No message box for a failing drive or an unhandled failure: the run is
    // unattended.
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);

    // What the reports need first, none of which can fail; then what may
    // run out of memory, which the reports can then tell.
    win32::take_standard_handles();
    win32::take_code_page();

    for (const std::u16string& argument :
         command_line::split(reinterpret_cast<const char16_t*>(::GetCommandLineW())))
        g_arguments.push_back(
            win32::narrow({reinterpret_cast<const wchar_t*>(argument.data()), argument.size()}));
}

std::error_code executable_path(std::string& path) {
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    for (;;) {
        const DWORD n =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            path.clear();
            return win32::last_error();
        }
        if (n < buffer.size()) {
            path = win32::narrow(win32::ordinary_form({buffer.data(), n}));
            return {};
        }
        buffer.resize(buffer.size() * 2);  // cut short: try a larger buffer
    }
}

std::string first_argument() { return g_arguments.size() > 1 ? g_arguments[1] : std::string{}; }

}  // namespace platform
