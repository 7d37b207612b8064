// The record that a backup of a rewrite in place carries after the old
// bytes it keeps: what proves, to the run after one that was killed or cut
// off, that the backup is a save's own, made for this very target, and what
// an interrupted rewrite of that target can have left in it.
//
// It names the target (its device and inode, or volume serial and file ID,
// its owner and its name in its folder), the size and hash of the old
// content (the backup's own bytes before the record), and the size and the
// hash of each kBlock bytes of the new content, computed before the
// target's first byte is overwritten. A rewrite writes the new content from
// the start in whole blocks, so each block of a target it was cut off in
// holds the old bytes or the new ones; any other content is another
// writer's. The record ends with its own length, its hash
// and a mark, so that a file that merely has a backup's name is never taken
// for one.
//
// All numbers are stored least significant byte first, the same on every
// system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "io/byte_io.h"
#include "platform/files.h"

namespace save {

// The unit a rewrite in place is judged in: the sector, the least that a
// device writes whole (a file system's block is one or more of them, a
// page of the system's cache several blocks, each of which a cut may find
// written or not).
inline constexpr std::size_t kBlock = 512;

struct BackupRecord {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint32_t user = 0;
    std::uint32_t group = 0;
    std::string name;  // the target's, in its folder
    std::uint64_t old_size = 0;
    std::uint64_t old_hash = 0;
    std::uint64_t new_size = 0;
    std::vector<std::uint64_t> blocks;  // the hash of each kBlock bytes of the new content

    // True when it names the file `info` describes, called `name`.
    bool names(const platform::FileInfo& info, const std::string& target) const {
        return device == info.device && inode == info.inode && user == info.user &&
               group == info.group && name == target;
    }
};

// A sink that writes nothing and takes the size and the block hashes of the
// new content, for the record.
class BlockHashes final : public io::ByteSink {
public:
    std::error_code write(const char* data, std::size_t size) override;
    // The hashes of every block, the last one short; and the size.
    void finish(BackupRecord& record);

private:
    std::string pending_;
    std::uint64_t size_ = 0;
    std::vector<std::uint64_t> blocks_;
};

// The record's bytes, to follow the old content in the backup.
std::string encode_record(const BackupRecord& record);

// Reads the record at the end of the open backup of `size` bytes. False
// when there is none, or it is not whole or its own check fails: then the
// file is no backup of a save.
bool read_record(platform::FileSystem& fs, platform::File backup, std::uint64_t size,
                 BackupRecord& record);

// What a rewrite in place left in its target, judged against the record
// and the old bytes in the backup.
enum class Rewrite {
    finished,     // the target holds exactly the new content
    interrupted,  // each block holds the old or the new bytes: the backup goes back
    overwritten,  // something else: another writer's, since the rewrite began
};
// `size` is the target's; an error reading either file is an error.
std::error_code judge(platform::FileSystem& fs, platform::File target, std::uint64_t size,
                      platform::File backup, const BackupRecord& record, Rewrite& verdict);

// Copies the first `size` bytes of `from` (the old content in a backup)
// over `to` from its start, ends `to` there and flushes it.
std::error_code copy_back(platform::FileSystem& fs, platform::File from, std::uint64_t size,
                          platform::File to);

}  // namespace save
