// A scratch folder for whole-program cases: a copy of the built program, an
// insertion file, a target; and a runner that starts the real program there
// and captures its standard output, standard error and exit status.
//
// Built with QUORVEL_WINE_LOADER, the program is the Windows one: it is
// copied as "Quorvel.exe" and started through Wine, in a prefix of the user
// it runs as (see wine_prefix()).
//
// A suite cross-built for another architecture runs the program under an
// emulator (see emulator()).
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "temp_folder.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// Built with AddressSanitizer (as GCC and clang each say it).
#if defined(__SANITIZE_ADDRESS__)
#define QUORVEL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVEL_ADDRESS_SANITIZER 1
#endif
#endif

namespace scratch {

namespace fs = std::filesystem;

// The user that cases needing a refused permission run as.
constexpr uid_t kNobody = 65534;

#if defined(QUORVEL_WINE_LOADER)
constexpr bool kWindows = true;
inline const char* const kProgramName = "Quorvel.exe";
#else
constexpr bool kWindows = false;
inline const char* const kProgramName = "Quorvel";
#endif

// The emulator that a cross-built suite runs the program under: the words of
// QUORVEL_TEST_EMULATOR, separated by spaces ("/usr/bin/qemu-aarch64 -L
// ROOT"), which go before the program in its command line; none when the
// suite runs on its own machine. The program must be started by the
// emulator itself: qemu gives the program the real binary as /proc/self/exe,
// so a script that started the emulator on a program elsewhere would have it
// look for its insertion file there. Cases that can't hold under an
// emulator skip by emulated().
inline const std::vector<std::string>& emulator() {
    static const std::vector<std::string> words = [] {
        std::vector<std::string> result;
        const char* const value = std::getenv("QUORVEL_TEST_EMULATOR");
        std::istringstream in(value ? value : "");
        for (std::string word; in >> word;) result.push_back(word);
        return result;
    }();
    return words;
}
inline bool emulated() { return !emulator().empty(); }

#if defined(QUORVEL_WINE_LOADER)
// The Wine prefix of `name` ("root", "utf8", or "nobody" for the
// unprivileged user). Root's lie in the build tree; nobody's can't, since
// the build tree may lie in a folder that user can't enter: wine.sh start
// makes it in the temp folder and writes its path beside root's.
inline std::string wine_prefix(const std::string& name) {
    if (name != "nobody") return QUORVEL_WINE_PREFIXES "/" + name;
    std::ifstream record(QUORVEL_WINE_PREFIXES "/nobody.path");
    std::string path;
    std::getline(record, path);
    if (path.empty())
        throw std::runtime_error("no Wine prefix for user 65534: wine.sh start has not run");
    return path;
}
#endif

// A Linux path as the program sees it: unchanged on Linux; under Wine, on
// drive Z: with backslashes.
inline std::string native(const std::string& path) {
    if (!kWindows) return path;
    std::string result = "Z:" + path;
    std::replace(result.begin(), result.end(), '/', '\\');
    return result;
}

struct Result {
    int status = -1;  // the exit status, or 128 + signal
    std::string out;
    std::string err;
};

enum class Stdout {
    captured,
    closed,
    full,
    broken_pipe,
    terminal,       // a pseudo-terminal, which Wine makes a console
    terminal_gone,  // a pseudo-terminal whose other end is closed: writes fail
};

struct Options {
    std::string locale = "C";
    bool unprivileged = false;  // run as uid and gid 65534
    Stdout stdout_kind = Stdout::captured;
    std::optional<rlim_t> file_size_limit{};  // RLIMIT_FSIZE, in bytes
    std::optional<rlim_t> memory_limit{};     // RLIMIT_AS, in bytes
    std::string locpath{};                    // LOCPATH for generated locales
    std::string cwd{};                        // default: the scratch folder
    std::vector<std::string> wrapper{};       // a command the program runs under (strace ...)
    std::vector<std::string> environment{};   // more NAME=value entries
    std::string wine_prefix{};                // default: root's, or nobody's when unprivileged
};

// A locale whose default code page is UTF-8: C.UTF-8 on Linux; under Wine,
// which never makes C.UTF-8's ANSI code page 65001, hi_IN.UTF-8 (built by
// make_locales.sh, with a prefix of its own). Empty when it wasn't built.
inline std::optional<Options> utf8_default_code_page(Options options = {}) {
    if (!kWindows) {
        options.locale = "C.UTF-8";
        return options;
    }
    if (::access(QUORVEL_TEST_LOCALES "/hi_IN.UTF-8/LC_CTYPE", R_OK) != 0) return std::nullopt;
    options.locale = "hi_IN.UTF-8";
    options.locpath = QUORVEL_TEST_LOCALES;
    options.wine_prefix = "utf8";
    return options;
}

inline std::string read_fd(int fd) {
    std::string text;
    ::lseek(fd, 0, SEEK_SET);
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// A run that ended quietly: status 0, nothing on either output.
inline void expect_quiet(const Result& r) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// A run that failed with `report` on standard output.
inline void expect_failure(const Result& r, const std::string& report) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, report);
    EXPECT_EQ(r.err, "");
}

