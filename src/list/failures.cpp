// Message texts of the failure classes.
#include "list/failures.h"

#include <cstdio>

#include "platform/paths.h"
#include "platform/report.h"

namespace failure {

namespace {

// Turns the run's failures into exception objects with their texts, and an exception into report
// text. The builders return the exception and leave throwing to the caller. Those that name a file
// pass its path through platform::full_path, so a relative path is reported in full. Both reports
// work on any Exception through the virtual ClassName, which gives the most derived class's name
// even through a base reference.
std::string file_message(const char* verb, const std::string& path, std::string_view reason) {
    std::string text = "Cannot ";
    text += verb;
    text += " file \"";
    text += platform::full_path(path);
    text += "\". ";
    text += reason;
    return text;
}

}  // namespace

EFOpenError open(const std::string& path, std::error_code code) {
    return EFOpenError(file_message("open", path, platform::error_text(code)));
}

EFOpenError too_large(const std::string& path) {
    return EFOpenError(file_message("open", path, "File too large (2 GiB or more)"));
}

EFCreateError create(const std::string& path, std::error_code code) {
    return EFCreateError(file_message("create", path, platform::error_text(code)));
}

EReadError read() { return EReadError("Stream read error"); }

EReadError read_kept(const std::string& backup) {
    return EReadError("Stream read error. The old content is kept in \"" +
                      platform::full_path(backup) + "\"");
}

EWriteError write() { return EWriteError("Stream write error"); }

EEncodingError encoding() {
    return EEncodingError(
        "No mapping for the Unicode character exists in the target multi-byte code page");
}

EStringListError index(long long index) {
    return EStringListError("List index out of bounds (" + std::to_string(index) + ")");
}

EOutOfMemory out_of_memory() { return EOutOfMemory("Out of memory"); }

EInOutError in_out(int number) { return EInOutError("I/O error " + std::to_string(number)); }

}  // namespace failure

std::string failure_report(const Exception& E) {
    std::string report = E.ClassName();
    report += ": ";
    report += E.Message();
    report += "\r\n";
    return report;
}

std::string last_resort_report(const Exception& E, std::string_view module,
                               std::uintptr_t address) {
    // Two hex digits for each byte of the address plus the closing NUL: an 8-byte address needs 17
    // characters and prints zero-padded to 16 digits.
    char hex[2 * sizeof address + 1];
    std::snprintf(hex, sizeof hex, "%0*llX", static_cast<int>(2 * sizeof address),
                  static_cast<unsigned long long>(address));
    const std::string message = E.Message();
    std::string report = "Exception ";
    report += E.ClassName();
    report += " in module ";
    report += module;
    report += " at ";
    report += hex;
    report += ".\r\n";
    report += message;
    // The empty test must come first, since back() on an empty string is undefined. "Out of
    // memory" gains a full stop, a message already ending in one stays as it is, and an empty
    // message becomes a lone full stop.
    if (message.empty() || message.back() != '.') report += '.';
    report += "\r\n\r\n";
    return report;
}
