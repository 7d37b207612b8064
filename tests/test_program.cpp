// Whole-program cases: the real built program, copied into a scratch folder
// with an insertion file and a target, run with a chosen locale; each case
// checks standard output, standard error, the exit status and the target's
// exact bytes. The same cases run against the Windows program under Wine
// (kWindows); where the two systems differ, a case says what each gives.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <set>
#include <vector>
#include <optional>
#include <regex>
#include <string>

#include "scratch.h"

using namespace std::string_literals;
using scratch::expect_failure;
using scratch::expect_quiet;
using scratch::Folder;
using scratch::kWindows;
using scratch::native;
using scratch::Options;
using scratch::Result;
using scratch::Stdout;

namespace {

const std::string kPlist =
    "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict>\n<key>a</key>\n</dict>\n</plist>\n";
const std::string kBlock = "<key>b</key>\n<true/>\n";
const std::string kPatched =
    "<?xml version=\"1.0\"?>\r\n<plist version=\"1.0\">\r\n<dict>\r\n<key>a</key>\r\n"
    "<key>b</key>\r\n<true/>\r\n</dict>\r\n</plist>\r\n";

const std::string kEncodingMessage =
    "EEncodingError: No mapping for the Unicode character exists in the target multi-byte "
    "code page\r\n";

bool running_as_root() { return ::geteuid() == 0; }

// A system's text for an error, as the failure report shows it: the C
// library's on Linux, and on Windows FormatMessage's as Wine gives it (the
// comments hold Windows' own).
struct Reason {
    const char* posix;
    const char* wine;
    const char* text() const { return kWindows ? wine : posix; }
};
const Reason kPermissionDenied{"Permission denied", "Access denied"};  // Access is denied

struct stat stat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// A locale built by make_locales.sh, or the reason it is missing.
std::string generated_locale(const std::string& name) {
    const std::string dir = QUORVEL_TEST_LOCALES "/" + name;
    return ::access((dir + "/LC_CTYPE").c_str(), R_OK) == 0 ? dir : std::string{};
}

class ProgramTest : public ::testing::Test {
protected:
    Folder folder{QUORVEL_PROGRAM};

    // Runs the program on "Info.plist" in the folder.
    Result patch(const Options& options = {}) const { return folder.run({"Info.plist"}, options); }

    // An insertion file, a target, and the target's bytes after a quiet run.
    struct PatchCase {
        const char* name;
        std::string block;
        std::string target;
        std::string patched;
    };
    template <std::size_t N>
    void expect_patches(const PatchCase (&cases)[N]) const {
        for (const PatchCase& c : cases) {
            SCOPED_TRACE(c.name);
            folder.config(c.block);
            folder.write("Info.plist", c.target);
            expect_quiet(patch());
            EXPECT_EQ(folder.read("Info.plist"), c.patched);
        }
    }
};

}  // namespace

// ---- Quiet ends --------------------------------------------------------

TEST_F(ProgramTest, WithoutAnInsertionFileNothingIsReadWrittenOrPrinted) {
    folder.write("Info.plist", kPlist);
    expect_quiet(patch());
    expect_quiet(folder.run({}));
    EXPECT_EQ(folder.read("Info.plist"), kPlist);
}

TEST_F(ProgramTest, AnInsertionFileThatIsAFolderOrABrokenLinkCountsAsAbsent) {
    folder.write("Info.plist", kPlist);
    std::filesystem::create_directory(folder.path("Quorvel_config.txt"));
    expect_quiet(patch());
    std::filesystem::remove(folder.path("Quorvel_config.txt"));
    std::filesystem::create_symlink("nowhere.txt", folder.path("Quorvel_config.txt"));
    expect_quiet(patch());
    EXPECT_EQ(folder.read("Info.plist"), kPlist);
}

TEST_F(ProgramTest, ATargetWithoutAWholeAnchorLineIsLeftUntouched) {
    const std::string targets[] = {
        "<plist><dict/></plist>\n",        // a property list on one line
        "<plist>\n<dict/>\n </plist>\n",   // leading space
        "<plist>\n<dict/>\n</plist>\t\n",  // trailing tab
        "<plist>\n<dict/>\n</plist2>\n",
        "<plist>\n<dict/>\n</plist> \n",       // trailing space
        "<plist>\n<dict>\n</dict></plist>\n",  // markup before the tag
        "",
    };
    folder.config(kBlock);
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        folder.write("Info.plist", target);
        expect_quiet(patch());
        EXPECT_EQ(folder.read("Info.plist"), target);
    }
}

// ---- The patch ---------------------------------------------------------

TEST_F(ProgramTest, InsertsTheBlockBeforeTheLineThatPrecedesTheAnchor) {
    const PatchCase cases[] = {
        {"block into a four-line target", "A\nB\nC\n", "L0\nL1\nL2\n</plist>\n",
         "L0\r\nL1\r\nA\r\nB\r\nC\r\nL2\r\n</plist>\r\n"},
        {"anchor at index 1 puts the block on top", "A\r\nB", "L0\r\n</plist>",
         "A\r\nB\r\nL0\r\n</plist>\r\n"},
        {"empty block rewrites with CR LF and a final line end", "", "L0\nL1\r</plist>",
         "L0\r\nL1\r\n</plist>\r\n"},
        {"empty block with the anchor on the first line", "", "</plist>\ntail",
         "</plist>\r\ntail\r\n"},
        {"only the first of two anchors counts", "A\n", "L0\nL1\n</plist>\nL3\n</plist>\n",
         "L0\r\nA\r\nL1\r\n</plist>\r\nL3\r\n</plist>\r\n"},
        {"the anchor in capitals", "A\n", "L0\nL1\n</PLIST>\n", "L0\r\nA\r\nL1\r\n</PLIST>\r\n"},
        {"LF CR and CR CR LF end two lines", "A\n", "L0\n\rL1\r\r\n</plist>",
         "L0\r\n\r\nL1\r\nA\r\n\r\n</plist>\r\n"},
        {"an empty line between LF ends stays, and the block after it", "A\n",
         "L0\n\nL2\n</plist>\n", "L0\r\n\r\nA\r\nL2\r\n</plist>\r\n"},
        {"an empty line after CR LF stays", "A\n", "L0\r\n\nL2\r\n\n</plist>\n",
         "L0\r\n\r\nL2\r\nA\r\n\r\n</plist>\r\n"},
        {"NUL characters survive", "A\0a\n"s, "L0\0x\nL1\n</plist>\n"s,
         "L0\0x\r\nA\0a\r\nL1\r\n</plist>\r\n"s},
        {"bytes above 7F round-trip in the C locale", "\xE9\xFF\n", "\x80\x81\n\xA0\n</plist>\n",
         "\x80\x81\r\n\xE9\xFF\r\n\xA0\r\n</plist>\r\n"},
    };
    expect_patches(cases);
}

