// The data tunnel's wire records: the setup request the driver sends with its
// random key material, the server's reply, the message that introduces the
// tunnel connection, and how the key material becomes record keys.
//
// Key material: 48 bytes (AES-128) or 64 (AES-256); 64 or 96 when the
// driver's own connection runs TLS. The tunnel's records are either the
// link's own protection (format 0: one AES key for both directions and a CBC
// chain each way) or TLS 1.2 records (format 2, suites 0x2F/0x35/0x3C/0x3D).
//
// The split of the material into keys is this side's choice, mirrored by the
// test server: format 0 takes the AES key, then the client's and the
// server's first chain block from the front of the material; format 2
// expands the whole material with the TLS 1.2 PRF (label "tunnel key
// expansion", no seed) into client MAC key, server MAC key, client key and
// server key, in TLS's order.
#pragma once
#include <cstddef>
#include <cstdint>

struct aes_ctx;
struct tls_context;

constexpr uint32_t TUNNEL_TOKEN_AES256 = 0x20000;
constexpr uint32_t TUNNEL_TOKEN_SHA256 = 0x40000;
enum : uint8_t { TUNNEL_FLAG_AES256 = 1, TUNNEL_FLAG_SHA256 = 2 };
enum : int { TUNNEL_FORMAT_LINK = 0, TUNNEL_FORMAT_TLS12 = 2 };
constexpr size_t TUNNEL_KEY_MAX = 96;
constexpr size_t TUNNEL_REPLY_MIN = 17;
constexpr size_t TUNNEL_REQUEST_HEAD = 16;

struct tunnel_setup_record {
    uint32_t token = 0;
    bool tls = false;  // the driver's connection runs TLS
    uint8_t flags = 0;
    size_t key_len = 0;
    uint8_t key[TUNNEL_KEY_MAX] = {};
    // From the reply.
    bool answered = false;
    uint8_t reply_head[16] = {};  // the four u32 values as received
    uint8_t n = 0;
    uint8_t data[255] = {};
};

// Length and flags from the token; the material is filled from rng.
void tunnel_setup_init(tunnel_setup_record* s, uint32_t token, bool tls);
// The 22/0 payload; its length, or 0 when it does not fit.
size_t tunnel_setup_request(const tunnel_setup_record& s, uint8_t* out, size_t cap);
// Takes a 22/0 op 0 payload: false when it is short or its n overruns it.
bool tunnel_setup_reply(tunnel_setup_record* s, const uint8_t* p, size_t len);
// Bits 1-3 of the reply's second value.
int tunnel_record_format(const tunnel_setup_record& s);
// The 22/6 payload on the tunnel connection; its length, or 0.
size_t tunnel_connected_message(const tunnel_setup_record& s, uint8_t* out, size_t cap);
// The TLS suite of the flags.
uint16_t tunnel_suite(uint8_t flags);

struct tunnel_keys {
    int format = TUNNEL_FORMAT_LINK;
    int aes_class = 2;  // 2: AES-128, 3: AES-256 (aes_ctx_init's)
    uint16_t suite = 0;
    size_t key_len = 16, mac_len = 0;
    uint8_t client_mac[32] = {}, server_mac[32] = {};
    uint8_t client_key[32] = {}, server_key[32] = {};
    uint8_t client_chain[16] = {}, server_chain[16] = {};  // format 0
};

// 0, or -1 for an unknown format.
int tunnel_keys_derive(const tunnel_setup_record& s, int format, tunnel_keys* out);
// Keys an established TLS 1.2 context and its cipher for format 2 (client
// side when client is true, else the server's mirror). 0 or -1.
int tunnel_keys_apply_tls(const tunnel_keys& k, tls_context* tls, aes_ctx* aes, bool client);
// Keys a cipher context for format 0 (the link's records).
void tunnel_keys_apply_link(const tunnel_keys& k, aes_ctx* aes, bool client);
