// The POSIX process: its start, its executable (/proc/self/exe, where
// Windows asks the loader) and its arguments, which arrive split (Windows
// splits a command line by command_line.h's rule).
#include "platform/process.h"

#include "platform/posix/posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <vector>

namespace platform {

namespace {

int g_argc = 0;
char** g_argv = nullptr;

}  // namespace

void start(int argc, char** argv) {
    g_argc = argc;
    g_argv = argv;

    // A standard descriptor that is closed gets /dev/null, so that no file
    // the run opens later can take its number; the report then knows it had
    // no standard output.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        posix::note_missing_standard(fd);
        int reserved = ::open("/dev/null", O_RDWR);
        if (reserved < 0) reserved = ::open("/", O_RDONLY | O_DIRECTORY);
        if (reserved >= 0 && reserved != fd) ::close(reserved);
    }

    // A closed pipe or a file-size limit must fail the write that meets it,
    // not kill the process half-way through a save.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    // Only the parts of the locale that the run uses, so that no other
    // part's files are loaded: the character set (text without a byte-order
    // mark, and the converters' best fits) and the language of the system's
    // error texts, which the reports quote.
    std::setlocale(LC_CTYPE, "");
    std::setlocale(LC_MESSAGES, "");
    posix::take_codeset();
}

std::error_code executable_path(std::string& path) {
    static const char self[] = "/proc/self/exe";
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        const ssize_t n = ::readlink(self, buffer.data(), buffer.size());
        if (n < 0) {
            path = self;
            return posix::last_error();
        }
        if (static_cast<std::size_t>(n) < buffer.size()) {
            path.assign(buffer.data(), static_cast<std::size_t>(n));
            return {};
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string first_argument() {
    for (int i = 1; i < g_argc; ++i)
        if (g_argv[i] && g_argv[i][0] != '\0') return g_argv[i];
    return {};
}

}  // namespace platform
