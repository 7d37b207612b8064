// What the POSIX files of the platform layer share: the error of the call
// that just failed, a descriptor closed with its scope and the loop that
// moves all of a transfer's bytes; and the few things one concern's file
// gives another, each under the name of the file that defines it. This
// folder's alone: nothing outside src/platform/ includes it (a layer_check
// test holds that).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <system_error>

#include "base/error_or.h"
#include "platform/files.h"

struct stat;

namespace platform::posix {

inline std::error_code last_error() { return {errno, std::generic_category()}; }

// Closes a descriptor when it goes out of scope. close() is never retried:
// on Linux the descriptor is gone after the first call, whatever it returns.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Moves all `size` bytes through repeated read or write calls, taking up
// again after an interruption; a call that moves nothing (an end of file
// before the last byte) is an I/O error.
template <class Byte, class Call>
[[nodiscard]] std::error_code transfer_all(Call call, int fd, Byte* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = call(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) return std::make_error_code(std::errc::io_error);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

[[nodiscard]] inline std::error_code write_all(int fd, const char* data, std::size_t size) {
    return transfer_all(::write, fd, data, size);
}

// ---- What start() (process.cpp) hands on --------------------------------

// report.cpp: the standard descriptor `fd` (0, 1 or 2) was closed when the
// process started; the reports then know they have no output there.
void note_missing_standard(int fd);

// code_page.cpp: takes the character set of the locale that start() set,
// and with it how text without a byte-order mark is read.
void take_codeset();

// ---- file_calls.cpp: beneath the file primitives (files.cpp) ------------

// What a save needs to know of a file, from its status.
FileInfo info_of(const struct stat& st);

// How asking for an advisory lock without waiting ended.
enum class Lock {
    taken,     // held now, until the descriptor is closed
    held,      // another open file holds a conflicting one
    no_locks,  // the file system has no locks (some network and FUSE ones)
};
// Asks for an advisory lock (LOCK_SH or LOCK_EX) without waiting: how that
// ended, or the error of a call that failed.
base::ErrorOr<Lock> lock(int fd, int how);

// Takes the lock that a file the save opens for itself is held by (the
// load's, the save's and a temp file's): a lock another process holds is
// EWOULDBLOCK; a file system without locks counts as locked, since there is
// nothing to take.
std::error_code hold(int fd, int how);

// Exchanges two names in one step; EINVAL, ENOSYS or EOPNOTSUPP where the
// file system or the kernel can't.
int exchange(int folder, const std::string& a, const std::string& b);

// Renames `from` to `to` in `folder`, never over a file at `to` (EEXIST):
// in one step, or, where the file system has no such rename, by a plain
// rename once `to` is found free.
std::error_code rename_to_free_name(int folder, const std::string& from, const std::string& to);

// Gives `to` each extended attribute of `from`: its access control lists,
// its security labels, the user's own, and the trusted ones that root
// sees. One that can't be set is an error: the file would lose it.
std::error_code copy_attributes(int from, int to);

}  // namespace platform::posix
