// A seam for the unit tests: the running system's file primitives, with
// faults planned in advance. Any primitive can be made to fail on its Nth
// call, or from its Nth call on, or to fail and then succeed; everything
// else goes to the real primitive, on real files. The shipped program never
// contains this: it exists only in the test programs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/code_page.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/report.h"

namespace seam {

// The primitives, with creations, writes and closes told apart by the file
// they are for: the temp file, the backup of a rewrite in place, or the
// target itself.
enum class Op {
    open_to_read,
    open_in_place,
    identify,
    open_folder,
    identify_entry,
    open_to_check,
    real_path,
    create_temp,
    create_backup,
    name_temp,
    take_owner,
    write_temp,
    write_backup,
    write_target,
    read_at,
    rewind,
    truncate,
    set_size,
    close_temp,
    close_backup,
    close_target,
    flush_temp,
    flush_backup,
    flush_target,
    flush_folder,
    claim,
    put_in_place,
    put_back,
    rename_over,
    move_over,
    remove,
    path_info,
    probe_open,
    find_entry,
};

// Errors the seam makes up, each with the meaning that the save and the
// existence test ask the system about.
enum class Made { refused = 1, transient, absent, sharing_violation, locked, unsupported };

inline const std::error_category& made_category() {
    static const struct : std::error_category {
        const char* name() const noexcept override { return "seam"; }
        std::string message(int value) const override {
            switch (static_cast<Made>(value)) {
            case Made::refused: return "refused";
            case Made::transient: return "held for a moment";
            case Made::absent: return "absent";
            case Made::sharing_violation: return "sharing violation";
            case Made::locked: return "held by another process";
            case Made::unsupported: return "not supported by the file system";
            }
            return "?";
        }
    } category;
    return category;
}

inline std::error_code made(Made m) { return {static_cast<int>(m), made_category()}; }

struct Fault {
    Op op;
    int nth = 1;    // the first call that fails, counted from 1
    int times = 1;  // how many calls in a row fail; 0: every call from nth on
    std::error_code error = made(Made::refused);
    // put_in_place: how the failing call ends. name_free moves the target
    // to the kept name first, as a replacement that got half-way leaves it.
    platform::PutStage put = platform::PutStage::refused;
    // path_info and find_entry: succeed with `info` instead of failing.
    bool answer = false;
    platform::PathInfo info{};
    // read_at: deliver the bytes as read, but with the first one changed,
    // as a file another process changed meanwhile would.
    bool changes_bytes = false;
    // identify: answer, but with the times moved, as a file another
    // process wrote meanwhile would.
    bool changes_times = false;
    // ... and the last-write time set back: only the change time moved, as
    // a file another process wrote and then dated back would.
    bool sets_time_back = false;
};

class FaultyFileSystem final : public platform::FileSystem {
public:
    explicit FaultyFileSystem(std::vector<Fault> faults,
                              platform::FileSystem& real = platform::file_system())
        : real_(real),
          faults_(std::move(faults)),
          keep_target_open_(real.keeps_target_open_while_replacing()) {}

    // How many times `op` was called.
    int calls(Op op) const {
        const auto found = calls_.find(op);
        return found == calls_.end() ? 0 : found->second;
    }
    // Makes the save close the target before a replacement and open it
    // again for a rewrite in place, as on Windows.
    void close_target_while_replacing() { keep_target_open_ = false; }
    // The pauses the save asked for, in milliseconds.
    const std::vector<unsigned>& pauses() const { return pauses_; }
    // Where backups go when they can't go beside the target.
    void set_temp_folder(std::string folder) { temp_folder_ = std::move(folder); }
    // Runs just before the real replacement: another process acting in
    // the last moment.
    void before_put(std::function<void()> act) { before_put_ = std::move(act); }
    // Stops the save at the primitive call `nth` (counted over all of
    // them, from 1): that call and every one after it fails, as a killed
    // process makes no more calls (a close still closes, which changes no
    // file).
    void stop_at(int nth) { stop_at_ = nth; }
    // Whether the calls reached the one stop_at names.
    bool stopped() const { return stop_at_ > 0 && all_calls_ >= stop_at_; }
    // Runs just before the first call of `op`: another process acting in
    // the window before it.
    void before_first(Op op, std::function<void()> act) { before_call(op, 1, std::move(act)); }
    // The same just before the `nth` call of `op`.
    void before_call(Op op, int nth, std::function<void()> act) {
        before_call_[{op, nth}] = std::move(act);
    }

