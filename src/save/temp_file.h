// The life of a file the save makes beside its target (the new content, or
// a backup of the old), from its creation to the moment it is the target or
// is kept, or is removed.
//
// Its states, and the steps between them:
//  - none: not made yet (also after a create that failed); nothing to undo.
//  - unnamed: made and held (and so locked), not yet whole: with no name
//    where the system makes unnamed files, else under its part name.
//    create() leads here; name() leads on to named.
//  - named: under its final name, held until close() (or its end).
//  - kept: the target now, or the only whole copy of some content: it is
//    never removed, only let go of. keep() leads here from named.
//  - discarded: removed by its name, where it had one, and let go of: its
//    name goes before its lock. discard() leads here from none, unnamed or
//    named, and so does the end of a temp file that is not kept, also when
//    the save is left by a throw.
// create() starts afresh from any state but kept: a temp file made before
// is discarded first.
#pragma once

#include <optional>
#include <string>
#include <system_error>

#include "platform/files.h"
#include "save/own_names.h"

namespace save {

class TempFile {
public:
    // A temp file of `kind`, not made yet.
    TempFile(platform::FileSystem& fs, platform::TempKind kind) : fs_(fs), kind_(kind) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    // Makes it in `folder`, under the first of the target's own part names
    // there (`names`) that is free where it gets a name at once: unnamed;
    // none where that fails. `folder` must outlive the temp file's use of
    // it.
    [[nodiscard]] std::error_code create(const platform::Folder& folder, const OwnNames& names);
    // Gives the unnamed temp file the first of the target's own final names
    // that is free: named. On an error it stays unnamed.
    [[nodiscard]] std::error_code name();
    // Closes its handle, whose result is the last chance a write has to
    // fail; it keeps its name.
    [[nodiscard]] std::error_code close();
    // The temp file is the target now, or holds the only whole copy of
    // some content: kept.
    void keep();
    // Removes it, where it has a name, and lets go of it: discarded. A kept
    // one is only let go of.
    void discard();

    // Its path; empty while it has no name.
    std::string path() const { return entry_.empty() ? std::string{} : folder_->path + entry_; }
    platform::File file() const { return file_; }
    const platform::Folder& folder() const { return *folder_; }
    // Its name in its folder; empty while it has none.
    const std::string& entry() const { return entry_; }

private:
    enum class State { none, unnamed, named, kept, discarded };  // as above

    // Closes its handle where it is open, the result unheeded.
    void let_go();

    platform::FileSystem& fs_;
    platform::TempKind kind_;
    std::optional<OwnNames> names_;
    State state_ = State::none;
    const platform::Folder* folder_ = nullptr;
    platform::File file_;
    std::string entry_;
};

}  // namespace save
