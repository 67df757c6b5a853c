// Setup request and reply, and the record keys of the data tunnel.
#include "relay/tunnel_keys.h"

#include <cstring>
#include <initializer_list>

#include "crypto/aes.h"
#include "crypto/tls.h"
#include "relay/frame.h"

namespace {

// The two smaller material lengths are exactly what format 0 consumes: 48 = a 16-byte AES-128 key
// plus two 16-byte chains, and 64 = a 32-byte key plus two chains.
constexpr size_t KEY_SHORT = 48, KEY_LONG = 64, KEY_TLS_LONG = 96;
constexpr uint8_t REQUEST_TLS = 3, REQUEST_LINK = 1;
constexpr uint8_t REQUEST_KIND = 2;
constexpr uint8_t REQUEST_KEY_TYPE = 1;
constexpr size_t LENGTH_EXTRA = 4;  // the length field counts 4 bytes of its own header
constexpr size_t CONNECTED_HEAD = 16;
constexpr size_t CHAIN = 16;
constexpr char EXPANSION_LABEL[] = "tunnel key expansion";

}  // namespace

void tunnel_setup_init(tunnel_setup_record* s, uint32_t token, bool tls) {
    *s = tunnel_setup_record{};
    s->token = token;
    s->tls = tls;
    bool wide = token & TUNNEL_TOKEN_AES256;
    // For example, a token with TUNNEL_TOKEN_AES256 on a TLS link gives 96 bytes, and a token
    // without it on a non-TLS link gives 48.
    s->key_len = tls ? (wide ? KEY_TLS_LONG : KEY_LONG) : (wide ? KEY_LONG : KEY_SHORT);
    // The AES-256 flag follows the token on either link, but the SHA-256 flag is set only on a TLS
    // link, so a non-TLS record's flags are 0 or 1.
    s->flags = uint8_t((wide ? TUNNEL_FLAG_AES256 : 0) | (tls && (token & TUNNEL_TOKEN_SHA256) ? TUNNEL_FLAG_SHA256 : 0));
    rng_fill_bytes(s->key, s->key_len);
}

// The fixed part is 16 bytes: the first byte is 3 on TLS and 1 otherwise, then kind 2, the token
// and the length (key_len + 4, so 52 for 48 bytes), then key type, flags and the material.
size_t tunnel_setup_request(const tunnel_setup_record& s, uint8_t* out, size_t cap) {
    wire_writer w(out, cap);
    w.u8(s.tls ? REQUEST_TLS : REQUEST_LINK);
    w.u8(0);
    w.u8(REQUEST_KIND);
    w.u8(0);
    w.le32(s.token);
    w.le16(0);
    w.le16(uint16_t(s.key_len + LENGTH_EXTRA));
    w.u8(REQUEST_KEY_TYPE);
    w.u8(s.flags);
    w.le16(0);
    w.bytes(s.key, s.key_len);
    return w.ok ? w.pos : 0;
}

bool tunnel_setup_reply(tunnel_setup_record* s, const uint8_t* p, size_t len) {
    wire_reader r(p, len);
    const uint8_t* head = r.bytes(sizeof s->reply_head);
    size_t n;
    const uint8_t* data = r.text(&n);
    // A reply with no data (n == 0) is accepted. A false return leaves the record unchanged and
    // unanswered.
    if (!r.ok || !head || (n && !data)) return false;
    memcpy(s->reply_head, head, sizeof s->reply_head);
    s->n = uint8_t(n);
    if (n) memcpy(s->data, data, n);
    s->answered = true;
    return true;
}

int tunnel_record_format(const tunnel_setup_record& s) {
    // Reads bytes 4-7 as a little-endian value and keeps bits 1-3. For example, 5 gives (5 >> 1) &
    // 7 = 2, the TLS 1.2 format, and 1 gives 0, the link format.
    wire_reader r(s.reply_head + 4, 4);
    return int((r.le32() >> 1) & 7);
}

