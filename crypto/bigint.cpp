// Big-integer storage, reference counting and arithmetic.
#include "crypto/bigint.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "crypto/impl.h"

namespace {

[[noreturn]] void out_of_memory() {
    log_error("bigint: out of memory");
    fputs("fernlock: out of memory in big-integer code\n", stderr);
    abort();
}

// Aborts when more than BI_MAX_WORDS are asked for. Otherwise it at least doubles the capacity,
// capped at the limit, so a capacity of 4 asked for 5 becomes 8. Words added by realloc are not
// zeroed.
void grow(bigint* x, int words) {
    if (words > BI_MAX_WORDS) {
        log_error("bigint: %d words exceed the limit", words);
        abort();
    }
    if (x->capacity >= words) return;
    int cap = x->capacity * 2 > words ? x->capacity * 2 : words;
    if (cap > BI_MAX_WORDS) cap = BI_MAX_WORDS;
    auto* w = static_cast<uint32_t*>(realloc(x->words, sizeof(uint32_t) * size_t(cap)));
    if (!w) out_of_memory();
    x->words = w;
    x->capacity = int16_t(cap);
}

// Drops high zero words but always keeps at least one, so zero is stored with size 1.
void trim(bigint* x) {
    while (x->size > 1 && x->words[x->size - 1] == 0) x->size--;
}

// A value the caller may change in place: x itself when it is the only
// holder, else a private copy (and x loses the caller's reference).
bigint* own(bi_ctx* ctx, bigint* x) {
    // Permanent values have refs BI_PERMANENT, not 1, so they are always copied and never changed
    // in place; the bi_free on them is then a no-op.
    if (x->refs == 1) return x;
    bigint* c = bi_clone(ctx, x);
    bi_free(ctx, x);
    return c;
}

// Unlike grow, zeroes the words between the old and the new size, so the arithmetic can read them
// as leading zeros.
void set_size(bigint* x, int words) {
    grow(x, words);
    if (words > x->size) memset(x->words + x->size, 0, sizeof(uint32_t) * size_t(words - x->size));
    x->size = int16_t(words);
}

}  // namespace

// radix is the one-word shift base b = 2^32, stored as words 0 and 1. It is made permanent so the
// consuming operations that take it leave it intact.
bi_ctx* bi_initialize() {
    auto* ctx = static_cast<bi_ctx*>(calloc(1, sizeof(bi_ctx)));
    if (!ctx) out_of_memory();
    ctx->radix = bi_alloc(ctx, 2);
    ctx->radix->words[0] = 0;
    ctx->radix->words[1] = 1;
    bi_permanent(ctx->radix);
    return ctx;
}

// While values are still counted as active, it logs and returns without freeing the free list or
// the context.
void bi_terminate(bi_ctx* ctx) {
    if (!ctx) return;
    if (ctx->radix) {
        bi_depermanent(ctx->radix);
        bi_free(ctx, ctx->radix);
        ctx->radix = nullptr;
    }
    if (ctx->active != 0) {
        log_error("bi_terminate: memory leak - %d active", ctx->active);
        return;
    }
    bi_clear_cache(ctx);
    free(ctx);
}

// A value taken from the free list keeps its old words; only its size and refs are reset, so
// callers that need zeros clear them. New values start zeroed by calloc. The caller owns the
// returned reference, and most operations below consume their bigint arguments.
bigint* bi_alloc(bi_ctx* ctx, int words) {
    if (words < 1) words = 1;
    bigint* x = nullptr;
    if (ctx->free_list) {
        x = ctx->free_list;
        ctx->free_list = x->next;
        ctx->free_count--;
        if (x->refs != 0) {
            // Someone still holds it: leave it off the list for good.
            log_error("bi_alloc: refs is %d", x->refs);
            x = nullptr;
        }
    }
    if (!x) {
        x = static_cast<bigint*>(calloc(1, sizeof(bigint)));
        if (!x) out_of_memory();
    }
    x->next = nullptr;
    grow(x, words);
    x->size = int16_t(words);
    x->refs = 1;
    ctx->active++;
    return x;
}

