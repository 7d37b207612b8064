// The safe save's steps and the decisions between them.
//
// Which error wins: the first failure of the new content (a write, the
// close of the temp file, the truncation) is the one reported; what goes
// wrong while putting the old content back or removing the temp file after
// it is not, since the file's state is then the best the system allows.
#include "safe_save.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace save {

namespace {

using platform::File;
using platform::FileInfo;
using platform::FileSystem;
using platform::PutResult;

// A refusal that the system calls transient is tried again, up to this many
// times, after pauses that start at 10 ms and double (about 0.3 s in all).
constexpr int kRetries = 5;
constexpr unsigned kFirstPause = 10;

template <class Attempt>
std::error_code with_retries(FileSystem& fs, Attempt attempt) {
    unsigned pause = kFirstPause;
    for (int tries = 0;; ++tries) {
        const std::error_code error = attempt();
        if (!error || !fs.is_transient(error) || tries == kRetries) return error;
        fs.pause(pause);
        pause *= 2;
    }
}

// Copies through a buffer what the system does not copy itself.
std::error_code copy_through_buffer(ByteSource& source, std::uint64_t offset, std::uint64_t size,
                                    ByteSink& sink) {
    constexpr std::size_t kPiece = std::size_t{1} << 20;  // as the save reads old content
    const std::unique_ptr<char[]> buffer(new char[static_cast<std::size_t>(
        std::min<std::uint64_t>(size, kPiece))]);
    while (size > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, kPiece));
        if (const std::error_code error = source.read_at(offset, buffer.get(), n)) return error;
        if (const std::error_code error = sink.write(buffer.get(), n)) return error;
        offset += n;
        size -= n;
    }
    return {};
}

// The new content, written to a file from its current position; bytes of
// another open file are copied inside the system where that pays: where
// they sit at the same place within a page in both files, so that the
// system moves whole pages. Elsewhere it copies more slowly than a read and
// a write through a buffer.
class FileSink final : public ByteSink {
public:
    FileSink(FileSystem& fs, File file) : fs_(fs), file_(file) {}
    std::error_code write(const char* data, std::size_t size) override {
        written_ += size;
        return fs_.write(file_, data, size);
    }
    std::error_code copy_from(ByteSource& source, std::uint64_t offset,
                              std::uint64_t size) override {
        constexpr std::uint64_t kPage = 4096;
        if (source.file().is_open() && offset % kPage == written_ % kPage) {
            std::uint64_t copied = 0;
            const std::error_code error = fs_.copy_range(source.file(), offset, size, file_, copied);
            written_ += copied;
            if (error != std::errc::not_supported) return error;
            offset += copied;
            size -= copied;
        }
        return copy_through_buffer(source, offset, size, *this);
    }

private:
    FileSystem& fs_;
    File file_;
    std::uint64_t written_ = 0;  // from where the sink started
};

// No old content to read: the target is not held open (Windows lets go of
// it before the replacement), or it is a device or a FIFO. A content
// writer that needs the old content fails its save with a write error,
// which leaves the file as it was.
class NoSource final : public ByteSource {
public:
    std::error_code read_at(std::uint64_t, char*, std::size_t) override {
        return std::make_error_code(std::errc::io_error);
    }
};

// A temp file beside the target, from its creation to the moment it is the
// target (kept) or is removed (discarded, also when the save is left by a
// throw).
class TempFile {
public:
    explicit TempFile(FileSystem& fs) : fs_(fs) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { discard(); }

    [[nodiscard]] std::error_code create(const std::string& target) {
        File file;
        std::string path;
        if (const std::error_code error = fs_.create_temp_beside(target, file, path)) return error;
        file_ = file;
        path_ = std::move(path);
        return {};
    }
    File file() const { return file_; }
    const std::string& path() const { return path_; }
    [[nodiscard]] std::error_code close() { return fs_.close(file_); }

    // The temp file is the target now, or holds the only whole copy of the
    // content: it is never removed.
    void keep() { path_.clear(); }

    void discard() {
        if (file_.is_open()) (void)fs_.close(file_);
        if (!path_.empty()) (void)with_retries(fs_, [&] { return fs_.remove(path_); });
        path_.clear();
    }

private:
    FileSystem& fs_;
    File file_;
    std::string path_;
};

enum class Replaced { done, not_possible };

// Writes the new content to a temp file beside `target` and puts it in the
// target's place. `not_possible` means the target is as it was and the temp
// file is gone, so an in-place rewrite may follow.
Replaced replace_by_temp_file(FileSystem& fs, const std::string& target, const FileInfo& info,
                              const FileInfo* loaded, const ContentWriter& write, ByteSource& old,
                              SaveResult& result) {
    TempFile temp(fs);
    if (temp.create(target)) return Replaced::not_possible;
    // An owner that can't be kept means the file would change hands.
    if (fs.take_owner_and_mode(temp.file(), info)) return Replaced::not_possible;

    FileSink sink(fs, temp.file());
    std::error_code error = write(sink, old);
    if (!error) error = temp.close();
    if (error) {
        result = {SaveResult::Stage::write, error};
        return Replaced::done;
    }
    // Just before the new content takes the file's place: the path must
    // still name the file the content was made from, unchanged.
    if (loaded) {
        FileInfo now;
        if (fs.identify_path(target, now) || !platform::same_version(*loaded, now)) {
            result = {SaveResult::Stage::changed, {}};
            return Replaced::done;
        }
    }

    PutResult put = PutResult::refused;
    (void)with_retries(fs, [&] {
        std::error_code e;
        put = fs.put_in_place(temp.path(), target, e);
        return put == PutResult::refused ? e : std::error_code{};
    });
    switch (put) {
    case PutResult::done:
        temp.keep();
        result = {};
        return Replaced::done;
    case PutResult::name_free:
        // The old file has left the name and the new one did not follow:
        // the new content must take the name now. If it can't, the temp
        // file is the only whole copy of the content, and it stays.
        if (const std::error_code e =
                with_retries(fs, [&] { return fs.move_over(temp.path(), target); }))
            result = {SaveResult::Stage::write, e};
        else
            result = {};
        temp.keep();
        return Replaced::done;
    case PutResult::move_instead:
        if (!with_retries(fs, [&] { return fs.move_over(temp.path(), target); })) {
            temp.keep();
            result = {};
            return Replaced::done;
        }
        return Replaced::not_possible;
    case PutResult::refused:
        return Replaced::not_possible;
    }
    return Replaced::not_possible;
}

