// Quorvel: inserts the lines of "Quorvel_config.txt", found beside the
// executable, into the property list named by the first argument, just
// before the line that precedes its "</plist>" line, and writes the property
// list back in the encoding it was read in.
//
// Quiet when it succeeds or has nothing to do (status 0). Any failure ends
// the run with one report on standard output, "<class>: <message>", and
// status 1; when even that report can't be written, a last-resort report goes
// to standard error, also with status 1.
#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "list/failures.h"
#include "list/line_list.h"
#include "run/file_exists.h"
#include "run/file_names.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/report.h"
#include "save/repair.h"

namespace {

// The line the block is placed by: the property list's closing tag.
constexpr std::u16string_view kAnchor = u"</plist>";

std::string fn;       // the insertion file: the executable's folder + kInsertionFileName
int InsTextPos = -1;  // index of the anchor line in SL, or -1
int ps = 0;           // InsTextPos - 1: where the first line of the block goes
int I = 0;            // the block line being inserted

// ParamStr(0): the executable's full path; ParamStr(1): the target's path,
// or empty.
std::string ParamStr(int index) {
    if (index != 0) return platform::first_argument();
    std::string path;
    if (const std::error_code error = platform::executable_path(path))
        throw failure::open(path, error);
    return path;
}

// Writes "<class>: <message>" and CR LF to standard output; when that is
// refused, the failure becomes EInOutError.
void WriteFailureReport(const Exception& E) {
    if (const std::error_code error = platform::write_report(failure_report(E)))
        throw failure::in_out(error.value());
}

// The last-resort end: the failure that escaped the run, with the
// executable's file name and a code address, on standard error. When even
// that can't be composed (no memory left), the status alone tells.
void WriteLastResortReport(const Exception& E) noexcept {
    try {
        std::string exe;
        if (platform::executable_path(exe)) exe = "Quorvel";
        platform::write_last_resort_report(
            last_resort_report(E, platform::extract_file_name(exe),
                               reinterpret_cast<std::uintptr_t>(&WriteLastResortReport)));
    } catch (...) {
    }
}

// The patch run. A failure in it reaches the single handler, which writes
// the failure report; a report that can't be written escapes as EInOutError.
int Run(int argc, char** argv) {
    try {
        platform::start(argc, argv);
        fn = ExtractFilePath(ParamStr(0)) + std::string(kInsertionFileName);
        if (!FileExists(fn)) return 0;

        // Both lists are released however the block below is left. SL is
        // told the line it will be asked for, so that its load finds it.
        TStringList SL(kAnchor);
        TStringList SLIns;
        SLIns.LoadFromFile(fn);
        // What a save of the target that was killed or cut off by a power
        // loss left beside it is dealt with first, so that the load reads
        // a whole version. A repair that can't be made ends the run, naming
        // the file of the save's that stays. The repair finds the target's
        // folder, and the save works in it: the path is resolved once.
        save::TargetFolder folder;
        if (const save::RepairResult repair = save::recover(ParamStr(1), folder); repair.code)
            throw failure::open(repair.kept.empty() ? ParamStr(1) : repair.kept, repair.code);
        SL.LoadFromFile(ParamStr(1));

        InsTextPos = SL.IndexOf(kAnchor);
        if (InsTextPos < 0) return 0;

        ps = InsTextPos - 1;
        const int n = SLIns.GetCount();
        for (I = 0; I < n; ++I) SL.Insert(ps + I, SLIns.Get(I));

        SL.SaveToFile(ParamStr(1), folder);
        return 0;
    } catch (const Exception& E) {
        WriteFailureReport(E);
    } catch (const std::bad_alloc&) {
        WriteFailureReport(failure::out_of_memory());
    } catch (const std::exception& error) {
        WriteFailureReport(Exception(error.what()));
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const Exception& E) {
        WriteLastResortReport(E);
    } catch (...) {
        // The report itself ran out of memory.
        try {
            WriteLastResortReport(failure::out_of_memory());
        } catch (...) {
        }
    }
    return 1;
}
