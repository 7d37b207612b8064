// The Windows reports: the failure report on standard output, in the
// console's output code page or, to a file or a pipe, the ANSI code page;
// the last resort on standard error, in the OEM code page; and the system's
// texts for errors, a C library error taking the text of the system's like
// one.
#include "platform/report.h"

#include "platform/per_system.h"
#include "platform/windows/win32.h"

namespace platform {

namespace {

HANDLE g_stdout = nullptr;
HANDLE g_stderr = nullptr;

bool is_console(HANDLE h) {
    DWORD mode = 0;
    return ::GetFileType(h) == FILE_TYPE_CHAR && ::GetConsoleMode(h, &mode);
}

bool usable(HANDLE h) {
    return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) != FILE_TYPE_UNKNOWN;
}

// The system's error for a C library one that the shared code makes
// (std::errc), so that a report says what Windows says for the same
// failure; zero where Windows has no like one.
DWORD system_error_for(std::errc code) {
    struct Pair {
        std::errc generic;
        DWORD system;
    };
    static constexpr Pair kPairs[] = {
        {std::errc::file_exists, ERROR_FILE_EXISTS},
        {std::errc::no_such_file_or_directory, ERROR_FILE_NOT_FOUND},
        {std::errc::io_error, ERROR_IO_DEVICE},
        {std::errc::permission_denied, ERROR_ACCESS_DENIED},
        {std::errc::operation_not_permitted, ERROR_ACCESS_DENIED},
        {std::errc::no_space_on_device, ERROR_DISK_FULL},
        {std::errc::not_enough_memory, ERROR_NOT_ENOUGH_MEMORY},
        {std::errc::file_too_large, ERROR_FILE_TOO_LARGE},
        {std::errc::invalid_argument, ERROR_INVALID_PARAMETER},
        {std::errc::bad_file_descriptor, ERROR_INVALID_HANDLE},
        {std::errc::too_many_files_open, ERROR_TOO_MANY_OPEN_FILES},
        {std::errc::device_or_resource_busy, ERROR_BUSY},
        {std::errc::read_only_file_system, ERROR_WRITE_PROTECT},
        {std::errc::filename_too_long, ERROR_FILENAME_EXCED_RANGE},
        {std::errc::directory_not_empty, ERROR_DIR_NOT_EMPTY},
        {std::errc::not_a_directory, ERROR_DIRECTORY},
        {std::errc::cross_device_link, ERROR_NOT_SAME_DEVICE},
        {std::errc::broken_pipe, ERROR_BROKEN_PIPE},
        {std::errc::not_supported, ERROR_NOT_SUPPORTED},
        {std::errc::function_not_supported, ERROR_NOT_SUPPORTED},
        {std::errc::timed_out, ERROR_TIMEOUT},
    };
    for (const Pair& pair : kPairs)
        if (pair.generic == code) return pair.system;
    return 0;
}

}  // namespace

void win32::take_standard_handles() {
    g_stdout = ::GetStdHandle(STD_OUTPUT_HANDLE);
    g_stderr = ::GetStdHandle(STD_ERROR_HANDLE);
}

std::string per_system::error_text(std::error_code code) {
    // Only the system's own numbers are its messages' numbers: a C library
    // number taken as one would name another failure (EEXIST, 17, is
    // ERROR_NOT_SAME_DEVICE). One without a like system error, or of
    // another category, has its category's text.
    DWORD system = 0;
    if (code.category() == std::system_category())
        system = static_cast<DWORD>(code.value());
    else if (code.category() == std::generic_category())
        system = system_error_for(static_cast<std::errc>(code.value()));
    if (system == 0) return code.message();
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
        nullptr, system, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    const std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring{};
    if (buffer) ::LocalFree(buffer);
    return win32::narrow(text);
}

std::error_code write_report(std::string_view text) {
    const std::error_code not_open(kOutputNotOpen, std::system_category());
    if (!usable(g_stdout)) return not_open;
    // A console shows the report in its output code page; a file or a pipe
    // takes it in the ANSI code page.
    const UINT code_page = is_console(g_stdout) ? ::GetConsoleOutputCP() : win32::ansi_code_page();
    const std::string bytes = win32::to_code_page(code_page, win32::widen(text));
    if (const std::error_code error = win32::write_all(g_stdout, bytes.data(), bytes.size()))
        return error.value() == ERROR_INVALID_HANDLE ? not_open : error;
    return {};
}

void write_last_resort_report(std::string_view report) {
    if (!usable(g_stderr)) return;
    const std::string bytes = win32::to_code_page(CP_OEMCP, win32::widen(report));
    (void)win32::write_all(g_stderr, bytes.data(), bytes.size());
}

}  // namespace platform