// What the README's "What Quorvel does not do" shows: the line rule holds
// where the result is no longer a valid property list, and a second run
// inserts again.
TEST_F(ProgramTest, TheLineRuleHoldsWhereTheResultIsNoLongerAValidList) {
    const PatchCase cases[] = {
        {"a root <dict/>: the block lands before it, outside any dict", "<key>A</key>\n",
         "<plist version=\"1.0\">\n<dict/>\n</plist>\n",
         "<plist version=\"1.0\">\r\n<key>A</key>\r\n<dict/>\r\n</plist>\r\n"},
        {"a root array: the block lands among its items", "<key>A</key>\n",
         "<plist>\n<array>\n<string>x</string>\n</array>\n</plist>\n",
         "<plist>\r\n<array>\r\n<string>x</string>\r\n<key>A</key>\r\n</array>\r\n"
         "</plist>\r\n"},
        {"a key the list has already is there twice", "<key>a</key>\n", kPlist,
         "<?xml version=\"1.0\"?>\r\n<plist version=\"1.0\">\r\n<dict>\r\n<key>a</key>\r\n"
         "<key>a</key>\r\n</dict>\r\n</plist>\r\n"},
    };
    expect_patches(cases);

    folder.config(kBlock);
    folder.write("Info.plist", kPlist);
    expect_quiet(patch());
    expect_quiet(patch());
    EXPECT_EQ(folder.read("Info.plist"),
              "<?xml version=\"1.0\"?>\r\n<plist version=\"1.0\">\r\n<dict>\r\n<key>a</key>\r\n"
              "<key>b</key>\r\n<true/>\r\n<key>b</key>\r\n<true/>\r\n</dict>\r\n</plist>\r\n");
}

TEST_F(ProgramTest, ABinaryListIsRefusedUnderUtf8AndLeftAloneUnderASingleByteCodePage) {
    const std::string binary = "bplist00\xD1\x01\x02Q\x61\x09\x08\x0B\x0D\x00\x00\x00\x00"s;
    folder.config(kBlock);
    folder.write("Info.plist", binary);
    expect_quiet(patch({.locale = "C"}));
    EXPECT_EQ(folder.read("Info.plist"), binary);
    const auto utf8 = scratch::utf8_default_code_page();
    if (!utf8) GTEST_SKIP() << "locale hi_IN.UTF-8 was not generated";
    expect_failure(patch(*utf8), kEncodingMessage);
    EXPECT_EQ(folder.read("Info.plist"), binary);
}

// A small binary list whose bytes all happen to be valid UTF-8 (its root one
// short ASCII string, "Info", as Python's plistlib writes it) reads as text
// under UTF-8 too: it has no </plist> line, so the run ends quietly and the
// file stays as it was.
TEST_F(ProgramTest, ABinaryListWhoseBytesAreValidUtf8IsLeftAloneUnderUtf8) {
    const std::string binary =
        "bplist00TInfo\x08\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x01"
        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x0D"s;
    const auto utf8 = scratch::utf8_default_code_page();
    if (!utf8) GTEST_SKIP() << "locale hi_IN.UTF-8 was not generated";
    folder.config(kBlock);
    folder.write("Info.plist", binary);
    expect_quiet(patch(*utf8));
    EXPECT_EQ(folder.read("Info.plist"), binary);
}

// An insertion file saved as UTF-8 without a mark is read in the default
// code page: in a single-byte one, an em dash's three bytes become three
// characters, which a marked target then holds as such.
TEST_F(ProgramTest, AnUnmarkedUtf8InsertionFileIsReadInTheDefaultCodePage) {
    const std::string mark = "\xEF\xBB\xBF";
    folder.config("a \xE2\x80\x94 b\n");
    folder.write("Info.plist", mark + "x\ny\n</plist>\n");
    expect_quiet(patch({.locale = "C"}));
    // 1252 reads E2 80 94 as U+00E2 U+20AC U+201D; the C locale as U+00E2
    // U+0080 U+0094.
    const std::string mojibake =
        kWindows ? "\xC3\xA2\xE2\x82\xAC\xE2\x80\x9D" : "\xC3\xA2\xC2\x80\xC2\x94";
    EXPECT_EQ(folder.read("Info.plist"), mark + "x\r\na " + mojibake + " b\r\ny\r\n</plist>\r\n");

    // With a mark it lands as written.
    folder.config(mark + "a \xE2\x80\x94 b\n");
    folder.write("Info.plist", mark + "x\ny\n</plist>\n");
    expect_quiet(patch({.locale = "C"}));
    EXPECT_EQ(folder.read("Info.plist"), mark + "x\r\na \xE2\x80\x94 b\r\ny\r\n</plist>\r\n");
}