// Drops one reference. At zero, the value goes to the free list with its words kept for reuse, and
// active no longer counts it.
void bi_free(bi_ctx* ctx, bigint* x) {
    if (!x || x->refs == BI_PERMANENT) return;
    if (x->refs <= 0) {
        // Already on the free list: pushing it again would link the list
        // into a loop.
        log_error("bi_free: double-free %d", ctx->active - 1);
        return;
    }
    if (--x->refs > 0) return;
    x->next = ctx->free_list;
    ctx->free_list = x;
    ctx->free_count++;
    if (--ctx->active < 0) log_error("bi_free: double-free %d", ctx->active);
}

// Shares the value rather than copying it. The extra reference lets a value survive being passed
// to a consuming operation.
bigint* bi_copy(bigint* x) {
    if (x->refs != BI_PERMANENT) x->refs++;
    return x;
}

// Only a value with exactly one reference can be pinned. A pinned value ignores bi_copy and
// bi_free until bi_depermanent.
void bi_permanent(bigint* x) {
    if (x->refs != 1) {
        log_error("bi_permanent: refs was not %d", 1);
        return;
    }
    x->refs = BI_PERMANENT;
}

void bi_depermanent(bigint* x) {
    if (x->refs != BI_PERMANENT) {
        log_error("bi_depermanent: bigint was not permanent %d", 0);
        return;
    }
    x->refs = 1;
}

// Frees only the values parked on the free list; live values are untouched.
void bi_clear_cache(bi_ctx* ctx) {
    bigint* x = ctx->free_list;
    while (x) {
        bigint* next = x->next;
        free(x->words);
        free(x);
        x = next;
    }
    ctx->free_list = nullptr;
    ctx->free_count = 0;
}

bigint* bi_from_int(bi_ctx* ctx, uint32_t v) {
    bigint* x = bi_alloc(ctx, 1);
    x->words[0] = v;
    return x;
}

bigint* bi_clone(bi_ctx* ctx, const bigint* x) {
    bigint* c = bi_alloc(ctx, x->size);
    memcpy(c->words, x->words, sizeof(uint32_t) * size_t(x->size));
    return c;
}

// The input bytes are big-endian and the words little-endian. For 01 02 03 04 05, byte 0 lands at
// bit 32, so the words are 0x02030405 and 0x00000001.
bigint* bi_import(bi_ctx* ctx, const uint8_t* data, size_t len) {
    size_t words = (len + 3) / 4;
    if (words > size_t(BI_MAX_WORDS)) {
        log_error("bigint: %zu-byte value exceeds the limit", len);
        abort();
    }
    bigint* x = bi_alloc(ctx, int(words ? words : 1));
    memset(x->words, 0, sizeof(uint32_t) * size_t(x->size));
    for (size_t i = 0; i < len; i++) {
        size_t bit = (len - 1 - i) * 8;
        x->words[bit / 32] |= uint32_t(data[i]) << (bit % 32);
    }
    trim(x);
    return x;
}

// Writes the low len bytes of x big-endian, zero-padded on the left with any higher bytes dropped,
// then releases x.
void bi_export(bi_ctx* ctx, bigint* x, uint8_t* out, size_t len) {
    memset(out, 0, len);
    for (size_t i = 0; i < len; i++) {
        size_t bit = i * 8;
        if (bit / 32 >= size_t(x->size)) break;
        out[len - 1 - i] = uint8_t(x->words[bit / 32] >> (bit % 32));
    }
    bi_free(ctx, x);
}

// Compares values, not sizes: untrimmed high zero words are skipped first, so equal values of
// different sizes compare as 0.
int bi_compare(const bigint* a, const bigint* b) {
    int as = a->size, bs = b->size;
    while (as > 1 && a->words[as - 1] == 0) as--;
    while (bs > 1 && b->words[bs - 1] == 0) bs--;
    if (as != bs) return as > bs ? 1 : -1;
    for (int i = as - 1; i >= 0; i--)
        if (a->words[i] != b->words[i]) return a->words[i] > b->words[i] ? 1 : -1;
    return 0;
}

