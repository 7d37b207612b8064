// The run's target folder (see target_folder.h).
#include "save/target_folder.h"

#include "platform/paths.h"

namespace save {

bool TargetFolder::hold(const std::string& path, platform::File file,
                        const platform::FileInfo& info) {
    if (resolved_ && names(info)) return true;
    // Cleared before the lookup, so that a failure below leaves no stale claim and the next call
    // resolves the path again.
    resolved_ = false;
    const base::ErrorOr<std::string> real = fs_.real_path(path, file);
    if (!real.ok() || folder_.open(platform::extract_file_path(real.value()))) return false;
    // Set only once the folder is open: for a link that leads to /data/a.txt, where_ becomes
    // "/data/" and name_ "a.txt".
    where_ = platform::extract_file_path(real.value());
    name_ = platform::extract_file_name(real.value());
    resolved_ = true;
    return true;
}

void TargetFolder::hold_beside(const std::string& path) {
    resolved_ = false;
    // Set even if the open fails, since away() makes its names from this path.
    where_ = platform::extract_file_path(path);
    (void)folder_.open(where_);
    name_ = platform::extract_file_name(path);
}

bool TargetFolder::names(const platform::FileInfo& info) const {
    if (!folder_.is_open()) return false;
    const base::ErrorOr<platform::FileInfo> now = fs_.identify_entry(folder_.get(), name_);
    return now.ok() && now.value().regular && platform::same_file(now.value(), info);
}

}  // namespace save
