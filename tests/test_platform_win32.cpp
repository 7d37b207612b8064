// The Win32 platform layer's own helpers, run under Wine: the folder part of
// the executable's path, full paths, the anchor comparison, system texts and
// the existence test.
#include "file_exists.h"
#include "platform/code_page.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/report.h"
#include "save/safe_save.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace {

std::error_code win32_error(DWORD code) { return {static_cast<int>(code), std::system_category()}; }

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

TEST(SameTextIgnoringCase, IsTheUserLocalesComparisonOfWholeStrings) {
    EXPECT_TRUE(platform::same_text_ignoring_case(u"</PLIST>", u"</plist>"));
    EXPECT_TRUE(platform::same_text_ignoring_case(u"</pLiSt>", u"</plist>"));
    EXPECT_FALSE(platform::same_text_ignoring_case(u"</plist> ", u"</plist>"));
    EXPECT_FALSE(platform::same_text_ignoring_case(u" </plist>", u"</plist>"));
    EXPECT_FALSE(platform::same_text_ignoring_case(u"</plis>", u"</plist>"));
    EXPECT_FALSE(platform::same_text_ignoring_case(u"<dict></plist>", u"</plist>"));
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