TEST_F(ProgramTest, TheTargetIsTheFirstNonEmptyArgumentAndTheRestAreIgnored) {
    folder.config(kBlock);
    folder.write("Info.plist", kPlist);
    folder.write("other.plist", kPlist);
    expect_quiet(folder.run({"", "Info.plist", "other.plist"}));
    EXPECT_EQ(folder.read("Info.plist"), kPatched);
    EXPECT_EQ(folder.read("other.plist"), kPlist);
}

TEST_F(ProgramTest, TargetsAreWrittenBackInTheEncodingTheyWereReadIn) {
    const std::string utf8_mark = "\xEF\xBB\xBF";
    const PatchCase cases[] = {
        {"utf8 with mark, block with mark", utf8_mark + "\xC3\xA9\n",
         utf8_mark + "a\n\xE2\x82\xAC\n</plist>\n",
         utf8_mark + "a\r\n\xC3\xA9\r\n\xE2\x82\xAC\r\n</plist>\r\n"},
        {"utf16le from a utf8 block", utf8_mark + "\xC3\xA9\xF0\x9F\x98\x80\n",
         "\xFF\xFE"
         "a\0\n\0b\0\n\0<\0/\0p\0l\0i\0s\0t\0>\0"s,
         "\xFF\xFE"
         "a\0\r\0\n\0\xE9\0\x3D\xD8\x00\xDE\r\0\n\0b\0\r\0\n\0"
         "<\0/\0p\0l\0i\0s\0t\0>\0\r\0\n\0"s},
        {"utf16be, its odd last byte dropped", "A\n",
         "\xFE\xFF"
         "\0a\0\n\0b\0\n\0<\0/\0P\0L\0I\0S\0T\0>\0"s,
         "\xFE\xFF"
         "\0a\0\r\0\n\0A\0\r\0\n\0b\0\r\0\n\0<\0/\0P\0L\0I\0S\0T\0>\0\r\0\n"s},
        {"utf16le keeps an unpaired surrogate", "A\n",
         "\xFF\xFE"
         "\x00\xD8\n\0b\0\n\0<\0/\0p\0l\0i\0s\0t\0>\0"s,
         "\xFF\xFE"
         "\x00\xD8\r\0\n\0A\0\r\0\n\0b\0\r\0\n\0<\0/\0p\0l\0i\0s\0t\0>\0\r\0\n\0"s},
        {"utf16 block into a utf8 target: unpaired surrogate becomes U+FFFD",
         "\xFF\xFE"
         "x\0\x00\xDC\n\0"s,
         utf8_mark + "a\nb\n</plist>\n", utf8_mark + "a\r\nx\xEF\xBF\xBD\r\nb\r\n</plist>\r\n"},
        // One byte per character here; code page 1252 on Windows has the
        // euro sign at 80.
        {"utf8 block into an unmarked target", utf8_mark + "\xC3\xA9\xE2\x82\xAC\n",
         "a\nb\n</plist>\n",
         kWindows ? "a\r\n\xE9\x80\r\nb\r\n</plist>\r\n" : "a\r\n\xE9?\r\nb\r\n</plist>\r\n"},
    };
    expect_patches(cases);
}

// Folders deeper than Windows' MAX_PATH: the program finds its insertion
// file beside itself there, patches a target there (by a full and by a
// relative path, its temp file beside it), and reports the ordinary path.
TEST_F(ProgramTest, AProgramAndATargetInFoldersPastThreeHundredCharactersWork) {
    const std::string deep =
        std::string(100, 'd') + "/" + std::string(100, 'e') + "/" + std::string(100, 'f');
    folder.write(deep + "/Quorvel_config.txt", kBlock);
    const std::string program = folder.path(deep + "/" + scratch::kProgramName);
    std::filesystem::copy_file(folder.path(scratch::kProgramName), program);
    const std::string target = native(folder.path(deep + "/Info.plist"));
    ASSERT_GE(target.size(), 300u);
    const std::set<std::string> names = {scratch::kProgramName, "Quorvel_config.txt", "Info.plist"};

    folder.write(deep + "/Info.plist", kPlist);
    expect_quiet(folder.run_program(program, {target}, {}));
    EXPECT_EQ(folder.read(deep + "/Info.plist"), kPatched);
    EXPECT_EQ(folder.names(deep), names);

    // Relative to the scratch folder (Wine itself can't start in a folder
    // this deep).
    folder.write(deep + "/Info.plist", kPlist);
    expect_quiet(folder.run_program(program, {deep + "/Info.plist"}, {}));
    EXPECT_EQ(folder.read(deep + "/Info.plist"), kPatched);
    EXPECT_EQ(folder.names(deep), names);

    expect_failure(folder.run_program(program, {target + "x"}, {}),
                   "EFOpenError: Cannot open file \"" + target + "x\". " +
                       (kWindows ? "File not found" : "No such file or directory") + "\r\n");
}

// ---- The locale as the default code page -------------------------------

// A UTF-8 default code page: a UTF-8 locale on Linux, 65001 on Windows.
TEST_F(ProgramTest, UnderAUtf8LocaleAnUnmarkedTargetIsUtf8AndGainsTheMark) {
    const auto utf8 = scratch::utf8_default_code_page();
    if (!utf8) GTEST_SKIP() << "locale hi_IN.UTF-8 was not generated";
    folder.config("\xC3\xA9\n");
    folder.write("Info.plist", "\xE2\x82\xAC\nb\n</plist>\n");
    expect_quiet(patch(*utf8));
    EXPECT_EQ(folder.read("Info.plist"),
              "\xEF\xBB\xBF\xE2\x82\xAC\r\n\xC3\xA9\r\nb\r\n</plist>\r\n");
}

