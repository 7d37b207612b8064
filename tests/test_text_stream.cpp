// A large text read in chunks must give what the same text held whole
// gives: the same failure, the same anchor, the same count, the same lines
// and the same bytes written, wherever the chunk boundaries fall. Each case
// runs with chunks of many sizes, so that marks, UTF-8 sequences, UTF-16
// units, CR LF pairs, blank lines and the anchor itself straddle them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "failures.h"
#include "fault_file_system.h"
#include "line_list.h"
#include "text/line_match.h"
#include "platform/code_page.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/report.h"
#include "save/safe_save.h"
#include "string_sink.h"

using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

constexpr std::u16string_view kAnchor = u"</plist>";
const std::vector<std::u16string> kBlock = {u"<key>b</key>", u"<string>r\u00e9sum\u00e9 \u20ac</string>"};
const std::size_t kChunks[] = {8, 9, 10, 11, 13, 16, 17, 31, 64, 1000};

using test_support::StringSink;

// The bytes of a string read as a file's are, through reads into the
// pass's own buffer: a source that does not show its memory.
class ReadSource final : public io::ByteSource {
public:
    explicit ReadSource(std::string_view bytes) : bytes_(bytes) {}
    std::error_code read_at(std::uint64_t offset, char* data, std::size_t size) override {
        return bytes_.read_at(offset, data, size);
    }

private:
    io::MemorySource bytes_;
};

// How the run's list gets its text: held whole, or streamed from a source
// whose bytes are in memory (passed over where they lie) or read in chunks.
enum class Reading { held, in_place, through_reads };

// What a list gives when the run's steps are taken on it: the failure's
// class, or the anchor, the count and the bytes written (every line, in
// order, with CR LF).
struct Outcome {
    std::string failure;
    int anchor = -1;
    int count = 0;
    std::string written;
    bool streamed = false;

    bool operator==(const Outcome& other) const {
        return failure == other.failure && anchor == other.anchor && count == other.count &&
               written == other.written;
    }
};

// The run: load, find the anchor, insert the block before the line before
// it, write. Streamed, the list passes over its source in `chunk` bytes.
Outcome run(const std::string& bytes, std::size_t chunk, Reading reading) {
    Outcome o;
    TStringList SL(kAnchor, chunk);
    io::MemorySource in_memory(bytes);
    ReadSource read(bytes);
    io::ByteSource& source = reading == Reading::through_reads
                                 ? static_cast<io::ByteSource&>(read)
                                 : static_cast<io::ByteSource&>(in_memory);
    try {
        if (reading != Reading::held) {
            SL.Load(source, bytes.size());
        } else {
            platform::Bytes held = platform::allocate_bytes(bytes.size());
            bytes.copy(held.data.get(), bytes.size());
            SL.Load(std::move(held));
        }
        o.streamed = SL.Streamed();
        o.anchor = SL.IndexOf(kAnchor);
        if (o.anchor > 0)
            for (std::size_t I = 0; I < kBlock.size(); ++I)
                SL.Insert(o.anchor - 1 + static_cast<int>(I), kBlock[I]);
        o.count = SL.GetCount();
        StringSink sink;
        EXPECT_FALSE(SL.WriteTo(sink, source));
        o.written = sink.out;
    } catch (const Exception& E) {
        o.failure = E.ClassName();
    }
    return o;
}

void expect_same_streamed(const std::string& bytes, const std::string& what) {
    const Outcome held = run(bytes, TStringList::kChunk, Reading::held);
    // Text in a code page that needs conversion is held (Windows' 1252).
    const bool streamable = codec::detect_mark(bytes).encoding != codec::Encoding::ansi ||
                            platform::ansi_kind() != platform::AnsiKind::converter;
    for (const std::size_t chunk : kChunks) {
        for (const Reading reading : {Reading::in_place, Reading::through_reads}) {
            const Outcome streamed = run(bytes, chunk, reading);
            const std::string how = ", chunks of " + std::to_string(chunk) +
                                    (reading == Reading::in_place ? " in place" : " through reads");
            EXPECT_TRUE(streamed == held)
                << what << how << ": failure \"" << streamed.failure << "\" vs \""
                << held.failure << "\", anchor " << streamed.anchor << " vs " << held.anchor;
            if (held.failure.empty() && bytes.size() > chunk && streamable) {
                EXPECT_TRUE(streamed.streamed) << what << how;
            }
        }
    }
}

std::string utf16(std::u16string_view text, bool big) {
    std::string bytes;
    for (const char16_t u : text) {
        const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        bytes += big ? std::string{hi, lo} : std::string{lo, hi};
    }
    return bytes;
}

