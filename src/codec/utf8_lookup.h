// UTF-8 validation by lookup tables, a block of 16 or 32 bytes at a time
// (Keiser and Lemire, "Validating UTF-8 in less than one instruction per
// byte", 2021). Each byte is judged with the one before it by three table
// lookups of four bits each, whose common bits name the errors that pair
// can show; the third and fourth bytes of a sequence are checked against
// the leads two and three bytes back. A block of ASCII only passes at once,
// once the block before it left no sequence open.
//
// Included only by the files that build one routine each with the
// instruction set it needs (utf8_ssse3.cpp, utf8_avx2.cpp): `Ops` supplies
// the vector type and its operations. Everything here has internal linkage,
// so that no code built for one instruction set is shared with the rest of
// the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// The error bits, for a byte and the byte before it.
constexpr std::uint8_t kTooShort = 1 << 0;      // a lead, then no continuation
constexpr std::uint8_t kTooLong = 1 << 1;       // ASCII, then a continuation
constexpr std::uint8_t kOverlong3 = 1 << 2;     // E0, then 80..9F
constexpr std::uint8_t kTooLarge = 1 << 3;      // F4 then 90..BF, or F5..FF
constexpr std::uint8_t kSurrogate = 1 << 4;     // ED, then A0..BF
constexpr std::uint8_t kOverlong2 = 1 << 5;     // C0 or C1
constexpr std::uint8_t kTooLarge1000 = 1 << 6;  // F5..FF, then 80..8F
constexpr std::uint8_t kOverlong4 = 1 << 6;     // F0, then 80..8F
constexpr std::uint8_t kTwoConts = 1 << 7;      // a continuation, then another
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

// By the high four bits of the byte before.
constexpr std::uint8_t kFirstHigh[16] = {
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTwoConts,
    kTwoConts,
    kTwoConts,
    kTwoConts,
    kTooShort | kOverlong2,
    kTooShort,
    kTooShort | kOverlong3 | kSurrogate,
    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4,
};

// By the low four bits of the byte before.
constexpr std::uint8_t kFirstLow[16] = {
    kCarry | kOverlong3 | kOverlong2 | kOverlong4,
    kCarry | kOverlong2,
    kCarry,
    kCarry,
    kCarry | kTooLarge,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000 | kSurrogate,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
};

// By the high four bits of the byte itself.
constexpr std::uint8_t kSecondHigh[16] = {
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
};

// Bytes that leave a sequence open at the end of a block: a lead of four
// in the third last place, of three or four in the second last, any lead
// in the last. A byte above these is open.
constexpr std::uint8_t kOpenAbove[3] = {0xF0 - 1, 0xE0 - 1, 0xC0 - 1};

template <class Ops>
class LookupCheck {
    using V = typename Ops::V;

public:
    LookupCheck()
        : first_high_(Ops::table(kFirstHigh)),
          first_low_(Ops::table(kFirstLow)),
          second_high_(Ops::table(kSecondHigh)),
          open_above_(open_above()),
          error_(Ops::zero()),
          previous_(Ops::zero()),
          open_(Ops::zero()) {}

    void block(V input) {
        if (!Ops::any_high(input)) {
            // ASCII: fine, unless the block before left a sequence open.
            error_ = Ops::bit_or(error_, open_);
            open_ = Ops::zero();
        } else {
            const V before = Ops::template previous<1>(input, previous_);
            const V special =
                Ops::bit_and(Ops::bit_and(Ops::lookup(first_high_, Ops::high_nibbles(before)),
                                          Ops::lookup(first_low_, Ops::low_nibbles(before))),
                             Ops::lookup(second_high_, Ops::high_nibbles(input)));
            // Third and fourth bytes: two back an E0..FF, three back an F0..FF.
            const V third =
                Ops::saturating_sub(Ops::template previous<2>(input, previous_), 0xE0 - 0x80);
            const V fourth =
                Ops::saturating_sub(Ops::template previous<3>(input, previous_), 0xF0 - 0x80);
            const V must_continue = Ops::bit_and(Ops::bit_or(third, fourth), Ops::splat(0x80));
            error_ = Ops::bit_or(error_, Ops::bit_xor(must_continue, special));
            open_ = Ops::saturating_sub(input, open_above_);
        }
        previous_ = input;
    }

    // Whether all blocks were well-formed, once the last, which ends with
    // ASCII padding, has been passed.
    bool valid() const { return !Ops::any(error_); }

private:
    static V open_above() {
        std::uint8_t bytes[Ops::kSize];
        std::memset(bytes, 0xFF, sizeof bytes);
        std::memcpy(bytes + Ops::kSize - 3, kOpenAbove, 3);
        return Ops::load(bytes);
    }

    V first_high_, first_low_, second_high_, open_above_;
    V error_, previous_, open_;
};

template <class Ops>
bool lookup_valid_utf8(const unsigned char* p, std::size_t n) {
    LookupCheck<Ops> check;
    std::size_t i = 0;
    for (; i + Ops::kSize <= n; i += Ops::kSize) check.block(Ops::load(p + i));
    // The rest, padded with ASCII, which ends any sequence left open.
    unsigned char last[Ops::kSize] = {};
    std::memcpy(last, p + i, n - i);
    check.block(Ops::load(last));
    return check.valid();
}

}  // namespace
