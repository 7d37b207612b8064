// The folder a run's target lies in, found once for the run: the repair
// finds it, and the save takes it over where its name there still names the
// file the save opened, so that the run resolves the target's path and
// opens its folder once.
#pragma once

#include <string>

#include "platform/files.h"
#include "save/open_folder.h"
#include "save/own_names.h"

namespace save {

class TargetFolder {
public:
    explicit TargetFolder(platform::FileSystem& fs) : fs_(fs), folder_(fs) {}
    // Over the running system's primitives.
    TargetFolder() : TargetFolder(platform::file_system()) {}

    platform::FileSystem& fs() const { return fs_; }

    // Holds the folder of the file itself that `path` names, links
    // resolved, open as `file` and described by `info`: the names a save
    // gives, exchanges and removes are that folder's, wherever it is moved
    // meanwhile. A folder held already is kept where its name there (not
    // followed, if it is a link) still names that very file. False where
    // the file's own folder can't be found.
    [[nodiscard]] bool hold(const std::string& path, platform::File file,
                            const platform::FileInfo& info);
    // Holds the folder of `path` as it is written, where the file itself
    // can't be found: a backup still goes beside the path, if it can.
    void hold_beside(const std::string& path);

    // The folder held (not open where none could be), and the file's name
    // in it.
    const OpenFolder& folder() const { return folder_; }
    const std::string& name() const { return name_; }
    // The names of the target's own files beside it, and in the system's
    // temp folder, made from the path of the folder held (or tried).
    OwnNames beside() const { return OwnNames::beside(name_); }
    OwnNames away() const { return OwnNames::away(where_, name_); }

private:
    // True where the folder held is the file's own and its name there
    // names the file that `info` describes.
    bool names(const platform::FileInfo& info) const;

    platform::FileSystem& fs_;
    OpenFolder folder_;
    std::string where_;  // the folder's path, with its separator
    std::string name_;
    bool resolved_ = false;  // folder_ and name_ were found for a file, links resolved
};

}  // namespace save
