// The words the save's ways share, below every one of them: how a save
// ends, the writer of the new content and the version it was made from.
#pragma once

#include <functional>
#include <string>
#include <system_error>
#include <utility>

#include "io/byte_io.h"
#include "io/version.h"

namespace save {

using io::ByteSink;
using io::ByteSource;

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
    SaveResult() = default;
    SaveResult(SaveStage at, std::error_code error, std::string backup = {})
        : stage(at), code(error), kept(std::move(backup)) {}
    SaveStage stage = SaveStage::ok;
    std::error_code code;
    std::string kept;  // the backup that holds the old content, where one stays
    bool ok() const { return stage == SaveStage::ok; }
};

// The ends of a save, by name.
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

}  // namespace save
