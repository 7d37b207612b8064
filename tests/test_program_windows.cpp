// Whole-program cases for the Windows program only, under Wine: the exact
// command line, other processes holding the files, file attributes, the
// Windows code pages and the report's code pages.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "scratch.h"

using namespace std::string_literals;
using scratch::expect_failure;
using scratch::expect_quiet;
using scratch::Folder;
using scratch::native;
using scratch::Options;
using scratch::Result;
using scratch::Stdout;

namespace {

const std::string kPlist = "<plist>\n<dict>\n</dict>\n</plist>\n";
const std::string kBlock = "<key>b</key>\n";
const std::string kPatched = "<plist>\r\n<dict>\r\n<key>b</key>\r\n</dict>\r\n</plist>\r\n";

class WindowsProgramTest : public ::testing::Test {
protected:
    Folder folder{QUORVEL_PROGRAM};

    std::string target() const { return native(folder.path("Info.plist")); }

    // What a quiet run makes of `text`, patched in a file of its own.
    std::string patched(const std::string& text) const {
        folder.write("expected.plist", text);
        expect_quiet(folder.run({"expected.plist"}));
        return folder.read("expected.plist");
    }
};

}  // namespace

TEST_F(WindowsProgramTest, TheTargetIsArgumentOneOfTheCommandLineByQuorvelsRule) {
    folder.config(kBlock);
    struct Case {
        const char* command_line;
        const char* file;  // the target the command line names
    };
    const Case cases[] = {
        {"Quorvel.exe Info.plist", "Info.plist"},
        {"\"Quorvel.exe\" \"My Info.plist\" other.plist", "My Info.plist"},
        // The rule's own example: a, quote, b, space, c, quote, d.
        {"Quorvel.exe a\"b c\"d", "ab cd"},
        // An empty pair before the path is no argument.
        {"Quorvel.exe \"\" Info.plist", "Info.plist"},
        {"Quorvel.exe\t\"\"\"\"   Info.plist", "Info.plist"},
        // No escape character: the backslash stays, the quote goes.
        {"Quorvel.exe sub\\\\\"Info.plist\"", "sub\\\\Info.plist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command_line);
        std::string file = c.file;
        std::replace(file.begin(), file.end(), '\\', '/');
        folder.write(file, kPlist);
        folder.write("other.plist", kPlist);
        expect_quiet(folder.run_helper({}, c.command_line));
        EXPECT_EQ(folder.read(file), kPatched);
        EXPECT_EQ(folder.read("other.plist"), kPlist);
    }

    // With only an empty pair there is no target.
    expect_failure(folder.run_helper({}, "Quorvel.exe \"\""),
                   "EFOpenError: Cannot open file \"\". Path not found\r\n");
}

TEST_F(WindowsProgramTest, AFileAnotherProcessHoldsOpenIsRefusedAndStaysWhole) {
    folder.config(kBlock);
    folder.write("Info.plist", kPlist);
    // Wine's text; Windows says "The process cannot access the file because
    // it is being used by another process".
    const std::string sharing = "\". Sharing violation\r\n";

    // Held open for writing: the load, which shares reading only, fails.
    expect_failure(folder.run_helper({"hold", "write", target()}, "Quorvel.exe Info.plist"),
                   "EFOpenError: Cannot open file \"" + target() + sharing);
    expect_failure(
        folder.run_helper({"hold", "write", native(folder.path("Quorvel_config.txt"))},
                          "Quorvel.exe Info.plist"),
        "EFOpenError: Cannot open file \"" + native(folder.path("Quorvel_config.txt")) + sharing);
    // Held open for reading: the load succeeds, the save can't have the file.
    expect_failure(folder.run_helper({"hold", "read", target()}, "Quorvel.exe Info.plist"),
                   "EFCreateError: Cannot create file \"" + target() + sharing);
    // Held by a reader that shares reading and writing: the save's open
    // shares nothing, so it is refused all the same.
    expect_failure(folder.run_helper({"hold", "share", target()}, "Quorvel.exe Info.plist"),
                   "EFCreateError: Cannot create file \"" + target() + sharing);
    EXPECT_EQ(folder.read("Info.plist"), kPlist);
    EXPECT_EQ(folder.names(),
              (std::set<std::string>{"Quorvel.exe", "Quorvel_config.txt", "Info.plist"}));
    // Once nobody holds it, the same run patches it.
    expect_quiet(folder.run_helper({}, "Quorvel.exe Info.plist"));
    EXPECT_EQ(folder.read("Info.plist"), kPatched);
}

TEST_F(WindowsProgramTest, AReadOnlyHiddenOrSystemTargetIsEFCreateErrorAndStaysWhole) {
    // Wine keeps a read-only file writable for root: the cases run as nobody,
    // who owns the target.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run cases as another user";
    const Options nobody{.unprivileged = true};
    folder.config(kBlock);
    for (const char* attributes : {"r", "h", "s", "hs"}) {
        SCOPED_TRACE(attributes);
        folder.write("Info.plist", kPlist);
        folder.give_to_nobody("Info.plist");
        const Result set = folder.run_helper({"attrib", attributes, target()}, "", nobody);
        if (set.status == 124) GTEST_SKIP() << "this file system keeps no attributes for Wine";
        ASSERT_EQ(set.status, 0) << set.err;
        // Wine's text; Windows says "Access is denied".
        expect_failure(folder.run_helper({}, "Quorvel.exe Info.plist", nobody),
                       "EFCreateError: Cannot create file \"" + target() + "\". Access denied\r\n");
        EXPECT_EQ(folder.read("Info.plist"), kPlist);
        EXPECT_EQ(folder.names(),
                  (std::set<std::string>{"Quorvel.exe", "Quorvel_config.txt", "Info.plist"}));
        ASSERT_EQ(folder.run_helper({"attrib", "", target()}, "", nobody).status, 0);
    }
}

TEST_F(WindowsProgramTest, TheAnsiCodePageConvertsWithBestFitAndNeverFailsToDecode) {
    struct Case {
        const char* name;
        std::string locale;  // Wine takes the code page from the language
        std::string block;
        std::string target;
        std::string patched;
    };
    const Case cases[] = {
        // Code page 1252: euro sign at 80, l with stroke best fits to l, a
        // CJK character becomes the default "?". Every byte maps, the five
        // unassigned ones included, and goes back unchanged.
        {"1252", "C", "\xEF\xBB\xBF\xE2\x82\xAC \xC5\x82 \xE4\xB8\xAD\n",
         "\x81\x8D\x8F\x90\x9D\xFF\n</plist>\n",
         "\x80 l ?\r\n\x81\x8D\x8F\x90\x9D\xFF\r\n</plist>\r\n"},
        // Code page 932: the block lands as Shift JIS; a lead byte without
        // its trail byte at the end still decodes, to the code page's
        // default character (81 45 back in Shift JIS).
        {"932", "ja_JP.UTF-8", "\xEF\xBB\xBF\xE6\x97\xA5\xE6\x9C\xAC\n", "\x93\xFA\n</plist>\n\x93",
         "\x93\xFA\x96\x7B\r\n\x93\xFA\r\n</plist>\r\n\x81\x45\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        folder.config(c.block);
        folder.write("Info.plist", c.target);
        expect_quiet(folder.run({"Info.plist"}, {.locale = c.locale}));
        EXPECT_EQ(folder.read("Info.plist"), c.patched);
    }
}

TEST_F(WindowsProgramTest, TheReportIsInTheAnsiCodePageAndTheLastResortInTheOem) {
    folder.config(kBlock);
    // A redirected report: "é" of the path in code page 1252.
    const Options utf8_names{.locale = "C.UTF-8"};  // Wine reads Unix names as UTF-8
    const Result r = folder.run({"caf\xC3\xA9.plist"}, utf8_names);
    EXPECT_EQ(r.status, 1);
    std::string path = native(folder.path("caf\xE9.plist"));
    EXPECT_EQ(r.out, "EFOpenError: Cannot open file \"" + path + "\". File not found\r\n");

    // The last-resort report: "ö" of the module's name in OEM code page 437.
    std::filesystem::copy_file(folder.path("Quorvel.exe"), folder.path("Qu\xC3\xB6rvel.exe"));
    const Result last = folder.run_program(folder.path("Qu\xC3\xB6rvel.exe"), {"missing.plist"},
                                           {.locale = "C.UTF-8", .stdout_kind = Stdout::full});
    EXPECT_EQ(last.status, 1);
    EXPECT_EQ(last.out, "");
    const std::string start = "Exception EInOutError in module Qu\x94rvel.exe at ";
    EXPECT_EQ(last.err.substr(0, start.size()), start);
    EXPECT_EQ(last.err.substr(last.err.size() - 20), "\r\nI/O error 112.\r\n\r\n");
}

TEST_F(WindowsProgramTest, UnderCodePage65001TheReportsAreUtf8) {
    const auto utf8 = scratch::utf8_default_code_page();
    if (!utf8) GTEST_SKIP() << "locale hi_IN.UTF-8 was not generated";
    folder.config(kBlock);
    // The failure report, redirected: "é" of the path in UTF-8.
    const Result r = folder.run({"caf\xC3\xA9.plist"}, *utf8);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "EFOpenError: Cannot open file \"" + native(folder.path("caf\xC3\xA9.plist")) +
                         "\". File not found\r\n");
    EXPECT_EQ(r.err, "");

    // The last-resort report: "ö" of the module's name in UTF-8 too.
    std::filesystem::copy_file(folder.path("Quorvel.exe"), folder.path("Qu\xC3\xB6rvel.exe"));
    Options full = *utf8;
    full.stdout_kind = Stdout::full;
    const Result last =
        folder.run_program(folder.path("Qu\xC3\xB6rvel.exe"), {"missing.plist"}, full);
    EXPECT_EQ(last.status, 1);
    EXPECT_EQ(last.out, "");
    const std::string start = "Exception EInOutError in module Qu\xC3\xB6rvel.exe at ";
    EXPECT_EQ(last.err.substr(0, start.size()), start);
    EXPECT_EQ(last.err.substr(last.err.size() - 20), "\r\nI/O error 112.\r\n\r\n");
}

// Standard output on a terminal is a console to Wine, with output code page
// 437; the terminal shows what is written through that page, so a report
// written in 437 arrives as the characters it names ("é" is 82 there, and E9
// would show as "Θ").
TEST_F(WindowsProgramTest, AConsoleGetsTheReportInItsOutputCodePage) {
    folder.config(kBlock);
    const Options console{.locale = "C.UTF-8", .stdout_kind = Stdout::terminal};
    const Result r = folder.run({"caf\xC3\xA9.plist"}, console);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    const std::string report = "EFOpenError: Cannot open file \"" +
                               native(folder.path("caf\xC3\xA9.plist")) + "\". File not found\r\n";
    EXPECT_NE(r.out.find(report), std::string::npos) << r.out;  // among the console's own controls
    EXPECT_EQ(r.out.find("\xCE\x98"), std::string::npos) << r.out;
}

TEST_F(WindowsProgramTest, AConsoleThatRefusesTheReportEndsInTheLastResortReport) {
    folder.config(kBlock);
    const Result r =
        folder.run({"missing.plist"}, {.locale = "C.UTF-8", .stdout_kind = Stdout::terminal_gone});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        std::regex_match(r.err, std::regex("Exception EInOutError in module Quorvel\\.exe at "
                                           "[0-9A-F]{16}\\.\r\nI/O error [0-9]+\\.\r\n\r\n")))
        << r.err;
}

