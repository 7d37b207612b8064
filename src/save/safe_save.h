// The safe save: replaces a file's content so that the file holds its old
// content or the whole new one, never a mix, also after a kill or a power
// loss; what it promises, and how, is the manual page's SAFE SAVING and
// docs/safe-save.md.
//
// How to call it, for one target and one TargetFolder:
//  1. recover(path, folder) (repair.h), before the target is read: a run
//     cut off before left files the save would otherwise meet; its failure
//     ends the run.
//  2. Read the target, and keep the Version read (io/version.h).
//  3. replace_file(path, write, folder, &version): `write` makes the new
//     content, and may read the old content it is handed.
// Which error wins: a target that turns out changed (`changed`: not the
// loaded version, or its old content read short, failed or other) over
// anything that failed after it; else the first failure of the new
// content (a write, a flush, a close, the truncation), over whatever went
// wrong putting the old content back or removing a temp file after it.
#pragma once

#include <string>

#include "platform/files.h"
#include "save/save_result.h"
#include "save/target_folder.h"

namespace save {

// Replaces the content of the existing file at `path` with what `write`
// produces, over the primitives `folder` was made with, in the folder it
// holds for the target where that is still the target's (a run's repair
// found it), else in the one the save finds and leaves it holding.
// `loaded`, when given, is the version of the file that the new content was
// made from.
[[nodiscard]] SaveResult replace_file(const std::string& path, const ContentWriter& write,
                                      TargetFolder& folder, const Version* loaded = nullptr);

// The same over the given primitives, finding the target's folder afresh.
[[nodiscard]] inline SaveResult replace_file(const std::string& path, const ContentWriter& write,
                                             platform::FileSystem& fs,
                                             const Version* loaded = nullptr) {
    TargetFolder folder(fs);
    return replace_file(path, write, folder, loaded);
}

// The same over the running system's primitives.
[[nodiscard]] inline SaveResult replace_file(const std::string& path, const ContentWriter& write,
                                             const Version* loaded = nullptr) {
    return replace_file(path, write, platform::file_system(), loaded);
}

}  // namespace save