bool bi_is_zero(const bigint* x) {
    for (int i = 0; i < x->size; i++)
        if (x->words[i]) return false;
    return true;
}

// Example: a one in word 1 gives 32 + 32 - 31 = 33 bits. Zero gives 0.
int bi_bit_length(const bigint* x) {
    for (int i = x->size - 1; i >= 0; i--)
        if (x->words[i]) return i * 32 + 32 - __builtin_clz(x->words[i]);
    return 0;
}

// Builds the sum in a's storage, made one word wider to hold the final carry; b is consumed.
bigint* bi_add(bi_ctx* ctx, bigint* a, bigint* b) {
    a = own(ctx, a);
    int n = a->size > b->size ? a->size : b->size;
    set_size(a, n + 1);
    uint64_t carry = 0;
    for (int i = 0; i < n; i++) {
        carry += uint64_t(a->words[i]) + (i < b->size ? b->words[i] : 0);
        a->words[i] = uint32_t(carry);
        carry >>= 32;
    }
    a->words[n] = uint32_t(carry);
    trim(a);
    bi_free(ctx, b);
    return a;
}

// Computes a - b in a's storage. When a < b, the result wraps modulo 2^(32n), and *borrow is set
// to 1 if it is given.
bigint* bi_subtract(bi_ctx* ctx, bigint* a, bigint* b, int* borrow) {
    a = own(ctx, a);
    int n = a->size > b->size ? a->size : b->size;
    set_size(a, n);
    int64_t carry = 0;
    for (int i = 0; i < n; i++) {
        carry += int64_t(a->words[i]) - int64_t(i < b->size ? b->words[i] : 0);
        a->words[i] = uint32_t(carry);
        carry >>= 32;  // arithmetic: 0 or -1
    }
    if (borrow) *borrow = carry ? 1 : 0;
    trim(a);
    bi_free(ctx, b);
    return a;
}

bigint* bi_int_multiply(bi_ctx* ctx, bigint* a, uint32_t w) {
    bigint* r = bi_alloc(ctx, a->size + 1);
    uint64_t carry = 0;
    for (int i = 0; i < a->size; i++) {
        carry += uint64_t(a->words[i]) * w;
        r->words[i] = uint32_t(carry);
        carry >>= 32;
    }
    r->words[a->size] = uint32_t(carry);
    trim(r);
    bi_free(ctx, a);
    return r;
}

// Returns the quotient by a single word and discards the remainder. A zero divisor returns a
// unchanged.
bigint* bi_int_divide(bi_ctx* ctx, bigint* a, uint32_t w) {
    a = own(ctx, a);
    if (w == 0) return a;
    uint64_t rem = 0;
    for (int i = a->size - 1; i >= 0; i--) {
        rem = rem << 32 | a->words[i];
        a->words[i] = uint32_t(rem / w);
        rem %= w;
    }
    trim(a);
    return a;
}

// Multiplies by b^words into a new value. x is consumed, which leaves a permanent x such as radix
// intact.
bigint* bi_shift_words(bi_ctx* ctx, bigint* x, int words) {
    if (words <= 0) return x;
    bigint* r = bi_alloc(ctx, x->size + words);
    memset(r->words, 0, sizeof(uint32_t) * size_t(words));
    memcpy(r->words + words, x->words, sizeof(uint32_t) * size_t(x->size));
    bi_free(ctx, x);
    trim(r);
    return r;
}

// Floor division by b^words, in place. Shifting out every word leaves zero.
bigint* bi_shift_words_right(bi_ctx* ctx, bigint* x, int words) {
    if (words <= 0) return x;
    x = own(ctx, x);
    if (words >= x->size) {
        x->size = 1;
        x->words[0] = 0;
        return x;
    }
    memmove(x->words, x->words + words, sizeof(uint32_t) * size_t(x->size - words));
    x->size = int16_t(x->size - words);
    return x;
}

