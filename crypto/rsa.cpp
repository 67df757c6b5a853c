// RSA public-key operations with PKCS#1 v1.5 padding.
#include <cstring>

#include "crypto/aes.h"
#include "crypto/bigint.h"
#include "crypto/impl.h"
#include "crypto/x509.h"

namespace {

// Strips leading zero bytes.
void skip_zeros(const uint8_t*& p, size_t& len) {
    // Advances both the pointer and the length through the references, so the caller's arguments
    // move. An input of only zeros ends with len 0.
    while (len > 0 && *p == 0) {
        p++;
        len--;
    }
}

// One row of DIGEST_INFOS: signature type, the DER bytes that precede the digest, and the digest
// length. Only the first prefix_len bytes of prefix are used.
struct digest_info {
    int type;
    uint8_t prefix_len;
    uint8_t prefix[19];
    int digest_len;
};

// DER DigestInfo headers (AlgorithmIdentifier with NULL parameters, then the
// OCTET STRING header), RFC 8017 section 9.2.
const digest_info DIGEST_INFOS[] = {
    {SIG_MD5, 18, {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10}, 16},
    {SIG_SHA1, 15, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}, 20},
    {SIG_SHA256, 19, {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20}, 32},
    {SIG_SHA384, 19, {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30}, 48},
    {SIG_SHA512, 19, {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40}, 64},
};

// A linear search that returns null for a type not in the table, which sig_digest_len turns into
// 0.
const digest_info* find_info(int type) {
    for (const auto& d : DIGEST_INFOS)
        if (d.type == type) return &d;
    return nullptr;
}

}  // namespace

int sig_digest_len(int sig_type) {
    const digest_info* d = find_info(sig_type);
    return d ? d->digest_len : 0;
}

// Frees whatever key held first, so key must be zeroed or previously filled. Leading zero bytes
// are stripped before the checks, so lengths count significant bytes only.
int rsa_pub_key_new(rsa_key* key, const uint8_t* modulus, size_t modulus_len, const uint8_t* exponent,
                    size_t exponent_len) {
    rsa_key_free(key);
    skip_zeros(modulus, modulus_len);
    skip_zeros(exponent, exponent_len);
    // The modulus must be 64..1024 bytes and odd. The exponent must be 1..8 bytes and odd, and at
    // least 3 when it is one byte: {0x01, 0x00, 0x01} passes with length 3.
    if (modulus_len < 64 || modulus_len > 1024 || !(modulus[modulus_len - 1] & 1)) return CRYPTO_ERR;
    if (exponent_len == 0 || exponent_len > 8 || !(exponent[exponent_len - 1] & 1)) return CRYPTO_ERR;
    if (exponent_len == 1 && exponent[0] < 3) return CRYPTO_ERR;
    key->ctx = bi_initialize();
    key->len = int(modulus_len);
    key->modulus = bi_import(key->ctx, modulus, modulus_len);
    // The modulus goes into slot 0, which rsa_public selects and rsa_key_free releases.
    bi_set_mod(key->ctx, key->modulus, 0);
    key->exponent = bi_import(key->ctx, exponent, exponent_len);
    bi_permanent(key->exponent);
    return CRYPTO_OK;
}

// With no context there is only zeroing. Otherwise it releases slot 0 and the exponent. When d is
// present it also releases the private parts and slots 1 and 2. The key ends zeroed, so a second
// call takes the first branch.
void rsa_key_free(rsa_key* key) {
    if (!key->ctx) {
        memset(key, 0, sizeof *key);
        return;
    }
    bi_ctx* ctx = key->ctx;
    bi_free_mod(ctx, 0);  // the modulus itself
    if (key->exponent) {
        bi_depermanent(key->exponent);
        bi_free(ctx, key->exponent);
    }
    if (key->d) {
        bigint* parts[] = {key->d, key->p, key->q, key->dp, key->dq, key->qinv};
        for (bigint* b : parts)
            if (b) {
                bi_depermanent(b);
                bi_free(ctx, b);
            }
        bi_free_mod(ctx, 1);
        bi_free_mod(ctx, 2);
    }
    bi_terminate(ctx);
    memset(key, 0, sizeof *key);
}

