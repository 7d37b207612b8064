// The POSIX platform layer's lexical helpers: full paths for messages, the
// folder part of the executable's path, the anchor comparison and the
// trimming of system texts; and how it reads the errors of its calls.
#include "platform/code_page.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/report.h"
#include "platform/posix/error_rules.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string>
#include <system_error>
#include <unistd.h>

TEST(FullPath, ResolvesDotsLexicallyAgainstTheCurrentDirectory) {
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    const std::string here = cwd;
    const std::string parent = here.substr(0, here.rfind('/'));
    struct Case {
        std::string path;
        std::string full;
    };
    const Case cases[] = {
        {"", ""},
        {"Info.plist", here + "/Info.plist"},
        {"./a/../b.plist", here + "/b.plist"},
        {"../x", (parent.empty() ? "" : parent) + "/x"},
        {"/a//b/./c", "/a/b/c"},
        {"/a/b/", "/a/b/"},
        {"/..", "/"},
        {"/../../x", "/x"},
        {"/", "/"},
        {"/no/such/dir/../file", "/no/such/file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(platform::full_path(c.path), c.full);
    }
}

TEST(ExtractFilePath, KeepsEverythingUpToTheLastSlash) {
    EXPECT_EQ(platform::extract_file_path("/usr/local/bin/Quorvel"), "/usr/local/bin/");
    EXPECT_EQ(platform::extract_file_path("/Quorvel"), "/");
    EXPECT_EQ(platform::extract_file_path("Quorvel"), "");
    EXPECT_EQ(platform::extract_file_path("dir\\Quorvel"), "");
    EXPECT_EQ(platform::extract_file_name("/usr/bin/Quorvel"), "Quorvel");
}

// The whole-string rule both systems share is tested with the anchor
// comparison; here, what is this system's own.
TEST(SameTextIgnoringCase, FoldsAsciiLettersOnly) {
    // U+0130 and U+0131 fold to i only under Turkish rules, which are not used.
    EXPECT_FALSE(platform::same_text_ignoring_case(u"</pl\u0130st>", u"</plist>"));
    EXPECT_FALSE(platform::same_text_ignoring_case(u"</pl\u0131st>", u"</plist>"));
    // '[' is 'Z' + 1: only letters fold.
    EXPECT_FALSE(platform::same_text_ignoring_case(u"[", u"{"));
}

TEST(ErrorText, IsTheSystemTextWithoutTrailingFullStopsOrSpaces) {
    EXPECT_EQ(platform::error_text(std::error_code(ENOENT, std::generic_category())),
              "No such file or directory");
    EXPECT_EQ(platform::error_text(std::error_code(EACCES, std::generic_category())),
              "Permission denied");
    EXPECT_EQ(platform::error_text({}), "");
}

// Which refusals the save waits a moment for: a lock another process holds,
// and nothing else (POSIX has no scanner holding files for a moment).
TEST(FileSystem, WaitsOnlyForALockHeldElsewhere) {
    platform::FileSystem& fs = platform::file_system();
    const std::error_code locked(EWOULDBLOCK, std::generic_category());
    EXPECT_TRUE(fs.is_lock_conflict(locked));
    EXPECT_TRUE(fs.is_transient(locked));
    for (const int e : {EACCES, ENOENT, ENOSPC, EIO, EROFS}) {
        SCOPED_TRACE(e);
        EXPECT_FALSE(fs.is_lock_conflict(std::error_code(e, std::generic_category())));
        EXPECT_FALSE(fs.is_transient(std::error_code(e, std::generic_category())));
    }
}

// How the file primitives read a refused call, error by error: the errors
// no real file system here gives on demand.
TEST(ErrorRules, EachRefusalMeansWhatTheCallsManualSays) {
    using platform::posix::LockRefusal;
    struct Row {
        int error;
        LockRefusal lock;
        bool no_unnamed_files;
        bool no_proc;
        bool no_rename_flags;
        bool no_modes;
    };
    const Row rows[] = {
        // A lock another open file holds is a conflict to wait for; a file
        // system that has no locks (ENOLCK from a network one) is not.
        {EWOULDBLOCK, LockRefusal::held, false, false, false, false},
        {ENOLCK, LockRefusal::no_locks, false, false, false, false},
        // EINVAL: no locks, no unnamed files, no rename flags (FUSE ones).
        {EINVAL, LockRefusal::no_locks, true, false, true, false},
        {EOPNOTSUPP, LockRefusal::no_locks, true, false, true, true},
        // A kernel from before unnamed files.
        {EISDIR, LockRefusal::failed, true, false, false, false},
        // A kernel from before renameat2; a file system that keeps no
        // modes (FAT).
        {ENOSYS, LockRefusal::failed, false, false, true, true},
        // No /proc to link an unnamed file from.
        {ENOENT, LockRefusal::failed, false, true, false, false},
        // Real refusals, which no fallback gets around: a temp file that
        // can't take the owner (EPERM) must not lose it quietly.
        {EACCES, LockRefusal::failed, false, false, false, false},
        {EPERM, LockRefusal::failed, false, false, false, false},
        {ENOSPC, LockRefusal::failed, false, false, false, false},
        {EROFS, LockRefusal::failed, false, false, false, false},
        {EXDEV, LockRefusal::failed, false, false, false, false},
        {EIO, LockRefusal::failed, false, false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(platform::error_text(std::error_code(row.error, std::generic_category())));
        EXPECT_EQ(platform::posix::lock_refusal(row.error), row.lock);
        EXPECT_EQ(platform::posix::lacks_unnamed_files(row.error), row.no_unnamed_files);
        EXPECT_EQ(platform::posix::lacks_proc(row.error), row.no_proc);
        EXPECT_EQ(platform::posix::lacks_rename_flags(row.error), row.no_rename_flags);
        EXPECT_EQ(platform::posix::lacks_modes(row.error), row.no_modes);
        EXPECT_EQ(platform::file_system().is_unsupported(
                      std::error_code(row.error, std::generic_category())),
                  row.no_rename_flags);
    }
}