// Schoolbook product with two limits used by Barrett reduction. inner_bound keeps only the low
// inner_bound words, giving the product modulo b^inner_bound. outer_skip leaves out partial
// products that land below word outer_skip, so the low words and the carries out of them are
// approximate. The final subtraction loop in bi_mod absorbs that error.
bigint* bi_multiply_partial(bi_ctx* ctx, bigint* a, bigint* b, int inner_bound, int outer_skip) {
    int n = a->size + b->size;
    if (inner_bound > 0 && inner_bound < n) n = inner_bound;
    bigint* r = bi_alloc(ctx, n);
    memset(r->words, 0, sizeof(uint32_t) * size_t(n));
    for (int j = 0; j < b->size; j++) {
        uint64_t carry = 0;
        uint32_t bj = b->words[j];
        int i = 0;
        if (outer_skip > 0 && outer_skip - j > 0) i = outer_skip - j;
        if (i >= a->size) continue;
        for (; i < a->size && i + j < n; i++) {
            carry += uint64_t(a->words[i]) * bj + r->words[i + j];
            r->words[i + j] = uint32_t(carry);
            carry >>= 32;
        }
        for (int k = i + j; carry && k < n; k++) {
            carry += r->words[k];
            r->words[k] = uint32_t(carry);
            carry >>= 32;
        }
    }
    trim(r);
    bi_free(ctx, a);
    bi_free(ctx, b);
    return r;
}

bigint* bi_multiply(bi_ctx* ctx, bigint* a, bigint* b) { return bi_multiply_partial(ctx, a, b, 0, 0); }

bigint* bi_square(bi_ctx* ctx, bigint* a) {
    int n = a->size;
    bigint* r = bi_alloc(ctx, 2 * n);
    memset(r->words, 0, sizeof(uint32_t) * size_t(2 * n));
    // Cross products once, doubled, then the squares on the diagonal.
    for (int i = 0; i < n; i++) {
        uint64_t carry = 0;
        for (int j = i + 1; j < n; j++) {
            carry += uint64_t(a->words[i]) * a->words[j] + r->words[i + j];
            r->words[i + j] = uint32_t(carry);
            carry >>= 32;
        }
        r->words[i + n] = uint32_t(carry);
    }
    // Doubling the cross products is a one-bit left shift across all 2n words, carrying each
    // word's top bit into the next.
    uint32_t top = 0;
    for (int k = 0; k < 2 * n; k++) {
        uint32_t w = r->words[k];
        r->words[k] = w << 1 | top;
        top = w >> 31;
    }
    // Adds each a[i]^2 at word 2i, with its carry running into word 2i + 1 and onward. For two
    // words this gives a0^2 + 2 a0 a1 b + a1^2 b^2.
    uint64_t carry = 0;
    for (int i = 0; i < n; i++) {
        carry += uint64_t(a->words[i]) * a->words[i] + r->words[2 * i];
        r->words[2 * i] = uint32_t(carry);
        carry >>= 32;
        carry += r->words[2 * i + 1];
        r->words[2 * i + 1] = uint32_t(carry);
        carry >>= 32;
    }
    trim(r);
    bi_free(ctx, a);
    return r;
}

