// Bytes written to an open file from its current position.
#pragma once

#include <cstddef>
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

}  // namespace save
