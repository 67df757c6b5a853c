// NTLM for web proxies: the negotiate message, the challenge's reading and
// the authenticate message with version 2 or version 1 responses. Messages
// are built and read through the link's bounded writer and reader.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "crypto/hash.h"
#include "serverlink/payload.h"
#include "serverlink/proxy_auth.h"

// Builds the value of an NTLM proxy authorization header: when the proxy's challenge holds no
// token it answers with the negotiate message, otherwise it decodes the base64 challenge, checks
// it with read_challenge and answers with the authenticate message. The authenticate message
// carries version 2 responses (an HMAC-MD5 key over user and domain, and a blob holding the target
// information) or version 1 responses with extended session security. Workstation and domain are
// copied and upper-cased before either message is built. Both messages are assembled with
// ks_writer in a MAX_MESSAGE buffer, then base64-encoded after "NTLM ". The DES, MD4 and MD5
// helpers defined after the namespace build the responses.
size_t proxy_ntlm_value(const proxy_account* acct, const proxy_challenge* ch, int version,
                        const proxy_auth_inputs* in, char* out, size_t size);
bool proxy_ntlm_lacks_target_info(const proxy_challenge* ch);

namespace {

constexpr uint8_t SIGNATURE[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr uint32_t TYPE_NEGOTIATE = 1;
constexpr uint32_t TYPE_CHALLENGE = 2;
constexpr uint32_t TYPE_AUTHENTICATE = 3;
constexpr uint8_t FLAGS_V2[4] = {0x05, 0xB2, 0x08, 0xA2};
// Version 1 asks for extended session security: its answer then mixes a
// client challenge in, so a proxy cannot pick what the password hash
// encrypts.
constexpr uint8_t FLAGS_V1[4] = {0x07, 0xB2, 0x08, 0x00};
// Bits of the challenge's little-endian flags word; a version 1 answer sets the first and clears
// the second (see authenticate).
constexpr uint32_t FLAG_EXTENDED_SECURITY = 1u << 19;
constexpr uint32_t FLAG_LM_KEY = 1u << 7;
constexpr uint32_t FLAG_TARGET_INFO = 1u << 23;
// The challenge header up to the end of the target-information field: 8 signature + 4 type + 8
// target name + 4 flags + 8 server challenge + 8 reserved + 8 info field = 48.
constexpr size_t CHALLENGE_MIN = 48;
// Where the authenticate payload starts: 8 signature + 4 type + six 8-byte fields + 4 flags = 64.
constexpr size_t AUTH_HEADER = 64;
// Bounds both the decoded challenge and the built message; a challenge token that decodes to more
// than this makes base64_decode fail.
constexpr size_t MAX_MESSAGE = 1024;

// info points into the buffer the challenge was decoded into and is valid only while that buffer
// lives.
struct challenge_msg {
    uint32_t flags;
    uint8_t server[8];
    const uint8_t* info;
    size_t info_len;
};

// A decoded challenge: false when it is short, not a challenge, or the
// target information its flags announce lies outside it. A challenge that
// lies is a failed challenge, never a reason to answer with a weaker
// version. Without the target-information flag the fields are not read
// (older proxies send a shorter header there).
bool read_challenge(const uint8_t* m, size_t n, challenge_msg* out) {
    if (n < CHALLENGE_MIN) return false;
    ks_reader r(m, n);
    const uint8_t* sig = r.bytes(8);
    if (!sig || memcmp(sig, SIGNATURE, 8) != 0 || r.le32() != TYPE_CHALLENGE) return false;
    r.skip(8);  // target name
    out->flags = r.le32();
    // r.bytes is not checked for null here: the length check at the top already puts these 8 bytes
    // inside m.
    memcpy(out->server, r.bytes(8), 8);
    r.skip(8);  // reserved
    uint16_t info_len = r.le16();
    // The field's second length is read only to move past it.
    r.le16();
    uint32_t info_off = r.le32();
    // A single check of r.bad covers every read above.
    if (r.bad) return false;
    out->info = nullptr;
    out->info_len = 0;
    // Success with no target information; a version 2 answer then fails in responses.
    if (!info_len || !(out->flags & FLAG_TARGET_INFO)) return true;
    // Written as info_len > n - info_off so the sum cannot overflow; an offset below 48 would
    // overlap the header. With n = 100 and offset 48, a length of 60 fails because 60 > 52.
    if (info_off < CHALLENGE_MIN || info_off > n || info_len > n - info_off) return false;
    out->info = m + info_off;
    out->info_len = info_len;
    return true;
}

// A field's length, length and offset.
void field(ks_writer& w, size_t len, size_t off) {
    // Length and maximum length, both cut to 16 bits.
    w.le16(uint16_t(len));
    w.le16(uint16_t(len));
    w.le32(uint32_t(off));
}

size_t to_utf16(const char* text, uint8_t* out, size_t size) {
    size_t n = 0;
    proxy_auth_to_utf16(text, out, size, &n);
    return n;
}

// Header of 32 bytes, then the workstation and the domain in their 8-bit form. The domain's field
// comes first but its data comes last: with "PC1" and "CORP" the domain field is length 4 at
// offset 35, the workstation field length 3 at offset 32.
size_t negotiate(const char* ws, const char* dom, int version, uint8_t* out, size_t size) {
    ks_writer w(out, size);
    size_t wl = strlen(ws), dl = strlen(dom);
    w.bytes(SIGNATURE, 8);
    w.le32(TYPE_NEGOTIATE);
    w.bytes(version == 2 ? FLAGS_V2 : FLAGS_V1, 4);
    field(w, dl, 32 + wl);
    field(w, wl, 32);
    w.bytes(ws, wl);
    w.bytes(dom, dl);
    return w.bad ? 0 : w.len();
}

// The two responses of the version asked for: false when version 2 cannot
// be answered (no target information).
bool responses(const proxy_account* a, const char* dom, const challenge_msg& ch, int version,
               const proxy_auth_inputs* in, uint8_t lm[24], uint8_t* nt, size_t* nt_len, size_t nt_size) {
    // Version 2: the NT response is an HMAC over server challenge and blob, followed by the blob;
    // the LM response is an HMAC over server and client challenges, followed by the client
    // challenge, making 24 bytes.
    if (version == 2) {
        if (!ch.info) return false;
        uint8_t key[16], blob[600];
        ntlm_v2_key(a->user, dom, a->password, key);
        size_t bl = ntlm_v2_blob(in->time, in->client, ch.info, ch.info_len, blob, sizeof blob);
        // The blob has 32 fixed bytes around the target information, so with a 600-byte buffer any
        // target information longer than 568 bytes fails here.
        if (!bl) return false;
        *nt_len = ntlm_v2_response(key, ch.server, blob, bl, nt, nt_size);
        proxy_auth_hmac_md5(key, 16, {{ch.server, 8}, {in->client, 8}}, lm);
        memcpy(lm + 16, in->client, 8);
        memset(key, 0, sizeof key);
        return *nt_len != 0;
    }
    // Version 1 only with extended session security and no LAN Manager
    // answer: the client bytes and zeroes stand in its place.
    memcpy(lm, in->client, 8);
    memset(lm + 8, 0, 16);
    ntlm_v1_ess_response(a->password, ch.server, in->client, nt);
    *nt_len = 24;
    return true;
}

size_t authenticate(const proxy_account* a, const char* ws, const char* dom, const challenge_msg& ch, int version,
                    const proxy_auth_inputs* in, uint8_t* out, size_t size) {
    // nt holds the 16-byte HMAC plus a blob of up to 600 bytes; names longer than their UTF-16
    // buffers are cut to what to_utf16 fits.
    uint8_t lm[24], nt[640], d16[256], u16[256], w16[128];
    size_t nt_len = 0;
    if (!responses(a, dom, ch, version, in, lm, nt, &nt_len, sizeof nt)) return 0;
    size_t dl = to_utf16(dom, d16, sizeof d16), ul = to_utf16(a->user, u16, sizeof u16),
           wl = to_utf16(ws, w16, sizeof w16);
    // The header lists LM, NT, domain, user, workstation and an empty session key, while the
    // payload is ordered domain, user, workstation, LM, NT. With dl = 8, ul = 10 and wl = 6, LM
    // sits at 88 and NT at 112.
    size_t at = AUTH_HEADER;
    ks_writer w(out, size);
    w.bytes(SIGNATURE, 8);
    w.le32(TYPE_AUTHENTICATE);
    field(w, 24, at + dl + ul + wl);
    field(w, nt_len, at + dl + ul + wl + 24);
    field(w, dl, at);
    field(w, ul, at + dl);
    field(w, wl, at + dl + ul);
    field(w, 0, at + dl + ul + wl + 24 + nt_len);
    // Version 2 echoes the challenge's flags; version 1 forces extended security and drops the LM
    // key bit to match the responses it sends.
    w.le32(version == 1 ? (ch.flags | FLAG_EXTENDED_SECURITY) & ~FLAG_LM_KEY : ch.flags);
    w.bytes(d16, dl);
    w.bytes(u16, ul);
    w.bytes(w16, wl);
    w.bytes(lm, 24);
    w.bytes(nt, nt_len);
    return w.bad ? 0 : w.len();
}

}  // namespace

// Spreads 56 key bits over 8 bytes, 7 to a byte in the high bits with the low bit left 0; out[1],
// for example, is in[0] << 7 combined with in[1] >> 1.
void proxy_auth_des_key(const uint8_t in[7], uint8_t out[8]) {
    out[0] = uint8_t(in[0] & 0xFE);
    for (int i = 1; i < 7; i++) out[i] = uint8_t((in[i - 1] << (8 - i) | in[i] >> i) & 0xFE);
    out[7] = uint8_t(in[6] << 1);
}

void ntlm_nt_hash(const char* password, uint8_t out[16]) {
    uint8_t u16[512];
    // The password is cut to what fits in 512 bytes of UTF-16 before hashing.
    size_t n = to_utf16(password, u16, sizeof u16);
    md4_ctx c;
    md4_init(&c);
    md4_update(&c, u16, n);
    md4_final(out, &c);
    memset(u16, 0, sizeof u16);
}

void ntlm_lm_hash(const char* password, uint8_t out[16]) {
    static const uint8_t magic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
    char text[256];
    // The upper-cased password's first 14 bytes, zero-padded, give two 7-byte DES keys; each
    // encrypts the same 8 constant bytes into one half of the hash.
    proxy_auth_to_utf8(password, text, sizeof text);
    proxy_auth_upper(text);
    uint8_t key14[14] = {};
    memcpy(key14, text, strnlen(text, 14));
    for (int half = 0; half < 2; half++) {
        uint8_t k[8];
        des_schedule ks;
        proxy_auth_des_key(key14 + 7 * half, k);
        des_set_key(k, &ks);
        des_encrypt_block(magic, out + 8 * half, &ks);
    }
    memset(text, 0, sizeof text);
    memset(key14, 0, sizeof key14);
}

void ntlm_des_response(const uint8_t hash[16], const uint8_t challenge[8], uint8_t out[24]) {
    // The 16-byte hash padded with 5 zero bytes makes three 7-byte keys, each encrypting the
    // challenge into 8 of the 24 output bytes.
    uint8_t key21[21] = {};
    memcpy(key21, hash, 16);
    for (int i = 0; i < 3; i++) {
        uint8_t k[8];
        des_schedule ks;
        proxy_auth_des_key(key21 + 7 * i, k);
        des_set_key(k, &ks);
        des_encrypt_block(challenge, out + 8 * i, &ks);
    }
}

void ntlm_v1_ess_response(const char* password, const uint8_t server[8], const uint8_t client[8], uint8_t out[24]) {
    uint8_t d[16], h[16];
    // The challenge actually encrypted is the first 8 bytes of MD5 over server and client
    // challenges.
    proxy_auth_md5_list({{server, 8}, {client, 8}}, d);
    ntlm_nt_hash(password, h);
    ntlm_des_response(h, d, out);
    memset(h, 0, sizeof h);
}

void ntlm_v2_key(const char* user, const char* domain, const char* password, uint8_t out[16]) {
    char u[256];
    // Only the user is upper-cased here; it may fill at most 512 bytes of UTF-16, and the domain
    // gets the rest of text.
    snprintf(u, sizeof u, "%s", user);
    proxy_auth_upper(u);
    uint8_t text[1024], nt[16];
    size_t n = to_utf16(u, text, 512);
    n += to_utf16(domain, text + n, sizeof text - n);
    ntlm_nt_hash(password, nt);
    proxy_auth_hmac_md5(nt, 16, {{text, n}}, out);
    memset(nt, 0, sizeof nt);
}

size_t ntlm_v2_blob(uint64_t time, const uint8_t client[8], const uint8_t* info, size_t info_len, uint8_t* out,
                    size_t size) {
    ks_writer w(out, size);
    w.u8(1);
    w.u8(1);
    w.zeroes(6);
    // The 64-bit time is written as two little-endian halves, low half first.
    w.le32(uint32_t(time));
    w.le32(uint32_t(time >> 32));
    w.bytes(client, 8);
    w.zeroes(4);
    w.bytes(info, info_len);
    w.zeroes(4);
    return w.bad ? 0 : w.len();
}

size_t ntlm_v2_response(const uint8_t key[16], const uint8_t challenge[8], const uint8_t* blob, size_t blob_len,
                        uint8_t* out, size_t size) {
    // Both the 16-byte HMAC and the blob must fit before anything is written.
    if (size < 16 || blob_len > size - 16) return 0;
    proxy_auth_hmac_md5(key, 16, {{challenge, 8}, {blob, blob_len}}, out);
    memcpy(out + 16, blob, blob_len);
    return 16 + blob_len;
}

size_t proxy_ntlm_value(const proxy_account* a, const proxy_challenge* pc, int version, const proxy_auth_inputs* in,
                        char* out, size_t size) {
    char ws[64], dom[128];
    snprintf(ws, sizeof ws, "%s", a->workstation);
    snprintf(dom, sizeof dom, "%s", a->domain);
    proxy_auth_upper(ws);
    proxy_auth_upper(dom);
    uint8_t msg[MAX_MESSAGE];
    size_t n;
    if (!pc->ntlm[0]) {
        n = negotiate(ws, dom, version, msg, sizeof msg);
    } else {
        uint8_t raw[MAX_MESSAGE];
        long k = base64_decode(pc->ntlm, strlen(pc->ntlm), raw, sizeof raw);
        challenge_msg ch;
        // A token that does not decode, or a challenge that fails read_challenge, yields 0 rather
        // than any other answer.
        if (k < 0 || !read_challenge(raw, size_t(k), &ch)) return 0;
        n = authenticate(a, ws, dom, ch, version, in, msg, sizeof msg);
    }
    // Six bytes at least: the five of "NTLM " and room for the encoding, which base64_encode still
    // checks.
    if (!n || size < 6) return 0;
    memcpy(out, "NTLM ", 5);
    size_t k = base64_encode(msg, n, out + 5, size - 5);
    return k ? k + 5 : 0;
}

bool proxy_ntlm_lacks_target_info(const proxy_challenge* pc) {
    uint8_t raw[MAX_MESSAGE];
    long k = base64_decode(pc->ntlm, strlen(pc->ntlm), raw, sizeof raw);
    challenge_msg ch;
    // True only for a well-formed challenge without target information; a malformed one gives
    // false.
    return k >= 0 && read_challenge(raw, size_t(k), &ch) && !ch.info;
}
