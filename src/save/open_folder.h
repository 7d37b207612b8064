// A folder the save holds open while it works in it.
#pragma once

#include <string>
#include <system_error>

#include "platform/files.h"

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

}  // namespace save
