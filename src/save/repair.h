// The repair that a run makes before it loads its target: it puts right
// what a save of that target that is gone (killed, or cut off by a power
// loss) left beside it, and only that, and never lets the run go on past a
// backup that may be the target's and that it can't settle. Files are
// found by looking up the save's own names for the target (own_names.h),
// beside it and in the system's temp folder, never by listing a folder, and
// each must prove what it is before it is touched:
//  - a temp file (".part", ".tmp") or a kept replaced file (".old") is a
//    regular file with one link, owned by the target's owner or by the user
//    who runs this, whose lock nobody holds: it is removed;
//  - a backup (".bak") carries a whole record for a target of this name
//    (backup_record.h). Where the target holds the new content, the
//    rewrite had finished and the backup goes; where each block holds the
//    old or the new bytes, the rewrite was cut off, and where the backup is
//    the target's owner's or the running user's, its record names this
//    very file and its old bytes match it, the old bytes go back, flushed,
//    before the backup goes; anything else fails, naming the backup, with
//    both files left as they are (another user's backup that names
//    another file excepted, which is left alone);
//  - a file at a backup's name that may be the target's backup but can't
//    be settled (held by another process for longer than a save waits, on
//    a file system without locks, unreadable, or with a record's marks and
//    a record that fails its checks) fails the repair, naming it;
//  - where the target is missing and a kept replaced file of the save's is
//    there (a replacement on Windows cut off between its two moves), it
//    takes the target's name again, never over a file that came there.
// Everything else is left alone. A target that another process holds is
// waited for as a save waits; one still held, or one that can't be opened
// for writing, fails the repair where a backup that may be its own stands
// beside it.
#pragma once

#include <string>
#include <system_error>

#include "platform/files.h"
#include "save/target_folder.h"

namespace save {

// A repair that failed: the error, and the file it names (the backup, or
// the kept file, that stays; empty where the target is what is held);
// no error where nothing failed.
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
