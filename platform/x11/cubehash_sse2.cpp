// CubeHash16/32-512 on vector registers: the 32 state words are 8 SSE2 or
// 4 AVX2 registers (AVX-512VL adds a one-instruction rotate); the word swaps of a round become register renaming and
// shuffles within registers.
#include <immintrin.h>

#include "platform/x11/common.h"
#include "platform/x11/fast.h"

namespace halvoren::x11 {
namespace {
using namespace detail;

struct Iv {
  uint32_t x[32];
};

// Start state: (h/8, b, r) = (64, 32, 16) then 160 rounds (same as the portable code).
constexpr Iv make_iv() {
  Iv s{};
  s.x[0] = 64;
  s.x[1] = 32;
  s.x[2] = 16;
  for (int r = 0; r < 160; ++r) {
    uint32_t y[16];
    uint32_t *x = s.x;
    for (int i = 0; i < 16; ++i) x[16 + i] += x[i];
    for (int i = 0; i < 16; ++i) y[i ^ 8] = rotl32(x[i], 7);
    for (int i = 0; i < 16; ++i) x[i] = y[i] ^ x[16 + i];
    for (int i = 0; i < 16; ++i) y[i ^ 2] = x[16 + i];
    for (int i = 0; i < 16; ++i) x[16 + i] = y[i] + x[i];
    for (int i = 0; i < 16; ++i) y[i ^ 4] = rotl32(x[i], 11);
    for (int i = 0; i < 16; ++i) x[i] = y[i] ^ x[16 + i];
    for (int i = 0; i < 16; ++i) y[i ^ 1] = x[16 + i];
    for (int i = 0; i < 16; ++i) x[16 + i] = y[i];
  }
  return s;
}
alignas(32) constexpr Iv kIv = make_iv();

#define SSE2_TARGET __attribute__((target("sse2")))
#define AVX2_TARGET __attribute__((target("avx2")))

SSE2_TARGET inline __m128i rotl_128(__m128i x, int n) {
  return _mm_or_si128(_mm_slli_epi32(x, n), _mm_srli_epi32(x, 32 - n));
}

SSE2_TARGET void rounds_sse2(__m128i a[4], __m128i b[4], int n) {
  __m128i a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3], b0 = b[0], b1 = b[1], b2 = b[2], b3 = b[3];
  for (int r = 0; r < n; ++r) {
    b0 = _mm_add_epi32(b0, a0);
    b1 = _mm_add_epi32(b1, a1);
    b2 = _mm_add_epi32(b2, a2);
    b3 = _mm_add_epi32(b3, a3);
    // rotate by 7, swap words i and i ^ 8 (register pairs), xor
    __m128i t0 = rotl_128(a2, 7), t1 = rotl_128(a3, 7), t2 = rotl_128(a0, 7), t3 = rotl_128(a1, 7);
    a0 = _mm_xor_si128(t0, b0);
    a1 = _mm_xor_si128(t1, b1);
    a2 = _mm_xor_si128(t2, b2);
    a3 = _mm_xor_si128(t3, b3);
    // swap words i and i ^ 2 inside the upper half, add
    b0 = _mm_add_epi32(_mm_shuffle_epi32(b0, _MM_SHUFFLE(1, 0, 3, 2)), a0);
    b1 = _mm_add_epi32(_mm_shuffle_epi32(b1, _MM_SHUFFLE(1, 0, 3, 2)), a1);
    b2 = _mm_add_epi32(_mm_shuffle_epi32(b2, _MM_SHUFFLE(1, 0, 3, 2)), a2);
    b3 = _mm_add_epi32(_mm_shuffle_epi32(b3, _MM_SHUFFLE(1, 0, 3, 2)), a3);
    // rotate by 11, swap words i and i ^ 4 (neighbouring registers), xor
    t0 = rotl_128(a1, 11);
    t1 = rotl_128(a0, 11);
    t2 = rotl_128(a3, 11);
    t3 = rotl_128(a2, 11);
    a0 = _mm_xor_si128(t0, b0);
    a1 = _mm_xor_si128(t1, b1);
    a2 = _mm_xor_si128(t2, b2);
    a3 = _mm_xor_si128(t3, b3);
    // swap words i and i ^ 1 inside the upper half
    b0 = _mm_shuffle_epi32(b0, _MM_SHUFFLE(2, 3, 0, 1));
    b1 = _mm_shuffle_epi32(b1, _MM_SHUFFLE(2, 3, 0, 1));
    b2 = _mm_shuffle_epi32(b2, _MM_SHUFFLE(2, 3, 0, 1));
    b3 = _mm_shuffle_epi32(b3, _MM_SHUFFLE(2, 3, 0, 1));
  }
  a[0] = a0, a[1] = a1, a[2] = a2, a[3] = a3, b[0] = b0, b[1] = b1, b[2] = b2, b[3] = b3;
}

AVX2_TARGET inline __m256i rotl_256(__m256i x, int n) {
  return _mm256_or_si256(_mm256_slli_epi32(x, n), _mm256_srli_epi32(x, 32 - n));
}

#define AVX512_TARGET __attribute__((target("avx2,avx512f,avx512vl")))

struct RotAvx512 {
  template <int N>
  AVX512_TARGET static __m256i rotl(__m256i x) {
    return _mm256_rol_epi32(x, N);
  }
};

// a0: words 0-7, a1: 8-15, b0: 16-23, b1: 24-31.
template <class Rot>
AVX512_TARGET inline void rounds_256(__m256i &a0, __m256i &a1, __m256i &b0, __m256i &b1, int n) {
  for (int r = 0; r < n; ++r) {
    b0 = _mm256_add_epi32(b0, a0);
    b1 = _mm256_add_epi32(b1, a1);
    const __m256i t0 = Rot::template rotl<7>(a1), t1 = Rot::template rotl<7>(a0);
    a0 = _mm256_xor_si256(t0, b0);
    a1 = _mm256_xor_si256(t1, b1);
    b0 = _mm256_add_epi32(_mm256_shuffle_epi32(b0, _MM_SHUFFLE(1, 0, 3, 2)), a0);
    b1 = _mm256_add_epi32(_mm256_shuffle_epi32(b1, _MM_SHUFFLE(1, 0, 3, 2)), a1);
    a0 = _mm256_xor_si256(_mm256_permute4x64_epi64(Rot::template rotl<11>(a0), _MM_SHUFFLE(1, 0, 3, 2)), b0);
    a1 = _mm256_xor_si256(_mm256_permute4x64_epi64(Rot::template rotl<11>(a1), _MM_SHUFFLE(1, 0, 3, 2)), b1);
    b0 = _mm256_shuffle_epi32(b0, _MM_SHUFFLE(2, 3, 0, 1));
    b1 = _mm256_shuffle_epi32(b1, _MM_SHUFFLE(2, 3, 0, 1));
  }
}

AVX512_TARGET void rounds_avx512(__m256i &a0, __m256i &a1, __m256i &b0, __m256i &b1, int n) {
  rounds_256<RotAvx512>(a0, a1, b0, b1, n);
}

AVX2_TARGET void rounds_avx2(__m256i &a0, __m256i &a1, __m256i &b0, __m256i &b1, int n) {
  for (int r = 0; r < n; ++r) {
    b0 = _mm256_add_epi32(b0, a0);
    b1 = _mm256_add_epi32(b1, a1);
    const __m256i t0 = rotl_256(a1, 7), t1 = rotl_256(a0, 7);
    a0 = _mm256_xor_si256(t0, b0);
    a1 = _mm256_xor_si256(t1, b1);
    b0 = _mm256_add_epi32(_mm256_shuffle_epi32(b0, _MM_SHUFFLE(1, 0, 3, 2)), a0);
    b1 = _mm256_add_epi32(_mm256_shuffle_epi32(b1, _MM_SHUFFLE(1, 0, 3, 2)), a1);
    a0 = _mm256_xor_si256(_mm256_permute4x64_epi64(rotl_256(a0, 11), _MM_SHUFFLE(1, 0, 3, 2)), b0);
    a1 = _mm256_xor_si256(_mm256_permute4x64_epi64(rotl_256(a1, 11), _MM_SHUFFLE(1, 0, 3, 2)), b1);
    b0 = _mm256_shuffle_epi32(b0, _MM_SHUFFLE(2, 3, 0, 1));
    b1 = _mm256_shuffle_epi32(b1, _MM_SHUFFLE(2, 3, 0, 1));
  }
}

}  // namespace

