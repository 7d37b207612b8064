// A fingerprint of a file's bytes, taken as they are read: what tells a
// save that the bytes it reads of a target are the bytes its load read,
// where the file's size and times can't (a change through a shared mapping
// whose pages were already dirty changes neither).
//
// Eight running sums of 64-bit words and eight sums of those sums (a
// Fletcher sum in eight lanes): any change to one word changes the first,
// and words moved to other places change the second. It guards against
// another writer, not against an adversary, and costs about one addition
// per four bytes, so it rides along with a pass over the bytes for free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace content {

class Fingerprint {
public:
    // Takes the next bytes of the sequence; any split of one sequence into
    // pieces gives the same fingerprint.
    void update(std::string_view bytes);

    // The fingerprint of all the bytes taken so far, with their count.
    std::uint64_t value() const;
    std::uint64_t size() const { return size_; }

    static constexpr std::size_t kLanes = 8;
    static constexpr std::size_t kBlock = kLanes * 8;

private:
    void blocks(const unsigned char* p, std::size_t count);

    std::uint64_t sums_[kLanes] = {};
    std::uint64_t sums_of_sums_[kLanes] = {};
    unsigned char tail_[kBlock] = {};  // the bytes of a block not yet whole
    std::size_t tail_size_ = 0;
    std::uint64_t size_ = 0;
};

// The fingerprint of `bytes` alone.
std::uint64_t fingerprint(std::string_view bytes);

// The sums over `count` blocks at `p`, in lanes of AVX2 (four words to a
// register); for processors that have it (fingerprint_avx2.cpp).
void add_blocks_avx2(std::uint64_t (&sums)[Fingerprint::kLanes],
                     std::uint64_t (&sums_of_sums)[Fingerprint::kLanes], const unsigned char* p,
                     std::size_t count);

}  // namespace content
