// Bytes written to an open file from its current position.
#pragma once

#include <cstddef>
#include <string>
#include <system_error>

#include "io/byte_io.h"
#include "platform/files.h"

namespace save {

// Each large piece's write-out to the device begins at once, so that the
// flush that ends the file waits for little more than the last piece.
class FileSink final : public io::ByteSink {
public:
    FileSink(platform::FileSystem& fs, platform::File file) : fs_(fs), file_(file) {}
    std::error_code write(const char* data, std::size_t size) override {
        const std::error_code error = fs_.write(file_, data, size);
        if (!error && size >= kLargePiece) fs_.start_flush(file_);
        return error;
    }

private:
    static constexpr std::size_t kLargePiece = std::size_t{256} << 10;
    platform::FileSystem& fs_;
    platform::File file_;
};

// A sink in front of another that passes on whole blocks of `block` bytes
// alone, gathered up to about `gather` bytes, and the rest at finish(): a
// rewrite in place that is cut off between two writes (or inside one, which
// the system cuts at a page) leaves each block of the file old or new,
// never half of each, which is what the next run's repair can tell from
// another writer's bytes.
class BlockSink final : public io::ByteSink {
public:
    BlockSink(io::ByteSink& sink, std::size_t block, std::size_t gather)
        : sink_(sink), block_(block), gather_(gather) {
        buffer_.reserve(gather + block);
    }
    std::error_code write(const char* data, std::size_t size) override {
        buffer_.append(data, size);
        if (buffer_.size() < gather_) return {};
        const std::size_t whole = buffer_.size() - buffer_.size() % block_;
        const std::error_code error = sink_.write(buffer_.data(), whole);
        buffer_.erase(0, whole);
        return error;
    }
    [[nodiscard]] std::error_code finish() {
        const std::error_code error =
            buffer_.empty() ? std::error_code{} : sink_.write(buffer_.data(), buffer_.size());
        buffer_.clear();
        return error;
    }

private:
    io::ByteSink& sink_;
    std::size_t block_;
    std::size_t gather_;
    std::string buffer_;
};

}  // namespace save
