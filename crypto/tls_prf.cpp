// The TLS pseudo-random function, master secret, key block and Finished data.
#include <cstring>

#include "crypto/impl.h"
#include "crypto/tls.h"

namespace {

// P_hash of RFC 2246 / RFC 5246 over one HMAC.
template <size_t N>
void p_hash(tls_mac_fn mac, tls_mac_v_fn mac_v, const uint8_t* secret, size_t secret_len, const uint8_t* seed,
            size_t seed_len, uint8_t* out, size_t out_len) {
    // A(1) = HMAC(secret, seed), and each output block is HMAC(secret, A(i) || seed), with A(i+1)
    // = HMAC(secret, A(i)). The last block is cut to fit: 48 bytes with N = 32 take a full block
    // and then 16 bytes.
    uint8_t a[N], block[N];
    mac(seed, seed_len, secret, secret_len, a);  // A(1)
    while (out_len) {
        hmac_part parts[2] = {{a, N}, {seed, seed_len}};
        mac_v(parts, 2, secret, secret_len, block);
        size_t n = out_len < N ? out_len : N;
        memcpy(out, block, n);
        out += n;
        out_len -= n;
        // A(i+1) is computed into a separate buffer rather than over a, which is its own input.
        uint8_t next[N];
        mac(a, N, secret, secret_len, next);
        memcpy(a, next, N);
    }
    secure_zero(a, sizeof a);
    secure_zero(block, sizeof block);
}

}  // namespace

// MD5 form, 16 bytes per block.
void tls_p_md5(const uint8_t* secret, size_t secret_len, const uint8_t* seed, size_t seed_len, uint8_t* out,
               size_t out_len) {
    p_hash<16>(hmac_md5, hmac_md5_v, secret, secret_len, seed, seed_len, out, out_len);
}
// SHA-1 form, 20 bytes per block.
void tls_p_sha1(const uint8_t* secret, size_t secret_len, const uint8_t* seed, size_t seed_len, uint8_t* out,
                size_t out_len) {
    p_hash<20>(hmac_sha1, hmac_sha1_v, secret, secret_len, seed, seed_len, out, out_len);
}
// SHA-256 form, 32 bytes per block.
void tls_p_sha256(const uint8_t* secret, size_t secret_len, const uint8_t* seed, size_t seed_len, uint8_t* out,
                  size_t out_len) {
    p_hash<32>(hmac_sha256, hmac_sha256_v, secret, secret_len, seed, seed_len, out, out_len);
}

// TLS 1.2 uses P_SHA256 over the whole secret. Earlier versions XOR P_MD5 of the first half with
// P_SHA1 of the second half, and are limited to 256 output bytes by the scratch buffer.
int tls_prf(const tls_context* ctx, const uint8_t* secret, size_t secret_len, const uint8_t* seed, size_t seed_len,
            uint8_t* out, size_t out_len) {
    if (ctx->version >= 0x0303) {
        tls_p_sha256(secret, secret_len, seed, seed_len, out, out_len);
        return CRYPTO_OK;
    }
    if (out_len > 256) return CRYPTO_ERR;
    // The two halves share the middle byte of an odd-length secret.
    size_t h = (secret_len + 1) / 2;
    uint8_t sha[256];
    tls_p_md5(secret, h, seed, seed_len, out, out_len);
    tls_p_sha1(secret + secret_len - h, h, seed, seed_len, sha, out_len);
    for (size_t i = 0; i < out_len; i++) out[i] ^= sha[i];
    secure_zero(sha, sizeof sha);
    return CRYPTO_OK;
}

namespace {
// label || first || second
size_t make_seed(uint8_t* seed, const char* label, const uint8_t* first, size_t first_len, const uint8_t* second,
                 size_t second_len) {
    // The label is copied without its terminator. Callers size seed for a 13- or 15-character
    // label plus the data.
    size_t n = strlen(label);
    memcpy(seed, label, n);
    memcpy(seed + n, first, first_len);
    if (second_len) memcpy(seed + n + first_len, second, second_len);
    return n + first_len + second_len;
}
}  // namespace

// The seed is the label, then the client random, then the server random, giving a 48-byte master
// secret.
void tls_master_secret(tls_context* ctx, const uint8_t pre_master[48]) {
    tls_handshake* hs = ctx->hs;
    uint8_t seed[13 + 64];
    size_t n = make_seed(seed, "master secret", hs->client_random, 32, hs->server_random, 32);
    tls_prf(ctx, pre_master, 48, seed, n, hs->master_secret, 48);
}

// keys_derived makes a second call return at once. The seed reverses the randoms, server before
// client. The key block is split in order: client MAC, server MAC, client key, server key, client
// IV, server IV. key_block_len must cover 2 × (mac_len + key_len + iv_len); a 20-byte MAC with
// 16-byte keys and IVs gives 104.
int tls_key_expansion(tls_context* ctx) {
    tls_handshake* hs = ctx->hs;
    if (hs->keys_derived) return CRYPTO_OK;
    const tls_cipher_suite* s = tls_suite_find(ctx);
    if (!s) return CRYPTO_ERR;
    ctx->suite = s;
    uint8_t seed[13 + 64];
    size_t n = make_seed(seed, "key expansion", hs->server_random, 32, hs->client_random, 32);
    tls_prf(ctx, hs->master_secret, 48, seed, n, hs->key_block, s->key_block_len);
    const uint8_t* p = hs->key_block;
    memcpy(ctx->client_mac_key, p, s->mac_len);
    memcpy(ctx->server_mac_key, p + s->mac_len, s->mac_len);
    // Precomputes the HMAC key states from the two MAC keys just copied.
    tls_record_key_macs(ctx);
    const uint8_t* client_key = p + 2 * s->mac_len;
    const uint8_t* server_key = client_key + s->key_len;
    const uint8_t* client_iv = server_key + s->key_len;
    const uint8_t* server_iv = client_iv + s->iv_len;
    if (ctx->version == 0x0301) {
        aes_ctx_init(ctx->cipher, server_key, server_key, tls_suite_aes_class(ctx));
        memcpy(ctx->cipher->enc_chain, server_iv, 16);
        memcpy(ctx->cipher->dec_chain, client_iv, 16);
    } else {
        // The client key encrypts and the server key decrypts, and each CBC chain starts from its
        // direction's IV.
        aes_ctx_init(ctx->cipher, client_key, server_key, tls_suite_aes_class(ctx));
        memcpy(ctx->cipher->enc_chain, client_iv, 16);
        memcpy(ctx->cipher->dec_chain, server_iv, 16);
    }
    hs->keys_derived = 1;
    return CRYPTO_OK;
}

// TLS 1.0 and 1.1 hash MD5 and SHA-1, 16 + 20 = 36 bytes. TLS 1.2 hashes SHA-256, 32 bytes. Either
// result is prefixed by the label and run through the PRF for 12 bytes.
void tls_finished_verify_data(tls_context* ctx, const char* label, uint8_t out[12]) {
    tls_handshake* hs = ctx->hs;
    uint8_t hashes[36];
    size_t hn;
    if (ctx->version <= 0x0302) {
        // Copies: the running hashes go on.
        md5_ctx m = hs->md5;
        sha1_ctx s = hs->sha1;
        md5_final(hashes, &m);
        sha1_final(hashes + 16, &s);
        hn = 36;
    } else {
        sha256_ctx s = hs->sha256;
        sha256_final(hashes, &s);
        hn = 32;
    }
    uint8_t seed[15 + 36];
    size_t n = make_seed(seed, label, hashes, hn, nullptr, 0);
    tls_prf(ctx, hs->master_secret, 48, seed, n, out, 12);
}
