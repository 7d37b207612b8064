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
// Given the version of the file that the content was made from, the save
// also makes sure that no other process changed it meanwhile: the file must
// still be that one, with its size and times, when the save opens it and
// again just before the new content takes its place; otherwise the save
// ends at the changed stage, and the other writer's content stays.
// The content may be made from the old content, which the save hands its
// writer: read through the target it holds open, where it holds it while
// the temp file is written (not on Windows, which must let go of it first);
// from the old bytes in memory, for a rewrite in place; nothing to read
// otherwise (a read then fails, and so does the save, at the write stage).
// No temp file outlives the save, with one exception that keeps the only
// whole copy of the content (see the README's "Safe saving" table). Nothing
// is flushed to the device.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform.h"

namespace save {

class ByteSource;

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

// Where the new content of a file is written to, piece by piece.
class ByteSink {
public:
    [[nodiscard]] virtual std::error_code write(const char* data, std::size_t size) = 0;
    // Appends bytes [offset, offset + size) of `source`: inside the system
    // where both are files and the system can, otherwise through a buffer.
    [[nodiscard]] virtual std::error_code copy_from(ByteSource& source, std::uint64_t offset,
                                                    std::uint64_t size);

protected:
    ~ByteSink() = default;
};

// Bytes to read at any offset: the old content of a file being saved, or a
// text that a line list reads in chunks.
class ByteSource {
public:
    // Reads exactly `size` bytes from `offset`; fewer is an error.
    [[nodiscard]] virtual std::error_code read_at(std::uint64_t offset, char* data,
                                                  std::size_t size) = 0;
    // The open file the bytes come from, if they come from one.
    virtual platform::File file() const { return {}; }

protected:
    ~ByteSource() = default;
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
    platform::File file() const override { return file_; }

private:
    platform::FileSystem& fs_;
    platform::File file_;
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
                                      platform::FileSystem& fs,
                                      const platform::FileInfo* loaded = nullptr);

// The same over the running system's primitives.
[[nodiscard]] inline SaveResult replace_file(const std::string& path, const ContentWriter& write,
                                             const platform::FileInfo* loaded = nullptr) {
    return replace_file(path, write, platform::file_system(), loaded);
}

}  // namespace save
