// The POSIX reports: the failure report on standard output, the last
// resort on standard error, each skipped (or told as not open) where that
// descriptor was closed when the process started; and the C library's
// texts for errors, in the locale's language.
#include "platform/report.h"

#include "platform/per_system.h"
#include "platform/posix/posix.h"

#include <unistd.h>

#include <cstring>

namespace platform {

namespace {

bool g_stdout_missing = false;
bool g_stderr_missing = false;

}  // namespace

void posix::note_missing_standard(int fd) {
    if (fd == 1) g_stdout_missing = true;
    if (fd == 2) g_stderr_missing = true;
}

std::string per_system::error_text(std::error_code code) { return std::strerror(code.value()); }

std::error_code write_report(std::string_view text) {
    if (g_stdout_missing) return {kOutputNotOpen, std::generic_category()};
    return posix::write_all(STDOUT_FILENO, text.data(), text.size());
}

void write_last_resort_report(std::string_view report) {
    if (!g_stderr_missing) (void)posix::write_all(STDERR_FILENO, report.data(), report.size());
}

}  // namespace platform
