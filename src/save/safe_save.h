// The safe save: replaces a file's content so that the file holds either its
// old content or the whole new one, never a mix or a truncation, also after
// a kill or a power loss. The steps and the decisions between them are made
// here once, for both systems, over the primitives of platform::FileSystem.
//
// The steps, in order:
//  1. The target must open for writing in place, or the save fails at the
//     create stage and the file is untouched.
//  2. A regular file with one link gets a temp file beside the file that it
//     is (links resolved, so a link stays a link), with its owner, mode and
//     extended attributes (or attributes); the new content goes there and is
//     flushed to the device, the temp file is named, put in the target's
//     place, and the folder flushed, so that the new name survives too. On
//     a file system that can't exchange two names, it takes the target's
//     place by a plain rename, once the path is checked a last time.
//  3. Otherwise (several links, a special file, a folder that takes no temp
//     file, a temp file that can't take the owner or an attribute, a
//     replacement refused) the file is rewritten in place: its old
//     bytes are copied to a backup first, which is flushed and named before
//     the first byte of the target is overwritten; the new content is made
//     from the backup, and the target flushed before the backup goes.
// Given the version of the file that the content was made from (its size,
// times, owner, mode and links, and the hash of its bytes), the save also
// makes sure that no other process changed it meanwhile, and ends at the
// changed stage otherwise, leaving the other writer's content:
//  - the file must be that version when the save opens it;
//  - the bytes the save reads of it must be the bytes the load read;
//  - the path must still name that version just before the new content
//    takes its place, and the file replaced (kept by the system: an
//    exchange on Linux, a kept name on Windows) must prove to have been that
//    version, by its record and its bytes, or the replacement is undone;
//  - in place, the file must still be that version once its backup is on
//    the device, just before its first byte is overwritten.
// Temp files and backups are held locked while they exist, under names of
// the save's own (own_names.h); one that a kill or a power loss left beside
// a target is dealt with by recover() (repair.h), which the next run calls
// before it loads the target. A backup carries a record of the rewrite
// (backup_record.h), on the device before the target's first byte is
// overwritten, and the rewrite reads the target back before the backup
// goes.
// The content may be made from the old content, which the save hands its
// writer as the target's bytes as it holds them: the target itself, read
// through the handle it holds while the temp file is written (on Windows,
// which must let go of it first, a read fails); the backup, for a rewrite in
// place; nothing, for a device or FIFO. A read of the old content that
// fails or comes short means the file changed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "io/byte_io.h"
#include "io/version.h"
#include "platform/files.h"
#include "save/target_folder.h"

namespace save {

using io::ByteSink;
using io::ByteSource;

// A refusal that the system calls transient, or a file that another
// process holds, is tried again up to this many times, after pauses that
// start at this many milliseconds and double (10 ms to 160 ms apart, about
// a third of a second in all).
inline constexpr int kRetries = 5;
inline constexpr unsigned kFirstPause = 10;
// Where a replacement moved the old file away and the new one can't follow
// it to the name (Windows' error 1177, a virus scanner holding the new file),
// the save waits longer, about five seconds in all (10 ms to 2.56 s apart),
// before it puts the old file back.
inline constexpr int kScannerRetries = 9;

// The version of a file that new content was made from.
using io::Version;

// Writes the whole new content into the sink and returns the sink's first
// error; `old` is the file's content as the save found it. It may be
// called more than once for one save (each call starts the content afresh)
// and it may throw; a throw aborts the save as a write error would, and
// goes on to the caller once the old content is safe.
using ContentWriter = std::function<std::error_code(ByteSink&, ByteSource& old)>;

// How a save ended: done, or stopped where the target could not be
// opened or the temp file made (create), where the new content failed
// (write), where the file turned out changed by another process before the
// save wrote to it (changed), or where a rewrite in place read back
// something else than it wrote (overwritten: another writer's bytes, with
// the old content kept in the backup named by `kept`).
enum class SaveStage { ok, create, write, changed, overwritten };
struct SaveResult {
    using Stage = SaveStage;
    SaveResult() = default;
    SaveResult(Stage at, std::error_code error, std::string backup = {})
        : stage(at), code(error), kept(std::move(backup)) {}
    Stage stage = Stage::ok;
    std::error_code code;
    std::string kept;  // the backup that holds the old content, where one stays
    bool ok() const { return stage == Stage::ok; }
};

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
