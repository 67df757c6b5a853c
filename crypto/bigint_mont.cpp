// Powers modulo an odd modulus in Montgomery form on 64-bit limbs: the RSA
// public operation of every handshake runs here. Same window rule and same
// result as the Barrett path; only the reduction differs.
#include <cstdlib>
#include <cstring>

#include "crypto/bigint.h"
#include "crypto/impl.h"

namespace {

using u128 = unsigned __int128;
constexpr int MAX_LIMBS = 128;  // 8192-bit moduli

// r = a * b / R mod n (R = 2^(64L)); a, b < n; r may alias a or b.
template <int FIXED>
inline void mont_mul_t(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* n, uint64_t np, int len) {
    const int L = FIXED ? FIXED : len;
    uint64_t t[MAX_LIMBS + 2];
    memset(t, 0, sizeof(uint64_t) * size_t(L + 2));
    for (int i = 0; i < L; i++) {
        u128 c = 0;
        uint64_t bi = b[i];
        for (int j = 0; j < L; j++) {
            c += u128(a[j]) * bi + t[j];
            t[j] = uint64_t(c);
            c >>= 64;
        }
        c += t[L];
        t[L] = uint64_t(c);
        t[L + 1] = uint64_t(c >> 64);
        uint64_t m = t[0] * np;
        c = u128(m) * n[0] + t[0];
        c >>= 64;
        for (int j = 1; j < L; j++) {
            c += u128(m) * n[j] + t[j];
            t[j - 1] = uint64_t(c);
            c >>= 64;
        }
        c += t[L];
        t[L - 1] = uint64_t(c);
        t[L] = t[L + 1] + uint64_t(c >> 64);
    }
    // t < 2n: one conditional subtraction.
    bool ge = t[L] != 0;
    if (!ge) {
        ge = true;
        for (int j = L - 1; j >= 0; j--)
            if (t[j] != n[j]) {
                ge = t[j] > n[j];
                break;
            }
    }
    if (ge) {
        uint64_t borrow = 0;
        for (int j = 0; j < L; j++) {
            u128 d = u128(t[j]) - n[j] - borrow;
            r[j] = uint64_t(d);
            borrow = uint64_t(d >> 64) & 1;
        }
    } else {
        memcpy(r, t, sizeof(uint64_t) * size_t(L));
    }
}

using mont_fn = void (*)(uint64_t*, const uint64_t*, const uint64_t*, const uint64_t*, uint64_t, int);

mont_fn pick(int L) {
    switch (L) {
    case 16: return mont_mul_t<16>;
    case 32: return mont_mul_t<32>;
    case 64: return mont_mul_t<64>;
    default: return mont_mul_t<0>;
    }
}

void to_limbs(const bigint* x, uint64_t* out, int L) {
    memset(out, 0, sizeof(uint64_t) * size_t(L));
    for (int i = 0; i < x->size && i < 2 * L; i++) out[i / 2] |= uint64_t(x->words[i]) << (32 * (i % 2));
}

inline int bit_at(const bigint* x, int i) { return (x->words[i / 32] >> (i % 32)) & 1; }

}  // namespace

// Null (nothing consumed) when the modulus is too large for this path.
bigint* bi_mont_power(bi_ctx* ctx, bigint* base, bigint* exponent, const bigint* modulus) {
    int k = modulus->size;
    while (k > 1 && modulus->words[k - 1] == 0) k--;
    int L = (k + 1) / 2;
    if (L > MAX_LIMBS || !(modulus->words[0] & 1)) return nullptr;
    mont_fn mul = pick(L);

    uint64_t n[MAX_LIMBS];
    to_limbs(modulus, n, L);
    uint64_t inv = n[0];
    for (int i = 0; i < 5; i++) inv *= 2 - n[0] * inv;
    uint64_t np = 0 - inv;

    // R^2 mod n by long division of 2^(128L).
    bigint* r2big = bi_alloc(ctx, 4 * L + 1);
    memset(r2big->words, 0, sizeof(uint32_t) * size_t(4 * L + 1));
    r2big->words[4 * L] = 1;
    r2big = bi_divide(ctx, r2big, bi_copy(const_cast<bigint*>(modulus)), 1);
    uint64_t rr[MAX_LIMBS], one[MAX_LIMBS] = {1};
    to_limbs(r2big, rr, L);
    bi_free(ctx, r2big);

    int i = bi_bit_length(exponent) - 1;
    int win = 1;
    for (int j = i; j > 32; j /= 5) win++;
    int count = 1 << (win - 1);
    auto* table = static_cast<uint64_t*>(malloc(sizeof(uint64_t) * size_t(L) * size_t(count + 1)));
    if (!table) abort();
    uint64_t* g2 = table + size_t(L) * size_t(count);
    to_limbs(base, table, L);
    mul(table, table, rr, n, np, L);  // base into Montgomery form
    if (count > 1) {
        mul(g2, table, table, n, np, L);
        for (int p = 1; p < count; p++) mul(table + size_t(L) * size_t(p), table + size_t(L) * size_t(p - 1), g2, n, np, L);
    }
    uint64_t r[MAX_LIMBS];
    mul(r, rr, one, n, np, L);  // R mod n, the Montgomery one
    while (i >= 0) {
        if (!bit_at(exponent, i)) {
            mul(r, r, r, n, np, L);
            i--;
            continue;
        }
        int j = i - win + 1 > 0 ? i - win + 1 : 0;
        while (!bit_at(exponent, j)) j++;
        int c = 0;
        for (int l = i; l >= j; l--) {
            mul(r, r, r, n, np, L);
            c = c << 1 | bit_at(exponent, l);
        }
        mul(r, r, table + size_t(L) * size_t((c - 1) / 2), n, np, L);
        i = j - 1;
    }
    mul(r, r, one, n, np, L);  // out of Montgomery form
    secure_zero(table, sizeof(uint64_t) * size_t(L) * size_t(count + 1));
    free(table);

    bigint* out = bi_alloc(ctx, 2 * L);
    for (int w = 0; w < 2 * L; w++) out->words[w] = uint32_t(r[w / 2] >> (32 * (w % 2)));
    while (out->size > 1 && out->words[out->size - 1] == 0) out->size--;
    bi_free(ctx, base);
    bi_free(ctx, exponent);
    return out;
}