class Folder : public test_support::TempFolder {
public:
    // Makes the folder and copies the program into it as kProgramName. The
    // folder is open to every user (0755), as the cases that run as the
    // unprivileged user need.
    explicit Folder(const std::string& program) : TempFolder("run") {
        fs::permissions(dir(), fs::perms(0755));
        fs::copy_file(program, dir() / kProgramName);
        fs::permissions(dir() / kProgramName, fs::perms(0755));
    }

    void config(const std::string& bytes) const { write("Quorvel_config.txt", bytes); }

    // The names in the folder (not below), so a case can show that no temp
    // file was left behind.
    std::set<std::string> names(const std::string& sub = "") const {
        std::set<std::string> result;
        for (const auto& entry : fs::directory_iterator(dir() / sub))
            result.insert(entry.path().filename().string());
        return result;
    }

    // Hands a file or folder to the unprivileged user.
    void give_to_nobody(const std::string& name) const {
        if (::lchown(path(name).c_str(), kNobody, kNobody) != 0)
            throw std::runtime_error("lchown failed");
    }

    Result run(const std::vector<std::string>& args, const Options& options = {}) const {
        return run_program((dir() / kProgramName).string(), args, options);
    }

#if defined(QUORVEL_WINE_LOADER)
    // Runs the Windows helper, which starts the program in the folder with
    // exactly `command_line`, or not at all when it is empty (see
    // win32_helper.cpp); `before` are the helper's own steps (hold, attrib).
    Result run_helper(const std::vector<std::string>& before, const std::string& command_line,
                      const Options& options = {}) const {
        std::vector<std::string> args = before;
        if (!command_line.empty())
            args.insert(args.end(), {"run", native(path(kProgramName)), command_line});
        return run_program(options.unprivileged ? reachable_helper() : QUORVEL_TEST_HELPER, args,
                           options);
    }

    // The helper where the unprivileged user can reach it, which the build
    // tree may not be: a copy in a folder of its own beside the scratch
    // folder (not in it, whose names the cases check), made at the first
    // run that needs it and removed with the scratch folder.
    std::string reachable_helper() const {
        if (!helper_folder_) {
            helper_folder_.emplace("helper");
            fs::permissions(helper_folder_->dir(), fs::perms(0755));
            const fs::path copy = helper_folder_->dir() / fs::path(QUORVEL_TEST_HELPER).filename();
            fs::copy_file(QUORVEL_TEST_HELPER, copy);
            fs::permissions(copy, fs::perms(0755));
        }
        return (helper_folder_->dir() / fs::path(QUORVEL_TEST_HELPER).filename()).string();
    }
#endif

    Result run_program(const std::string& program, const std::vector<std::string>& args,
                       const Options& options) const {
        return finish(start_program(program, args, options));
    }

    // A program started and not yet waited for.
    struct Running {
        pid_t pid = -1;
        int out = -1;
        int err = -1;
        int terminal = -1;  // the pseudo-terminal's other end, for Stdout::terminal
        // How it was started, for finish() to start it once more.
        const Folder* folder = nullptr;
        std::string program{};
        std::vector<std::string> args{};
        Options options{};
    };

    // Starts the program in the folder, in the background.
    Running start(const std::vector<std::string>& args, const Options& options = {}) const {
        return start_program((dir() / kProgramName).string(), args, options);
    }

