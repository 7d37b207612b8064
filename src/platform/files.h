// Files: the primitives of the load, the safe save and the existence test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "base/error_or.h"

namespace platform {

// The steps of the load (list/loaded_text.cpp), the save (src/save/) and
// the existence test (run/file_exists.cpp) are decided once, for both
// systems, over these primitives; each is one system call or close to it,
// reports through its result and never throws. Each system's files define
// them in the order they are declared here (posix/files.cpp,
// windows/files.cpp).

// An open file: a descriptor on POSIX, a handle on Windows.
struct File {
    std::intptr_t native = -1;
    bool is_open() const { return native != -1; }
};

// What a save needs to know of an open file.
struct FileInfo {
    bool regular = false;     // a regular file on a disk: not a device, FIFO or pipe
    std::uint64_t links = 1;  // hard links to it
    std::uint64_t size = 0;
    // What a temp file takes over: owner and mode on POSIX, attributes on
    // Windows.
    std::uint32_t user = 0;
    std::uint32_t group = 0;
    std::uint32_t mode = 0;
    std::uint32_t attributes = 0;
    // Which file it is, and when its content and its record last changed:
    // together with the size, what tells that another process changed it.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t modified = 0;
    std::int64_t changed = 0;
};

// True when `a` and `b` describe one file, in whatever version: the same
// device and inode (file ID on Windows). Only within one run: a device's
// number can change from one mount to the next.
inline bool same_file(const FileInfo& a, const FileInfo& b) {
    return a.device == b.device && a.inode == b.inode;
}

// True when `now` is the file `then` describes, unchanged: the same file,
// with the same size, times, owner, mode and links. The change time moves
// with any write, any change of the record and any link, and no process can
// set it back, as one can set back the last-write time.
inline bool same_version(const FileInfo& then, const FileInfo& now) {
    return then.regular == now.regular && same_file(then, now) && then.size == now.size &&
           then.modified == now.modified && then.changed == now.changed && then.user == now.user &&
           then.group == now.group && then.mode == now.mode && then.links == now.links;
}

// The same for a file that the save itself has just moved from its name,
// which moved its change time: everything else must be as it was (its
// bytes are checked besides).
inline bool same_version_but_moved(const FileInfo& then, const FileInfo& now) {
    FileInfo moved = now;
    moved.changed = then.changed;
    return same_version(then, moved);
}

// What the existence test needs to know of a path.
struct PathInfo {
    bool directory = false;
    bool reparse_point = false;  // a link the system did not follow
};

// How opening a file to read it ended.
enum class ReadStage { ok, open, too_large };
struct ReadResult {
    ReadStage stage = ReadStage::ok;
    std::error_code code;  // the system's, where it stopped at the open stage
    File file;             // open, where ok; the caller closes it
    FileInfo read;         // which file it is and in what version, where ok or too_large
    bool ok() const { return stage == ReadStage::ok; }

    static ReadResult opened(File file, const FileInfo& read) {
        return {ReadStage::ok, {}, file, read};
    }
    static ReadResult refused(std::error_code error) { return {ReadStage::open, error, {}, {}}; }
    static ReadResult too_large(const FileInfo& read) {
        return {ReadStage::too_large, {}, {}, read};
    }
};

// How putting a temp file in a target's place ended.
enum class PutStage {
    ok,         // the temp file is the target now
    name_free,  // the old file has left the target's name; the temp file has not taken it
    refused,    // nothing moved (also where the system has no such replacement)
};
struct PutResult {
    PutStage stage = PutStage::ok;
    std::error_code code;  // the system's, where it was not ok
    // The name the replaced file is kept under, in the target's folder,
    // where it left the target's name (ok or name_free); else empty.
    std::string replaced;
    bool ok() const { return stage == PutStage::ok; }
};

// What a temp file is for: the new content, or a copy of the old one that a
// rewrite in place keeps until the new content is whole.
enum class TempKind { content, backup };

// A temp file just made: open, and its name in its folder (empty where the
// system made it unnamed).
struct TempMade {
    File file;
    std::string entry;
};

// A folder that the save creates, names, exchanges and removes files in, by
// their names alone: open on POSIX (a descriptor), so that it stays the same
// folder when it is renamed meanwhile; on Windows, which can't open a folder
// so, its path.
struct Folder {
    std::intptr_t native = -1;
    std::string path;  // with its separator; empty for the current folder
};

class FileSystem {
public:
    // ---- By path: the target of a load or a save ----------------------------
    // Opens the file at `path` for reading and tells which file it is and
    // in what version; the caller closes it. While it is open,
    // other saves can't write it: on Windows it is shared for reading only,
    // on POSIX it holds a shared advisory lock (where the file system has
    // locks), and a file that another save holds fails at once, as on
    // Windows. A directory fails at the open stage. A file of `limit` bytes
    // or more fails at the too_large stage, and is not left open. A special
    // file (a device, a FIFO) has no length and reads as empty.
    [[nodiscard]] virtual ReadResult open_to_read(const std::string& path, std::uint64_t limit) = 0;
    // Opens the existing file at `path` for reading and writing in place,
    // shared with nobody where the system has share modes (on POSIX, with an
    // exclusive advisory lock, while the file stays open, where the file
    // system has locks); a file that another process holds (open, or
    // locked) is refused at once with an error that is_lock_conflict tells;
    // a file that must not be replaced (hidden or system, on Windows) is
    // refused as access denied.
    [[nodiscard]] virtual base::ErrorOr<File> open_in_place(const std::string& path) = 0;
    // The path of the file itself that `path` (open as `file`) names, links
    // resolved.
    [[nodiscard]] virtual base::ErrorOr<std::string> real_path(const std::string& path,
                                                               File file) = 0;

