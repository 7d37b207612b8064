// The safe save: replaces a file's content so that the file holds either its
// old content or the whole new one, never a mix or a truncation. The steps
// and the decisions between them are made here once, for both systems, over
// the primitives of platform::FileSystem.
//
// The steps, in order:
//  1. The target must open for writing in place, or the save fails at the
//     create stage and the file is untouched.
//  2. A regular file with one link gets a temp file beside the file that it
//     is (links resolved, so a link stays a link), with its owner and mode
//     (or attributes); the new content goes there, the close is checked, and
//     the temp file is put in the target's place.
//  3. Otherwise (several links, a special file, a folder that takes no temp
//     file, a temp file that can't take the owner, a refused replacement)
//     the file is rewritten in place: its old bytes are read through the
//     same descriptor or handle, and written back if the new content fails.
// Given the version of the file that the content was made from (its size
// and times, and the fingerprint of its bytes), the save also makes sure
// that no other process changed it meanwhile, and ends at the changed stage
// otherwise, leaving the other writer's content:
//  - the file must be that version when the save opens it;
//  - the bytes the save reads of it must be the bytes the load read, and
//    the file still that version after the save read them;
//  - the path must still name that version just before the new content
//    takes its place; and where the system keeps the replaced file (an
//    exchange on Linux, a backup name on Windows), the replaced file must
//    have been that version, or the replacement is undone.
// A rewrite in place first keeps the old bytes in a backup file (beside the
// target, or in the system's temp folder), removed only once the new
// content is whole: a process killed part-way leaves them there.
// The content may be made from the old content, which the save hands its
// writer: read through the target it holds open, where it holds it while
// the temp file is written (not on Windows, which must let go of it first);
// from the old bytes in memory, for a rewrite in place; nothing to read
// otherwise (a read then fails). A read of the old content that fails or
// comes short means the file changed.
// No temp file outlives the save, with one exception that keeps the only
// whole copy of the content (see the README's "Safe saving" table). Nothing
// is flushed to the device.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "fingerprint.h"
#include "platform.h"

namespace save {

// An open file, closed when it goes out of scope unless closed before.
class OpenFile {
public:
    OpenFile(platform::FileSystem& fs, platform::File file) : fs_(fs), file_(file) {}
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() {
        if (file_.is_open()) (void)fs_.close(file_);
    }
    platform::File get() const { return file_; }
    bool is_open() const { return file_.is_open(); }
    void reset(platform::File file) {
        if (file_.is_open()) (void)fs_.close(file_);
        file_ = file;
    }
    [[nodiscard]] std::error_code close() { return file_.is_open() ? fs_.close(file_) : std::error_code{}; }

private:
    platform::FileSystem& fs_;
    platform::File file_;
};

// Bytes to read at any offset: the old content of a file being saved, or a
// text that a line list reads in chunks.
class ByteSource {
public:
    // Reads exactly `size` bytes from `offset`; fewer is an error.
    [[nodiscard]] virtual std::error_code read_at(std::uint64_t offset, char* data,
                                                  std::size_t size) = 0;

protected:
    ~ByteSource() = default;
};

// Where the new content of a file is written to, piece by piece.
class ByteSink {
public:
    [[nodiscard]] virtual std::error_code write(const char* data, std::size_t size) = 0;
    // Appends bytes [offset, offset + size) of `source`, through a buffer.
    [[nodiscard]] std::error_code copy_from(ByteSource& source, std::uint64_t offset,
                                            std::uint64_t size);

protected:
    ~ByteSink() = default;
};

// Bytes in memory as a source.
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
    std::error_code read_at(std::uint64_t offset, char* data, std::size_t size) override;

private:
    std::string_view bytes_;
};

// An open file as a source.
class FileSource final : public ByteSource {
public:
    FileSource(platform::FileSystem& fs, platform::File file) : fs_(fs), file_(file) {}
    std::error_code read_at(std::uint64_t offset, char* data, std::size_t size) override;

private:
    platform::FileSystem& fs_;
    platform::File file_;
};

// A source in front of another that takes the fingerprint of the bytes it
// reads, in file order: a read of bytes it has already taken adds nothing,
// and bytes skipped over are read by it in passing. So any reader that goes
// forward through a file gets its fingerprint for the cost of one addition
// per few bytes, and finish() adds whatever the reader left out.
class FingerprintSource final : public ByteSource {
public:
    explicit FingerprintSource(ByteSource& source) : source_(source) {}
    std::error_code read_at(std::uint64_t offset, char* data, std::size_t size) override;
    // Takes the bytes up to `size` not read yet, and gives the fingerprint
    // of bytes [0, size); an error when that or any read before it failed
    // or came short.
    [[nodiscard]] std::error_code finish(std::uint64_t size, std::uint64_t& fingerprint);

private:
    std::error_code take_up_to(std::uint64_t offset);

    ByteSource& source_;
    content::Fingerprint taken_;
    bool failed_ = false;
};

// A sink in front of another that gathers small pieces into writes of
// about kSize bytes; a piece of that size or more goes straight through.
class BufferedSink {
public:
    static constexpr std::size_t kSize = 256 * 1024;
    explicit BufferedSink(ByteSink& sink);
    [[nodiscard]] std::error_code put(std::string_view bytes);
    // Writes what is gathered; call it at the end, and before writing to
    // the sink itself.
    [[nodiscard]] std::error_code flush();

private:
    ByteSink& sink_;
    std::string buffer_;
};

// The version of a file that new content was made from: which file, its
// size and times, and the fingerprint of its bytes.
struct Version {
    platform::FileInfo file;
    std::uint64_t fingerprint = 0;
};

// Writes the whole new content into the sink and returns the sink's first
// error; `old` is the file's content as the save found it. It may be
// called more than once for one save (each call starts the content afresh)
// and it may throw; a throw aborts the save as a write error would, and
// goes on to the caller once the old content is safe.
using ContentWriter = std::function<std::error_code(ByteSink&, ByteSource& old)>;

struct SaveResult {
    enum class Stage { ok, create, write, changed };
    Stage stage = Stage::ok;
    std::error_code code;
};

// Replaces the content of the existing file at `path` with what `write`
// produces, over the given primitives. `loaded`, when given, is the version
// of the file that the new content was made from.
[[nodiscard]] SaveResult replace_file(const std::string& path, const ContentWriter& write,
                                      platform::FileSystem& fs, const Version* loaded = nullptr);

// The same over the running system's primitives.
[[nodiscard]] inline SaveResult replace_file(const std::string& path, const ContentWriter& write,
                                             const Version* loaded = nullptr) {
    return replace_file(path, write, platform::file_system(), loaded);
}

}  // namespace save
