// Powers modulo an odd modulus in Montgomery form on 64-bit limbs: the RSA
// public operation of every handshake runs here. Same window rule and same
// result as the Barrett path; only the reduction differs. On CPUs with
// MULX/ADX the rows run in a small assembly loop with two carry chains.
#include <cstdlib>
#include <cstring>

#include "crypto/bigint.h"
#include "crypto/impl.h"

// Tests compare the portable and the MULX/ADX products through this switch.
bool mont_force_portable = false;

namespace {

using u128 = unsigned __int128;
constexpr int MAX_LIMBS = 128;       // 8192-bit moduli
constexpr int CACHED_LIMBS = 64;     // moduli up to 4096 bits keep their constants
constexpr int CACHE_ENTRIES = 4;

// r = t[L..2L] reduced below n (t[2L] is the top bit); r may alias anything.
void final_subtract(uint64_t* r, const uint64_t* hi, const uint64_t* n, int L) {
    bool ge = hi[L] != 0;
    if (!ge) {
        ge = true;
        for (int j = L - 1; j >= 0; j--)
            if (hi[j] != n[j]) {
                ge = hi[j] > n[j];
                break;
            }
    }
    if (ge) {
        uint64_t borrow = 0;
        for (int j = 0; j < L; j++) {
            u128 d = u128(hi[j]) - n[j] - borrow;
            r[j] = uint64_t(d);
            borrow = uint64_t(d >> 64) & 1;
        }
    } else {
        memmove(r, hi, sizeof(uint64_t) * size_t(L));
    }
}

// r = a * b / R mod n (R = 2^(64L)); a, b < n; r may alias a or b.
// Each round adds a * b[i] and u * n in one pass (u is known from the low
// limbs alone) and moves the window down by one limb.
template <int FIXED>
void mont_mul_t(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* n, uint64_t np, int len) {
    const int L = FIXED ? FIXED : len;
    uint64_t t[MAX_LIMBS + 2];
    memset(t, 0, sizeof(uint64_t) * size_t(L + 1));
    for (int i = 0; i < L; i++) {
        uint64_t bi = b[i];
        uint64_t u = (t[0] + a[0] * bi) * np;
        u128 c1 = u128(a[0]) * bi + t[0];
        u128 c2 = u128(u) * n[0] + uint64_t(c1);  // low limb is zero by the choice of u
        c1 >>= 64;
        c2 >>= 64;
        for (int j = 1; j < L; j++) {
            c1 += u128(a[j]) * bi + t[j];
            c2 += u128(u) * n[j] + uint64_t(c1);
            c1 >>= 64;
            t[j - 1] = uint64_t(c2);
            c2 >>= 64;
        }
        c1 += t[L];
        c2 += uint64_t(c1);
        t[L - 1] = uint64_t(c2);
        t[L] = uint64_t(c1 >> 64) + uint64_t(c2 >> 64);
    }
    final_subtract(r, t, n, L);
}

template <int FIXED>
void mont_sqr_t(uint64_t* r, const uint64_t* a, const uint64_t* n, uint64_t np, int len) {
    mont_mul_t<FIXED>(r, a, a, n, np, len);
}

// r = x / R mod n for x < n.
template <int FIXED>
void mont_redc_t(uint64_t* r, const uint64_t* x, const uint64_t* n, uint64_t np, int len) {
    uint64_t one[MAX_LIMBS] = {1};
    mont_mul_t<FIXED>(r, x, one, n, np, len);
}

#if defined(__x86_64__)
// t[0..n) += a[0..n) * b with MULX and the two carry chains of ADCX (low
// halves) and ADOX (high halves); n a non-zero multiple of 4. Returns the
// carry limb, which is exact: t + a * b fits in n + 1 limbs.
uint64_t row_mul_add_adx(uint64_t* t, const uint64_t* a, uint64_t b, uint64_t n) {
    uint64_t carry;
    __asm__ volatile(
        "xor %%r8d, %%r8d\n\t"  // high half of the previous limb; clears CF and OF
        "1:\n\t"
        "mulx (%[a]), %%rax, %%r9\n\t"
        "adcx (%[t]), %%rax\n\t"
        "adox %%r8, %%rax\n\t"
        "mov %%rax, (%[t])\n\t"
        "mulx 8(%[a]), %%rax, %%r8\n\t"
        "adcx 8(%[t]), %%rax\n\t"
        "adox %%r9, %%rax\n\t"
        "mov %%rax, 8(%[t])\n\t"
        "mulx 16(%[a]), %%rax, %%r9\n\t"
        "adcx 16(%[t]), %%rax\n\t"
        "adox %%r8, %%rax\n\t"
        "mov %%rax, 16(%[t])\n\t"
        "mulx 24(%[a]), %%rax, %%r8\n\t"
        "adcx 24(%[t]), %%rax\n\t"
        "adox %%r9, %%rax\n\t"
        "mov %%rax, 24(%[t])\n\t"
        // Loop control that leaves CF and OF alone.
        "lea 32(%[a]), %[a]\n\t"
        "lea 32(%[t]), %[t]\n\t"
        "lea -4(%%rcx), %%rcx\n\t"
        "jrcxz 2f\n\t"
        "jmp 1b\n\t"
        "2:\n\t"
        "mov $0, %%eax\n\t"
        "adcx %%rax, %%r8\n\t"
        "adox %%rax, %%r8\n\t"
        "mov %%r8, %[carry]\n\t"
        : [a] "+r"(a), [t] "+r"(t), "+c"(n), [carry] "=r"(carry)
        : "d"(b)
        : "rax", "r8", "r9", "cc", "memory");
    return carry;
}

// The same for any length: the bulk through the assembly loop, the rest here.
uint64_t row_mul_add(uint64_t* t, const uint64_t* a, uint64_t b, int len) {
    int bulk = len & ~3;
    uint64_t c = bulk ? row_mul_add_adx(t, a, b, uint64_t(bulk)) : 0;
    for (int j = bulk; j < len; j++) {
        u128 acc = u128(a[j]) * b + t[j] + c;
        t[j] = uint64_t(acc);
        c = uint64_t(acc >> 64);
    }
    return c;
}

inline void add_carry(uint64_t* p, uint64_t c) {
    for (; c; p++) {
        uint64_t v = *p + c;
        c = v < c;
        *p = v;
    }
}

// Montgomery reduction of t[0..2L] in place: each round clears limb i.
void redc_rows(uint64_t* t, const uint64_t* n, uint64_t np, int L) {
    for (int i = 0; i < L; i++) add_carry(t + i + L, row_mul_add(t + i, n, t[i] * np, L));
}

void mont_mul_adx(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* n, uint64_t np, int L) {
    uint64_t t[2 * MAX_LIMBS + 2];
    memset(t, 0, sizeof(uint64_t) * size_t(2 * L + 2));
    // Interleaved: round i adds a * b[i] and u * n one limb further up.
    for (int i = 0; i < L; i++) {
        add_carry(t + i + L, row_mul_add(t + i, a, b[i], L));
        add_carry(t + i + L, row_mul_add(t + i, n, t[i] * np, L));
    }
    final_subtract(r, t + L, n, L);
}

// Squares need each cross product once: the off-diagonal triangle, doubled,
// plus the squares of the limbs; then the reduction.
void mont_sqr_adx(uint64_t* r, const uint64_t* a, const uint64_t* n, uint64_t np, int L) {
    uint64_t t[2 * MAX_LIMBS + 2];
    memset(t, 0, sizeof(uint64_t) * size_t(2 * L + 2));
    for (int i = 0; i + 1 < L; i++) add_carry(t + i + L, row_mul_add(t + 2 * i + 1, a + i + 1, a[i], L - 1 - i));
    uint64_t top = 0;
    for (int k = 0; k < 2 * L; k++) {
        uint64_t w = t[k];
        t[k] = w << 1 | top;
        top = w >> 63;
    }
    uint64_t c = 0;
    for (int i = 0; i < L; i++) {
        u128 sq = u128(a[i]) * a[i];
        u128 lo = u128(t[2 * i]) + uint64_t(sq) + c;
        t[2 * i] = uint64_t(lo);
        u128 hi = u128(t[2 * i + 1]) + uint64_t(sq >> 64) + uint64_t(lo >> 64);
        t[2 * i + 1] = uint64_t(hi);
        c = uint64_t(hi >> 64);
    }
    redc_rows(t, n, np, L);
    final_subtract(r, t + L, n, L);
}

void mont_redc_adx(uint64_t* r, const uint64_t* x, const uint64_t* n, uint64_t np, int L) {
    uint64_t t[2 * MAX_LIMBS + 2];
    memcpy(t, x, sizeof(uint64_t) * size_t(L));
    memset(t + L, 0, sizeof(uint64_t) * size_t(L + 2));
    redc_rows(t, n, np, L);
    final_subtract(r, t + L, n, L);
}

bool cpu_has_adx() {
    static const bool has = [] {
        __builtin_cpu_init();
        unsigned a = 0, b = 0, c = 0, d = 0;
        __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(7), "c"(0));
        return ((b >> 8) & 1) && ((b >> 19) & 1);  // BMI2 (MULX) and ADX
    }();
    return has;
}
#endif