// Two runs of the Windows program started together on one 2 MB target,
// the second a moment after the first: each patches it or reports that the
// other had it (changed since its load, open while it loaded or saved, or
// away from its name for the instant that a replacement takes under Wine);
// the file holds exactly as many blocks as runs that said nothing.
TEST_F(WindowsProgramTest, TwoRunsOnOneTargetAtOnceNeverLoseAnUpdate) {
    folder.config(kBlock);
    std::string old = "<plist>\n<dict>\n";
    while (old.size() < (2 << 20)) old += "\t<key>Entry</key>\n\t<string>value</string>\n";
    old += "</dict>\n</plist>\n";
    const std::string once = patched(old);
    const std::string twice = patched(once);
    const std::string sharing = "\". Sharing violation\r\n";
    const std::string away = "\". File not found\r\n";
    const std::set<std::string> reports = {
        "EReadError: Stream read error\r\n",
        "EFOpenError: Cannot open file \"" + target() + sharing,
        "EFCreateError: Cannot create file \"" + target() + sharing,
        "EFOpenError: Cannot open file \"" + target() + away,
        "EFCreateError: Cannot create file \"" + target() + away,
    };
    int quiet_total = 0;
    for (int trial = 0; trial < 30; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        folder.write("Info.plist", old);
        const auto first = folder.start({target()});
        std::this_thread::sleep_for(std::chrono::milliseconds(trial * 5));
        const auto second = folder.start({target()});
        const Result a = Folder::finish(first);
        const Result b = Folder::finish(second);
        int quiet = 0;
        for (const Result* r : {&a, &b}) {
            if (r->status == 0 && r->out.empty())
                ++quiet;
            else
                EXPECT_TRUE(reports.count(r->out))
                    << "status " << r->status << ", standard output \"" << r->out
                    << "\", standard error \"" << r->err << "\"";
        }
        quiet_total += quiet;
        const std::string now = folder.read("Info.plist");
        EXPECT_TRUE(now == (quiet == 2   ? twice
                            : quiet == 1 ? once
                                         : old))
            << quiet << " quiet runs; the file holds "
            << (now == old     ? "no block"
                : now == once  ? "one block"
                : now == twice ? "two blocks"
                               : "neither");
        for (const std::string& name : folder.names())
            EXPECT_EQ(name.find(".Quorvel-"), std::string::npos) << name;
    }
    RecordProperty("quiet runs", quiet_total);
}

