// Unsigned multi-precision integers with reference counts and a per-context
// free list, modular arithmetic (Barrett reduction, sliding-window powers),
// and the RSA public-key operations the TLS client needs: PKCS#1 v1.5
// encryption of the pre-master secret and signature checking.
//
// Ownership: every arithmetic call consumes its operands (drops their
// reference, or modifies a sole owner in place and returns it) and hands the
// caller a new reference. Keep an operand by passing bi_copy(x). Values
// shared by several holders are copied before they are changed in place.
// A bigint whose reference count is 0x7FFF55AA is permanent: bi_copy and
// bi_free leave it alone.
//
// Leaks and double frees are logged (level 3) and never stop the program; a
// double free never touches the free list. Allocation failure ends the
// process. Powers modulo an odd modulus run in Montgomery form on 64-bit
// limbs; the result is the same as the Barrett path's.
//
// Not here: private-key operations, key generation, signed values.
#pragma once
#include <cstddef>
#include <cstdint>

#include "crypto/result.h"

struct bigint {
    bigint* next;      // free-list link
    int16_t size;      // words in use
    int16_t capacity;  // words allocated
    int32_t refs;
    uint32_t* words;   // least significant first
};

enum : int32_t { BI_PERMANENT = 0x7FFF55AA };
enum : int { BI_MAX_WORDS = 32767 };

struct bi_ctx {
    bigint* free_list;
    bigint* radix;  // 2^32, permanent
    bigint* moduli[3];
    bigint* mu[3];          // floor(b^2k / m)
    bigint* normalised[3];  // m * floor(2^32 / (top word + 1))
    bigint** powers;        // odd powers of the current base
    int powers_len;
    int active;
    int free_count;
    int mod_index;
};

bi_ctx* bi_initialize();
void bi_terminate(bi_ctx* ctx);
bigint* bi_alloc(bi_ctx* ctx, int words);
void bi_free(bi_ctx* ctx, bigint* x);
bigint* bi_copy(bigint* x);
void bi_permanent(bigint* x);
void bi_depermanent(bigint* x);
void bi_clear_cache(bi_ctx* ctx);

bigint* bi_from_int(bi_ctx* ctx, uint32_t v);
bigint* bi_clone(bi_ctx* ctx, const bigint* x);
bigint* bi_import(bi_ctx* ctx, const uint8_t* data, size_t len);
// Big-endian into exactly `len` bytes (zeros in front, high words cut);
// consumes x.
void bi_export(bi_ctx* ctx, bigint* x, uint8_t* out, size_t len);
int bi_compare(const bigint* a, const bigint* b);
bool bi_is_zero(const bigint* x);
int bi_bit_length(const bigint* x);

// a + b in a's storage; b consumed.
bigint* bi_add(bi_ctx* ctx, bigint* a, bigint* b);
// a - b, wrapping; *borrow (when not null) becomes 1 when b > a.
bigint* bi_subtract(bi_ctx* ctx, bigint* a, bigint* b, int* borrow);
bigint* bi_int_multiply(bi_ctx* ctx, bigint* a, uint32_t w);
bigint* bi_int_divide(bi_ctx* ctx, bigint* a, uint32_t w);  // quotient; w != 0
// Whole-word shifts: left inserts zero words at the bottom; right drops the
// low words (all of them: the value 0).
bigint* bi_shift_words(bi_ctx* ctx, bigint* x, int words);
bigint* bi_shift_words_right(bi_ctx* ctx, bigint* x, int words);
bigint* bi_multiply(bi_ctx* ctx, bigint* a, bigint* b);
// Product restricted to result words below `inner_bound` (exact) when it is
// non-zero, and leaving out the products below word `outer_skip` (an
// approximation from below of the high words) when that is non-zero.
bigint* bi_multiply_partial(bi_ctx* ctx, bigint* a, bigint* b, int inner_bound, int outer_skip);
bigint* bi_square(bi_ctx* ctx, bigint* a);
// Quotient u / v, or with `as_mod` the remainder. A zero divisor gives a
// zero quotient and returns u as the remainder (no trap).
bigint* bi_divide(bi_ctx* ctx, bigint* u, bigint* v, int as_mod);

void bi_set_mod(bi_ctx* ctx, bigint* modulus, int index);
void bi_free_mod(bi_ctx* ctx, int index);
bigint* bi_mod(bi_ctx* ctx, bigint* x);
void bi_precompute_powers(bi_ctx* ctx, int window, bigint* base);
bigint* bi_mod_power(bi_ctx* ctx, bigint* base, bigint* exponent);
// The same in a fresh context holding `modulus` at index 0; the result is
// handed over into ctx. All three arguments are consumed.
bigint* bi_mod_power2(bi_ctx* ctx, bigint* base, bigint* modulus, bigint* exponent);

struct rsa_key {
    bigint* modulus;   // permanent
    bigint* exponent;  // permanent
    // Private parts: nothing in the program fills them.
    bigint* d;
    bigint* p;
    bigint* q;
    bigint* dp;
    bigint* dq;
    bigint* qinv;
    int len;  // modulus length in bytes
    bi_ctx* ctx;
};

// The public key (n, e), big-endian. Refused with -1 (key left empty) for
// moduli that are even or outside 512..8192 bits and for exponents that are
// even, below 3 or longer than 64 bits: such keys come only from broken or
// hostile certificates and would reach a division by zero or an unbounded
// exponentiation. 0 on success.
int rsa_pub_key_new(rsa_key* key, const uint8_t* modulus, size_t modulus_len, const uint8_t* exponent,
                    size_t exponent_len);
void rsa_key_free(rsa_key* key);
bigint* rsa_public(rsa_key* key, bigint* m);
// PKCS#1 v1.5 type 2 block of the modulus length, encrypted into out (room
// for key->len bytes). Returns key->len, or -1 when len > key->len - 11.
int rsa_encrypt_pkcs1(rsa_key* key, const uint8_t* msg, size_t len, uint8_t* out);
void rsa_random_nonzero(size_t len, uint8_t* out);

// Certificate signature types (the last arc of the signature algorithm).
enum : int { SIG_MD5 = 4, SIG_SHA1 = 5, SIG_SHA256 = 11, SIG_SHA384 = 12, SIG_SHA512 = 13 };
// Digest length of a signature type (16 .. 64), or 0 for a type without one.
int sig_digest_len(int sig_type);

// PKCS#1 v1.5 signature check: the signature, exactly as long as the modulus
// and below it, raised to e must be 00 01 FF..FF 00 followed by the DigestInfo
// of `sig_type`'s digest. Returns that digest as a bigint in ctx, else null.
// Modulus and exponent are not consumed.
bigint* rsa_verify_digest(bi_ctx* ctx, const uint8_t* sig, size_t sig_len, bigint* modulus, bigint* exponent,
                          int sig_type);
