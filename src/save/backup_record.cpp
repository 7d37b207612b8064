// The backup's record (see backup_record.h).
#include "save/backup_record.h"

#include <algorithm>
#include <string_view>

#include "io/fingerprint.h"
#include "save/file_sink.h"

namespace save {

namespace {

using platform::File;
using platform::FileSystem;

// The mark a record begins with, and the one its last bytes end with.
constexpr std::string_view kBegins = "QRVLBAK1";
constexpr std::string_view kEnds = "QRVLEND1";
// The last bytes: the record's length, its hash, the mark.
constexpr std::size_t kTail = 8 + 8 + kEnds.size();
// More than any target's record can take (a name and eight bytes a block
// of up to 256 GiB), so that a large file at a backup's name is not read.
constexpr std::uint64_t kLongestRecord = std::uint64_t{1} << 29;

void put(std::string& bytes, std::uint64_t value, int width = 8) {
    for (int i = 0; i < width; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Reads numbers and strings from a record's bytes in order; any read past
// the end spoils the reader.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    std::uint64_t number(int width = 8) {
        if (bytes_.size() - at_ < static_cast<std::size_t>(width) || bytes_.size() < at_) {
            spoilt_ = true;
            return 0;
        }
        std::uint64_t value = 0;
        for (int i = 0; i < width; ++i)
            value |= std::uint64_t{static_cast<unsigned char>(bytes_[at_ + i])} << (8 * i);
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
        blocks_.push_back(io::fingerprint(pending_));
        pending_.clear();
    }
    for (; rest.size() >= kBlock; rest.remove_prefix(kBlock))
        blocks_.push_back(io::fingerprint(rest.substr(0, kBlock)));
    pending_.assign(rest);
    return {};
}

void BlockHashes::finish(BackupRecord& record) {
    if (!pending_.empty()) blocks_.push_back(io::fingerprint(pending_));
    pending_.clear();
    record.new_size = size_;
    record.blocks = std::move(blocks_);
    blocks_.clear();
}

std::string encode_record(const BackupRecord& record) {
    std::string bytes(kBegins);
    put(bytes, record.device);
    put(bytes, record.inode);
    put(bytes, record.user, 4);
    put(bytes, record.group, 4);
    put(bytes, record.name.size());
    bytes += record.name;
    put(bytes, record.old_size);
    put(bytes, record.old_hash);
    put(bytes, record.new_size);
    put(bytes, record.blocks.size());
    for (const std::uint64_t block : record.blocks) put(bytes, block);
    const std::uint64_t length = bytes.size();
    const std::uint64_t hash = io::fingerprint(bytes);
    put(bytes, length);
    put(bytes, hash);
    bytes += kEnds;
    return bytes;
}

bool read_record(FileSystem& fs, File backup, std::uint64_t size, BackupRecord& record) {
    if (size < kTail) return false;
    std::string tail(kTail, '\0');
    if (fs.read_at(backup, size - kTail, tail.data(), tail.size())) return false;
    Reader last(tail);
    const std::uint64_t length = last.number();
    const std::uint64_t hash = last.number();
    if (last.text(kEnds.size()) != kEnds || length > size - kTail || length > kLongestRecord ||
        length < kBegins.size())
        return false;
    std::string bytes(static_cast<std::size_t>(length), '\0');
    if (fs.read_at(backup, size - kTail - length, bytes.data(), bytes.size()) ||
        io::fingerprint(bytes) != hash)
        return false;
    Reader in(bytes);
    if (in.text(kBegins.size()) != kBegins) return false;
    record.device = in.number();
    record.inode = in.number();
    record.user = static_cast<std::uint32_t>(in.number(4));
    record.group = static_cast<std::uint32_t>(in.number(4));
    record.name = in.text(in.number());
    record.old_size = in.number();
    record.old_hash = in.number();
    record.new_size = in.number();
    const std::uint64_t count = in.number();
    if (in.spoilt() || count != (record.new_size + kBlock - 1) / kBlock ||
        count > (length / 8) || record.old_size != size - kTail - length)
        return false;
    record.blocks.resize(static_cast<std::size_t>(count));
    for (std::uint64_t& block : record.blocks) block = in.number();
    return in.whole();
}

namespace {

// Judges one block of the target, `here`, at `at`: new (its bytes hash to
// the record's, where the new content reaches; past the new content's end,
// the old bytes that the end has not cut off yet), old (the old content,
// and zeros past its end, which a file made longer first holds there), or
// neither.
std::error_code judge_block(FileSystem& fs, File backup, const BackupRecord& record,
                            std::uint64_t at, std::string_view here, bool& is_new, bool& is_old) {
    const std::size_t length = here.size();
    const std::size_t new_length =
        at < record.new_size
            ? static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, record.new_size - at))
            : 0;
    const bool new_block = new_length > 0 && length >= new_length &&
                           io::fingerprint(here.substr(0, new_length)) ==
                               record.blocks[static_cast<std::size_t>(at / kBlock)];
    is_new = new_block && length == new_length;
    is_old = false;
    if (is_new) return {};
    const std::size_t old_part =
        at < record.old_size
            ? static_cast<std::size_t>(std::min<std::uint64_t>(length, record.old_size - at))
            : 0;
    std::string old(length, '\0');
    if (old_part > 0)
        if (const std::error_code error = fs.read_at(backup, at, old.data(), old_part)) return error;
    is_old = here == old;
    is_new = new_block && here.substr(new_length) == std::string_view(old).substr(new_length);
    return {};
}

}  // namespace

std::error_code judge(FileSystem& fs, File target, std::uint64_t size, File backup,
                      const BackupRecord& record, Rewrite& verdict) {
    verdict = Rewrite::overwritten;
    // The rewrite makes a file that grows as long as the new content first,
    // writes from the start and ends the file at the new size: until then
    // the file is as long as the longer of the two.
    if (size < std::min(record.old_size, record.new_size) ||
        size > std::max(record.old_size, record.new_size))
        return {};
    bool all_new = size == record.new_size;
    // Read in large pieces, judged a block at a time.
    constexpr std::size_t kPiece = kBlock * 512;
    std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(size, kPiece)), '\0');
    for (std::uint64_t start = 0; start < size; start += kPiece) {
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - start));
        if (const std::error_code error = fs.read_at(target, start, piece.data(), length)) return error;
        for (std::size_t in = 0; in < length; in += kBlock) {
            const std::string_view here(piece.data() + in, std::min(kBlock, length - in));
            bool is_new = false, is_old = false;
            if (const std::error_code error =
                    judge_block(fs, backup, record, start + in, here, is_new, is_old))
                return error;
            if (!is_new && !is_old) return {};
            all_new = all_new && is_new;
        }
    }
    verdict = all_new ? Rewrite::finished : Rewrite::interrupted;
    return {};
}

std::error_code copy_back(FileSystem& fs, File from, std::uint64_t size, File to) {
    if (const std::error_code error = fs.rewind(to)) return error;
    io::FileSource bytes(fs, from);
    FileSink sink(fs, to);
    if (const std::error_code error = sink.copy_from(bytes, 0, size)) return error;
    if (const std::error_code error = fs.truncate(to)) return error;
    return fs.flush(to);
}

}  // namespace save