SSE2_TARGET void cubehash512_sse2(const unsigned char *in, size_t len, unsigned char out[64]) {
  __m128i a[4], b[4];
  for (int i = 0; i < 4; ++i) {
    a[i] = _mm_load_si128(reinterpret_cast<const __m128i *>(kIv.x + 4 * i));
    b[i] = _mm_load_si128(reinterpret_cast<const __m128i *>(kIv.x + 16 + 4 * i));
  }
  unsigned char block[32] = {};
  size_t off = 0;
  for (;; off += 32) {
    const unsigned char *p = in + off;
    const bool last = len - off < 32;
    if (last) {
      const size_t rest = len - off;
      if (rest) std::memcpy(block, in + off, rest);
      block[rest] = 0x80;
      p = block;
    }
    a[0] = _mm_xor_si128(a[0], _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    a[1] = _mm_xor_si128(a[1], _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16)));
    rounds_sse2(a, b, 16);
    if (last) break;
  }
  b[3] = _mm_xor_si128(b[3], _mm_set_epi32(1, 0, 0, 0));
  rounds_sse2(a, b, 160);
  for (int i = 0; i < 4; ++i) _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * i), a[i]);
}

AVX2_TARGET void cubehash512_avx2(const unsigned char *in, size_t len, unsigned char out[64]) {
  __m256i a0 = _mm256_load_si256(reinterpret_cast<const __m256i *>(kIv.x));
  __m256i a1 = _mm256_load_si256(reinterpret_cast<const __m256i *>(kIv.x + 8));
  __m256i b0 = _mm256_load_si256(reinterpret_cast<const __m256i *>(kIv.x + 16));
  __m256i b1 = _mm256_load_si256(reinterpret_cast<const __m256i *>(kIv.x + 24));
  unsigned char block[32] = {};
  size_t off = 0;
  for (;; off += 32) {
    const unsigned char *p = in + off;
    const bool last = len - off < 32;
    if (last) {
      const size_t rest = len - off;
      if (rest) std::memcpy(block, in + off, rest);
      block[rest] = 0x80;
      p = block;
    }
    a0 = _mm256_xor_si256(a0, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
    rounds_avx2(a0, a1, b0, b1, 16);
    if (last) break;
  }
  b1 = _mm256_xor_si256(b1, _mm256_set_epi32(1, 0, 0, 0, 0, 0, 0, 0));
  rounds_avx2(a0, a1, b0, b1, 160);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), a0);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32), a1);
}

