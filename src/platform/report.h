// Error texts and the two reports a failed run writes.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// The system's description of an error, without trailing spaces, control
// characters or full stops; empty when the system has none.
std::string error_text(std::error_code code);

// The I/O error number of a report to standard output when it was missing
// (closed, or not a usable handle) when the process started.
constexpr int kOutputNotOpen = 105;

// Writes the failure report to standard output in one checked write.
// Returns the error that refused it, whose value is the I/O error number
// that the run reports (kOutputNotOpen when there was no standard output).
[[nodiscard]] std::error_code write_report(std::string_view text);

// Writes the last-resort report (UTF-8 on Windows) to standard error; on
// Windows in the OEM code page. Nothing is reported if that fails too.
void write_last_resort_report(std::string_view report);

}  // namespace platform
