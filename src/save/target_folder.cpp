// The run's target folder (see target_folder.h).
#include "save/target_folder.h"

#include "platform/paths.h"

namespace save {

bool TargetFolder::hold(const std::string& path, platform::File file,
                        const platform::FileInfo& info) {
    if (resolved_ && names(info)) return true;
    resolved_ = false;
    std::string real;
    if (fs_.real_path(path, file, real) || folder_.open(platform::extract_file_path(real)))
        return false;
    where_ = platform::extract_file_path(real);
    name_ = platform::extract_file_name(real);
    resolved_ = true;
    return true;
}

void TargetFolder::hold_beside(const std::string& path) {
    resolved_ = false;
    where_ = platform::extract_file_path(path);
    (void)folder_.open(where_);
    name_ = platform::extract_file_name(path);
}

bool TargetFolder::names(const platform::FileInfo& info) const {
    platform::FileInfo now;
    return folder_.is_open() && !fs_.identify_entry(folder_.get(), name_, now) && now.regular &&
           platform::same_file(now, info);
}

}  // namespace save
