// The POSIX calls beneath the file primitives (files.cpp): how their refused
// calls read (error_rules.h), a file's status as the save needs it, the
// advisory lock that stands in for Windows' share modes, the exchange of
// two names, and the copy of a file's extended attributes.
#include "platform/posix/error_rules.h"
#include "platform/posix/posix.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace platform::posix {

LockRefusal lock_refusal(int error) {
    if (error == EWOULDBLOCK) return LockRefusal::held;
    if (error == ENOLCK || error == EINVAL || error == EOPNOTSUPP) return LockRefusal::no_locks;
    return LockRefusal::failed;
}

bool lacks_unnamed_files(int error) {
    // EISDIR: a kernel from before unnamed files reads the flag as a
    // folder's open for writing.
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

bool lacks_rename_flags(int error) {
    // EINVAL: flags that the file system does not know (FUSE ones, NFS);
    // ENOSYS: a kernel from before renameat2.
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

bool lacks_modes(int error) { return error == ENOSYS || error == EOPNOTSUPP; }

bool lacks_proc(int error) { return error == ENOENT; }

namespace {

std::int64_t nanoseconds(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The names of a file's extended attributes, each ended by a NUL; empty
// where the file system has none.
std::error_code attribute_names(int descriptor, std::vector<char>& names) {
    for (;;) {
        const ssize_t size = ::flistxattr(descriptor, nullptr, 0);
        if (size < 0) {
            names.clear();
            return errno == ENOTSUP ? std::error_code{} : last_error();
        }
        names.resize(static_cast<std::size_t>(size));
        const ssize_t got = size == 0 ? 0 : ::flistxattr(descriptor, names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            return {};
        }
        if (errno != ERANGE) return last_error();  // grown meanwhile: ask again
    }
}

}  // namespace

FileInfo info_of(const struct stat& st) {
    FileInfo info;
    info.regular = S_ISREG(st.st_mode);
    info.links = static_cast<std::uint64_t>(st.st_nlink);
    info.size = info.regular ? static_cast<std::uint64_t>(st.st_size) : 0;
    info.user = st.st_uid;
    info.group = st.st_gid;
    info.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    info.device = static_cast<std::uint64_t>(st.st_dev);
    info.inode = static_cast<std::uint64_t>(st.st_ino);
    info.modified = nanoseconds(st.st_mtim);
    info.changed = nanoseconds(st.st_ctim);
    return info;
}

base::ErrorOr<Lock> lock(int fd, int how) {
    for (;;) {
        if (::flock(fd, how | LOCK_NB) == 0) return Lock::taken;
        if (errno == EINTR) continue;
        switch (lock_refusal(errno)) {
        case LockRefusal::held: return Lock::held;
        case LockRefusal::no_locks: return Lock::no_locks;
        case LockRefusal::failed: return last_error();
        }
    }
}

std::error_code hold(int fd, int how) {
    const base::ErrorOr<Lock> locked = lock(fd, how);
    if (!locked.ok()) return locked.error();
    if (locked.value() == Lock::held) return {EWOULDBLOCK, std::generic_category()};
    return {};
}

int exchange(int folder, const std::string& a, const std::string& b) {
    return ::renameat2(folder, a.c_str(), folder, b.c_str(), RENAME_EXCHANGE);
}

std::error_code rename_to_free_name(int folder, const std::string& from, const std::string& to) {
    if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (!lacks_rename_flags(errno)) return last_error();
    // No rename that keeps a file at the name: the name must be free a
    // moment before a plain one.
    struct stat st;
    if (::fstatat(folder, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return std::make_error_code(std::errc::file_exists);
    if (errno != ENOENT) return last_error();
    return ::renameat(folder, from.c_str(), folder, to.c_str()) == 0 ? std::error_code{}
                                                                     : last_error();
}

std::error_code copy_attributes(int from, int to) {
    std::vector<char> names;
    if (const std::error_code error = attribute_names(from, names)) return error;
    std::vector<char> value;
    for (std::size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
        const char* attribute = names.data() + at;
        ssize_t size = ::fgetxattr(from, attribute, nullptr, 0);
        if (size < 0) return last_error();
        value.resize(static_cast<std::size_t>(size));
        size = ::fgetxattr(from, attribute, value.data(), value.size());
        if (size < 0) return last_error();
        if (::fsetxattr(to, attribute, value.data(), static_cast<std::size_t>(size), 0) != 0)
            return last_error();
    }
    return {};
}

}  // namespace platform::posix
