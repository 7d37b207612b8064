// Faults tried on purpose against the real Linux program: runs killed in the
// middle of a save, a device that fills up, system calls made to fail or
// stall with strace where no real condition gives the fault, runs racing on
// one target, special files, odd and long paths, and large blocks.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <regex>
#include <string>
#include <thread>

#include "scratch.h"

using namespace std::string_literals;
using scratch::expect_failure;
using scratch::expect_quiet;
using scratch::Folder;
using scratch::Options;
using scratch::Result;

namespace {

namespace fs = std::filesystem;

const std::string kBlock = "\t<key>Build</key>\n\t<string>42</string>\n";

// A property list of about `size` bytes, LF line ends.
std::string big_plist(std::size_t size) {
    std::string text = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict>\n";
    for (int i = 0; text.size() < size; ++i)
        text += "\t<key>Entry" + std::to_string(i) + "</key>\n\t<string>value</string>\n";
    return text + "</dict>\n</plist>\n";
}

bool have_strace() { return ::access("/usr/bin/strace", X_OK) == 0; }

// Under strace: LeakSanitizer, when the program has it, can't work while
// the process is traced, and is turned off.
Options traced(const std::vector<std::string>& strace_args) {
    Options options{.environment = {"ASAN_OPTIONS=detect_leaks=0"}};
    options.wrapper = {"/usr/bin/strace", "-f", "-qq"};
    options.wrapper.insert(options.wrapper.end(), strace_args.begin(), strace_args.end());
    return options;
}

// Runs under strace with one fault injected (see strace(1), -e inject).
Options injecting(const std::string& inject) {
    return traced({"-o", "/dev/null", "-e", "inject=" + inject});
}

// How a temp file left by a killed save of "Info.plist" is named.
const std::regex kTempName(R"(Info\.plist\.Quorvel-\w{6}\.tmp)");

// The names of temp files a save left in a folder.
std::vector<std::string> temp_files(const Folder& folder, const std::string& sub = "") {
    std::vector<std::string> temps;
    for (const std::string& name : folder.names(sub))
        if (name.find(".Quorvel-") != std::string::npos) temps.push_back(name);
    return temps;
}

// The process ids of a process's children (strace's tracee).
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                     "/children");
    for (pid_t child; in >> child;) children.push_back(child);
    return children;
}

class FaultTest : public ::testing::Test {
protected:
    Folder folder{QUORVEL_PROGRAM};

    // The bytes the program writes for `target` when nothing goes wrong.
    std::string patched(const std::string& target) const {
        folder.write("expected.plist", target);
        expect_quiet(folder.run({"expected.plist"}));
        const std::string bytes = folder.read("expected.plist");
        fs::remove(folder.path("expected.plist"));
        return bytes;
    }

    // Which openat of a traced run on "Info.plist" is the save's open in
    // place (for reading and writing), counted from 1; 0 when none is.
    int nth_save_open() const {
        const std::string log = folder.path("trace.log");
        expect_quiet(folder.run({"Info.plist"}, traced({"-o", log, "-e", "trace=openat"})));
        std::vector<std::string> lines;
        {
            std::ifstream in(log);
            for (std::string line; std::getline(in, line);) lines.push_back(line);
        }
        fs::remove(log);
        int nth = 0;
        for (const std::string& line : lines) {
            if (line.find("openat(") == std::string::npos) continue;
            ++nth;
            if (line.find("Info.plist") != std::string::npos && line.find("O_RDWR") != std::string::npos)
                return nth;
        }
        return 0;
    }
};

}  // namespace