    platform::ReadResult open_to_read(const std::string& path, std::uint64_t limit) override {
        if (const Fault* f = fault(Op::open_to_read))
            return platform::ReadResult::refused(f->error);
        return real_.open_to_read(path, limit);
    }
    base::ErrorOr<platform::File> open_in_place(const std::string& path) override {
        if (const Fault* f = fault(Op::open_in_place)) return f->error;
        return real_.open_in_place(path);
    }
    base::ErrorOr<platform::FileInfo> identify(platform::File file) override {
        const Fault* f = fault(Op::identify);
        if (f && !f->changes_times) return f->error;
        base::ErrorOr<platform::FileInfo> info = real_.identify(file);
        if (!f || !info.ok()) return info;
        platform::FileInfo moved = info.value();
        if (!f->sets_time_back) ++moved.modified;
        ++moved.changed;
        return moved;
    }
    base::ErrorOr<platform::Folder> open_folder(const std::string& path) override {
        if (const Fault* f = fault(Op::open_folder)) return f->error;
        return real_.open_folder(path);
    }
    void close_folder(platform::Folder& folder) override { real_.close_folder(folder); }
    base::ErrorOr<platform::FileInfo> identify_entry(const platform::Folder& folder,
                                                     const std::string& name) override {
        if (const Fault* f = fault(Op::identify_entry)) return f->error;
        return real_.identify_entry(folder, name);
    }
    base::ErrorOr<platform::File> open_to_check(const platform::Folder& folder,
                                                const std::string& name) override {
        if (const Fault* f = fault(Op::open_to_check)) return f->error;
        return real_.open_to_check(folder, name);
    }
    base::ErrorOr<std::string> real_path(const std::string& path, platform::File file) override {
        if (const Fault* f = fault(Op::real_path)) return f->error;
        return real_.real_path(path, file);
    }
    bool keeps_target_open_while_replacing() const override { return keep_target_open_; }
    base::ErrorOr<platform::TempMade> create_temp(const platform::Folder& folder,
                                                  const std::string& part,
                                                  platform::TempKind kind) override {
        const bool backup = kind == platform::TempKind::backup;
        if (const Fault* f = fault(backup ? Op::create_backup : Op::create_temp)) return f->error;
        base::ErrorOr<platform::TempMade> made = real_.create_temp(folder, part, kind);
        if (made.ok()) (backup ? backup_ : temp_) = made.value().file.native;
        return made;
    }
    std::error_code name_temp(platform::File file, const platform::Folder& folder,
                              const std::string& entry, const std::string& whole) override {
        if (const Fault* f = fault(Op::name_temp)) return f->error;
        return real_.name_temp(file, folder, entry, whole);
    }
    std::string temp_folder() override {
        return temp_folder_.empty() ? real_.temp_folder() : temp_folder_;
    }
    std::error_code take_owner_and_mode(platform::File temp, platform::File target,
                                        const platform::FileInfo& info) override {
        if (const Fault* f = fault(Op::take_owner)) return f->error;
        return real_.take_owner_and_mode(temp, target, info);
    }
    std::error_code flush(platform::File file) override {
        if (const Fault* f = fault(is_temp(file)     ? Op::flush_temp
                                   : is_backup(file) ? Op::flush_backup
                                                     : Op::flush_target))
            return f->error;
        return real_.flush(file);
    }
    void start_flush(platform::File file) override { real_.start_flush(file); }
    std::error_code flush_folder(const platform::Folder& folder) override {
        if (const Fault* f = fault(Op::flush_folder)) return f->error;
        return real_.flush_folder(folder);
    }
    base::ErrorOr<platform::File> claim(const platform::Folder& folder,
                                        const std::string& entry) override {
        if (const Fault* f = fault(Op::claim)) return f->error;
        return real_.claim(folder, entry);
    }
    std::error_code write(platform::File file, const char* data, std::size_t size) override {
        if (const Fault* f = fault(is_temp(file)     ? Op::write_temp
                                   : is_backup(file) ? Op::write_backup
                                                     : Op::write_target))
            return f->error;
        return real_.write(file, data, size);
    }
    std::error_code read_at(platform::File file, std::uint64_t offset, char* data,
                            std::size_t size) override {
        const Fault* f = fault(Op::read_at);
        if (f && !f->changes_bytes) return f->error;
        const std::error_code error = real_.read_at(file, offset, data, size);
        if (f && !error && size > 0) data[0] = static_cast<char>(data[0] ^ 0x20);
        return error;
    }
    std::error_code rewind(platform::File file) override {
        if (const Fault* f = fault(Op::rewind)) return f->error;
        return real_.rewind(file);
    }
    std::error_code set_size(platform::File file, std::uint64_t size) override {
        if (const Fault* f = fault(Op::set_size)) return f->error;
        return real_.set_size(file, size);
    }
    std::error_code truncate(platform::File file) override {
        if (const Fault* f = fault(Op::truncate)) return f->error;
        return real_.truncate(file);
    }
    std::error_code close(platform::File& file) override {
        // A failing close still closes, as the real one does.
        const Op op = is_temp(file)     ? Op::close_temp
                      : is_backup(file) ? Op::close_backup
                                        : Op::close_target;
        if (op == Op::close_temp) temp_ = -1;
        if (op == Op::close_backup) backup_ = -1;
        const std::error_code error = real_.close(file);
        if (const Fault* f = fault(op)) return f->error;
        return error;
    }
    platform::PutResult put_in_place(const platform::Folder& folder, const std::string& temp,
                                     const std::string& target, const std::string& kept) override {
        if (const Fault* f = fault(Op::put_in_place)) {
            // As Windows' replacement cut off between its two moves: the
            // target moved to the kept name, the temp file not after it.
            platform::PutResult put{f->put, f->error, {}};
            if (f->put == platform::PutStage::name_free && !real_.move_over(folder, target, kept))
                put.replaced = kept;
            return put;
        }
        if (before_put_) before_put_();
        return real_.put_in_place(folder, temp, target, kept);
    }
    std::error_code rename_over(const platform::Folder& folder, const std::string& temp,
                                const std::string& target) override {
        if (const Fault* f = fault(Op::rename_over)) return f->error;
        return real_.rename_over(folder, temp, target);
    }
    std::error_code put_back(const platform::Folder& folder, const std::string& replaced,
                             const std::string& target, const std::string& temp) override {
        if (const Fault* f = fault(Op::put_back)) return f->error;
        return real_.put_back(folder, replaced, target, temp);
    }
    std::error_code move_over(const platform::Folder& folder, const std::string& from,
                              const std::string& to) override {
        if (const Fault* f = fault(Op::move_over)) return f->error;
        return real_.move_over(folder, from, to);
    }
    std::error_code remove(const platform::Folder& folder, const std::string& name) override {
        if (const Fault* f = fault(Op::remove)) return f->error;
        return real_.remove(folder, name);
    }
    bool is_transient(std::error_code error) const override {
        if (error.category() == made_category()) return error == made(Made::transient);
        return real_.is_transient(error);
    }
    bool is_lock_conflict(std::error_code error) const override {
        if (error.category() == made_category()) return error == made(Made::locked);
        return real_.is_lock_conflict(error);
    }
    bool is_name_taken(std::error_code error) const override {
        if (error.category() == made_category()) return false;
        return real_.is_name_taken(error);
    }
    std::uint32_t running_user() const override { return real_.running_user(); }
    void pause(unsigned milliseconds) override { pauses_.push_back(milliseconds); }

