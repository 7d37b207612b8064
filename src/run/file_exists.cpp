// The existence test.
#include "run/file_exists.h"

bool FileExists(const std::string& path, platform::FileSystem& fs) {
    const base::ErrorOr<platform::PathInfo> answered = fs.path_info(path);
    if (!answered.ok()) {
        if (fs.is_absent(answered.error())) return false;
        // The attributes can't be read (a locked file, say): ask the folder.
        const base::ErrorOr<platform::PathInfo> found = fs.find_entry(path);
        return found.ok() && !found.value().directory;
    }
    const platform::PathInfo& info = answered.value();
    if (!info.reparse_point) return !info.directory;
    // A link counts when what it names can be opened, or is held open by
    // someone else.
    if (info.directory) return false;
    const std::error_code opened = fs.probe_open(path);
    return !opened || fs.is_sharing_violation(opened);
}