namespace {

// A property list of about `size` bytes: big enough that a save takes a
// while, for another process to meet its files meanwhile.
std::string big_plist(std::size_t size) {
    std::string text = "<plist>\n<dict>\n";
    while (text.size() < size) text += "\t<key>Entry</key>\n\t<string>value</string>\n";
    return text + "</dict>\n</plist>\n";
}

// The names of the save's own files in the folder.
std::set<std::string> own_names(const Folder& folder) {
    std::set<std::string> own;
    for (const std::string& name : folder.names())
        if (name.find(".Quorvel-") != std::string::npos) own.insert(name);
    return own;
}

}  // namespace

// A virus scanner that opens the new temp file as soon as the save lets go
// of it, sharing no deleting, so that for as long as it holds it the file
// can't be renamed or removed: for half a second, which the save outwaits,
// and for two, which it may not. Whatever the run says, the target is
// never missing and holds the old or the new content, matching what the
// run said, and the next run leaves nothing of the save's own beside it.
// The run waits at its replacement until the scanner holds the file (see
// win32_helper.cpp), so the scanner meets it in every trial, however busy
// the machine.
TEST_F(WindowsProgramTest, AScannerHoldingTheNewTempFileNeverCostsTheTarget) {
    folder.config(kBlock);
    const std::string old = big_plist(1 << 20);
    const std::string once = patched(old);
    const std::string twice = patched(once);
    const std::string patterns = native(folder.path("Info.plist.Quorvel-*.part")) + "|" +
                                 native(folder.path("Info.plist.Quorvel-*.tmp"));
    for (const int hold : {500, 2000}) {
        int held = 0;
        for (int trial = 0; trial < 3; ++trial) {
            SCOPED_TRACE("held for " + std::to_string(hold) + " ms, trial " +
                         std::to_string(trial));
            folder.write("Info.plist", old);
            const Result r = folder.run_helper(
                {"scan", std::to_string(hold), patterns, native(folder.path("scan.log"))},
                "Quorvel.exe Info.plist");
            const std::string log = folder.read("scan.log");
            if (log.find("\nheld ") != std::string::npos) ++held;
            ASSERT_TRUE(folder.names().count("Info.plist"))
                << "the target is missing; scanner: " << log;
            const std::string now = folder.read("Info.plist");
            std::string left;
            for (const std::string& name : own_names(folder)) left += " " + name;
            if (r.status == 0 && r.out.empty()) {
                EXPECT_TRUE(now == once)
                    << "a quiet run left " << (now == old ? "the old content" : "neither content");
            } else {
                EXPECT_EQ(r.status, 1) << r.out << r.err;
                EXPECT_FALSE(r.out.empty());
                EXPECT_TRUE(now == old) << "a run that said \"" << r.out << "\" left "
                                        << (now == once ? "the new content" : "neither content");
            }
            EXPECT_EQ(r.err, "");
            // The next run puts right what this one left, and leaves nothing.
            expect_quiet(folder.run({"Info.plist"}));
            EXPECT_TRUE(folder.read("Info.plist") == (now == old ? once : twice));
            EXPECT_EQ(own_names(folder), std::set<std::string>{});
            RecordProperty(
                "hold " + std::to_string(hold) + " trial " + std::to_string(trial),
                (r.out.empty() ? "quiet" : r.out) + "; left:" + left + "; scanner: " + log);
        }
        // Else the scanner never met the file, and those trials showed nothing.
        EXPECT_EQ(held, 3) << "the scanner held the temp file in " << held << " of 3 trials of "
                           << hold << " ms";
    }
}

