// What the processor can do sixteen bytes at a time: QUORVEL_SSE2 is set
// where the build may use SSE2 (every x86-64 processor has it), with its
// intrinsics included. The one place the capability is decided.
#pragma once

#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
#include <emmintrin.h>
#define QUORVEL_SSE2 1
#endif

namespace base {

// What the processor (and the system, which must keep the wider registers)
// can run, for the routines built in files of their own for one instruction
// set (QUORVEL_SSSE3_ROUTINES, QUORVEL_AVX2_ROUTINES, set by the build where
// the compiler can target them). Asked of the processor once.
struct Features {
    bool ssse3 = false;
    bool avx2 = false;
};

inline const Features& features() {
#if defined(__GNUC__) && defined(QUORVEL_SSE2)
    static const Features features{__builtin_cpu_supports("ssse3") != 0,
                                   __builtin_cpu_supports("avx2") != 0};
#else
    static const Features features;
#endif
    return features;
}

inline bool has_ssse3() { return features().ssse3; }
inline bool has_avx2() { return features().avx2; }

}  // namespace base
