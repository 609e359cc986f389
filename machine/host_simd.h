// The host's vector units, for the card's mix and output, the resampler and the output gain:
// their AVX2 and AVX-512 forms are chosen at run time on hosts that have them, and SSE2
// forms are used wherever the compiler targets it.
#pragma once

// GCC 12's AVX-512 intrinsics start their results from a deliberately undefined value,
// which it then warns of wherever they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TAVREL_HOST_AVX2 1
#define TAVREL_HOST_AVX512 1
#include <immintrin.h>
#else
#define TAVREL_HOST_AVX2 0
#define TAVREL_HOST_AVX512 0
#endif
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The card's and the gain's AVX-512 forms use 512-bit integer arithmetic and masks (F), byte and
// word lanes (BW) and the byte permute across the whole register (VBMI).
#define TAVREL_AVX512_TARGET "avx512f,avx512bw,avx512vbmi"
