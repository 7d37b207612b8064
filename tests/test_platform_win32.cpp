// The Win32 platform layer's own helpers, run under Wine: the folder part of
// the executable's path, full paths, the anchor comparison, system texts,
// the existence test, and the file primitives of the save.
#include "run/file_exists.h"
#include "platform/code_page.h"
#include "platform/error_text_trim.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/report.h"
#include "save/safe_save.h"
#include "answer.h"
#include "temp_folder.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ios>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace platform {
// The ReplaceFileW that put_in_place and put_back call (windows/files.cpp).
extern decltype(&::ReplaceFileW) g_replace_file;
}  // namespace platform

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

// The names of the save's own files beside "Info.plist" that the cases use.
const std::string kPart = "Info.plist.Quorvel-a1b2c3.part";
const std::string kTmp = "Info.plist.Quorvel-a1b2c3.tmp";
const std::string kBak = "Info.plist.Quorvel-a1b2c3.bak";
const std::string kOld = "Info.plist.Quorvel-a1b2c3.old";

// A folder's files by name, with their bytes.
using Files = std::map<std::string, std::string>;

Files contents(const Folder& folder) {
    Files files;
    for (const auto& entry : std::filesystem::directory_iterator(folder.dir()))
        files[entry.path().filename().string()] =
            entry.is_directory() ? "(a folder)" : read_file(entry.path());
    return files;
}

}  // namespace

