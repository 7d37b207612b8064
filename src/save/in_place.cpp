// The rewrite in place (see in_place.h). Which error wins where several
// steps fail: see safe_save.h.
#include "save/in_place.h"

#include <cstddef>
#include <system_error>

#include "save/backup_record.h"
#include "save/file_sink.h"
#include "save/open_folder.h"
#include "save/temp_file.h"

namespace save {

namespace {

using io::FileSource;
using io::FingerprintSource;
using io::OpenFile;
using platform::File;
using platform::FileInfo;
using platform::FileSystem;
using platform::TempKind;

// How much of the new content a rewrite in place gathers before it writes
// the whole blocks of it.
constexpr std::size_t kGathered = std::size_t{256} << 10;

// A regular file being rewritten in place: the job, the open target and
// what it was, and the backup of its old bytes with the rewrite's record.
class InPlace {
public:
    InPlace(const SaveJob& job, OpenFile& target, const FileInfo& info)
        : job_(job),
          target_(target),
          info_(info),
          temp_folder_(job.fs),
          backup_(job.fs, TempKind::backup) {}

    // The rewrite itself (see rewrite_in_place); closes the target once it
    // is over.
    SaveResult rewrite();

private:
    SaveResult make_backup();
    SaveResult fill_backup();
    bool holds_new_content() const;
    FileSystem& fs() const { return job_.fs; }
    File file() const { return target_.get(); }

    const SaveJob& job_;
    OpenFile& target_;
    const FileInfo& info_;
    OpenFolder temp_folder_;  // outlives the backup, which may be made there
    TempFile backup_;
    BackupRecord record_;
};

// Copies the old bytes of the target into the created backup, followed by
// the hashes of the new content's blocks, which a first run of the writer
// makes from the backup's old bytes, and the rewrite's record: `changed`
// where the bytes are not the loaded version's as they pass.
SaveResult InPlace::fill_backup() {
    // Its owner and mode, without the set-ID and sticky bits: a copy
    // kept for a moment is nothing to run.
    FileInfo owner = info_;
    owner.mode &= 0777;
    (void)fs().take_owner_and_mode(backup_.file(), File{}, owner);
    FileSource bytes(fs(), file());
    FingerprintSource checked(bytes);
    FileSink sink(fs(), backup_.file());
    const std::error_code copied = sink.copy_from(checked, 0, info_.size);
    const base::ErrorOr<std::uint64_t> old_hash = checked.finish(info_.size);
    if (!old_hash.ok() || (job_.loaded && old_hash.value() != job_.loaded->fingerprint))
        return changed();
    record_.old_hash = old_hash.value();
    if (copied) return write_failed(copied);
    record_.device = info_.device;
    record_.inode = info_.inode;
    record_.user = info_.user;
    record_.group = info_.group;
    record_.name = job_.name;
    record_.old_size = info_.size;
    // The block hashes follow the old bytes, written as the writer's first
    // run makes the new content from the old bytes before them.
    BlockHashes hashes(sink);
    FileSource old(fs(), backup_.file());
    if (const std::error_code error = job_.write(hashes, old)) return write_failed(error);
    const base::ErrorOr<NewContent> made = hashes.finish();
    if (!made.ok()) return write_failed(made.error());
    record_.new_size = made.value().size;
    record_.blocks_hash = made.value().blocks_hash;
    const std::string tail = encode_record(record_);
    if (const std::error_code error = fs().write(backup_.file(), tail.data(), tail.size()))
        return write_failed(error);
    return done();
}

// Keeps the old bytes of the target in a backup file with the rewrite's
// record (see fill_backup): beside the target where its folder takes one,
// else in the system's temp folder. The backup takes the target's owner and
// mode where it can, so that the owner can put it back, and is flushed to
// the device, named only once it is whole, and its name flushed too, before
// the target's first byte is overwritten.
SaveResult InPlace::make_backup() {
    std::error_code error = std::make_error_code(std::errc::no_such_file_or_directory);
    for (const bool here : {true, false}) {
        if (here && !job_.folder.is_open()) continue;
        if (!here && (error = temp_folder_.open(fs().temp_folder()))) continue;
        if ((error = backup_.create(here ? job_.folder.get() : temp_folder_.get(),
                                    here ? job_.beside() : job_.away)))
            continue;
        const SaveResult filled = fill_backup();
        if (filled.stage == SaveStage::changed) return filled;
        error = filled.code;
        if (filled.ok() && !(error = fs().flush(backup_.file())) && !(error = backup_.name()) &&
            !(error = fs().flush_folder(backup_.folder())))
            return done();
        backup_.discard();
    }
    return write_failed(error);
}

// True when the target holds exactly the new content of the record and is
// still the file it was: read back once the rewrite is on the device,
// before the backup goes.
bool InPlace::holds_new_content() const {
    const base::ErrorOr<FileInfo> identified = fs().identify(file());
    if (!identified.ok()) return false;
    const FileInfo& now = identified.value();
    if (!platform::same_file(now, info_) || now.links != info_.links || now.user != info_.user ||
        now.group != info_.group || now.mode != info_.mode)
        return false;
    const base::ErrorOr<Rewrite> verdict =
        judge(fs(), RewriteFiles{file(), now.size, backup_.file()}, record_);
    return verdict.ok() && verdict.value() == Rewrite::finished;
}

SaveResult InPlace::rewrite() {
    if (const SaveResult made = make_backup(); !made.ok()) return made;
    const base::ErrorOr<FileInfo> now = fs().identify(file());
    if (!now.ok()) return create_failed(now.error());
    if (!platform::same_version(info_, now.value())) return changed();

    // Puts the old bytes back; where that fails too, the backup stays.
    const auto restore = [&] {
        if (copy_back(fs(), backup_.file(), record_, file())) backup_.keep();
    };
    FileSource old(fs(), backup_.file());
    FileSink sink(fs(), file());
    BlockSink blocks(sink, kBlock, kGathered);
    // A file that grows is made as long as the new content first, and that
    // flushed, so that no cut leaves its length short of a block written.
    std::error_code error;
    if (record_.new_size > info_.size && !(error = fs().set_size(file(), record_.new_size)))
        error = fs().flush(file());
    if (!error) error = fs().rewind(file());
    try {
        if (!error) error = job_.write(blocks, old);
        if (!error) error = blocks.finish();
    } catch (...) {
        restore();
        throw;
    }
    if (!error) error = fs().truncate(file());
    if (!error) error = fs().flush(file());
    if (error) {
        restore();
        return write_failed(error);
    }
    if (!holds_new_content()) {
        SaveResult result = overwritten(backup_.path());
        backup_.keep();
        return result;
    }
    // The new content is whole, on the device and read back: the backup
    // goes, and its name with it, while the target is still held.
    backup_.discard();
    (void)fs().flush_folder(backup_.folder());
    if (const std::error_code e = target_.close()) return write_failed(e);
    return done();
}

}  // namespace

SaveResult rewrite_in_place(const SaveJob& job, OpenFile& target, const FileInfo& info) {
    if (!info.regular) {
        FileSink sink(job.fs, target.get());
        io::NoSource none;  // a stream's old content can't be read back
        if (const std::error_code error = job.write(sink, none)) return write_failed(error);
        if (const std::error_code error = target.close()) return write_failed(error);
        return done();
    }
    InPlace in_place(job, target, info);
    return in_place.rewrite();
}

}  // namespace save
