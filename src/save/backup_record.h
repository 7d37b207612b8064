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

#include "base/error_or.h"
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
    // The hash of each kBlock bytes of the new content, eight bytes each,
    // lie in the backup right after the old content, and this is the hash
    // of all of them: so the record takes the same few bytes for any size,
    // and no run holds more of them than a piece at a time.
    std::uint64_t blocks_hash = 0;

    // How many blocks the new content has.
    std::uint64_t blocks() const { return (new_size + kBlock - 1) / kBlock; }

    // True when it names the file `info` describes, called `name`: the same
    // inode (or file ID), owner and name. The device is recorded, for a
    // person who reads the record, but not compared: its number can change
    // from one mount to the next, as after the power loss the record is
    // for.
    bool names(const platform::FileInfo& info, const std::string& target) const {
        return inode == info.inode && user == info.user && group == info.group && name == target;
    }
};

// What a record tells of the new content: its size, and the hash of its
// blocks' hashes.
struct NewContent {
    std::uint64_t size = 0;
    std::uint64_t blocks_hash = 0;
};

// A sink that takes the new content and writes, to `out`, the hash of each
// of its blocks (the last one short), eight bytes each; finish() passes on
// the last of them and tells the new content's size and the hash of the
// hashes.
class BlockHashes final : public io::ByteSink {
public:
    explicit BlockHashes(io::ByteSink& out) : out_(out) {}
    std::error_code write(const char* data, std::size_t size) override;
    [[nodiscard]] base::ErrorOr<NewContent> finish();

private:
    std::error_code hash(std::string_view block);
    std::error_code pass_on();

    io::ByteSink& out_;
    std::string pending_;  // a block not whole yet
    std::string hashes_;   // hashes not passed on yet
    io::Fingerprint all_;
    std::uint64_t size_ = 0;
};

// The record's bytes, to follow the block hashes in the backup.
std::string encode_record(const BackupRecord& record);

// What the end of a file at a backup's name holds.
enum class RecordFound {
    none,     // none of a record's marks: no backup of a save
    damaged,  // a record's marks, but no record that passes its checks (or
              // no read): a backup cut short or changed, maybe the target's
    whole,    // a record that passes its own check and the block hashes'
};
struct ReadRecord {
    RecordFound found = RecordFound::none;
    BackupRecord record;  // where whole
};

// Reads the record at the end of the open backup of `size` bytes, and
// checks the block hashes before it.
ReadRecord read_record(platform::FileSystem& fs, platform::File backup, std::uint64_t size);

// What a rewrite in place left in its target, judged against the record
// and the old bytes in the backup.
enum class Rewrite {
    finished,     // the target holds exactly the new content
    interrupted,  // each block holds the old or the new bytes: the backup goes back
    overwritten,  // something else: another writer's, since the rewrite began
};
// The two files a judgement reads: the target, `size` bytes long, and the
// backup of its old bytes.
struct RewriteFiles {
    platform::File target;
    std::uint64_t size = 0;
    platform::File backup;
};
// The verdict, or the error of a read of either file.
base::ErrorOr<Rewrite> judge(platform::FileSystem& fs, const RewriteFiles& files,
                             const BackupRecord& record);
// Copies the old content of the backup `from`, whose record is `record`,
// over `to` from its start, ends `to` there and flushes it.
std::error_code copy_back(platform::FileSystem& fs, platform::File from, const BackupRecord& record,
                          platform::File to);

}  // namespace save