    base::ErrorOr<platform::PathInfo> path_info(const std::string& path) override {
        if (const Fault* f = fault(Op::path_info)) return answer(*f);
        return real_.path_info(path);
    }
    bool is_absent(std::error_code error) const override {
        if (error.category() == made_category()) return error == made(Made::absent);
        return real_.is_absent(error);
    }
    std::error_code probe_open(const std::string& path) override {
        if (const Fault* f = fault(Op::probe_open)) return f->error;
        return real_.probe_open(path);
    }
    bool is_sharing_violation(std::error_code error) const override {
        if (error.category() == made_category()) return error == made(Made::sharing_violation);
        return real_.is_sharing_violation(error);
    }
    bool is_unsupported(std::error_code error) const override {
        if (error.category() == made_category()) return error == made(Made::unsupported);
        return real_.is_unsupported(error);
    }
    base::ErrorOr<platform::PathInfo> find_entry(const std::string& path) override {
        if (const Fault* f = fault(Op::find_entry)) return answer(*f);
        return real_.find_entry(path);
    }

private:
    // Counts the call, and gives the fault planned for it, if any.
    const Fault* fault(Op op) {
        if (stop_at_ > 0 && ++all_calls_ >= stop_at_) {
            dead_.op = op;
            return &dead_;
        }
        const int n = ++calls_[op];
        if (const auto act = before_call_.find({op, n}); act != before_call_.end()) act->second();
        for (const Fault& f : faults_)
            if (f.op == op && n >= f.nth && (f.times == 0 || n < f.nth + f.times)) return &f;
        return nullptr;
    }
    static base::ErrorOr<platform::PathInfo> answer(const Fault& f) {
        if (!f.answer) return f.error;
        return f.info;
    }
    bool is_temp(platform::File file) const { return file.native == temp_; }
    bool is_backup(platform::File file) const { return file.native == backup_; }

    platform::FileSystem& real_;
    std::vector<Fault> faults_;
    bool keep_target_open_;
    std::map<Op, int> calls_;
    std::vector<unsigned> pauses_;
    std::intptr_t temp_ = -1;
    std::intptr_t backup_ = -1;
    std::string temp_folder_;
    std::function<void()> before_put_;
    std::map<std::pair<Op, int>, std::function<void()>> before_call_;
    int stop_at_ = 0;
    int all_calls_ = 0;
    Fault dead_{Op::remove, 1, 0};
};

// What the running system tells of the file at `path`, as a load would
// see it; false where it can't be opened.
inline bool identify_file(const std::string& path, platform::FileInfo& info) {
    platform::FileSystem& fs = platform::file_system();
    platform::ReadResult read = fs.open_to_read(path, UINT64_MAX);
    if (!read.ok()) return false;
    info = read.read;
    (void)fs.close(read.file);
    return true;
}

}  // namespace seam
