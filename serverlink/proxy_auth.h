// Web-proxy authentication: the proxy account, and the Proxy-Authorization
// value for the schemes a 407 answer offers: Digest first, then NTLM
// (version 2, then version 1), then Basic.
//
// Pure functions: the random bytes and the clock come in through
// proxy_auth_inputs, so that answers can be checked against known vectors.
// Nothing here logs a password.
//
// Not here: NTLM signing, sealing and session keys, Digest "auth-int",
// Negotiate/Kerberos.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "serverlink/proxy_http.h"

// Authentication stages, kept in the connection's state byte while the
// proxy preamble runs.
enum : uint8_t {
    PROXY_ST_PLAIN = 2,
    PROXY_ST_DIGEST = 3,
    PROXY_ST_NTLM2_NEGOTIATE = 4,
    PROXY_ST_NTLM2_AUTH = 5,
    PROXY_ST_NTLM_NEGOTIATE = 6,
    PROXY_ST_NTLM_AUTH = 7,
    PROXY_ST_BASIC = 8,
};

// The account text "workstation:domain\user", "user@domain" and the like,
// taken apart; a part "#" counts as empty, as does the password "#".
struct proxy_account {
    char whole[256];  // the user text for Basic and Digest
    char workstation[64];
    char domain[128];
    char user[128];
    char password[256];
    bool basic_allowed;  // false: the proxy was never named by the user
};
void proxy_account_parse(const char* user_text, const char* password, const char* default_workstation,
                         proxy_account* out);

// Small helpers of the schemes.
//
// Lower-case hexadecimal of n bytes (out holds 2n + 1).
void proxy_auth_hex(const uint8_t* p, size_t n, char* out);
// One piece of what MD5 or HMAC-MD5 runs over: a text, or bytes.
struct proxy_auth_piece {
    const void* data;
    size_t len;
    proxy_auth_piece(const char* text) : data(text), len(strlen(text)) {}
    proxy_auth_piece(const void* bytes, size_t n) : data(bytes), len(n) {}
};
// MD5 over the pieces in order.
void proxy_auth_md5_list(std::initializer_list<proxy_auth_piece> pieces, uint8_t out[16]);
// HMAC-MD5 over the pieces in order; a key longer than 64 bytes is hashed
// first.
void proxy_auth_hmac_md5(const void* key, size_t key_len, std::initializer_list<proxy_auth_piece> pieces,
                         uint8_t out[16]);
// ASCII letters only, in place; other bytes are left as they are.
void proxy_auth_upper(char* text);
void proxy_auth_lower(char* text);
// The text with its "&#N;" references turned into UTF-8 (a code point
// above 0x10FFFF as '?'); out always holds the text, cut to size. Returns
// how many references were turned, 0 when none (the text as given).
int proxy_auth_to_utf8(const char* text, char* out, size_t size);
// The same as UTF-16LE (the rest of the text read as UTF-8, a byte that is
// not as Latin-1), its length in bytes in *len.
int proxy_auth_to_utf16(const char* text, uint8_t* out, size_t size, size_t* len);
// 7 bytes spread over the 8 bytes of a DES key, 7 bits each (the low bit,
// DES's parity bit, is left clear).
void proxy_auth_des_key(const uint8_t in[7], uint8_t out[8]);

// Digest nonce counts (nc): how many requests each recent nonce has
// answered, counted per use of that nonce, a new nonce starting at 1.
struct proxy_nonce_counts {
    static constexpr int SLOTS = 8;
    char nonce[SLOTS][256];
    uint32_t count[SLOTS];
    uint32_t used[SLOTS];  // when the slot was last used, to reuse the oldest
    uint32_t clock;
};
// Counts one use of nonce: its count (1 without a table).
uint32_t proxy_nonce_use(proxy_nonce_counts* t, const char* nonce);

// What an authorization needs from outside.
struct proxy_auth_inputs {
    uint8_t client[8];            // NTLM client challenge
    uint8_t cnonce[16];           // Digest client nonce
    proxy_nonce_counts* nonces;   // Digest nonce counts
    uint64_t time;                // NTLMv2: 100-ns units since 1601
};
// Fresh random bytes, this thread's nonce counts, and now.
void proxy_auth_inputs_fill(proxy_auth_inputs* in);

// The Proxy-Authorization value for the answer's schemes at the given
// stage, for a CONNECT to uri ("host:port"): its length (out
// NUL-terminated) with *stage set to the new stage, or 0 when none applies.
// *why gets a text to log when a scheme had to be passed over.
size_t proxy_auth_build(const proxy_account* acct, const proxy_answer* answer, const char* uri, int* stage,
                        const proxy_auth_inputs* in, char* out, size_t size, const char** why);

// NTLM pieces, exposed for the known-answer tests.
void ntlm_nt_hash(const char* password, uint8_t out[16]);
void ntlm_lm_hash(const char* password, uint8_t out[16]);
// Three DES encryptions of the challenge with the thirds of hash + 5 zeroes.
void ntlm_des_response(const uint8_t hash[16], const uint8_t challenge[8], uint8_t out[24]);
// Version 1 with extended session security: the DES response of the NT
// hash to the first 8 bytes of MD5(server challenge + client challenge).
void ntlm_v1_ess_response(const char* password, const uint8_t server[8], const uint8_t client[8], uint8_t out[24]);
void ntlm_v2_key(const char* user, const char* domain, const char* password, uint8_t out[16]);
// HMAC-MD5(key, challenge + blob) followed by the blob: its length.
size_t ntlm_v2_response(const uint8_t key[16], const uint8_t challenge[8], const uint8_t* blob, size_t blob_len,
                        uint8_t* out, size_t size);
// The version 2 blob: 0x0101, zeroes, time, client bytes, zeroes, target
// information, zeroes. Its length, 0 when it does not fit.
size_t ntlm_v2_blob(uint64_t time, const uint8_t client[8], const uint8_t* info, size_t info_len, uint8_t* out,
                    size_t size);