std::string utf8(std::u16string_view text) {
    std::string bytes;
    codec::encode(codec::Form::utf8, text, bytes);
    return bytes;
}

// The same text in each form the list streams: UTF-8 with its mark, UTF-16
// in both byte orders with theirs, and single-byte text without a mark.
struct Form {
    const char* name;
    std::string (*encode)(std::u16string_view);
};
const Form kForms[] = {
    {"UTF-8", [](std::u16string_view t) { return "\xEF\xBB\xBF"s + utf8(t); }},
    {"UTF-16 LE", [](std::u16string_view t) { return "\xFF\xFE"s + utf16(t, false); }},
    {"UTF-16 BE", [](std::u16string_view t) { return "\xFE\xFF"s + utf16(t, true); }},
    {"single-byte", [](std::u16string_view t) {
         std::string bytes;
         codec::encode(codec::Form::latin1, t, bytes);
         return bytes;
     }},
};

TEST(TextStream, GivesWhatTheTextHeldWholeGivesInEveryForm) {
    const std::u16string long_line(100, u'x');
    const std::u16string cases[] = {
        // Line ends of every kind, with blank lines between them.
        u"<plist>\n<dict>\n</dict>\n</plist>\n",
        u"<plist>\r\n<dict>\r\n</dict>\r\n</plist>\r\n",
        u"<plist>\r<dict>\r\r</dict>\r</plist>\r",
        u"a\n\nb\r\n\r\n\nc\r\r\n\n</dict>\n</plist>",
        u"<plist>\r\n<dict>\r\n</dict>\n</plist>\r\n<!-- after -->\r\n",
        // The anchor first, last without an end, in capitals, among decoys.
        u"</plist>\nb\n",
        u"a\n</PLIST>",
        u"</plist \n </plist>\n</plist>x\n</dict>\r\n</pLiSt>\r\nz",
        // No anchor at all, and no line end at all.
        u"<plist>\n<dict>\n</dict>\n",
        u"just one line without an end, longer than most chunks",
        // Characters of one, two, three and four bytes in UTF-8 across
        // every boundary, next to CR LF pairs.
        u"\u00e9\u00e9\u00e9\r\n\u20ac\u20ac\r\n\U0001F600\U0001F600\r\n\u00e9\r\n</dict>\r\n</plist>\r\n",
        // Lines longer than any chunk but the largest, before and after it.
        long_line + u"\n" + long_line + u"\r\n</dict>\n</plist>\n" + long_line + u"\r\n" + long_line,
        // A line that would match but for its length, split over chunks.
        u"</plist></plist>\n</dict>\n</plist>\n",
    };
    for (const Form& form : kForms)
        for (const std::u16string& text : cases)
            expect_same_streamed(form.encode(text),
                                 std::string(form.name) + " \"" + utf8(text).substr(0, 40) + "\"");
}

TEST(TextStream, GivesWhatTheTextHeldWholeGivesForRandomTexts) {
    // Texts built from pieces that matter to a split: fixed seed, so every
    // run tries the same ones.
    const std::u16string pieces[] = {u"</plist>", u"</PList>", u"</dict>", u"a", u"\u00e9",
                                     u"\u20ac", u"\U0001F600", u"\r", u"\n", u"\r\n", u"\r\n",
                                     u"\n", u"key", u"\t"};
    std::mt19937 random(12);
    for (int trial = 0; trial < 150; ++trial) {
        std::u16string text;
        const int n = static_cast<int>(random() % 40);
        for (int k = 0; k < n; ++k) text += pieces[random() % std::size(pieces)];
        for (const Form& form : kForms)
            expect_same_streamed(form.encode(text),
                                 std::string(form.name) + " trial " + std::to_string(trial));
    }
}

TEST(TextStream, FailsAsTheTextHeldWholeFailsWhereverTheFaultLies) {
    const std::string filler(40, 'a');
    const std::string cases[] = {
        // Ill-formed UTF-8 after the anchor, far beyond the first chunk,
        // and a sequence cut short by the end of the text.
        "\xEF\xBB\xBF</plist>\n" + filler + "\n" + filler + "\xC3\x28\n",
        "\xEF\xBB\xBF" + filler + "\n</dict>\n</plist>\n\xE2\x82",
        "\xEF\xBB\xBF" + filler + "\xED\xA0\x80\n",           // a surrogate
        "\xEF\xBB\xBF" + filler + "\xF0\x9F\x98\n" + filler,  // a four-byte sequence cut short
        "\xEF\xBB\xBF" + filler + "\xC0\xAF" + filler,        // an overlong form
        // UTF-16 with an odd byte at the end: dropped, as held; also after
        // a last line that ends with CR LF, passed along as it stands.
        "\xFF\xFE" + utf16(u"</dict>\n</plist>\n" + std::u16string(30, u'z'), false) + "\x41",
        "\xFF\xFE" + utf16(u"</dict>\r\n</plist>\r\n" + std::u16string(30, u'z') + u"\r\n", false) +
            "\x41",
        "\xFE\xFF" + utf16(u"</dict>\r\n</plist>\r\n" + std::u16string(30, u'z') + u"\r\n", true) +
            "\x41",
    };
    for (const std::string& bytes : cases) expect_same_streamed(bytes, "case " + bytes.substr(0, 12));
}

