// CubeHash16/32-512 with AVX-512F on two 512-bit registers, one per half
// of the state. Word (j, k, l, m) (index bits 3..0) of a half sits in lane
// j + 2 k + 4 l + 8 m (the index bits reversed): the swaps of j and k in the
// first half are shuffles inside 128-bit lanes, those of l and m in the
// second half exchange 128-bit lanes. A round is ten instructions, against
// eighteen on 256-bit registers; the second half's dependency chain (add,
// lane exchange, add, lane exchange) is eight cycles, which these cores
// reach, where the 256-bit code's six-cycle chain ran at nearly ten for
// lack of free ports.
//
// This is the only stage on 512-bit registers: it is the longest of the
// chain and gains the most (about 15% of its time, 90 ns of the chain on a
// Sapphire Rapids core, with no stage after it slowed down); the others
// keep to 256 bits. Chosen only where GFNI is present too: on Intel that
// marks Ice Lake or later cores, where 512-bit integer work barely lowers
// the clock; the first AVX-512 cores (Skylake to Cascade Lake) keep the
// 256-bit code.
#include <immintrin.h>

#include "platform/x11/common.h"
#include "platform/x11/cubehash_constants.h"
#include "platform/x11/fast.h"

namespace halvoren::x11 {
namespace {
using namespace detail;

#define X11_TARGET __attribute__((target("avx2,avx512f")))

// Index order <-> register order: the bit reversal, its own inverse.
alignas(64) constexpr int32_t kReversed[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};

X11_TARGET inline __m512i reversed() { return _mm512_load_si512(kReversed); }

// The all-lanes forms of these intrinsics start from an undefined register,
// which GCC 12 reports as used uninitialised; with every lane written, the
// masked forms are the same instructions.
constexpr __mmask16 kAll = 0xffff;
template <int N>
X11_TARGET inline __m512i rotl(__m512i x) {
  return _mm512_mask_rol_epi32(x, kAll, x, N);
}
X11_TARGET inline __m512i reverse(__m512i x) { return _mm512_mask_permutexvar_epi32(x, kAll, reversed(), x); }
X11_TARGET inline __m512i swap_dwords(__m512i x) {
  return _mm512_mask_shuffle_epi32(x, kAll, x, static_cast<_MM_PERM_ENUM>(_MM_SHUFFLE(2, 3, 0, 1)));
}
X11_TARGET inline __m512i swap_pairs(__m512i x) {
  return _mm512_mask_shuffle_epi32(x, kAll, x, static_cast<_MM_PERM_ENUM>(_MM_SHUFFLE(1, 0, 3, 2)));
}
X11_TARGET inline __m512i swap_lanes(__m512i x) {
  return _mm512_mask_shuffle_i32x4(x, kAll, x, x, _MM_SHUFFLE(2, 3, 0, 1));
}
X11_TARGET inline __m512i swap_lane_pairs(__m512i x) {
  return _mm512_mask_shuffle_i32x4(x, kAll, x, x, _MM_SHUFFLE(1, 0, 3, 2));
}

X11_TARGET inline void rounds(__m512i &state_a, __m512i &state_b, int n) {
  __m512i a = state_a, b = state_b;
  for (int r = 0; r < n; ++r) {
    b = _mm512_add_epi32(b, a);
    a = _mm512_xor_si512(swap_dwords(rotl<7>(a)), b);  // swap j
    b = _mm512_add_epi32(swap_lanes(b), a);            // swap l
    a = _mm512_xor_si512(swap_pairs(rotl<11>(a)), b);  // swap k
    b = swap_lane_pairs(b);                            // swap m
  }
  state_a = a;
  state_b = b;
}

struct Regs {
  __m512i a, b;
};

// The block's eight words are words 0-7 of the first half: lanes 2 i.
X11_TARGET void absorb(Regs *s, const unsigned char *p) {
  const __m512i words = _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
  s->a = _mm512_xor_si512(s->a, _mm512_maskz_permutexvar_epi32(0x5555, reversed(), words));
  rounds(s->a, s->b, kCubeHashRounds);
}

}  // namespace

X11_TARGET void cubehash512_zmm(const unsigned char *in, size_t len, unsigned char out[64]) {
  Regs s{reverse(_mm512_loadu_si512(kCubeHashIv.x)), reverse(_mm512_loadu_si512(kCubeHashIv.x + 16))};
  cubehash512_blocks(&s, in, len, absorb);
  // Word 31 of the state is lane 15 of the second half.
  s.b = _mm512_xor_si512(s.b, _mm512_set_epi32(1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  rounds(s.a, s.b, 10 * kCubeHashRounds);
  _mm512_storeu_si512(out, reverse(s.a));
  _mm256_zeroupper();
}

}  // namespace halvoren::x11
