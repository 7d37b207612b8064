// The repair that a run makes before it loads its target: it puts right
// what a save of that target that is gone (killed, or cut off by a power
// loss) left beside it, and only that. Files are found by looking up the
// save's own names for the target (own_names.h), never by listing the
// folder, and each must prove what it is before it is touched:
//  - a temp file (".part", ".tmp") or a kept replaced file (".old") is a
//    regular file with one link, owned by the target's owner or by the user
//    who runs this, whose lock nobody holds: it is removed;
//  - a backup (".bak") is all that and carries a whole record that names
//    this very target (backup_record.h), with its old bytes matching it.
//    Where the target holds the new content, the rewrite had finished and
//    the backup goes; where each block holds the old or the new bytes, the
//    rewrite was cut off and the old bytes go back, flushed, before the
//    backup goes; anything else is another writer's content, and the repair
//    fails, naming the backup, with both files left as they are;
//  - where the target is missing and a kept replaced file of the save's is
//    there (a replacement on Windows cut off between its two moves), it
//    takes the target's name again, never over a file that came there.
// Everything else is left alone. A target that another save holds is not
// repaired under it; a target that can't be opened for writing beside a
// backup of its own is a repair that can't be made.
#pragma once

#include <string>
#include <system_error>

#include "platform/files.h"
#include "save/target_folder.h"

namespace save {

// A repair that failed: the error, and the file it names (the backup, or
// the kept file, that stays); empty where nothing failed.
struct RepairResult {
    std::error_code code;
    std::string kept;
};

// Repairs what a save left beside the target at `path`, over the
// primitives `folder` was made with; `folder` holds the target's folder
// afterwards, for the run's save to take over.
[[nodiscard]] RepairResult recover(const std::string& path, TargetFolder& folder);

// The same over the given primitives.
[[nodiscard]] inline RepairResult recover(const std::string& path, platform::FileSystem& fs) {
    TargetFolder folder(fs);
    return recover(path, folder);
}

// The same over the running system's primitives.
[[nodiscard]] inline RepairResult recover(const std::string& path) {
    return recover(path, platform::file_system());
}

}  // namespace save
