// The byte sinks and sources that the load and the save pass bytes through
// (io/byte_io.h).
#include "io/byte_io.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

// Small pieces are gathered, a large one goes straight through, and the
// sink gets every byte in the order it was put.
TEST(ByteIo, ABufferedSinkWritesALargePieceAfterWhatItGatheredBeforeIt) {
    struct Recorder final : io::ByteSink {
        std::error_code write(const char* data, std::size_t size) override {
            writes.emplace_back(data, size);
            return {};
        }
        std::vector<std::string> writes;
    } sink;
    const std::string large(io::BufferedSink::kSize, 'x');
    io::BufferedSink out(sink);
    ASSERT_FALSE(out.put("ab"));
    ASSERT_FALSE(out.put("c"));
    ASSERT_FALSE(out.put(large));
    ASSERT_FALSE(out.put("d"));
    ASSERT_FALSE(out.flush());
    EXPECT_TRUE((sink.writes == std::vector<std::string>{"abc", large, "d"}));
}

// A read lands at the place within a 64-byte line that its first byte has
// in the file, wherever the buffer was allocated, with a line of room before
// it and the whole read after it.
TEST(ByteIo, AReadBufferLandsAReadWhereItsBytesLieWithinALine) {
    constexpr std::size_t kLine = io::ReadBuffer::kLine;
    for (const std::size_t size : {std::size_t{1}, std::size_t{100}, std::size_t{4096}}) {
        const io::ReadBuffer buffer(size);
        for (std::uint64_t offset = 0; offset < 3 * kLine; ++offset) {
            char* const at = buffer.landing(offset);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(at) % kLine, offset % kLine)
                << "offset " << offset;
            // Every byte of the room is the buffer's (the sanitizers check).
            std::memset(at - kLine, 'x', kLine + size);
        }
    }
}
