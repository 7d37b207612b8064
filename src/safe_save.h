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
// Given the version of the file that the content was made from, the save
// also makes sure that no other process changed it meanwhile: the file must
// still be that one, with its size and times, when the save opens it and
// again just before the new content takes its place; otherwise the save
// ends at the changed stage, and the other writer's content stays.
// No temp file outlives the save, with one exception that keeps the only
// whole copy of the content (see the README's "Safe saving" table). Nothing
// is flushed to the device.
#pragma once

#include <functional>
#include <string>
#include <system_error>

#include "platform.h"

namespace save {

// Where the new content of a file is written to, piece by piece.
class ByteSink {
public:
    [[nodiscard]] virtual std::error_code write(const char* data, std::size_t size) = 0;

protected:
    ~ByteSink() = default;
};

// Writes the whole new content into the sink and returns the sink's first
// error. It may be called more than once for one save (each call starts the
// content afresh) and it may throw; a throw aborts the save as a write error
// would, and goes on to the caller once the old content is safe.
using ContentWriter = std::function<std::error_code(ByteSink&)>;

struct SaveResult {
    enum class Stage { ok, create, write, changed };
    Stage stage = Stage::ok;
    std::error_code code;
};

// Replaces the content of the existing file at `path` with what `write`
// produces, over the given primitives. `loaded`, when given, is the version
// of the file that the new content was made from.
[[nodiscard]] SaveResult replace_file(const std::string& path, const ContentWriter& write,
                                      platform::FileSystem& fs,
                                      const platform::FileInfo* loaded = nullptr);

// The same over the running system's primitives.
[[nodiscard]] inline SaveResult replace_file(const std::string& path, const ContentWriter& write,
                                             const platform::FileInfo* loaded = nullptr) {
    return replace_file(path, write, platform::file_system(), loaded);
}

}  // namespace save
