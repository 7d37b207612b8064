// The life of a temp file beside the target (see temp_file.h).
#include "save/temp_file.h"

#include <cassert>

#include "save/own_names.h"
#include "save/retries.h"

namespace save {

TempFile::~TempFile() {
    if (state_ == State::kept)
        let_go();
    else
        discard();
}

std::error_code TempFile::create(const platform::Folder& folder, const OwnNames& names) {
    assert(state_ != State::kept);
    discard();
    // discard() ends in discarded; back to none, so that a create that fails below leaves nothing
    // to undo.
    state_ = State::none;
    folder_ = &folder;
    names_ = names;
    base::ErrorOr<platform::TempMade> made = with_own_name(
        fs_, names, kPartSuffix,
        [&](const std::string& part) { return fs_.create_temp(folder, part, kind_); });
    if (!made.ok()) return made.error();
    file_ = made.value().file;
    // Empty where the system made the file without a name; discard() then has nothing to remove
    // and only closes it.
    entry_ = std::move(made).value().entry;
    state_ = State::unnamed;
    return {};
}

std::error_code TempFile::name() {
    assert(state_ == State::unnamed);
    const std::error_code error =
        with_own_name(fs_, *names_, final_suffix(kind_), [&](const std::string& whole) {
            const std::error_code refused = fs_.name_temp(file_, *folder_, entry_, whole);
            // Changed only on success, so that discard() removes the name the file really has: its
            // part name until then, the final one after.
            if (!refused) entry_ = whole;
            return refused;
        });
    if (!error) state_ = State::named;
    return error;
}

std::error_code TempFile::close() {
    assert(state_ == State::named);
    // The state stays named, so a file whose close failed is still removed at its end unless
    // keep() follows.
    return fs_.close(file_);
}

void TempFile::keep() {
    assert(state_ == State::named);
    state_ = State::kept;
}

void TempFile::discard() {
    if (state_ == State::kept) {  // never removed
        let_go();
        return;
    }
    // Removed while the handle, and so the lock, is still held: a repair in another run takes only
    // files that nobody locks.
    if (!entry_.empty()) (void)with_retries(fs_, [&] { return fs_.remove(*folder_, entry_); });
    entry_.clear();
    let_go();
    state_ = State::discarded;
}

void TempFile::let_go() {
    if (file_.is_open()) (void)fs_.close(file_);
}

}  // namespace save
