// The line list on real files in a temp folder: loading in each encoding,
// the anchor search, insertion bounds and saving byte for byte. The default
// code page here is the one-byte-per-character kind (the process's locale is
// never taken from the environment in this test program).
#include "line_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "failures.h"
#include "fault_file_system.h"
#include "platform/code_page.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/report.h"

using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

class LineListTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A folder of this test's own; the random part keeps concurrent runs apart.
        std::random_device random;
        for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
            const fs::path candidate = fs::temp_directory_path() /
                                       ("quorvel-lines-" + std::to_string(random()));
            if (fs::create_directory(candidate)) dir_ = candidate;
        }
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    std::string write(const std::string& name, const std::string& bytes) const {
        std::ofstream(path(name), std::ios::binary) << bytes;
        return path(name);
    }

    std::string read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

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

    fs::path dir_;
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
        {"utf8 mark", "\xEF\xBB\xBF" "a\xC3\xA9\nb"s, codec::Encoding::utf8, {u"a\u00E9", u"b"}},
        {"utf16le mark", "\xFF\xFE" "a\0\r\0\n\0\xAC\x20"s, codec::Encoding::utf16le,
         {u"a", u"\u20AC"}},
        {"utf16be mark", "\xFE\xFF" "\0a\0\n"s, codec::Encoding::utf16be, {u"a"}},
        {"utf16 odd trailing byte dropped", "\xFF\xFE" "a\0b"s, codec::Encoding::utf16le,
         {u"a"}},
        {"no mark, one byte per character", "\xE9\r\xFF"s, codec::Encoding::ansi,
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
        "\xEF\xBB\xBF" "ok\n\xC0\x80"s,  // overlong form after a UTF-8 mark
        "\xEF\xBB\xBF" "\xED\xA0\x80"s,  // an encoded surrogate
        "\xFF\xFE" "a"s,                 // one byte after a UTF-16 mark
        "\xFE\xFF" "a"s,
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
        list.LoadFromFile(dir_.string());
        ADD_FAILURE() << "a directory loaded";
    } catch (const EFOpenError& E) {
        expect_file_message(E.Message(), "Cannot open file", dir_.string());
    }
}

// The load's own faults, through the same primitives as the save's: a
// refused open, a refused read (of the mark, of a chunk, of the whole
// text), a file that can no longer tell its version. Each is the load's
// failure and leaves the list empty, whether the list would hold the text
// or stream it.
TEST_F(LineListTest, TheLoadsOwnFaultsFailItAndLeaveTheListEmpty) {
    const std::string text = "<plist>\n<dict>\n</dict>\n</plist>\n";
    const std::string target = write("t.plist", text);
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
    };
    for (const Case& c : cases) {
        for (const std::size_t chunk : {TStringList::kChunk, std::size_t{8}}) {
            SCOPED_TRACE(std::string(c.name) + (chunk == 8 ? ", streamed" : ", held"));
            TStringList list(u"</plist>", chunk);
            list.LoadFromFile(target);
            const bool streams = list.Streamed();
            seam::FaultyFileSystem faulty({c.fault});
            std::string failure;
            try {
                list.LoadFromFile(target, faulty);
            } catch (const Exception& E) {
                failure = E.ClassName();
            }
            // A held text is read whole in one read: it has no later one.
            if (c.fault.nth == 2 && !streams) {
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
        {"utf16le", "\xFF\xFE" "<\0/\0P\0l\0i\0s\0t\0>\0"s, 0},
        {"utf16 unit with a high byte is no letter", "\xFF\xFE" "<\0/\0p\x01l\0i\0s\0t\0>\0"s,
         -1},
        {"utf8 mark", "\xEF\xBB\xBF" "\xC3\xA9\n</plist>"s, 1},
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
        for (const std::u16string& line : model) saved += std::string(line.begin(), line.end()) + "\r\n";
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
        {"utf8", "\xEF\xBB\xBF" "a\nb"s, inserted,
         "\xEF\xBB\xBF" "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\r\na\r\nb\r\n"s},
        {"utf8 gets U+FFFD for an unpaired surrogate", "\xEF\xBB\xBF" "a"s, lone_surrogate,
         "\xEF\xBB\xBF" "x\xEF\xBF\xBD\r\na\r\n"s},
        {"utf16le keeps every unit", "\xFF\xFE" "a\0"s, lone_surrogate,
         "\xFF\xFE" "x\0\x00\xDC\r\0\n\0a\0\r\0\n\0"s},
        {"utf16be", "\xFE\xFF" "\0a"s, inserted,
         "\xFE\xFF" "\0\xE9\x20\xAC\xD8\x3D\xDE\x00\0\r\0\n\0a\0\r\0\n"s},
        {"the default code page", "\xE9\r"s, inserted, default_code_page(inserted) + "\r\n\xE9\r\n"},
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