// Returns u mod v when as_mod is set, else floor(u / v), and consumes both. A zero divisor gives u
// unchanged (mod) or 0 (quotient), and u < v takes the same shortcut.
bigint* bi_divide(bi_ctx* ctx, bigint* u, bigint* v, int as_mod) {
    int n = v->size;
    while (n > 1 && v->words[n - 1] == 0) n--;
    if (bi_is_zero(v)) {
        bi_free(ctx, v);
        if (as_mod) return u;
        bi_free(ctx, u);
        return bi_from_int(ctx, 0);
    }
    if (bi_compare(u, v) < 0) {
        bi_free(ctx, v);
        if (as_mod) return u;
        bi_free(ctx, u);
        return bi_from_int(ctx, 0);
    }
    if (n == 1) {
        uint32_t w = v->words[0];
        bi_free(ctx, v);
        if (!as_mod) return bi_int_divide(ctx, u, w);
        uint64_t rem = 0;
        for (int i = u->size - 1; i >= 0; i--) rem = (rem << 32 | u->words[i]) % w;
        bi_free(ctx, u);
        return bi_from_int(ctx, uint32_t(rem));
    }
    // Knuth's algorithm D, normalised by d = floor(2^32 / (top + 1)) so that
    // the divisor's top word is at least 2^31.
    uint32_t d = uint32_t((uint64_t(1) << 32) / (uint64_t(v->words[n - 1]) + 1));
    // Example of d: a top word of 0x00010000 gives d = 65535 and a normalised top word of
    // 0xFFFF0000. When v is the current modulus, its normalised form was already computed by
    // bi_set_mod and is shared here.
    bigint* vn;
    int idx = ctx->mod_index;
    if (as_mod && v == ctx->moduli[idx] && ctx->normalised[idx])
        vn = bi_copy(ctx->normalised[idx]);
    else
        vn = bi_int_multiply(ctx, bi_copy(v), d);
    // u is scaled by the same d and given one extra zero word, so each step divides a window of n
    // + 1 words by the n-word divisor.
    bigint* un = bi_int_multiply(ctx, u, d);
    int m = un->size;
    while (m > 1 && un->words[m - 1] == 0) m--;
    set_size(un, m + 1);
    un->words[m] = 0;
    int qn = m - n + 1;
    if (qn < 1) qn = 1;
    bigint* q = bi_alloc(ctx, qn);
    memset(q->words, 0, sizeof(uint32_t) * size_t(qn));
    const uint32_t* vw = vn->words;
    uint32_t* uw = un->words;
    for (int j = m - n; j >= 0; j--) {
        uint64_t num = uint64_t(uw[j + n]) << 32 | uw[j + n - 1];
        uint64_t qhat = num / vw[n - 1];
        uint64_t rhat = num % vw[n - 1];
        // The two-word test against the divisor's second word refines the quotient estimate. Once
        // rhat reaches 2^32 the test can no longer hold, so the loop stops.
        while (qhat >> 32 || qhat * vw[n - 2] > (rhat << 32 | uw[j + n - 2])) {
            qhat--;
            rhat += vw[n - 1];
            if (rhat >> 32) break;
        }
        // Subtracts qhat times the divisor from the current window. borrow stays 0 or -1 through
        // the arithmetic shift.
        int64_t borrow = 0;
        uint64_t carry = 0;
        for (int i = 0; i < n; i++) {
            carry += qhat * vw[i];
            int64_t t = int64_t(uw[i + j]) - int64_t(uint32_t(carry)) + borrow;
            uw[i + j] = uint32_t(t);
            borrow = t >> 32;
            carry >>= 32;
        }
        int64_t t = int64_t(uw[j + n]) - int64_t(carry) + borrow;
        uw[j + n] = uint32_t(t);
        if (t < 0) {
            // Estimate one too high: add the divisor back.
            qhat--;
            uint64_t c = 0;
            for (int i = 0; i < n; i++) {
                c += uint64_t(uw[i + j]) + vw[i];
                uw[i + j] = uint32_t(c);
                c >>= 32;
            }
            uw[j + n] = uint32_t(uw[j + n] + c);
        }
        q->words[j] = uint32_t(qhat);
    }
    bi_free(ctx, vn);
    bi_free(ctx, v);
    if (!as_mod) {
        bi_free(ctx, un);
        trim(q);
        return q;
    }
    // The remainder is the low n words of the normalised dividend, divided by d to undo the
    // scaling; the quotient is dropped.
    bi_free(ctx, q);
    un->size = int16_t(n);
    trim(un);
    return bi_int_divide(ctx, un, d);
}

