// What the processor can do sixteen bytes at a time: QUORVEL_SSE2 is set
// where the build may use SSE2 (every x86-64 processor has it), with its
// intrinsics included. The one place the capability is decided.
#pragma once

#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
#include <emmintrin.h>
#define QUORVEL_SSE2 1
#endif
