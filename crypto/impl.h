// Inside the crypto library: the tables of block functions that are chosen
// once at run time by CPU features (portable C++ or AES-NI / SHA-NI), and the
// byte-order helpers the primitives share. Tests and benchmarks may switch to
// the portable table to compare the two; nothing else should.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

struct aes_schedule;

constexpr int SHA1_PIECES = 3;
// Up to three runs of whole 64-byte blocks hashed one after the other.
struct sha1_pieces {
    const uint8_t* data[SHA1_PIECES];
    size_t blocks[SHA1_PIECES];
};

struct crypto_impl {
    const char* name;
    // `blocks` whole 64-byte blocks into the state.
    void (*sha1_blocks)(uint32_t state[5], const uint8_t* data, size_t blocks);
    void (*sha256_blocks)(uint32_t state[8], const uint8_t* data, size_t blocks);
    // One block; the schedule is known to be ready.
    void (*aes_encrypt)(const aes_schedule* s, const uint8_t in[16], uint8_t out[16]);
    void (*aes_decrypt)(const aes_schedule* s, const uint8_t in[16], uint8_t out[16]);
    // CBC over `blocks` whole blocks, `iv` updated to the last ciphertext
    // block. In and out may be the same buffer.
    void (*aes_cbc_encrypt)(const aes_schedule* s, uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t blocks);
    void (*aes_cbc_decrypt)(const aes_schedule* s, uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t blocks);
    // A TLS record's MAC-then-encrypt in one pass: CBC in place over `blocks`
    // blocks of `data`, the first `before_mac` of them while the HMAC-SHA1's
    // inner hash runs on from `inner` over the pieces (whole 64-byte blocks,
    // padding included), so that the two serial chains overlap; then the
    // outer hash from `outer` writes the MAC at `mac`, inside the later
    // blocks, and those are enciphered. Hash block i is read before cipher
    // blocks 4i .. 4i+3 are written, so pieces may lie in `data` a little
    // ahead of the cipher.
    void (*tls_seal_sha1)(const aes_schedule* s, uint8_t iv[16], uint8_t* data, size_t blocks, size_t before_mac,
                          const uint32_t inner[5], const sha1_pieces& hash, const uint32_t outer[5], uint8_t* mac);
};

const crypto_impl* crypto_active();
// Portable table when `portable` is true, else the best the CPU offers.
void crypto_use_portable(bool portable);
extern const crypto_impl crypto_portable_impl;
// Null when the CPU lacks the instructions.
const crypto_impl* crypto_hw_impl();

// Montgomery products of the big-integer code: the MULX/ADX rows unless
// this is set (tests compare both).
extern bool mont_force_portable;

// Portable block functions (also the fallback pieces of the hardware table).
void sha1_blocks_portable(uint32_t state[5], const uint8_t* data, size_t blocks);
void sha256_blocks_portable(uint32_t state[8], const uint8_t* data, size_t blocks);
void aes_encrypt_portable(const aes_schedule* s, const uint8_t in[16], uint8_t out[16]);
void aes_decrypt_portable(const aes_schedule* s, const uint8_t in[16], uint8_t out[16]);
void aes_cbc_encrypt_portable(const aes_schedule* s, uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t blocks);
void aes_cbc_decrypt_portable(const aes_schedule* s, uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t blocks);
// The hash and then the cipher, on the active table's pieces.
void tls_seal_sha1_serial(const aes_schedule* s, uint8_t iv[16], uint8_t* data, size_t blocks, size_t before_mac,
                          const uint32_t inner[5], const sha1_pieces& hash, const uint32_t outer[5], uint8_t* mac);

inline uint32_t load_be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void store_be32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline uint64_t load_be64(const uint8_t* p) { return uint64_t(load_be32(p)) << 32 | load_be32(p + 4); }
inline void store_be64(uint8_t* p, uint64_t v) {
    store_be32(p, uint32_t(v >> 32));
    store_be32(p + 4, uint32_t(v));
}
inline uint32_t load_le32(const uint8_t* p) {
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}
inline void store_le32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline uint32_t rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint64_t rotr64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Wipes memory in a way the compiler keeps.
inline void secure_zero(void* p, size_t n) {
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    while (n--) *v++ = 0;
}

// Shared buffering of the 64-byte-block digests: feeds whole blocks to
// `blocks`, keeps the tail in `buf`.
template <typename State, typename Fn>
inline void digest_absorb(State* state, uint8_t* buf, uint64_t* count, size_t block, const void* data, size_t len,
                          Fn blocks) {
    if (len == 0) return;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t have = size_t(*count % block);
    *count += len;
    if (have) {
        size_t take = block - have < len ? block - have : len;
        memcpy(buf + have, p, take);
        p += take;
        len -= take;
        if (have + take < block) return;
        blocks(state, buf, 1);
    }
    if (len >= block) {
        blocks(state, p, len / block);
        p += len / block * block;
        len %= block;
    }
    if (len) memcpy(buf, p, len);
}