TEST_F(ProgramTest, UnderAUtf8LocaleIllFormedUnmarkedTextFailsInsteadOfBeingReplaced) {
    const auto utf8 = scratch::utf8_default_code_page();
    if (!utf8) GTEST_SKIP() << "locale hi_IN.UTF-8 was not generated";
    const std::string ill_formed = "\x80\xE9\n\xE9\n</plist>\n";
    folder.config("ok\n");
    folder.write("Info.plist", ill_formed);
    expect_failure(patch(*utf8), kEncodingMessage);
    EXPECT_EQ(folder.read("Info.plist"), ill_formed);

    folder.config("\xE9\n");
    folder.write("Info.plist", kPlist);
    expect_failure(patch(*utf8), kEncodingMessage);
    EXPECT_EQ(folder.read("Info.plist"), kPlist);

    // The same bytes under the C locale are one character each and survive.
    folder.write("Info.plist", ill_formed);
    expect_quiet(patch({.locale = "C"}));
    EXPECT_EQ(folder.read("Info.plist"), "\x80\xE9\r\n\xE9\r\n\xE9\r\n</plist>\r\n");
}

TEST_F(ProgramTest, ASingleByteCodesetConvertsWithBestFitAndTheDefaultCharacter) {
    if (kWindows) GTEST_SKIP() << "a Linux codeset; the Windows code pages have their own cases";
    const std::string locale = generated_locale("en_US.ISO-8859-15");
    if (locale.empty()) GTEST_SKIP() << "locale en_US.ISO-8859-15 was not generated";
    // Euro sign, l with stroke (best fit: l), a CJK character (default: ?).
    folder.config("\xEF\xBB\xBF\xE2\x82\xAC \xC5\x82 \xE4\xB8\xAD\n");
    folder.write("Info.plist", "\xA4\xBD\nb\n</plist>\n");
    const Options options{.locale = "en_US.ISO-8859-15",
                          .locpath = std::string(QUORVEL_TEST_LOCALES)};
    expect_quiet(patch(options));
    EXPECT_EQ(folder.read("Info.plist"), "\xA4\xBD\r\n\xA4 l ?\r\nb\r\n</plist>\r\n");

    // Unpaired surrogates from a UTF-16 block become the default character.
    folder.config(
        "\xFF\xFE"
        "a\0\x00\xD8\n\0\x00\xDC"s);
    folder.write("Info.plist", "x\n</plist>\n");
    expect_quiet(patch(options));
    EXPECT_EQ(folder.read("Info.plist"), "a?\r\n?\r\nx\r\n</plist>\r\n");
}

TEST_F(ProgramTest, AMultiByteCodesetRoundTripsAndRejectsIllFormedText) {
    if (kWindows) GTEST_SKIP() << "a Linux codeset; the Windows code pages have their own cases";
    const std::string locale = generated_locale("ja_JP.EUC-JP");
    if (locale.empty()) GTEST_SKIP() << "locale ja_JP.EUC-JP was not generated";
    const Options options{.locale = "ja_JP.EUC-JP", .locpath = std::string(QUORVEL_TEST_LOCALES)};
    // "日本" from a UTF-8 block lands as EUC-JP.
    folder.config("\xEF\xBB\xBF\xE6\x97\xA5\xE6\x9C\xAC\n");
    folder.write("Info.plist", "\xC6\xFC\nb\n</plist>\n");
    expect_quiet(patch(options));
    EXPECT_EQ(folder.read("Info.plist"), "\xC6\xFC\r\n\xC6\xFC\xCB\xDC\r\nb\r\n</plist>\r\n");

    const std::string truncated = "\xC6\nb\n</plist>\n";
    folder.write("Info.plist", truncated);
    expect_failure(patch(options), kEncodingMessage);
    EXPECT_EQ(folder.read("Info.plist"), truncated);
}

// A code page's text is held as UTF-16 and goes back out in pieces: a
// character of two UTF-16 units whose units fall into two pieces must go
// out whole. Here U+1F600 straddles the first megabyte of the held text,
// where the save's first piece ends.
TEST_F(ProgramTest, ACharacterSplitBetweenTheSavesPiecesGoesOutWhole) {
    if (kWindows) GTEST_SKIP() << "a Linux codeset; the Windows code pages have their own cases";
    const std::string locale = generated_locale("zh_CN.GB18030");
    if (locale.empty()) GTEST_SKIP() << "locale zh_CN.GB18030 was not generated";
    const Options options{.locale = "zh_CN.GB18030", .locpath = std::string(QUORVEL_TEST_LOCALES)};
    // 524,287 characters of one byte before it, two bytes each held.
    const std::string line(63, 'a');
    const std::string grin = "\x94\x39\xFC\x36";
    std::string target, patched;
    for (int i = 0; i < 8191; ++i) {
        target += line + "\n";
        patched += line + "\r\n";
    }
    target += line + grin + "\n</dict>\n</plist>\n";
    patched += line + grin + "\r\n<key>b</key>\r\n</dict>\r\n</plist>\r\n";
    folder.config("<key>b</key>\n");
    folder.write("Info.plist", target);
    expect_quiet(patch(options));
    EXPECT_TRUE(folder.read("Info.plist") == patched);
}

// ---- Failures ----------------------------------------------------------

TEST_F(ProgramTest, ATargetThatCantBeLoadedIsEFOpenErrorWithTheFullPath) {
    folder.config(kBlock);
    folder.write("sub/keep.txt", "x");
    const auto report = [&](const std::string& file, const char* posix, const char* wine) {
        const std::string path = file.empty() ? "" : native(folder.path(file));
        return "EFOpenError: Cannot open file \"" + path + "\". " + (kWindows ? wine : posix) +
               "\r\n";
    };
    // Wine's texts; Windows says "The system cannot find the path specified",
    // "... the file specified" and "Access is denied".
    const char* const no_path = "Path not found";
    const char* const no_file = "File not found";
    struct Case {
        std::vector<std::string> args;
        std::string report;
    };
    const Case cases[] = {
        {{}, report("", "No such file or directory", no_path)},
        {{"", ""}, report("", "No such file or directory", no_path)},
        {{"missing.plist"}, report("missing.plist", "No such file or directory", no_file)},
        {{"sub/../sub/./x.plist"}, report("sub/x.plist", "No such file or directory", no_file)},
        {{"sub"}, report("sub", "Is a directory", "Access denied")},
        {{"sub/keep.txt/x"}, report("sub/keep.txt/x", "Not a directory", no_path)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.report);
        expect_failure(folder.run(c.args), c.report);
    }
    EXPECT_EQ(folder.names("sub"), (std::set<std::string>{"keep.txt"}));
}