TEST_F(FaultTest, ASaveKilledAtAnyMomentLeavesTheOldOrTheNewContent) {
    folder.config(kBlock);
    const std::string old = big_plist(8 << 20);
    const std::string fresh = patched(old);

    // How long a whole run takes here, to aim the kills within it.
    folder.write("Info.plist", old);
    const auto begin = std::chrono::steady_clock::now();
    expect_quiet(folder.run({"Info.plist"}));
    const auto run_time = std::chrono::steady_clock::now() - begin;

    std::mt19937 random(20261216);
    int torn = 0, kept = 0, replaced = 0;
    for (int trial = 0; trial < 40; ++trial) {
        folder.write("Info.plist", old);
        const auto running = folder.start({"Info.plist"});
        std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(
            run_time * (std::uniform_real_distribution<>(0.0, 1.2)(random))));
        ::kill(running.pid, SIGKILL);
        Folder::finish(running);

        const std::string now = folder.read("Info.plist");
        if (now == old) ++kept;
        else if (now == fresh) ++replaced;
        else ++torn;
        // A temp file left by a killed run is named after the target, never
        // is the target, and is recognisable.
        for (const std::string& name : temp_files(folder)) {
            EXPECT_TRUE(std::regex_match(name, kTempName)) << name;
            fs::remove(folder.path(name));
        }
    }
    EXPECT_EQ(torn, 0) << kept << " kept, " << replaced << " replaced";
    RecordProperty("kept", kept);
    RecordProperty("replaced", replaced);
}

TEST_F(FaultTest, ARunHeldStillBeforeItsRenameAndKilledThereLeavesTheOldContent) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed";
    folder.config(kBlock);
    const std::string old = big_plist(1 << 20);
    const std::string fresh = patched(old);
    folder.write("Info.plist", old);

    // The exchange waits three seconds; the run is killed while it waits.
    const auto tracer = folder.start({"Info.plist"}, injecting("renameat2:delay_enter=3000000"));
    std::vector<std::string> temps;
    for (int i = 0; i < 250 && temps.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        temps = temp_files(folder);
        if (!temps.empty() && folder.read(temps[0]).size() < fresh.size()) temps.clear();
    }
    ASSERT_EQ(temps.size(), 1u) << "the temp file never held the new content";
    // Held before its rename: the temp file is complete, the target old.
    EXPECT_EQ(folder.read(temps[0]), fresh);
    EXPECT_EQ(folder.read("Info.plist"), old);
    for (const pid_t child : children_of(tracer.pid)) ::kill(child, SIGKILL);
    Folder::finish(tracer);
    EXPECT_EQ(folder.read("Info.plist"), old);
    EXPECT_TRUE(std::regex_match(temps[0], kTempName));
}

TEST_F(FaultTest, ASaveThatRunsOutOfRoomKeepsTheOldContentAndLeavesNoTempFile) {
    folder.config(kBlock);
    const std::string old = big_plist(80 << 10);

    // A real full file system: a small tmpfs, where the old content and its
    // replacement don't both fit.
    fs::create_directory(folder.path("small"));
    if (::geteuid() == 0 &&
        ::mount("tmpfs", folder.path("small").c_str(), "tmpfs", 0, "size=128k") == 0) {
        folder.write("small/Info.plist", old);
        const Result r = folder.run({"small/Info.plist"});
        const std::string now = folder.read("small/Info.plist");
        const auto leftovers = temp_files(folder, "small");
        ::umount(folder.path("small").c_str());
        expect_failure(r, "EWriteError: Stream write error\r\n");
        EXPECT_EQ(now, old);
        EXPECT_TRUE(leftovers.empty());
        return;
    }

    // Without one, the second write of the run (the temp file's second
    // piece) is told the device is full.
#if defined(QUORVEL_ADDRESS_SANITIZER)
    GTEST_SKIP() << "no tmpfs to fill, and AddressSanitizer's own writes upset the count";
#endif
    if (!have_strace()) GTEST_SKIP() << "no tmpfs to fill, and strace is not installed";
    const std::string larger = big_plist(300 << 10);
    folder.write("Info.plist", larger);
    expect_failure(folder.run({"Info.plist"}, injecting("write:error=ENOSPC:when=2")),
                   "EWriteError: Stream write error\r\n");
    EXPECT_EQ(folder.read("Info.plist"), larger);
    EXPECT_TRUE(temp_files(folder).empty());
}

TEST_F(FaultTest, ARenameRefusedAcrossDevicesFallsBackToARewriteInPlace) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed";
    folder.config(kBlock);
    const std::string old = big_plist(100 << 10);
    const std::string fresh = patched(old);
    folder.write("Info.plist", old);
    struct stat before {};
    ASSERT_EQ(::stat(folder.path("Info.plist").c_str(), &before), 0);
    expect_quiet(folder.run({"Info.plist"}, injecting("renameat2:error=EXDEV")));
    EXPECT_EQ(folder.read("Info.plist"), fresh);
    struct stat st {};
    ::stat(folder.path("Info.plist").c_str(), &st);
    EXPECT_EQ(st.st_ino, before.st_ino);  // the same file, rewritten
    EXPECT_TRUE(temp_files(folder).empty());
}

