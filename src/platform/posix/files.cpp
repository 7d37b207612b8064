// The POSIX file primitives of files.h, over POSIX calls and in the order
// the header declares them; what they build on is in file_calls.cpp.
//
// Share modes are advisory locks: a load holds a shared one, a save an
// exclusive one, so that saves and loads exclude each other as on Windows
// (programs that take no locks are not held back).
#include "platform/files.h"

#include "platform/posix/error_rules.h"
#include "platform/posix/posix.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace platform {

namespace posix {

namespace {

// The save's and the existence test's primitives, over POSIX calls.
class PosixFileSystem final : public FileSystem {
public:
    // ---- By path: the target of a load or a save ----------------------------
    ReadResult open_to_read(const std::string& path, std::uint64_t limit) override {
        // O_NONBLOCK: a FIFO with no writer opens at once instead of waiting.
        Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (fd.get() < 0) return ReadResult::refused(last_error());
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return ReadResult::refused(last_error());
        if (S_ISDIR(st.st_mode))
            return ReadResult::refused(std::make_error_code(std::errc::is_a_directory));
        const FileInfo read = info_of(st);
        if (read.size >= limit) return ReadResult::too_large(read);
        // A shared lock while the file is read stands in for Windows' read
        // sharing: a save holding the file makes the load fail at once.
        if (read.regular) {
            if (const std::error_code error = hold(fd.get(), LOCK_SH))
                return ReadResult::refused(error);
        }
        // Read from start to end: advice only.
        (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        return ReadResult::opened(File{fd.release()}, read);
    }

    base::ErrorOr<File> open_in_place(const std::string& path) override {
        // O_NONBLOCK: a FIFO opens at once; the flag is dropped again so that
        // writes to a device or a FIFO wait as usual.
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return last_error();
        (void)::fcntl(fd, F_SETFL, 0);
        // An exclusive advisory lock stands in for Windows' exclusive open:
        // two saves of one file take turns, and a load (which takes a shared
        // lock) can't read it half-written. How long to wait for a lock held
        // elsewhere is the save's to decide.
        if (const std::error_code error = hold(fd, LOCK_EX)) {
            ::close(fd);
            return error;
        }
        return File{fd};
    }

    base::ErrorOr<std::string> real_path(const std::string& path, File) override {
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (!resolved) return last_error();
        std::string real = resolved;
        std::free(resolved);
        return real;
    }

    // ---- Folders ------------------------------------------------------------
    base::ErrorOr<Folder> open_folder(const std::string& path) override {
        const int descriptor =
            ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (descriptor < 0) return last_error();
        return Folder{descriptor, path};
    }

    void close_folder(Folder& folder) override {
        if (folder.native >= 0) ::close(dir(folder));
        folder.native = -1;
    }

    std::error_code flush_folder(const Folder& folder) override {
        if (::fsync(dir(folder)) == 0) return {};
        // A file system that can't flush a folder keeps its names itself.
        return errno == EINVAL || errno == EROFS ? std::error_code{} : last_error();
    }

    std::string temp_folder() override {
        const char* dir = std::getenv("TMPDIR");
        std::string folder = dir && dir[0] == '/' ? dir : "/tmp";
        if (folder.back() != '/') folder += '/';
        return folder;
    }

    // ---- By name in a folder ------------------------------------------------
    base::ErrorOr<FileInfo> identify_entry(const Folder& folder, const std::string& name) override {
        struct stat st;
        if (::fstatat(dir(folder), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return last_error();
        return info_of(st);
    }

    base::ErrorOr<File> open_to_check(const Folder& folder, const std::string& name) override {
        // No lock: the save holds the target's own exclusive lock, which a
        // second open of the same file would meet.
        const int descriptor = ::openat(dir(folder), name.c_str(),
                                        O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
        if (descriptor < 0) return last_error();
        return File{descriptor};
    }

    base::ErrorOr<TempMade> create_temp(const Folder& folder, const std::string& part,
                                        TempKind) override {
        // Unnamed first (O_TMPFILE, mode 0600): a run killed before
        // name_temp leaves nothing. Kernels and file systems without it
        // get a file named as not whole yet.
        Descriptor fd(::openat(dir(folder), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        std::string named;
        if (fd.get() < 0) {
            if (!posix::lacks_unnamed_files(errno)) return last_error();
            fd.reset(::openat(dir(folder), part.c_str(),
                              O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
            if (fd.get() < 0) return last_error();
            named = part;
        }
        // Held for as long as the file exists in this run's hands: a later
        // run that finds it named takes it for a stray only once the lock
        // is free.
        if (const std::error_code error = hold(fd.get(), LOCK_EX)) {
            if (!named.empty()) ::unlinkat(dir(folder), named.c_str(), 0);
            return error;
        }
        return TempMade{File{fd.release()}, std::move(named)};
    }

    std::error_code name_temp(File file, const Folder& folder, const std::string& entry,
                              const std::string& whole) override {
        // Named as not whole yet: renamed, never over another file.
        if (!entry.empty()) return rename_to_free_name(dir(folder), entry, whole);
        // Through /proc, which any user may link from; where /proc is
        // missing, by the descriptor itself, which needs privilege. A link
        // never replaces a file that has the name.
        const std::string self = "/proc/self/fd/" + std::to_string(fd(file));
        int done = ::linkat(AT_FDCWD, self.c_str(), dir(folder), whole.c_str(), AT_SYMLINK_FOLLOW);
        if (done != 0 && posix::lacks_proc(errno))
            done = ::linkat(fd(file), "", dir(folder), whole.c_str(), AT_EMPTY_PATH);
        return done != 0 ? last_error() : std::error_code{};
    }

    base::ErrorOr<File> claim(const Folder& folder, const std::string& entry) override {
        Descriptor claimed(::openat(dir(folder), entry.c_str(),
                                    O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
        if (claimed.get() < 0) return last_error();
        // Only a lock taken for real tells that the file's run is gone;
        // on a file system without locks, nothing does.
        const base::ErrorOr<Lock> locked = lock(claimed.get(), LOCK_EX);
        if (!locked.ok()) return locked.error();
        switch (locked.value()) {
        case Lock::taken: break;
        case Lock::held: return std::error_code(EWOULDBLOCK, std::generic_category());
        case Lock::no_locks: return std::error_code(ENOLCK, std::generic_category());
        }
        return File{claimed.release()};
    }

    bool keeps_target_open_while_replacing() const override { return true; }

    PutResult put_in_place(const Folder& folder, const std::string& temp, const std::string& target,
                           const std::string&) override {
        // An exchange keeps the replaced file, under the temp file's name.
        // Without an exchange nothing moves: a rename would drop the old
        // file before anyone could check it.
        if (exchange(dir(folder), temp, target) != 0) return {PutStage::refused, last_error(), {}};
        return {PutStage::ok, {}, temp};
    }

    std::error_code put_back(const Folder& folder, const std::string& replaced,
                             const std::string& target, const std::string&) override {
        // The replaced file went to the temp file's name: exchanged again,
        // the new content is there once more.
        return exchange(dir(folder), replaced, target) == 0 ? std::error_code{} : last_error();
    }

    std::error_code rename_over(const Folder& folder, const std::string& temp,
                                const std::string& target) override {
        return ::renameat(dir(folder), temp.c_str(), dir(folder), target.c_str()) == 0
                   ? std::error_code{}
                   : last_error();
    }

    std::error_code move_over(const Folder& folder, const std::string& from,
                              const std::string& to) override {
        return rename_to_free_name(dir(folder), from, to);
    }

    std::error_code remove(const Folder& folder, const std::string& name) override {
        return ::unlinkat(dir(folder), name.c_str(), 0) == 0 ? std::error_code{} : last_error();
    }

    // ---- On an open file ----------------------------------------------------
    base::ErrorOr<FileInfo> identify(File file) override {
        struct stat st;
        if (::fstat(fd(file), &st) != 0) return last_error();
        return info_of(st);
    }

    std::error_code read_at(File file, std::uint64_t offset, char* data,
                            std::size_t size) override {
        const auto at = [offset](int descriptor, char* to, std::size_t n) mutable {
            const ssize_t got = ::pread(descriptor, to, n, static_cast<off_t>(offset));
            if (got > 0) offset += static_cast<std::uint64_t>(got);
            return got;
        };
        return transfer_all(at, fd(file), data, size);
    }

    std::error_code write(File file, const char* data, std::size_t size) override {
        return write_all(fd(file), data, size);
    }

    std::error_code rewind(File file) override {
        return ::lseek(fd(file), 0, SEEK_SET) == 0 ? std::error_code{} : last_error();
    }

    std::error_code truncate(File file) override {
        const off_t end = ::lseek(fd(file), 0, SEEK_CUR);
        if (end < 0 || ::ftruncate(fd(file), end) != 0) return last_error();
        return {};
    }

    std::error_code set_size(File file, std::uint64_t size) override {
        return ::ftruncate(fd(file), static_cast<off_t>(size)) == 0 ? std::error_code{}
                                                                    : last_error();
    }

    std::error_code take_owner_and_mode(File temp, File target, const FileInfo& info) override {
        // The owner first: changing it may clear the set-user-ID and
        // set-group-ID bits, which the mode then sets again.
        if ((info.user != ::geteuid() || info.group != ::getegid()) &&
            ::fchown(fd(temp), info.user, info.group) != 0)
            return last_error();
        if (::fchmod(fd(temp), info.mode) != 0 && !lacks_modes(errno)) return last_error();
        return target.is_open() ? copy_attributes(fd(target), fd(temp)) : std::error_code{};
    }

    void start_flush(File file) override {
        // Write-out of every dirty page of the file begins now, while the
        // save goes on; nothing is waited for, and nothing is promised
        // (fsync gives the promise).
        (void)::sync_file_range(fd(file), 0, 0, SYNC_FILE_RANGE_WRITE);
    }

    std::error_code flush(File file) override {
        // The whole record too, not the data alone: the owner, mode and
        // attributes a temp file took must survive with its content.
        return ::fsync(fd(file)) == 0 ? std::error_code{} : last_error();
    }

    std::error_code close(File& file) override {
        // Never retried: on Linux the descriptor is gone after the first
        // call, whatever it returns.
        const int descriptor = fd(file);
        file.native = -1;
        return ::close(descriptor) != 0 ? last_error() : std::error_code{};
    }

    // ---- Errors: what a refusal means ---------------------------------------
    bool is_transient(std::error_code error) const override { return is_lock_conflict(error); }

    bool is_lock_conflict(std::error_code error) const override {
        return error.category() == std::generic_category() && error.value() == EWOULDBLOCK;
    }

    bool is_name_taken(std::error_code error) const override {
        return error.category() == std::generic_category() && error.value() == EEXIST;
    }

    bool is_absent(std::error_code error) const override {
        const int e = error.value();
        return error.category() == std::generic_category() &&
               (e == ENOENT || e == ENOTDIR || e == ENAMETOOLONG);
    }

    bool is_sharing_violation(std::error_code) const override { return false; }

    bool is_unsupported(std::error_code error) const override {
        return error.category() == std::generic_category() && lacks_rename_flags(error.value());
    }

    // ---- The running process ------------------------------------------------
    std::uint32_t running_user() const override { return ::geteuid(); }

    void pause(unsigned milliseconds) override { ::usleep(milliseconds * 1000u); }

    // ---- The existence test -------------------------------------------------
    base::ErrorOr<PathInfo> path_info(const std::string& path) override {
        // Links are followed, so the system never leaves one unfollowed.
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) return last_error();
        return PathInfo{.directory = S_ISDIR(st.st_mode), .reparse_point = false};
    }

    std::error_code probe_open(const std::string& path) override {
        Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        return fd.get() < 0 ? last_error() : std::error_code{};
    }

    base::ErrorOr<PathInfo> find_entry(const std::string&) override {
        // No folder search stands in here: whatever kept stat from answering
        // (no permission to look, a loop of links) counts as an entry that
        // is not a folder, so that the load reports it.
        return PathInfo{};
    }

private:
    static int fd(File file) { return static_cast<int>(file.native); }
    static int dir(const Folder& folder) { return static_cast<int>(folder.native); }
};

}  // namespace

}  // namespace posix

FileSystem& file_system() {
    static posix::PosixFileSystem system;
    return system;
}

}  // namespace platform