// The insertion file is loaded, whole, before the target is even opened:
// its failure is the one reported, whatever the target is.
TEST_F(ProgramTest, AFailingInsertionFileIsReportedBeforeAnythingOfTheTarget) {
    folder.config("\xEF\xBB\xBF\xC0\xAF\n");
    folder.write("NoAnchor.plist", "<plist>\n</dict>\n");
    for (const char* target : {"missing.plist", "NoAnchor.plist", ""}) {
        SCOPED_TRACE(target);
        expect_failure(folder.run({target}), kEncodingMessage);
    }
    EXPECT_EQ(folder.read("NoAnchor.plist"), "<plist>\n</dict>\n");
}

// The insertion file may be the target itself, by its name or through a
// link: it is read twice, and the block from the first read goes in.
TEST_F(ProgramTest, TheInsertionFileNamedAsTheTargetIsPatchedWithItsOwnLines) {
    const std::string both = "a\n</plist>\n";
    const std::string patched = "a\r\n</plist>\r\na\r\n</plist>\r\n";
    folder.config(both);
    expect_quiet(folder.run({"Quorvel_config.txt"}));
    EXPECT_EQ(folder.read("Quorvel_config.txt"), patched);

    folder.config(both);
    std::filesystem::create_symlink("Quorvel_config.txt", folder.path("link.plist"));
    expect_quiet(folder.run({"link.plist"}));
    EXPECT_EQ(folder.read("Quorvel_config.txt"), patched);
    EXPECT_TRUE(std::filesystem::is_symlink(folder.path("link.plist")));
}

TEST_F(ProgramTest, AnAnchorOnTheFirstLineWithABlockIsEStringListError) {
    folder.config("A\n");
    folder.write("Info.plist", "</plist>\nx\n");
    expect_failure(patch(), "EStringListError: List index out of bounds (-1)\r\n");
    EXPECT_EQ(folder.read("Info.plist"), "</plist>\nx\n");
}

TEST_F(ProgramTest, UndecodableMarkedTextIsEEncodingErrorAndTouchesNothing) {
    const std::string target_utf8 = "\xEF\xBB\xBF<plist>\n\xC0\xAF\n</plist>\n";
    const std::string target_utf16 = "\xFF\xFE<";
    struct Case {
        const char* name;
        std::string block;
        std::string target;
    };
    const Case cases[] = {
        {"ill-formed utf8 target", kBlock, target_utf8},
        {"one byte after a utf16 mark", kBlock, target_utf16},
        {"ill-formed utf8 insertion file", "\xEF\xBB\xBF\xED\xA0\x80\n", kPlist},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        folder.config(c.block);
        folder.write("Info.plist", c.target);
        expect_failure(patch(), kEncodingMessage);
        EXPECT_EQ(folder.read("Info.plist"), c.target);
    }
}

// File sizes of 2 GiB and more need 64-bit offsets, which a 32-bit build
// has through _FILE_OFFSET_BITS=64.
static_assert(sizeof(off_t) == 8, "the 2 GiB cases need a 64-bit off_t");
constexpr off_t k2GiB = off_t{2} << 30;

TEST_F(ProgramTest, FilesOf2GiBOrMoreAreRefusedBeforeTheyAreRead) {
    folder.config(kBlock);
    const std::string target = folder.write("Huge.plist", "");
    ASSERT_EQ(::truncate(target.c_str(), k2GiB), 0);  // sparse: no disk used
    expect_failure(folder.run({"Huge.plist"}), "EFOpenError: Cannot open file \"" + native(target) +
                                                   "\". File too large (2 GiB or more)\r\n");
    EXPECT_EQ(stat_of(target).st_size, k2GiB);
}

// A time past January 2038, which a 32-bit time_t can't hold: a 32-bit
// build has 64-bit times through _TIME_BITS=64, or stat fails on such a file
// with EOVERFLOW.
static_assert(sizeof(std::time_t) == 8, "the cases dated after 2038 need a 64-bit time_t");

TEST_F(ProgramTest, FilesDatedAfter2038ArePatched) {
    const std::time_t y2040 = 2208988800;  // 2040-01-01 00:00:00 UTC
    const timespec times[2] = {{y2040, 0}, {y2040, 0}};
    folder.config(kBlock);
    const std::string target = folder.write("Info.plist", kPlist);
    ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, folder.path("Quorvel_config.txt").c_str(), times, 0), 0);
    ASSERT_EQ(stat_of(target).st_mtime, y2040);
    expect_quiet(patch());
    EXPECT_EQ(folder.read("Info.plist"), kPatched);
}

TEST_F(ProgramTest, AReadThatFallsShortOfTheFileLengthIsEReadError) {
    // A sysfs file reports a length of 4096 but reads far fewer bytes.
    const char* const candidates[] = {"/sys/devices/system/cpu/online",
                                      "/sys/kernel/mm/transparent_hugepage/enabled"};
    std::string file;
    for (const char* candidate : candidates) {
        struct stat st {};
        if (::stat(candidate, &st) == 0 && st.st_size == 4096 && ::access(candidate, R_OK) == 0)
            file = candidate;
    }
    if (file.empty()) GTEST_SKIP() << "no sysfs file with a length it does not deliver";
    folder.config(kBlock);
    expect_failure(folder.run({file}), "EReadError: Stream read error\r\n");
}

