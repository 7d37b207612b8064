// The fingerprint of a sequence of bytes.
#include "io/fingerprint.h"

#include <algorithm>
#include <cstring>

#include "base/simd.h"

namespace content {

namespace {

// Mixes a 64-bit value into the result (the finaliser of a common 64-bit
// hash), so that lanes and counts don't cancel out.
std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    return h;
}

}  // namespace

void Fingerprint::blocks(const unsigned char* p, std::size_t count) {
#if defined(QUORVEL_AVX2_ROUTINES)
    if (base::has_avx2()) return add_blocks_avx2(sums_, sums_of_sums_, p, count);
#endif
    // Lanes in locals, so the compiler keeps them in registers (or vector
    // registers) across the loop.
    std::uint64_t a[kLanes], b[kLanes];
    std::memcpy(a, sums_, sizeof a);
    std::memcpy(b, sums_of_sums_, sizeof b);
    for (std::size_t n = 0; n < count; ++n, p += kBlock) {
        std::uint64_t w[kLanes];
        std::memcpy(w, p, sizeof w);
        for (std::size_t k = 0; k < kLanes; ++k) {
            a[k] += w[k];
            b[k] += a[k];
        }
    }
    std::memcpy(sums_, a, sizeof a);
    std::memcpy(sums_of_sums_, b, sizeof b);
}

void Fingerprint::update(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    size_ += n;
    if (tail_size_ > 0) {
        const std::size_t take = std::min(n, kBlock - tail_size_);
        std::memcpy(tail_ + tail_size_, p, take);
        tail_size_ += take;
        p += take;
        n -= take;
        if (tail_size_ < kBlock) return;
        blocks(tail_, 1);
        tail_size_ = 0;
    }
    blocks(p, n / kBlock);
    tail_size_ = n % kBlock;
    std::memcpy(tail_, p + (n - tail_size_), tail_size_);
}

std::uint64_t Fingerprint::value() const {
    // The last block, if not whole, counts padded with zeros; the count of
    // bytes tells it from a whole block that ends in zeros.
    Fingerprint last = *this;
    if (last.tail_size_ > 0) {
        std::memset(last.tail_ + last.tail_size_, 0, kBlock - last.tail_size_);
        last.blocks(last.tail_, 1);
    }
    std::uint64_t h = mix(0, size_);
    for (std::size_t k = 0; k < kLanes; ++k) {
        h = mix(h, last.sums_[k]);
        h = mix(h, last.sums_of_sums_[k]);
    }
    return h;
}

std::uint64_t fingerprint(std::string_view bytes) {
    Fingerprint f;
    f.update(bytes);
    return f.value();
}

}  // namespace content
