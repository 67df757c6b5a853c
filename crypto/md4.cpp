// MD4 (RFC 1320). Only the NTLM password hash uses it.
#include "crypto/hash.h"
#include "crypto/impl.h"

namespace {

// Compresses each 64-byte block into st. It loads sixteen little-endian words, runs three rounds
// of sixteen steps, then adds the working values back into st. A zero block count leaves st
// unchanged.
void md4_blocks(uint32_t st[4], const uint8_t* p, size_t blocks) {
    for (; blocks--; p += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; i++) x[i] = load_le32(p + 4 * i);
        uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
#define F(x, y, z) (((x) & (y)) | (~(x) & (z)))
#define G(x, y, z) (((x) & (y)) | ((x) & (z)) | ((y) & (z)))
#define H(x, y, z) ((x) ^ (y) ^ (z))
#define R1(a, b, c, d, k, s) a = rotl32(a + F(b, c, d) + x[k], s)
#define R2(a, b, c, d, k, s) a = rotl32(a + G(b, c, d) + x[k] + 0x5a827999u, s)
#define R3(a, b, c, d, k, s) a = rotl32(a + H(b, c, d) + x[k] + 0x6ed9eba1u, s)
        // Round 1 takes the message words in order 0..15, four per pass, with shifts 3, 7, 11, 19.
        for (int i = 0; i < 16; i += 4) {
            R1(a, b, c, d, i, 3);
            R1(d, a, b, c, i + 1, 7);
            R1(c, d, a, b, i + 2, 11);
            R1(b, c, d, a, i + 3, 19);
        }
        // Round 2 takes words by column: for i = 1 the words are 1, 5, 9, 13.
        for (int i = 0; i < 4; i++) {
            R2(a, b, c, d, i, 3);
            R2(d, a, b, c, i + 4, 5);
            R2(c, d, a, b, i + 8, 9);
            R2(b, c, d, a, i + 12, 13);
        }
        // Starting words 0, 2, 1, 3 with offsets 0, 8, 4, 12 give the round 3 word order 0,8,4,12,
        // 2,10,6,14, 1,9,5,13, 3,11,7,15.
        static const int order[4] = {0, 2, 1, 3};
        for (int j = 0; j < 4; j++) {
            int i = order[j];
            R3(a, b, c, d, i, 3);
            R3(d, a, b, c, i + 8, 9);
            R3(c, d, a, b, i + 4, 11);
            R3(b, c, d, a, i + 12, 15);
        }
#undef F
#undef G
#undef H
#undef R1
#undef R2
#undef R3
        st[0] += a;
        st[1] += b;
        st[2] += c;
        st[3] += d;
    }
}

}  // namespace

void md4_init(md4_ctx* c) {
    c->state[0] = 0x67452301u;
    c->state[1] = 0xefcdab89u;
    c->state[2] = 0x98badcfeu;
    c->state[3] = 0x10325476u;
    c->count = 0;
}

void md4_update(md4_ctx* c, const void* data, size_t len) {
    digest_absorb(c->state, c->buf, &c->count, 64, data, len, md4_blocks);
}

// bits is taken before padding because the updates advance count. Padding is 0x80 then zeros, up
// to 56 mod 64, then the 8-byte little-endian bit length. have = 55 needs one byte, while have =
// 56 needs 64 bytes and so a whole extra block.
void md4_final(uint8_t out[16], md4_ctx* c) {
    uint64_t bits = c->count * 8;
    static const uint8_t pad[64] = {0x80};
    size_t have = size_t(c->count % 64);
    md4_update(c, pad, have < 56 ? 56 - have : 120 - have);
    uint8_t len[8];
    for (int i = 0; i < 8; i++) len[i] = uint8_t(bits >> (8 * i));
    md4_update(c, len, 8);
    for (int i = 0; i < 4; i++) store_le32(out + 4 * i, c->state[i]);
    secure_zero(c, sizeof *c);
}