// Equal bytes; for large ones a mismatch shows where they first differ
// rather than all of both.
void expect_same_bytes(const std::string& actual, const std::string& expected) {
    if (actual == expected) return;
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    const std::size_t from = at < 40 ? 0 : at - 40;
    ADD_FAILURE() << "sizes " << actual.size() << " and " << expected.size()
                  << ", first difference at byte " << at << ":\n  "
                  << ::testing::PrintToString(actual.substr(from, 80)) << "\n  "
                  << ::testing::PrintToString(expected.substr(from, 80));
}

// Text of Latin-1 characters, one byte per character, in each encoding a
// target may have.
std::string encoded(const std::string& latin1, const std::string& encoding) {
    std::string out;
    for (const char ch : latin1) {
        const auto c = static_cast<unsigned char>(ch);
        if (encoding == "UTF-8") {
            if (c < 0x80)
                out += ch;
            else
                out += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
        } else if (encoding == "UTF-16 LE") {
            out += {ch, '\0'};
        } else if (encoding == "UTF-16 BE") {
            out += {'\0', ch};
        } else {
            out += ch;
        }
    }
    return out;
}

// Targets larger than the chunk a large file is read in (a quarter of a
// MiB), with the anchor early or late, in every encoding, with line ends of
// every kind or CR LF throughout: patched exactly as a small one is, and an
// ill-formed byte far beyond the anchor still fails before anything is
// written.
TEST_F(ProgramTest, ALargeTargetIsPatchedAsASmallOneIsInEveryEncoding) {
    const auto utf8_default = scratch::utf8_default_code_page();
    struct Encoding {
        const char* name;
        std::string mark;        // read
        std::string saved_mark;  // written
        std::optional<Options> options;
    };
    const Encoding encodings[] = {
        {"UTF-8", "\xEF\xBB\xBF", "\xEF\xBB\xBF", Options{}},
        {"UTF-8", "", "\xEF\xBB\xBF", utf8_default},
        {"UTF-16 LE", "\xFF\xFE", "\xFF\xFE", Options{}},
        {"UTF-16 BE", "\xFE\xFF", "\xFE\xFF", Options{}},
        {"single-byte", "", "", Options{}},
    };
    // 12,000 lines of about 40 characters.
    std::vector<std::string> body;
    for (int i = 0; i < 12000; ++i)
        body.push_back("\t<string>caf\xE9 " + std::to_string(i) +
                       " for the bundle's entry</string>");
    const std::vector<std::string> ends_mixed = {"\n", "\r\n", "\r", "\n", "\r\n"};
    struct Layout {
        const char* name;
        std::size_t anchor_after;  // body lines before "</dict>" and "</plist>"
        bool crlf_only;
        bool end_after_last;
    };
    const Layout layouts[] = {
        {"anchor late, mixed ends", body.size(), false, true},
        {"anchor early, mixed ends", 3, false, false},
        {"anchor late, CR LF only", body.size(), true, false},
        {"anchor early, CR LF only", 3, true, true},
    };
    folder.config(kBlock);
    for (const Encoding& e : encodings) {
        if (!e.options) continue;
        for (const Layout& l : layouts) {
            SCOPED_TRACE(std::string(e.name) + (e.mark.empty() ? " without mark, " : ", ") +
                         l.name);
            std::vector<std::string> lines = {"<plist version=\"1.0\">", "<dict>"};
            lines.insert(lines.end(), body.begin(), body.begin() + long(l.anchor_after));
            lines.insert(lines.end(), {"</dict>", "</plist>", ""});
            lines.insert(lines.end(), body.begin() + long(l.anchor_after), body.end());
            std::string text, patched;
            for (std::size_t i = 0; i < lines.size(); ++i) {
                const bool last = i + 1 == lines.size();
                text += lines[i] + (last && !l.end_after_last ? ""
                                    : l.crlf_only             ? "\r\n"
                                                              : ends_mixed[i % ends_mixed.size()]);
                if (lines[i] == "</dict>") patched += "<key>b</key>\r\n<true/>\r\n";
                // An empty last line without a line end is no line.
                if (!(last && !l.end_after_last && lines[i].empty())) patched += lines[i] + "\r\n";
            }
            folder.write("Info.plist", e.mark + encoded(text, e.name));
            expect_quiet(patch(*e.options));
            expect_same_bytes(folder.read("Info.plist"), e.saved_mark + encoded(patched, e.name));
        }
    }
    // One ill-formed byte near the end of a large UTF-8 target, long after
    // its anchor.
    std::string text = "\xEF\xBB\xBF<plist>\n<dict>\n</dict>\n</plist>\n";
    for (const std::string& line : body) text += encoded(line, "UTF-8") + "\n";
    text += "\xC3\x28\n";
    folder.write("Info.plist", text);
    expect_failure(patch(), kEncodingMessage);
    expect_same_bytes(folder.read("Info.plist"), text);
    EXPECT_EQ(folder.names(),
              (std::set<std::string>{"Info.plist", scratch::kProgramName, "Quorvel_config.txt"}));
}