struct mont_ops {
    void (*mul)(uint64_t*, const uint64_t*, const uint64_t*, const uint64_t*, uint64_t, int);
    void (*sqr)(uint64_t*, const uint64_t*, const uint64_t*, uint64_t, int);
    void (*redc)(uint64_t*, const uint64_t*, const uint64_t*, uint64_t, int);
};

mont_ops pick(int L) {
#if defined(__x86_64__)
    if (cpu_has_adx() && !mont_force_portable) return {mont_mul_adx, mont_sqr_adx, mont_redc_adx};
#endif
    switch (L) {
    case 16: return {mont_mul_t<16>, mont_sqr_t<16>, mont_redc_t<16>};
    case 32: return {mont_mul_t<32>, mont_sqr_t<32>, mont_redc_t<32>};
    case 64: return {mont_mul_t<64>, mont_sqr_t<64>, mont_redc_t<64>};
    default: return {mont_mul_t<0>, mont_sqr_t<0>, mont_redc_t<0>};
    }
}

void to_limbs(const bigint* x, uint64_t* out, int L) {
    memset(out, 0, sizeof(uint64_t) * size_t(L));
    for (int i = 0; i < x->size && i < 2 * L; i++) out[i / 2] |= uint64_t(x->words[i]) << (32 * (i % 2));
}

