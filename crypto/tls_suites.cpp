// The cipher-suite table and the two CBC forms of the record ciphers.
#include "crypto/impl.h"
#include "crypto/tls.h"

// Standard AES-CBC with the context's chain blocks, which carry over from
// record to record (the first block of a TLS 1.2 record is then the random
// block a receiver takes as the explicit IV).
void tls12_cbc_encrypt(tls_context* ctx, const uint8_t* in, uint8_t* out, size_t len) {
    aes_ctx_cbc_encrypt(ctx->cipher, in, out, len);
}
void tls12_cbc_decrypt(tls_context* ctx, const uint8_t* in, uint8_t* out, size_t len) {
    aes_ctx_cbc_decrypt(ctx->cipher, in, out, len);
}

namespace {
// Each 32-bit word of the block with its bytes reversed.
void swap_words(uint8_t b[16]) {
    for (int i = 0; i < 16; i += 4) {
        uint8_t t0 = b[i], t1 = b[i + 1];
        b[i] = b[i + 3];
        b[i + 1] = b[i + 2];
        b[i + 2] = t1;
        b[i + 3] = t0;
    }
}
}  // namespace

// The TLS 1.0 mode's cipher: C_i = S(E(S(C_i-1 ^ P_i))), S the word swap;
// the chains hold ciphertext in wire order.
void tls10_cbc_encrypt(tls_context* ctx, const uint8_t* in, uint8_t* out, size_t len) {
    aes_ctx* c = ctx->cipher;
    for (size_t off = 0; off + 16 <= len; off += 16) {
        uint8_t b[16];
        for (int i = 0; i < 16; i++) b[i] = c->enc_chain[i] ^ in[off + i];
        swap_words(b);
        c->encrypt(c, b, b);
        swap_words(b);
        memcpy(c->enc_chain, b, 16);
        memcpy(out + off, b, 16);
    }
}

void tls10_cbc_decrypt(tls_context* ctx, const uint8_t* in, uint8_t* out, size_t len) {
    aes_ctx* c = ctx->cipher;
    for (size_t off = 0; off + 16 <= len; off += 16) {
        uint8_t cipher[16], b[16];
        memcpy(cipher, in + off, 16);
        memcpy(b, cipher, 16);
        swap_words(b);
        c->decrypt(c, b, b);
        swap_words(b);
        for (int i = 0; i < 16; i++) out[off + i] = b[i] ^ c->dec_chain[i];
        memcpy(c->dec_chain, cipher, 16);
    }
}

const tls_cipher_suite tls_cipher_suite_table[6] = {
    {0x3D, 2, 3, 32, 16, 16, 32, 160, hmac_sha256, hmac_sha256_v, tls12_cbc_encrypt, tls12_cbc_decrypt},
    {0x35, 2, 3, 32, 16, 16, 20, 136, hmac_sha1, hmac_sha1_v, tls12_cbc_encrypt, tls12_cbc_decrypt},
    {0x35, 0, 3, 32, 16, 16, 20, 136, hmac_sha1, hmac_sha1_v, tls10_cbc_encrypt, tls10_cbc_decrypt},
    {0x3C, 2, 2, 16, 16, 16, 32, 128, hmac_sha256, hmac_sha256_v, tls12_cbc_encrypt, tls12_cbc_decrypt},
    {0x2F, 2, 2, 16, 16, 16, 20, 104, hmac_sha1, hmac_sha1_v, tls12_cbc_encrypt, tls12_cbc_decrypt},
    {0x2F, 0, 2, 16, 16, 16, 20, 104, hmac_sha1, hmac_sha1_v, tls10_cbc_encrypt, tls10_cbc_decrypt},
};

const tls_cipher_suite* tls_suite_find(const tls_context* ctx) {
    if (ctx->suite_id > 0xff || ctx->version < 0x0301) return nullptr;
    int code = ctx->version - 0x0301;
    for (const auto& s : tls_cipher_suite_table)
        if (s.id_low == ctx->suite_id && s.version_code == code) return &s;
    return nullptr;
}