// A target far larger than the memory the program may take is patched
// through a small buffer; the insertion file, which is held whole, runs out
// of memory at that size and leaves the target as it was.
TEST_F(ProgramTest, ALargeTargetNeedsLittleMemoryAndALargeInsertionFileRunsOutOfIt) {
#if defined(QUORVEL_ADDRESS_SANITIZER)
    GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit an address-space limit";
#endif
    if (kWindows) GTEST_SKIP() << "Wine itself can't start under an address-space limit";
    if (scratch::emulated())
        GTEST_SKIP()
            << "an address-space limit would be the emulator's, which reserves more than "
               "64 MiB for itself (qemu: its translation buffer, and a 32-bit guest's whole space)";
    const Options little{.memory_limit = rlim_t{64} << 20};
    const off_t hole = off_t{200} << 20;  // sparse: zeros, one long line
    const std::string head = "<plist>\n<dict>\n<data>";
    const std::string tail = "</data>\n</dict>\n</plist>\n";
    folder.config(kBlock);
    // With one link, replaced through a temp file; with two, rewritten in
    // place behind a backup, which is copied and read back a buffer at a
    // time too.
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "two links" : "one link");
        const std::string target = folder.write("Big.plist", head);
        {
            const int fd = ::open(target.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), off_t(head.size()) + hole),
                      ssize_t(tail.size()));
            ::close(fd);
        }
        if (linked) {
            ASSERT_EQ(::link(target.c_str(), folder.path("Link.plist").c_str()), 0);
        }
        expect_quiet(folder.run({"Big.plist"}, little));
        const std::string new_head = "<plist>\r\n<dict>\r\n<data>";
        const std::string new_tail =
            "</data>\r\n<key>b</key>\r\n<true/>\r\n</dict>\r\n</plist>\r\n";
        ASSERT_EQ(stat_of(target).st_size, off_t(new_head.size() + new_tail.size()) + hole);
        std::ifstream in(target, std::ios::binary);
        std::string piece(new_head.size(), '\0');
        in.read(piece.data(), std::streamsize(piece.size()));
        EXPECT_EQ(piece, new_head);
        std::vector<char> zeros(1 << 20);
        bool all_zero = true;
        for (off_t left = hole; left > 0 && all_zero; left -= off_t(zeros.size())) {
            in.read(zeros.data(), std::streamsize(zeros.size()));
            all_zero = std::all_of(zeros.begin(), zeros.end(), [](char c) { return c == 0; });
        }
        EXPECT_TRUE(all_zero);
        piece.assign(new_tail.size(), '\0');
        in.read(piece.data(), std::streamsize(piece.size()));
        EXPECT_EQ(piece, new_tail);
        std::set<std::string> names = {"Big.plist", scratch::kProgramName, "Quorvel_config.txt"};
        if (linked) names.insert("Link.plist");
        EXPECT_EQ(folder.names(), names);
        std::filesystem::remove(target);
        std::filesystem::remove(folder.path("Link.plist"));
    }

    folder.write("Info.plist", kPlist);
    const std::string config = folder.path("Quorvel_config.txt");
    ASSERT_EQ(::truncate(config.c_str(), hole), 0);
    expect_failure(folder.run({"Info.plist"}, little), "EOutOfMemory: Out of memory\r\n");
    EXPECT_EQ(folder.read("Info.plist"), kPlist);
}

TEST_F(ProgramTest, FilesThatCantBeReadOrWrittenForPermissionFailAndStayWhole) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to run cases as another user";
    const Options nobody{.unprivileged = true};
    folder.config(kBlock);
    const std::string target = folder.write("Info.plist", kPlist);

    const std::string denied = std::string("\". ") + kPermissionDenied.text() + "\r\n";

    // Owned by root, mode 0644: nobody may read it but not write it.
    expect_failure(patch(nobody), "EFCreateError: Cannot create file \"" + native(target) + denied);
    EXPECT_EQ(folder.read("Info.plist"), kPlist);

    // Read-only even for its owner.
    folder.give_to_nobody("Info.plist");
    ::chmod(target.c_str(), 0444);
    expect_failure(patch(nobody), "EFCreateError: Cannot create file \"" + native(target) + denied);
    EXPECT_EQ(folder.read("Info.plist"), kPlist);

    // Not readable at all.
    ::chmod(target.c_str(), 0200);
    expect_failure(patch(nobody), "EFOpenError: Cannot open file \"" + native(target) + denied);

    // An insertion file that can't be read counts as present and fails.
    ::chmod(target.c_str(), 0644);
    ::chmod(folder.path("Quorvel_config.txt").c_str(), 0600);
    expect_failure(patch(nobody), "EFOpenError: Cannot open file \"" +
                                      native(folder.path("Quorvel_config.txt")) + denied);
    EXPECT_EQ(folder.read("Info.plist"), kPlist);
    EXPECT_EQ(folder.names(),
              (std::set<std::string>{scratch::kProgramName, "Quorvel_config.txt", "Info.plist"}));
}

// ---- Saving safely -----------------------------------------------------

TEST_F(ProgramTest, ASaveThatRunsOutOfRoomLeavesTheOldBytesAndNoTempFile) {
    folder.config(std::string(4000, 'x') + "\n");
    const std::string target = std::string(2000, 'a') + "\n" + kPlist;
    // The file-size limit is above the old size, below the new one; the
    // program itself must not die of SIGXFSZ.
    const Options limited{.file_size_limit = 4096};

    folder.write("Info.plist", target);
    expect_failure(patch(limited), "EWriteError: Stream write error\r\n");
    EXPECT_EQ(folder.read("Info.plist"), target);
    EXPECT_EQ(folder.names(),
              (std::set<std::string>{scratch::kProgramName, "Quorvel_config.txt", "Info.plist"}));

    // A file with a second link is rewritten in place: its old bytes go back.
    std::filesystem::create_hard_link(folder.path("Info.plist"), folder.path("Twin.plist"));
    expect_failure(patch(limited), "EWriteError: Stream write error\r\n");
    EXPECT_EQ(folder.read("Info.plist"), target);
    EXPECT_EQ(folder.read("Twin.plist"), target);
    EXPECT_EQ(folder.names(), (std::set<std::string>{scratch::kProgramName, "Quorvel_config.txt",
                                                     "Info.plist", "Twin.plist"}));
}