    // Waits for a started program and collects what it wrote. Where Wine
    // didn't run the program (see wine_did_not_run), which Wine's tracing,
    // off for the runs, would have told, the case fails with what a run
    // once more with tracing on saw (trace_once_more).
    static Result finish(const Running& running) {
        const Result result = collect(running);
        if (kWindows && running.folder && wine_did_not_run(running, result))
            ADD_FAILURE() << "Wine didn't run the program: status " << result.status
                          << ", with nothing on standard output or standard error. "
                          << running.folder->trace_once_more(running);
        return result;
    }

    // The tracing a run once more asks Wine for: exceptions, the modules
    // loaded and the processes started, and Wine's own errors, which stay
    // on.
    static constexpr const char* kWineTrace = "WINEDEBUG=+seh,+loaddll,+process";

    // A run through Wine that ended on its own with a failing status and
    // wrote nothing at all: no failure of the program does (its report goes
    // to standard output, or its last-resort report to standard error), so
    // Wine itself failed, or the program ended before it could say a word.
    // The helper's own status 124 (attributes that did not stick) is said
    // without a word.
    static bool wine_did_not_run([[maybe_unused]] const Running& running, const Result& result) {
        if (result.status <= 0 || result.status >= 128) return false;  // 128 on: killed
        if (!result.out.empty() || !result.err.empty()) return false;
#if defined(QUORVEL_WINE_LOADER)
        if (fs::path(running.program).filename() == fs::path(QUORVEL_TEST_HELPER).filename() &&
            result.status == 124)
            return false;
#endif
        return true;
    }

    // Runs `running`'s program once more as it was started, with Wine's
    // tracing on, and tells what that run ended with and what Wine wrote
    // on standard error: the start and the end of it, where the end is
    // what tells why Wine gave up.
    std::string trace_once_more(const Running& running) const {
        Options traced = running.options;
        traced.environment.insert(traced.environment.begin(), kWineTrace);
        const Result again = collect(start_program(running.program, running.args, traced));
        constexpr std::size_t kHead = 2000, kTail = 6000;
        std::string err = again.err;
        if (err.size() > kHead + kTail)
            err = err.substr(0, kHead) + "\n[... " + std::to_string(err.size() - kHead - kTail) +
                  " bytes left out ...]\n" + err.substr(err.size() - kTail);
        std::ostringstream told;
        told << "Once more with " << kWineTrace << ", it ended with status " << again.status << ", "
             << again.out.size() << " bytes on standard output, and on standard error:\n"
             << err;
        return told.str();
    }

    // Waits for a started program and collects what it wrote, as it is.
    static Result collect(const Running& running) {
        // What reaches a terminal is read as it comes, until the last
        // writer is gone.
        std::string terminal;
        for (char buffer[4096]; running.terminal >= 0;) {
            const ssize_t n = ::read(running.terminal, buffer, sizeof buffer);
            if (n <= 0) break;
            terminal.append(buffer, static_cast<std::size_t>(n));
        }
        int wstatus = 0;
        ::waitpid(running.pid, &wstatus, 0);
        Result result;
        result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        result.out = running.terminal >= 0 ? terminal : read_fd(running.out);
        result.err = read_fd(running.err);
        if (running.terminal >= 0) ::close(running.terminal);
        ::close(running.out);
        ::close(running.err);
        return result;
    }