size_t tunnel_connected_message(const tunnel_setup_record& s, uint8_t* out, size_t cap) {
    wire_writer w(out, cap);
    w.bytes(s.reply_head + 8, 8);
    // Seven zero bytes after the reply's 8 bytes put the count at offset 15, so the message is 16
    // + n bytes long.
    uint8_t zeros[CONNECTED_HEAD - 9] = {};
    w.bytes(zeros, sizeof zeros);
    w.u8(s.n);
    w.bytes(s.data, s.n);
    return w.ok ? w.pos : 0;
}

uint16_t tunnel_suite(uint8_t flags) {
    static const uint16_t suites[4] = {0x2F, 0x35, 0x3C, 0x3D};
    // The low two flag bits pick the entry: 0 gives 0x2F, AES-256 gives 0x35, SHA-256 gives 0x3C,
    // and both give 0x3D.
    return suites[flags & 3];
}

int tunnel_keys_derive(const tunnel_setup_record& s, int format, tunnel_keys* out) {
    tunnel_keys k;
    k.format = format;
    bool wide = s.flags & TUNNEL_FLAG_AES256;
    k.aes_class = wide ? 3 : 2;
    k.key_len = wide ? 32 : 16;
    if (format == TUNNEL_FORMAT_LINK) {
        // The same leading key_len bytes key both directions, and only the chains differ by
        // direction.
        if (s.key_len < k.key_len + 2 * CHAIN) return -1;
        memcpy(k.client_key, s.key, k.key_len);
        memcpy(k.server_key, s.key, k.key_len);
        memcpy(k.client_chain, s.key + k.key_len, CHAIN);
        memcpy(k.server_chain, s.key + k.key_len + CHAIN, CHAIN);
    } else if (format == TUNNEL_FORMAT_TLS12) {
        k.suite = tunnel_suite(s.flags);
        k.mac_len = (s.flags & TUNNEL_FLAG_SHA256) ? 32 : 20;
        uint8_t block[2 * 32 + 2 * 32];
        // For example, SHA-256 with AES-256 needs 128 bytes, which is the whole block, and SHA-1
        // with AES-128 needs 72.
        size_t need = 2 * k.mac_len + 2 * k.key_len;
        // The label is passed without its terminating NUL, and no seed is passed.
        tls_p_sha256(s.key, s.key_len, reinterpret_cast<const uint8_t*>(EXPANSION_LABEL), sizeof EXPANSION_LABEL - 1,
                     block, need);
        const uint8_t* p = block;
        for (uint8_t* dst : {k.client_mac, k.server_mac}) {
            memcpy(dst, p, k.mac_len);
            p += k.mac_len;
        }
        for (uint8_t* dst : {k.client_key, k.server_key}) {
            memcpy(dst, p, k.key_len);
            p += k.key_len;
        }
        memset(block, 0, sizeof block);
    } else {
        return -1;
    }
    *out = k;
    return 0;
}

int tunnel_keys_apply_tls(const tunnel_keys& k, tls_context* tls, aes_ctx* aes, bool client) {
    // The client writes with the client key and MAC and reads with the server's. The server side
    // passes client=false and gets the mirror.
    const uint8_t* write_key = client ? k.client_key : k.server_key;
    const uint8_t* read_key = client ? k.server_key : k.client_key;
    aes_ctx_init(aes, write_key, read_key, k.aes_class);
    tls_context_bind(tls, tls->owner, aes);
    return tls_record_set_keys(tls, k.suite, client ? k.client_mac : k.server_mac,
                               client ? k.server_mac : k.client_mac) == CRYPTO_OK
               ? 0
               : -1;
}

void tunnel_keys_apply_link(const tunnel_keys& k, aes_ctx* aes, bool client) {
    // Both sides pass the keys in the same order, which is harmless since they are equal in format
    // 0, so only the chains are swapped by side.
    aes_ctx_init(aes, k.client_key, k.server_key, k.aes_class);
    memcpy(aes->enc_chain, client ? k.client_chain : k.server_chain, CHAIN);
    memcpy(aes->dec_chain, client ? k.server_chain : k.client_chain, CHAIN);
}
