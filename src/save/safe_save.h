// The safe save: replaces a file's content so that the file holds either its
// old content or the whole new one, never a mix or a truncation. The steps
// and the decisions between them are made here once, for both systems, over
// the primitives of platform::FileSystem.
//
// The steps, in order:
//  1. The target must open for writing in place, or the save fails at the
//     create stage and the file is untouched.
//  2. A regular file with one link gets a temp file beside the file that it
//     is (links resolved, so a link stays a link), with its owner and mode
//     (or attributes); the new content goes there, the close is checked, and
//     the temp file is put in the target's place.
//  3. Otherwise (several links, a special file, a folder that takes no temp
//     file, a temp file that can't take the owner, a refused replacement)
//     the file is rewritten in place: its old bytes are read through the
//     same descriptor or handle, and written back if the new content fails.
// Given the version of the file that the content was made from (its size
// and times, and the fingerprint of its bytes), the save also makes sure
// that no other process changed it meanwhile, and ends at the changed stage
// otherwise, leaving the other writer's content:
//  - the file must be that version when the save opens it;
//  - the bytes the save reads of it must be the bytes the load read, and
//    the file still that version after the save read them;
//  - the path must still name that version just before the new content
//    takes its place; and where the system keeps the replaced file (an
//    exchange on Linux, a backup name on Windows), the replaced file must
//    have been that version, or the replacement is undone.
// A rewrite in place first keeps the old bytes in a backup file (beside the
// target, or in the system's temp folder), removed only once the new
// content is whole: a process killed part-way leaves them there.
// The content may be made from the old content, which the save hands its
// writer: read through the target it holds open, where it holds it while
// the temp file is written (not on Windows, which must let go of it first);
// from the old bytes in memory, for a rewrite in place; nothing to read
// otherwise (a read then fails). A read of the old content that fails or
// comes short means the file changed.
// No temp file outlives the save, with one exception that keeps the only
// whole copy of the content (see the README's "Safe saving" table). Nothing
// is flushed to the device.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "io/byte_io.h"
#include "platform/files.h"

namespace save {

using io::ByteSink;
using io::ByteSource;

// The version of a file that new content was made from: which file, its
// size and times, and the fingerprint of its bytes.
struct Version {
    platform::FileInfo file;
    std::uint64_t fingerprint = 0;
};

// Writes the whole new content into the sink and returns the sink's first
// error; `old` is the file's content as the save found it. It may be
// called more than once for one save (each call starts the content afresh)
// and it may throw; a throw aborts the save as a write error would, and
// goes on to the caller once the old content is safe.
using ContentWriter = std::function<std::error_code(ByteSink&, ByteSource& old)>;

// How a save ended: done, or stopped where the target could not be
// opened or the temp file made (create), where the new content failed
// (write), or where the file turned out changed by another process.
enum class SaveStage { ok, create, write, changed };
using SaveResult = base::Result<SaveStage>;

// Replaces the content of the existing file at `path` with what `write`
// produces, over the given primitives. `loaded`, when given, is the version
// of the file that the new content was made from.
[[nodiscard]] SaveResult replace_file(const std::string& path, const ContentWriter& write,
                                      platform::FileSystem& fs, const Version* loaded = nullptr);

// The same over the running system's primitives.
[[nodiscard]] inline SaveResult replace_file(const std::string& path, const ContentWriter& write,
                                             const Version* loaded = nullptr) {
    return replace_file(path, write, platform::file_system(), loaded);
}

}  // namespace save
