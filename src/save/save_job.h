// One save of one target, as its steps share it: the system's primitives,
// the target's folder and name, the version the new content was made from
// and its writer; and the ends a save comes to, by name.
#pragma once

#include <string>
#include <system_error>
#include <utility>

#include "platform/files.h"
#include "save/open_folder.h"
#include "save/own_names.h"
#include "save/retries.h"
#include "save/safe_save.h"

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

// The ends of a save.
inline SaveResult done() { return {}; }
// The target could not be opened, or the temp file or backup made.
inline SaveResult create_failed(std::error_code error) { return {SaveStage::create, error}; }
// The new content, or the way it takes the target's place, failed.
inline SaveResult write_failed(std::error_code error) { return {SaveStage::write, error}; }
// Another process changed the file before the save wrote to it.
inline SaveResult changed() { return {SaveStage::changed, {}}; }
// A rewrite in place read back another writer's bytes; the old content is
// in the backup at `kept`.
inline SaveResult overwritten(std::string kept) {
    return {SaveStage::overwritten, {}, std::move(kept)};
}

// Opens the target in place, waiting a moment for another process that
// holds it (a lock, or a sharing violation); opened `again` after the
// save let go of it, also for any refusal the system calls transient.
inline std::error_code open_target(platform::FileSystem& fs, const std::string& path,
                                   platform::File& file, bool again) {
    return with_retries(
        fs, [&] { return fs.open_in_place(path, file); },
        [&](std::error_code e) { return fs.is_lock_conflict(e) || (again && fs.is_transient(e)); });
}

}  // namespace save
