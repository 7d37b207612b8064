// The line list on real files in a temp folder: loading in each encoding,
// the anchor search, insertion bounds and saving byte for byte; and a large
// text surveyed, against the same text held. The default
// code page here is the one-byte-per-character kind (the process's locale is
// never taken from the environment in this test program).
#include "list/line_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "codec/text_codec.h"
#include "list/failures.h"
#include "fault_file_system.h"
#include "platform/code_page.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/report.h"
#include "save/safe_save.h"
#include "string_sink.h"
#include "temp_folder.h"

using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

class LineListTest : public test_support::TempFolderTest {
protected:
    LineListTest() : TempFolderTest("lines") {}

    static std::vector<std::u16string> lines(TStringList& list) {
        std::vector<std::u16string> result;
        for (int i = 0; i < list.GetCount(); ++i) result.push_back(list.Get(i));
        return result;
    }

    // "<what> "<full path>". <the system's reason>": the reasons themselves
    // are the system's texts, checked by the whole-program cases.
    static void expect_file_message(const std::string& message, const std::string& what,
                                    const std::string& file) {
        const std::string start = what + " \"" + platform::full_path(file) + "\". ";
        EXPECT_EQ(message.substr(0, start.size()), start) << message;
        EXPECT_GT(message.size(), start.size()) << message;
    }
};

}  // namespace

TEST_F(LineListTest, LoadsEachEncodingByItsMark) {
    using Lines = std::vector<std::u16string>;
    struct Case {
        const char* name;
        std::string bytes;
        codec::Encoding encoding;
        Lines lines;
    };
    const Case cases[] = {
        {"utf8 mark",
         "\xEF\xBB\xBF"
         "a\xC3\xA9\nb"s,
         codec::Encoding::utf8,
         {u"a\u00E9", u"b"}},
        {"utf16le mark",
         "\xFF\xFE"
         "a\0\r\0\n\0\xAC\x20"s,
         codec::Encoding::utf16le,
         {u"a", u"\u20AC"}},
        {"utf16be mark",
         "\xFE\xFF"
         "\0a\0\n"s,
         codec::Encoding::utf16be,
         {u"a"}},
        {"utf16 odd trailing byte dropped",
         "\xFF\xFE"
         "a\0b"s,
         codec::Encoding::utf16le,
         {u"a"}},
        {"no mark, one byte per character",
         "\xE9\r\xFF"s,
         codec::Encoding::ansi,
         {u"\u00E9", u"\u00FF"}},
        {"empty file", ""s, codec::Encoding::ansi, {}},
        {"only a mark", "\xEF\xBB\xBF"s, codec::Encoding::utf8, {}},
        {"only a utf16le mark", "\xFF\xFE"s, codec::Encoding::utf16le, {}},
        {"only a utf16be mark", "\xFE\xFF"s, codec::Encoding::utf16be, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TStringList list;
        list.LoadFromFile(write("in.txt", c.bytes));
        EXPECT_EQ(list.Encoding(), c.encoding);
        EXPECT_EQ(lines(list), c.lines);
    }
}

TEST_F(LineListTest, UndecodableTextFailsTheLoadWithEEncodingError) {
    const std::string cases[] = {
        "\xEF\xBB\xBF"
        "ok\n\xC0\x80"s,  // overlong form after a UTF-8 mark
        "\xEF\xBB\xBF"
        "\xED\xA0\x80"s,  // an encoded surrogate
        "\xFF\xFE"
        "a"s,  // one byte after a UTF-16 mark
        "\xFE\xFF"
        "a"s,
    };
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        TStringList list;
        try {
            list.LoadFromFile(write("bad.txt", bytes));
            ADD_FAILURE() << "the load did not fail";
        } catch (const EEncodingError& E) {
            EXPECT_STREQ(E.ClassName(), "EEncodingError");
            EXPECT_EQ(E.Message(),
                      "No mapping for the Unicode character exists in the target multi-byte "
                      "code page");
        }
    }
}

