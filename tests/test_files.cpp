// A file's version (platform/files.h): which records of a file tell that
// another process changed it, the same on every system; and the system's
// temp folder, where a backup goes that its target's folder can't take.
#include "platform/files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "file_bytes.h"
#include "platform/paths.h"

// Which records tell another version of a file: every field of it, and for
// a file the save itself moved from its name, every field but the change
// time, which the move set.
TEST(FileVersion, IsTheWholeRecordAndAMovedFileKeepsAllButItsChangeTime) {
    platform::FileInfo then;
    then.regular = true;
    then.links = 1;
    then.size = 100;
    then.user = 1000;
    then.group = 1000;
    then.mode = 0644;
    then.device = 7;
    then.inode = 42;
    then.modified = 1'000'000;
    then.changed = 2'000'000;
    const struct {
        const char* field;
        void (*change)(platform::FileInfo&);
    } rows[] = {
        {"regular", [](platform::FileInfo& i) { i.regular = false; }},
        {"links", [](platform::FileInfo& i) { ++i.links; }},
        {"size", [](platform::FileInfo& i) { ++i.size; }},
        {"user", [](platform::FileInfo& i) { ++i.user; }},
        {"group", [](platform::FileInfo& i) { ++i.group; }},
        {"mode", [](platform::FileInfo& i) { i.mode = 0600; }},
        {"device", [](platform::FileInfo& i) { ++i.device; }},
        {"inode", [](platform::FileInfo& i) { ++i.inode; }},
        {"last-write time", [](platform::FileInfo& i) { ++i.modified; }},
    };
    EXPECT_TRUE(platform::same_version(then, then));
    for (const auto& row : rows) {
        platform::FileInfo now = then;
        row.change(now);
        EXPECT_FALSE(platform::same_version(then, now)) << row.field;
        EXPECT_FALSE(platform::same_version_but_moved(then, now)) << row.field;
    }
    platform::FileInfo moved = then;
    ++moved.changed;
    EXPECT_FALSE(platform::same_version(then, moved));
    EXPECT_TRUE(platform::same_version_but_moved(then, moved));
}

// The system's temp folder is the run-time's, with its separator, so that a
// backup's name goes inside it (not beside it, as "Temp<name>").
TEST(TempFolder, IsTheSystemsOwnWithItsSeparator) {
    platform::FileSystem& fs = platform::file_system();
    const std::string folder = fs.temp_folder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(platform::extract_file_path(folder), folder);
    const std::string expected = test_support::utf8(std::filesystem::temp_directory_path());
    EXPECT_EQ(platform::full_path(folder), platform::full_path(platform::extract_file_path(
                                               expected + folder.substr(folder.size() - 1))));
    const base::ErrorOr<platform::Folder> opened = fs.open_folder(folder);
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    if (opened.ok()) {
        platform::Folder held = opened.value();
        fs.close_folder(held);
    }
}

// A pause before a refused step is tried again lasts at least the
// milliseconds asked for (a load can only make it longer), so that the
// retries outwait a holder for the third of a second they promise.
TEST(FileSystemPause, WaitsAtLeastTheMillisecondsAsked) {
    const auto begin = std::chrono::steady_clock::now();
    platform::file_system().pause(20);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(20));
}
