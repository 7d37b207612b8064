// Byte sources and sinks: what the load reads a text through and what the
// save writes new content into, over memory or the platform's open files.
// Below both the line list and the save, which share them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "io/fingerprint.h"
#include "platform/files.h"

namespace io {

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
    [[nodiscard]] std::error_code close() {
        return file_.is_open() ? fs_.close(file_) : std::error_code{};
    }
    // Hands the file over, open, to a caller that closes it.
    platform::File release() {
        const platform::File file = file_;
        file_ = {};
        return file;
    }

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
    // The source's bytes from offset 0, where they are in memory, so that a
    // pass over them or a copy of them can do without copies of its own;
    // null otherwise. Only offsets the source can read are taken from it.
    virtual const char* memory() const { return nullptr; }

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

// A buffer that reads from a file land in. A read's bytes are put at the
// same place within a 64-byte line as they have in the file (and so in the
// system's cache of it): some processors copy several times slower when
// the destination lies a little ahead of the source within a line, and
// every read of a pass goes through that copy. The kLine bytes before a
// landing are the buffer's too, for what a pass keeps of one chunk in front
// of the next.
class ReadBuffer {
public:
    static constexpr std::size_t kLine = 64;

    // Room for a read of up to `size` bytes, wherever it lands.
    explicit ReadBuffer(std::size_t size);

    // Where the bytes read from file offset `offset` go.
    char* landing(std::uint64_t offset) const {
        return base_ + kLine + static_cast<std::size_t>(offset % kLine);
    }

private:
    std::unique_ptr<char[]> storage_;
    char* base_;  // the first line-aligned byte of the storage
};

// Bytes in memory as a source.
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
    std::error_code read_at(std::uint64_t offset, char* data, std::size_t size) override;
    const char* memory() const override { return bytes_.data(); }

private:
    std::string_view bytes_;
};

// Nothing to read: every read fails. The old content of a target that the
// save does not hold open (Windows lets go of it before the replacement), or
// of a device or a FIFO; a writer that needs it fails its save, which leaves
// the file as it was.
class NoSource final : public ByteSource {
public:
    std::error_code read_at(std::uint64_t, char*, std::size_t) override {
        return std::make_error_code(std::errc::io_error);
    }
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
// forward through a file gets its fingerprint for the cost of hashing the
// bytes once, and finish() adds whatever the reader left out.
class FingerprintSource final : public ByteSource {
public:
    explicit FingerprintSource(ByteSource& source) : source_(source) {}
    std::error_code read_at(std::uint64_t offset, char* data, std::size_t size) override;
    // Takes the bytes up to `size` not read yet, and gives the fingerprint
    // of bytes [0, size); an error when that or any read before it failed
    // or came short.
    [[nodiscard]] base::ErrorOr<std::uint64_t> finish(std::uint64_t size);

private:
    std::error_code take_up_to(std::uint64_t offset);

    ByteSource& source_;
    Fingerprint taken_;
    bool failed_ = false;
};

// A sink in front of another that gathers small pieces into writes of
// about kSize bytes; a piece of that size or more goes straight through,
// after what was gathered before it.
class BufferedSink final : public ByteSink {
public:
    static constexpr std::size_t kSize = 256 * 1024;
    explicit BufferedSink(ByteSink& sink);
    std::error_code write(const char* data, std::size_t size) override { return put({data, size}); }
    [[nodiscard]] std::error_code put(std::string_view bytes);
    // Writes what is gathered; call it at the end, and before writing to
    // the sink itself.
    [[nodiscard]] std::error_code flush();

private:
    ByteSink& sink_;
    std::string buffer_;
};

}  // namespace io