TEST(ExtractFilePath, KeepsEverythingUpToTheLastBackslashOrColon) {
    EXPECT_EQ(platform::extract_file_path("C:\\Program Files\\Quorvel.exe"), "C:\\Program Files\\");
    EXPECT_EQ(platform::extract_file_path("C:Quorvel.exe"), "C:");
    EXPECT_EQ(platform::extract_file_path("\\\\server\\share\\Quorvel.exe"), "\\\\server\\share\\");
    EXPECT_EQ(platform::extract_file_path("Quorvel.exe"), "");
    // A forward slash is not a separator here.
    EXPECT_EQ(platform::extract_file_path("tools/Quorvel.exe"), "");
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

// The shared code's own errors are the C library's numbers (std::errc),
// which are not the system's: each has the text of the system's like
// error, never that of the system's error of the same number (EEXIST, 17,
// is ERROR_NOT_SAME_DEVICE there), and one without a like error has its
// own text.
TEST(ErrorText, OfACLibraryErrorIsTheSystemsTextForTheLikeError) {
    struct Case {
        std::errc generic;
        DWORD like;
    };
    const Case cases[] = {
        {std::errc::file_exists, ERROR_FILE_EXISTS},
        {std::errc::no_such_file_or_directory, ERROR_FILE_NOT_FOUND},
        {std::errc::io_error, ERROR_IO_DEVICE},
        {std::errc::permission_denied, ERROR_ACCESS_DENIED},
        {std::errc::no_space_on_device, ERROR_DISK_FULL},
    };
    for (const Case& c : cases) {
        const std::error_code code = std::make_error_code(c.generic);
        SCOPED_TRACE(code.message());
        const std::string text = platform::error_text(code);
        EXPECT_EQ(text, platform::error_text(win32_error(c.like)));
        EXPECT_FALSE(text.empty());
        if (code.value() != static_cast<int>(c.like)) {
            EXPECT_NE(text, platform::error_text(win32_error(static_cast<DWORD>(code.value()))));
        }
    }
    EXPECT_NE(platform::error_text(std::make_error_code(std::errc::file_exists)),
              platform::error_text(win32_error(ERROR_NOT_SAME_DEVICE)));
    // ENOEXEC is 8, ERROR_NOT_ENOUGH_MEMORY; a stream's error has no number
    // of the system's at all.
    const std::error_code unlike = std::make_error_code(std::errc::executable_format_error);
    EXPECT_EQ(platform::error_text(unlike), platform::trimmed_error_text(unlike.message()));
    EXPECT_NE(platform::error_text(unlike),
              platform::error_text(win32_error(static_cast<DWORD>(unlike.value()))));
    const std::error_code stream = std::make_error_code(std::io_errc::stream);
    EXPECT_EQ(platform::error_text(stream), platform::trimmed_error_text(stream.message()));
    EXPECT_FALSE(platform::error_text(stream).empty());
}

TEST(FileExists, IsTrueForFilesOnly) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("quorvel-exists-" + std::to_string(::GetCurrentProcessId()));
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
// And which tell that a name is taken, for the save to try its next one.
TEST(FileSystem, TellsTransientRefusalsLockConflictsAndTakenNamesApart) {
    platform::FileSystem& fs = platform::file_system();
    struct Case {
        DWORD code;
        bool transient;
        bool lock_conflict;
        bool name_taken;
    };
    const Case cases[] = {
        {ERROR_SHARING_VIOLATION, true, true, false}, {ERROR_LOCK_VIOLATION, true, true, false},
        {ERROR_ACCESS_DENIED, true, false, false},    {ERROR_FILE_NOT_FOUND, false, false, false},
        {ERROR_DISK_FULL, false, false, false},       {ERROR_WRITE_PROTECT, false, false, false},
        {ERROR_FILE_EXISTS, false, false, true},      {ERROR_ALREADY_EXISTS, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(fs.is_transient(win32_error(c.code)), c.transient);
        EXPECT_EQ(fs.is_lock_conflict(win32_error(c.code)), c.lock_conflict);
        EXPECT_EQ(fs.is_name_taken(win32_error(c.code)), c.name_taken);
    }
    // A C library number of the same value is not the system's.
    EXPECT_FALSE(
        fs.is_transient(std::error_code(ERROR_SHARING_VIOLATION, std::generic_category())));
    EXPECT_FALSE(fs.is_name_taken(std::error_code(ERROR_FILE_EXISTS, std::generic_category())));
    EXPECT_EQ(fs.running_user(), 0u);
}

TEST(SafeSave, AReplacedTargetKeepsItsAttributes) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        ("quorvel-attributes-" + std::to_string(::GetCurrentProcessId()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path target = dir / "Info.plist";
    std::ofstream(target, std::ios::binary) << "old";
    const DWORD attributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    ASSERT_TRUE(::SetFileAttributesW(target.wstring().c_str(), attributes));
    const DWORD before = ::GetFileAttributesW(target.wstring().c_str());
    const save::SaveResult result = save::replace_file(
        target.string(), [](io::ByteSink& sink, io::ByteSource&) { return sink.write("new", 3); });
    EXPECT_EQ(result.stage, save::SaveStage::ok);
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
        {"forward slashes become backslashes",
         "C:/" + name(100) + "/" + name(100) + "/" + name(100), "\\\\?\\" + deep},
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

// A temp file is created at the name the save gives it, as not whole, and
// keeps its handle and its exclusive hold when name_temp gives it its final
// name.
TEST(TempFile, IsRenamedFromPartToTmpOrBakThroughItsOpenHandle) {
    platform::FileSystem& fs = platform::file_system();
    Folder folder("temp-name");
    const std::string dir = folder.with_separator();
    platform::Folder held;
    ASSERT_VALUE(held, fs.open_folder(dir));
    using Kind = platform::TempKind;
    for (const auto& [kind, whole] : {std::pair{Kind::content, std::string(kTmp)},
                                      std::pair{Kind::backup, std::string(kBak)}}) {
        SCOPED_TRACE(whole);
        platform::TempMade made;
        ASSERT_VALUE(made, fs.create_temp(held, kPart, kind));
        platform::File file = made.file;
        std::string entry = made.entry;
        EXPECT_EQ(entry, kPart);
        EXPECT_EQ(open_error(dir + kPart), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        ASSERT_FALSE(fs.write(file, "content", 7));

        ASSERT_FALSE(fs.name_temp(file, held, entry, whole));
        entry = whole;
        EXPECT_TRUE(std::filesystem::exists(folder / whole));
        EXPECT_FALSE(std::filesystem::exists(folder / kPart));
        // Still held, by the same handle: nobody else opens it, and what was
        // written reads back through it.
        EXPECT_EQ(open_error(dir + whole), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        char back[7] = {};
        ASSERT_FALSE(fs.read_at(file, 0, back, sizeof back));
        EXPECT_EQ(std::string(back, sizeof back), "content");
        // Named already: nothing more to do.
        EXPECT_FALSE(fs.name_temp(file, held, entry, whole));
        EXPECT_TRUE(std::filesystem::exists(folder / whole));
        EXPECT_FALSE(fs.flush(file));

        ASSERT_FALSE(fs.close(file));
        EXPECT_EQ(contents(folder), (Files{{whole, "content"}}));
        EXPECT_FALSE(fs.remove(held, whole));
    }
}

// The save removes a file it holds by its name; the name goes once the
// file is closed.
TEST(TempFile, CanBeRemovedByItsNameWhileHeld) {
    platform::FileSystem& fs = platform::file_system();
    Folder folder("temp-remove");
    platform::Folder held;
    ASSERT_VALUE(held, fs.open_folder(folder.with_separator()));
    platform::TempMade made;
    ASSERT_VALUE(made, fs.create_temp(held, kPart, platform::TempKind::backup));
    platform::File file = made.file;
    std::string entry = made.entry;
    ASSERT_FALSE(fs.name_temp(file, held, entry, kBak));
    entry = kBak;
    EXPECT_FALSE(fs.remove(held, entry));
    ASSERT_FALSE(fs.close(file));
    EXPECT_FALSE(std::filesystem::exists(folder / entry));
    EXPECT_TRUE(std::filesystem::is_empty(folder.dir()));
}

// Where a name the save asks for is taken, by a file another run or
// process put there, every primitive that would give that name refuses
// with an error that tells so, and nothing moves: no file is ever written
// over, and the save tries its next name.
TEST(TakenName, IsNeverWrittenOverAndTellsTheSaveToTryAnother) {
    platform::FileSystem& fs = platform::file_system();
    const std::string taken = "Info.plist.Quorvel-x9y8z7.tmp";
    struct Case {
        const char* what;
        // Does what gives `taken`, with the target and `taken` in place.
        std::function<std::error_code(const platform::Folder&, Folder&)> give;
        Files after;  // what the folder holds afterwards besides those two
    };
    const Case cases[] = {
        {"create_temp at the name",
         [&](const platform::Folder& held, Folder&) {
             base::ErrorOr<platform::TempMade> made =
                 fs.create_temp(held, taken, platform::TempKind::content);
             if (made.ok()) {
                 platform::File file = made.value().file;
                 (void)fs.close(file);
             }
             return made.error();
         },
         {}},
        {"name_temp to the name",
         [&](const platform::Folder& held, Folder& folder) {
             const base::ErrorOr<platform::TempMade> made =
                 fs.create_temp(held, kPart, platform::TempKind::content);
             if (!made.ok()) return std::error_code{};  // no refusal: the case fails
             platform::File file = made.value().file;
             std::string entry = made.value().entry;
             std::error_code error;
             (void)fs.write(file, "new", 3);
             error = fs.name_temp(file, held, entry, taken);
             EXPECT_TRUE(
                 std::filesystem::exists(folder / kPart));  // the file keeps the name it had
             (void)fs.close(file);
             return error;
         },
         {{kPart, "new"}}},
        {"name_temp to the name in other letter case",
         [&](const platform::Folder& held, Folder&) {
             const base::ErrorOr<platform::TempMade> made =
                 fs.create_temp(held, kPart, platform::TempKind::content);
             if (!made.ok()) return std::error_code{};
             platform::File file = made.value().file;
             std::string entry = made.value().entry;
             std::error_code error;
             (void)fs.write(file, "new", 3);
             error = fs.name_temp(file, held, entry, "INFO.PLIST.QUORVEL-X9Y8Z7.TMP");
             (void)fs.close(file);
             return error;
         },
         {{kPart, "new"}}},
        {"move_over to the name",
         [&](const platform::Folder& held, Folder& folder) {
             folder.write(kBak, "new");
             return fs.move_over(held, kBak, taken);
         },
         {{kBak, "new"}}},
        {"put_in_place keeping the old file at the name",
         [&](const platform::Folder& held, Folder& folder) {
             folder.write(kTmp, "new");
             const platform::PutResult put = fs.put_in_place(held, kTmp, "Info.plist", taken);
             const std::string& replaced = put.replaced;
             EXPECT_EQ(put.stage, platform::PutStage::refused);
             EXPECT_EQ(replaced, "");
             return put.code;
         },
         {{kTmp, "new"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Folder folder("taken");
        platform::Folder held;
        ASSERT_VALUE(held, fs.open_folder(folder.with_separator()));
        folder.write("Info.plist", "old");
        folder.write(taken, "someone else's");
        const std::error_code error = c.give(held, folder);
        EXPECT_TRUE(fs.is_name_taken(error)) << error.value() << " " << error.message();
        Files expected = c.after;
        expected.emplace("Info.plist", "old");
        expected.emplace(taken, "someone else's");
        EXPECT_EQ(contents(folder), expected);
    }
}

// A free name is given as asked.
TEST(MoveOver, MovesAFileToAFreeName) {
    platform::FileSystem& fs = platform::file_system();
    Folder folder("move");
    platform::Folder held;
    ASSERT_VALUE(held, fs.open_folder(folder.with_separator()));
    folder.write(kTmp, "new");
    ASSERT_FALSE(fs.move_over(held, kTmp, "Info.plist"));
    EXPECT_EQ(contents(folder), (Files{{"Info.plist", "new"}}));
}

// A name of the save's own that a run may have left is claimed, held
// exclusively, only where nobody holds it: a live run's file, and a file
// anyone else has open, are refused as held; a name with nothing there is
// absent; a folder is nothing the save made.
TEST(Claim, TakesAFileNobodyHoldsAndRefusesTheRest) {
    platform::FileSystem& fs = platform::file_system();
    enum class Expect { claimed, held, absent, refused };
    struct Case {
        const char* what;
        // Puts what the case is about at kTmp; gives what to let go of after.
        std::function<std::function<void()>(const platform::Folder&, Folder&)> make;
        Expect expect;
    };
    const auto hold = [](Folder& folder, DWORD access, DWORD share) {
        folder.write(kTmp, "left");
        const HANDLE h = ::CreateFileW((folder / kTmp).wstring().c_str(), access, share, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        return std::function<void()>([h] { ::CloseHandle(h); });
    };
    const Case cases[] = {
        {"a file nobody holds",
         [](const platform::Folder&, Folder& folder) {
             folder.write(kTmp, "left");
             return std::function<void()>([] {});
         },
         Expect::claimed},
        {"a live run's file",
         [&](const platform::Folder& held, Folder&) {
             const base::ErrorOr<platform::TempMade> made =
                 fs.create_temp(held, kPart, platform::TempKind::content);
             EXPECT_TRUE(made.ok()) << made.error().message();
             auto file =
                 std::make_shared<platform::File>(made.ok() ? made.value().file : platform::File{});
             std::string entry = made.ok() ? made.value().entry : std::string{};
             EXPECT_FALSE(fs.write(*file, "left", 4));
             EXPECT_FALSE(fs.name_temp(*file, held, entry, kTmp));
             return std::function<void()>([&fs, file] { (void)fs.close(*file); });
         },
         Expect::held},
        {"a file held open without sharing",
         [&](const platform::Folder&, Folder& folder) { return hold(folder, GENERIC_READ, 0); },
         Expect::held},
        {"a file held by a reader that shares everything",
         [&](const platform::Folder&, Folder& folder) {
             return hold(folder, GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
         },
         Expect::held},
        {"nothing", [](const platform::Folder&, Folder&) { return std::function<void()>([] {}); },
         Expect::absent},
        {"a folder",
         [](const platform::Folder&, Folder& folder) {
             std::filesystem::create_directory(folder / kTmp);
             return std::function<void()>([] {});
         },
         Expect::refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Folder folder("claim");
        const std::string dir = folder.with_separator();
        platform::Folder held;
        ASSERT_VALUE(held, fs.open_folder(dir));
        const std::function<void()> let_go = c.make(held, folder);
        const base::ErrorOr<platform::File> claimed = fs.claim(held, kTmp);
        const std::error_code error = claimed.error();
        platform::File file = claimed.ok() ? claimed.value() : platform::File{};
        switch (c.expect) {
        case Expect::claimed: {
            ASSERT_FALSE(error) << error.message();
            // Held by the claim: nobody else opens it; its bytes read
            // through the claim's handle; the save removes it while it
            // holds it.
            EXPECT_EQ(open_error(dir + kTmp), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
            char bytes[4] = {};
            EXPECT_FALSE(fs.read_at(file, 0, bytes, sizeof bytes));
            EXPECT_EQ(std::string(bytes, sizeof bytes), "left");
            EXPECT_TRUE(fs.is_lock_conflict(test_support::error_of(fs.claim(held, kTmp))));
            EXPECT_FALSE(fs.remove(held, kTmp));
            EXPECT_FALSE(fs.close(file));
            EXPECT_TRUE(std::filesystem::is_empty(folder.dir()));
            break;
        }
        case Expect::held:
            EXPECT_TRUE(fs.is_lock_conflict(error)) << error.value() << " " << error.message();
            break;
        case Expect::absent:
            EXPECT_TRUE(fs.is_absent(error)) << error.value() << " " << error.message();
            break;
        case Expect::refused:
            EXPECT_TRUE(error);
            EXPECT_FALSE(fs.is_lock_conflict(error));
            EXPECT_FALSE(fs.is_absent(error));
            break;
        }
        if (!error && c.expect != Expect::claimed) (void)fs.close(file);
        let_go();
        // What the claim refused is left as it was.
        if (c.expect == Expect::held) {
            EXPECT_EQ(folder.read(kTmp), "left");
        }
    }

    // In a folder that is not there, every name is absent.
    Folder folder("claim-missing");
    const platform::Folder missing{-1, (folder / "missing").string() + "\\"};
    EXPECT_TRUE(fs.is_absent(test_support::error_of(fs.claim(missing, kTmp))));
    EXPECT_TRUE(fs.is_absent(test_support::error_of(fs.open_folder(missing.path))));
}

// A folder opens however its path is spelt, the current one by the empty
// path, and keeps the path as given; a file is no folder.
TEST(OpenFolder, OpensAFolderByAnySpellingAndNoFile) {
    platform::FileSystem& fs = platform::file_system();
    Folder folder("open-folder");
    std::filesystem::create_directory(folder / "a");
    std::filesystem::create_directory(folder / "b");
    folder.write("file", "x");
    const std::string dir = folder.with_separator();
    const auto opens = [&](const std::string& path) {
        SCOPED_TRACE(path);
        const base::ErrorOr<platform::Folder> answer = fs.open_folder(path);
        EXPECT_TRUE(answer.ok()) << answer.error().message();
        platform::Folder opened = answer.ok() ? answer.value() : platform::Folder{};
        EXPECT_EQ(opened.path, path);
        fs.close_folder(opened);
    };
    for (const std::string& path : {dir + "a\\", dir + "b\\..\\a\\", dir + "A\\", dir}) opens(path);
    const std::filesystem::path here = std::filesystem::current_path();
    std::filesystem::current_path(folder / "a");
    opens("");
    std::filesystem::current_path(here);

    EXPECT_EQ(test_support::error_of(fs.open_folder(dir + "file")), win32_error(ERROR_DIRECTORY));
}

// A read-only attribute would refuse the removal of a file of the save's
// own (the old target that a replacement moved aside has it where the
// target had it): it is taken off for the removal, and put back where the
// file stays for another reason.
TEST(Remove, TakesAReadOnlyAttributeOffAndPutsItBackWhereTheFileStays) {
    platform::FileSystem& fs = platform::file_system();
    Folder folder("remove");
    platform::Folder held;
    ASSERT_VALUE(held, fs.open_folder(folder.with_separator()));
    const std::wstring path = (folder / kOld).wstring();
    folder.write(kOld, "old");
    ASSERT_TRUE(
        ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
    ASSERT_TRUE(::GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_READONLY);

    // Held open by a process that shares no deleting: it stays, read-only.
    const HANDLE reader = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(fs.remove(held, kOld));
    ::CloseHandle(reader);
    EXPECT_TRUE(::GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(folder.read(kOld), "old");

    EXPECT_FALSE(fs.remove(held, kOld));
    EXPECT_TRUE(std::filesystem::is_empty(folder.dir()));
    EXPECT_TRUE(fs.is_absent(fs.remove(held, kOld)));
}

// The temp file takes the target's attributes, for a move over the target
// after a replacement cut short, but never read-only, which would refuse
// the save's own writes, renames and removal.
TEST(TakeOwnerAndMode, GivesTheTempFileTheTargetsAttributesButReadOnly) {
    platform::FileSystem& fs = platform::file_system();
    Folder folder("attributes");
    platform::Folder held;
    ASSERT_VALUE(held, fs.open_folder(folder.with_separator()));
    platform::TempMade made;
    ASSERT_VALUE(made, fs.create_temp(held, kPart, platform::TempKind::content));
    platform::File temp = made.file;
    std::string entry = made.entry;
    platform::FileInfo target;
    target.attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE |
                        FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_DIRECTORY;
    ASSERT_FALSE(fs.take_owner_and_mode(temp, temp, target));
    ASSERT_FALSE(fs.write(temp, "new", 3));
    ASSERT_FALSE(fs.name_temp(temp, held, entry, kTmp));
    ASSERT_FALSE(fs.close(temp));
    const DWORD attributes = ::GetFileAttributesW((folder / kTmp).wstring().c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_FALSE(attributes & FILE_ATTRIBUTE_READONLY);
    EXPECT_FALSE(attributes & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_FALSE(fs.remove(held, kTmp));
}

// The replaced file is kept beside the target at the name the save gives,
// the very file the target was, for the save to check.
TEST(PutInPlace, KeepsTheReplacedFileAtTheNameGiven) {
    platform::FileSystem& fs = platform::file_system();
    Folder folder("put");
    platform::Folder held;
    ASSERT_VALUE(held, fs.open_folder(folder.with_separator()));
    folder.write("Info.plist", "old");
    platform::FileInfo was;
    ASSERT_VALUE(was, fs.identify_entry(held, "Info.plist"));
    folder.write(kTmp, "new");

    const platform::PutResult put = fs.put_in_place(held, kTmp, "Info.plist", kOld);
    const std::string& replaced = put.replaced;
    ASSERT_EQ(put.stage, platform::PutStage::ok) << put.code.message();
    EXPECT_EQ(replaced, kOld);
    EXPECT_EQ(contents(folder), (Files{{"Info.plist", "new"}, {kOld, "old"}}));
    platform::FileInfo kept;
    ASSERT_VALUE(kept, fs.identify_entry(held, replaced));
    EXPECT_TRUE(platform::same_version_but_moved(was, kept));

    // A later run claims it by its name.
    platform::File file;
    ASSERT_VALUE(file, fs.claim(held, replaced));
    EXPECT_FALSE(fs.remove(held, replaced));
    EXPECT_FALSE(fs.close(file));
}

// A replacement that moved nothing is refused, the kept name empty.
TEST(PutInPlace, ARefusalMovesNothing) {
    platform::FileSystem& fs = platform::file_system();
    Folder folder("put-refused");
    platform::Folder held;
    ASSERT_VALUE(held, fs.open_folder(folder.with_separator()));
    folder.write("Info.plist", "old");
    const platform::PutResult put = fs.put_in_place(held, "missing.tmp", "Info.plist", kOld);
    const std::string& replaced = put.replaced;
    EXPECT_EQ(put.stage, platform::PutStage::refused);
    EXPECT_TRUE(put.code);
    EXPECT_TRUE(replaced.empty());
    EXPECT_EQ(contents(folder), (Files{{"Info.plist", "old"}}));
}

namespace {

// What the stand-in for ReplaceFileW fails with.
DWORD g_replace_fails_with = 0;

// ReplaceFileW as it fails with g_replace_fails_with: 1177 after it moved
// the replaced file to the backup name, as the system does; anything else
// having moved nothing, as the system does with a backup name given.
BOOL WINAPI failing_replace(LPCWSTR replaced, LPCWSTR, LPCWSTR backup, DWORD, LPVOID, LPVOID) {
    if (g_replace_fails_with == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 &&
        !::MoveFileExW(replaced, backup, 0))
        return FALSE;
    ::SetLastError(g_replace_fails_with);
    return FALSE;
}

// The stand-in, put in place for one scope.
class FailingReplace {
public:
    explicit FailingReplace(DWORD code) {
        g_replace_fails_with = code;
        platform::g_replace_file = &failing_replace;
    }
    FailingReplace(const FailingReplace&) = delete;
    FailingReplace& operator=(const FailingReplace&) = delete;
    ~FailingReplace() { platform::g_replace_file = &::ReplaceFileW; }
};

}  // namespace

// What each failure of the system's replacement tells: 1177 alone means
// that the old file has left the target's name (for the kept one) and the
// temp file has not taken it; 1175 and 1176, and a file system without the
// replacement, moved nothing, so both files are as they were and the save
// must not take the target's name for free (a move there would drop the
// old file unchecked).
TEST(PutInPlace, OnlyUnableToMoveReplacement2LeavesTheTargetsNameFree) {
    platform::FileSystem& fs = platform::file_system();
    struct Case {
        DWORD code;
        platform::PutStage stage;
    };
    const Case cases[] = {
        {ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, platform::PutStage::name_free},
        {ERROR_UNABLE_TO_MOVE_REPLACEMENT, platform::PutStage::refused},
        {ERROR_UNABLE_TO_REMOVE_REPLACED, platform::PutStage::refused},
        {ERROR_INVALID_FUNCTION, platform::PutStage::refused},
        {ERROR_NOT_SUPPORTED, platform::PutStage::refused},
        {ERROR_CALL_NOT_IMPLEMENTED, platform::PutStage::refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        Folder folder("put-fails");
        platform::Folder held;
        ASSERT_VALUE(held, fs.open_folder(folder.with_separator()));
        folder.write("Info.plist", "old");
        folder.write(kTmp, "new");
        platform::PutResult put;
        {
            const FailingReplace failing(c.code);
            put = fs.put_in_place(held, kTmp, "Info.plist", kOld);
        }
        const std::string& replaced = put.replaced;
        EXPECT_EQ(put.stage, c.stage);
        EXPECT_EQ(put.code, win32_error(c.code));
        if (c.stage == platform::PutStage::name_free) {
            EXPECT_EQ(replaced, kOld);
            EXPECT_EQ(contents(folder), (Files{{kOld, "old"}, {kTmp, "new"}}));
        } else {
            EXPECT_EQ(replaced, "");
            EXPECT_EQ(contents(folder), (Files{{"Info.plist", "old"}, {kTmp, "new"}}));
        }
    }
    EXPECT_EQ(platform::g_replace_file, &::ReplaceFileW);
}

namespace {

// What the stand-in for ReplaceFileW below does before it moves anything,
// and in the instant between its two moves.
std::function<void()> g_before_moves, g_between_moves;

// ReplaceFileW as two moves, with another process acting before and
// between them; the other process's own replacement, where it gets this far,
// is the system's.
BOOL WINAPI replace_in_two_moves(LPCWSTR replaced, LPCWSTR replacement, LPCWSTR backup, DWORD flags,
                                 LPVOID, LPVOID) {
    static bool acting = false;
    if (acting) return ::ReplaceFileW(replaced, replacement, backup, flags, nullptr, nullptr);
    acting = true;
    g_before_moves();
    acting = false;
    if (!::MoveFileExW(replaced, backup, 0)) return FALSE;
    g_between_moves();
    if (::MoveFileExW(replacement, replaced, 0)) return TRUE;
    ::SetLastError(ERROR_UNABLE_TO_MOVE_REPLACEMENT_2);
    return FALSE;
}

}  // namespace

// While a replacement is under way, its target is held: another save's
// replacement of the same target is refused as a sharing violation, to be
// tried again, so that the two never take one kept name or move each
// other's files; a repair can't open the target, nor claim the kept file
// that the old one has become in the instant between the two moves; a
// reader still opens it.
TEST(PutInPlace, AReplacementHoldsItsTargetAgainstAnotherSaveAndARepair) {
    platform::FileSystem& fs = platform::file_system();
    Folder folder("put-held");
    platform::Folder held;
    ASSERT_VALUE(held, fs.open_folder(folder.with_separator()));
    const std::string other_tmp = "Info.plist.Quorvel-d4e5f6.tmp";
    const std::string other_old = "Info.plist.Quorvel-d4e5f6.old";
    folder.write("Info.plist", "old");
    folder.write(kTmp, "new");
    folder.write(other_tmp, "other");
    platform::PutResult other;
    std::error_code opened, claimed;
    DWORD read = ERROR_SUCCESS;
    g_before_moves = [&] {
        other = fs.put_in_place(held, other_tmp, "Info.plist", other_old);
        base::ErrorOr<platform::File> file = fs.open_in_place(folder.path("Info.plist"));
        if (!(opened = file.error())) {
            platform::File held_file = file.value();
            (void)fs.close(held_file);
        }
        read = open_error(folder.path("Info.plist"));
    };
    g_between_moves = [&] {
        base::ErrorOr<platform::File> file = fs.claim(held, kOld);
        if (!(claimed = file.error())) {
            platform::File held_file = file.value();
            (void)fs.close(held_file);
        }
    };
    platform::g_replace_file = &replace_in_two_moves;
    const platform::PutResult put = fs.put_in_place(held, kTmp, "Info.plist", kOld);
    platform::g_replace_file = &::ReplaceFileW;

    ASSERT_EQ(put.stage, platform::PutStage::ok) << put.code.message();
    EXPECT_EQ(other.stage, platform::PutStage::refused);
    EXPECT_TRUE(fs.is_sharing_violation(other.code)) << other.code.message();
    EXPECT_TRUE(fs.is_transient(other.code));
    EXPECT_TRUE(fs.is_lock_conflict(opened)) << opened.message();
    EXPECT_EQ(read, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_TRUE(fs.is_lock_conflict(claimed)) << claimed.message();
    EXPECT_EQ(contents(folder),
              (Files{{"Info.plist", "new"}, {kOld, "old"}, {other_tmp, "other"}}));
}

// A temp file that a scanner holds, sharing no deleting, can't take the
// target's name: the replacement moves nothing (Wine refuses it as a
// sharing violation), or leaves the name free with the old file at the
// kept name (1177, as Windows may), and the stage says which.
TEST(PutInPlace, ATempFileAScannerHoldsTellsWhereTheOldFileIs) {
    platform::FileSystem& fs = platform::file_system();
    Folder folder("put-scanned");
    platform::Folder held;
    ASSERT_VALUE(held, fs.open_folder(folder.with_separator()));
    folder.write("Info.plist", "old");
    folder.write(kTmp, "new");
    const HANDLE scanner = ::CreateFileW((folder / kTmp).wstring().c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(scanner, INVALID_HANDLE_VALUE);
    const platform::PutResult put = fs.put_in_place(held, kTmp, "Info.plist", kOld);
    const std::string& replaced = put.replaced;
    ::CloseHandle(scanner);
    ASSERT_TRUE(put.code);
    RecordProperty("error", put.code.value());
    if (put.code.value() == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
        EXPECT_EQ(put.stage, platform::PutStage::name_free);
        EXPECT_EQ(replaced, kOld);
        EXPECT_EQ(contents(folder), (Files{{kOld, "old"}, {kTmp, "new"}}));
    } else {
        EXPECT_EQ(put.stage, platform::PutStage::refused) << put.code.message();
        EXPECT_EQ(replaced, "");
        EXPECT_EQ(contents(folder), (Files{{"Info.plist", "old"}, {kTmp, "new"}}));
    }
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
    const std::string temp = (away / kTmp).string();
    const std::string kept = (folder / kOld).string();
    write_file(target, "old");
    write_file(temp, "new");
    platform::FileInfo here, there;
    ASSERT_VALUE(here, fs.identify_entry(anywhere, target));
    ASSERT_VALUE(there, fs.identify_entry(anywhere, temp));
    if (here.device == there.device) {
        std::filesystem::remove_all(away);
        GTEST_SKIP() << other_volume.string() << " is on the same volume";
    }

    const platform::PutResult put = fs.put_in_place(anywhere, temp, target, kept);
    const std::string& replaced = put.replaced;
    const int code = put.code.value();
    EXPECT_TRUE(code == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 ||
                code == ERROR_UNABLE_TO_MOVE_REPLACEMENT)
        << put.code.message();
    if (code == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
        EXPECT_EQ(put.stage, platform::PutStage::name_free);
        EXPECT_EQ(replaced, kept);
        EXPECT_EQ(contents(folder), (Files{{kOld, "old"}}));
    } else {
        EXPECT_EQ(put.stage, platform::PutStage::refused);
        EXPECT_TRUE(replaced.empty());
        EXPECT_EQ(contents(folder), (Files{{"Info.plist", "old"}}));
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
    ASSERT_VALUE(held, fs.open_folder(folder.with_separator()));
    const std::filesystem::path target = folder / "Info.plist";
    write_file(target, "bytes");
    const HANDLE writer = ::CreateFileW(target.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    platform::File file;
    ASSERT_VALUE(file, fs.open_to_check(held, "Info.plist"));
    char bytes[5] = {};
    EXPECT_FALSE(fs.read_at(file, 0, bytes, sizeof bytes));
    EXPECT_EQ(std::string(bytes, sizeof bytes), "bytes");
    platform::FileInfo opened, named;
    ASSERT_VALUE(opened, fs.identify(file));
    ASSERT_VALUE(named, fs.identify_entry(held, "Info.plist"));
    EXPECT_TRUE(platform::same_version(opened, named));
    EXPECT_TRUE(named.regular);
    (void)fs.close(file);
    ::CloseHandle(writer);
    EXPECT_TRUE(test_support::error_of(fs.open_to_check(held, "missing")));
    std::filesystem::create_directory(folder / "sub");
    EXPECT_TRUE(test_support::error_of(fs.open_to_check(held, "sub")));  // a folder

    const std::filesystem::path link = folder / "link.plist";
    if (!::CreateSymbolicLinkW(link.wstring().c_str(), L"Info.plist",
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
        !(::GetFileAttributesW(link.wstring().c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) ||
        ::GetFileAttributesW(link.wstring().c_str()) == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "this system made no symbolic link (Wine's CreateSymbolicLinkW makes "
                        "none, and shows a Linux link as the file it points to)";
    platform::FileInfo of_link;
    ASSERT_VALUE(of_link, fs.identify_entry(held, "link.plist"));
    EXPECT_FALSE(of_link.regular);
    EXPECT_FALSE(of_link.device == named.device && of_link.inode == named.inode);
    base::ErrorOr<platform::File> checked = fs.open_to_check(held, "link.plist");
    EXPECT_FALSE(checked.ok());
    if (checked.ok()) {
        platform::File link_file = checked.value();
        (void)fs.close(link_file);
    }
}

// The last-write time can be set back; the time the file's record changed
// can't, so a rewrite of the same size with its time restored still tells.
TEST(Identify, TellsTheRecordsChangeFromTheLastWrite) {
    platform::FileSystem& fs = platform::file_system();
    Folder folder("times");
    const std::string path = (folder / "Info.plist").string();
    write_file(path, "abc");
    platform::File file;
    ASSERT_VALUE(file, fs.open_in_place(path));
    platform::FileInfo before;
    ASSERT_VALUE(before, fs.identify(file));
    ::Sleep(50);  // past the file system's clock tick
    ASSERT_FALSE(fs.write(file, "xyz", 3));
    platform::FileInfo written;
    ASSERT_VALUE(written, fs.identify(file));
    EXPECT_NE(written.modified, before.modified);
    ::Sleep(50);
    FILETIME restored;
    restored.dwLowDateTime = static_cast<DWORD>(before.modified);
    restored.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(before.modified) >> 32);
    ASSERT_TRUE(::SetFileTime(reinterpret_cast<HANDLE>(file.native), nullptr, nullptr, &restored));
    platform::FileInfo after;
    ASSERT_VALUE(after, fs.identify(file));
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
    ASSERT_VALUE(temp, fs.open_folder(std::filesystem::temp_directory_path().string() + "\\"));
    EXPECT_FALSE(fs.flush_folder(temp));
}
