#include "platform/bls/curve.hpp"

#include <cstring>

namespace bls12381 {

namespace {

// Field operations under one name for both groups.
struct OpsFp {
    using F = Fp;
    static F add(const F& a, const F& b) { return fp_add(a, b); }
    static F sub(const F& a, const F& b) { return fp_sub(a, b); }
    static F mul(const F& a, const F& b) { return fp_mul(a, b); }
    static F sqr(const F& a) { return fp_sqr(a); }
    static F neg(const F& a) { return fp_neg(a); }
    static F select(const F& a, const F& b, u64 m) { return fp_select(a, b, m); }
    static bool eq(const F& a, const F& b) { return fp_eq(a, b); }
    static bool is_zero(const F& a) { return fp_is_zero(a); }
    static F one() { return fpc::ONE; }
    // 3b = 12
    static F mul_b3(const F& a) {
        const F t = fp_add(fp_dbl(a), a);
        return fp_dbl(fp_dbl(t));
    }
};

struct OpsFp2 {
    using F = Fp2;
    static F add(const F& a, const F& b) { return fp2_add(a, b); }
    static F sub(const F& a, const F& b) { return fp2_sub(a, b); }
    static F mul(const F& a, const F& b) { return fp2_mul(a, b); }
    static F sqr(const F& a) { return fp2_sqr(a); }
    static F neg(const F& a) { return fp2_neg(a); }
    static F select(const F& a, const F& b, u64 m) { return fp2_select(a, b, m); }
    static bool eq(const F& a, const F& b) { return fp2_eq(a, b); }
    static bool is_zero(const F& a) { return fp2_is_zero(a); }
    static F one() { return FP2_ONE; }
    // 3b = 12(u + 1)
    static F mul_b3(const F& a) {
        const F x = fp2_mul_xi(a);
        const F t = fp2_add(fp2_dbl(x), x);
        return fp2_dbl(fp2_dbl(t));
    }
};

template <class O, class P>
P padd(const P& p, const P& q) {
    using F = typename O::F;
    F t0 = O::mul(p.x, q.x), t1 = O::mul(p.y, q.y), t2 = O::mul(p.z, q.z);
    F t3 = O::add(p.x, p.y), t4 = O::add(q.x, q.y);
    t3 = O::mul(t3, t4);
    t4 = O::add(t0, t1);
    t3 = O::sub(t3, t4);
    t4 = O::add(p.y, p.z);
    F x3 = O::add(q.y, q.z);
    t4 = O::mul(t4, x3);
    x3 = O::add(t1, t2);
    t4 = O::sub(t4, x3);
    x3 = O::add(p.x, p.z);
    F y3 = O::add(q.x, q.z);
    x3 = O::mul(x3, y3);
    y3 = O::add(t0, t2);
    y3 = O::sub(x3, y3);
    x3 = O::add(t0, t0);
    t0 = O::add(x3, t0);
    t2 = O::mul_b3(t2);
    F z3 = O::add(t1, t2);
    t1 = O::sub(t1, t2);
    y3 = O::mul_b3(y3);
    x3 = O::mul(t4, y3);
    t2 = O::mul(t3, t1);
    x3 = O::sub(t2, x3);
    y3 = O::mul(y3, t0);
    t1 = O::mul(t1, z3);
    y3 = O::add(t1, y3);
    t0 = O::mul(t0, t3);
    z3 = O::mul(z3, t4);
    z3 = O::add(z3, t0);
    return {x3, y3, z3};
}

template <class O, class P>
P pdbl(const P& p) {
    using F = typename O::F;
    F t0 = O::sqr(p.y);
    F z3 = O::add(t0, t0);
    z3 = O::add(z3, z3);
    z3 = O::add(z3, z3);
    F t1 = O::mul(p.y, p.z);
    F t2 = O::sqr(p.z);
    t2 = O::mul_b3(t2);
    F x3 = O::mul(t2, z3);
    F y3 = O::add(t0, t2);
    z3 = O::mul(t1, z3);
    t1 = O::add(t2, t2);
    t2 = O::add(t1, t2);
    t0 = O::sub(t0, t2);
    y3 = O::mul(t0, y3);
    y3 = O::add(x3, y3);
    t1 = O::mul(p.x, p.y);
    x3 = O::mul(t0, t1);
    x3 = O::add(x3, x3);
    return {x3, y3, z3};
}

template <class O, class P>
bool peq(const P& a, const P& b) {
    return O::eq(O::mul(a.x, b.z), O::mul(b.x, a.z)) && O::eq(O::mul(a.y, b.z), O::mul(b.y, a.z));
}

template <class O, class P>
P pselect(const P& a, const P& b, u64 mask) {
    return {O::select(a.x, b.x, mask), O::select(a.y, b.y, mask), O::select(a.z, b.z, mask)};
}

template <class O, class P>
P pmul_vartime(const P& a, const u64* k, int limbs) {
    P r{{}, O::one(), {}};
    bool started = false;
    for (int i = limbs * 64 - 1; i >= 0; --i) {
        if (started) r = pdbl<O>(r);
        if ((k[i / 64] >> (i % 64)) & 1) {
            r = started ? padd<O>(r, a) : a;
            started = true;
        }
    }
    return r;
}

// Fixed 4-bit windows, every table entry read for each window.
template <class O, class P>
P pmul_secret(const P& a, const Scalar& k) {
    P table[16];
    table[0] = P{{}, O::one(), {}};
    table[1] = a;
    for (int i = 2; i < 16; ++i) table[i] = (i & 1) ? padd<O>(table[i - 1], a) : pdbl<O>(table[i / 2]);
    P r = table[0];
    for (int w = 63; w >= 0; --w) {
        for (int j = 0; j < 4; ++j) r = pdbl<O>(r);
        const u64 idx = (k.l[w / 16] >> (4 * (w % 16))) & 15;
        P t = table[0];
        for (u64 j = 1; j < 16; ++j) {
            const u64 diff = j ^ idx;
            const u64 mask = ((diff | (0 - diff)) >> 63) - 1;  // all ones when j == idx
            t = pselect<O>(t, table[j], mask);
        }
        r = padd<O>(r, t);
    }
    return r;
}

template <class O, class P>
bool pon_curve(const P& a, const typename O::F& b) {
    // Y^2 Z = X^3 + b Z^3
    const auto lhs = O::mul(O::sqr(a.y), a.z);
    const auto z3 = O::mul(O::sqr(a.z), a.z);
    const auto rhs = O::add(O::mul(O::sqr(a.x), a.x), O::mul(b, z3));
    return O::eq(lhs, rhs);
}

const Fp B1 = fp_from_u64(4);
const Fp2 B2 = {fp_from_u64(4), fp_from_u64(4)};

// Cube root of unity with phi(P) = [-x^2] P on G1.
constexpr Fp BETA = fp_from_hex(
    "0x5f19672fdf76ce51ba69c6076a0f77eaddb3a93be6f89688de17d813620a00022e01fffffffefffe");
// psi(x, y) = (conj(x) * PSI_X, conj(y) * PSI_Y)
constexpr Fp2 PSI_X = fp2_from_hex(
    "0x0", "0x1a0111ea397fe699ec02408663d4de85aa0d857d89759ad4897d29650fb85f9b409427eb4f49fffd8bfd00000000aaad");
constexpr Fp2 PSI_Y = fp2_from_hex(
    "0x135203e60180a68ee2e9c448d77a2cd91c3dedd930b1cf60ef396489f61eb45e304466cf3e67fa0af1ee7b04121bdea2",
    "0x6af0e0437ff400b6831e36d6bd17ffe48395dabc2d3435e77f76e17009241c5ee67992f72ec05f4c81084fbede3cc09");

constexpr unsigned char FLAG_COMPRESSED = 0x80;
constexpr unsigned char FLAG_INFINITY = 0x40;
constexpr unsigned char FLAG_SIGN = 0x20;

}  // namespace

// ---------------------------------------------------------------- G1

G1 g1_generator() {
    return {fp_from_hex("0x17f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00adb22c6bb"),
            fp_from_hex("0x8b3f481e3aaa0f1a09e30ed741d8ae4fcf5e095d5d00af600db18cb2c04b3edd03cc744a2888ae40caa232946c5e7e1"),
            fpc::ONE};
}
G1 g1_infinity() { return {Fp{}, fpc::ONE, Fp{}}; }
G1 g1_add(const G1& a, const G1& b) { return padd<OpsFp>(a, b); }
G1 g1_dbl(const G1& a) { return pdbl<OpsFp>(a); }
G1 g1_neg(const G1& a) { return {a.x, fp_neg(a.y), a.z}; }
bool g1_is_infinity(const G1& a) { return fp_is_zero(a.z); }
bool g1_eq(const G1& a, const G1& b) { return peq<OpsFp>(a, b); }
bool g1_on_curve(const G1& a) { return pon_curve<OpsFp>(a, B1) && !(fp_is_zero(a.z) && fp_is_zero(a.y)); }
G1Affine g1_to_affine(const G1& a) {
    const Fp zi = fp_inv(a.z);
    return {fp_mul(a.x, zi), fp_mul(a.y, zi)};
}
G1 g1_from_affine(const G1Affine& a) { return {a.x, a.y, fpc::ONE}; }
G1 g1_mul_vartime(const G1& a, const u64* k, int limbs) { return pmul_vartime<OpsFp>(a, k, limbs); }
G1 g1_mul_secret(const G1& a, const Scalar& k) { return pmul_secret<OpsFp>(a, k); }

bool g1_in_subgroup(const G1& a) {
    const u64 x = BLS_X_ABS;
    const G1 t = g1_mul_vartime(g1_mul_vartime(a, &x, 1), &x, 1);
    const G1 phi = {fp_mul(a.x, BETA), a.y, a.z};
    return g1_eq(phi, g1_neg(t));
}

void g1_compress(unsigned char out[48], const G1& a) {
    if (g1_is_infinity(a)) {
        std::memset(out, 0, 48);
        out[0] = FLAG_COMPRESSED | FLAG_INFINITY;
        return;
    }
    const G1Affine p = g1_to_affine(a);
    fp_to_bytes(out, p.x);
    out[0] |= FLAG_COMPRESSED;
    if (fp_lexicographically_largest(p.y)) out[0] |= FLAG_SIGN;
}

bool g1_decompress(G1& out, const unsigned char in[48]) {
    const unsigned char flags = in[0] & 0xe0;
    if (!(flags & FLAG_COMPRESSED)) return false;
    if (flags & FLAG_INFINITY) {
        if (flags & FLAG_SIGN) return false;
        if (in[0] & 0x1f) return false;
        for (int i = 1; i < 48; ++i)
            if (in[i]) return false;
        out = g1_infinity();
        return true;
    }
    unsigned char buf[48];
    std::memcpy(buf, in, 48);
    buf[0] &= 0x1f;
    Fp x;
    if (!fp_from_bytes(x, buf)) return false;
    Fp y;
    if (!fp_sqrt(y, fp_add(fp_mul(fp_sqr(x), x), B1))) return false;
    if (fp_lexicographically_largest(y) != bool(flags & FLAG_SIGN)) y = fp_neg(y);
    out = {x, y, fpc::ONE};
    return true;
}

// ---------------------------------------------------------------- G2

G2 g2_generator() {
    return {fp2_from_hex("0x24aa2b2f08f0a91260805272dc51051c6e47ad4fa403b02b4510b647ae3d1770bac0326a805bbefd48056c8c121bdb8",
                         "0x13e02b6052719f607dacd3a088274f65596bd0d09920b61ab5da61bbdc7f5049334cf11213945d57e5ac7d055d042b7e"),
            fp2_from_hex("0xce5d527727d6e118cc9cdc6da2e351aadfd9baa8cbdd3a76d429a695160d12c923ac9cc3baca289e193548608b82801",
                         "0x606c4a02ea734cc32acd2b02bc28b99cb3e287e85a763af267492ab572e99ab3f370d275cec1da1aaa9075ff05f79be"),
            FP2_ONE};
}
G2 g2_infinity() { return {Fp2{}, FP2_ONE, Fp2{}}; }
G2 g2_add(const G2& a, const G2& b) { return padd<OpsFp2>(a, b); }
G2 g2_dbl(const G2& a) { return pdbl<OpsFp2>(a); }
G2 g2_neg(const G2& a) { return {a.x, fp2_neg(a.y), a.z}; }
bool g2_is_infinity(const G2& a) { return fp2_is_zero(a.z); }
bool g2_eq(const G2& a, const G2& b) { return peq<OpsFp2>(a, b); }
bool g2_on_curve(const G2& a) { return pon_curve<OpsFp2>(a, B2) && !(fp2_is_zero(a.z) && fp2_is_zero(a.y)); }
G2Affine g2_to_affine(const G2& a) {
    const Fp2 zi = fp2_inv(a.z);
    return {fp2_mul(a.x, zi), fp2_mul(a.y, zi)};
}
G2Affine g2_to_affine_vartime(const G2& a) {
    const Fp2 zi = fp2_inv_vartime(a.z);
    return {fp2_mul(a.x, zi), fp2_mul(a.y, zi)};
}
G2 g2_from_affine(const G2Affine& a) { return {a.x, a.y, FP2_ONE}; }
G2 g2_mul_vartime(const G2& a, const u64* k, int limbs) { return pmul_vartime<OpsFp2>(a, k, limbs); }
G2 g2_mul_secret(const G2& a, const Scalar& k) { return pmul_secret<OpsFp2>(a, k); }

G2 g2_psi(const G2& a) {
    return {fp2_mul(fp2_conj(a.x), PSI_X), fp2_mul(fp2_conj(a.y), PSI_Y), fp2_conj(a.z)};
}

// [x] P for the negative curve parameter x.
static G2 g2_mul_x(const G2& a) {
    const u64 x = BLS_X_ABS;
    return g2_neg(g2_mul_vartime(a, &x, 1));
}

bool g2_in_subgroup(const G2& a) { return g2_eq(g2_psi(a), g2_mul_x(a)); }

// [x^2 - x - 1] P + [x - 1] psi(P) + psi^2(2P)
G2 g2_clear_cofactor(const G2& p) {
    const G2 t1 = g2_mul_x(p);
    G2 t2 = g2_psi(p);
    G2 t3 = g2_psi(g2_psi(g2_dbl(p)));
    t3 = g2_add(t3, g2_neg(t2));
    t2 = g2_mul_x(g2_add(t1, t2));
    t3 = g2_add(t3, t2);
    t3 = g2_add(t3, g2_neg(t1));
    return g2_add(t3, g2_neg(p));
}

void g2_compress(unsigned char out[96], const G2& a) {
    if (g2_is_infinity(a)) {
        std::memset(out, 0, 96);
        out[0] = FLAG_COMPRESSED | FLAG_INFINITY;
        return;
    }
    const G2Affine p = g2_to_affine(a);
    fp_to_bytes(out, p.x.c1);
    fp_to_bytes(out + 48, p.x.c0);
    out[0] |= FLAG_COMPRESSED;
    if (fp2_lexicographically_largest(p.y)) out[0] |= FLAG_SIGN;
}

bool g2_decompress(G2& out, const unsigned char in[96]) {
    const unsigned char flags = in[0] & 0xe0;
    if (!(flags & FLAG_COMPRESSED)) return false;
    if (flags & FLAG_INFINITY) {
        if (flags & FLAG_SIGN) return false;
        if (in[0] & 0x1f) return false;
        for (int i = 1; i < 96; ++i)
            if (in[i]) return false;
        out = g2_infinity();
        return true;
    }
    unsigned char buf[48];
    std::memcpy(buf, in, 48);
    buf[0] &= 0x1f;
    Fp2 x;
    if (!fp_from_bytes(x.c1, buf) || !fp_from_bytes(x.c0, in + 48)) return false;
    Fp2 y;
    if (!fp2_sqrt(y, fp2_add(fp2_mul(fp2_sqr(x), x), B2))) return false;
    if (fp2_lexicographically_largest(y) != bool(flags & FLAG_SIGN)) y = fp2_neg(y);
    out = {x, y, FP2_ONE};
    return true;
}

}  // namespace bls12381