// A UTF-8 sequence left unfinished by the very end of the text is
// ill-formed there too: the last chunk has nothing left to wait for.
TEST(TextStream, ASequenceTheTextsEndCutsShortFailsHeldOrStreamed) {
    const std::string body = "\xEF\xBB\xBF" + std::string(40, 'a') + "\n</dict>\n</plist>\n";
    for (const std::string& end : {"\xE2\x82"s, "\xE2"s, "\xF0\x9F\x98"s, "\xC3"s}) {
        EXPECT_EQ(run(body + end, TStringList::kChunk, Reading::held).failure, "EEncodingError");
        for (const std::size_t chunk : kChunks)
            for (const Reading reading : {Reading::in_place, Reading::through_reads})
                EXPECT_EQ(run(body + end, chunk, reading).failure, "EEncodingError")
                    << "chunks of " << chunk;
    }
}

class TextStreamFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
            const fs::path candidate =
                fs::temp_directory_path() / ("quorvel-stream-" + std::to_string(random()));
            if (fs::create_directory(candidate)) dir_ = candidate;
        }
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& bytes) const {
        std::ofstream((dir_ / name), std::ios::binary | std::ios::trunc) << bytes;
        return (dir_ / name).string();
    }
    std::string read(const std::string& name) const {
        std::ifstream in(dir_ / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::size_t entries() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
    }

    fs::path dir_;
};

const std::string kPlist =
    "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\r\n<dict>\n\t<key>a</key>\r\n</dict>\n"
    "</plist>\n";
const std::string kPatched =
    "<?xml version=\"1.0\"?>\r\n<plist version=\"1.0\">\r\n<dict>\r\n\t<key>a</key>\r\n"
    "<key>b</key>\r\n<string>r\xE9sum\xE9 ?</string>\r\n</dict>\r\n</plist>\r\n";

void patch(TStringList& SL) {
    const int InsTextPos = SL.IndexOf(kAnchor);
    ASSERT_GT(InsTextPos, 0);
    for (std::size_t I = 0; I < kBlock.size(); ++I)
        SL.Insert(InsTextPos - 1 + static_cast<int>(I), kBlock[I]);
}

TEST_F(TextStreamFileTest, AStreamedFileIsSavedThroughTheTargetTheSaveHolds) {
    if (!platform::file_system().keeps_target_open_while_replacing())
        GTEST_SKIP() << "this system's save lets go of the target: lists hold the text";
    const auto patch_streamed = [](const std::string& path) {
        TStringList SL(kAnchor, 8);
        SL.LoadFromFile(path);
        EXPECT_TRUE(SL.Streamed());
        patch(SL);
        SL.SaveToFile(path);
    };
    const std::string target = write("Info.plist", kPlist);
    patch_streamed(target);
    EXPECT_EQ(read("Info.plist"), kPatched);
    EXPECT_EQ(entries(), 1u);

    // A hard-linked file is rewritten in place, from the old bytes the save
    // keeps in memory: both names show the new content.
    write("Info.plist", kPlist);
    fs::create_hard_link(target, dir_ / "link.plist");
    patch_streamed(target);
    EXPECT_EQ(read("Info.plist"), kPatched);
    EXPECT_EQ(read("link.plist"), kPatched);
    EXPECT_EQ(entries(), 2u);
}

TEST_F(TextStreamFileTest, AStreamedFileThatChangedIsEReadErrorAndKeepsTheOtherContent) {
    if (!platform::file_system().keeps_target_open_while_replacing())
        GTEST_SKIP() << "this system's save lets go of the target: lists hold the text";
    const std::string theirs = kPlist + "<!-- theirs -->\n";
    const std::string target = write("Info.plist", kPlist);
    {
        // Changed before the save.
        TStringList SL(kAnchor, 8);
        SL.LoadFromFile(target);
        patch(SL);
        write("Info.plist", theirs);
        EXPECT_THROW(SL.SaveToFile(target), EReadError);
        EXPECT_EQ(read("Info.plist"), theirs);
    }
    EXPECT_EQ(entries(), 1u);
}