// Rewrites the file open as `file` from its start. A regular file's old
// bytes are read first, through the same descriptor or handle, and written
// back if the new content fails part-way; a device or FIFO is written as a
// stream, with nothing to put back.
SaveResult rewrite_in_place(FileSystem& fs, File file, const FileInfo& info,
                            const ContentWriter& write) {
    FileSink sink(fs, file);
    if (!info.regular) {
        NoSource none;
        if (const std::error_code error = write(sink, none))
            return {SaveResult::Stage::write, error};
        return {};
    }

    platform::Bytes old = platform::allocate_bytes(static_cast<std::size_t>(info.size));
    if (const std::error_code error = fs.rewind(file)) return {SaveResult::Stage::create, error};
    if (const std::error_code error = fs.read(file, old.data.get(), old.size))
        return {SaveResult::Stage::create, error};
    if (const std::error_code error = fs.rewind(file)) return {SaveResult::Stage::create, error};

    const auto restore = [&] {
        if (!fs.rewind(file) && !fs.write(file, old.data.get(), old.size)) (void)fs.truncate(file);
    };
    MemorySource source(std::string_view(old.data.get(), old.size));
    std::error_code error;
    try {
        error = write(sink, source);
    } catch (...) {
        restore();
        throw;
    }
    if (!error) error = fs.truncate(file);
    if (error) {
        restore();
        return {SaveResult::Stage::write, error};
    }
    return {};
}

}  // namespace

std::error_code FileSource::read_at(std::uint64_t offset, char* data, std::size_t size) {
    return fs_.read_at(file_, offset, data, size);
}

std::error_code ByteSink::copy_from(ByteSource& source, std::uint64_t offset, std::uint64_t size) {
    return copy_through_buffer(source, offset, size, *this);
}

std::error_code MemorySource::read_at(std::uint64_t offset, char* data, std::size_t size) {
    if (offset > bytes_.size() || size > bytes_.size() - offset)
        return std::make_error_code(std::errc::io_error);
    bytes_.copy(data, size, static_cast<std::size_t>(offset));
    return {};
}

BufferedSink::BufferedSink(ByteSink& sink) : sink_(sink) { buffer_.reserve(kSize); }

std::error_code BufferedSink::put(std::string_view bytes) {
    if (bytes.size() >= kSize) {
        if (const std::error_code error = flush()) return error;
        return sink_.write(bytes.data(), bytes.size());
    }
    buffer_ += bytes;
    return buffer_.size() >= kSize ? flush() : std::error_code{};
}

std::error_code BufferedSink::flush() {
    const std::error_code error = sink_.write(buffer_.data(), buffer_.size());
    buffer_.clear();
    return error;
}

SaveResult replace_file(const std::string& path, const ContentWriter& write, FileSystem& fs,
                        const FileInfo* loaded) {
    const auto changed = [&](const FileInfo& info) {
        return loaded && !platform::same_version(*loaded, info);
    };
    // The target must open for writing in place, or it is not touched at all.
    File opened;
    if (const std::error_code error = fs.open_in_place(path, opened))
        return {SaveResult::Stage::create, error};
    OpenFile target(fs, opened);
    FileInfo info;
    if (const std::error_code error = fs.identify(target.get(), info))
        return {SaveResult::Stage::create, error};
    if (changed(info)) return {SaveResult::Stage::changed, {}};

    std::string real;
    if (info.regular && info.links == 1 && !fs.real_path(path, target.get(), real)) {
        if (!fs.keeps_target_open_while_replacing()) (void)target.close();
        FileSource held(fs, target.get());
        NoSource none;
        ByteSource& old = target.is_open() ? static_cast<ByteSource&>(held) : none;
        SaveResult result;
        if (replace_by_temp_file(fs, real, info, loaded, write, old, result) == Replaced::done)
            return result;
        if (!target.is_open()) {
            // Open it again for the rewrite in place, allowing for another
            // process that holds it for a moment.
            const std::error_code error =
                with_retries(fs, [&] { return fs.open_in_place(path, opened); });
            if (error) return {SaveResult::Stage::create, error};
            target.reset(opened);
            if (const std::error_code e = fs.identify(target.get(), info))
                return {SaveResult::Stage::create, e};
            if (changed(info)) return {SaveResult::Stage::changed, {}};
        }
    }

    SaveResult result = rewrite_in_place(fs, target.get(), info, write);
    if (const std::error_code error = target.close(); error && result.stage == SaveResult::Stage::ok)
        result = {SaveResult::Stage::write, error};
    return result;
}

}  // namespace save