TEST_F(LineListTest, AFileThatCantBeOpenedIsEFOpenErrorWithItsFullPath) {
    TStringList list;
    try {
        list.LoadFromFile(path("missing.plist"));
        ADD_FAILURE() << "the load did not fail";
    } catch (const EFOpenError& E) {
        expect_file_message(E.Message(), "Cannot open file", path("missing.plist"));
    }
    try {
        list.LoadFromFile(dir().string());
        ADD_FAILURE() << "a directory loaded";
    } catch (const EFOpenError& E) {
        expect_file_message(E.Message(), "Cannot open file", dir().string());
    }
}

// The load's own faults, through the same primitives as the save's: a
// refused open, a refused read (of the mark, of a chunk, of the whole
// text), a file that can no longer tell its version, or that tells another
// version after the read than before it (another process wrote it while it
// was read, and maybe set its last-write time back, so that only its change
// time tells). Each is the load's failure and leaves the list empty, whether
// the list would hold the text or survey it.
TEST_F(LineListTest, TheLoadsOwnFaultsFailItAndLeaveTheListEmpty) {
    const std::string text = "<plist>\n<dict>\n</dict>\n</plist>\n";
    const std::string target = write("t.plist", text);
    seam::Fault other_version{seam::Op::identify};
    other_version.changes_times = true;
    seam::Fault dated_back = other_version;
    dated_back.sets_time_back = true;
    struct Case {
        const char* name;
        seam::Fault fault;
        const char* failure;
    };
    const Case cases[] = {
        {"a refused open", {seam::Op::open_to_read}, "EFOpenError"},
        {"the first read refused", {seam::Op::read_at}, "EReadError"},
        {"a later read refused", {seam::Op::read_at, 2}, "EReadError"},
        {"the version unknown after the read", {seam::Op::identify}, "EReadError"},
        {"another version after the read", other_version, "EReadError"},
        {"... its last-write time set back", dated_back, "EReadError"},
    };
    for (const Case& c : cases) {
        for (const std::size_t chunk : {TStringList::kChunk, std::size_t{8}}) {
            SCOPED_TRACE(std::string(c.name) + (chunk == 8 ? ", surveyed" : ", held"));
            TStringList list(u"</plist>", chunk);
            list.LoadFromFile(target);
            const bool surveyed = list.Surveyed();
            seam::FaultyFileSystem faulty({c.fault});
            std::string failure;
            try {
                list.LoadFromFile(target, faulty);
            } catch (const Exception& E) {
                failure = E.ClassName();
            }
            // A held text is read whole in one read: it has no later one.
            if (c.fault.nth == 2 && !surveyed) {
                EXPECT_EQ(failure, "");
                continue;
            }
            EXPECT_EQ(failure, c.failure);
            EXPECT_EQ(list.GetCount(), 0);
            EXPECT_EQ(list.IndexOf(u"</plist>"), -1);
        }
    }
}

