// The existence test.
#include "run/file_exists.h"

bool FileExists(const std::string& path, platform::FileSystem& fs) {
    platform::PathInfo info;
    if (const std::error_code error = fs.path_info(path, info)) {
        if (fs.is_absent(error)) return false;
        // The attributes can't be read (a locked file, say): ask the folder.
        platform::PathInfo found;
        if (fs.find_entry(path, found)) return false;
        return !found.directory;
    }
    if (!info.reparse_point) return !info.directory;
    // A link counts when what it names can be opened, or is held open by
    // someone else.
    if (info.directory) return false;
    const std::error_code opened = fs.probe_open(path);
    return !opened || fs.is_sharing_violation(opened);
}
