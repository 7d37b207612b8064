// The Win32 platform layer's own helpers, run under Wine: the folder part of
// the executable's path, full paths, the anchor comparison, system texts and
// the existence test.
#include "run/file_exists.h"
#include "platform/code_page.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/report.h"
#include "save/safe_save.h"
#include "temp_folder.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace {

std::error_code win32_error(DWORD code) { return {static_cast<int>(code), std::system_category()}; }

// A folder of its own for one test, removed with all it holds.
using Folder = test_support::TempFolder;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The error an open of `path` for reading meets, sharing everything: a
// sharing violation while someone holds the file exclusively.
DWORD open_error(const std::string& path) {
    const HANDLE h = ::CreateFileW(std::filesystem::path(path).wstring().c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return ::GetLastError();
    ::CloseHandle(h);
    return ERROR_SUCCESS;
}

// "<folder>Info.plist.Quorvel-", six letters or digits, and `suffix`.
bool named_as_own(const std::string& path, const std::string& folder, const std::string& suffix) {
    const std::string prefix = folder + "Info.plist.Quorvel-";
    if (path.size() != prefix.size() + 6 + suffix.size() ||
        path.compare(0, prefix.size(), prefix) != 0 ||
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    return std::all_of(path.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                       path.begin() + static_cast<std::ptrdiff_t>(prefix.size() + 6),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// The six letters or digits after ".Quorvel-".
std::string tag_of(const std::string& path) {
    const std::size_t at = path.rfind(".Quorvel-");
    return at == std::string::npos ? std::string{} : path.substr(at + 9, 6);
}

}  // namespace

TEST(ExtractFilePath, KeepsEverythingUpToTheLastBackslashOrColon) {
    EXPECT_EQ(platform::ExtractFilePath("C:\\Program Files\\Quorvel.exe"), "C:\\Program Files\\");
    EXPECT_EQ(platform::ExtractFilePath("C:Quorvel.exe"), "C:");
    EXPECT_EQ(platform::ExtractFilePath("\\\\server\\share\\Quorvel.exe"), "\\\\server\\share\\");
    EXPECT_EQ(platform::ExtractFilePath("Quorvel.exe"), "");
    // A forward slash is not a separator here.
    EXPECT_EQ(platform::ExtractFilePath("tools/Quorvel.exe"), "");
    EXPECT_EQ(platform::extract_file_name("C:\\tools\\Quorvel.exe"), "Quorvel.exe");
    EXPECT_EQ(platform::extract_file_name("C:Quorvel.exe"), "Quorvel.exe");
}

TEST(ExecutablePath, IsTheFullPathOfTheRunningProgram) {
    std::string path;
    ASSERT_FALSE(platform::executable_path(path));
    EXPECT_EQ(platform::extract_file_name(path), "quorvel_unit_tests.exe");
    EXPECT_EQ(path.substr(1, 2), ":\\");
}

TEST(FullPath, ExpandsAgainstTheCurrentDirectory) {
    const std::string here = std::filesystem::current_path().string();
    const std::string drive = here.substr(0, 2);
    EXPECT_EQ(platform::full_path(""), "");
    EXPECT_EQ(platform::full_path("Info.plist"), here + "\\Info.plist");
    EXPECT_EQ(platform::full_path("a/../b.plist"), here + "\\b.plist");
    EXPECT_EQ(platform::full_path("\\x\\.\\y"), drive + "\\x\\y");
    EXPECT_EQ(platform::full_path("C:\\a\\b\\..\\c"), "C:\\a\\c");
    // Non-ASCII names go through unchanged, as UTF-8.
    EXPECT_EQ(platform::full_path("C:\\caf\xC3\xA9\\\xE4\xB8\xAD.plist"),
              "C:\\caf\xC3\xA9\\\xE4\xB8\xAD.plist");
}

// The whole-string rule both systems share is tested with the anchor
// comparison; here, what is this system's own.
TEST(SameTextIgnoringCase, IsTheUserLocalesComparison) {
    // Beyond ASCII, case folds as the locale says.
    EXPECT_TRUE(platform::same_text_ignoring_case(u"\u00C9t\u00C9", u"\u00E9t\u00E9"));
}

TEST(ErrorText, IsTheSystemTextWithoutTrailingFullStopsOrLineBreaks) {
    for (const DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION}) {
        SCOPED_TRACE(code);
        const std::string text = platform::error_text(win32_error(code));
        ASSERT_FALSE(text.empty());
        EXPECT_NE(text.back(), '.');
        EXPECT_GT(static_cast<unsigned char>(text.back()), 32);
    }
    EXPECT_EQ(platform::error_text({}), "");
    // A code the system has no text for gives none.
    EXPECT_EQ(platform::error_text(win32_error(0x2FFFFFFF)), "");
}

TEST(FileExists, IsTrueForFilesOnly) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("quorvel-exists-" + std::to_string(::GetCurrentProcessId()));
    std::filesystem::create_directories(dir / "sub");
    std::ofstream(dir / "file.txt") << "x";
    EXPECT_TRUE(FileExists((dir / "file.txt").string()));
    EXPECT_FALSE(FileExists((dir / "sub").string()));
    EXPECT_FALSE(FileExists((dir / "missing.txt").string()));
    EXPECT_FALSE(FileExists((dir / "no" / "such" / "file.txt").string()));
    EXPECT_FALSE(FileExists((dir / "bad<name>.txt").string()));
    EXPECT_FALSE(FileExists(""));
    // A file held open without any sharing still exists.
    const HANDLE held = ::CreateFileW((dir / "file.txt").wstring().c_str(), GENERIC_READ, 0,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(FileExists((dir / "file.txt").string()));
    ::CloseHandle(held);
    std::filesystem::remove_all(dir);
}

// Which refusals the save waits a moment for: another process holding the
// file (a sharing or lock violation, an access refused while a scanner has
// it), and only those; of them, the first open waits only for a holder.
TEST(FileSystem, TellsTransientRefusalsAndLockConflictsApart) {
    platform::FileSystem& fs = platform::file_system();
    struct Case {
        DWORD code;
        bool transient;
        bool lock_conflict;
    };
    const Case cases[] = {
        {ERROR_SHARING_VIOLATION, true, true}, {ERROR_LOCK_VIOLATION, true, true},
        {ERROR_ACCESS_DENIED, true, false},    {ERROR_FILE_NOT_FOUND, false, false},
        {ERROR_DISK_FULL, false, false},       {ERROR_WRITE_PROTECT, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(fs.is_transient(win32_error(c.code)), c.transient);
        EXPECT_EQ(fs.is_lock_conflict(win32_error(c.code)), c.lock_conflict);
    }
    // A C library number of the same value is not the system's.
    EXPECT_FALSE(fs.is_transient(std::error_code(ERROR_SHARING_VIOLATION, std::generic_category())));
}

TEST(SafeSave, AReplacedTargetKeepsItsAttributes) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("quorvel-attributes-" + std::to_string(::GetCurrentProcessId()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path target = dir / "Info.plist";
    std::ofstream(target, std::ios::binary) << "old";
    const DWORD attributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    ASSERT_TRUE(::SetFileAttributesW(target.wstring().c_str(), attributes));
    const DWORD before = ::GetFileAttributesW(target.wstring().c_str());
    const save::SaveResult result = save::replace_file(
        target.string(), [](io::ByteSink& sink, io::ByteSource&) { return sink.write("new", 3); });
    EXPECT_EQ(result.stage, save::SaveResult::Stage::ok);
    EXPECT_EQ(::GetFileAttributesW(target.wstring().c_str()), before);
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
    in.close();
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
    std::filesystem::remove_all(dir);
}

// Paths of any length: a full path from MAX_PATH - 12 (248) characters on
// goes to file calls in the extended form; shorter ones, extended ones and
// devices go as they are.
TEST(FileCallPath, GivesLongFullPathsTheExtendedFormAndLeavesTheRestAlone) {
    const auto name = [](std::size_t n) { return std::string(n, 'n'); };
    // "C:\" and a name: the full path's length is 3 + n.
    const auto drive = [&](std::size_t length) { return "C:\\" + name(length - 3); };
    const std::string here = std::filesystem::current_path().string();
    const std::string deep = "C:\\" + name(100) + "\\" + name(100) + "\\" + name(100);
    struct Case {
        const char* what;
        std::string path;
        std::string call;
    };
    const Case cases[] = {
        {"short", "C:\\tools\\Info.plist", "C:\\tools\\Info.plist"},
        {"short, with forward slashes and dots", "C:/tools/./x/../Info.plist",
         "C:/tools/./x/../Info.plist"},
        {"one below the limit", drive(247), drive(247)},
        {"at the limit", drive(248), "\\\\?\\" + drive(248)},
        {"at MAX_PATH", drive(260), "\\\\?\\" + drive(260)},
        {"past MAX_PATH", drive(261), "\\\\?\\" + drive(261)},
        {"deep", deep, "\\\\?\\" + deep},
        {"forward slashes become backslashes", "C:/" + name(100) + "/" + name(100) + "/" + name(100),
         "\\\\?\\" + deep},
        {"dots are resolved", "C:\\" + name(100) + "\\.\\x\\..\\" + name(100) + "\\" + name(100),
         "\\\\?\\" + deep},
        {"relative to the current folder", name(300), "\\\\?\\" + here + "\\" + name(300)},
        {"a share", "\\\\server\\share\\" + name(300), "\\\\?\\UNC\\server\\share\\" + name(300)},
        {"extended already", "\\\\?\\" + deep, "\\\\?\\" + deep},
        {"extended and short", "\\\\?\\C:\\x", "\\\\?\\C:\\x"},
        {"a device", "\\\\.\\pipe\\" + name(300), "\\\\.\\pipe\\" + name(300)},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(platform::file_call_path(c.path), c.call);
    }
    // Messages show the ordinary form.
    EXPECT_EQ(platform::full_path("\\\\?\\" + deep), deep);
    EXPECT_EQ(platform::full_path("\\\\?\\UNC\\server\\share\\x"), "\\\\server\\share\\x");
}

// A temp file is named as not whole at once, and keeps its handle, its tag
// and its exclusive hold when name_temp gives it its final name.
TEST(TempFile, IsRenamedFromPartToTmpOrBakThroughItsOpenHandle) {
    platform::FileSystem& fs = platform::file_system();
    Folder folder("temp-name");
    const std::string dir = folder.with_separator();
    platform::Folder held;
    ASSERT_FALSE(fs.open_folder(dir, held));
    using Kind = platform::TempKind;
    for (const auto& [kind, suffix] : {std::pair{Kind::content, std::string(".tmp")},
                                       std::pair{Kind::backup, std::string(".bak")}}) {
        SCOPED_TRACE(suffix);
        platform::File file;
        std::string entry;
        ASSERT_FALSE(fs.create_temp(held, "Info.plist", kind, file, entry));
        std::string path = dir + entry;
        EXPECT_TRUE(named_as_own(path, dir, ".part")) << path;
        EXPECT_EQ(open_error(path), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        ASSERT_FALSE(fs.write(file, "content", 7));

        const std::string part = path;
        ASSERT_FALSE(fs.name_temp(file, held, "Info.plist", kind, entry));
        path = dir + entry;
        EXPECT_TRUE(named_as_own(path, dir, suffix)) << path;
        EXPECT_EQ(tag_of(path), tag_of(part));
        EXPECT_FALSE(std::filesystem::exists(part));
        // Still held, by the same handle: nobody else opens it, and what was
        // written reads back through it.
        EXPECT_EQ(open_error(path), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        char back[7] = {};
        ASSERT_FALSE(fs.read_at(file, 0, back, sizeof back));
        EXPECT_EQ(std::string(back, sizeof back), "content");
        // Named already: nothing more to do.
        EXPECT_FALSE(fs.name_temp(file, held, "Info.plist", kind, entry));
        EXPECT_EQ(dir + entry, path);
        EXPECT_FALSE(fs.flush(file));

        ASSERT_FALSE(fs.close(file));
        EXPECT_EQ(read_file(path), "content");
    }
}

// The save removes a file it holds by its name; the name goes once the
// file is closed.
TEST(TempFile, CanBeRemovedByItsNameWhileHeld) {
    platform::FileSystem& fs = platform::file_system();
    Folder folder("temp-remove");
    platform::Folder held;
    ASSERT_FALSE(fs.open_folder(folder.with_separator(), held));
    platform::File file;
    std::string entry;
    ASSERT_FALSE(fs.create_temp(held, "Info.plist", platform::TempKind::backup, file, entry));
    ASSERT_FALSE(fs.name_temp(file, held, "Info.plist", platform::TempKind::backup, entry));
    EXPECT_FALSE(fs.remove(held, entry));
    ASSERT_FALSE(fs.close(file));
    EXPECT_FALSE(std::filesystem::exists(folder / entry));
    EXPECT_TRUE(std::filesystem::is_empty(folder.dir()));
}

// Only files of the save's own naming for the target that nobody holds
// are claimed, each held exclusively by the claim; a file a live run holds
// is left alone, and so are other names, folders and other targets' files.
TEST(ClaimStrays, TakesTheSavesOwnFilesThatNobodyHolds) {
    platform::FileSystem& fs = platform::file_system();
    Folder folder("strays");
    const std::string dir = folder.with_separator();
    platform::Folder held;
    ASSERT_FALSE(fs.open_folder(dir, held));
    write_file(folder / "Info.plist", "target");
    const std::vector<std::string> free_ones = {
        "Info.plist.Quorvel-a1B2c3.tmp", "Info.plist.Quorvel-d4E5f6.part",
        "Info.plist.Quorvel-g7H8i9.old", "Info.plist.Quorvel-j0K1l2.bak"};
    for (const std::string& name : free_ones) write_file(folder / name, name);
    const std::vector<std::string> other_names = {
        "Info.plist.bak",   "Other.plist.Quorvel-a1B2c3.tmp", "Info.plist.Quorvel-a1B2.tmp",
        "Info.plist.Quorvel-a1B2c3.tmp.txt", "Info.plist.Quorvel-a1_2c3.tmp",
        "Info.plist.Quorvel-a1B2c3", "XInfo.plist.Quorvel-a1B2c3.tmp"};
    for (const std::string& name : other_names) write_file(folder / name, name);
    std::filesystem::create_directory(folder / "Info.plist.Quorvel-m3N4o5.tmp");

    // One held by a live run, one by a reader that shares everything.
    platform::File live;
    std::string live_entry;
    ASSERT_FALSE(fs.create_temp(held, "Info.plist", platform::TempKind::backup, live, live_entry));
    ASSERT_FALSE(fs.name_temp(live, held, "Info.plist", platform::TempKind::backup, live_entry));
    const std::string live_path = dir + live_entry;
    const std::filesystem::path read = folder / "Info.plist.Quorvel-p6Q7r8.tmp";
    write_file(read, "read");
    const HANDLE reader = ::CreateFileW(read.wstring().c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);

    std::vector<platform::Stray> strays;
    ASSERT_FALSE(fs.claim_strays(held, "Info.plist", strays));
    std::vector<std::string> claimed;
    for (const platform::Stray& stray : strays) {
        SCOPED_TRACE(stray.name);
        claimed.push_back(stray.name);
        EXPECT_EQ(stray.backup, stray.name.substr(stray.name.size() - 4) == ".bak");
        ASSERT_TRUE(stray.file.is_open());
        EXPECT_EQ(open_error(dir + stray.name), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        // Its bytes read through the claim's own handle.
        const std::string& name = stray.name;
        std::string bytes(name.size(), '\0');
        ASSERT_FALSE(fs.read_at(stray.file, 0, bytes.data(), bytes.size()));
        EXPECT_EQ(bytes, name);
    }
    std::sort(claimed.begin(), claimed.end());
    std::vector<std::string> expected = free_ones;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(claimed, expected);
    // While this run holds them, another claim finds nothing to take.
    std::vector<platform::Stray> again;
    EXPECT_FALSE(fs.claim_strays(held, "Info.plist", again));
    EXPECT_TRUE(again.empty());
    for (platform::Stray& other : again) (void)fs.close(other.file);

    // The save removes what it claimed while it holds it.
    for (platform::Stray& stray : strays) {
        EXPECT_FALSE(fs.remove(held, stray.name));
        EXPECT_FALSE(fs.close(stray.file));
        EXPECT_FALSE(std::filesystem::exists(folder / stray.name));
    }
    for (const std::string& name : other_names)
        EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
    EXPECT_TRUE(std::filesystem::exists(live_path));
    ::CloseHandle(reader);
    (void)fs.close(live);

    // Once nobody holds them, those are claimed too.
    strays.clear();
    ASSERT_FALSE(fs.claim_strays(held, "Info.plist", strays));
    EXPECT_EQ(strays.size(), 2u);
    for (platform::Stray& stray : strays) (void)fs.close(stray.file);
}

TEST(ClaimStrays, FindsNothingWhereThereIsNothingAndFailsForAMissingFolder) {
    platform::FileSystem& fs = platform::file_system();
    Folder folder("strays-none");
    write_file(folder / "Info.plist", "target");
    std::vector<platform::Stray> strays;
    platform::Folder held;
    ASSERT_FALSE(fs.open_folder(folder.with_separator(), held));
    EXPECT_FALSE(fs.claim_strays(held, "Info.plist", strays));
    EXPECT_TRUE(strays.empty());
    const platform::Folder missing{-1, (folder / "missing").string() + "\\"};
    const std::error_code error = fs.claim_strays(missing, "Info.plist", strays);
    EXPECT_TRUE(fs.is_absent(error)) << error.message();
    EXPECT_TRUE(strays.empty());
    platform::Folder none;
    EXPECT_TRUE(fs.is_absent(fs.open_folder(missing.path, none)));
}

// The replaced file is kept beside the target as ".old", the very file the
// target was, for the save to check.
TEST(PutInPlace, KeepsTheReplacedFileUnderAnOldName) {
    platform::FileSystem& fs = platform::file_system();
    Folder folder("put");
    platform::Folder held;
    ASSERT_FALSE(fs.open_folder(folder.with_separator(), held));
    const std::string target = (folder / "Info.plist").string();
    write_file(target, "old");
    platform::FileInfo was;
    ASSERT_FALSE(fs.identify_entry(held, "Info.plist", was));
    const std::string temp = (folder / "Info.plist.Quorvel-a1b2c3.tmp").string();
    write_file(temp, "new");

    std::string replaced;
    const platform::PutResult put =
        fs.put_in_place(held, "Info.plist.Quorvel-a1b2c3.tmp", "Info.plist", replaced);
    ASSERT_EQ(put.stage, platform::PutStage::ok) << put.code.message();
    const std::string replaced_path = held.path + replaced;
    EXPECT_TRUE(named_as_own(replaced_path, folder.with_separator(), ".old")) << replaced;
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(read_file(replaced_path), "old");
    EXPECT_FALSE(std::filesystem::exists(temp));
    platform::FileInfo kept;
    ASSERT_FALSE(fs.identify_entry(held, replaced, kept));
    EXPECT_TRUE(platform::same_version_but_moved(was, kept));

    // The kept file is a stray for a later run, never a backup to put back.
    std::vector<platform::Stray> strays;
    ASSERT_FALSE(fs.claim_strays(held, "Info.plist", strays));
    ASSERT_EQ(strays.size(), 1u);
    EXPECT_EQ(strays[0].name, replaced);
    EXPECT_FALSE(strays[0].backup);
    (void)fs.close(strays[0].file);
}

// A replacement that moved nothing is refused, the kept name empty.
TEST(PutInPlace, ARefusalMovesNothing) {
    platform::FileSystem& fs = platform::file_system();
    Folder folder("put-refused");
    platform::Folder held;
    ASSERT_FALSE(fs.open_folder(folder.with_separator(), held));
    const std::string target = (folder / "Info.plist").string();
    write_file(target, "old");
    std::string replaced = "stale";
    const platform::PutResult put = fs.put_in_place(held, "missing.tmp", "Info.plist", replaced);
    EXPECT_EQ(put.stage, platform::PutStage::refused);
    EXPECT_TRUE(put.code);
    EXPECT_TRUE(replaced.empty());
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.dir()), {}), 1);
}

// A temp file on another volume can't take the target's name. What the
// system did tells the stage: 1177, the old file moved to the kept name
// and the target's name is free; 1176, nothing moved. Wine maps the root
// of the Linux file system to Z:, where /dev/shm is a volume of its own.
// (Names are joined to the folder's path as text on Windows, so a folder of
// empty path takes whole paths as names, which no save gives.)
TEST(PutInPlace, AReplacementFromAnotherVolumeTellsWhereTheOldFileIs) {
    platform::FileSystem& fs = platform::file_system();
    const platform::Folder anywhere{-1, ""};
    const std::filesystem::path other_volume = "Z:\\dev\\shm";
    std::error_code ignored;
    if (!std::filesystem::is_directory(other_volume, ignored))
        GTEST_SKIP() << "no second volume at " << other_volume.string();
    Folder folder("put-across");
    const std::filesystem::path away =
        other_volume / ("quorvel-put-" + std::to_string(::GetCurrentProcessId()));
    std::filesystem::create_directories(away);
    const std::string target = (folder / "Info.plist").string();
    const std::string temp = (away / "Info.plist.Quorvel-a1b2c3.tmp").string();
    write_file(target, "old");
    write_file(temp, "new");
    platform::FileInfo here, there;
    ASSERT_FALSE(fs.identify_entry(anywhere, target, here));
    ASSERT_FALSE(fs.identify_entry(anywhere, temp, there));
    if (here.device == there.device) {
        std::filesystem::remove_all(away);
        GTEST_SKIP() << other_volume.string() << " is on the same volume";
    }

    std::string replaced;
    const platform::PutResult put = fs.put_in_place(anywhere, temp, target, replaced);
    const int code = put.code.value();
    EXPECT_TRUE(code == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 ||
                code == ERROR_UNABLE_TO_MOVE_REPLACEMENT)
        << put.code.message();
    if (code == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
        EXPECT_EQ(put.stage, platform::PutStage::name_free);
        EXPECT_TRUE(named_as_own(replaced, folder.with_separator(), ".old")) << replaced;
        EXPECT_EQ(read_file(replaced), "old");
        EXPECT_FALSE(std::filesystem::exists(target));
    } else {
        EXPECT_EQ(put.stage, platform::PutStage::refused);
        EXPECT_TRUE(replaced.empty());
        EXPECT_EQ(read_file(target), "old");
    }
    EXPECT_EQ(read_file(temp), "new");
    std::filesystem::remove_all(away);
}

// What a path names itself: a plain file is described and opened for its
// check, shared with whoever holds it; a symbolic link is no regular file,
// is not the file it points to, and is not opened for a check.
TEST(OpenToCheck, OpensAFileSharedWithItsHoldersAndRefusesALink) {
    platform::FileSystem& fs = platform::file_system();
    Folder folder("check");
    platform::Folder held;
    ASSERT_FALSE(fs.open_folder(folder.with_separator(), held));
    const std::filesystem::path target = folder / "Info.plist";
    write_file(target, "bytes");
    const HANDLE writer = ::CreateFileW(target.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    platform::File file;
    ASSERT_FALSE(fs.open_to_check(held, "Info.plist", file));
    char bytes[5] = {};
    EXPECT_FALSE(fs.read_at(file, 0, bytes, sizeof bytes));
    EXPECT_EQ(std::string(bytes, sizeof bytes), "bytes");
    platform::FileInfo opened, named;
    ASSERT_FALSE(fs.identify(file, opened));
    ASSERT_FALSE(fs.identify_entry(held, "Info.plist", named));
    EXPECT_TRUE(platform::same_version(opened, named));
    EXPECT_TRUE(named.regular);
    (void)fs.close(file);
    ::CloseHandle(writer);
    EXPECT_TRUE(fs.open_to_check(held, "missing", file));
    std::filesystem::create_directory(folder / "sub");
    EXPECT_TRUE(fs.open_to_check(held, "sub", file));  // a folder

    const std::filesystem::path link = folder / "link.plist";
    if (!::CreateSymbolicLinkW(link.wstring().c_str(), L"Info.plist",
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
        !(::GetFileAttributesW(link.wstring().c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) ||
        ::GetFileAttributesW(link.wstring().c_str()) == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "this system made no symbolic link (Wine's CreateSymbolicLinkW makes "
                        "none, and shows a Linux link as the file it points to)";
    platform::FileInfo of_link;
    ASSERT_FALSE(fs.identify_entry(held, "link.plist", of_link));
    EXPECT_FALSE(of_link.regular);
    EXPECT_FALSE(of_link.device == named.device && of_link.inode == named.inode);
    const std::error_code error = fs.open_to_check(held, "link.plist", file);
    EXPECT_TRUE(error);
    if (!error) (void)fs.close(file);
}

// The last-write time can be set back; the time the file's record changed
// can't, so a rewrite of the same size with its time restored still tells.
TEST(Identify, TellsTheRecordsChangeFromTheLastWrite) {
    platform::FileSystem& fs = platform::file_system();
    Folder folder("times");
    const std::string path = (folder / "Info.plist").string();
    write_file(path, "abc");
    platform::File file;
    ASSERT_FALSE(fs.open_in_place(path, file));
    platform::FileInfo before;
    ASSERT_FALSE(fs.identify(file, before));
    ::Sleep(50);  // past the file system's clock tick
    ASSERT_FALSE(fs.write(file, "xyz", 3));
    platform::FileInfo written;
    ASSERT_FALSE(fs.identify(file, written));
    EXPECT_NE(written.modified, before.modified);
    ::Sleep(50);
    FILETIME restored;
    restored.dwLowDateTime = static_cast<DWORD>(before.modified);
    restored.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(before.modified) >> 32);
    ASSERT_TRUE(::SetFileTime(reinterpret_cast<HANDLE>(file.native), nullptr, nullptr, &restored));
    platform::FileInfo after;
    ASSERT_FALSE(fs.identify(file, after));
    EXPECT_EQ(after.modified, before.modified);
    EXPECT_NE(after.changed, before.changed);
    EXPECT_TRUE(platform::same_version_but_moved(before, after));
    EXPECT_FALSE(platform::same_version(before, after));
    (void)fs.close(file);
}

// A pipe has nothing to write to a disk (and its flush would wait for its
// reader); a folder's names need no flush.
TEST(Flush, PassesOverPipesAndFolders) {
    platform::FileSystem& fs = platform::file_system();
    HANDLE read_end = nullptr, write_end = nullptr;
    ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(write_end, "x", 1, &written, nullptr));
    EXPECT_FALSE(fs.flush(platform::File{reinterpret_cast<std::intptr_t>(write_end)}));
    ::CloseHandle(read_end);
    ::CloseHandle(write_end);
    platform::Folder temp;
    ASSERT_FALSE(fs.open_folder(std::filesystem::temp_directory_path().string() + "\\", temp));
    EXPECT_FALSE(fs.flush_folder(temp));
}
