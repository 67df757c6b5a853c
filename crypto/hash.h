// Message digests (MD4, MD5, SHA-1, SHA-256, SHA-384, SHA-512), HMAC over
// MD5, SHA-1 and SHA-256, and single-block DES encryption.
//
// Contexts are flat records owned by the caller, with no pointers inside:
// copying one by value forks a running digest (the TLS Finished message
// finishes a copy while the handshake hash keeps running). Nothing here
// allocates, logs or keeps global state beyond the once-chosen table of
// compression functions (hardware SHA where the CPU has it).
//
// Every final step takes the output first and the context second. Updates
// take any length, zero included.
//
// Not here: DES decryption in any mode, triple DES, SHA-224, HMAC over
// SHA-384/512 (nothing in the program needs them).
#pragma once
#include <cstddef>
#include <cstdint>

struct md4_ctx {
    uint32_t state[4];
    uint64_t count;  // bytes absorbed
    uint8_t buf[64];
};
struct md5_ctx {
    uint32_t state[4];
    uint64_t count;
    uint8_t buf[64];
};
struct sha1_ctx {
    uint32_t state[5];
    uint64_t count;
    uint8_t buf[64];
};
struct sha256_ctx {
    uint32_t state[8];
    uint64_t count;
    uint8_t buf[64];
};
// Also SHA-384. Lengths are counted in one 64-bit byte counter; the high half
// of the 128-bit length field of the padding is always zero.
struct sha512_ctx {
    uint64_t state[8];
    uint64_t count;
    uint8_t buf[128];
};

enum : size_t {
    MD4_SIZE = 16,
    MD5_SIZE = 16,
    SHA1_SIZE = 20,
    SHA256_SIZE = 32,
    SHA384_SIZE = 48,
    SHA512_SIZE = 64,
};

void md4_init(md4_ctx* c);
void md4_update(md4_ctx* c, const void* data, size_t len);
void md4_final(uint8_t out[16], md4_ctx* c);  // wipes the whole context

void md5_init(md5_ctx* c);
void md5_update(md5_ctx* c, const void* data, size_t len);
void md5_final(uint8_t out[16], md5_ctx* c);

void sha1_init(sha1_ctx* c);
void sha1_update(sha1_ctx* c, const void* data, size_t len);
void sha1_final(uint8_t out[20], sha1_ctx* c);  // clears buffer and counters

void sha256_init(sha256_ctx* c);
void sha256_update(sha256_ctx* c, const void* data, size_t len);
void sha256_final(uint8_t out[32], sha256_ctx* c);

// The final steps turn the state big-endian in place: the context is spent.
// sha512_final accepts a null out.
void sha512_init(sha512_ctx* c);
void sha512_update(sha512_ctx* c, const void* data, size_t len);
void sha512_final(uint8_t out[64], sha512_ctx* c);
void sha384_init(sha512_ctx* c);
void sha384_update(sha512_ctx* c, const void* data, size_t len);
void sha384_final(uint8_t out[48], sha512_ctx* c);

// One part of a message for the part-list forms of HMAC; a part with a null
// pointer or a zero length is skipped.
struct hmac_part {
    const void* data;
    size_t len;
};

// (message, length, key, key length, out) and (parts, count, key, key length,
// out). The output must not overlap a part. Keys longer than the 64-byte
// block are hashed first (RFC 2104); the program's own keys are at most 48.
void hmac_md5(const void* data, size_t len, const void* key, size_t key_len, uint8_t* out);
void hmac_sha1(const void* data, size_t len, const void* key, size_t key_len, uint8_t* out);
void hmac_sha256(const void* data, size_t len, const void* key, size_t key_len, uint8_t* out);
void hmac_md5_v(const hmac_part* parts, size_t count, const void* key, size_t key_len, uint8_t* out);
void hmac_sha1_v(const hmac_part* parts, size_t count, const void* key, size_t key_len, uint8_t* out);
void hmac_sha256_v(const hmac_part* parts, size_t count, const void* key, size_t key_len, uint8_t* out);

// HMAC with the key's two pad blocks already absorbed, for a key that MACs
// many messages (record protection): each message then costs only its own
// blocks and the outer one. The same bytes as the forms above.
struct hmac_sha1_key {
    sha1_ctx inner, outer;
};
struct hmac_sha256_key {
    sha256_ctx inner, outer;
};
void hmac_sha1_key_init(hmac_sha1_key* k, const void* key, size_t key_len);
void hmac_sha256_key_init(hmac_sha256_key* k, const void* key, size_t key_len);
void hmac_sha1_keyed_v(const hmac_sha1_key* k, const hmac_part* parts, size_t count, uint8_t out[20]);
void hmac_sha256_keyed_v(const hmac_sha256_key* k, const hmac_part* parts, size_t count, uint8_t out[32]);

// DES (FIPS 46), one 64-bit block. The schedule is sixteen round keys of two
// words each, packed for the table-driven round function (128 bytes).
struct des_schedule {
    uint32_t k[32];
};
// Direction 1 builds the decryption schedule (round keys reversed); any
// other value the encryption schedule. Parity bits are ignored.
void des_key_schedule(const uint8_t key[8], int direction, des_schedule* ks);
void des_set_key(const uint8_t key[8], des_schedule* ks);
// Repacks sixteen raw 48-bit round keys (two words each: the left and right
// 24 bits) into the layout of the round function.
void des_cook_key(const uint32_t raw[32], des_schedule* ks);
void des_encrypt_block(const uint8_t in[8], uint8_t out[8], const des_schedule* ks);
// The bare transform on two 32-bit words (big-endian halves of the block).
void des_block(uint32_t words[2], const des_schedule* ks);