TEST_F(FaultTest, ATargetThatVanishesBetweenLoadAndSaveIsEFCreateErrorAndNotCreated) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed";
    folder.config(kBlock);
    folder.write("Info.plist", big_plist(10 << 10));

    const int write_open = nth_save_open();
    ASSERT_GT(write_open, 0);

    // That open waits a second; the target goes meanwhile.
    folder.write("Info.plist", big_plist(10 << 10));
    const auto running = folder.start(
        {"Info.plist"},
        injecting("openat:delay_enter=1000000:when=" + std::to_string(write_open)));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    fs::remove(folder.path("Info.plist"));
    expect_failure(Folder::finish(running), "EFCreateError: Cannot create file \"" +
                                                folder.path("Info.plist") +
                                                "\". No such file or directory\r\n");
    EXPECT_FALSE(fs::exists(folder.path("Info.plist")));
    EXPECT_TRUE(temp_files(folder).empty());
}

TEST_F(FaultTest, ATargetChangedBetweenLoadAndSaveIsEReadErrorAndKeepsTheOtherWritersContent) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed";
    folder.config(kBlock);
    // A target read whole, and one read in chunks, whose save reads it again.
    for (const std::size_t size : {std::size_t{10} << 10, std::size_t{1} << 20}) {
        folder.write("Info.plist", big_plist(size));
        const int save_open = nth_save_open();
        ASSERT_GT(save_open, 0);

        // That open waits a second; another writer rewrites the target, or
        // renames a new file over it, meanwhile.
        for (const bool rename : {false, true}) {
            SCOPED_TRACE(std::to_string(size) + (rename ? " bytes, renamed over" : " bytes, rewritten"));
            folder.write("Info.plist", big_plist(size));
            const auto running = folder.start(
                {"Info.plist"}, injecting("openat:delay_enter=1000000:when=" + std::to_string(save_open)));
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const std::string theirs = big_plist(size + (2 << 10));
            if (rename) {
                folder.write("theirs.tmp", theirs);
                fs::rename(folder.path("theirs.tmp"), folder.path("Info.plist"));
            } else {
                folder.write("Info.plist", theirs);
            }
            expect_failure(Folder::finish(running), "EReadError: Stream read error\r\n");
            EXPECT_EQ(folder.read("Info.plist"), theirs);
            EXPECT_TRUE(temp_files(folder).empty());
        }
    }
}

// Two runs started together on one target, a normal one and one with a
// second hard link (rewritten in place): each run either patches the file
// or reports that another process had it (changed since its load, or held
// while it loaded or saved); the file holds exactly as many blocks as runs
// that said nothing, and no run tears it.
TEST_F(FaultTest, TwoRunsOnOneTargetAtOnceNeverLoseAnUpdateOrTearTheFile) {
    folder.config(kBlock);
    const std::string old = big_plist(2 << 20);
    const std::string once = patched(old);
    const std::string twice = patched(once);
    const std::string held = "\". Resource temporarily unavailable\r\n";
    const std::set<std::string> reports = {
        "EReadError: Stream read error\r\n",
        "EFOpenError: Cannot open file \"" + folder.path("Info.plist") + held,
        "EFCreateError: Cannot create file \"" + folder.path("Info.plist") + held,
    };
    for (const bool linked : {false, true}) {
        std::map<std::string, int> seen;
        for (int trial = 0; trial < 30; ++trial) {
            SCOPED_TRACE((linked ? "hard-linked, trial " : "trial ") + std::to_string(trial));
            folder.write("Info.plist", old);
            if (linked) {
                fs::remove(folder.path("link.plist"));
                fs::create_hard_link(folder.path("Info.plist"), folder.path("link.plist"));
            }
            const auto first = folder.start({"Info.plist"});
            const auto second = folder.start({"Info.plist"});
            const Result a = Folder::finish(first);
            const Result b = Folder::finish(second);
            int quiet = 0;
            for (const Result* r : {&a, &b}) {
                EXPECT_EQ(r->err, "");
                if (r->status == 0 && r->out.empty()) {
                    ++quiet;
                } else {
                    EXPECT_EQ(r->status, 1);
                    EXPECT_TRUE(reports.count(r->out)) << r->out;
                    ++seen[r->out];
                }
            }
            const std::string now = folder.read("Info.plist");
            EXPECT_EQ(now, quiet == 2 ? twice : quiet == 1 ? once : old)
                << quiet << " quiet runs; the file holds "
                << (now == old ? "no block" : now == once ? "one block" : now == twice ? "two blocks" : "neither");
            EXPECT_TRUE(temp_files(folder).empty());
            if (linked) {
                EXPECT_EQ(folder.read("link.plist"), now);
            }
        }
        for (const auto& [report, n] : seen) RecordProperty((linked ? "linked: " : "") + report, n);
    }
}