// Pins the modulus and keeps its normalised form and its Barrett mu in slot index; the slot owns
// them until bi_free_mod. Example for a two-word modulus: k is 2, and radix shifted by 3 words is
// b^4, so mu = floor(b^4 / m).
void bi_set_mod(bi_ctx* ctx, bigint* modulus, int index) {
    int k = modulus->size;
    while (k > 1 && modulus->words[k - 1] == 0) k--;
    ctx->moduli[index] = modulus;
    bi_permanent(modulus);
    uint32_t d = uint32_t((uint64_t(1) << 32) / (uint64_t(modulus->words[k - 1]) + 1));
    ctx->normalised[index] = bi_int_multiply(ctx, bi_copy(modulus), d);
    bi_permanent(ctx->normalised[index]);
    // mu = floor(b^2k / m); the division must not pick up the normalised
    // form of this index before it is complete, so index 0 is not special.
    int saved = ctx->mod_index;
    ctx->mod_index = index;
    bigint* b2k = bi_shift_words(ctx, ctx->radix, 2 * k - 1);
    ctx->mu[index] = bi_divide(ctx, b2k, bi_copy(modulus), 0);
    bi_permanent(ctx->mu[index]);
    ctx->mod_index = saved;
}

// Unpins and releases whichever of the three slot values are set, so calling it on an empty or
// already freed slot does nothing.
void bi_free_mod(bi_ctx* ctx, int index) {
    bigint** slots[3] = {&ctx->moduli[index], &ctx->mu[index], &ctx->normalised[index]};
    for (bigint** s : slots) {
        if (!*s) continue;
        bi_depermanent(*s);
        bi_free(ctx, *s);
        *s = nullptr;
    }
}

// Reduces x modulo the current modulus and consumes x. Barrett needs x below b^(2k), so a wider x
// goes to long division instead.
bigint* bi_mod(bi_ctx* ctx, bigint* x) {
    int idx = ctx->mod_index;
    bigint* m = ctx->moduli[idx];
    int k = m->size;
    if (x->size > 2 * k) return bi_divide(ctx, x, m, 1);
    // Barrett reduction.
    bigint* q1 = bi_shift_words_right(ctx, bi_copy(x), k - 1);
    bigint* q2 = bi_multiply_partial(ctx, q1, ctx->mu[idx], 0, k > 2 ? k - 2 : 0);
    bigint* q3 = bi_shift_words_right(ctx, q2, k + 1);
    // r = (x mod b^(k+1)) - (q3 m mod b^(k+1)), taken modulo b^(k+1): the
    // true x - q3 m lies below b^(k+1), so when the low words wrap, adding
    // b^(k+1) first gives the value.
    bigint* r1 = own(ctx, x);
    if (r1->size > k + 1) r1->size = int16_t(k + 1);
    trim(r1);
    bigint* r2 = bi_multiply_partial(ctx, q3, m, k + 1, 0);
    trim(r2);
    // Shifting radix by k words gives b^(k+1), the wrap that is added before subtracting.
    if (bi_compare(r1, r2) < 0) r1 = bi_add(ctx, r1, bi_shift_words(ctx, ctx->radix, k));
    bigint* r = bi_subtract(ctx, r1, r2, nullptr);
    while (bi_compare(r, m) >= 0) r = bi_subtract(ctx, r, m, nullptr);
    return r;
}

// Fills powers with the odd powers base, base^3, base^5 and so on, modulo the current modulus,
// 2^(window-1) of them; a window of 4 gives 8 entries up to base^15. Each entry is pinned so the
// consuming multiply can reuse it. g2 is not pinned, hence the bi_copy on each step.
void bi_precompute_powers(bi_ctx* ctx, int window, bigint* base) {
    int n = 1 << (window - 1);
    ctx->powers = static_cast<bigint**>(calloc(size_t(n), sizeof(bigint*)));
    if (!ctx->powers) out_of_memory();
    ctx->powers_len = n;
    ctx->powers[0] = base;
    bi_permanent(base);
    if (n > 1) {
        bigint* g2 = bi_mod(ctx, bi_square(ctx, base));
        for (int i = 1; i < n; i++) {
            ctx->powers[i] = bi_mod(ctx, bi_multiply(ctx, ctx->powers[i - 1], bi_copy(g2)));
            bi_permanent(ctx->powers[i]);
        }
        bi_free(ctx, g2);
    }
}

