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

// Whether the host has the units, as the dynamic loader found them when the program started
// (glibc keeps what the processor reported, less what the system does not save across a
// switch). __builtin_cpu_supports has libgcc's start-up code ask the processor again, and
// on a virtual machine, where each CPUID instruction traps to the hypervisor, that is
// 0.08 ms of every run. (The header's C booleans are a GCC extension in C++: clang builds
// take the builtin.)
#if TAVREL_HOST_AVX2 && defined(__has_include) && !defined(__clang__)
#if __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#define TAVREL_HOST_FEATURE(glibc_name, gcc_name) CPU_FEATURE_ACTIVE(glibc_name)
#endif
#endif
#if TAVREL_HOST_AVX2 && !defined(TAVREL_HOST_FEATURE)
#define TAVREL_HOST_FEATURE(glibc_name, gcc_name) __builtin_cpu_supports(gcc_name)
#endif

namespace tavrel::machine {

// AVX2.
inline bool host_has_avx2() {
#if TAVREL_HOST_AVX2
  return TAVREL_HOST_FEATURE(AVX2, "avx2");
#else
  return false;
#endif
}

// What TAVREL_AVX512_TARGET compiles for.
inline bool host_has_avx512_target() {
#if TAVREL_HOST_AVX512
  return TAVREL_HOST_FEATURE(AVX512F, "avx512f") && TAVREL_HOST_FEATURE(AVX512BW, "avx512bw") &&
         TAVREL_HOST_FEATURE(AVX512_VBMI, "avx512vbmi");
#else
  return false;
#endif
}

// AVX-512's 128- and 256-bit forms (VL) and its 16-bit multiply-adds into 32 bits (VNNI),
// with F and BW.
inline bool host_has_avx512_vnni() {
#if TAVREL_HOST_AVX512
  return TAVREL_HOST_FEATURE(AVX512F, "avx512f") && TAVREL_HOST_FEATURE(AVX512BW, "avx512bw") &&
         TAVREL_HOST_FEATURE(AVX512VL, "avx512vl") &&
         TAVREL_HOST_FEATURE(AVX512_VNNI, "avx512vnni");
#else
  return false;
#endif
}

}  // namespace tavrel::machine

// The card's and the gain's AVX-512 forms use 512-bit integer arithmetic and masks (F), byte and
// word lanes (BW) and the byte permute across the whole register (VBMI).
#define TAVREL_AVX512_TARGET "avx512f,avx512bw,avx512vbmi"
