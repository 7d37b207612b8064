// The POSIX platform layer (Linux). This file holds only code for POSIX
// systems; its twin for Windows is platform_win32.cpp.
//
// Stand-ins for what the run takes from Windows:
//  - the executable's path is /proc/self/exe; arguments arrive split;
//  - the default code page is the C library's locale: a UTF-8 codeset is
//    UTF-8, the C/POSIX locale maps each byte to one character and back, and
//    any other codeset goes through iconv (transliteration for best fit,
//    "?" as the default character); standard output uses the same codeset;
//  - the anchor comparison folds ASCII letters only;
//  - full paths are made lexically, against the current directory;
//  - share modes are advisory locks: a load holds a shared one, a save an
//    exclusive one, so that saves and loads exclude each other as on
//    Windows (programs that take no locks are not held back).
#include "codec/line_breaks.h"
#include "platform/code_page.h"
#include "platform/error_text_trim.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/report.h"
#include "platform/posix/error_rules.h"

#include <fcntl.h>
#include <stdio.h>
#include <iconv.h>
#include <langinfo.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace platform {

namespace posix {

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

bool lacks_proc(int error) { return error == ENOENT; }

}  // namespace posix

namespace {

int g_argc = 0;
char** g_argv = nullptr;
bool g_stdout_missing = false;
bool g_stderr_missing = false;
AnsiKind g_ansi_kind = AnsiKind::bytes;
std::string g_codeset;

std::error_code last_error() { return {errno, std::generic_category()}; }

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

[[nodiscard]] std::error_code write_all(int fd, const char* data, std::size_t size) {
    return transfer_all(::write, fd, data, size);
}

std::int64_t nanoseconds(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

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

// Takes an advisory lock (LOCK_SH or LOCK_EX) without waiting. A lock that
// another process holds is EWOULDBLOCK; a file system without locks (some
// network ones) counts as locked, since there is nothing to take, and
// `no_locks` tells so where asked.
std::error_code lock(int fd, int how, bool* no_locks = nullptr) {
    if (no_locks) *no_locks = false;
    for (;;) {
        if (::flock(fd, how | LOCK_NB) == 0) return {};
        if (errno == EINTR) continue;
        switch (posix::lock_refusal(errno)) {
        case posix::LockRefusal::held:
        case posix::LockRefusal::failed: return last_error();
        case posix::LockRefusal::no_locks:
            if (no_locks) *no_locks = true;
            return {};
        }
    }
}

// Exchanges two names in one step; EINVAL, ENOSYS or EOPNOTSUPP where the
// file system or the kernel can't.
int exchange(int folder, const std::string& a, const std::string& b) {
    return ::renameat2(folder, a.c_str(), folder, b.c_str(), RENAME_EXCHANGE);
}

std::string normalized_codeset(const char* name) {
    std::string result;
    for (const char* p = name; *p; ++p) {
        if (*p == '-' || *p == '_') continue;
        result.push_back(static_cast<char>(*p >= 'a' && *p <= 'z' ? *p - 'a' + 'A' : *p));
    }
    return result;
}

AnsiKind kind_of_codeset(const std::string& codeset) {
    const std::string name = normalized_codeset(codeset.c_str());
    if (name == "UTF8") return AnsiKind::utf8;
    if (name == "ANSIX3.41968" || name == "ASCII" || name == "USASCII" || name == "646")
        return AnsiKind::bytes;
    return AnsiKind::converter;
}

// The two converters of the locale's codeset, opened on first use.
iconv_t converter(bool to_unicode) {
    static iconv_t decoder = reinterpret_cast<iconv_t>(-1);
    static iconv_t encoder = reinterpret_cast<iconv_t>(-1);
    iconv_t& cd = to_unicode ? decoder : encoder;
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        cd = to_unicode ? iconv_open("UTF-16LE", g_codeset.c_str())
                        : iconv_open((g_codeset + "//TRANSLIT").c_str(), "UTF-16LE");
    } else {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
    }
    return cd;
}

}  // namespace

