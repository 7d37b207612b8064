// A scratch folder of a test's own: made fresh under the system's temp
// folder, with a random part in its name that keeps concurrent runs apart,
// and removed with all it holds afterwards. TempFolderTest is the same as a
// GoogleTest fixture, one fresh folder for each test.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "file_bytes.h"

namespace test_support {

class TempFolder {
public:
    // Makes "<temp folder>/quorvel-<what>-<random digits>", a folder that
    // was not there before.
    explicit TempFolder(std::string_view what) {
        namespace fs = std::filesystem;
        std::random_device random;
        for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
            const fs::path candidate = fs::temp_directory_path() / ("quorvel-" + std::string(what) +
                                                                    "-" + std::to_string(random()));
            if (fs::create_directory(candidate)) dir_ = candidate;
        }
        if (dir_.empty()) throw std::runtime_error("no fresh scratch folder");
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        namespace fs = std::filesystem;
        std::error_code ignored;
        // Folders a test made read-only must become writable to go.
        for (auto it = fs::recursive_directory_iterator(dir_, ignored);
             it != fs::recursive_directory_iterator(); it.increment(ignored))
            if (it->is_directory(ignored) && !it->is_symlink(ignored))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(dir_, ignored);
    }

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }
    // The path of `name` in the folder, as the program and the file
    // primitives take it.
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    // The folder's path with its separator, as the file primitives take a
    // folder.
    std::string with_separator() const {
        return dir_.string() + static_cast<char>(std::filesystem::path::preferred_separator);
    }

    // Writes `bytes` as the file `name` (making the folders on its way),
    // and gives its path.
    std::string write(const std::string& name, const std::string& bytes) const {
        const std::filesystem::path file = dir_ / name;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        return file.string();
    }
    // The bytes of the file `name`; empty where there is none.
    std::string read(const std::string& name) const {
        std::ifstream in(dir_ / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // How many names the folder holds (not below it).
    std::size_t entries() const {
        return static_cast<std::size_t>(
            std::distance(std::filesystem::directory_iterator(dir_), {}));
    }

    // The names the folder holds (not below it) other than `known`, in
    // UTF-8.
    std::set<std::string> others(const std::set<std::string>& known) const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            const std::string name = utf8(entry.path().filename());
            if (!known.count(name)) names.insert(name);
        }
        return names;
    }

private:
    std::filesystem::path dir_;
};

// A fixture with a fresh TempFolder for each test: `folder_`, and its
// helpers at hand. A derived fixture names its folders by its constructor:
// `MyTest() : TempFolderTest("mine") {}`.
class TempFolderTest : public ::testing::Test {
protected:
    explicit TempFolderTest(std::string_view what = "test") : folder_(what) {}

    const std::filesystem::path& dir() const { return folder_.dir(); }
    std::string path(const std::string& name) const { return folder_.path(name); }
    std::string write(const std::string& name, const std::string& bytes) const {
        return folder_.write(name, bytes);
    }
    std::string read(const std::string& name) const { return folder_.read(name); }
    std::size_t entries() const { return folder_.entries(); }

    TempFolder folder_;
};

}  // namespace test_support