bigint* rsa_public(rsa_key* key, bigint* m) {
    key->ctx->mod_index = 0;
    return bi_mod_power(key->ctx, m, bi_copy(key->exponent));
}

// Each zero byte is redrawn alone until it is nonzero, because a zero would end the padding string
// early.
void rsa_random_nonzero(size_t len, uint8_t* out) {
    rng_fill_bytes(out, len);
    for (size_t i = 0; i < len; i++)
        while (out[i] == 0) rng_fill_bytes(out + i, 1);
}

// Builds 00 02 PS 00 msg, exactly L bytes, in out. The len + 11 check leaves at least 8 PS bytes.
// For L = 256 and len = 48: 205 PS bytes fill 2..206, a zero sits at 207, and the message at
// 208..255. memmove lets msg lie within out.
int rsa_encrypt_pkcs1(rsa_key* key, const uint8_t* msg, size_t len, uint8_t* out) {
    size_t L = size_t(key->len);
    if (!key->ctx || len + 11 > L) return CRYPTO_ERR;
    out[0] = 0x00;
    out[1] = 0x02;
    rsa_random_nonzero(L - len - 3, out + 2);
    out[L - len - 1] = 0x00;
    memmove(out + L - len, msg, len);
    bigint* m = bi_import(key->ctx, out, L);
    bi_export(key->ctx, rsa_public(key, m), out, L);
    bi_clear_cache(key->ctx);
    return int(L);
}

// Returns the signed digest as a new bigint, or null on any mismatch. The signature must be
// exactly k bytes and numerically below the modulus.
bigint* rsa_verify_digest(bi_ctx* ctx, const uint8_t* sig, size_t sig_len, bigint* modulus, bigint* exponent,
                          int sig_type) {
    const digest_info* info = find_info(sig_type);
    int mod_bits = bi_bit_length(modulus);
    size_t k = size_t(mod_bits + 7) / 8;
    // k must fit the 1024-byte block and leave room for 00 01, eight FF, 00 and the DigestInfo. A
    // 2048-bit modulus gives k = 256.
    if (!info || mod_bits == 0 || !(modulus->words[0] & 1) || sig_len != k ||
        k < size_t(info->prefix_len + info->digest_len + 11) || k > 1024 || bi_bit_length(exponent) > 64)
        return nullptr;
    bigint* s = bi_import(ctx, sig, sig_len);
    if (bi_compare(s, modulus) >= 0) {
        bi_free(ctx, s);
        return nullptr;
    }
    bigint* m = bi_mod_power2(ctx, s, bi_clone(ctx, modulus), bi_clone(ctx, exponent));
    uint8_t block[1024];
    bi_export(ctx, m, block, k);
    bi_clear_cache(ctx);
    // The whole encoding must be the one expected: 00 01 FF..FF 00, then
    // the DigestInfo of this digest. A lenient parse accepts forgeries.
    size_t t_len = size_t(info->prefix_len + info->digest_len);
    // ps_end indexes the zero separator. For SHA-256 with k = 256, t_len = 51 and ps_end = 204, so
    // FF fills 2..203, the prefix 205..223 and the digest 224..255.
    size_t ps_end = k - t_len - 1;
    bool ok = block[0] == 0x00 && block[1] == 0x01 && block[ps_end] == 0x00;
    for (size_t i = 2; i < ps_end; i++) ok &= block[i] == 0xff;
    ok &= memcmp(block + ps_end + 1, info->prefix, info->prefix_len) == 0;
    if (!ok) return nullptr;
    size_t pos = ps_end + 1;
    const uint8_t* digest = nullptr;
    // The DigestInfo is parsed again from the separator. It must yield this digest's length and
    // end exactly at k.
    int dlen = asn1_digest_info(block, k, &pos, &digest);
    if (dlen != info->digest_len || pos != k) return nullptr;
    return bi_import(ctx, digest, size_t(dlen));
}
