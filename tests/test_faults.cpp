// Faults tried on purpose against the real Linux program: runs killed in the
// middle of a save, a device that fills up, system calls made to fail or
// stall with strace where no real condition gives the fault, runs racing on
// one target, special files, odd and long paths, and large blocks.
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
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

// Why the program can't be run under strace here, or nothing: strace must be
// installed, and under an emulator it would trace the emulator, whose own
// system calls shift the count of each of the program's.
std::string strace_unusable() {
    if (::access("/usr/bin/strace", X_OK) != 0) return "strace is not installed";
    if (scratch::emulated())
        return "under an emulator strace counts the emulator's system calls too";
    return {};
}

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

// The process ids of a process's children (strace's tracee).
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t child; in >> child;) children.push_back(child);
    return children;
}

// A run held as it starts the nth call of one name, for a while: strace
// holds it there, and logs the calls of that name to a file beside the
// scratch folder, so that the case can wait until the run has got there
// instead of guessing how long that takes (which, with other tests running
// beside it, it can't). strace logs a call once it is done, so a run held
// for a while is past its hold when the log shows it. Held kUntilLetGo,
// the run is stopped instead (strace sends it SIGSTOP as the call starts,
// and it stops once the call is done), and the log shows it stopped, until
// the case lets it go on: however long the case takes to look at it on a
// busy machine, the run stands still.
struct Hold {
    static constexpr int kUntilLetGo = 0;

    std::string call;
    int nth;
    int micros;
    std::string log;
    // A fault of another call's injected besides, as strace's inject=
    // gives it ("openat:error=EOPNOTSUPP:when=3"); none where empty.
    std::string also;
    mutable std::vector<pid_t> stopped{};  // the run, once stopped, until let go

    Hold(const Folder& folder, std::string call_name, int nth_call, int held_micros,
         std::string also_injected = {})
        : call(std::move(call_name)),
          nth(nth_call),
          micros(held_micros),
          log(folder.dir().string() + ".strace"),
          also(std::move(also_injected)) {}
    ~Hold() {
        let_go();
        ::unlink(log.c_str());
    }

    Options options() const {
        const std::string how = micros == kUntilLetGo ? std::string("signal=SIGSTOP")
                                                      : "delay_enter=" + std::to_string(micros);
        // strace injects faults only into the calls it traces.
        std::vector<std::string> args = {
            "-o", log,
            "-e", "trace=" + call + (also.empty() ? "" : "," + also.substr(0, also.find(':'))),
            "-e", "inject=" + call + ":" + how + ":when=" + std::to_string(nth)};
        if (!also.empty()) args.insert(args.end(), {"-e", "inject=" + also});
        return traced(args);
    }

