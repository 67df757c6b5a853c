// SHA-256 (FIPS 180-4).
#include "crypto/hash.h"
#include "crypto/impl.h"

namespace {
// The 64 round constants of the standard, one per round, indexed by round number in S256_8.
const uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};
}  // namespace

// Exposes K to other block functions; the SHA-extension path loads them four words at a time.
const uint32_t* sha256_round_constants() { return K; }

// Rounds with rotating variable roles and a 16-word rolling schedule.
#define S256_W(i)                                                                                          \
    (w[(i) & 15] += (rotr32(w[((i) + 14) & 15], 17) ^ rotr32(w[((i) + 14) & 15], 19) ^ (w[((i) + 14) & 15] >> 10)) + \
                    w[((i) + 9) & 15] +                                                                     \
                    (rotr32(w[((i) + 1) & 15], 7) ^ rotr32(w[((i) + 1) & 15], 18) ^ (w[((i) + 1) & 15] >> 3)))
// t1 combines h, Sigma1(e), Ch(e,f,g), the constant and the word. d += t1 yields the next e, and h
// becomes t1 + Sigma0(a) + Maj(a,b,c), the next a. Roles shift by one per call, so eight calls
// restore them.
#define S256_R(a, b, c, d, e, f, g, h, k, x)                                                     \
    do {                                                                                        \
        uint32_t t1 = h + (rotr32(e, 6) ^ rotr32(e, 11) ^ rotr32(e, 25)) + (g ^ (e & (f ^ g))) + (k) + (x); \
        d += t1;                                                                                \
        h = t1 + (rotr32(a, 2) ^ rotr32(a, 13) ^ rotr32(a, 22)) + ((a & b) | (c & (a | b)));    \
    } while (0)
// Eight rounds i to i + 7; X supplies each round's word, either read plainly or computed by the
// schedule.
#define S256_8(i, X)                                          \
    S256_R(a, b, c, d, e, f, g, h, K[(i)], X((i)));           \
    S256_R(h, a, b, c, d, e, f, g, K[(i) + 1], X((i) + 1));   \
    S256_R(g, h, a, b, c, d, e, f, K[(i) + 2], X((i) + 2));   \
    S256_R(f, g, h, a, b, c, d, e, K[(i) + 3], X((i) + 3));   \
    S256_R(e, f, g, h, a, b, c, d, K[(i) + 4], X((i) + 4));   \
    S256_R(d, e, f, g, h, a, b, c, K[(i) + 5], X((i) + 5));   \
    S256_R(c, d, e, f, g, h, a, b, K[(i) + 6], X((i) + 6));   \
    S256_R(b, c, d, e, f, g, h, a, K[(i) + 7], X((i) + 7))
#define S256_PLAIN(i) w[i]

void sha256_blocks_portable(uint32_t st[8], const uint8_t* p, size_t blocks) {
    for (; blocks--; p += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; i++) w[i] = load_be32(p + 4 * i);
        uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
        // Rounds 0 to 15 read the loaded words directly.
        S256_8(0, S256_PLAIN);
        S256_8(8, S256_PLAIN);
        // S256_W adds to w[i & 15], which still holds word i - 16, sigma1 of word i - 2, word i -
        // 7 and sigma0 of word i - 15. For i = 16 this is w[0] += sigma1(w[14]) + w[9] +
        // sigma0(w[1]).
        for (int i = 16; i < 64; i += 8) {
            S256_8(i, S256_W);
        }
        // Feed-forward into the chaining state, modulo 2^32.
        st[0] += a;
        st[1] += b;
        st[2] += c;
        st[3] += d;
        st[4] += e;
        st[5] += f;
        st[6] += g;
        st[7] += h;
    }
}
#undef S256_W
#undef S256_R
#undef S256_8
#undef S256_PLAIN

void sha256_init(sha256_ctx* c) {
    static const uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    // Copies all eight initial words, 32 bytes, into the state.
    memcpy(c->state, iv, sizeof iv);
    c->count = 0;
}

void sha256_update(sha256_ctx* c, const void* data, size_t len) {
    // The same buffering as SHA-1, with the block function that crypto_active() supplies.
    digest_absorb(c->state, c->buf, &c->count, 64, data, len, crypto_active()->sha256_blocks);
}

void sha256_final(uint8_t out[32], sha256_ctx* c) {
    uint64_t bits = c->count * 8;
    static const uint8_t pad[64] = {0x80};
    size_t have = size_t(c->count % 64);
    // The same padding rule as SHA-1: with have = 55, only the 0x80 byte is added.
    sha256_update(c, pad, have < 56 ? 56 - have : 120 - have);
    uint8_t len[8];
    store_be64(len, bits);
    sha256_update(c, len, 8);
    // Writes the eight state words big-endian, giving a 32-byte digest.
    for (int i = 0; i < 8; i++) store_be32(out + 4 * i, c->state[i]);
}