TEST_F(ProgramTest, AReplacedTargetKeepsItsModeAndOwner) {
    if (kWindows) GTEST_SKIP() << "Wine does not carry a Unix mode and owner over to a replacement";
    // Owners other than the runner's own need root to set up: the user may
    // match while the group differs, and the special bits must survive the
    // change of owner.
    struct Case {
        mode_t mode;
        bool owner_changes;
        uid_t user;
        gid_t group;
    };
    const Case cases[] = {
        {0751, false, 0, 0},
        {02755, false, 0, 0},               // set-group-ID
        {04755, false, 0, 0},               // set-user-ID
        {01644, false, 0, 0},               // sticky
        {0640, true, 0, scratch::kNobody},  // the runner's user, another group
        {02750, true, 0, scratch::kNobody},
        {0751, true, scratch::kNobody, scratch::kNobody},
        {06755, true, scratch::kNobody, scratch::kNobody},
    };
    folder.config(kBlock);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::oct << c.mode << std::dec << " " << c.user << ":" << c.group);
        if (c.owner_changes && !running_as_root()) continue;
        const std::string target = folder.write("Info.plist", kPlist);
        if (c.owner_changes) {
            ASSERT_EQ(::chown(target.c_str(), c.user, c.group), 0);
        }
        ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
        const struct stat before = stat_of(target);
        ASSERT_EQ(before.st_mode & 07777, c.mode);

        expect_quiet(patch());
        EXPECT_EQ(folder.read("Info.plist"), kPatched);
        const struct stat after = stat_of(target);
        EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not rewritten in place
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(folder.names(), (std::set<std::string>{scratch::kProgramName,
                                                         "Quorvel_config.txt", "Info.plist"}));
        std::filesystem::remove(target);
    }
}

TEST_F(ProgramTest, LinksStayLinksAndTheFileTheyNameGetsTheNewContent) {
    folder.config(kBlock);
    folder.write("real/Info.plist", kPlist);
    std::filesystem::create_symlink("real/Info.plist", folder.path("first.plist"));
    std::filesystem::create_symlink("first.plist", folder.path("link.plist"));

    expect_quiet(folder.run({"link.plist"}));
    EXPECT_TRUE(std::filesystem::is_symlink(folder.path("link.plist")));
    EXPECT_TRUE(std::filesystem::is_symlink(folder.path("first.plist")));
    EXPECT_EQ(folder.read("real/Info.plist"), kPatched);
    EXPECT_EQ(folder.names("real"), (std::set<std::string>{"Info.plist"}));

    // Hard links: both names still share one file, which has the new content.
    folder.write("Info.plist", kPlist);
    std::filesystem::create_hard_link(folder.path("Info.plist"), folder.path("Twin.plist"));
    const ino_t inode = stat_of(folder.path("Info.plist")).st_ino;
    expect_quiet(patch());
    EXPECT_EQ(folder.read("Twin.plist"), kPatched);
    EXPECT_EQ(stat_of(folder.path("Info.plist")).st_ino, inode);
    EXPECT_EQ(stat_of(folder.path("Twin.plist")).st_nlink, 2u);
}

TEST_F(ProgramTest, AWritableTargetInAFolderThatTakesNoTempFileIsRewrittenInPlace) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to run cases as another user";
    const Options nobody{.unprivileged = true};
    folder.config(kBlock);

    // The folder belongs to root and is closed to nobody; the file is nobody's.
    folder.write("Info.plist", kPlist);
    folder.give_to_nobody("Info.plist");
    const ino_t inode = stat_of(folder.path("Info.plist")).st_ino;
    expect_quiet(patch(nobody));
    EXPECT_EQ(folder.read("Info.plist"), kPatched);
    EXPECT_EQ(stat_of(folder.path("Info.plist")).st_ino, inode);

    // In a folder nobody may write to, a file owned by root but writable by
    // everyone keeps its owner: it is rewritten in place, not replaced.
    if (kWindows) return;  // Unix owners are not a Windows notion
    folder.write("open/Info.plist", kPlist);
    folder.give_to_nobody("open");
    ::chmod(folder.path("open/Info.plist").c_str(), 0666);
    expect_quiet(folder.run({"open/Info.plist"}, nobody));
    EXPECT_EQ(folder.read("open/Info.plist"), kPatched);
    EXPECT_EQ(stat_of(folder.path("open/Info.plist")).st_uid, 0u);
    EXPECT_EQ(folder.names("open"), (std::set<std::string>{"Info.plist"}));
}

// ---- The failure report when it can't be written -----------------------

TEST_F(ProgramTest, AReportThatCantBeWrittenEndsInTheLastResortReport) {
    folder.config(kBlock);
    struct Case {
        const char* name;
        Stdout stdout_kind;
        std::string message;
    };
    const Case cases[] = {
        // errno values on Linux; Windows error codes: disk full, and for the
        // pipe Wine's "pipe not connected" (Windows says 232, "no data").
        {"standard output on /dev/full", Stdout::full, kWindows ? "I/O error 112" : "I/O error 28"},
        {"standard output closed", Stdout::closed, "I/O error 105"},
        {"standard output a pipe without a reader", Stdout::broken_pipe,
         kWindows ? "I/O error 233" : "I/O error 32"},
    };
    // The code address has two hex digits for each byte of a pointer: 16
    // digits on a 64-bit system, 8 on a 32-bit one (the tests are built for
    // the program's architecture).
    const std::regex last_resort(
        std::string("Exception EInOutError in module ") + (kWindows ? "Quorvel\\.exe" : "Quorvel") +
        " at [0-9A-F]{" + std::to_string(2 * sizeof(std::uintptr_t)) + "}\\.\r\n(.*)\\.\r\n\r\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = folder.run({"missing.plist"}, {.stdout_kind = c.stdout_kind});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        std::smatch match;
        ASSERT_TRUE(std::regex_match(r.err, match, last_resort)) << r.err;
        EXPECT_EQ(match[1], c.message);
    }
}

TEST_F(ProgramTest, WithStandardOutputClosedASuccessfulRunWritesOnlyTheTarget) {
    folder.config(kBlock);
    folder.write("Info.plist", kPlist);
    const Result r = patch({.stdout_kind = Stdout::closed});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(folder.read("Info.plist"), kPatched);
    EXPECT_EQ(folder.read("Quorvel_config.txt"), kBlock);
}
