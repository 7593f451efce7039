#include "platform/bls/pairing.hpp"

#include <vector>

namespace bls12381 {

namespace {

// Twist coefficient 3b' = 12(u + 1).
Fp2 mul_b3_twist(const Fp2& a) {
    const Fp2 x = fp2_mul_xi(a);
    const Fp2 t = fp2_add(fp2_dbl(x), x);
    return fp2_dbl(fp2_dbl(t));
}

struct Line {
    Fp2 l0, l2, l3;  // coefficients of 1, w^2, w^3
};

// T = 2T and the tangent line at T evaluated at P (up to an Fp2 factor).
Line dbl_step(G2& t, const G1Affine& p) {
    const Fp2 a = fp2_half(fp2_mul(t.x, t.y));
    const Fp2 b = fp2_sqr(t.y);
    const Fp2 c = fp2_sqr(t.z);
    const Fp2 e = mul_b3_twist(c);
    const Fp2 f = fp2_add(fp2_dbl(e), e);
    const Fp2 g = fp2_half(fp2_add(b, f));
    const Fp2 h = fp2_sub(fp2_sqr(fp2_add(t.y, t.z)), fp2_add(b, c));
    const Fp2 i = fp2_sub(e, b);
    const Fp2 j = fp2_sqr(t.x);
    const Fp2 e2 = fp2_sqr(e);
    t.x = fp2_mul(a, fp2_sub(b, f));
    t.y = fp2_sub(fp2_sqr(g), fp2_add(fp2_dbl(e2), e2));
    t.z = fp2_mul(b, h);
    const Fp2 j3 = fp2_add(fp2_dbl(j), j);
    return {i, fp2_mul_fp(j3, p.x), fp2_neg(fp2_mul_fp(h, p.y))};
}

// T = T + Q and the line through them evaluated at P.
Line add_step(G2& t, const G2Affine& q, const G1Affine& p) {
    const Fp2 theta = fp2_sub(t.y, fp2_mul(q.y, t.z));
    const Fp2 lambda = fp2_sub(t.x, fp2_mul(q.x, t.z));
    const Fp2 c = fp2_sqr(theta);
    const Fp2 d = fp2_sqr(lambda);
    const Fp2 e = fp2_mul(d, lambda);
    const Fp2 f = fp2_mul(t.z, c);
    const Fp2 g = fp2_mul(t.x, d);
    const Fp2 h = fp2_sub(fp2_add(e, f), fp2_dbl(g));
    const Fp2 x3 = fp2_mul(lambda, h);
    const Fp2 y3 = fp2_sub(fp2_mul(theta, fp2_sub(g, h)), fp2_mul(e, t.y));
    const Fp2 z3 = fp2_mul(t.z, e);
    t = {x3, y3, z3};
    const Fp2 l0 = fp2_sub(fp2_mul(theta, q.x), fp2_mul(lambda, q.y));
    return {l0, fp2_neg(fp2_mul_fp(theta, p.x)), fp2_mul_fp(lambda, p.y)};
}

// a^x for the negative parameter x, a in the cyclotomic subgroup.
Fp12 cyclotomic_exp_x(const Fp12& a) {
    Fp12 r = a;
    for (int i = 62; i >= 0; --i) {
        r = fp12_cyclotomic_sqr(r);
        if ((BLS_X_ABS >> i) & 1) r = fp12_mul(r, a);
    }
    return fp12_conj(r);
}

}  // namespace

Fp12 miller_loop(const G1Affine* p, const G2Affine* q, const bool* skip, std::size_t n) {
    std::vector<G2> t(n);
    for (std::size_t k = 0; k < n; ++k) t[k] = g2_from_affine(q[k]);
    Fp12 f = fp12_one();
    for (int i = 62; i >= 0; --i) {
        if (i != 62) f = fp12_sqr(f);
        for (std::size_t k = 0; k < n; ++k) {
            if (skip[k]) continue;
            const Line l = dbl_step(t[k], p[k]);
            f = fp12_mul_line(f, l.l0, l.l2, l.l3);
        }
        if ((BLS_X_ABS >> i) & 1) {
            for (std::size_t k = 0; k < n; ++k) {
                if (skip[k]) continue;
                const Line l = add_step(t[k], q[k], p[k]);
                f = fp12_mul_line(f, l.l0, l.l2, l.l3);
            }
        }
    }
    // x < 0: f_{x,Q} = 1/f_{|x|,Q} up to factors the final exponentiation removes
    return fp12_conj(f);
}

Fp12 final_exponentiation(const Fp12& f) {
    // easy part: f^((p^6 - 1)(p^2 + 1))
    Fp12 t = fp12_mul(fp12_conj(f), fp12_inv(f));
    t = fp12_mul(fp12_frob(fp12_frob(t)), t);
    // hard part, times 3: (x-1)^2 (x+p) (x^2+p^2-1) + 3
    const Fp12 t0 = fp12_mul(cyclotomic_exp_x(t), fp12_conj(t));
    const Fp12 t1 = fp12_mul(cyclotomic_exp_x(t0), fp12_conj(t0));
    const Fp12 t2 = fp12_mul(cyclotomic_exp_x(t1), fp12_frob(t1));
    Fp12 t3 = cyclotomic_exp_x(cyclotomic_exp_x(t2));
    t3 = fp12_mul(t3, fp12_mul(fp12_frob(fp12_frob(t2)), fp12_conj(t2)));
    return fp12_mul(t3, fp12_mul(fp12_cyclotomic_sqr(t), t));
}

Fp12 pairing(const G1& p, const G2& q) {
    const bool skip = g1_is_infinity(p) || g2_is_infinity(q);
    if (skip) return fp12_one();
    const G1Affine pa = g1_to_affine(p);
    const G2Affine qa = g2_to_affine(q);
    return final_exponentiation(miller_loop(&pa, &qa, &skip, 1));
}

}  // namespace bls12381