    // Waits until the run has made that call (held kUntilLetGo: and is
    // stopped after it); false if it ends, or a minute goes by, first.
    bool reached(const Folder::Running& running) const {
        const std::regex started("^[0-9]+ +" + call + "\\(");
        const std::regex stopped_there("^[0-9]+ +--- stopped by SIGSTOP ---");
        for (int i = 0; i < 12000; ++i) {
            std::ifstream in(log);
            int seen = 0;
            bool stopped_now = false;
            for (std::string line; std::getline(in, line);) {
                seen += std::regex_search(line, started);
                stopped_now |= std::regex_search(line, stopped_there);
            }
            if (micros != kUntilLetGo && seen >= nth) return true;
            if (micros == kUntilLetGo && stopped_now) {
                stopped = children_of(running.pid);
                return true;
            }
            // Ended already (looked at, not waited for: finish() does that).
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(running.pid), &info,
                         WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == running.pid)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Lets a run held kUntilLetGo go on.
    void let_go() const {
        for (const pid_t pid : stopped) ::kill(pid, SIGCONT);
        stopped.clear();
    }
};

// The calls that only map memory.
const std::set<std::string> kMemoryCalls = {"mmap",     "munmap",  "mremap",
                                            "mprotect", "madvise", "brk"};

// How a temp file left by a killed save of "Info.plist" is named.
const std::regex kTempName(R"(Info\.plist\.Quorvel-\w{6}\.tmp)");

// The names of temp files a save left in a folder.
std::vector<std::string> temp_files(const Folder& folder, const std::string& sub = "") {
    std::vector<std::string> temps;
    for (const std::string& name : folder.names(sub))
        if (name.find(".Quorvel-") != std::string::npos) temps.push_back(name);
    return temps;
}

// Waits, for a minute at most, until the process `pid` (not a child of
// the caller's) is gone or a zombie; false if it still runs then.
bool ends(pid_t pid) {
    for (int i = 0; i < 6000; ++i) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat;
        if (!std::getline(in, stat)) return true;
        const std::size_t name_end = stat.rfind(')');
        if (name_end != std::string::npos && stat.compare(name_end, 3, ") Z") == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Whether the process `pid` stands still at the start of an exchange
// (renameat2 with RENAME_EXCHANGE), where strace holds it: its state is a
// tracing stop, and /proc tells the call it stopped in and the call's
// flags. (strace's own log would show the call only once it is done.)
bool at_exchange(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream stat_in(proc + "/stat");
    std::string stat;
    std::getline(stat_in, stat);
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos || stat.compare(name_end, 3, ") t") != 0) return false;
    std::ifstream syscall_in(proc + "/syscall");
    long number = -1;
    std::string arguments[5];
    syscall_in >> number;
    for (std::string& argument : arguments) syscall_in >> argument;
    return syscall_in && number == SYS_renameat2 &&
           std::stoul(arguments[4], nullptr, 16) == RENAME_EXCHANGE;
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

    // A system call of a traced run, with its number among the calls of
    // its name, counted from 1, as strace's inject=NAME:when=N counts them.
    struct Call {
        std::string name;
        int nth;
        std::string line;
    };

    // The system calls of a quiet run on `target`, in order, traced with
    // `extra` options of strace's besides.
    std::vector<Call> calls_of_a_run(const std::vector<std::string>& extra = {},
                                     const std::string& target = "Info.plist") const {
        const std::string log = folder.path("trace.log");
        std::vector<std::string> args = {"-o", log};
        args.insert(args.end(), extra.begin(), extra.end());
        expect_quiet(folder.run({target}, traced(args)));
        std::vector<Call> calls;
        std::map<std::string, int> counts;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            std::size_t at = line.find_first_not_of("0123456789 ");
            const std::size_t paren = line.find('(', at);
            if (at == std::string::npos || paren == std::string::npos ||
                line.compare(at, 3, "---") == 0 || line.compare(at, 3, "+++") == 0)
                continue;
            const std::string name = line.substr(at, paren - at);
            calls.push_back({name, ++counts[name], line});
        }
        in.close();
        fs::remove(log);
        return calls;
    }

    // Where in `calls` the load's and the save's opens of "Info.plist" are:
    // the first open with `mode` from `from` on. (The run's first open of
    // the target for writing looks for what a gone run left beside it; the
    // save's comes after the load's.)
    static std::size_t find_open(const std::vector<Call>& calls, const char* mode,
                                 std::size_t from = 0) {
        for (std::size_t i = from; i < calls.size(); ++i)
            if (calls[i].name == "openat" &&
                calls[i].line.find("Info.plist") != std::string::npos &&
                calls[i].line.find(mode) != std::string::npos)
                return i;
        return calls.size();
    }

    // Which openat of a traced run on "Info.plist" is the save's open in
    // place (for reading and writing), counted from 1; 0 when none is.
    int nth_save_open() const { return nth_at_save("openat", 0); }

    // Which write of `calls` is the save's `kth` (from 1) write to the
    // target it opened in place, counted among all writes as strace's
    // inject=write:when=N counts them; 0 when there is none.
    static int nth_target_write(const std::vector<Call>& calls, int kth) {
        const std::size_t save_open = find_open(calls, "O_RDWR", find_open(calls, "O_RDONLY"));
        if (save_open == calls.size()) return 0;
        const std::string& opened = calls[save_open].line;
        const std::string target_write = "write(" + opened.substr(opened.rfind("= ") + 2) + ",";
        for (std::size_t i = save_open; i < calls.size(); ++i)
            if (calls[i].name == "write" && calls[i].line.find(target_write) != std::string::npos &&
                --kth == 0)
                return calls[i].nth;
        return 0;
    }

    // The number of the first call named `name` from the save's open in
    // place on (the open itself counts for openat), skipping `skip` of
    // them; 0 when there is none.
    int nth_at_save(const std::string& name, int skip = 0) const {
        const std::vector<Call> calls = calls_of_a_run();
        for (std::size_t i = find_open(calls, "O_RDWR", find_open(calls, "O_RDONLY"));
             i < calls.size(); ++i)
            if (calls[i].name == name && skip-- == 0) return calls[i].nth;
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
        if (now == old)
            ++kept;
        else if (now == fresh)
            ++replaced;
        else
            ++torn;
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

namespace {

// The kill sweep's cases: each target and file system is a test of its own,
// so that the cases, each a few hundred runs, can run side by side.
struct KillSweep {
    std::size_t size;
    bool linked;
    bool unnamed;  // whether the file system gives unnamed temp files
};

class KillSweepTest : public FaultTest, public ::testing::WithParamInterface<KillSweep> {};

std::string kill_sweep_name(const ::testing::TestParamInfo<KillSweep>& info) {
    const KillSweep& c = info.param;
    return std::to_string(c.size >> 10) + "KiB" + (c.linked ? "_HardLinked" : "") +
           (c.unnamed ? "" : "_NoUnnamedTempFiles");
}

// How GoogleTest shows a case (in the test's listing, so in CTest's name).
void PrintTo(const KillSweep& c, std::ostream* out) {
    *out << (c.size >> 10) << " KiB" << (c.linked ? ", hard-linked" : "")
         << (c.unnamed ? "" : ", no unnamed temp files");
}

INSTANTIATE_TEST_SUITE_P(Targets, KillSweepTest,
                         ::testing::Values(KillSweep{std::size_t{10} << 10, false, true},
                                           KillSweep{std::size_t{10} << 10, false, false},
                                           KillSweep{std::size_t{10} << 10, true, true},
                                           KillSweep{std::size_t{10} << 10, true, false},
                                           KillSweep{std::size_t{1} << 20, false, true},
                                           KillSweep{std::size_t{1} << 20, false, false},
                                           KillSweep{std::size_t{1} << 20, true, true},
                                           KillSweep{std::size_t{1} << 20, true, false}),
                         kill_sweep_name);

}  // namespace

// A run killed at each system call of its repair, load and save in turn
// (strace kills it as the call starts), on a target replaced through a temp
// file and on a hard-linked one rewritten in place, each held whole and read
// in chunks, and again where the file system gives no unnamed temp file
// (its open refused): the target holds exactly the old or the new bytes,
// or, killed while rewriting in place, the old bytes are whole in the
// backup beside it. A file beside the target is one of the save's own
// naming: a ".tmp" or ".bak" holds exactly the old or the new bytes (a
// ".bak" begins with the old), and only a ".part" may be unfinished. The
// next run then puts the backup back over what the rewrite left (or lets
// it go, where the rewrite had finished), removes the rest, and patches the
// target once, from whole content, leaving nothing beside it.
TEST_P(KillSweepTest, ARunKilledAtEverySystemCallOfItsSaveLeavesTheOldOrTheNewBytes) {
    if (const std::string why = strace_unusable(); !why.empty()) GTEST_SKIP() << why;
    folder.config(kBlock);
    const std::regex named(R"(Info\.plist\.Quorvel-[0-9a-z]{6}\.(tmp|bak|part))");
    const std::size_t size = GetParam().size;
    const bool linked = GetParam().linked;
    const bool unnamed = GetParam().unnamed;
    const std::string old = big_plist(size);
    const std::string fresh = patched(old);
    const std::string twice = patched(fresh);
    const auto reset = [&] {
        for (const std::string& name : folder.names())
            if (name != "Quorvel" && name != "Quorvel_config.txt") fs::remove(folder.path(name));
        folder.write("Info.plist", old);
        if (linked) fs::create_hard_link(folder.path("Info.plist"), folder.path("link.plist"));
    };
    reset();
    std::vector<Call> calls = calls_of_a_run();
    // The open of the unnamed temp file (or backup), to be refused.
    std::string refusal;
    for (const Call& call : calls)
        if (call.name == "openat" && call.line.find("O_TMPFILE") != std::string::npos) {
            refusal = "openat:error=EOPNOTSUPP:when=" + std::to_string(call.nth);
            break;
        }
    ASSERT_FALSE(refusal.empty());
    if (!unnamed) {
        reset();
        calls = calls_of_a_run({"-e", "inject=" + refusal});
    }
    const std::size_t repair = find_open(calls, "O_RDWR");
    ASSERT_LT(repair, calls.size());
    int kept = 0, replaced = 0, restorable = 0, strays = 0;
    // Each killed run's calls, to tell whether it named a temp file before
    // its kill: its own log, not the count of the run traced above, which
    // AddressSanitizer's own calls can shift.
    const std::string log = folder.dir().string() + ".strace";
    const std::regex linked_name(R"(^[0-9]+ +linkat\(.*\) = 0$)");
    for (std::size_t i = repair; i < calls.size(); ++i) {
        const Call& call = calls[i];
        if (call.name == "exit_group") break;
        // One injection per call name: where the refusal is an
        // open's, the kills at opens are left out.
        if (!unnamed && call.name == "openat") continue;
        // Calls that only map memory change no file, so a kill there
        // leaves what a kill at the next file call leaves; and their count
        // is not the same from run to run under AddressSanitizer, whose
        // allocator maps memory as the machine's load has it, so the nth of
        // them may come elsewhere, or never.
        if (kMemoryCalls.count(call.name)) continue;
        SCOPED_TRACE("killed at " + call.line);
        reset();
        std::vector<std::string> args = {
            "-o", log, "-e",
            "inject=" + call.name + ":signal=KILL:when=" + std::to_string(call.nth)};
        if (!unnamed) args.insert(args.end(), {"-e", "inject=" + refusal});
        const Result r = folder.run({"Info.plist"}, traced(args));
#if defined(QUORVEL_ADDRESS_SANITIZER)
        // AddressSanitizer's own calls (it reads and closes files of its
        // own, and maps memory, as the machine's load has it) can move the
        // nth call of a name elsewhere, or past the end: the run then ends
        // whole, which must be a clean patch.
        if (r.status == 0)
            expect_quiet(r);
        else
            EXPECT_EQ(r.status, 128 + SIGKILL);
#else
        EXPECT_EQ(r.status, 128 + SIGKILL);
#endif
        bool linked_yet = false;
        {
            std::ifstream in(log);
            for (std::string line; !linked_yet && std::getline(in, line);)
                linked_yet = std::regex_match(line, linked_name);
        }
        const std::string now = folder.read("Info.plist");
        std::vector<std::string> others;
        for (const std::string& name : folder.names())
            if (name != "Quorvel" && name != "Quorvel_config.txt" && name != "Info.plist" &&
                name != "link.plist")
                others.push_back(name);
        bool backup_holds_old = false;
        for (const std::string& name : others) {
            EXPECT_TRUE(std::regex_match(name, named)) << name;
            const std::string bytes = folder.read(name);
            // A backup holds the old content, then its record.
            const bool holds_old = bytes.starts_with(old) && bytes.size() > old.size();
            if (name.ends_with(".bak")) {
                EXPECT_TRUE(holds_old) << name << " does not begin with the old content";
            } else if (name.ends_with(".tmp")) {
                EXPECT_TRUE(bytes == old || bytes == fresh) << name << " holds neither";
            }
            backup_holds_old |= name.ends_with(".bak") && holds_old;
            // With unnamed temp files, nothing is named before the
            // call that names it has succeeded.
            if (unnamed) {
                EXPECT_TRUE(linked_yet) << name;
            }
        }
        strays += !others.empty();
        if (now == old)
            ++kept;
        else if (now == fresh)
            ++replaced;
        else if (backup_holds_old)
            ++restorable;
        else
            ADD_FAILURE() << "torn, and no backup holds the old bytes";
        if (linked && !backup_holds_old) {
            EXPECT_TRUE(folder.read("link.plist") == now);
        }

        // The next run finds what this one left.
        expect_quiet(folder.run({"Info.plist"}));
        const std::string after = folder.read("Info.plist");
        // A target that holds the new content is patched once more, also
        // beside a backup (its rewrite had finished); any other is patched
        // from the old content, put back from its backup.
        EXPECT_TRUE(after == (now == fresh ? twice : fresh))
            << "not patched once from whole content";
        if (linked) {
            EXPECT_TRUE(folder.read("link.plist") == after);
        }
        for (const std::string& name : folder.names())
            EXPECT_TRUE(name == "Quorvel" || name == "Quorvel_config.txt" || name == "Info.plist" ||
                        name == "link.plist")
                << name << " left after the next run";
    }
    fs::remove(log);
    RecordProperty(
        (linked ? "linked " : "") + std::string(unnamed ? "" : "named ") + std::to_string(size),
        std::to_string(kept) + " kept, " + std::to_string(replaced) + " replaced, " +
            std::to_string(restorable) + " in the backup, " + std::to_string(strays) +
            " with a file beside");
    EXPECT_GT(kept, 0);
    EXPECT_GT(replaced, 0);
}

// The target's folder renamed while the save is held at each of its
// calls in turn: the save works in the folder it opened, wherever that has
// gone, so the target there is patched, or, where the folder went before the
// save opened the target, the run says there is no such file and the
// target is untouched. Nothing is left beside it, and nothing appears at
// the old name.
TEST_F(FaultTest, AFolderRenamedAtAnyCallOfTheSaveLeavesNothingAndTellsTheTruth) {
    if (const std::string why = strace_unusable(); !why.empty()) GTEST_SKIP() << why;
    folder.config(kBlock);
    const std::string old = big_plist(10 << 10);
    const std::string fresh = patched(old);
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "hard-linked" : "one link");
        const auto reset = [&] {
            fs::remove_all(folder.path("sub"));
            fs::remove_all(folder.path("moved"));
            fs::create_directory(folder.path("sub"));
            folder.write("sub/Info.plist", old);
            if (linked)
                fs::create_hard_link(folder.path("sub/Info.plist"), folder.path("sub/link.plist"));
        };
        reset();
        const std::vector<Call> calls = calls_of_a_run({}, "sub/Info.plist");
        const std::size_t save = find_open(calls, "O_RDWR", find_open(calls, "O_RDONLY"));
        ASSERT_LT(save, calls.size());
        std::set<std::string> expected_names = {"Info.plist"};
        if (linked) expected_names.insert("link.plist");
        int patched_there = 0, refused = 0;
        int held = 0;
        for (std::size_t i = save; i < calls.size(); ++i) {
            const Call& call = calls[i];
            if (call.name == "exit_group") break;
            // Calls that only map memory touch no file, so a rename there
            // finds what a rename at the next file call finds.
            if (kMemoryCalls.count(call.name)) continue;
            SCOPED_TRACE("held at " + call.line);
            reset();
            const Hold hold(folder, call.name, call.nth, 300000);
            const auto running = folder.start({"sub/Info.plist"}, hold.options());
            const bool reached = hold.reached(running);
#if defined(QUORVEL_ADDRESS_SANITIZER)
            // AddressSanitizer's own calls (it reads its memory map as the
            // machine's load has it) are not as many from run to run, so
            // the nth may never come: the run then ended before the rename,
            // and the checks below hold for it as for any run.
#else
            EXPECT_TRUE(reached) << "the run was never held there";
#endif
            held += reached;
            fs::rename(folder.path("sub"), folder.path("moved"));
            const Result r = Folder::finish(running);
            const std::string now = folder.read("moved/Info.plist");
            if (r.status == 0) {
                expect_quiet(r);
                EXPECT_TRUE(now == fresh) << "a quiet run, and the target not patched";
                ++patched_there;
            } else {
                // The folder went before the save opened the target (or,
                // on a slow run, before the load did).
                EXPECT_TRUE(r.out.starts_with("EFCreateError: Cannot create file") ||
                            r.out.starts_with("EFOpenError: Cannot open file"))
                    << r.out;
                EXPECT_NE(r.out.find("No such file or directory"), std::string::npos) << r.out;
                EXPECT_TRUE(now == old);
                ++refused;
            }
            if (linked) {
                EXPECT_TRUE(folder.read("moved/link.plist") == now);
            }
            EXPECT_EQ(folder.names("moved"), expected_names);
            EXPECT_FALSE(fs::exists(folder.path("sub")));
        }
        RecordProperty(linked ? "hard-linked" : "one link",
                       std::to_string(patched_there) + " patched, " + std::to_string(refused) +
                           " refused, " + std::to_string(held) + " held");
        EXPECT_GT(patched_there, 0);
        EXPECT_GT(held, 0);
    }
}

// The backup of a rewrite in place, seen while the save is held once it is
// named and on the device: it holds the old content, with the target's
// owner and mode, so that the target's owner can put it back; then it goes.
// The repair killed at each of its system calls in turn: a rewrite in
// place of a hard-linked target, killed part-way, left a torn target and
// its backup; the next run is killed at each call it makes before its load,
// and one more run then finishes the repair and patches the target once,
// from the old content, leaving nothing beside it.
TEST_F(FaultTest, ARepairKilledAtEachOfItsCallsIsFinishedByTheNextRun) {
    if (const std::string why = strace_unusable(); !why.empty()) GTEST_SKIP() << why;
    folder.config(kBlock);
    const std::string old = big_plist(std::size_t{1} << 20);
    const std::string fresh = patched(old);
    folder.write("Info.plist", old);
    fs::create_hard_link(folder.path("Info.plist"), folder.path("link.plist"));
    const auto others = [&] {
        std::vector<std::string> names;
        for (const std::string& name : folder.names())
            if (name != "Quorvel" && name != "Quorvel_config.txt" && name != "Info.plist" &&
                name != "link.plist")
                names.push_back(name);
        return names;
    };
    // The rewrite killed at its second write of the target: the first
    // piece new, the rest old, and the backup beside it.
    const std::vector<Call> rewrite = calls_of_a_run();
    folder.write("Info.plist", old);
    const int second_write = nth_target_write(rewrite, 2);
    ASSERT_GT(second_write, 0);
    const Result killed = folder.run(
        {"Info.plist"}, traced({"-o", "/dev/null", "-e",
                                "inject=write:signal=KILL:when=" + std::to_string(second_write)}));
    ASSERT_EQ(killed.status, 128 + SIGKILL);
    const std::vector<std::string> left = others();
    ASSERT_EQ(left.size(), 1u);
    ASSERT_TRUE(left[0].ends_with(".bak")) << left[0];
    const std::string torn = folder.read("Info.plist");
    const std::string backup = folder.read(left[0]);
    ASSERT_TRUE(torn != old && torn != fresh);
    // The state again, the target rewritten in place (its inode, which the
    // backup's record names, and its links kept).
    const auto reset = [&] {
        for (const std::string& name : others()) fs::remove(folder.path(name));
        folder.write("Info.plist", torn);
        folder.write(left[0], backup);
    };

    const std::vector<Call> calls = calls_of_a_run();
    const std::size_t load = find_open(calls, "O_RDONLY");
    ASSERT_LT(load, calls.size());
    int swept = 0;
    for (std::size_t i = 0; i < load; ++i) {
        const Call& call = calls[i];
        if (call.name == "mmap" || call.name == "munmap" || call.name == "mprotect" ||
            call.name == "brk")
            continue;
        SCOPED_TRACE("killed at " + call.line);
        reset();
        const Result r = folder.run(
            {"Info.plist"},
            traced({"-o", "/dev/null", "-e",
                    "inject=" + call.name + ":signal=KILL:when=" + std::to_string(call.nth)}));
        if (r.status == 0) {
            expect_quiet(r);  // the nth call came elsewhere (a sanitizer's own)
        } else {
            EXPECT_EQ(r.status, 128 + SIGKILL);
            ++swept;
            expect_quiet(folder.run({"Info.plist"}));
        }
        EXPECT_TRUE(folder.read("Info.plist") == fresh) << "not patched once from the old content";
        EXPECT_TRUE(folder.read("link.plist") == folder.read("Info.plist"));
        EXPECT_TRUE(others().empty()) << others().front() << " left after the next run";
    }
    RecordProperty("kills", swept);
    EXPECT_GT(swept, 10);
}

// Another user's file at one of the save's own names beside root's
// target, in a folder every user may write: a whole backup with a record
// that names the target (a copy of one a run made there) is never put
// back, since it may have been planted; beside a target that is not the
// new content by it, the run fails naming it, before any patch, and leaves
// both files.
TEST_F(FaultTest, AnotherUsersBackupNamingTheTargetIsNeverPutBackAndFailsTheRun) {
    if (const std::string why = strace_unusable(); !why.empty()) GTEST_SKIP() << why;
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    folder.config(kBlock);
    ASSERT_EQ(::chmod(folder.dir().c_str(), 01777), 0);
    const std::string old = big_plist(10 << 10);
    folder.write("Info.plist", old);
    fs::create_hard_link(folder.path("Info.plist"), folder.path("link.plist"));
    // A run killed at its first write of the target leaves its backup.
    const std::vector<Call> calls = calls_of_a_run();
    folder.write("Info.plist", old);
    const int nth = nth_target_write(calls, 1);
    ASSERT_GT(nth, 0);
    ASSERT_EQ(
        folder
            .run({"Info.plist"}, traced({"-o", "/dev/null", "-e",
                                         "inject=write:signal=KILL:when=" + std::to_string(nth)}))
            .status,
        128 + SIGKILL);
    std::string backup;
    for (const std::string& name : temp_files(folder)) backup = name;
    ASSERT_TRUE(backup.ends_with(".bak")) << backup;
    // Now the other user's, and root edits the target.
    folder.give_to_nobody(backup);
    const std::string edited =
        old.substr(0, old.size() - 17) + "\t<key>Mine</key>\n</dict>\n</plist>\n";
    folder.write("Info.plist", edited);
    expect_failure(folder.run({"Info.plist"}), "EFOpenError: Cannot open file \"" +
                                                   folder.path(backup) + "\". File exists\r\n");
    EXPECT_TRUE(folder.read("Info.plist") == edited);
    EXPECT_EQ(temp_files(folder), std::vector<std::string>{backup});
}

// On a file system without locks, a file of the save's own naming can't
// tell whether its run is alive: the repair leaves it alone (the save
// takes its next name), and a run on a file system with locks removes it.
TEST_F(FaultTest, WithoutLocksTheRepairLeavesTheSavesFilesAlone) {
    if (const std::string why = strace_unusable(); !why.empty()) GTEST_SKIP() << why;
    folder.config(kBlock);
    const std::string old = big_plist(10 << 10);
    folder.write("Info.plist", old);
    // A run killed as it exchanges its temp file with the target.
    ASSERT_EQ(folder
                  .run({"Info.plist"},
                       traced({"-o", "/dev/null", "-e", "inject=renameat2:signal=KILL:when=1"}))
                  .status,
              128 + SIGKILL);
    const std::vector<std::string> left = temp_files(folder);
    ASSERT_EQ(left.size(), 1u);
    ASSERT_TRUE(left[0].ends_with(".tmp")) << left[0];
    expect_quiet(folder.run({"Info.plist"}, injecting("flock:error=ENOLCK")));
    EXPECT_TRUE(folder.read("Info.plist") == patched(old));
    EXPECT_EQ(temp_files(folder), left);
    expect_quiet(folder.run({"Info.plist"}));
    EXPECT_TRUE(temp_files(folder).empty());
}

TEST_F(FaultTest, ABackupTakesTheTargetsOwnerAndMode) {
    if (const std::string why = strace_unusable(); !why.empty()) GTEST_SKIP() << why;
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    folder.config(kBlock);
    const std::string old = big_plist(10 << 10);
    const std::string path = folder.write("Info.plist", old);
    ASSERT_EQ(::link(path.c_str(), folder.path("link.plist").c_str()), 0);
    folder.give_to_nobody("Info.plist");
    // Set-ID bits, which a backup, kept for a moment, never takes.
    ASSERT_EQ(::chmod(path.c_str(), 06750), 0);
    // The save's second flush: the backup's name, in its folder.
    const int nth = nth_at_save("fsync", 1);
    ASSERT_GT(nth, 0);
    folder.write("Info.plist", old);  // through both links: the run above patched it
    // Stopped once that flush is done, until the backup has been looked at.
    const Hold hold(folder, "fsync", nth, Hold::kUntilLetGo);
    const auto running = folder.start({"Info.plist"}, hold.options());
    EXPECT_TRUE(hold.reached(running)) << "the run was never held there";
    std::string backup;
    for (const std::string& name : temp_files(folder)) backup = name;
    ASSERT_FALSE(backup.empty()) << "no backup beside the target";
    EXPECT_TRUE(backup.ends_with(".bak")) << backup;
    struct stat st {};
    ASSERT_EQ(::stat(folder.path(backup).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, scratch::kNobody);
    EXPECT_EQ(st.st_gid, scratch::kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_TRUE(folder.read(backup).starts_with(old));
    hold.let_go();
    expect_quiet(Folder::finish(running));
    EXPECT_TRUE(temp_files(folder).empty());
}

TEST_F(FaultTest, ARunHeldStillBeforeItsRenameAndKilledThereLeavesTheOldContent) {
    if (const std::string why = strace_unusable(); !why.empty()) GTEST_SKIP() << why;
    folder.config(kBlock);
    const std::string old = big_plist(1 << 20);
    const std::string fresh = patched(old);
    // Which renameat2 is the exchange.
    folder.write("Info.plist", old);
    int nth = 0;
    for (const Call& call : calls_of_a_run())
        if (call.name == "renameat2" && call.line.find("RENAME_EXCHANGE") != std::string::npos) {
            nth = call.nth;
            break;
        }
    ASSERT_GT(nth, 0) << "no exchange in a quiet run";
    folder.write("Info.plist", old);

    // The exchange waits a minute, longer than the case takes to look,
    // however busy the machine; the run is killed while it waits.
    const auto tracer = folder.start(
        {"Info.plist"}, injecting("renameat2:delay_enter=60000000:when=" + std::to_string(nth)));
    std::vector<pid_t> run;
    bool held = false;
    for (int i = 0; i < 6000 && !held; ++i) {
        run = children_of(tracer.pid);
        held = run.size() == 1 && at_exchange(run[0]);
        if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(held) << "the run was never held before its exchange";
    const std::vector<std::string> temps = temp_files(folder);
    ASSERT_EQ(temps.size(), 1u) << "no temp file beside the target";
    // Held before its rename: the temp file is complete, the target old.
    EXPECT_EQ(folder.read(temps[0]), fresh);
    EXPECT_EQ(folder.read("Info.plist"), old);
    // Killed in the call. The kill waits on strace, which holds the run
    // stopped: strace, killed then, lets go of it, and the run ends without
    // making the call. (Killed first, strace would let the run go on.)
    ::kill(run[0], SIGKILL);
    ::kill(tracer.pid, SIGKILL);
    EXPECT_TRUE(ends(run[0])) << "the killed run still runs";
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
    if (const std::string why = strace_unusable(); !why.empty())
        GTEST_SKIP() << "no tmpfs to fill, and " << why;
    const std::string larger = big_plist(300 << 10);
    folder.write("Info.plist", larger);
    expect_failure(folder.run({"Info.plist"}, injecting("write:error=ENOSPC:when=2")),
                   "EWriteError: Stream write error\r\n");
    EXPECT_EQ(folder.read("Info.plist"), larger);
    EXPECT_TRUE(temp_files(folder).empty());
}

// What the system refuses of the replacement's calls (strace makes them
// fail): a file system that takes no flags of renameat2 (no exchange, no
// rename that keeps a file at the name: FUSE ones, NFS) gets the temp file
// renamed over the target once its version is checked a last time, as
// editors replace a file there; an exchange refused otherwise means a
// rewrite in place (a plain rename would drop the old file unchecked); so
// does a temp file that can't be named; a file system without unnamed
// files gets a temp file named as not whole yet. Every way patches the
// file and leaves nothing beside it.
TEST_F(FaultTest, RefusedReplacementCallsFallBackAndStillPatch) {
    if (const std::string why = strace_unusable(); !why.empty()) GTEST_SKIP() << why;
    folder.config(kBlock);
    const std::string old = big_plist(100 << 10);
    const std::string fresh = patched(old);
    folder.write("Info.plist", old);
    int unnamed_open = 0;  // the open of the unnamed temp file
    for (const Call& call : calls_of_a_run())
        if (call.name == "openat" && call.line.find("O_TMPFILE") != std::string::npos) {
            unnamed_open = call.nth;
            break;
        }
    ASSERT_GT(unnamed_open, 0);
    struct Case {
        std::string inject;
        bool same_file;  // rewritten in place, or replaced by another file
    };
    const Case cases[] = {
        {"renameat2:error=EINVAL", false},
        // A kernel without renameat2: glibc reports its ENOSYS as EINVAL, so
        // this row tries the same path as the one before it.
        {"renameat2:error=ENOSYS", false},
        {"renameat2:error=EOPNOTSUPP", false},
        {"renameat2:error=EXDEV", true},
        {"openat:error=EOPNOTSUPP:when=" + std::to_string(unnamed_open), false},
        {"openat:error=EISDIR:when=" + std::to_string(unnamed_open), false},
        {"linkat:error=EPERM:when=1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inject);
        folder.write("Info.plist", old);
        struct stat before {};
        ASSERT_EQ(::stat(folder.path("Info.plist").c_str(), &before), 0);
        expect_quiet(folder.run({"Info.plist"}, injecting(c.inject)));
        EXPECT_TRUE(folder.read("Info.plist") == fresh);
        struct stat st {};
        ::stat(folder.path("Info.plist").c_str(), &st);
        EXPECT_EQ(st.st_ino == before.st_ino, c.same_file);
        EXPECT_TRUE(temp_files(folder).empty());
    }
}

// Where the file system gives no unnamed temp file (its open refused), the
// temp file or backup is made under its part name and renamed to its whole
// one once it is whole: a file that another program puts at that name just
// before the rename (the run stands still there until it has) stays as it
// is, and the save takes its next name and still patches the target.
TEST_F(FaultTest, WithoutUnnamedTempFilesAFileThatComesToATempFilesNameStays) {
    if (const std::string why = strace_unusable(); !why.empty()) GTEST_SKIP() << why;
    folder.config(kBlock);
    const std::string old = big_plist(10 << 10);
    const std::string fresh = patched(old);
    const std::string theirs = "another program's file\n";
    const std::regex renamed(R"re(^[0-9]+ +renameat2?\([^,]+, "[^"]+\.part", [^,]+, "([^"]+)")re");
    struct Case {
        const char* what;
        bool linked;  // rewritten in place, with a backup
        const char* suffix;
    };
    const Case cases[] = {{"the new content's temp file", false, ".tmp"},
                          {"a rewrite's backup", true, ".bak"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto reset = [&] {
            for (const std::string& name : folder.names())
                if (name != "Quorvel" && name != "Quorvel_config.txt")
                    fs::remove(folder.path(name));
            folder.write("Info.plist", old);
            if (c.linked)
                fs::create_hard_link(folder.path("Info.plist"), folder.path("link.plist"));
        };
        reset();
        std::string refusal;
        for (const Call& call : calls_of_a_run())
            if (call.name == "openat" && call.line.find("O_TMPFILE") != std::string::npos) {
                refusal = "openat:error=EOPNOTSUPP:when=" + std::to_string(call.nth);
                break;
            }
        ASSERT_FALSE(refusal.empty());
        reset();
        // The part file's rename to its whole name, and the flush of the
        // file just before it, where the run is to stand still.
        const std::vector<Call> calls = calls_of_a_run({"-e", "inject=" + refusal});
        std::size_t rename = 0;
        std::smatch match;
        while (rename < calls.size() && !std::regex_search(calls[rename].line, match, renamed))
            ++rename;
        ASSERT_LT(rename, calls.size()) << "no rename to a whole name";
        const std::string taken = match[1];
        ASSERT_TRUE(taken.ends_with(c.suffix)) << taken;
        std::size_t flush = rename;
        while (flush > 0 && calls[flush - 1].name != "fsync") --flush;
        ASSERT_GT(flush, 0u) << "no flush before the rename";
        reset();
        const Hold hold(folder, "fsync", calls[flush - 1].nth, Hold::kUntilLetGo, refusal);
        const auto running = folder.start({"Info.plist"}, hold.options());
        EXPECT_TRUE(hold.reached(running)) << "the run was never held before its rename";
        folder.write(taken, theirs);
        hold.let_go();
        expect_quiet(Folder::finish(running));
        EXPECT_TRUE(folder.read("Info.plist") == fresh);
        if (c.linked) {
            EXPECT_TRUE(folder.read("link.plist") == fresh);
        }
        EXPECT_EQ(folder.read(taken), theirs);
        EXPECT_EQ(temp_files(folder), std::vector<std::string>{taken});
    }
}

// Locks held by another process: a lock held before the run keeps its load
// out, as Windows' sharing keeps it out of a file open for writing; a
// shared lock (a reader's) keeps its save out. Either is waited for a
// moment, then reported; the file is untouched.
TEST_F(FaultTest, ALockHeldByAnotherProcessIsAConflictNotAMissingFeature) {
    folder.config(kBlock);
    const std::string old = big_plist(10 << 10);
    const std::string path = folder.path("Info.plist");
    const std::string held = "\". Resource temporarily unavailable\r\n";
    for (const bool exclusive : {true, false}) {
        SCOPED_TRACE(exclusive ? "exclusive" : "shared");
        folder.write("Info.plist", old);
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_EQ(::flock(fd, exclusive ? LOCK_EX : LOCK_SH), 0);
        const Result r = folder.run({"Info.plist"});
        ::close(fd);
        expect_failure(r, exclusive ? "EFOpenError: Cannot open file \"" + path + held
                                    : "EFCreateError: Cannot create file \"" + path + held);
        EXPECT_EQ(folder.read("Info.plist"), old);
        EXPECT_TRUE(temp_files(folder).empty());
    }
}

TEST_F(FaultTest, ATargetThatVanishesBetweenLoadAndSaveIsEFCreateErrorAndNotCreated) {
    if (const std::string why = strace_unusable(); !why.empty()) GTEST_SKIP() << why;
    folder.config(kBlock);
    folder.write("Info.plist", big_plist(10 << 10));

    const int write_open = nth_save_open();
    ASSERT_GT(write_open, 0);

    // That open waits a second; the target goes meanwhile.
    folder.write("Info.plist", big_plist(10 << 10));
    const Hold hold(folder, "openat", write_open, 1000000);
    const auto running = folder.start({"Info.plist"}, hold.options());
    EXPECT_TRUE(hold.reached(running)) << "the run was never held there";
    fs::remove(folder.path("Info.plist"));
    expect_failure(Folder::finish(running), "EFCreateError: Cannot create file \"" +
                                                folder.path("Info.plist") +
                                                "\". No such file or directory\r\n");
    EXPECT_FALSE(fs::exists(folder.path("Info.plist")));
    EXPECT_TRUE(temp_files(folder).empty());
}

TEST_F(FaultTest, ATargetChangedBetweenLoadAndSaveIsEReadErrorAndKeepsTheOtherWritersContent) {
    if (const std::string why = strace_unusable(); !why.empty()) GTEST_SKIP() << why;
    folder.config(kBlock);
    // A target read whole, and one read in chunks, whose save reads it again.
    for (const std::size_t size : {std::size_t{10} << 10, std::size_t{1} << 20}) {
        folder.write("Info.plist", big_plist(size));
        const int save_open = nth_save_open();
        ASSERT_GT(save_open, 0);

        // That open waits a second; another writer rewrites the target, or
        // renames a new file over it, meanwhile.
        for (const bool rename : {false, true}) {
            SCOPED_TRACE(std::to_string(size) +
                         (rename ? " bytes, renamed over" : " bytes, rewritten"));
            folder.write("Info.plist", big_plist(size));
            const Hold hold(folder, "openat", save_open, 1000000);
            const auto running = folder.start({"Info.plist"}, hold.options());
            EXPECT_TRUE(hold.reached(running)) << "the run was never held there";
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

// Another process acting inside a window of the save that strace holds
// open (a call delayed by two seconds): it rewrites the target in place at
// the same size with other line ends (and sets its last-write time back),
// appends to it, renames a new file over it, truncates it, changes it
// through a shared mapping whose pages were already dirty (so that neither
// its size nor a time moves; also by two case changes 512 bytes apart,
// which a sum of words can't see), changes its mode, gives it a second
// link, moves it and puts a symbolic link to it at its name, or locks it
// and writes under the lock. In every case the run fails with one line
// and the other process's content stays, exactly.
TEST_F(FaultTest, AnotherWriterInsideTheSavesWindowKeepsItsContentAndTheRunSaysSo) {
    if (const std::string why = strace_unusable(); !why.empty()) GTEST_SKIP() << why;
    folder.config(kBlock);
    enum class Act {
        rewrite_same_size,
        rewrite_and_set_time_back,
        append_line,
        rename_over,
        truncate_half,
        map_and_change,
        map_and_change_case,
        change_mode,
        link,
        symlink,
        lock_and_write,
    };
    const std::string changed = "EReadError: Stream read error\r\n";
    const std::string held = "EFCreateError: Cannot create file \"" + folder.path("Info.plist") +
                             "\". Resource temporarily unavailable\r\n";
    constexpr std::size_t kSmall = 10 << 10, kLarge = 5 << 20;
    struct Case {
        const char* what;
        std::size_t size;
        bool linked;       // a second hard link: rewritten in place
        const char* call;  // the call held, the first of its name from the save's open on
        int skip;          // ... or a later one
        Act act;
        const std::string& report;
    };
    const Case cases[] = {
        {"in place, rewritten at the same size before the old bytes are read", kLarge, true,
         "pread64", 0, Act::rewrite_same_size, changed},
        {"in place, small, rewritten at the same size before the old bytes are read", kSmall, true,
         "pread64", 0, Act::rewrite_same_size, changed},
        {"held at the exchange, a line appended", kSmall, false, "renameat2", 0, Act::append_line,
         changed},
        {"held at the exchange, a line appended, large", kLarge, false, "renameat2", 0,
         Act::append_line, changed},
        {"held at the exchange, a new file renamed over", kSmall, false, "renameat2", 0,
         Act::rename_over, changed},
        {"held at the exchange, a new file renamed over, large", kLarge, false, "renameat2", 0,
         Act::rename_over, changed},
        {"locked after the load, and changed under the lock", kLarge, false, "openat", 0,
         Act::lock_and_write, held},
        {"changed through a mapping", kSmall, false, "openat", 0, Act::map_and_change, changed},
        {"changed through a mapping, large", kLarge, false, "openat", 0, Act::map_and_change,
         changed},
        {"changed through a mapping, in place", kLarge, true, "openat", 0, Act::map_and_change,
         changed},
        {"truncated during the save's pass", kLarge, false, "pread64", 1, Act::truncate_half,
         changed},
        {"changed through a mapping in two letters' case, 512 bytes apart", kLarge, false, "openat",
         0, Act::map_and_change_case, changed},
        {"held at the exchange, rewritten at the same size, its time set back", kSmall, false,
         "renameat2", 0, Act::rewrite_and_set_time_back, changed},
        {"held at the exchange, rewritten at the same size, its time set back, large", kLarge,
         false, "renameat2", 0, Act::rewrite_and_set_time_back, changed},
        {"held at the exchange, its mode changed", kSmall, false, "renameat2", 0, Act::change_mode,
         changed},
        {"held at the exchange, a second link made", kSmall, false, "renameat2", 0, Act::link,
         changed},
        {"held at the exchange, a symbolic link put at its name", kSmall, false, "renameat2", 0,
         Act::symlink, changed},
        {"held at the temp file's naming, rewritten, its time set back", kSmall, false, "linkat", 0,
         Act::rewrite_and_set_time_back, changed},
        {"in place, held once the backup is on the device, rewritten, its time set back", kSmall,
         true, "fsync", 1, Act::rewrite_and_set_time_back, changed},
        {"in place, held once the backup is on the device, large", kLarge, true, "fsync", 1,
         Act::rewrite_and_set_time_back, changed},
        {"in place, held once the backup is on the device, a line appended", kLarge, true, "fsync",
         1, Act::append_line, changed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string old = big_plist(c.size);
        // Another layout of the same size: the line ends elsewhere.
        std::string other = old;
        for (std::size_t at = 0; (at = other.find("</key>\n\t", at)) != std::string::npos; at += 8)
            other.replace(at, 8, "</key>\t\n");
        ASSERT_EQ(other.size(), old.size());
        const std::string theirs_line = "<!-- theirs -->\n";
        const auto reset = [&] {
            fs::remove(folder.path("link.plist"));
            folder.write("Info.plist", old);
            if (c.linked)
                fs::create_hard_link(folder.path("Info.plist"), folder.path("link.plist"));
        };
        reset();
        const int nth = nth_at_save(c.call, c.skip);
        ASSERT_GT(nth, 0) << c.call;
        reset();

        // A mapping whose pages are all dirty before the run starts.
        const std::string path = folder.path("Info.plist");
        char* map = nullptr;
        int mapped = -1;
        if (c.act == Act::map_and_change_case) {
            // A lower-case letter made upper case, and an upper-case letter
            // 512 bytes on made lower case, each the last byte of a word:
            // the changes cancel out in a sum of words and in a sum of sums.
            other = old;
            std::size_t at = 7;
            while (at + 512 < old.size() &&
                   !(std::islower(static_cast<unsigned char>(old[at])) &&
                     std::isupper(static_cast<unsigned char>(old[at + 512]))))
                at += 8;
            ASSERT_LT(at + 512, old.size());
            other[at] = static_cast<char>(old[at] - 32);
            other[at + 512] = static_cast<char>(old[at + 512] + 32);
        }
        if (c.act == Act::map_and_change || c.act == Act::map_and_change_case) {
            mapped = ::open(path.c_str(), O_RDWR);
            map = static_cast<char*>(
                ::mmap(nullptr, old.size(), PROT_READ | PROT_WRITE, MAP_SHARED, mapped, 0));
            ASSERT_NE(map, MAP_FAILED);
            for (std::size_t at = 0; at < old.size(); at += 4096) map[at] = old[at];
        }

        const Hold hold(folder, c.call, nth, 2000000);
        const auto running = folder.start({"Info.plist"}, hold.options());
        EXPECT_TRUE(hold.reached(running)) << "the run was never held there";
        std::string theirs;
        int locked = -1;
        struct stat before {
        }, after{};
        switch (c.act) {
        case Act::rewrite_same_size:
        case Act::rewrite_and_set_time_back: {
            ::stat(path.c_str(), &before);
            const int fd = ::open(path.c_str(), O_WRONLY);
            ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 0),
                      static_cast<ssize_t>(other.size()));
            if (c.act == Act::rewrite_and_set_time_back) {
                const struct timespec times[2] = {before.st_atim, before.st_mtim};
                ASSERT_EQ(::futimens(fd, times), 0);
            }
            ::close(fd);
            theirs = other;
            break;
        }
        case Act::change_mode:
            ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
            theirs = old;
            break;
        case Act::link:
            ASSERT_EQ(::link(path.c_str(), folder.path("theirs.plist").c_str()), 0);
            theirs = old;
            break;
        case Act::symlink:
            fs::rename(path, folder.path("moved.plist"));
            fs::create_symlink("moved.plist", path);
            theirs = old;
            break;
        case Act::append_line:
            std::ofstream(path, std::ios::binary | std::ios::app) << theirs_line;
            theirs = old + theirs_line;
            break;
        case Act::rename_over:
            folder.write("theirs.tmp", old + theirs_line);
            fs::rename(folder.path("theirs.tmp"), path);
            theirs = old + theirs_line;
            break;
        case Act::truncate_half:
            ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(old.size() / 2)), 0);
            theirs = old.substr(0, old.size() / 2);
            break;
        case Act::map_and_change:
        case Act::map_and_change_case:
            ::stat(path.c_str(), &before);
            std::memcpy(map, other.data(), other.size());
            ::stat(path.c_str(), &after);
            // The case is the one meant only if nothing the save could see
            // moved; a time that did is still a change, and still caught.
            RecordProperty(std::string(c.what) + ": times unchanged",
                           before.st_mtim.tv_nsec == after.st_mtim.tv_nsec &&
                                   before.st_ctim.tv_nsec == after.st_ctim.tv_nsec
                               ? "yes"
                               : "no");
            theirs = other;
            break;
        case Act::lock_and_write:
            locked = ::open(path.c_str(), O_RDWR);
            ASSERT_EQ(::flock(locked, LOCK_EX), 0);
            ASSERT_EQ(::pwrite(locked, other.data(), other.size(), 0),
                      static_cast<ssize_t>(other.size()));
            theirs = other;
            break;
        }
        const Result r = Folder::finish(running);
        if (locked >= 0) ::close(locked);
        if (map) ::munmap(map, old.size());
        if (mapped >= 0) ::close(mapped);
        expect_failure(r, c.report);
        EXPECT_TRUE(folder.read("Info.plist") == theirs) << "the other process's content is gone";
        if (c.linked) {
            EXPECT_TRUE(folder.read("link.plist") == theirs);
        }
        struct stat now {};
        ASSERT_EQ(::lstat(path.c_str(), &now), 0);
        if (c.act == Act::change_mode) {
            EXPECT_EQ(now.st_mode & 07777, 0600u);
        }
        if (c.act == Act::link) {
            struct stat link {};
            ASSERT_EQ(::stat(folder.path("theirs.plist").c_str(), &link), 0);
            EXPECT_EQ(link.st_ino, now.st_ino) << "the other link names another file";
            fs::remove(folder.path("theirs.plist"));
        }
        if (c.act == Act::symlink) {
            EXPECT_TRUE(S_ISLNK(now.st_mode)) << "the symbolic link is gone";
            fs::remove(path);
            fs::remove(folder.path("moved.plist"));
        }
        EXPECT_TRUE(temp_files(folder).empty());
    }
}

// Two runs started together on one target, the second a moment after the
// first (anywhere within the time of a run, so that its load meets every
// stage of the other's save), on a normal target and on one with a second
// hard link (rewritten in place): each run either patches the file
// or reports that another process had it (changed since its load, or held
// while it loaded or saved); the file holds exactly as many blocks as runs
// that said nothing, and no run tears it.
TEST_F(FaultTest, TwoRunsOnOneTargetAtOnceNeverLoseAnUpdateOrTearTheFile) {
    folder.config(kBlock);
    const std::string old = big_plist(5 << 20);
    const std::string once = patched(old);
    const std::string twice = patched(once);
    const std::string held = "\". Resource temporarily unavailable\r\n";
    const std::set<std::string> reports = {
        "EReadError: Stream read error\r\n",
        "EFOpenError: Cannot open file \"" + folder.path("Info.plist") + held,
        "EFCreateError: Cannot create file \"" + folder.path("Info.plist") + held,
    };
    folder.write("Info.plist", old);
    const auto begin = std::chrono::steady_clock::now();
    expect_quiet(folder.run({"Info.plist"}));
    const auto run_time = std::chrono::steady_clock::now() - begin;
    std::mt19937 random(20261216);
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
            std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(
                run_time * std::uniform_real_distribution<>(0.0, 1.0)(random)));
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
            // Compared as a whole: a diff of two large texts is not worth printing.
            EXPECT_TRUE(now == (quiet == 2   ? twice
                                : quiet == 1 ? once
                                             : old))
                << quiet << " quiet runs; the file holds "
                << (now == old     ? "no block"
                    : now == once  ? "one block"
                    : now == twice ? "two blocks"
                                   : "neither");
            EXPECT_TRUE(temp_files(folder).empty());
            if (linked) {
                EXPECT_TRUE(folder.read("link.plist") == now);
            }
        }
        for (const auto& [report, n] : seen) RecordProperty((linked ? "linked: " : "") + report, n);
    }
}

namespace {

// An access control list as the kernel keeps it in system.posix_acl_access:
// the owner, user 65534 and the mask may read and write, the group and
// others read.
std::string access_list() {
    struct Entry {
        std::uint16_t tag, permissions;
        std::uint32_t id;
    };
    const Entry entries[] = {
        {0x01, 6, ~0u}, {0x02, 6, 65534}, {0x04, 4, ~0u}, {0x10, 6, ~0u}, {0x20, 4, ~0u}};
    std::string bytes;
    const auto put = [&bytes](std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    put(2, 4);  // the format's version
    for (const Entry& e : entries) {
        put(e.tag, 2);
        put(e.permissions, 2);
        put(e.id, 4);
    }
    return bytes;
}

std::string attribute(const std::string& path, const char* name) {
    char value[256];
    const ssize_t size = ::getxattr(path.c_str(), name, value, sizeof value);
    return size < 0 ? std::string("(none)") : std::string(value, static_cast<std::size_t>(size));
}

}  // namespace

// A target replaced through a temp file keeps its access control list and
// its extended attributes: the user's own, and, for root, the trusted ones.
TEST_F(FaultTest, AReplacedTargetKeepsItsAccessListAndExtendedAttributes) {
    folder.config(kBlock);
    const std::string path = folder.write("Info.plist", big_plist(4 << 10));
    const std::string acl = access_list();
    if (::setxattr(path.c_str(), "user.origin", "checkout", 8, 0) != 0 ||
        ::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
        GTEST_SKIP() << "this file system keeps no extended attributes or access lists: "
                     << std::strerror(errno);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::setxattr(path.c_str(), "trusted.build", "42", 2, 0), 0);
    }
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    expect_quiet(folder.run({"Info.plist"}));
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "not replaced through a temp file";
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(attribute(path, "user.origin"), "checkout");
    EXPECT_TRUE(attribute(path, "system.posix_acl_access") == acl);
    if (root) {
        EXPECT_EQ(attribute(path, "trusted.build"), "42");
    }
    EXPECT_TRUE(temp_files(folder).empty());
}

// An extended attribute that the temp file refuses (as a file system that
// keeps fewer kinds than the target's does) means a rewrite in place, which
// keeps the target and all its attributes, never a replacement without it.
TEST_F(FaultTest, AnAttributeTheTempFileRefusesMeansARewriteInPlace) {
    if (const std::string why = strace_unusable(); !why.empty()) GTEST_SKIP() << why;
    folder.config(kBlock);
    const std::string old = big_plist(4 << 10);
    const std::string path = folder.write("Info.plist", old);
    if (::setxattr(path.c_str(), "user.origin", "checkout", 8, 0) != 0)
        GTEST_SKIP() << "this file system keeps no extended attributes: " << std::strerror(errno);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    expect_quiet(folder.run({"Info.plist"}, injecting("fsetxattr:error=EOPNOTSUPP")));
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "replaced without its attribute";
    EXPECT_EQ(attribute(path, "user.origin"), "checkout");
    EXPECT_TRUE(folder.read("Info.plist") == patched(old));
    EXPECT_TRUE(temp_files(folder).empty());
}

// The flush of the folder after the replacement failing is the run's
// failure: the new content is in place, but not sure to be on the device.
TEST_F(FaultTest, AFolderFlushThatFailsAfterTheReplacementFailsTheRun) {
    if (const std::string why = strace_unusable(); !why.empty()) GTEST_SKIP() << why;
    folder.config(kBlock);
    const std::string old = big_plist(4 << 10);
    folder.write("Info.plist", old);
    // The save's fsync after its exchange: the folder's.
    const std::vector<Call> calls = calls_of_a_run();
    folder.write("Info.plist", old);
    int nth = 0;
    bool exchanged = false;
    for (const Call& call : calls) {
        exchanged |=
            call.name == "renameat2" && call.line.find("RENAME_EXCHANGE") != std::string::npos;
        if (exchanged && call.name == "fsync") {
            nth = call.nth;
            break;
        }
    }
    ASSERT_GT(nth, 0);
    const Result r =
        folder.run({"Info.plist"}, injecting("fsync:error=EIO:when=" + std::to_string(nth)));
    expect_failure(r, "EWriteError: Stream write error\r\n");
    EXPECT_TRUE(folder.read("Info.plist") == patched(old));
    EXPECT_TRUE(temp_files(folder).empty());
}

TEST_F(FaultTest, SpecialFilesReadAsEmptyAndAreNeverWaitedOnOrWritten) {
    folder.config(kBlock);
    // A FIFO nobody writes: opened without waiting, read as empty, so it has
    // no anchor and the run ends at once.
    ASSERT_EQ(::mkfifo(folder.path("fifo.plist").c_str(), 0644), 0);
    const auto running = folder.start({"fifo.plist"});
    // Waited for without reaping it, for a minute at most: a run that
    // waits on the FIFO never ends on its own.
    bool ended = false;
    for (int i = 0; i < 6000 && !ended; ++i) {
        siginfo_t info{};
        ended = ::waitid(P_PID, static_cast<id_t>(running.pid), &info,
                         WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == running.pid;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended) << "the run still waits, a minute on";
    ::kill(running.pid, SIGKILL);
    expect_quiet(Folder::finish(running));
    EXPECT_TRUE(fs::is_fifo(folder.path("fifo.plist")));

    expect_quiet(folder.run({"/dev/null"}));
}

TEST_F(FaultTest, PathsWithBytesThatAreNotUtf8AndLongPathsWork) {
    folder.config(kBlock);
    const std::string plist = "<plist>\n<dict>\n</dict>\n</plist>\n";
    const std::string patched_plist =
        "<plist>\r\n<dict>\r\n\t<key>Build</key>\r\n\t<string>42</string>\r\n</dict>\r\n</"
        "plist>\r\n";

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
    expect_failure(
        folder.run({too_long}),
        "EFOpenError: Cannot open file \"" + folder.path(too_long) + "\". File name too long\r\n");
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
    EXPECT_EQ(folder.read("Info.plist"),
              "<plist>\r\n<dict>\r\n" + lines + "</dict>\r\n</plist>\r\n");
}
