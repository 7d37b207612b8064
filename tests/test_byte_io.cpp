// The byte sinks and sources that the load and the save pass bytes through
// (io/byte_io.h), and the reads of a file's version (io/version.h) on real
// files in a temp folder.
#include "io/byte_io.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "answer.h"
#include "fault_file_system.h"
#include "io/fingerprint.h"
#include "io/version.h"
#include "platform/files.h"
#include "temp_folder.h"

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

namespace {

class VersionReadTest : public test_support::TempFolderTest {
protected:
    VersionReadTest() : TempFolderTest("version") {}
};

}  // namespace

// A read's version is the file as it was opened, with the fingerprint of
// all its bytes: those the reader read, in any order, and those it left.
TEST_F(VersionReadTest, GivesTheFileAsOpenedAndTheFingerprintOfAllItsBytes) {
    const std::string bytes = "<plist>\n<dict>\n</dict>\n</plist>\n";
    const std::string file = write("t.plist", bytes);
    platform::FileSystem& fs = platform::file_system();
    io::VersionRead read(fs);
    ASSERT_TRUE(read.open(file, 1000).ok());
    EXPECT_EQ(read.info().size, bytes.size());
    char piece[6];
    ASSERT_FALSE(read.source().read_at(8, piece, sizeof piece));
    EXPECT_EQ(std::string(piece, sizeof piece), "<dict>");
    ASSERT_FALSE(read.source().read_at(0, piece, 1));
    io::Version version;
    ASSERT_VALUE(version, read.finish());
    EXPECT_TRUE(platform::same_version(version.file, read.info()));
    EXPECT_EQ(version.fingerprint, io::fingerprint(bytes));
}

// The open's refusals come back as the open's stages, for the caller to
// name; a file that is read and then tells another version, or that can no
// longer tell one, gives no version.
TEST_F(VersionReadTest, ReportsTheOpensStagesAndAFileThatChangedWhileItWasRead) {
    const std::string file = write("t.plist", "abc");
    platform::FileSystem& fs = platform::file_system();
    {
        io::VersionRead read(fs);
        EXPECT_EQ(read.open(path("missing"), 1000).stage, platform::ReadStage::open);
    }
    {
        io::VersionRead read(fs);
        EXPECT_EQ(read.open(file, 3).stage, platform::ReadStage::too_large);
    }
    seam::Fault other_version{seam::Op::identify};
    other_version.changes_times = true;
    for (const seam::Fault& fault : {other_version, seam::Fault{seam::Op::identify}}) {
        SCOPED_TRACE(fault.changes_times ? "another version" : "no version");
        seam::FaultyFileSystem faulty({fault});
        io::VersionRead read(faulty);
        ASSERT_TRUE(read.open(file, 1000).ok());
        EXPECT_FALSE(read.finish().ok());
    }
}

// A file opened again is open only while it is the version an earlier read
// found: another size, or another change time, is refused and not left open.
TEST_F(VersionReadTest, OpensAFileAgainOnlyAsTheVersionAReadFound) {
    const std::string file = write("t.plist", "abc");
    platform::FileSystem& fs = platform::file_system();
    platform::FileInfo then;
    ASSERT_TRUE(seam::identify_file(file, then));
    {
        io::OpenFile again(fs, {});
        ASSERT_FALSE(io::open_again(fs, file, then, again));
        char byte = 0;
        EXPECT_FALSE(fs.read_at(again.get(), 2, &byte, 1));
        EXPECT_EQ(byte, 'c');
    }
    platform::FileInfo moved = then;
    ++moved.changed;
    platform::FileInfo smaller = then;
    --smaller.size;
    for (const platform::FileInfo& other : {moved, smaller}) {
        io::OpenFile again(fs, {});
        EXPECT_TRUE(io::open_again(fs, file, other, again));
        EXPECT_FALSE(again.is_open());
    }
    io::OpenFile again(fs, {});
    EXPECT_TRUE(io::open_again(fs, path("missing"), then, again));
    EXPECT_FALSE(again.is_open());
}