// A streamed list answers as a held one does: what its load found from
// that pass, any other line, search or insert by reading its file again,
// which must still be the version it loaded, else EReadError.
TEST_F(TextStreamFileTest, AStreamedListAnswersAsAHeldOneByReadingItsFileAgain) {
    if (!platform::file_system().keeps_target_open_while_replacing())
        GTEST_SKIP() << "this system's save lets go of the target: lists hold the text";
    const std::string target = write("Info.plist", kPlist);
    TStringList held(kAnchor);
    held.LoadFromFile(target);
    TStringList SL(kAnchor, 8);
    SL.LoadFromFile(target);
    ASSERT_TRUE(SL.Streamed());
    for (TStringList* list : {&held, &SL}) {
        list->Insert(0, u"first");
        list->Insert(list->GetCount(), u"last");
        list->Insert(3, u"inside");
        patch(*list);
    }
    EXPECT_EQ(SL.IndexOf(kAnchor), held.IndexOf(kAnchor));
    EXPECT_EQ(SL.IndexOf(u"<DICT>"), held.IndexOf(u"<dict>"));
    EXPECT_EQ(SL.IndexOf(u"not there"), -1);
    ASSERT_EQ(SL.GetCount(), held.GetCount());
    for (int i = SL.GetCount() - 1; i >= 0; --i) EXPECT_EQ(SL.Get(i), held.Get(i)) << i;
    SL.SaveToFile(target);
    StringSink sink;
    ASSERT_FALSE(held.WriteTo(sink));
    EXPECT_EQ(read("Info.plist"), sink.out);

    // Changed since the load: no line of another version is given.
    TStringList changed(kAnchor, 8);
    changed.LoadFromFile(target);
    write("Info.plist", kPlist);
    EXPECT_THROW(changed.Get(2), EReadError);
    EXPECT_THROW(changed.IndexOf(u"<dict>"), EReadError);
    EXPECT_THROW(changed.Insert(2, u"inside"), EReadError);
}

// The save's own faults while it reads the old content: a read that fails,
// and one that reads other bytes than the load read (as a change through a
// shared mapping gives, which moves neither the size nor a time), each mean
// the file changed; they leave the old content and no temp file.
TEST_F(TextStreamFileTest, TheSavesReadsOfTheOldContentMustReadWhatTheLoadRead) {
    if (!platform::file_system().keeps_target_open_while_replacing())
        GTEST_SKIP() << "this system's save lets go of the target: lists hold the text";
    // CR LF lines before and after the split (passed along as they stand),
    // and LF lines (converted).
    const std::string crlf = "<plist>\r\n<dict>\r\n\t<key>a</key>\r\n</dict>\r\n</plist>\r\n";
    seam::Fault refused{seam::Op::read_at, 1, 0, seam::made(seam::Made::refused)};
    seam::Fault other_bytes = refused;
    other_bytes.changes_bytes = true;
    // The load's reads come first: the save's start after them.
    for (const std::string* plist : {&crlf, &kPlist}) {
        for (const seam::Fault& fault : {refused, other_bytes}) {
            SCOPED_TRACE((plist == &crlf ? "CR LF, " : "LF, ") +
                         std::string(fault.changes_bytes ? "other bytes" : "a refused read"));
            const std::string target = write("Info.plist", *plist);
            TStringList SL(kAnchor, 8);
            SL.LoadFromFile(target);
            ASSERT_TRUE(SL.Streamed());
            patch(SL);
            platform::FileInfo info;
            ASSERT_TRUE(seam::identify_file(target, info));
            const save::Version loaded{info, io::fingerprint(*plist)};
            for (const bool faulty_save : {true, false}) {
                seam::FaultyFileSystem faulty(faulty_save ? std::vector<seam::Fault>{fault}
                                                          : std::vector<seam::Fault>{});
                const save::SaveResult result = save::replace_file(
                    target,
                    [&](io::ByteSink& sink, io::ByteSource& old) { return SL.WriteTo(sink, old); },
                    faulty, &loaded);
                if (faulty_save) {
                    EXPECT_EQ(result.stage, save::SaveResult::Stage::changed);
                    EXPECT_EQ(read("Info.plist"), *plist);
                    EXPECT_GE(faulty.calls(seam::Op::read_at), 1);
                } else {
                    // The same list, unhindered: saved.
                    EXPECT_EQ(result.stage, save::SaveResult::Stage::ok);
                    EXPECT_NE(read("Info.plist"), *plist);
                }
                EXPECT_EQ(entries(), 1u);
            }
        }
    }
}

}  // namespace
