// Byte sources and sinks.
#include "io/byte_io.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace io {

namespace {

// Copies a piece at a time: from where the bytes lie when they are in
// memory, else through a buffer.
std::error_code copy_through_buffer(ByteSource& source, std::uint64_t offset, std::uint64_t size,
                                    ByteSink& sink) {
    constexpr std::size_t kPiece = std::size_t{1} << 20;  // as the save reads old content
    const char* const memory = source.memory();
    std::optional<ReadBuffer> buffer;
    // Only a source without memory needs the buffer, and a copy below 1 MiB gets one sized to
    // itself.
    if (!memory) buffer.emplace(static_cast<std::size_t>(std::min<std::uint64_t>(size, kPiece)));
    while (size > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, kPiece));
        const char* piece = memory ? memory + offset : nullptr;
        if (!memory) {
            char* const at = buffer->landing(offset);
            if (const std::error_code error = source.read_at(offset, at, n)) return error;
            piece = at;
        }
        if (const std::error_code error = sink.write(piece, n)) return error;
        offset += n;
        size -= n;
    }
    return {};
}

}  // namespace

ReadBuffer::ReadBuffer(std::size_t size) : storage_(new char[size + 3 * kLine]) {
    const auto address = reinterpret_cast<std::uintptr_t>(storage_.get());
    // Moves up to a multiple of kLine; the outer remainder keeps an address that is already one in
    // place. Were kLine 64, address 100 would give (64 - 36) % 64 = 28, so base_ at 128.
    base_ = storage_.get() + (kLine - address % kLine) % kLine;
}

std::error_code FileSource::read_at(std::uint64_t offset, char* data, std::size_t size) {
    return fs_.read_at(file_, offset, data, size);
}

// Feeds the fingerprint, in order, the bytes between what it has taken and `offset`; does nothing
// when it is already there or past.
std::error_code FingerprintSource::take_up_to(std::uint64_t offset) {
    // Pieces as large as the save's copies: a whole file checked by its
    // bytes alone (the file an exchange moved aside) takes few reads.
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    std::optional<ReadBuffer> buffer;
    while (taken_.size() < offset) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, offset - taken_.size()));
        // The first piece is the largest, since what remains only shrinks, so one buffer serves
        // them all.
        if (!buffer) buffer.emplace(n);
        char* const at = buffer->landing(taken_.size());
        if (const std::error_code error = source_.read_at(taken_.size(), at, n)) {
            failed_ = true;
            return error;
        }
        taken_.update(std::string_view(at, n));
    }
    return {};
}

std::error_code FingerprintSource::read_at(std::uint64_t offset, char* data, std::size_t size) {
    if (const std::error_code error = take_up_to(offset)) return error;
    if (const std::error_code error = source_.read_at(offset, data, size)) {
        failed_ = true;
        return error;
    }
    const std::uint64_t end = offset + size;
    if (end > taken_.size()) {
        // Bytes read again must not count twice: with 100 taken, a read of 50 at 80 ends at 130,
        // so skip is 20 and the last 30 are fed. After take_up_to, `offset` is at most the taken
        // size, so the difference cannot wrap.
        const std::size_t skip = static_cast<std::size_t>(taken_.size() - offset);
        taken_.update(std::string_view(data + skip, size - skip));
    }
    return {};
}

base::ErrorOr<std::uint64_t> FingerprintSource::finish(std::uint64_t size) {
    // A read that failed earlier spoils the result, even if later reads succeeded.
    if (failed_) return std::make_error_code(std::errc::io_error);
    if (const std::error_code error = take_up_to(size)) return error;
    return taken_.value();
}

std::error_code ByteSink::copy_from(ByteSource& source, std::uint64_t offset, std::uint64_t size) {
    return copy_through_buffer(source, offset, size, *this);
}

std::error_code MemorySource::read_at(std::uint64_t offset, char* data, std::size_t size) {
    // Comparing with what is left after `offset` avoids a sum that could overflow. Of 10 bytes, a
    // read of 3 at 8 fails, since 3 > 2.
    if (offset > bytes_.size() || size > bytes_.size() - offset)
        return std::make_error_code(std::errc::io_error);
    bytes_.copy(data, size, static_cast<std::size_t>(offset));
    return {};
}

BufferedSink::BufferedSink(ByteSink& sink) : sink_(sink) { buffer_.reserve(kSize); }

std::error_code BufferedSink::put(std::string_view bytes) {
    if (bytes.size() >= kSize) {
        // What is buffered goes first, so that the sink gets the bytes in the order they were put.
        if (const std::error_code error = flush()) return error;
        return sink_.write(bytes.data(), bytes.size());
    }
    buffer_ += bytes;
    return buffer_.size() >= kSize ? flush() : std::error_code{};
}

std::error_code BufferedSink::flush() {
    if (buffer_.empty()) return {};
    const std::error_code error = sink_.write(buffer_.data(), buffer_.size());
    // Emptied even when the write failed, so a later flush does not send these bytes again.
    buffer_.clear();
    return error;
}

}  // namespace io