// A read-only target, which Wine lets root write: the save's own files
// never take the attribute (it would refuse their renames and removal),
// and nothing of the save's own is left. (Run as nobody, the target is
// refused: see above.)
TEST_F(WindowsProgramTest, AReadOnlyTargetLeavesNoReadOnlyFileOfTheSavesOwn) {
    folder.config(kBlock);
    const std::string old = big_plist(256 << 10);
    folder.write("Info.plist", old);
    const Result set = folder.run_helper({"attrib", "r", target()}, "");
    if (set.status == 124) GTEST_SKIP() << "this file system keeps no attributes for Wine";
    ASSERT_EQ(set.status, 0) << set.err;
    const Result r = folder.run_helper(
        {"watch", native(folder.path("Info.plist.Quorvel-*")), native(folder.path("watch.log"))},
        "Quorvel.exe Info.plist");
    const std::string log = folder.read("watch.log");
    if (r.status == 0 && r.out.empty()) {
        EXPECT_NE(folder.read("Info.plist"), old);
    } else {
        EXPECT_EQ(folder.read("Info.plist"), old) << r.out;
    }
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(own_names(folder), std::set<std::string>{}) << "seen: " << log;
    // What the watcher saw: "ATTRIBUTES NAME" lines. The moved-aside old
    // file (".old") is the target, attribute and all; the save's own
    // temp files never are read-only.
    std::istringstream lines(log);
    int seen = 0;
    for (std::string line; std::getline(lines, line);) {
        const std::size_t space = line.find(' ');
        const unsigned long attributes = std::stoul(line.substr(0, space), nullptr, 16);
        const std::string name = line.substr(space + 1);
        if (name.size() >= 4 && name.substr(name.size() - 4) == ".old") continue;
        ++seen;
        EXPECT_FALSE(attributes & 1)
            << name << " was read-only (attributes " << std::hex << attributes << ")";
    }
    EXPECT_GT(seen, 0) << "the watcher saw no temp file: " << log;
    RecordProperty("run", r.out.empty() ? "quiet" : r.out);
    RecordProperty("seen", log);
    (void)folder.run_helper({"attrib", "", target()}, "");
}