inline int bit_at(const bigint* x, int i) { return (x->words[i / 32] >> (i % 32)) & 1; }

// The constants of the last few moduli of this thread (a handshake meets the
// same CA key and often the same server key again), like a key object that
// keeps its Montgomery context.
struct mont_entry {
    int L;
    uint64_t n[CACHED_LIMBS];
    uint64_t np;
    uint64_t rr[CACHED_LIMBS];
    uint32_t used;
};
struct mont_cache_state {
    mont_entry entries[CACHE_ENTRIES];
    uint32_t clock;
};
thread_local mont_cache_state mont_cache = {};

}  // namespace

// Null (nothing consumed) when the modulus is too large for this path.
bigint* bi_mont_power(bi_ctx* ctx, bigint* base, bigint* exponent, const bigint* modulus) {
    int k = modulus->size;
    while (k > 1 && modulus->words[k - 1] == 0) k--;
    int L = (k + 1) / 2;
    if (L > MAX_LIMBS || !(modulus->words[0] & 1)) return nullptr;
    mont_ops ops = pick(L);

    uint64_t n[MAX_LIMBS], rr[MAX_LIMBS], np = 0;
    to_limbs(modulus, n, L);
    mont_entry* hit = nullptr;
    if (L <= CACHED_LIMBS)
        for (auto& e : mont_cache.entries)
            if (e.L == L && memcmp(e.n, n, sizeof(uint64_t) * size_t(L)) == 0) hit = &e;
    if (hit) {
        np = hit->np;
        memcpy(rr, hit->rr, sizeof(uint64_t) * size_t(L));
    } else {
        uint64_t inv = n[0];
        for (int i = 0; i < 5; i++) inv *= 2 - n[0] * inv;  // Newton: 3, 6, ..., 96 bits
        np = 0 - inv;
        // R^2 mod n by long division of 2^(128L).
        bigint* r2big = bi_alloc(ctx, 4 * L + 1);
        memset(r2big->words, 0, sizeof(uint32_t) * size_t(4 * L + 1));
        r2big->words[4 * L] = 1;
        r2big = bi_divide(ctx, r2big, bi_copy(const_cast<bigint*>(modulus)), 1);
        to_limbs(r2big, rr, L);
        bi_free(ctx, r2big);
        if (L <= CACHED_LIMBS) {
            mont_entry* slot = &mont_cache.entries[0];
            for (auto& e : mont_cache.entries)
                if (e.used < slot->used) slot = &e;
            slot->L = L;
            memcpy(slot->n, n, sizeof(uint64_t) * size_t(L));
            memcpy(slot->rr, rr, sizeof(uint64_t) * size_t(L));
            slot->np = np;
            hit = slot;
        }
    }
    if (hit) hit->used = ++mont_cache.clock;

    int i = bi_bit_length(exponent) - 1;
    int win = 1;
    for (int j = i; j > 32; j /= 5) win++;
    int count = 1 << (win - 1);
    auto* table = static_cast<uint64_t*>(malloc(sizeof(uint64_t) * size_t(L) * size_t(count + 1)));
    if (!table) abort();
    uint64_t* g2 = table + size_t(L) * size_t(count);
    to_limbs(base, table, L);
    ops.mul(table, table, rr, n, np, L);  // base into Montgomery form
    if (count > 1) {
        ops.sqr(g2, table, n, np, L);
        for (int p = 1; p < count; p++)
            ops.mul(table + size_t(L) * size_t(p), table + size_t(L) * size_t(p - 1), g2, n, np, L);
    }
    uint64_t r[MAX_LIMBS];
    bool one = true;  // r is still the Montgomery one: skip squaring it
    while (i >= 0) {
        if (!bit_at(exponent, i)) {
            if (!one) ops.sqr(r, r, n, np, L);
            i--;
            continue;
        }
        int j = i - win + 1 > 0 ? i - win + 1 : 0;
        while (!bit_at(exponent, j)) j++;
        int c = 0;
        for (int l = i; l >= j; l--) {
            if (!one) ops.sqr(r, r, n, np, L);
            c = c << 1 | bit_at(exponent, l);
        }
        const uint64_t* g = table + size_t(L) * size_t((c - 1) / 2);
        if (one)
            memcpy(r, g, sizeof(uint64_t) * size_t(L));
        else
            ops.mul(r, r, g, n, np, L);
        one = false;
        i = j - 1;
    }
    if (one) {
        // Exponent zero: the result is 1 mod n.
        memset(r, 0, sizeof(uint64_t) * size_t(L));
        r[0] = (k == 1 && modulus->words[0] == 1) ? 0 : 1;
    } else {
        ops.redc(r, r, n, np, L);  // out of Montgomery form
    }
    secure_zero(table, sizeof(uint64_t) * size_t(L) * size_t(count + 1));
    free(table);

    bigint* out = bi_alloc(ctx, 2 * L);
    for (int w = 0; w < 2 * L; w++) out->words[w] = uint32_t(r[w / 2] >> (32 * (w % 2)));
    while (out->size > 1 && out->words[out->size - 1] == 0) out->size--;
    bi_free(ctx, base);
    bi_free(ctx, exponent);
    return out;
}
