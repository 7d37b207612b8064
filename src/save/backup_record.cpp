// The backup's record (see backup_record.h).
#include "save/backup_record.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <string_view>

#include "io/fingerprint.h"
#include "save/file_sink.h"
#include "save/little_endian.h"

namespace save {

namespace {

using platform::File;
using platform::FileSystem;

// The mark a record begins with, and the one its last bytes end with.
constexpr std::string_view kBegins = "QRVLBAK1";
constexpr std::string_view kEnds = "QRVLEND1";
// The last bytes: the record's length, its hash, the mark.
constexpr std::size_t kTail = 8 + 8 + kEnds.size();
// More than any target's record can take (its name, and a few numbers), so
// that a large file at a backup's name is not read.
constexpr std::uint64_t kLongestRecord = std::uint64_t{1} << 20;
// How far from a file's end a record's marks are looked for: more than a
// record with the longest name takes.
constexpr std::uint64_t kMarkedEnd = 4096;

// Reads numbers and strings from a record's bytes in order; any read past
// the end spoils the reader.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    std::uint64_t number(int width = 8) {
        if (bytes_.size() - at_ < static_cast<std::size_t>(width)) {
            spoilt_ = true;
            return 0;
        }
        const std::uint64_t value = number_at(bytes_, at_, width);
        at_ += static_cast<std::size_t>(width);
        return value;
    }
    std::string_view text(std::uint64_t size) {
        if (size > bytes_.size() - at_) {
            spoilt_ = true;
            return {};
        }
        const std::string_view part = bytes_.substr(at_, static_cast<std::size_t>(size));
        at_ += part.size();
        return part;
    }
    bool whole() const { return !spoilt_ && at_ == bytes_.size(); }
    bool spoilt() const { return spoilt_; }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
    bool spoilt_ = false;
};

}  // namespace

std::error_code BlockHashes::write(const char* data, std::size_t size) {
    size_ += size;
    std::string_view rest(data, size);
    if (!pending_.empty()) {
        const std::size_t take = std::min(rest.size(), kBlock - pending_.size());
        pending_.append(rest.substr(0, take));
        rest.remove_prefix(take);
        if (pending_.size() < kBlock) return {};
        if (const std::error_code error = hash(pending_)) return error;
        pending_.clear();
    }
    for (; rest.size() >= kBlock; rest.remove_prefix(kBlock))
        if (const std::error_code error = hash(rest.substr(0, kBlock))) return error;
    pending_.assign(rest);
    return {};
}

std::error_code BlockHashes::hash(std::string_view block) {
    append_number(hashes_, io::fingerprint(block));
    // Passed on 64 KiB at a time.
    return hashes_.size() >= (std::size_t{64} << 10) ? pass_on() : std::error_code{};
}

std::error_code BlockHashes::pass_on() {
    if (hashes_.empty()) return {};
    all_.update(hashes_);
    const std::error_code error = out_.write(hashes_.data(), hashes_.size());
    hashes_.clear();
    return error;
}

base::ErrorOr<NewContent> BlockHashes::finish() {
    if (!pending_.empty())
        if (const std::error_code error = hash(pending_)) return error;
    pending_.clear();
    if (const std::error_code error = pass_on()) return error;
    return NewContent{size_, all_.value()};
}

std::string encode_record(const BackupRecord& record) {
    std::string bytes(kBegins);
    append_number(bytes, record.device);
    append_number(bytes, record.inode);
    append_number(bytes, record.user, 4);
    append_number(bytes, record.group, 4);
    append_number(bytes, record.name.size());
    bytes += record.name;
    append_number(bytes, record.old_size);
    append_number(bytes, record.old_hash);
    append_number(bytes, record.new_size);
    append_number(bytes, record.blocks_hash);
    const std::uint64_t length = bytes.size();
    const std::uint64_t hash = io::fingerprint(bytes);
    append_number(bytes, length);
    append_number(bytes, hash);
    bytes += kEnds;
    return bytes;
}

