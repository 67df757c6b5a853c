// SHA-1 (FIPS 180-4).
#include "crypto/hash.h"
#include "crypto/impl.h"

// Rounds with rotating variable roles and a 16-word rolling schedule, so
// the state stays in registers.
#define SHA1_W(i) (w[(i) & 15] = rotl32(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i) & 15], 1))
// Adds rotl(a,5), f, the round constant and the message word into e, and rotates b by 30. The
// variables are not shifted after each round; callers pass them in rotated roles instead, so the
// names return to their starting roles every five rounds, and every round loop steps by 5.
#define SHA1_R(a, b, c, d, e, f, k, x)        \
    do {                                      \
        e += rotl32(a, 5) + (f) + (k) + (x);  \
        b = rotl32(b, 30);                    \
    } while (0)
// Choose: each bit comes from c where b has a 1, else from d, written with one fewer operation
// than (b & c) | (~b & d).
#define SHA1_F1(b, c, d) (d ^ (b & (c ^ d)))
#define SHA1_F2(b, c, d) (b ^ c ^ d)
// Majority: each bit is set when at least two of b, c and d have it.
#define SHA1_F3(b, c, d) ((b & c) | (d & (b | c)))

// Hashes `blocks` whole 64-byte blocks into st in place; zero blocks leaves st unchanged. Words
// are read big-endian.
void sha1_blocks_portable(uint32_t st[5], const uint8_t* p, size_t blocks) {
    for (; blocks--; p += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; i++) w[i] = load_be32(p + 4 * i);
        uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4];
        int i = 0;
        // Rounds 0 to 14 use the loaded words directly; the loop runs for i = 0, 5 and 10 and
        // leaves i at 15.
        for (; i < 15; i += 5) {
            SHA1_R(a, b, c, d, e, SHA1_F1(b, c, d), 0x5a827999u, w[i]);
            SHA1_R(e, a, b, c, d, SHA1_F1(a, b, c), 0x5a827999u, w[i + 1]);
            SHA1_R(d, e, a, b, c, SHA1_F1(e, a, b), 0x5a827999u, w[i + 2]);
            SHA1_R(c, d, e, a, b, SHA1_F1(d, e, a), 0x5a827999u, w[i + 3]);
            SHA1_R(b, c, d, e, a, SHA1_F1(c, d, e), 0x5a827999u, w[i + 4]);
        }
        // Round 15 is the last raw word. From round 16 SHA1_W overwrites w[i & 15], whose old word
        // i - 16 is read there for the last time. For i = 16 it reads slots 13, 8, 2 and 0 and
        // writes slot 0.
        SHA1_R(a, b, c, d, e, SHA1_F1(b, c, d), 0x5a827999u, w[15]);
        SHA1_R(e, a, b, c, d, SHA1_F1(a, b, c), 0x5a827999u, SHA1_W(16));
        SHA1_R(d, e, a, b, c, SHA1_F1(e, a, b), 0x5a827999u, SHA1_W(17));
        SHA1_R(c, d, e, a, b, SHA1_F1(d, e, a), 0x5a827999u, SHA1_W(18));
        SHA1_R(b, c, d, e, a, SHA1_F1(c, d, e), 0x5a827999u, SHA1_W(19));
        // i is set to 20 explicitly, because the first loop left it at 15.
        for (i = 20; i < 40; i += 5) {
            SHA1_R(a, b, c, d, e, SHA1_F2(b, c, d), 0x6ed9eba1u, SHA1_W(i));
            SHA1_R(e, a, b, c, d, SHA1_F2(a, b, c), 0x6ed9eba1u, SHA1_W(i + 1));
            SHA1_R(d, e, a, b, c, SHA1_F2(e, a, b), 0x6ed9eba1u, SHA1_W(i + 2));
            SHA1_R(c, d, e, a, b, SHA1_F2(d, e, a), 0x6ed9eba1u, SHA1_W(i + 3));
            SHA1_R(b, c, d, e, a, SHA1_F2(c, d, e), 0x6ed9eba1u, SHA1_W(i + 4));
        }
        // Continues from i = 40, where the previous loop stopped.
        for (; i < 60; i += 5) {
            SHA1_R(a, b, c, d, e, SHA1_F3(b, c, d), 0x8f1bbcdcu, SHA1_W(i));
            SHA1_R(e, a, b, c, d, SHA1_F3(a, b, c), 0x8f1bbcdcu, SHA1_W(i + 1));
            SHA1_R(d, e, a, b, c, SHA1_F3(e, a, b), 0x8f1bbcdcu, SHA1_W(i + 2));
            SHA1_R(c, d, e, a, b, SHA1_F3(d, e, a), 0x8f1bbcdcu, SHA1_W(i + 3));
            SHA1_R(b, c, d, e, a, SHA1_F3(c, d, e), 0x8f1bbcdcu, SHA1_W(i + 4));
        }
        for (; i < 80; i += 5) {
            SHA1_R(a, b, c, d, e, SHA1_F2(b, c, d), 0xca62c1d6u, SHA1_W(i));
            SHA1_R(e, a, b, c, d, SHA1_F2(a, b, c), 0xca62c1d6u, SHA1_W(i + 1));
            SHA1_R(d, e, a, b, c, SHA1_F2(e, a, b), 0xca62c1d6u, SHA1_W(i + 2));
            SHA1_R(c, d, e, a, b, SHA1_F2(d, e, a), 0xca62c1d6u, SHA1_W(i + 3));
            SHA1_R(b, c, d, e, a, SHA1_F2(c, d, e), 0xca62c1d6u, SHA1_W(i + 4));
        }
        // Adds the block's result into the chaining state, modulo 2^32.
        st[0] += a;
        st[1] += b;
        st[2] += c;
        st[3] += d;
        st[4] += e;
    }
}
#undef SHA1_W
#undef SHA1_R
#undef SHA1_F1
#undef SHA1_F2
#undef SHA1_F3

void sha1_init(sha1_ctx* c) {
    c->state[0] = 0x67452301u;
    c->state[1] = 0xefcdab89u;
    c->state[2] = 0x98badcfeu;
    c->state[3] = 0x10325476u;
    c->state[4] = 0xc3d2e1f0u;
    // count is in bytes; sha1_final turns it into the length field in bits.
    c->count = 0;
}

// Buffering and block splitting happen in digest_absorb, with 64-byte blocks and the block
// function that crypto_active() supplies.
void sha1_update(sha1_ctx* c, const void* data, size_t len) {
    digest_absorb(c->state, c->buf, &c->count, 64, data, len, crypto_active()->sha1_blocks);
}

void sha1_final(uint8_t out[20], sha1_ctx* c) {
    // The bit length is taken first, because the padding updates below raise count.
    uint64_t bits = c->count * 8;
    static const uint8_t pad[64] = {0x80};
    size_t have = size_t(c->count % 64);
    // Pads so that 56 bytes stand in the last block before the 8-byte length. With have = 50, 6
    // bytes are added (0x80 and five zeros). With have = 60, 60 bytes are added, since (60 + 60) %
    // 64 = 56. The pad length ranges from 1 to 64, which fits pad.
    sha1_update(c, pad, have < 56 ? 56 - have : 120 - have);
    uint8_t len[8];
    store_be64(len, bits);
    sha1_update(c, len, 8);
    for (int i = 0; i < 5; i++) store_be32(out + 4 * i, c->state[i]);
    // Clears the buffered message bytes and the count. The state keeps the digest, so a new hash
    // starts with sha1_init.
    secure_zero(c->buf, sizeof c->buf);
    c->count = 0;
}
