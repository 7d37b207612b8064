// The fingerprint of a sequence of bytes: XXH3's 64-bit hash, with no seed.
#include "io/fingerprint.h"

#include <new>

// Every function of xxHash is built into this file, static, so the program
// links no library for it (the Windows program needs no DLL) and the names
// can't meet another copy's.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace io {

namespace {

// The state as xxHash knows it; the header names it Fingerprint::State, to
// leave xxHash out.
XXH3_state_t* xxh(void* state) { return static_cast<XXH3_state_t*>(state); }

}  // namespace

void Fingerprint::Free::operator()(State* state) const noexcept { XXH3_freeState(xxh(state)); }

Fingerprint::Fingerprint() {
    XXH3_state_t* const state = XXH3_createState();
    if (state == nullptr) throw std::bad_alloc();
    state_.reset(static_cast<State*>(static_cast<void*>(state)));
    XXH3_64bits_reset(state);
}

void Fingerprint::update(std::string_view bytes) {
    size_ += bytes.size();
    // An empty piece may have no address; it changes nothing.
    if (!bytes.empty()) XXH3_64bits_update(xxh(state_.get()), bytes.data(), bytes.size());
}

std::uint64_t Fingerprint::value() const { return XXH3_64bits_digest(xxh(state_.get())); }

std::uint64_t fingerprint(std::string_view bytes) {
    // The one-shot hash, which gives what the running state would.
    return XXH3_64bits(bytes.data(), bytes.size());
}

}  // namespace io
