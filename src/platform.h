// The operating-system services that Quorvel's run needs, as whole operations.
//
// Everything that differs between Windows and POSIX lives behind this header:
// one implementation file per platform (platform_posix.cpp, platform_win32.cpp),
// chosen by the build. Nothing here throws Quorvel's failure classes or prints
// on its own: operations report through their results and the line list or the
// main module turns those into failures.
//
// Paths and native text are std::string: bytes on POSIX, never converted on
// their way to the system; UTF-8 on Windows, widened inside the Win32 file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// Prepares the process for the run; call once, before anything else here.
// Takes the locale from the environment, keeps the three standard descriptors
// reserved so that no file the run opens can take their place, and makes
// refused writes (a closed pipe, a file-size limit) report errors instead of
// killing the process.
void start(int argc, char** argv);

// ---- The command line and the executable -------------------------------

// The full path of the running executable, as the system reports it.
[[nodiscard]] std::error_code executable_path(std::string& path);

// The path of the target document: the first argument after the program
// name, or empty when there is none.
std::string first_argument();

// The directory part of a path: up to and including its last separator, or
// empty when it has none.
std::string ExtractFilePath(const std::string& path);

// The file-name part of a path: what follows its last separator.
std::string extract_file_name(const std::string& path);

// True when the path, links followed, names something that is not a
// directory. A path that is missing (or cannot exist) counts as absent; any
// other reason the check fails counts as present, so the load that follows
// reports it.
bool FileExists(const std::string& path);

// ---- Whole-file reading and safe rewriting -----------------------------

// Gives a buffer of allocate_bytes() back, however it was allocated.
struct BytesRelease {
    std::size_t mapped = 0;  // the length of a mapping, or 0 for the heap
    void operator()(char* data) const noexcept;
};

// One file's bytes, read whole.
struct Bytes {
    std::unique_ptr<char[], BytesRelease> data;
    std::size_t size = 0;
};

// A buffer for `size` bytes, not zero-filled. A large one is laid out so the
// system can back it with large pages: filling a file-sized buffer then
// costs a few hundred page faults rather than one per 4 KiB. Throws
// std::bad_alloc when memory runs out.
Bytes allocate_bytes(std::size_t size);

struct ReadResult {
    enum class Stage { ok, open, too_large, read };
    Stage stage = Stage::ok;
    std::error_code code;  // for open and read
};

// Reads the whole file at `path` into `bytes`, sized from the file's length.
// A directory fails at the open stage. A file of `limit` bytes or more fails
// at the too_large stage without being read. A read that fails, or delivers
// fewer bytes than the length, fails at the read stage.
[[nodiscard]] ReadResult read_file(const std::string& path, std::uint64_t limit,
                                   Bytes& bytes);

// Where the new content of a file is written to, piece by piece.
class ByteSink {
public:
    [[nodiscard]] virtual std::error_code write(const char* data, std::size_t size) = 0;

protected:
    ~ByteSink() = default;
};

// Writes the whole new content into the sink and returns the sink's first
// error. It may be called more than once for one save (each call starts the
// content afresh) and it may throw; a throw aborts the save as a write error
// would.
using ContentWriter = std::function<std::error_code(ByteSink&)>;

struct SaveResult {
    enum class Stage { ok, create, write };
    Stage stage = Stage::ok;
    std::error_code code;
};

// Replaces the content of the existing file at `path` with what `write`
// produces, so that the file holds either its old content or the whole new
// one, never a mix:
//  - the file must open for writing in place, or the save fails at the
//    create stage and the file is untouched;
//  - a regular file with one link gets a temp file in its own folder, with
//    its mode (and owner, where permitted), renamed over it; links to it
//    stay links;
//  - a file with several links, a special file, or one whose folder takes no
//    temp file is rewritten in place, and a regular file gets its old bytes
//    back if that write fails.
// No temp file outlives the call. Nothing is flushed to the device.
[[nodiscard]] SaveResult replace_file(const std::string& path, const ContentWriter& write);

// ---- The ANSI code page and text comparison ----------------------------

// How text without a byte-order mark is read and written.
enum class AnsiKind {
    utf8,       // UTF-8: decoded strictly, written back with the EF BB BF mark
    bytes,      // one byte is one character, U+0000 to U+00FF, and back
    converter,  // any other code page, through ansi_decode and ansi_encode
};
AnsiKind ansi_kind();

// Decodes bytes of a converter code page into UTF-16. Returns false when a
// byte sequence has no mapping in the code page (`text` is then unspecified).
[[nodiscard]] bool ansi_decode(std::string_view bytes, std::u16string& text);

// Appends `text` in a converter code page: a character the code page lacks
// becomes its best-fit equivalent, or the default character "?". Never fails.
void ansi_encode(std::u16string_view text, std::string& bytes);

// The anchor comparison: whole strings, letter case ignored.
bool same_text_ignoring_case(std::u16string_view a, std::u16string_view b);

// ---- Messages and the report ----------------------------------------

// The absolute form of `path` against the current directory, for messages;
// empty for an empty path.
std::string full_path(const std::string& path);

// The system's description of an error, without trailing spaces, control
// characters or full stops; empty when the system has none.
std::string error_text(std::error_code code);

// Writes the failure report to standard output in one checked write.
// Returns 0, or the I/O error number when the report could not be written
// (105 when standard output was missing when the process started).
[[nodiscard]] int write_report(std::string_view text);

// Writes the last-resort report (UTF-8 on Windows) to standard error; on
// Windows in the OEM code page. Nothing is reported if that fails too.
void write_last_resort_report(std::string_view report);

}  // namespace platform
