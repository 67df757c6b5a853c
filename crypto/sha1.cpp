// SHA-1 (FIPS 180-4).
#include "crypto/hash.h"
#include "crypto/impl.h"

void sha1_blocks_portable(uint32_t st[5], const uint8_t* p, size_t blocks) {
    for (; blocks--; p += 64) {
        uint32_t w[80];
        for (int i = 0; i < 16; i++) w[i] = load_be32(p + 4 * i);
        for (int i = 16; i < 80; i++) w[i] = rotl32(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4];
        // One loop per round function, so no branch sits in the rounds.
#define SHA1_ROUND(f, k)                                  \
    {                                                     \
        uint32_t t = rotl32(a, 5) + (f) + e + (k) + w[i]; \
        e = d;                                            \
        d = c;                                            \
        c = rotl32(b, 30);                                \
        b = a;                                            \
        a = t;                                            \
    }
        int i = 0;
#pragma GCC unroll 20
        for (; i < 20; i++) SHA1_ROUND(d ^ (b & (c ^ d)), 0x5a827999u)
#pragma GCC unroll 20
        for (; i < 40; i++) SHA1_ROUND(b ^ c ^ d, 0x6ed9eba1u)
#pragma GCC unroll 20
        for (; i < 60; i++) SHA1_ROUND((b & c) | (d & (b | c)), 0x8f1bbcdcu)
#pragma GCC unroll 20
        for (; i < 80; i++) SHA1_ROUND(b ^ c ^ d, 0xca62c1d6u)
#undef SHA1_ROUND
        st[0] += a;
        st[1] += b;
        st[2] += c;
        st[3] += d;
        st[4] += e;
    }
}

void sha1_init(sha1_ctx* c) {
    c->state[0] = 0x67452301u;
    c->state[1] = 0xefcdab89u;
    c->state[2] = 0x98badcfeu;
    c->state[3] = 0x10325476u;
    c->state[4] = 0xc3d2e1f0u;
    c->count = 0;
}

void sha1_update(sha1_ctx* c, const void* data, size_t len) {
    digest_absorb(c->state, c->buf, &c->count, 64, data, len, crypto_active()->sha1_blocks);
}

void sha1_final(uint8_t out[20], sha1_ctx* c) {
    uint64_t bits = c->count * 8;
    static const uint8_t pad[64] = {0x80};
    size_t have = size_t(c->count % 64);
    sha1_update(c, pad, have < 56 ? 56 - have : 120 - have);
    uint8_t len[8];
    store_be64(len, bits);
    sha1_update(c, len, 8);
    for (int i = 0; i < 5; i++) store_be32(out + 4 * i, c->state[i]);
    secure_zero(c->buf, sizeof c->buf);
    c->count = 0;
}
