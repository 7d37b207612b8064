// One save of one target, as its steps share it: the system's primitives,
// the target's folder and name, the version the new content was made from
// and its writer.
#pragma once

#include <string>

#include "platform/files.h"
#include "save/open_folder.h"
#include "save/own_names.h"
#include "save/save_result.h"

namespace save {

// Made by replace_file once it holds the target and, where it can, the
// target's folder; each step takes it instead of these one by one.
struct SaveJob {
    platform::FileSystem& fs;
    const std::string& path;  // the target, as the caller named it
    // The folder the save holds: the file's own, links resolved, where it
    // was found (always, on the way through a temp file); else the path's,
    // or none, for a rewrite in place.
    const OpenFolder& folder;
    const std::string& name;  // the target's name in `folder`
    // The names of the save's own files in the system's temp folder, where
    // a backup goes that `folder` can't take (made from the folder's path,
    // which `folder` may not have, where it could not be opened).
    const OwnNames away;
    const Version* loaded;  // the version the new content was made from, or null
    const ContentWriter& write;

    // The names of the save's own files beside the target.
    OwnNames beside() const { return OwnNames::beside(name); }
};

}  // namespace save
