// Quorvel's failure classes. Every failure of the run is one of these
// exceptions; the main module's single handler writes its class name and
// message as the failure report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

// The root of every failure: a class name and a message text.
class Exception {
public:
    explicit Exception(std::string message) : message_(std::move(message)) {}
    virtual ~Exception() = default;

    // The name of the failure's own, most derived class.
    virtual const char* ClassName() const { return "Exception"; }
    const std::string& Message() const { return message_; }

private:
    std::string message_;
};

#define QUORVEL_FAILURE_CLASS(Name, Base)                        \
    class Name : public Base {                                   \
    public:                                                      \
        using Base::Base;                                        \
        const char* ClassName() const override { return #Name; } \
    }

QUORVEL_FAILURE_CLASS(EStreamError, Exception);
QUORVEL_FAILURE_CLASS(EFileStreamError, EStreamError);
QUORVEL_FAILURE_CLASS(EFOpenError, EFileStreamError);
QUORVEL_FAILURE_CLASS(EFCreateError, EFileStreamError);
QUORVEL_FAILURE_CLASS(EReadError, EStreamError);
QUORVEL_FAILURE_CLASS(EWriteError, EStreamError);
QUORVEL_FAILURE_CLASS(EEncodingError, Exception);
QUORVEL_FAILURE_CLASS(EStringListError, Exception);
QUORVEL_FAILURE_CLASS(EOutOfMemory, Exception);
QUORVEL_FAILURE_CLASS(EInOutError, Exception);

#undef QUORVEL_FAILURE_CLASS

// Builders for the failures with fixed message texts.
namespace failure {

// "Cannot open file "<full path>". <system text>"
EFOpenError open(const std::string& path, std::error_code code);
// "Cannot open file "<full path>". File too large (2 GiB or more)"
EFOpenError too_large(const std::string& path);
// "Cannot create file "<full path>". <system text>"
EFCreateError create(const std::string& path, std::error_code code);
// "Stream read error"
EReadError read();
// "Stream read error. The old content is kept in "<full path>""
EReadError read_kept(const std::string& backup);
// "Stream write error"
EWriteError write();
// "No mapping for the Unicode character exists in the target multi-byte code page"
EEncodingError encoding();
// "List index out of bounds (<index>)"
EStringListError index(long long index);
// "Out of memory"
EOutOfMemory out_of_memory();
// "I/O error <number>"
EInOutError in_out(int number);

}  // namespace failure

// The failure report for a failure: class name, ": ", message, CR LF.
std::string failure_report(const Exception& E);

// The last-resort report of a failure that escaped the run: "Exception
// <class> in module <module> at <address>.", CR LF, the message with a final
// full stop, CR LF, CR LF.
std::string last_resort_report(const Exception& E, std::string_view module, std::uintptr_t address);
