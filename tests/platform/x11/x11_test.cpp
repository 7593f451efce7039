// X11 and its eleven stages: known digests for every implementation this CPU
// can run, fast paths against the portable code on random inputs, and the
// symbol exported by libx11hash.so.
#include "platform/x11/x11.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11/blake_constants.h"
#include "platform/x11/common.h"

namespace {

using halvoren::x11::Func;
using halvoren::x11::kFuncCount;

#include "x11_vectors.inc"

std::vector<unsigned char> from_hex(const std::string &hex) {
  std::vector<unsigned char> out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

std::string to_hex(const unsigned char *p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

std::vector<unsigned char> vector_message(size_t len) {
  if (len == 3) return {'a', 'b', 'c'};
  std::vector<unsigned char> m(len);
  for (size_t i = 0; i < len; ++i) m[i] = static_cast<unsigned char>(i);
  return m;
}

// The display order of a hash is its bytes reversed.
std::string display(const unsigned char hash[32]) {
  unsigned char r[32];
  std::reverse_copy(hash, hash + 32, r);
  return to_hex(r, 32);
}

// Feature sets that pick a different mix of implementations: portable only,
// each feature alone, AVX-512 without and with the AES/GF(2^8) extensions,
// and everything.
std::vector<unsigned> feature_sets() {
  using namespace halvoren::x11;
  const unsigned avx512 = kSse2 | kSsse3 | kSse41 | kAvx2 | kAvx512;
  std::vector<unsigned> sets = {0,           kSse2,  kSse2 | kSsse3, kSse2 | kSsse3 | kSse41,
                                kAvx2,       kAesNi, avx512,         avx512 | kAesNi | kAvx512Vbmi | kVaes | kGfni,
                                kAllFeatures};
  return sets;
}

bool runs_here(const halvoren::x11::Variant &v) { return (v.needs & ~halvoren::x11::cpu_features()) == 0; }

// The features `v` needs that this CPU lacks, by name.
std::string missing_features(const halvoren::x11::Variant &v) {
  using namespace halvoren::x11;
  static constexpr struct {
    unsigned bit;
    const char *name;
  } kNames[] = {{kSse2, "SSE2"},
                {kSsse3, "SSSE3"},
                {kSse41, "SSE4.1"},
                {kAvx2, "AVX2"},
                {kAesNi, "AES-NI"},
                {kAvx512, "AVX-512F/VL"},
                {kAvx512Vbmi, "AVX-512BW/VBMI"},
                {kVaes, "VAES"},
                {kGfni, "GFNI"},
                {kBmi2, "BMI1/BMI2"}};
  std::string out;
  for (const auto &f : kNames)
    if ((v.needs & f.bit) && !(cpu_features() & f.bit)) out += std::string(out.empty() ? "" : ", ") + f.name;
  return out;
}

// Every implementation of every stage, one case each.
struct Implementation {
  Func func;
  size_t index;  // into variants(func)
};

// `first`: 0 for every implementation, 1 for the fast paths only.
std::vector<Implementation> implementations(size_t first) {
  std::vector<Implementation> out;
  for (int f = 0; f < kFuncCount; ++f)
    for (size_t i = first; i < halvoren::x11::variants(static_cast<Func>(f)).size(); ++i)
      out.push_back({static_cast<Func>(f), i});
  return out;
}

std::string implementation_name(const ::testing::TestParamInfo<Implementation> &info) {
  const auto &v = halvoren::x11::variants(info.param.func)[info.param.index];
  return std::string(halvoren::x11::func_name(info.param.func)) + "_" + v.name;
}

class X11Implementation : public ::testing::TestWithParam<Implementation> {
 protected:
  const halvoren::x11::Variant &variant() const { return halvoren::x11::variants(GetParam().func)[GetParam().index]; }
  void SetUp() override {
    if (!runs_here(variant())) GTEST_SKIP() << "this CPU lacks " << missing_features(variant());
  }
};
using X11FastPath = X11Implementation;

TEST_P(X11Implementation, GivesTheKnownDigests) {
  for (const auto &vec : kFunctionVectors) {
    if (vec.func != GetParam().func) continue;
    const auto msg = vector_message(vec.len);
    SCOPED_TRACE("len " + std::to_string(vec.len));
    unsigned char out[64];
    variant().fn(msg.data(), msg.size(), out);
    EXPECT_EQ(to_hex(out, 64), vec.digest);
  }
}

TEST(X11Functions, EveryStageHasKnownDigests) {
  for (int f = 0; f < kFuncCount; ++f) {
    const auto count = std::count_if(std::begin(kFunctionVectors), std::end(kFunctionVectors),
                                     [&](const auto &v) { return static_cast<int>(v.func) == f; });
    EXPECT_GE(count, 5) << halvoren::x11::func_name(static_cast<Func>(f));
  }
}

// Random messages of every length from 0 to 300 bytes (block boundaries of
// all stages fall in there) plus many 64-byte (as inside the chain) and
// 80-byte ones, read from an odd address so unaligned loads are exercised.
TEST_P(X11FastPath, MatchesThePortableCode) {
  const auto vs = halvoren::x11::variants(GetParam().func);
  ASSERT_EQ(vs[0].needs, 0u) << "the first variant must be the portable one";
  std::mt19937_64 rng(20261216 + static_cast<int>(GetParam().func));
  std::vector<unsigned char> buf(302);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  lengths.insert(lengths.end(), 200, 64);
  lengths.insert(lengths.end(), 200, 80);
  for (size_t len : lengths) {
    for (auto &b : buf) b = static_cast<unsigned char>(rng());
    const unsigned char *msg = buf.data() + 1;
    unsigned char want[64], got[64];
    vs[0].fn(msg, len, want);
    variant().fn(msg, len, got);
    ASSERT_EQ(to_hex(got, 64), to_hex(want, 64)) << "len " << len;
  }
}

INSTANTIATE_TEST_SUITE_P(Every, X11Implementation, ::testing::ValuesIn(implementations(0)), implementation_name);
INSTANTIATE_TEST_SUITE_P(Every, X11FastPath, ::testing::ValuesIn(implementations(1)), implementation_name);

TEST(X11, GenesisAndOtherInputsOnEveryPath) {
  for (const auto &vec : kX11Vectors) {
    const auto in = from_hex(vec.input);
    for (unsigned features : feature_sets()) {
      SCOPED_TRACE(std::string(vec.name) + " features " + std::to_string(features));
      unsigned char out[32];
      halvoren::x11::x11_hash_with(features, in.data(), in.size(), out);
      EXPECT_EQ(display(out), vec.display);
    }
    unsigned char best[32];
    halvoren::x11::x11_hash_any(in.data(), in.size(), best);
    EXPECT_EQ(display(best), vec.display) << vec.name;
  }
}

TEST(X11, ExportedFunctionHashesAHeader) {
  const auto header = from_hex(kX11Vectors[0].input);
  ASSERT_EQ(header.size(), 80u);
  unsigned char out[32];
  x11_hash(header.data(), out);
  EXPECT_EQ(display(out), kX11Vectors[0].display);
}

TEST(X11, PathsAgreeOnRandomHeaders) {
  std::mt19937_64 rng(80);
  for (int i = 0; i < 300; ++i) {
    unsigned char header[80];
    for (auto &b : header) b = static_cast<unsigned char>(rng());
    unsigned char want[32];
    halvoren::x11::x11_hash_with(0, header, sizeof header, want);
    for (unsigned features : feature_sets()) {
      unsigned char got[32];
      halvoren::x11::x11_hash_with(features, header, sizeof header, got);
      ASSERT_EQ(to_hex(got, 32), to_hex(want, 32)) << "features " << features;
    }
  }
}

// The dispatch choice is made on first use; racing first uses must all get
// the right answer.
TEST(X11, ConcurrentHashingFromManyThreads) {
  std::vector<std::vector<unsigned char>> inputs;
  std::vector<std::string> want;
  for (const auto &vec : kX11Vectors) {
    inputs.push_back(from_hex(vec.input));
    want.push_back(vec.display);
  }
  std::vector<int> failures(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (size_t i = 0; i < inputs.size(); ++i) {
          unsigned char out[32];
          halvoren::x11::x11_hash_any(inputs[i].data(), inputs[i].size(), out);
          if (display(out) != want[i]) ++failures[t];
        }
      }
    });
  }
  for (auto &th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// Hex digit `d` (0 = first after the point) of pi, by the Bailey-Borwein-Plouffe
// digit extraction.
int pi_hex_digit(int d) {
  auto series = [d](int j) {
    double s = 0;
    for (int k = 0; k <= d; ++k) {
      const int64_t m = 8 * k + j;
      int64_t p = 1;
      for (int e = 0; e < d - k; ++e) p = p * 16 % m;
      s += static_cast<double>(p) / static_cast<double>(m);
      s -= std::floor(s);
    }
    for (int k = d + 1; k <= d + 20; ++k) s += std::pow(16.0, d - k) / (8 * k + j);
    return s - std::floor(s);
  };
  double x = 4 * series(1) - 2 * series(4) - series(5) - series(6);
  x -= std::floor(x);
  return static_cast<int>(16 * x);
}

TEST(X11Functions, BlakeConstantsAreTheDigitsOfPi) {
  for (int d = 0; d < 256; ++d) {
    const int nibble = static_cast<int>((halvoren::x11::detail::kBlakePi[d / 16] >> (4 * (15 - d % 16))) & 15);
    ASSERT_EQ(nibble, pi_hex_digit(d)) << "hex digit " << d;
  }
}

// The copy of a last, partial block: every length a block can leave (each
// combination of its fixed-size pieces), from an odd address, exactly `n`
// bytes written.
TEST(X11Functions, TailCopyCopiesExactlyTheGivenLength) {
  std::vector<unsigned char> src(257);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 7 + 1);
  for (size_t n = 0; n < 256; ++n) {
    std::vector<unsigned char> dst(258, 0xee);
    halvoren::x11::detail::copy_tail(dst.data() + 1, src.data() + 1, n);
    ASSERT_EQ(dst[0], 0xee) << "n " << n;
    const auto end = static_cast<ptrdiff_t>(1 + n);
    ASSERT_TRUE(std::equal(src.begin() + 1, src.begin() + end, dst.begin() + 1)) << "n " << n;
    ASSERT_TRUE(std::all_of(dst.begin() + end, dst.end(), [](unsigned char b) { return b == 0xee; })) << "n " << n;
  }
}

// libx11hash.so, as the program loads it: only x11_hash is visible.
TEST(X11SharedLibrary, ExportsOnlyX11Hash) {
  const std::filesystem::path lib = std::filesystem::path(HALVOREN_BINARY_DIR) / "libx11hash.so";
  if (!std::filesystem::exists(lib)) GTEST_SKIP() << lib << " not built";
  void *h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  using Fn = void (*)(const unsigned char *, unsigned char *);
  auto fn = reinterpret_cast<Fn>(dlsym(h, "x11_hash"));
  ASSERT_NE(fn, nullptr);
  for (int i = 0; i < 3; ++i) {
    const auto header = from_hex(kX11Vectors[i].input);
    unsigned char out[32];
    fn(header.data(), out);
    EXPECT_EQ(display(out), kX11Vectors[i].display) << kX11Vectors[i].name;
  }
  // Internal functions stay hidden (C++ names are mangled; try a few forms).
  EXPECT_EQ(dlsym(h, "_ZN8halvoren3x1112x11_hash_anyEPKhmPh"), nullptr);
  EXPECT_EQ(dlsym(h, "_ZN8halvoren3x1117blake512_portableEPKhmPh"), nullptr);
  dlclose(h);
}

}  // namespace
