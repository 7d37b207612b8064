// A folder the save holds open while it works in it.
#pragma once

#include <string>
#include <utility>
#include <system_error>

#include "platform/files.h"

namespace save {

// Owns at most one open folder of `fs_`: opening another closes the one held before, and the
// destructor closes the last. Copying is deleted because two copies would each close the same
// folder.
class OpenFolder {
public:
    explicit OpenFolder(platform::FileSystem& fs) : fs_(fs) {}
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    ~OpenFolder() { close(); }
    [[nodiscard]] std::error_code open(const std::string& path) {
        // Closed before the new one is tried, so a failed open leaves is_open() false even where a
        // folder was held.
        close();
        base::ErrorOr<platform::Folder> opened = fs_.open_folder(path);
        if (!opened.ok()) return opened.error();
        folder_ = std::move(opened).value();
        open_ = true;
        return {};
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

}  // namespace save