TEST_F(LineListTest, IndexOfFindsTheFirstWholeLineIgnoringCase) {
    struct Case {
        const char* name;
        std::string bytes;
        int index;
    };
    const Case cases[] = {
        {"lower case", "a\n</plist>\n"s, 1},
        {"upper case", "</PLIST>"s, 0},
        {"mixed case, first of two", "x\n</pList>\n</plist>\n"s, 1},
        {"leading space", " </plist>\n"s, -1},
        {"trailing space", "</plist> \n"s, -1},
        {"inside a longer line", "<dict></dict></plist>\n"s, -1},
        {"utf16le",
         "\xFF\xFE"
         "<\0/\0P\0l\0i\0s\0t\0>\0"s,
         0},
        {"utf16 unit with a high byte is no letter",
         "\xFF\xFE"
         "<\0/\0p\x01l\0i\0s\0t\0>\0"s,
         -1},
        {"utf8 mark",
         "\xEF\xBB\xBF"
         "\xC3\xA9\n</plist>"s,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TStringList list;
        list.LoadFromFile(write("t.plist", c.bytes));
        EXPECT_EQ(list.IndexOf(u"</plist>"), c.index);
    }
}

TEST_F(LineListTest, InsertFailsOutsideZeroToCount) {
    TStringList list;
    list.LoadFromFile(write("t.plist", "a\nb\n"));
    for (const int index : {-1, 3, -2147483647 - 1}) {
        SCOPED_TRACE(index);
        try {
            list.Insert(index, u"x");
            ADD_FAILURE() << "the insert did not fail";
        } catch (const EStringListError& E) {
            EXPECT_EQ(E.Message(), "List index out of bounds (" + std::to_string(index) + ")");
        }
    }
    list.Insert(2, u"end");
    list.Insert(0, u"top");
    EXPECT_EQ(lines(list), (std::vector<std::u16string>{u"top", u"a", u"b", u"end"}));
}

TEST_F(LineListTest, InsertsInAnyOrderKeepTheLinesInPlace) {
    // Runs of inserts forwards, backwards, at both ends and inside stretches
    // of loaded lines that have to split, checked against a plain list of
    // strings.
    using Inserts = std::vector<std::pair<int, int>>;  // {first index, how many}
    const Inserts sequences[] = {
        {{3, 1000}},
        {{5, 10}, {2, 3}, {20, 200}, {0, 1}},
        {{0, 100}, {110, 50}, {60, 70}},
        {{8, 1}, {8, 1}, {8, 1}, {0, 1}, {12, 65}},
    };
    for (const Inserts& inserts : sequences) {
        SCOPED_TRACE(testing::PrintToString(inserts));
        std::string text;
        std::vector<std::u16string> model;
        for (int i = 0; i < 10; ++i) {
            text += "line " + std::to_string(i) + "\n";
            const std::string line = "line " + std::to_string(i);
            model.emplace_back(line.begin(), line.end());
        }
        TStringList list;
        list.LoadFromFile(write("t.plist", text));
        int serial = 0;
        for (const auto& [first, how_many] : inserts) {
            for (int k = 0; k < how_many; ++k) {
                const std::string name = "new " + std::to_string(serial++);
                const std::u16string line(name.begin(), name.end());
                list.Insert(first + k, line);
                model.insert(model.begin() + first + k, line);
            }
        }
        ASSERT_EQ(list.GetCount(), static_cast<int>(model.size()));
        EXPECT_EQ(lines(list), model);
        std::string saved;
        for (const std::u16string& line : model)
            saved += std::string(line.begin(), line.end()) + "\r\n";
        list.SaveToFile(path("t.plist"));
        EXPECT_EQ(read("t.plist"), saved);
    }
}

// Text in the default code page of this test program: one byte per
// character and "?" for the rest, or the system's own code page.
std::string default_code_page(std::u16string_view text) {
    std::string bytes;
    if (platform::ansi_kind() == platform::AnsiKind::converter) {
        platform::ansi_encode(text, bytes);
        return bytes;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        bytes.push_back(text[i] < 0x100 ? static_cast<char>(text[i]) : '?');
        if (text[i] >= 0xD800 && text[i] < 0xDC00) ++i;
    }
    return bytes;
}

TEST_F(LineListTest, SavesInTheRememberedEncodingWithItsMarkAndCrLf) {
    const std::u16string inserted = u"\u00E9\u20AC\U0001F600";
    const std::u16string lone_surrogate{u'x', char16_t{0xDC00}};
    struct Case {
        const char* name;
        std::string bytes;
        std::u16string line;
        std::string saved;
    };
    const Case cases[] = {
        {"utf8",
         "\xEF\xBB\xBF"
         "a\nb"s,
         inserted,
         "\xEF\xBB\xBF"
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\r\na\r\nb\r\n"s},
        {"utf8 gets U+FFFD for an unpaired surrogate",
         "\xEF\xBB\xBF"
         "a"s,
         lone_surrogate,
         "\xEF\xBB\xBF"
         "x\xEF\xBF\xBD\r\na\r\n"s},
        {"utf16le keeps every unit",
         "\xFF\xFE"
         "a\0"s,
         lone_surrogate,
         "\xFF\xFE"
         "x\0\x00\xDC\r\0\n\0a\0\r\0\n\0"s},
        {"utf16be",
         "\xFE\xFF"
         "\0a"s,
         inserted,
         "\xFE\xFF"
         "\0\xE9\x20\xAC\xD8\x3D\xDE\x00\0\r\0\n\0a\0\r\0\n"s},
        {"the default code page", "\xE9\r"s, inserted,
         default_code_page(inserted) + "\r\n\xE9\r\n"},
        {"NUL survives", "a\0b"s, u"c\0d"s, "c\0d\r\na\0b\r\n"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TStringList list;
        list.LoadFromFile(write("t.plist", c.bytes));
        list.Insert(0, c.line);
        list.SaveToFile(path("t.plist"));
        EXPECT_EQ(read("t.plist"), c.saved);
    }
}

TEST_F(LineListTest, LongLinesAndManyLinesSurviveTheWriteBuffer) {
    // Lines longer than the write buffer and a text of many buffers.
    std::string text(200000, 'x');
    text += "\n";
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
    TStringList list;
    list.LoadFromFile(write("big.plist", text));
    list.SaveToFile(path("big.plist"));
    std::string expected(200000, 'x');
    expected += "\r\n";
    for (int i = 0; i < 20000; ++i) expected += "line " + std::to_string(i) + "\r\n";
    EXPECT_EQ(read("big.plist"), expected);
}

TEST_F(LineListTest, SavingAMissingFileIsEFCreateErrorAndCreatesNothing) {
    TStringList list;
    list.LoadFromFile(write("t.plist", "a"));
    try {
        list.SaveToFile(path("gone.plist"));
        ADD_FAILURE() << "the save did not fail";
    } catch (const EFCreateError& E) {
        expect_file_message(E.Message(), "Cannot create file", path("gone.plist"));
    }
    EXPECT_FALSE(fs::exists(path("gone.plist")));
}

// ---- A large text, surveyed -----------------------------------------------
// A large text read in chunks must give what the same text held whole
// gives: the same failure, the same anchor, the same count, the same lines
// and the same bytes written, wherever the chunk boundaries fall. Each case
// runs with chunks of many sizes, so that marks, UTF-8 sequences, UTF-16
// units, CR LF pairs, blank lines and the anchor itself straddle them.

namespace {

constexpr std::u16string_view kAnchor = u"</plist>";
const std::vector<std::u16string> kBlock = {u"<key>b</key>",
                                            u"<string>r\u00e9sum\u00e9 \u20ac</string>"};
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

// How the run's list gets its text: held whole, or surveyed in a source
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
    bool surveyed = false;

    bool operator==(const Outcome& other) const {
        return failure == other.failure && anchor == other.anchor && count == other.count &&
               written == other.written;
    }
};

// The run: load, find the anchor, insert the block before the line before
// it, write. Surveyed, the list passes over its source in `chunk` bytes.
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
        o.surveyed = SL.Surveyed();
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

void expect_same_surveyed(const std::string& bytes, const std::string& what) {
    const Outcome held = run(bytes, TStringList::kChunk, Reading::held);
    // Text in a code page that needs conversion is held (Windows' 1252).
    const bool surveyable = codec::detect_mark(bytes).encoding != codec::Encoding::ansi ||
                            platform::ansi_kind() != platform::AnsiKind::converter;
    for (const std::size_t chunk : kChunks) {
        for (const Reading reading : {Reading::in_place, Reading::through_reads}) {
            const Outcome surveyed = run(bytes, chunk, reading);
            const std::string how = ", chunks of " + std::to_string(chunk) +
                                    (reading == Reading::in_place ? " in place" : " through reads");
            EXPECT_TRUE(surveyed == held)
                << what << how << ": failure \"" << surveyed.failure << "\" vs \"" << held.failure
                << "\", anchor " << surveyed.anchor << " vs " << held.anchor;
            if (held.failure.empty() && bytes.size() > chunk && surveyable) {
                EXPECT_TRUE(surveyed.surveyed) << what << how;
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

// The same text in each form the list surveys: UTF-8 with its mark, UTF-16
// in both byte orders with theirs, and single-byte text without a mark.
struct Form {
    const char* name;
    std::string (*encode)(std::u16string_view);
};
const Form kForms[] = {
    {"UTF-8", [](std::u16string_view t) { return "\xEF\xBB\xBF"s + utf8(t); }},
    {"UTF-16 LE", [](std::u16string_view t) { return "\xFF\xFE"s + utf16(t, false); }},
    {"UTF-16 BE", [](std::u16string_view t) { return "\xFE\xFF"s + utf16(t, true); }},
    {"single-byte",
     [](std::u16string_view t) {
         std::string bytes;
         codec::encode(codec::Form::latin1, t, bytes);
         return bytes;
     }},
};

TEST(LineListSurveyed, GivesWhatTheTextHeldWholeGivesInEveryForm) {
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
        u"\u00e9\u00e9\u00e9\r\n\u20ac\u20ac\r\n\U0001F600\U0001F600\r\n\u00e9\r\n</dict>\r\n</"
        u"plist>\r\n",
        // Lines longer than any chunk but the largest, before and after it.
        long_line + u"\n" + long_line + u"\r\n</dict>\n</plist>\n" + long_line + u"\r\n" +
            long_line,
        // A line that would match but for its length, split over chunks.
        u"</plist></plist>\n</dict>\n</plist>\n",
    };
    for (const Form& form : kForms)
        for (const std::u16string& text : cases)
            expect_same_surveyed(form.encode(text),
                                 std::string(form.name) + " \"" + utf8(text).substr(0, 40) + "\"");
}

TEST(LineListSurveyed, GivesWhatTheTextHeldWholeGivesForRandomTexts) {
    // Texts built from pieces that matter to a split: fixed seed, so every
    // run tries the same ones.
    const std::u16string pieces[] = {u"</plist>", u"</PList>",   u"</dict>", u"a",  u"\u00e9",
                                     u"\u20ac",   u"\U0001F600", u"\r",      u"\n", u"\r\n",
                                     u"\r\n",     u"\n",         u"key",     u"\t"};
    std::mt19937 random(12);
    for (int trial = 0; trial < 150; ++trial) {
        std::u16string text;
        const int n = static_cast<int>(random() % 40);
        for (int k = 0; k < n; ++k) text += pieces[random() % std::size(pieces)];
        for (const Form& form : kForms)
            expect_same_surveyed(form.encode(text),
                                 std::string(form.name) + " trial " + std::to_string(trial));
    }
}

TEST(LineListSurveyed, FailsAsTheTextHeldWholeFailsWhereverTheFaultLies) {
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
    for (const std::string& bytes : cases)
        expect_same_surveyed(bytes, "case " + bytes.substr(0, 12));
}

// A UTF-8 sequence left unfinished by the very end of the text is
// ill-formed there too: the last chunk has nothing left to wait for.
TEST(LineListSurveyed, ASequenceTheTextsEndCutsShortFailsHeldOrSurveyed) {
    const std::string body = "\xEF\xBB\xBF" + std::string(40, 'a') + "\n</dict>\n</plist>\n";
    for (const std::string& end : {"\xE2\x82"s, "\xE2"s, "\xF0\x9F\x98"s, "\xC3"s}) {
        EXPECT_EQ(run(body + end, TStringList::kChunk, Reading::held).failure, "EEncodingError");
        for (const std::size_t chunk : kChunks)
            for (const Reading reading : {Reading::in_place, Reading::through_reads})
                EXPECT_EQ(run(body + end, chunk, reading).failure, "EEncodingError")
                    << "chunks of " << chunk;
    }
}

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

TEST_F(LineListTest, ASurveyedFileIsSavedThroughTheTargetTheSaveHolds) {
    if (!platform::file_system().keeps_target_open_while_replacing())
        GTEST_SKIP() << "this system's save lets go of the target: lists hold the text";
    const auto patch_surveyed = [](const std::string& path) {
        TStringList SL(kAnchor, 8);
        SL.LoadFromFile(path);
        EXPECT_TRUE(SL.Surveyed());
        patch(SL);
        SL.SaveToFile(path);
    };
    const std::string target = write("Info.plist", kPlist);
    patch_surveyed(target);
    EXPECT_EQ(read("Info.plist"), kPatched);
    EXPECT_EQ(entries(), 1u);

    // A hard-linked file is rewritten in place, from the old bytes the save
    // keeps in memory: both names show the new content.
    write("Info.plist", kPlist);
    fs::create_hard_link(target, dir() / "link.plist");
    patch_surveyed(target);
    EXPECT_EQ(read("Info.plist"), kPatched);
    EXPECT_EQ(read("link.plist"), kPatched);
    EXPECT_EQ(entries(), 2u);
}

TEST_F(LineListTest, ASurveyedFileThatChangedIsEReadErrorAndKeepsTheOtherContent) {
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

// A surveyed list answers as a held one does: what its load found from
// that pass, any other line, search or insert by reading its file again,
// which must still be the version it loaded, else EReadError.
TEST_F(LineListTest, ASurveyedListAnswersAsAHeldOneByReadingItsFileAgain) {
    if (!platform::file_system().keeps_target_open_while_replacing())
        GTEST_SKIP() << "this system's save lets go of the target: lists hold the text";
    const std::string target = write("Info.plist", kPlist);
    TStringList held(kAnchor);
    held.LoadFromFile(target);
    TStringList SL(kAnchor, 8);
    SL.LoadFromFile(target);
    ASSERT_TRUE(SL.Surveyed());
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

// The load's pass looked for the hint: a surveyed list answers IndexOf of
// its hint from what that pass kept, before an insert and after one, and
// reads its file no more for it.
TEST_F(LineListTest, ASurveyedListFindsItsHintWithoutReadingItsFileAgain) {
    if (!platform::file_system().keeps_target_open_while_replacing())
        GTEST_SKIP() << "this system's save lets go of the target: lists hold the text";
    const std::string target = write("Info.plist", kPlist);
    seam::FaultyFileSystem counting({});
    TStringList SL(kAnchor, 8);
    SL.LoadFromFile(target, counting);
    ASSERT_TRUE(SL.Surveyed());
    const int opens = counting.calls(seam::Op::open_to_read);
    const int reads = counting.calls(seam::Op::read_at);
    EXPECT_EQ(SL.IndexOf(kAnchor), 5);
    SL.Insert(0, u"first");
    EXPECT_EQ(SL.IndexOf(kAnchor), 6);
    EXPECT_EQ(counting.calls(seam::Op::open_to_read), opens);
    EXPECT_EQ(counting.calls(seam::Op::read_at), reads);
}

// A surveyed file is read again only while it is the version the load
// read, its change time included: a rewrite of the same size whose
// last-write time is set back leaves the size and that time as they were,
// but not the change time, and gives no line of the other version.
TEST_F(LineListTest, ASurveyedFileRewrittenWithItsLastWriteTimeSetBackIsEReadError) {
    if (!platform::file_system().keeps_target_open_while_replacing())
        GTEST_SKIP() << "this system's save lets go of the target: lists hold the text";
    const std::string target = write("Info.plist", kPlist);
    TStringList SL(kAnchor, 8);
    SL.LoadFromFile(target);
    ASSERT_TRUE(SL.Surveyed());
    platform::FileInfo loaded;
    ASSERT_TRUE(seam::identify_file(target, loaded));
    const fs::file_time_type written = fs::last_write_time(target);
    std::string theirs = kPlist;
    theirs.replace(theirs.find("<dict>"), 6, "<DICT>");  // line 2, which the load did not keep
    write("Info.plist", theirs);
    // The system's clock for file times may be coarse: the time is set
    // back again until the change time has left the load's.
    platform::FileInfo now;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::last_write_time(target, written);
        ASSERT_TRUE(seam::identify_file(target, now));
        if (now.changed != loaded.changed) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(now.inode, loaded.inode);
    ASSERT_EQ(now.size, loaded.size);
    ASSERT_EQ(now.modified, loaded.modified);
    ASSERT_NE(now.changed, loaded.changed);
    EXPECT_THROW(SL.Get(2), EReadError);
}

// An insert right before the hint's line splits the stretch of loaded lines
// there: the hint is then the first line of the second part, not a line
// past the end of the first, whether the list holds its text or surveyed
// it. (UTF-8, which every system surveys.)
TEST(LineListSurveyed, FindsItsHintAfterAnInsertRightBeforeIt) {
    struct Case {
        std::string lines;
        int insert_at;
        int hint;
    };
    const Case cases[] = {
        {"a\n</plist>\n", 1, 2},
        {"a\nb\n</plist>\nc\n", 2, 3},
        {"</plist>\nb\n", 0, 1},
        {"a\n</plist>\n", 2, 1},
    };
    for (const Case& c : cases) {
        for (const std::size_t chunk : {TStringList::kChunk, std::size_t{8}}) {
            SCOPED_TRACE(testing::PrintToString(c.lines) + ", insert at " +
                         std::to_string(c.insert_at) + (chunk == 8 ? ", surveyed" : ", held"));
            const std::string text = "\xEF\xBB\xBF" + c.lines;
            io::MemorySource source(text);
            TStringList SL(kAnchor, chunk);
            SL.Load(source, text.size());
            ASSERT_EQ(SL.Surveyed(), chunk == 8);
            SL.Insert(c.insert_at, u"inserted");
            EXPECT_EQ(SL.IndexOf(kAnchor), c.hint);
            EXPECT_EQ(SL.Get(c.hint), kAnchor);
        }
    }
}

// The save's own faults while it reads the old content: a read that fails,
// and one that reads other bytes than the load read (as a change through a
// shared mapping gives, which moves neither the size nor a time), each mean
// the file changed; they leave the old content and no temp file.
TEST_F(LineListTest, TheSavesReadsOfTheOldContentMustReadWhatTheLoadRead) {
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
            ASSERT_TRUE(SL.Surveyed());
            patch(SL);
            platform::FileInfo info;
            ASSERT_TRUE(seam::identify_file(target, info));
            const io::Version loaded{info, io::fingerprint(*plist)};
            for (const bool faulty_save : {true, false}) {
                seam::FaultyFileSystem faulty(faulty_save ? std::vector<seam::Fault>{fault}
                                                          : std::vector<seam::Fault>{});
                const save::SaveResult result = save::replace_file(
                    target,
                    [&](io::ByteSink& sink, io::ByteSource& old) { return SL.WriteTo(sink, old); },
                    faulty, &loaded);
                if (faulty_save) {
                    EXPECT_EQ(result.stage, save::SaveStage::changed);
                    EXPECT_EQ(read("Info.plist"), *plist);
                    EXPECT_GE(faulty.calls(seam::Op::read_at), 1);
                } else {
                    // The same list, unhindered: saved.
                    EXPECT_EQ(result.stage, save::SaveStage::ok);
                    EXPECT_NE(read("Info.plist"), *plist);
                }
                EXPECT_EQ(entries(), 1u);
            }
        }
    }
}

}  // namespace