namespace {

// True where the block hashes before the record hash to the record's
// `blocks_hash`; read a piece at a time.
bool blocks_match(FileSystem& fs, File backup, const BackupRecord& record) {
    const std::uint64_t hashes = record.blocks() * 8;
    io::Fingerprint all;
    std::string piece;
    for (std::uint64_t at = 0; at < hashes;) {
        piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(hashes - at, kBlock * 8)));
        if (fs.read_at(backup, record.old_size + at, piece.data(), piece.size())) return false;
        all.update(piece);
        at += piece.size();
    }
    return all.value() == record.blocks_hash;
}

// The record at the end of the backup, where it passes every check.
std::optional<BackupRecord> whole_record(FileSystem& fs, File backup, std::uint64_t size) {
    BackupRecord record;
    const auto none = std::nullopt;
    if (size < kTail) return none;
    std::string tail(kTail, '\0');
    if (fs.read_at(backup, size - kTail, tail.data(), tail.size())) return none;
    Reader last(tail);
    const std::uint64_t length = last.number();
    const std::uint64_t hash = last.number();
    if (last.text(kEnds.size()) != kEnds || length > size - kTail || length > kLongestRecord ||
        length < kBegins.size())
        return none;
    std::string bytes(static_cast<std::size_t>(length), '\0');
    if (fs.read_at(backup, size - kTail - length, bytes.data(), bytes.size()) ||
        io::fingerprint(bytes) != hash)
        return none;
    Reader in(bytes);
    if (in.text(kBegins.size()) != kBegins) return none;
    record.device = in.number();
    record.inode = in.number();
    record.user = static_cast<std::uint32_t>(in.number(4));
    record.group = static_cast<std::uint32_t>(in.number(4));
    record.name = in.text(in.number());
    record.old_size = in.number();
    record.old_hash = in.number();
    record.new_size = in.number();
    record.blocks_hash = in.number();
    if (!in.whole() || record.new_size > (std::uint64_t{1} << 56)) return none;
    const std::uint64_t hashes = record.blocks() * 8;
    if (size - kTail - length < hashes || record.old_size != size - kTail - length - hashes)
        return none;
    if (!blocks_match(fs, backup, record)) return none;
    return record;
}

// True where the last bytes of the backup hold one of a record's marks, or
// can't be read: what a backup cut short or changed still shows.
bool carries_marks(FileSystem& fs, File backup, std::uint64_t size) {
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(size, kMarkedEnd));
    std::string end(length, '\0');
    if (fs.read_at(backup, size - length, end.data(), end.size())) return true;
    return end.find(kBegins) != std::string::npos || end.find(kEnds) != std::string::npos;
}

}  // namespace

ReadRecord read_record(FileSystem& fs, File backup, std::uint64_t size) {
    if (std::optional<BackupRecord> record = whole_record(fs, backup, size))
        return {RecordFound::whole, *std::move(record)};
    return {carries_marks(fs, backup, size) ? RecordFound::damaged : RecordFound::none, {}};
}

namespace {

// The backup's side of a judgement: its file, holding the old bytes, and
// the record read from it.
struct Against {
    FileSystem& fs;
    File backup;
    const BackupRecord& record;
};

// What one block of the target holds: the new bytes, the old ones (either
// or both, where they are alike), or neither; an error where the backup's
// old bytes could not be read.
struct Block {
    std::error_code error;
    bool is_new = false;
    bool is_old = false;
};

// Judges one block of the target, `here`, at `at`: new (its bytes hash to
// `expected`, the record's, where the new content reaches; past the new
// content's end, the old bytes that the end has not cut off yet), old (the
// old content, and zeros past its end, which a file made longer first holds
// there), or neither.
Block judge_block(const Against& against, std::uint64_t at, std::string_view here,
                  std::uint64_t expected) {
    const BackupRecord& record = against.record;
    const std::size_t length = here.size();
    const std::size_t new_length =
        at < record.new_size
            ? static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, record.new_size - at))
            : 0;
    const bool new_block = new_length > 0 && length >= new_length &&
                           io::fingerprint(here.substr(0, new_length)) == expected;
    Block block;
    block.is_new = new_block && length == new_length;
    if (block.is_new) return block;
    const std::size_t old_part =
        at < record.old_size
            ? static_cast<std::size_t>(std::min<std::uint64_t>(length, record.old_size - at))
            : 0;
    std::string old(length, '\0');
    if (old_part > 0)
        if ((block.error = against.fs.read_at(against.backup, at, old.data(), old_part)))
            return block;
    block.is_old = here == old;
    block.is_new = new_block && here.substr(new_length) == std::string_view(old).substr(new_length);
    return block;
}

}  // namespace