    Running start_program(const std::string& program, const std::vector<std::string>& args,
                          const Options& options) const {
        std::vector<std::string> argv;
        if (options.unprivileged) {
            argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        }
        argv.insert(argv.end(), options.wrapper.begin(), options.wrapper.end());
        argv.insert(argv.end(), emulator().begin(), emulator().end());
#if defined(QUORVEL_WINE_LOADER)
        // Without address-space randomisation, or one Wine start in a few
        // thousand ends before the program starts (see tests/wine.sh).
        argv.insert(argv.end(), {"/usr/bin/setarch", "x86_64", "-R", QUORVEL_WINE_LOADER});
#endif
        argv.push_back(program);
        argv.insert(argv.end(), args.begin(), args.end());
        // The case's own entries first, then the defaults for names it did
        // not set: each name once, so that the case's own value is the one
        // the program sees (a program takes the first of a name).
        std::vector<std::string> env;
        const auto set = [&env](const std::string& entry) {
            const std::string name = entry.substr(0, entry.find('=')) + "=";
            for (const std::string& known : env)
                if (known.compare(0, name.size(), name) == 0) return;
            env.push_back(entry);
        };
        for (const std::string& entry : options.environment) set(entry);
        set("LC_ALL=" + options.locale);
        set("PATH=/usr/bin:/bin");
#if defined(QUORVEL_WINE_LOADER)
        set("WINEDEBUG=-all");
        set("WINEPREFIX=" + wine_prefix(!options.wine_prefix.empty() ? options.wine_prefix
                                        : options.unprivileged       ? "nobody"
                                                                     : "root"));
        if (options.unprivileged) set("HOME=/nonexistent");
#endif
        if (!options.locpath.empty()) set("LOCPATH=" + options.locpath);

        const int out = ::memfd_create("stdout", 0);
        const int err = ::memfd_create("stderr", 0);
        const std::string cwd = options.cwd.empty() ? dir().string() : options.cwd;

        std::vector<char*> argv_c, env_c;
        for (auto& a : argv) argv_c.push_back(a.data());
        argv_c.push_back(nullptr);
        for (auto& e : env) env_c.push_back(e.data());
        env_c.push_back(nullptr);

        // A pipe whose reader is gone before the program starts.
        int pipe_ends[2] = {-1, -1};
        if (options.stdout_kind == Stdout::broken_pipe) {
            if (::pipe(pipe_ends) != 0) throw std::runtime_error("pipe failed");
            ::close(pipe_ends[0]);
        }

        // A terminal in raw mode, so that line ends arrive as written, and
        // wide enough that a console never wraps a report.
        int terminal = -1, terminal_side = -1;
        if (options.stdout_kind == Stdout::terminal ||
            options.stdout_kind == Stdout::terminal_gone) {
            winsize size{};
            size.ws_row = 50;
            size.ws_col = 1000;
            if (::openpty(&terminal, &terminal_side, nullptr, nullptr, &size) != 0)
                throw std::runtime_error("openpty failed");
            termios mode{};
            ::tcgetattr(terminal_side, &mode);
            ::cfmakeraw(&mode);
            ::tcsetattr(terminal_side, TCSANOW, &mode);
            if (options.stdout_kind == Stdout::terminal_gone) {
                ::close(terminal);
                terminal = -1;
            }
        }

        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::chdir(cwd.c_str()) != 0) ::_exit(126);
            switch (options.stdout_kind) {
            case Stdout::captured: ::dup2(out, 1); break;
            case Stdout::closed: ::close(1); break;
            case Stdout::broken_pipe:
                ::dup2(pipe_ends[1], 1);
                ::close(pipe_ends[1]);
                break;
            case Stdout::full: {
                const int full = ::open("/dev/full", O_WRONLY);
                ::dup2(full, 1);
                ::close(full);
                break;
            }
            case Stdout::terminal:
            case Stdout::terminal_gone:
                ::dup2(terminal_side, 1);
                ::close(terminal_side);
                if (terminal >= 0) ::close(terminal);
                break;
            }
            ::dup2(err, 2);
            ::close(out);
            ::close(err);
            const int devnull = ::open("/dev/null", O_RDONLY);
            ::dup2(devnull, 0);
            ::close(devnull);
            // A Windows program can't ignore SIGXFSZ itself: the launcher
            // does, so that a file-size limit fails the write that meets it.
            if (kWindows) std::signal(SIGXFSZ, SIG_IGN);
            if (options.file_size_limit) {
                const rlimit limit{*options.file_size_limit, *options.file_size_limit};
                ::setrlimit(RLIMIT_FSIZE, &limit);
            }
            if (options.memory_limit) {
                const rlimit limit{*options.memory_limit, *options.memory_limit};
                ::setrlimit(RLIMIT_AS, &limit);
            }
            ::execve(argv_c[0], argv_c.data(), env_c.data());
            ::_exit(127);
        }
        if (pipe_ends[1] >= 0) ::close(pipe_ends[1]);
        if (terminal_side >= 0) ::close(terminal_side);
        return Running{pid, out, err, terminal, this, program, args, options};
    }

private:
#if defined(QUORVEL_WINE_LOADER)
    mutable std::optional<test_support::TempFolder> helper_folder_{};
#endif
};

}  // namespace scratch