void start(int argc, char** argv) {
    g_argc = argc;
    g_argv = argv;

    // A standard descriptor that is closed gets /dev/null, so that no file
    // the run opens later can take its number; the report then knows it had
    // no standard output.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (fd == 1) g_stdout_missing = true;
        if (fd == 2) g_stderr_missing = true;
        int reserved = ::open("/dev/null", O_RDWR);
        if (reserved < 0) reserved = ::open("/", O_RDONLY | O_DIRECTORY);
        if (reserved >= 0 && reserved != fd) ::close(reserved);
    }

    // A closed pipe or a file-size limit must fail the write that meets it,
    // not kill the process half-way through a save.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    std::setlocale(LC_ALL, "");
    g_codeset = nl_langinfo(CODESET);
    g_ansi_kind = kind_of_codeset(g_codeset);
}

std::error_code executable_path(std::string& path) {
    static const char self[] = "/proc/self/exe";
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        const ssize_t n = ::readlink(self, buffer.data(), buffer.size());
        if (n < 0) {
            path = self;
            return last_error();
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

std::string ExtractFilePath(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string{} : path.substr(0, slash + 1);
}

std::string extract_file_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void BytesRelease::operator()(char* data) const noexcept {
    if (mapped) ::munmap(data, mapped);
    else delete[] data;
}

Bytes allocate_bytes(std::size_t size) {
    // Buffers from 2 MiB up are whole large pages of their own.
    constexpr std::size_t kLargePage = std::size_t{2} << 20;
    Bytes bytes;
    bytes.size = size;
    if (size < kLargePage) {
        bytes.data = std::unique_ptr<char[], BytesRelease>(new char[size]);
        return bytes;
    }
    const std::size_t length = (size + kLargePage - 1) / kLargePage * kLargePage;
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Advice only, each fine if refused (older kernels lack the second):
    // large pages, faulted in by the kernel in one go rather than one fault
    // at a time as the read fills them.
#if defined(MADV_HUGEPAGE)
    (void)::madvise(p, length, MADV_HUGEPAGE);
#endif
#if defined(MADV_POPULATE_WRITE)
    (void)::madvise(p, length, MADV_POPULATE_WRITE);
#endif
    bytes.data = std::unique_ptr<char[], BytesRelease>(static_cast<char*>(p), BytesRelease{length});
    return bytes;
}

namespace {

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

// Gives `to` each extended attribute of `from`: its access control lists,
// its security labels, the user's own, and the trusted ones that root
// sees. One that can't be set is an error: the file would lose it.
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

// The save's and the existence test's primitives, over POSIX calls.
class PosixFileSystem final : public FileSystem {
public:
    std::error_code open_in_place(const std::string& path, File& file) override {
        // O_NONBLOCK: a FIFO opens at once; the flag is dropped again so that
        // writes to a device or a FIFO wait as usual.
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return last_error();
        (void)::fcntl(fd, F_SETFL, 0);
        // An exclusive advisory lock stands in for Windows' exclusive open:
        // two saves of one file take turns, and a load (which takes a shared
        // lock) can't read it half-written. How long to wait for a lock held
        // elsewhere is the save's to decide.
        if (const std::error_code error = lock(fd, LOCK_EX)) {
            ::close(fd);
            return error;
        }
        file.native = fd;
        return {};
    }

    std::error_code identify(File file, FileInfo& info) override {
        struct stat st;
        if (::fstat(fd(file), &st) != 0) return last_error();
        info = info_of(st);
        return {};
    }

    std::error_code open_folder(const std::string& path, Folder& folder) override {
        const int descriptor =
            ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (descriptor < 0) return last_error();
        struct stat st;
        if (::fstat(descriptor, &st) != 0) {
            const std::error_code error = last_error();
            ::close(descriptor);
            return error;
        }
        folder.native = descriptor;
        folder.path = path;
        folder.inode = static_cast<std::uint64_t>(st.st_ino);
        return {};
    }

    void close_folder(Folder& folder) override {
        if (folder.native >= 0) ::close(dir(folder));
        folder.native = -1;
    }

    std::error_code identify_entry(const Folder& folder, const std::string& name,
                                   FileInfo& info) override {
        struct stat st;
        if (::fstatat(dir(folder), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
        info = info_of(st);
        return {};
    }

    std::error_code open_to_check(const Folder& folder, const std::string& name,
                                  File& file) override {
        // No lock: the save holds the target's own exclusive lock, which a
        // second open of the same file would meet.
        const int descriptor = ::openat(dir(folder), name.c_str(),
                                        O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
        if (descriptor < 0) return last_error();
        file.native = descriptor;
        return {};
    }

    std::error_code real_path(const std::string& path, File, std::string& real) override {
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (!resolved) return last_error();
        real = resolved;
        std::free(resolved);
        return {};
    }

    bool keeps_target_open_while_replacing() const override { return true; }

    std::error_code create_temp(const Folder& folder, const std::string& part, TempKind,
                                File& file, std::string& entry) override {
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
        if (const std::error_code error = lock(fd.get(), LOCK_EX)) {
            if (!named.empty()) ::unlinkat(dir(folder), named.c_str(), 0);
            return error;
        }
        file.native = fd.release();
        entry = std::move(named);
        return {};
    }

    std::error_code name_temp(File file, const Folder& folder, const std::string& whole, TempKind,
                              std::string& entry) override {
        if (!entry.empty()) {
            // Named as not whole yet: renamed, never over another file.
            if (::renameat2(dir(folder), entry.c_str(), dir(folder), whole.c_str(),
                            RENAME_NOREPLACE) != 0)
                return last_error();
            entry = whole;
            return {};
        }
        // Through /proc, which any user may link from; where /proc is
        // missing, by the descriptor itself, which needs privilege. A link
        // never replaces a file that has the name.
        const std::string self = "/proc/self/fd/" + std::to_string(fd(file));
        int done = ::linkat(AT_FDCWD, self.c_str(), dir(folder), whole.c_str(), AT_SYMLINK_FOLLOW);
        if (done != 0 && posix::lacks_proc(errno))
            done = ::linkat(fd(file), "", dir(folder), whole.c_str(), AT_EMPTY_PATH);
        if (done != 0) return last_error();
        entry = whole;
        return {};
    }

    std::string temp_folder() override {
        const char* dir = std::getenv("TMPDIR");
        std::string folder = dir && dir[0] == '/' ? dir : "/tmp";
        if (folder.back() != '/') folder += '/';
        return folder;
    }

    std::error_code take_owner_and_mode(File temp, File target, const FileInfo& info) override {
        // The owner first: changing it may clear the set-user-ID and
        // set-group-ID bits, which the mode then sets again.
        if ((info.user != ::geteuid() || info.group != ::getegid()) &&
            ::fchown(fd(temp), info.user, info.group) != 0)
            return last_error();
        if (::fchmod(fd(temp), info.mode) != 0) return last_error();
        return target.is_open() ? copy_attributes(fd(target), fd(temp)) : std::error_code{};
    }

    std::error_code flush(File file) override {
        // The whole record too, not the data alone: the owner, mode and
        // attributes a temp file took must survive with its content.
        return ::fsync(fd(file)) == 0 ? std::error_code{} : last_error();
    }

    void start_flush(File file) override {
        // Write-out of every dirty page of the file begins now, while the
        // save goes on; nothing is waited for, and nothing is promised
        // (fsync gives the promise).
        (void)::sync_file_range(fd(file), 0, 0, SYNC_FILE_RANGE_WRITE);
    }

    std::error_code flush_folder(const Folder& folder) override {
        if (::fsync(dir(folder)) == 0) return {};
        // A file system that can't flush a folder keeps its names itself.
        return errno == EINVAL || errno == EROFS ? std::error_code{} : last_error();
    }

    std::error_code claim(const Folder& folder, const std::string& entry, File& file) override {
        Descriptor claimed(::openat(dir(folder), entry.c_str(),
                                    O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
        if (claimed.get() < 0) return last_error();
        // Only a lock taken for real tells that the file's run is gone.
        bool no_locks = false;
        if (const std::error_code error = lock(claimed.get(), LOCK_EX, &no_locks)) return error;
        if (no_locks) return {ENOLCK, std::generic_category()};
        file.native = claimed.release();
        return {};
    }

    std::error_code write(File file, const char* data, std::size_t size) override {
        return write_all(fd(file), data, size);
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

    std::error_code rewind(File file) override {
        return ::lseek(fd(file), 0, SEEK_SET) == 0 ? std::error_code{} : last_error();
    }

    std::error_code set_size(File file, std::uint64_t size) override {
        return ::ftruncate(fd(file), static_cast<off_t>(size)) == 0 ? std::error_code{} : last_error();
    }

    std::error_code truncate(File file) override {
        const off_t end = ::lseek(fd(file), 0, SEEK_CUR);
        if (end < 0 || ::ftruncate(fd(file), end) != 0) return last_error();
        return {};
    }

    std::error_code close(File& file) override {
        // Never retried: on Linux the descriptor is gone after the first
        // call, whatever it returns.
        const int descriptor = fd(file);
        file.native = -1;
        return ::close(descriptor) != 0 ? last_error() : std::error_code{};
    }

    ReadResult open_to_read(const std::string& path, std::uint64_t limit, File& file,
                            FileInfo& read) override {
        // O_NONBLOCK: a FIFO with no writer opens at once instead of waiting.
        Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (fd.get() < 0) return {ReadStage::open, last_error()};
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return {ReadStage::open, last_error()};
        if (S_ISDIR(st.st_mode))
            return {ReadStage::open, std::make_error_code(std::errc::is_a_directory)};
        read = info_of(st);
        if (read.size >= limit) return {ReadStage::too_large, {}};
        // A shared lock while the file is read stands in for Windows' read
        // sharing: a save holding the file makes the load fail at once.
        if (read.regular) {
            if (const std::error_code error = lock(fd.get(), LOCK_SH))
                return {ReadStage::open, error};
        }
        // Read from start to end: advice only.
        (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        file.native = fd.release();
        return {};
    }

    PutResult put_in_place(const Folder& folder, const std::string& temp, const std::string& target,
                           const std::string&, std::string& replaced) override {
        // An exchange keeps the replaced file, under the temp file's name.
        // Without an exchange nothing moves: a rename would drop the old
        // file before anyone could check it.
        replaced.clear();
        if (exchange(dir(folder), temp, target) != 0) return {PutStage::refused, last_error()};
        replaced = temp;
        return {};
    }

    std::error_code put_back(const Folder& folder, const std::string& replaced,
                             const std::string& target, const std::string&) override {
        // The replaced file went to the temp file's name: exchanged again,
        // the new content is there once more.
        return exchange(dir(folder), replaced, target) == 0 ? std::error_code{} : last_error();
    }

    std::error_code move_over(const Folder& folder, const std::string& from,
                              const std::string& to) override {
        return ::renameat2(dir(folder), from.c_str(), dir(folder), to.c_str(), RENAME_NOREPLACE) == 0
                   ? std::error_code{}
                   : last_error();
    }

    std::error_code remove(const Folder& folder, const std::string& name) override {
        return ::unlinkat(dir(folder), name.c_str(), 0) == 0 ? std::error_code{} : last_error();
    }

    bool is_transient(std::error_code error) const override { return is_lock_conflict(error); }

    bool is_lock_conflict(std::error_code error) const override {
        // ENOLCK: a file system without locks, where claim can't tell a
        // live run's file from a stray.
        return error.category() == std::generic_category() &&
               (error.value() == EWOULDBLOCK || error.value() == ENOLCK);
    }

    bool is_name_taken(std::error_code error) const override {
        return error.category() == std::generic_category() && error.value() == EEXIST;
    }

    std::uint32_t running_user() const override { return ::geteuid(); }

    void pause(unsigned milliseconds) override { ::usleep(milliseconds * 1000u); }

    std::error_code path_info(const std::string& path, PathInfo& info) override {
        // Links are followed, so the system never leaves one unfollowed.
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) return last_error();
        info.directory = S_ISDIR(st.st_mode);
        info.reparse_point = false;
        return {};
    }

    bool is_absent(std::error_code error) const override {
        const int e = error.value();
        return error.category() == std::generic_category() &&
               (e == ENOENT || e == ENOTDIR || e == ENAMETOOLONG);
    }

    std::error_code probe_open(const std::string& path) override {
        Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        return fd.get() < 0 ? last_error() : std::error_code{};
    }

    bool is_sharing_violation(std::error_code) const override { return false; }

    std::error_code find_entry(const std::string&, PathInfo& info) override {
        // No folder search stands in here: whatever kept stat from answering
        // (no permission to look, a loop of links) counts as an entry that
        // is not a folder, so that the load reports it.
        info = {};
        return {};
    }

private:
    static int fd(File file) { return static_cast<int>(file.native); }
    static int dir(const Folder& folder) { return static_cast<int>(folder.native); }
};

}  // namespace

FileSystem& file_system() {
    static PosixFileSystem system;
    return system;
}

AnsiKind ansi_kind() { return g_ansi_kind; }

bool ansi_decode(std::string_view bytes, std::u16string& text) {
    iconv_t cd = converter(true);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::string out(2 * bytes.size() + 16, '\0');
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    std::size_t used = 0;
    for (;;) {
        char* out_ptr = out.data() + used;
        std::size_t out_left = out.size() - used;
        const std::size_t r = iconv(cd, &in, &in_left, &out_ptr, &out_left);
        used = out.size() - out_left;
        if (r != static_cast<std::size_t>(-1)) {
            out_ptr = out.data() + used;
            if (iconv(cd, nullptr, nullptr, &out_ptr, &out_left) == static_cast<std::size_t>(-1))
                return false;
            used = out.size() - out_left;
            break;
        }
        if (errno != E2BIG) return false;  // EILSEQ or EINVAL: no mapping
        out.resize(out.size() * 2);
    }
    text.reserve(text.size() + used / 2);
    for (std::size_t i = 0; i + 1 < used; i += 2)
        text.push_back(static_cast<char16_t>(static_cast<unsigned char>(out[i]) |
                                             (static_cast<unsigned char>(out[i + 1]) << 8)));
    return true;
}

namespace {

// The bytes of the character that iconv could not convert at `in` (with
// `left` bytes of UTF-16LE left): one unit, or a whole surrogate pair.
std::size_t unconvertible_size(const char* in, std::size_t left) {
    if (left < 2) return left;
    const auto* p = reinterpret_cast<const unsigned char*>(in);
    const auto unit = [p](std::size_t at) {
        return codec::breaks::unit_at<codec::Form::utf16le>(p + at);
    };
    if (unit(0) < 0xD800 || unit(0) > 0xDBFF || left < 4) return 2;
    return unit(2) >= 0xDC00 && unit(2) <= 0xDFFF ? 4 : 2;
}

// Appends what iconv makes of the `left` bytes at `in` (or, with none, its
// closing shift sequence), a buffer at a time; stops at a character without
// a mapping, which is left at `in`.
bool convert_through(iconv_t cd, char*& in, std::size_t& left, std::string& bytes) {
    char buffer[1024];
    for (;;) {
        char* out = buffer;
        std::size_t out_left = sizeof buffer;
        const std::size_t r = iconv(cd, left ? &in : nullptr, &left, &out, &out_left);
        const int error = errno;
        bytes.append(buffer, sizeof buffer - out_left);
        if (r != static_cast<std::size_t>(-1)) return true;
        if (error != E2BIG) return false;
    }
}

}  // namespace

void ansi_encode(std::u16string_view text, std::string& bytes) {
    iconv_t cd = converter(false);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        for (const char16_t u : text) bytes.push_back(u < 0x80 ? static_cast<char>(u) : '?');
        return;
    }
    std::string units;
    units.reserve(2 * text.size());
    for (const char16_t u : text) {
        units.push_back(static_cast<char>(u & 0xFF));
        units.push_back(static_cast<char>(u >> 8));
    }
    char* in = units.data();
    std::size_t left = units.size();
    while (!convert_through(cd, in, left, bytes)) {
        // A character without even a best fit, or an unpaired surrogate:
        // the default character stands for it.
        bytes.push_back('?');
        const std::size_t skip = unconvertible_size(in, left);
        in += skip;
        left -= skip;
    }
}

bool same_text_ignoring_case(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    const auto fold = [](char16_t c) -> char16_t { return c >= u'A' && c <= u'Z' ? c + 32 : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

bool beyond_ascii_never_equals_ascii() { return true; }

std::string full_path(const std::string& path) {
    if (path.empty()) return {};
    std::string combined;
    if (path.front() != '/') {
        std::vector<char> cwd(PATH_MAX);
        while (!::getcwd(cwd.data(), cwd.size())) {
            if (errno != ERANGE) return path;
            cwd.resize(cwd.size() * 2);
        }
        combined = cwd.data();
        combined += '/';
    }
    combined += path;

    std::vector<std::string_view> parts;
    std::string_view rest = combined;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string result;
    for (const std::string_view part : parts) {
        result += '/';
        result += part;
    }
    if (result.empty() || path.back() == '/') result += '/';
    return result;
}

std::string file_call_path(const std::string& path) { return path; }

std::string error_text(std::error_code code) {
    if (!code) return {};
    return trimmed_error_text(std::strerror(code.value()));
}

std::error_code write_report(std::string_view text) {
    if (g_stdout_missing) return {kOutputNotOpen, std::generic_category()};
    return write_all(STDOUT_FILENO, text.data(), text.size());
}

void write_last_resort_report(std::string_view report) {
    if (!g_stderr_missing) (void)write_all(STDERR_FILENO, report.data(), report.size());
}

}  // namespace platform