    // ---- Folders ------------------------------------------------------------
    // Opens the folder at `path` (with its separator; empty for the current
    // one); close_folder lets go of it.
    [[nodiscard]] virtual base::ErrorOr<Folder> open_folder(const std::string& path) = 0;
    virtual void close_folder(Folder& folder) = 0;
    // Writes the folder's names to the device, so that a name given,
    // exchanged or removed in it survives a power loss; nothing where the
    // system keeps names durable itself or can't flush a folder.
    [[nodiscard]] virtual std::error_code flush_folder(const Folder& folder) = 0;
    // The system's folder for temp files, with its separator.
    virtual std::string temp_folder() = 0;

    // ---- By name in a folder ------------------------------------------------
    // What identify (below) tells of an open file, for what `name` names in
    // `folder` itself: a link there is not followed, and describes the link,
    // which is never the file it points to.
    [[nodiscard]] virtual base::ErrorOr<FileInfo> identify_entry(const Folder& folder,
                                                                 const std::string& name) = 0;
    // Opens what `name` names in `folder` for reading, to check its bytes:
    // shared with everybody, without a lock, and refused where it is a link.
    [[nodiscard]] virtual base::ErrorOr<File> open_to_check(const Folder& folder,
                                                            const std::string& name) = 0;
    // Creates a new file for reading and writing in the folder `folder`
    // (with its separator; empty for the current one), owner-only, and held
    // exclusively (an advisory lock on POSIX, no sharing on Windows) until
    // it is closed, so that a later run can tell it from a file whose run is
    // gone. Where the system has unnamed files (Linux), it has no name until
    // name_temp gives it one (its entry is empty), so a process that dies
    // leaves nothing behind; elsewhere it is named `part` at once, the name
    // the save gives a file that is not whole yet. A name already taken is
    // refused with an error that is_name_taken tells, and nothing is made.
    // `kind` is what the file is for: the systems make both alike, and a
    // stand-in that counts the save's steps tells them apart by it.
    [[nodiscard]] virtual base::ErrorOr<TempMade> create_temp(const Folder& folder,
                                                              const std::string& part,
                                                              TempKind kind) = 0;
    // Gives a temp file of create_temp, named `entry` in `folder` (empty
    // where it is unnamed), the name `whole` once it is whole: links the
    // unnamed file, or renames the named one. A name already taken is never written over: that is
    // refused with an error that is_name_taken tells, and the file keeps the
    // name it had. (Where the file system has no rename that keeps a file
    // at the name, the name is found free a moment before the rename: the
    // save holds its target, so no run of its own comes between.)
    [[nodiscard]] virtual std::error_code name_temp(File file, const Folder& folder,
                                                    const std::string& entry,
                                                    const std::string& whole) = 0;
    // Opens `entry` in `folder`, a name of the save's own that a run may
    // have left (not through a link), for reading and writing, held as
    // create_temp holds its files: a file that a run still holds (or that
    // anyone else has open, on Windows) is refused with an error that
    // is_lock_conflict tells. Every file on a file system without locks,
    // where nothing would tell a live run's file from a stray, is refused
    // too, as "No locks available": not a conflict, since no wait ends it.
    // A name that names nothing is refused with an error that is_absent
    // tells.
    [[nodiscard]] virtual base::ErrorOr<File> claim(const Folder& folder,
                                                    const std::string& entry) = 0;
    // False where a target held open can't be replaced (Windows): the save
    // then closes it first, and opens it again if it has to rewrite in place.
    virtual bool keeps_target_open_while_replacing() const = 0;
    // Puts the closed temp file in the target's place, keeping the target's
    // security and, on Windows, its attributes and creation time. The file
    // that was replaced is kept under the name the result gives, for the
    // save to check and to remove or put back: on Linux the temp file's own,
    // by an exchange of the two; on Windows `kept`, which must be free (a
    // name taken is refused, with an error that is_name_taken tells, before
    // anything moves). Where the system can't replace so (no exchange),
    // nothing moves and the stage is refused: a plain rename would drop the
    // old file unchecked. A refusal comes with the system's error.
    // All the names are in `folder`.
    [[nodiscard]] virtual PutResult put_in_place(const Folder& folder, const std::string& temp,
                                                 const std::string& target,
                                                 const std::string& kept) = 0;
    // Undoes put_in_place: the file kept as `replaced` takes `target`'s name
    // again, and the file now there goes to the free name `temp`.
    [[nodiscard]] virtual std::error_code put_back(const Folder& folder,
                                                   const std::string& replaced,
                                                   const std::string& target,
                                                   const std::string& temp) = 0;
    // Moves the closed temp file `temp` over `target`, which it replaces,
    // keeping nothing of the file replaced: how a file is replaced where
    // put_in_place is refused as unsupported (a file system without an
    // exchange), for the save to call once it has checked the target a
    // last time.
    [[nodiscard]] virtual std::error_code rename_over(const Folder& folder, const std::string& temp,
                                                      const std::string& target) = 0;
    // Moves the closed file `from` to the name `to`, which must be free: a
    // file there is never written over (refused, with an error that
    // is_name_taken tells; where the file system has no rename that keeps
    // a file at the name, the name is found free a moment before).
    [[nodiscard]] virtual std::error_code move_over(const Folder& folder, const std::string& from,
                                                    const std::string& to) = 0;
    // Removes a file of the save's own; on Windows a read-only attribute it
    // has is taken off first, since it would refuse the removal.
    [[nodiscard]] virtual std::error_code remove(const Folder& folder, const std::string& name) = 0;