TEST_F(FaultTest, SpecialFilesReadAsEmptyAndAreNeverWaitedOnOrWritten) {
    folder.config(kBlock);
    // A FIFO nobody writes: opened without waiting, read as empty, so it has
    // no anchor and the run ends at once.
    ASSERT_EQ(::mkfifo(folder.path("fifo.plist").c_str(), 0644), 0);
    const auto begin = std::chrono::steady_clock::now();
    const auto running = folder.start({"fifo.plist"});
    // Waited for without reaping it, for at most five seconds.
    for (int i = 0; i < 500; ++i) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(running.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == running.pid)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    ::kill(running.pid, SIGKILL);
    expect_quiet(Folder::finish(running));
    EXPECT_TRUE(fs::is_fifo(folder.path("fifo.plist")));

    expect_quiet(folder.run({"/dev/null"}));
}

TEST_F(FaultTest, PathsWithBytesThatAreNotUtf8AndLongPathsWork) {
    folder.config(kBlock);
    const std::string plist = "<plist>\n<dict>\n</dict>\n</plist>\n";
    const std::string patched_plist =
        "<plist>\r\n<dict>\r\n\t<key>Build</key>\r\n\t<string>42</string>\r\n</dict>\r\n</plist>\r\n";

    // A name in Latin-1, under a UTF-8 locale: the bytes go to the system
    // as they are, and into the report as they are.
    folder.write("caf\xE9.plist", plist);
    expect_quiet(folder.run({"caf\xE9.plist"}, {.locale = "C.UTF-8"}));
    EXPECT_EQ(folder.read("caf\xE9.plist"), "\xEF\xBB\xBF" + patched_plist);  // UTF-8 now
    expect_failure(folder.run({"\xFF\xFE.plist"}, {.locale = "C.UTF-8"}),
                   "EFOpenError: Cannot open file \"" + folder.path("\xFF\xFE.plist") +
                       "\". No such file or directory\r\n");

    // A long path within the system's limit, with a file name near the
    // limit of a name: patched, and its temp name fits too.
    std::string deep;
    for (int i = 0; i < 30; ++i) deep += std::string(100, 'd') + "/";
    const std::string name = deep + std::string(240, 'n') + ".plist";
    folder.write(name, plist);
    expect_quiet(folder.run({name}));
    EXPECT_EQ(folder.read(name), patched_plist);

    // Beyond it: the system's refusal, as a report.
    std::string too_long;
    for (int i = 0; i < 50; ++i) too_long += std::string(100, 'x') + "/";
    too_long += "Info.plist";
    expect_failure(folder.run({too_long}), "EFOpenError: Cannot open file \"" +
                                               folder.path(too_long) +
                                               "\". File name too long\r\n");
}

TEST_F(FaultTest, ABlockOfManyThousandLinesLandsWholeAndInOrder) {
    std::string block, lines;
    for (int i = 0; i < 20000; ++i) {
        block += "<string>" + std::to_string(i) + "</string>\n";
        lines += "<string>" + std::to_string(i) + "</string>\r\n";
    }
    folder.config(block);
    folder.write("Info.plist", "<plist>\n<dict>\n</dict>\n</plist>\n");
    expect_quiet(folder.run({"Info.plist"}));
    EXPECT_EQ(folder.read("Info.plist"), "<plist>\r\n<dict>\r\n" + lines + "</dict>\r\n</plist>\r\n");
}