AVX512_TARGET void cubehash512_avx512(const unsigned char *in, size_t len, unsigned char out[64]) {
  __m256i a0 = _mm256_load_si256(reinterpret_cast<const __m256i *>(kIv.x));
  __m256i a1 = _mm256_load_si256(reinterpret_cast<const __m256i *>(kIv.x + 8));
  __m256i b0 = _mm256_load_si256(reinterpret_cast<const __m256i *>(kIv.x + 16));
  __m256i b1 = _mm256_load_si256(reinterpret_cast<const __m256i *>(kIv.x + 24));
  unsigned char block[32] = {};
  size_t off = 0;
  for (;; off += 32) {
    const unsigned char *p = in + off;
    const bool last = len - off < 32;
    if (last) {
      const size_t rest = len - off;
      if (rest) std::memcpy(block, in + off, rest);
      block[rest] = 0x80;
      p = block;
    }
    a0 = _mm256_xor_si256(a0, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
    rounds_avx512(a0, a1, b0, b1, 16);
    if (last) break;
  }
  b1 = _mm256_xor_si256(b1, _mm256_set_epi32(1, 0, 0, 0, 0, 0, 0, 0));
  rounds_avx512(a0, a1, b0, b1, 160);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), a0);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32), a1);
}

}  // namespace halvoren::x11
