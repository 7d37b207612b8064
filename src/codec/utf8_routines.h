// The UTF-8 checks of each instruction set, over bytes [p, p + n). The
// lookup checks are built only where the compiler can target SSSE3 and AVX2
// (base/simd.h), each in a file of its own; utf8_check.cpp picks one at run
// time.
#pragma once

#include <cstddef>

namespace codec::utf8 {

bool valid_ssse3(const unsigned char* p, std::size_t n);
bool valid_avx2(const unsigned char* p, std::size_t n);

}  // namespace codec::utf8