base::ErrorOr<Rewrite> judge(FileSystem& fs, const RewriteFiles& files,
                             const BackupRecord& record) {
    const std::uint64_t size = files.size;
    // The rewrite makes a file that grows as long as the new content first,
    // writes from the start and ends the file at the new size: until then
    // the file is as long as the longer of the two.
    if (size < std::min(record.old_size, record.new_size) ||
        size > std::max(record.old_size, record.new_size))
        return Rewrite::overwritten;
    bool all_new = size == record.new_size;
    const Against against{fs, files.backup, record};
    // Read in large pieces, with the hashes of their blocks, and judged a
    // block at a time.
    constexpr std::size_t kPieceBlocks = 512;
    constexpr std::size_t kPiece = kBlock * kPieceBlocks;
    std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(size, kPiece)), '\0');
    std::string hashes;
    for (std::uint64_t start = 0; start < size; start += kPiece) {
        const std::size_t length =
            static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - start));
        if (const std::error_code error = fs.read_at(files.target, start, piece.data(), length))
            return error;
        const std::uint64_t first = start / kBlock;
        const std::uint64_t count =
            first < record.blocks() ? std::min<std::uint64_t>(kPieceBlocks, record.blocks() - first)
                                    : 0;
        hashes.resize(static_cast<std::size_t>(count * 8));
        if (count > 0)
            if (const std::error_code error = fs.read_at(files.backup, record.old_size + first * 8,
                                                         hashes.data(), hashes.size()))
                return error;
        for (std::size_t in = 0, i = 0; in < length; in += kBlock, ++i) {
            const std::string_view here(piece.data() + in, std::min(kBlock, length - in));
            const std::uint64_t expected = i < count ? number_at(hashes, i * 8) : 0;
            const Block block = judge_block(against, start + in, here, expected);
            if (block.error) return block.error;
            if (!block.is_new && !block.is_old) return Rewrite::overwritten;
            all_new = all_new && block.is_new;
        }
    }
    return all_new ? Rewrite::finished : Rewrite::interrupted;
}

std::error_code copy_back(FileSystem& fs, File from, const BackupRecord& record, File to) {
    if (const std::error_code error = fs.rewind(to)) return error;
    io::FileSource bytes(fs, from);
    FileSink sink(fs, to);
    const std::uint64_t size = record.old_size;
    const std::uint64_t whole = size - size % kBlock;
    if (const std::error_code error = sink.copy_from(bytes, 0, whole)) return error;
    // The block the old content ends in goes in one write, its old bytes
    // and, where the new content is longer, zeros after them up to the
    // block's end: a copy cut off before the file is ended leaves that
    // block old, as a judgement tells it, not old bytes and then new ones.
    const std::uint64_t end =
        std::max(size, std::min(whole + kBlock, std::max(size, record.new_size)));
    std::string last(static_cast<std::size_t>(end - whole), '\0');
    if (size > whole)
        if (const std::error_code error =
                fs.read_at(from, whole, last.data(), static_cast<std::size_t>(size - whole)))
            return error;
    if (!last.empty())
        if (const std::error_code error = fs.write(to, last.data(), last.size())) return error;
    if (const std::error_code error = fs.set_size(to, size)) return error;
    return fs.flush(to);
}

}  // namespace save