// Two files whose names differ only in case, in a folder that tells them
// apart (a Linux folder under Wine, a case-sensitive folder on Windows): a
// run on one patches that one, never leaves its name empty, and leaves the
// other and nothing of the save's own beside them.
TEST_F(WindowsProgramTest, ANameThatDiffersOnlyInCaseFromAnotherKeepsBothFiles) {
    folder.config(kBlock);
    const std::string theirs = big_plist(4 << 10);
    const std::string mine = theirs + "<!-- mine -->\n";
    folder.write("INFO.PLIST", theirs);
    folder.write("Info.plist", mine);
    const Result r = folder.run_helper({}, "Quorvel.exe Info.plist");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(folder.read("INFO.PLIST"), theirs);
    if (r.status == 0 && r.out.empty()) {
        EXPECT_EQ(folder.read("Info.plist"), patched(mine));
    } else {
        EXPECT_EQ(folder.read("Info.plist"), mine) << r.out;
    }
    EXPECT_EQ(own_names(folder), std::set<std::string>{});
}

// A backup that a rewrite in place left beside its target, killed by
// strace as it started its nth flush (`fsync` under Wine): the first kill
// that leaves a backup beside a target made as long as the new content, a
// rewrite cut off, and the first that leaves a backup beside exactly the
// new content, a rewrite that had finished. The cut-off one is then torn by
// hand as a rewrite cut off a little later leaves it: its first two blocks
// new, in place. Its owner, user 65534, makes the backup read-only, by its
// attribute or by its mode's write bits (one thing under Wine, which keeps
// a read-only file read-only for that user, not for root). The next run
// can't claim it, since its open for writing is refused: it can't settle
// it, and fails naming it, before any patch, with the target and the
// backup byte for byte as they were, the target's second link alike, and
// nothing else beside them. Made writable again, the same backup is
// settled: put back over the torn target, or let go beside the finished
// one, and the target patched once.
TEST_F(WindowsProgramTest, AReadOnlyBackupOfAKilledRewriteIsNamedAndLeftWithItsTarget) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run cases as another user";
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    namespace fs = std::filesystem;
    const Options nobody{.unprivileged = true};
    folder.config(kBlock);
    const std::string old = big_plist(4 << 10);
    const std::string fresh = patched(old);
    const std::string twice = patched(fresh);
    fs::remove(folder.path("expected.plist"));
    // The folder is the target owner's, so that the backup goes beside it.
    folder.give_to_nobody("");
    const auto reset = [&] {
        for (const std::string& name : folder.names())
            if (name != "Quorvel.exe" && name != "Quorvel_config.txt")
                fs::remove(folder.path(name));
        folder.write("Info.plist", old);
        folder.give_to_nobody("Info.plist");
        fs::create_hard_link(folder.path("Info.plist"), folder.path("link.plist"));
    };
    // The backup a run killed at its nth flush left, or "" where it left
    // none or anything else.
    const auto kill_at_flush = [&](int nth) -> std::string {
        reset();
        Options killed = nobody;
        killed.wrapper = {"/usr/bin/strace",
                          "-f",
                          "-qq",
                          "-o",
                          "/dev/null",
                          "-e",
                          "inject=fsync:signal=KILL:when=" + std::to_string(nth)};
        const Result r = folder.run({"Info.plist"}, killed);
        if (r.status != 128 + SIGKILL) return {};
        const std::set<std::string> left = own_names(folder);
        if (left.size() != 1 || !left.begin()->ends_with(".bak")) return {};
        return *left.begin();
    };
    int cut_off = 0, finished = 0;
    for (int nth = 1; nth <= 12 && (!cut_off || !finished); ++nth) {
        if (kill_at_flush(nth).empty()) continue;
        const std::string now = folder.read("Info.plist");
        if (!cut_off && now != old && now != fresh) cut_off = nth;
        if (!finished && now == fresh) finished = nth;
    }
    ASSERT_GT(cut_off, 0) << "no kill left a backup beside a rewrite cut off";
    ASSERT_GT(finished, 0) << "no kill left a backup beside a finished rewrite";

    struct Case {
        const char* what;
        bool rewrite_finished;
        bool by_attribute;  // else by its mode
    };
    const Case cases[] = {
        {"cut off, the read-only attribute", false, true},
        {"cut off, no write bits", false, false},
        {"finished, the read-only attribute", true, true},
        {"finished, no write bits", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string backup = kill_at_flush(c.rewrite_finished ? finished : cut_off);
        ASSERT_FALSE(backup.empty());
        if (c.rewrite_finished) {
            ASSERT_TRUE(folder.read("Info.plist") == fresh);
        } else {
            std::fstream target(folder.path("Info.plist"),
                                std::ios::in | std::ios::out | std::ios::binary);
            target.write(fresh.data(), 1024);
        }
        const std::string torn = folder.read("Info.plist");
        if (!c.rewrite_finished) {
            ASSERT_TRUE(torn != old && torn != fresh);
        }
        const std::string path = folder.path(backup);
        struct stat writable {};
        ASSERT_EQ(::stat(path.c_str(), &writable), 0);
        if (c.by_attribute) {
            const Result set = folder.run_helper({"attrib", "r", native(path)}, "", nobody);
            if (set.status == 124) GTEST_SKIP() << "this file system keeps no attributes for Wine";
            ASSERT_EQ(set.status, 0) << set.err;
        } else {
            ASSERT_EQ(::chmod(path.c_str(), writable.st_mode & 0555), 0);
        }
        struct stat read_only {};
        ASSERT_EQ(::stat(path.c_str(), &read_only), 0);
        ASSERT_EQ(read_only.st_mode & 0222, 0u);
        const std::string kept = folder.read(backup);
        const std::set<std::string> names = folder.names();

        // Wine's text; Windows says "Access is denied".
        expect_failure(folder.run({"Info.plist"}, nobody),
                       "EFOpenError: Cannot open file \"" + native(path) + "\". Access denied\r\n");
        EXPECT_TRUE(folder.read("Info.plist") == torn);
        EXPECT_TRUE(folder.read("link.plist") == torn);
        EXPECT_TRUE(folder.read(backup) == kept);
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, read_only.st_mode);
        EXPECT_EQ(folder.names(), names);

        // Writable again, it is settled.
        if (c.by_attribute) {
            ASSERT_EQ(folder.run_helper({"attrib", "", native(path)}, "", nobody).status, 0);
        } else {
            ASSERT_EQ(::chmod(path.c_str(), writable.st_mode), 0);
        }
        expect_quiet(folder.run({"Info.plist"}, nobody));
        EXPECT_TRUE(folder.read("Info.plist") == (c.rewrite_finished ? twice : fresh));
        EXPECT_TRUE(folder.read("link.plist") == folder.read("Info.plist"));
        EXPECT_EQ(own_names(folder), std::set<std::string>{});
    }
    RecordProperty("killed at flush",
                   "cut off " + std::to_string(cut_off) + ", finished " + std::to_string(finished));
}
