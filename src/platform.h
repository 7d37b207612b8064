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
#include <memory>
#include <string>
#include <string_view>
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

// The directory part of a path: up to and including its last separator, or
// empty when it has none.
std::string ExtractFilePath(const std::string& path);

// The file-name part of a path: what follows its last separator.
std::string extract_file_name(const std::string& path);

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
    enum class Stage { ok, open, too_large };
    Stage stage = Stage::ok;
    std::error_code code;  // for open
};

struct FileInfo;
struct File;

// Opens the file at `path` for reading and tells which file it is and in
// what version (`read`); the caller closes it with file_system().close.
// While it is open, other saves can't write it: on Windows it is shared for
// reading only, on POSIX it holds a shared advisory lock (where the file
// system has locks), and a file that another save holds fails at once, as
// on Windows. A directory fails at the open stage. A file of `limit` bytes
// or more fails at the too_large stage, and is not left open. A special
// file (a device, a FIFO) has no length and reads as empty.
[[nodiscard]] ReadResult open_to_read(const std::string& path, std::uint64_t limit, File& file,
                                      FileInfo& read);

// ---- Files, for the safe save and the existence test --------------------
//
// The steps of the save (safe_save.cpp) and of the existence test
// (file_exists.cpp) are decided once, for both systems, over these
// primitives; each is one system call or close to it, reports through its
// result and never throws.

// An open file: a descriptor on POSIX, a handle on Windows.
struct File {
    std::intptr_t native = -1;
    bool is_open() const { return native != -1; }
};

// What a save needs to know of an open file.
struct FileInfo {
    bool regular = false;     // a regular file on a disk: not a device, FIFO or pipe
    std::uint64_t links = 1;  // hard links to it
    std::uint64_t size = 0;
    // What a temp file takes over: owner and mode on POSIX, attributes on
    // Windows.
    std::uint32_t user = 0;
    std::uint32_t group = 0;
    std::uint32_t mode = 0;
    std::uint32_t attributes = 0;
    // Which file it is, and when its content and its record last changed:
    // together with the size, what tells that another process changed it.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t modified = 0;
    std::int64_t changed = 0;
};

// True when `now` is the file `then` describes with the same size and
// last-write time: the check for a file that the save has just moved away
// from its name, which changed the time of its record.
inline bool same_content_version(const FileInfo& then, const FileInfo& now) {
    return then.device == now.device && then.inode == now.inode && then.size == now.size &&
           then.modified == now.modified;
}

// True when `now` is the file `then` describes, unchanged: the same file,
// with the same size and times.
inline bool same_version(const FileInfo& then, const FileInfo& now) {
    return same_content_version(then, now) && then.changed == now.changed;
}

// What the existence test needs to know of a path.
struct PathInfo {
    bool directory = false;
    bool reparse_point = false;  // a link the system did not follow
};

// How putting a temp file in a target's place ended.
enum class PutResult {
    done,          // the temp file is the target now
    move_instead,  // nothing moved, but a plain move over the target may work
    name_free,     // the old file has left the target's name; the temp file has not taken it
    refused,       // nothing moved
};

// What a temp file is for: the new content, or a copy of the old one that a
// rewrite in place keeps until the new content is whole.
enum class TempKind { content, backup };

