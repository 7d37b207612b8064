// A folder the save holds open while it works in it.
#pragma once

#include <string>
#include <system_error>

#include "platform/files.h"
#include "platform/paths.h"

namespace save {

class OpenFolder {
public:
    explicit OpenFolder(platform::FileSystem& fs) : fs_(fs) {}
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    ~OpenFolder() { close(); }
    [[nodiscard]] std::error_code open(const std::string& path) {
        close();
        const std::error_code error = fs_.open_folder(path, folder_);
        open_ = !error;
        return error;
    }
    bool is_open() const { return open_; }
    const platform::Folder& get() const { return folder_; }

private:
    void close() {
        if (open_) fs_.close_folder(folder_);
        open_ = false;
    }

    platform::FileSystem& fs_;
    platform::Folder folder_;
    bool open_ = false;
};

// Finds the file itself that `path` (open as `file`) names, links resolved,
// and opens its folder, which the save then holds: the names it gives,
// exchanges and removes are that folder's, wherever it is moved meanwhile.
// `name` is the file's name there. False where either can't be found.
inline bool hold_real_folder(platform::FileSystem& fs, const std::string& path, platform::File file, OpenFolder& folder,
                             std::string& name) {
    std::string real;
    if (fs.real_path(path, file, real) || folder.open(platform::ExtractFilePath(real)))
        return false;
    name = platform::extract_file_name(real);
    return true;
}

}  // namespace save
