// The cipher-suite table, the two CBC forms of the record ciphers, and the
// one-pass sealing of HMAC-SHA1 records.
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

// The MAC's inner hash runs together with the encryption of the blocks it
// has already read, so the two serial chains overlap; its outer hash then
// writes the MAC, and the blocks of MAC and padding follow, all in one pass.
// The hash reads sequence number, header and the payload's first bytes from
// one block here, then the payload in place, then its last bytes with the
// hash's padding from another. The bytes are those of MAC-then-encrypt.
size_t tls12_seal_cbc_sha1(tls_context* ctx, const uint8_t* header, uint8_t* payload, size_t len) {
    constexpr size_t PREFIX = 8 + 5;         // sequence number and header
    constexpr size_t LEAD = 64 - PREFIX;     // payload bytes in the first hash block
    const hmac_sha1_key& key = ctx->sha1_mac[0];
    uint8_t first[64], tail[128];
    sha1_pieces hash = {{first, payload + LEAD, tail}, {0, 0, 0}};
    uint8_t* prefix = len >= LEAD ? first : tail;
    memcpy(prefix, ctx->write_seq, 8);
    memcpy(prefix + 8, header, 5);
    size_t tail_len;
    if (len >= LEAD) {
        memcpy(first + PREFIX, payload, LEAD);
        hash.blocks[0] = 1;
        hash.blocks[1] = (len - LEAD) / 64;
        tail_len = len - LEAD - 64 * hash.blocks[1];
        memcpy(tail, payload + len - tail_len, tail_len);
    } else {
        memcpy(tail + PREFIX, payload, len);
        tail_len = PREFIX + len;
    }
    hash.blocks[2] = tail_len < 56 ? 1 : 2;
    memset(tail + tail_len, 0, 64 * hash.blocks[2] - tail_len);
    tail[tail_len] = 0x80;
    store_be64(tail + 64 * hash.blocks[2] - 8, uint64_t(64 + PREFIX + len) * 8);
    size_t n = len + SHA1_SIZE;
    uint8_t pad = uint8_t(15 - n % 16);
    memset(payload + n, pad, size_t(pad) + 1);
    n += size_t(pad) + 1;
    aes_ctx* c = ctx->cipher;
    crypto_active()->tls_seal_sha1(&c->enc_sched, c->enc_chain, payload - 16, (16 + n) / 16, (16 + len) / 16,
                                   key.inner.state, hash, key.outer.state, payload + len);
    return 16 + n;
}

uint32_t bswap32(uint32_t w) { return (w >> 24) | ((w >> 8) & 0xFF00u) | ((w << 8) & 0xFF0000u) | (w << 24); }

int tls_suite_aes_class(const tls_context* ctx) { return ctx && ctx->suite ? ctx->suite->aes_class : 0; }
int tls_suite_id_byte(const tls_context* ctx) { return ctx && ctx->suite ? ctx->suite->id_low : 0; }

namespace {
// Each 32-bit word of the block with its bytes reversed.
void swap_words(uint8_t b[16]) {
    for (int i = 0; i < 16; i += 4) {
        uint32_t w;
        memcpy(&w, b + i, 4);
        w = bswap32(w);
        memcpy(b + i, &w, 4);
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
        aes_ctx_encrypt_inplace(c, b);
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
        aes_ctx_decrypt_inplace(c, b);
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