namespace {
inline int bit_at(const bigint* x, int i) { return (x->words[i / 32] >> (i % 32)) & 1; }
}  // namespace

bigint* bi_mont_power(bi_ctx* ctx, bigint* base, bigint* exponent, const bigint* modulus);

// Consumes base and exponent. For an odd modulus, Montgomery is tried first, and a null result
// falls back to the sliding window below.
bigint* bi_mod_power(bi_ctx* ctx, bigint* base, bigint* exponent) {
    const bigint* m = ctx->moduli[ctx->mod_index];
    if (bi_compare(base, m) >= 0) base = bi_mod(ctx, base);
    if (m->words[0] & 1) {
        if (bigint* r = bi_mont_power(ctx, base, exponent, m)) return r;
    }
    int i = bi_bit_length(exponent) - 1;
    int k = 1;
    // The window width grows with the exponent's length. A 1024-bit exponent starts with i at
    // 1023, and the loop passes 1023, 204 and 40, giving k 4.
    for (int j = i; j > 32; j /= 5) k++;
    bi_precompute_powers(ctx, k, own(ctx, base));
    bigint* r = bi_from_int(ctx, 1);
    while (i >= 0) {
        if (!bit_at(exponent, i)) {
            r = bi_mod(ctx, bi_square(ctx, r));
            i--;
            continue;
        }
        // A window runs from bit i down to the lowest set bit j that is at most k - 1 below it.
        // Its value c is therefore odd, and powers[(c - 1) / 2] holds base^c; for example, the
        // bits 1011 give c 11 and powers[5].
        int j = i - k + 1 > 0 ? i - k + 1 : 0;
        while (!bit_at(exponent, j)) j++;
        int c = 0;
        for (int l = i; l >= j; l--) {
            r = bi_mod(ctx, bi_square(ctx, r));
            c = c << 1 | bit_at(exponent, l);
        }
        r = bi_mod(ctx, bi_multiply(ctx, r, ctx->powers[(c - 1) / 2]));
        i = j - 1;
    }
    // Releases the whole table, including powers[0], which is the base itself.
    for (int p = 0; p < ctx->powers_len; p++) {
        bi_depermanent(ctx->powers[p]);
        bi_free(ctx, ctx->powers[p]);
    }
    free(ctx->powers);
    ctx->powers = nullptr;
    ctx->powers_len = 0;
    bi_free(ctx, exponent);
    if (bi_compare(r, m) >= 0) r = bi_mod(ctx, r);  // modulus 1
    return r;
}

// Consumes all three arguments. An odd modulus is reduced and tried with Montgomery directly.
// Otherwise, or when Montgomery returns null, the work runs in a temporary context so the caller's
// modulus slots and mu values stay untouched.
bigint* bi_mod_power2(bi_ctx* ctx, bigint* base, bigint* modulus, bigint* exponent) {
    // An odd modulus needs no Barrett constants: straight to Montgomery.
    if (modulus->words[0] & 1) {
        if (bi_compare(base, modulus) >= 0) base = bi_divide(ctx, base, bi_copy(modulus), 1);
        if (bigint* r = bi_mont_power(ctx, base, exponent, modulus)) {
            bi_free(ctx, modulus);
            return r;
        }
    }
    // Every value made in tmp is released before bi_terminate, which would otherwise log a leak
    // and keep the context.
    bi_ctx* tmp = bi_initialize();
    bigint* tm = bi_clone(tmp, modulus);
    bigint* tb = bi_clone(tmp, base);
    bigint* te = bi_clone(tmp, exponent);
    bi_free(ctx, modulus);
    bi_free(ctx, base);
    bi_free(ctx, exponent);
    bi_set_mod(tmp, tm, 0);
    tmp->mod_index = 0;
    bigint* tr = bi_mod_power(tmp, tb, te);
    // The result is copied back into the caller's context because the temporary one is about to be
    // torn down.
    bigint* r = bi_clone(ctx, tr);
    bi_free(tmp, tr);
    bi_free_mod(tmp, 0);
    bi_terminate(tmp);
    return r;
}