    // ---- On an open file ----------------------------------------------------
    // Which file the open file is, and in what version.
    [[nodiscard]] virtual base::ErrorOr<FileInfo> identify(File file) = 0;
    // Reads exactly `size` bytes from byte `offset`, wherever the file's
    // position is; an end of file before that is an error.
    [[nodiscard]] virtual std::error_code read_at(File file, std::uint64_t offset, char* data,
                                                  std::size_t size) = 0;
    // Writes all of `data`; a write that is refused or makes no progress is
    // an error.
    [[nodiscard]] virtual std::error_code write(File file, const char* data, std::size_t size) = 0;
    // Moves the file's position to its start.
    [[nodiscard]] virtual std::error_code rewind(File file) = 0;
    // Ends the file at its current position.
    [[nodiscard]] virtual std::error_code truncate(File file) = 0;
    // Makes the file `size` bytes long, wherever its position is: bytes
    // past its old end read as zeros.
    [[nodiscard]] virtual std::error_code set_size(File file, std::uint64_t size) = 0;
    // Gives the temp file the target's owner and mode, or its attributes,
    // and on POSIX the extended attributes (access control lists among
    // them) of `target`, the open target; any of them refused is an error,
    // since the file would lose it.
    [[nodiscard]] virtual std::error_code take_owner_and_mode(File temp, File target,
                                                              const FileInfo& info) = 0;
    // Starts writing what the file holds so far to the device, without
    // waiting for it, so that a flush later has less left to wait for:
    // advice only, which promises nothing and may do nothing.
    virtual void start_flush(File file) = 0;
    // Writes what the system holds of the file's content and record to the
    // device, so that they survive a power loss.
    [[nodiscard]] virtual std::error_code flush(File file) = 0;
    // Closes the file, which is closed afterwards whatever the result; the
    // result is the last chance a write has to fail.
    [[nodiscard]] virtual std::error_code close(File& file) = 0;

    // ---- Errors: what a refusal means ---------------------------------------
    // A refusal that another process holding the file for a moment may
    // cause (an indexer, a virus scanner, a lock), worth trying again.
    virtual bool is_transient(std::error_code error) const = 0;
    // A refusal because another process holds the file: a sharing
    // violation on Windows, a conflicting lock on POSIX.
    virtual bool is_lock_conflict(std::error_code error) const = 0;
    // A refusal because a file already has the name asked for.
    virtual bool is_name_taken(std::error_code error) const = 0;
    // True for the reasons that mean nothing is there: not found, a missing
    // folder on the way, a name that can't exist.
    virtual bool is_absent(std::error_code error) const = 0;
    // A refusal because the file is open elsewhere without the sharing asked
    // for (Windows; POSIX has no share modes, and never refuses so).
    virtual bool is_sharing_violation(std::error_code error) const = 0;
    // A refusal because the file system can't do what was asked of any
    // file (an exchange of two names, on some network and FUSE ones).
    virtual bool is_unsupported(std::error_code error) const = 0;

    // ---- The running process ------------------------------------------------
    // Who runs this: the owner of the files it creates (the effective user
    // on POSIX; 0 on Windows, whose FileInfo has no owner).
    virtual std::uint32_t running_user() const = 0;
    // Waits `milliseconds` before a refused step is tried again.
    virtual void pause(unsigned milliseconds) = 0;

    // ---- The existence test -------------------------------------------------
    // What a path names, links followed where the system follows them.
    [[nodiscard]] virtual base::ErrorOr<PathInfo> path_info(const std::string& path) = 0;
    // Opens the file for reading, shared for reading, and closes it again.
    [[nodiscard]] virtual std::error_code probe_open(const std::string& path) = 0;
    // What a search of the path's folder finds for the path's name.
    [[nodiscard]] virtual base::ErrorOr<PathInfo> find_entry(const std::string& path) = 0;

protected:
    ~FileSystem() = default;
};

// The running system's primitives.
FileSystem& file_system();

}  // namespace platform
