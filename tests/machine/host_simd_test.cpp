// The host's vector units as the dynamic loader recorded them, against what the processor
// reports through libgcc: each feature's name in glibc's table must be the one meant.
#include "machine/host_simd.h"

#include <gtest/gtest.h>

namespace tavrel::machine {
namespace {

TEST(HostSimd, UnitsAsTheProcessorReportsThem) {
#if TAVREL_HOST_AVX2
  __builtin_cpu_init();
  EXPECT_EQ(host_has_avx2(), static_cast<bool>(__builtin_cpu_supports("avx2")));
  EXPECT_EQ(host_has_avx512_target(), __builtin_cpu_supports("avx512f") &&
                                          __builtin_cpu_supports("avx512bw") &&
                                          __builtin_cpu_supports("avx512vbmi"));
  EXPECT_EQ(host_has_avx512_vnni(),
            __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni"));
#else
  EXPECT_FALSE(host_has_avx2());
  EXPECT_FALSE(host_has_avx512_target());
  EXPECT_FALSE(host_has_avx512_vnni());
#endif
}

}  // namespace
}  // namespace tavrel::machine