class FileSystem {
public:
    // Opens the existing file at `path` for reading and writing in place,
    // shared with nobody where the system has share modes (on POSIX, with an
    // exclusive advisory lock, while the file stays open, where the file
    // system has locks); a file that another process holds (open, or
    // locked) is refused at once with an error that is_lock_conflict tells;
    // a file that must not be replaced (hidden or system, on Windows) is
    // refused as access denied.
    [[nodiscard]] virtual std::error_code open_in_place(const std::string& path, File& file) = 0;
    [[nodiscard]] virtual std::error_code identify(File file, FileInfo& info) = 0;
    // The same for the file at `path`, links followed.
    [[nodiscard]] virtual std::error_code identify_path(const std::string& path, FileInfo& info) = 0;
    // The path of the file itself that `path` (open as `file`) names, links
    // resolved.
    [[nodiscard]] virtual std::error_code real_path(const std::string& path, File file,
                                                    std::string& real) = 0;
    // False where a target held open can't be replaced (Windows): the save
    // then closes it first, and opens it again if it has to rewrite in place.
    virtual bool keeps_target_open_while_replacing() const = 0;
    // Creates a new file for writing in the folder `folder` (with its
    // separator; empty for the current one), owner-only, which name_temp
    // names "<name>.Quorvel-xxxxxx.tmp" (content) or ".bak" (backup). Where
    // the system has unnamed files (Linux), it has no name until then
    // (`path` stays empty), so a process that dies leaves nothing behind;
    // elsewhere it is named at once.
    [[nodiscard]] virtual std::error_code create_temp(const std::string& folder,
                                                      const std::string& name, TempKind kind,
                                                      File& file, std::string& path) = 0;
    // Gives a temp file of create_temp its name, if it has none yet.
    [[nodiscard]] virtual std::error_code name_temp(File file, const std::string& folder,
                                                    const std::string& name, TempKind kind,
                                                    std::string& path) = 0;
    // The system's folder for temp files, with its separator.
    virtual std::string temp_folder() = 0;
    // Gives the temp file the target's owner and mode, or its attributes.
    [[nodiscard]] virtual std::error_code take_owner_and_mode(File temp, const FileInfo& info) = 0;
    // Writes all of `data`; a write that is refused or makes no progress is
    // an error.
    [[nodiscard]] virtual std::error_code write(File file, const char* data, std::size_t size) = 0;
    // Reads exactly `size` bytes; an end of file before that is an error.
    [[nodiscard]] virtual std::error_code read(File file, char* data, std::size_t size) = 0;
    // Reads exactly `size` bytes from byte `offset`, wherever the file's
    // position is; an end of file before that is an error.
    [[nodiscard]] virtual std::error_code read_at(File file, std::uint64_t offset, char* data,
                                                  std::size_t size) = 0;
    [[nodiscard]] virtual std::error_code rewind(File file) = 0;
    // Ends the file at its current position.
    [[nodiscard]] virtual std::error_code truncate(File file) = 0;
    // Closes the file, which is closed afterwards whatever the result; the
    // result is the last chance a write has to fail.
    [[nodiscard]] virtual std::error_code close(File& file) = 0;
    // Puts the closed temp file in the target's place, keeping the target's
    // security and, on Windows, its attributes and creation time. Where the
    // system can, the file that was replaced is kept under the name
    // `replaced` gives (Linux: the temp file's own, by an exchange of the
    // two; Windows: a backup name beside the target), for the save to check
    // and to remove or put back; empty when it is gone.
    [[nodiscard]] virtual PutResult put_in_place(const std::string& temp, const std::string& target,
                                                 std::string& replaced,
                                                 std::error_code& error) = 0;
    // Undoes put_in_place: the file kept as `replaced` takes `target`'s name
    // again, and the file now there goes to the free name `temp`.
    [[nodiscard]] virtual std::error_code put_back(const std::string& replaced,
                                                   const std::string& target,
                                                   const std::string& temp) = 0;
    // Moves the closed temp file over the target's name.
    [[nodiscard]] virtual std::error_code move_over(const std::string& temp,
                                                    const std::string& target) = 0;
    [[nodiscard]] virtual std::error_code remove(const std::string& path) = 0;
    // A refusal that another process holding the file for a moment may
    // cause (an indexer, a virus scanner, a lock), worth trying again.
    virtual bool is_transient(std::error_code error) const = 0;
    // A refusal because another process holds the file: a sharing
    // violation on Windows, a conflicting lock on POSIX.
    virtual bool is_lock_conflict(std::error_code error) const = 0;
    virtual void pause(unsigned milliseconds) = 0;

    // The existence test: what a path names, links followed where the
    // system follows them.
    [[nodiscard]] virtual std::error_code path_info(const std::string& path, PathInfo& info) = 0;
    // True for the reasons that mean nothing is there: not found, a missing
    // folder on the way, a name that can't exist.
    virtual bool is_absent(std::error_code error) const = 0;
    // Opens the file for reading, shared for reading, and closes it again.
    [[nodiscard]] virtual std::error_code probe_open(const std::string& path) = 0;
    virtual bool is_sharing_violation(std::error_code error) const = 0;
    // What a search of the path's folder finds for the path's name.
    [[nodiscard]] virtual std::error_code find_entry(const std::string& path, PathInfo& info) = 0;

protected:
    ~FileSystem() = default;
};

// The running system's primitives.
FileSystem& file_system();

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

// The anchor comparison: whole strings, letter case ignored. Strings of
// different lengths are never equal, even where the system's own comparison
// would ignore a character: the anchor search passes over lines of another
// length without comparing them.
bool same_text_ignoring_case(std::u16string_view a, std::u16string_view b);

// ---- Messages and the report ----------------------------------------

// The absolute form of `path` against the current directory, for messages;
// empty for an empty path.
std::string full_path(const std::string& path);

// The form of `path` that the system's file calls take at any length: on
// Windows, a path whose full form has MAX_PATH - 12 characters or more
// becomes that full form with the extended prefix (\\?\, or \\?\UNC\ for
// a share); shorter paths, extended ones and devices (\\.\) stay as they
// are. POSIX has no such limit: the path itself. The layer applies it to
// every path it hands to a file call.
std::string file_call_path(const std::string& path);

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
