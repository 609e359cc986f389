// The card's mix and output have AVX2 forms, chosen at run time on hosts that have it, and
// SSE2 forms wherever the compiler targets it.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TAVREL_CARD_AVX2 1
#include <immintrin.h>
#else
#define TAVREL_CARD_AVX2 0
#endif
