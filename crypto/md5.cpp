// MD5 (RFC 1321).
#include "crypto/hash.h"
#include "crypto/impl.h"

namespace {

// Sine table and per-round shifts of RFC 1321.
const uint32_t K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Same shape as MD4 with four rounds. Each step adds a round function, message word x[k] and table
// constant K[i], rotates, then adds the next state word b.
void md5_blocks(uint32_t st[4], const uint8_t* p, size_t blocks) {
    for (; blocks--; p += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; i++) x[i] = load_le32(p + 4 * i);
        uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
#define STEP(f, a, b, c, d, k, s, i) a = b + rotl32(a + (f) + x[k] + K[i], s)
        for (int i = 0; i < 16; i += 4) {
            // d ^ (b & (c ^ d)) selects c where b is set and d elsewhere, equal to (b & c) | (~b &
            // d) with one fewer operation.
            STEP((d ^ (b & (c ^ d))), a, b, c, d, i, 7, i);
            STEP((c ^ (a & (b ^ c))), d, a, b, c, i + 1, 12, i + 1);
            STEP((b ^ (d & (a ^ b))), c, d, a, b, i + 2, 17, i + 2);
            STEP((a ^ (c & (d ^ a))), b, c, d, a, i + 3, 22, i + 3);
        }
        for (int i = 16; i < 32; i += 4) {
            // Round 2 reads word (5i+1) mod 16. The pass at i = 16 reads 1, 6, 11, 0, and the one
            // at i = 20 reads 5, 10, 15, 4. Its function c ^ (d & (b ^ c)) selects b where d is
            // set and c elsewhere.
            STEP((c ^ (d & (b ^ c))), a, b, c, d, (5 * i + 1) % 16, 5, i);
            STEP((b ^ (c & (a ^ b))), d, a, b, c, (5 * i + 6) % 16, 9, i + 1);
            STEP((a ^ (b & (d ^ a))), c, d, a, b, (5 * i + 11) % 16, 14, i + 2);
            STEP((d ^ (a & (c ^ d))), b, c, d, a, (5 * i + 16) % 16, 20, i + 3);
        }
        for (int i = 32; i < 48; i += 4) {
            // Round 3 reads word (3i+5) mod 16 and steps by 3: i = 32 gives 5, 8, 11, 14.
            STEP((b ^ c ^ d), a, b, c, d, (3 * i + 5) % 16, 4, i);
            STEP((a ^ b ^ c), d, a, b, c, (3 * i + 8) % 16, 11, i + 1);
            STEP((d ^ a ^ b), c, d, a, b, (3 * i + 11) % 16, 16, i + 2);
            STEP((c ^ d ^ a), b, c, d, a, (3 * i + 14) % 16, 23, i + 3);
        }
        for (int i = 48; i < 64; i += 4) {
            // Round 4 reads word 7i mod 16 and steps by 7: i = 48 gives 0, 7, 14, 5.
            STEP((c ^ (b | ~d)), a, b, c, d, (7 * i) % 16, 6, i);
            STEP((b ^ (a | ~c)), d, a, b, c, (7 * i + 7) % 16, 10, i + 1);
            STEP((a ^ (d | ~b)), c, d, a, b, (7 * i + 14) % 16, 15, i + 2);
            STEP((d ^ (c | ~a)), b, c, d, a, (7 * i + 21) % 16, 21, i + 3);
        }
#undef STEP
        st[0] += a;
        st[1] += b;
        st[2] += c;
        st[3] += d;
    }
}

}  // namespace

void md5_init(md5_ctx* c) {
    c->state[0] = 0x67452301u;
    c->state[1] = 0xefcdab89u;
    c->state[2] = 0x98badcfeu;
    c->state[3] = 0x10325476u;
    c->count = 0;
}

void md5_update(md5_ctx* c, const void* data, size_t len) {
    digest_absorb(c->state, c->buf, &c->count, 64, data, len, md5_blocks);
}

// Pads as MD4 does, to 56 mod 64, then adds the little-endian bit length. For 3 bytes absorbed, 53
// pad bytes and 8 length bytes complete exactly one block.
void md5_final(uint8_t out[16], md5_ctx* c) {
    uint64_t bits = c->count * 8;
    static const uint8_t pad[64] = {0x80};
    size_t have = size_t(c->count % 64);
    md5_update(c, pad, have < 56 ? 56 - have : 120 - have);
    uint8_t len[8];
    for (int i = 0; i < 8; i++) len[i] = uint8_t(bits >> (8 * i));
    md5_update(c, len, 8);
    for (int i = 0; i < 4; i++) store_le32(out + 4 * i, c->state[i]);
}
