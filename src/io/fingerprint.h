// A fingerprint of a file's bytes, taken as they are read: what tells a
// save that the bytes it reads of a target are the bytes its load read,
// where the file's size and times can't (a change through a shared mapping
// whose pages were already dirty changes neither).
//
// It is XXH3's 64-bit hash (xxHash, from Debian's libxxhash-dev, built in
// from its header alone): a published hash whose collision behaviour is
// known and tested, so any change a writer can make that keeps the file's
// size and times changes it with overwhelming probability, where a sum lets
// some edits of the same size cancel out. Its value is the same on every
// processor and byte order, and it runs at gigabytes a second, so it rides
// along with a pass over the bytes at little cost.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace io {

class Fingerprint {
public:
    Fingerprint();

    // Movable, not copyable; a moved-from fingerprint may only be assigned
    // to or destroyed.
    Fingerprint(Fingerprint&&) noexcept = default;
    Fingerprint& operator=(Fingerprint&&) noexcept = default;

    // Takes the next bytes of the sequence; any split of one sequence into
    // pieces gives the same fingerprint.
    void update(std::string_view bytes);

    // The fingerprint of all the bytes taken so far, with their count.
    std::uint64_t value() const;
    std::uint64_t size() const { return size_; }

private:
    // The hash's running state, on the heap: it wants an alignment of 64
    // bytes, which a MinGW build can't give an object on the Windows stack.
    struct State;
    struct Free {
        void operator()(State* state) const noexcept;
    };

    std::unique_ptr<State, Free> state_;
    std::uint64_t size_ = 0;
};

// The fingerprint of `bytes` alone.
std::uint64_t fingerprint(std::string_view bytes);

}  // namespace io
