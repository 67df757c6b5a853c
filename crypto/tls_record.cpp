// TLS records: contexts, protection and opening, sequence numbers, alerts,
// application data and the per-thread explicit-IV pool.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/log.h"
#include "crypto/impl.h"
#include "crypto/tls.h"

namespace {

// Explicit IVs: 528 random bytes handed out 16 at a time, stirred between
// passes and refilled from the kernel every 64th pass. The first use fills.
struct iv_pool_state {
    // The 16 bytes past 512 are never handed out. The stirring reads the word four places ahead,
    // up to byte 528, so they give it room.
    uint8_t pool[528];
    uint32_t counter;
    uint32_t offset;
};
// Starting at offset 496 with counter 0x3F, the first take reaches 512, and the counter's low byte
// becomes 0x40, which forces the initial refill.
thread_local iv_pool_state iv_pool = {{}, 0x3F, 496};

void put16(uint8_t* p, size_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// ORs all byte differences, so the time taken does not depend on where the data differ.
bool same(const uint8_t* a, const uint8_t* b, size_t n) {
    uint8_t d = 0;
    for (size_t i = 0; i < n; i++) d |= a[i] ^ b[i];
    return d == 0;
}

// The sequence number is big-endian. Only the last byte is bumped here, and tls_seq_carry
// propagates its overflow, for example …00 FF becomes …01 00.
void seq_increment(uint8_t seq[8]) {
    if (++seq[7] == 0) tls_seq_carry(seq);
}

void set_callbacks(tls_context* ctx, const tls_callbacks* callbacks) {
    if (!callbacks) return;
    ctx->send = callbacks->send;
    ctx->cert_lock_check = callbacks->cert_lock_check;
    ctx->unix_time = callbacks->unix_time;
}

}  // namespace

// The offset advances before use, so each pass hands out offsets 0 to 496, 32 blocks. The
// counter's low byte rises by one per pass from 0 after a refill, reaching 0x40 on the 64th pass.
// At most 16 bytes are copied whatever len asks.
void tls_iv_pool_take(size_t len, uint8_t* out) {
    iv_pool_state& s = iv_pool;
    s.offset += 16;
    if (s.offset >= 512) {
        s.offset = 0;
        s.counter += 0x04030201u;
        if ((s.counter & 0xff) == 0x40) {
            rng_fill_bytes(s.pool, sizeof s.pool);
            s.counter = 0;
        } else {
            for (int i = 0; i < 128; i++) {
                uint32_t w, w4;
                memcpy(&w, s.pool + 4 * i, 4);
                memcpy(&w4, s.pool + 4 * (i + 4), 4);
                w ^= s.counter ^ w4;
                memcpy(s.pool + 4 * i, &w, 4);
            }
        }
    }
    memcpy(out, s.pool + s.offset, len > 16 ? 16 : len);
}

// If every byte overflows, the number wraps to zero.
void tls_seq_carry(uint8_t seq[8]) {
    for (int i = 6; i >= 0; i--)
        if (++seq[i] != 0) break;
}

// Only the TLS_FLAGS_CREATOR bits of creator_flags are kept. status stays -1 until the handshake
// completes. Failure to allocate the handshake block frees the context and returns null.
tls_context* tls_context_new(void* owner, uint16_t creator_flags, const tls_callbacks* callbacks) {
    auto* ctx = static_cast<tls_context*>(calloc(1, sizeof(tls_context)));
    if (!ctx) return nullptr;
    ctx->flags = creator_flags & TLS_FLAGS_CREATOR;
    ctx->owner = owner;
    set_callbacks(ctx, callbacks);
    ctx->status = -1;
    ctx->version = 0x0303;
    if (tls_handshake_alloc(ctx) != CRYPTO_OK) {
        free(ctx);
        return nullptr;
    }
    return ctx;
}

// The whole context, keys and sequence numbers included, is wiped before it is freed.
void tls_context_free(tls_context* ctx) {
    if (!ctx) return;
    tls_handshake_free(ctx);
    secure_zero(ctx, sizeof *ctx);
    free(ctx);
}

// With only_tls10 set, a context whose version is above 0x0302 is left in place and *pp is not
// cleared.
void tls_context_release(tls_context** pp, int only_tls10) {
    if (!pp || !*pp) return;
    if (only_tls10 && (*pp)->version > 0x0302) return;
    tls_context_free(*pp);
    *pp = nullptr;
}

void tls_context_bind(tls_context* ctx, void* owner, aes_ctx* cipher) {
    if (!ctx) return;
    ctx->owner = owner;
    ctx->cipher = cipher;
}

// Builds a context with no handshake block, already established, for keys supplied through
// tls_record_set_keys.
tls_context* tls_record_new(const tls_callbacks* callbacks) {
    auto* ctx = static_cast<tls_context*>(calloc(1, sizeof(tls_context)));
    if (!ctx) return nullptr;
    ctx->state = TLS_STATE_ESTABLISHED;
    ctx->status = 0;
    ctx->version = 0x0303;
    set_callbacks(ctx, callbacks);
    return ctx;
}

// Fixes TLS 1.2, turns on protection in both directions and restarts both sequence numbers. An id
// unknown for TLS 1.2 returns an error with nothing else changed.
int tls_record_set_keys(tls_context* ctx, uint16_t suite_id, const uint8_t* client_mac_key,
                        const uint8_t* server_mac_key) {
    ctx->version = 0x0303;
    ctx->suite_id = suite_id;
    ctx->suite = tls_suite_find(ctx);
    if (!ctx->suite) return CRYPTO_ERR;
    memcpy(ctx->client_mac_key, client_mac_key, ctx->suite->mac_len);
    memcpy(ctx->server_mac_key, server_mac_key, ctx->suite->mac_len);
    memset(ctx->read_seq, 0, 8);
    memset(ctx->write_seq, 0, 8);
    ctx->flags |= TLS_WRITE_PROTECTED | TLS_READ_PROTECTED;
    tls_record_key_macs(ctx);
    return CRYPTO_OK;
}

// Index 0 holds the client (write) key and 1 the server (read) key. A 20-byte MAC selects
// HMAC-SHA1; any other length selects HMAC-SHA256 with that key length.
void tls_record_key_macs(tls_context* ctx) {
    const uint8_t* keys[2] = {ctx->client_mac_key, ctx->server_mac_key};
    for (int d = 0; d < 2; d++) {
        if (ctx->suite->mac_len == SHA1_SIZE)
            hmac_sha1_key_init(&ctx->sha1_mac[d], keys[d], SHA1_SIZE);
        else
            hmac_sha256_key_init(&ctx->sha256_mac[d], keys[d], ctx->suite->mac_len);
    }
}

// The MAC covers sequence number, 5-byte header and payload. Direction 0 uses the write sequence
// and client key, and any nonzero value uses the read side.
void tls_record_mac(tls_context* ctx, int direction, const uint8_t* header, const uint8_t* payload, size_t len,
                    uint8_t* out) {
    hmac_part parts[3] = {{direction ? ctx->read_seq : ctx->write_seq, 8}, {header, 5}, {payload, len}};
    if (ctx->suite->mac_len == SHA1_SIZE)
        hmac_sha1_keyed_v(&ctx->sha1_mac[direction ? 1 : 0], parts, 3, out);
    else
        hmac_sha256_keyed_v(&ctx->sha256_mac[direction ? 1 : 0], parts, 3, out);
}

// payload needs headroom for the header and explicit IV, and tailroom for the MAC and up to 16
// bytes of padding. The header is written early because the MAC and the one-pass sealer read it,
// then rewritten with the final body length. Padding example: len 100 with a 20-byte MAC gives n =
// 120 and pad = 7, so eight bytes of 7 bring it to 128.
int tls_send_record(tls_context* ctx, uint8_t type, uint8_t* payload, size_t len) {
    if (len > TLS_MAX_RECORD) return CRYPTO_ERR;
    if (type == 22 && ctx->hs) tls_handshake_hash_update(ctx, payload, len);
    uint8_t* header;
    size_t body;
    if (!(ctx->flags & TLS_WRITE_PROTECTED) || !ctx->suite) {
        header = payload - 5;
        body = len;
    } else {
        const tls_cipher_suite* s = ctx->suite;
        size_t v = ctx->version >= 0x0302 ? s->iv_len : 0;
        header = payload - v - 5;
        header[0] = type;
        header[1] = uint8_t(ctx->version >> 8);
        header[2] = uint8_t(ctx->version);
        put16(header + 3, len);
        if (v) tls_iv_pool_take(v, payload - v);
        if (v == 16 && s->mac_len == SHA1_SIZE && s->encrypt == tls12_cbc_encrypt &&
            (ctx->cipher->enc_sched.ready & AES_DIR_ENCRYPT)) {
            body = tls12_seal_cbc_sha1(ctx, header, payload, len);
        } else {
            tls_record_mac(ctx, 0, header, payload, len, payload + len);
            size_t n = len + s->mac_len;
            uint8_t pad = uint8_t(15 - n % 16);
            memset(payload + n, pad, size_t(pad) + 1);
            n += size_t(pad) + 1;
            s->encrypt(ctx, payload - v, payload - v, n + v);
            body = n + v;
        }
        seq_increment(ctx->write_seq);
    }
    header[0] = type;
    header[1] = uint8_t(ctx->version >> 8);
    header[2] = uint8_t(ctx->version);
    put16(header + 3, body);
    // A missing send callback counts as a send failure.
    if (!ctx->send || ctx->send(ctx->owner, header, body + 5) != CRYPTO_OK) return TLS_ERR_SEND;
    return CRYPTO_OK;
}

// Copies into a per-thread buffer that supplies the headroom and tailroom the caller's small
// arrays lack.
int tls_send_record_copy(tls_context* ctx, uint8_t type, const uint8_t* payload, size_t len) {
    if (len > TLS_MAX_RECORD) return CRYPTO_ERR;
    static thread_local uint8_t buf[TLS_HEADROOM + TLS_MAX_RECORD + TLS_TAILROOM];
    memcpy(buf + TLS_HEADROOM, payload, len);
    return tls_send_record(ctx, type, buf + TLS_HEADROOM, len);
}

int tls_send_alert(tls_context* ctx, uint8_t level, uint8_t description) {
    uint8_t alert[2] = {level, description};
    return tls_send_record_copy(ctx, 21, alert, 2);
}

int tls_send_app_data(tls_context* ctx, uint8_t* buffer, size_t len) {
    return tls_send_record(ctx, 23, buffer, len) == CRYPTO_OK ? CRYPTO_OK : TLS_FAILED;
}

// The last byte gives the padding length. With len 128, pad 7 and a 20-byte MAC, plen is 100. The
// saved header's length is rewritten to plen because the MAC covers the plaintext length.
int tls_record_check_mac(tls_context* ctx, int direction, uint8_t* payload, size_t len) {
    size_t mac = ctx->suite->mac_len;
    if (len == 0) return TLS_ERR_MAC;
    size_t pad = payload[len - 1];
    if (len < pad + 1 + mac) return TLS_ERR_MAC;
    size_t plen = len - pad - 1 - mac;
    put16(ctx->header + 3, plen);
    uint8_t want[32];
    tls_record_mac(ctx, direction, ctx->header, payload, plen, want);
    if (!same(want, payload + plen, mac)) return TLS_ERR_MAC;
    return int(plen);
}

// The whole body, explicit IV included, is decrypted in place; the MAC check then starts after the
// IV. On success *body moves past the IV, and the read sequence advances only after a good MAC.
int tls_open_record(tls_context* ctx, uint8_t* header, uint8_t** body) {
    size_t len = size_t(header[3]) << 8 | header[4];
    const tls_cipher_suite* s = ctx->suite;
    if (len > TLS_MAX_RECORD || !s || !(ctx->flags & TLS_READ_PROTECTED)) return CRYPTO_ERR;
    if (uint16_t(header[1] << 8 | header[2]) != ctx->version) return CRYPTO_ERR;
    size_t v = ctx->version >= 0x0302 ? s->iv_len : 0;
    // Whole blocks, with room for the IV, the MAC and one padding byte.
    if (len % s->block_len || len < v + s->mac_len + 1) return TLS_ERR_MAC;
    s->decrypt(ctx, *body, *body, len);
    ctx->header = header;
    int n = tls_record_check_mac(ctx, 1, *body + v, len - v);
    if (n < 0) return n;
    *body += v;
    seq_increment(ctx->read_seq);
    return n;
}

// A record that is not application data, or fails to open, draws a fatal unexpected_message alert.
int tls_open_app_data(tls_context* ctx, uint8_t* header, uint8_t** body) {
    int n = header[0] == 23 ? tls_open_record(ctx, header, body) : CRYPTO_ERR;
    if (n < 0) {
        tls_send_alert(ctx, 2, 10);
        return CRYPTO_ERR;
    }
    return n;
}

bool tls_is_established(const tls_context* ctx) {
    return ctx && ctx->state == TLS_STATE_ESTABLISHED;
}

// close_notify is sent only if the peer has not already closed; the context is freed either way.
void tls_close(tls_context** pp) {
    if (!pp || !*pp) return;
    if (!((*pp)->flags & TLS_PEER_CLOSED)) tls_send_alert(*pp, 1, 0);
    tls_context_free(*pp);
    *pp = nullptr;
}
