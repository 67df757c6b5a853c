// DES (FIPS 46), one block, in the classic table-driven form: the halves are
// kept rotated left by one bit so that every S-box input is six adjacent
// bits, and each S-box is merged with the P permutation into one table.
#include "crypto/hash.h"
#include "crypto/impl.h"

namespace {

// Each row is one S-box as four runs of 16 entries, read below at row * 16 + col.
constexpr uint8_t SBOX[8][64] = {
    {14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7, 0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8,
     4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0, 15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13},
    {15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10, 3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
     0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15, 13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9},
    {10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8, 13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1,
     13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7, 1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12},
    {7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15, 13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9,
     10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4, 3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14},
    {2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9, 14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6,
     4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14, 11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3},
    {12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11, 10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8,
     9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6, 4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13},
    {4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1, 13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6,
     1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2, 6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12},
    {13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7, 1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2,
     7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8, 2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11},
};
// Entries are 1-based bit positions from the top, hence P[i] - 1 below.
constexpr uint8_t P[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1, 15, 23, 26, 5, 18, 31, 10,
                           2, 8, 24, 14, 32, 27, 3, 9, 19, 13, 30, 6, 22, 11, 4, 25};
// Bit b of the 64-bit key is read as key[b >> 3] bit 7 - (b & 7). No entry is 7 mod 8, so the low
// bit of every key byte is ignored.
constexpr uint8_t PC1[56] = {56, 48, 40, 32, 24, 16, 8,  0,  57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42,
                             34, 26, 18, 10, 2,  59, 51, 43, 35, 62, 54, 46, 38, 30, 22, 14, 6,  61, 53,
                             45, 37, 29, 21, 13, 5,  60, 52, 44, 36, 28, 20, 12, 4,  27, 19, 11, 3};
// Indexes the 56 rotated bits: the first 24 feed the even round word, the next 24 the odd one.
constexpr uint8_t PC2[48] = {13, 16, 10, 23, 0,  4,  2,  27, 14, 5,  20, 9,  22, 18, 11, 3,
                             25, 7,  15, 6,  26, 19, 12, 1,  40, 51, 30, 36, 46, 54, 29, 39,
                             50, 44, 32, 47, 43, 48, 38, 55, 33, 52, 45, 41, 49, 35, 28, 31};
// Total left rotation of each 28-bit half for each round; every round rotates afresh from pc1m.
constexpr uint8_t TOTROT[16] = {1, 2, 4, 6, 8, 10, 12, 14, 15, 17, 19, 21, 23, 25, 27, 28};

// SP[n][x]: S-box n on the six bits x, through P, rotated left by one.
struct sp_tables {
    uint32_t sp[8][64];
    // constexpr, so the tables are built at compile time.
    constexpr sp_tables() : sp() {
        for (int n = 0; n < 8; n++)
            for (int x = 0; x < 64; x++) {
                // The outer bits of the six select the row, the middle four the column: x = 33
                // (100001) gives row 3, col 0.
                int row = ((x >> 4) & 2) | (x & 1), col = (x >> 1) & 15;
                // S-box n's four output bits go to nibble n from the top, so S-box 0 fills bits
                // 31..28 before P.
                uint32_t s = uint32_t(SBOX[n][row * 16 + col]) << (28 - 4 * n);
                uint32_t v = 0;
                // Output bit P[i] (counted from the top) moves to bit i.
                for (int i = 0; i < 32; i++)
                    if (s & (0x80000000u >> (P[i] - 1))) v |= 0x80000000u >> i;
                // Rotated left by one to match the rotated halves in des_block.
                sp[n][x] = (v << 1) | (v >> 31);
            }
    }
};
constexpr sp_tables SP{};

}  // namespace

// Packs each round's two 24-bit halves into two words of four 6-bit groups at bits 24, 16, 8 and
// 0: the even word holds the groups of S-boxes 0, 2, 4, 6, the odd word those of 1, 3, 5, 7,
// matching the shifts in f.
void des_cook_key(const uint32_t raw[32], des_schedule* ks) {
    for (int i = 0; i < 16; i++) {
        uint32_t r0 = raw[2 * i], r1 = raw[2 * i + 1];
        ks->k[2 * i] = (r0 & 0x00fc0000u) << 6 | (r0 & 0x00000fc0u) << 10 | (r1 & 0x00fc0000u) >> 10 |
                       (r1 & 0x00000fc0u) >> 6;
        ks->k[2 * i + 1] = (r0 & 0x0003f000u) << 12 | (r0 & 0x0000003fu) << 16 | (r1 & 0x0003f000u) >> 4 |
                           (r1 & 0x0000003fu);
    }
}

void des_key_schedule(const uint8_t key[8], int direction, des_schedule* ks) {
    uint8_t pc1m[56], pcr[56];
    uint32_t kn[32];
    for (int j = 0; j < 56; j++) pc1m[j] = (key[PC1[j] >> 3] >> (7 - (PC1[j] & 7))) & 1;
    for (int i = 0; i < 16; i++) {
        // Direction 1 stores the rounds back to front, the decryption order; any other value
        // encrypts.
        int m = direction == 1 ? (15 - i) * 2 : i * 2;
        kn[m] = kn[m + 1] = 0;
        for (int j = 0; j < 28; j++) {
            int l = j + TOTROT[i];
            // The left half wraps within 0..27: with a rotation of 2, j = 27 reads bit 1.
            pcr[j] = pc1m[l < 28 ? l : l - 28];
        }
        for (int j = 28; j < 56; j++) {
            int l = j + TOTROT[i];
            // The right half wraps within 28..55 by subtracting 28.
            pcr[j] = pc1m[l < 56 ? l : l - 28];
        }
        for (int j = 0; j < 24; j++) {
            // Round-key halves are 24 bits with PC2's first pick at bit 23.
            if (pcr[PC2[j]]) kn[m] |= 0x800000u >> j;
            if (pcr[PC2[j + 24]]) kn[m + 1] |= 0x800000u >> j;
        }
    }
    des_cook_key(kn, ks);
    // The key-derived temporaries are wiped; only the cooked schedule remains.
    secure_zero(kn, sizeof kn);
    secure_zero(pc1m, sizeof pc1m);
    secure_zero(pcr, sizeof pcr);
}

void des_set_key(const uint8_t key[8], des_schedule* ks) { des_key_schedule(key, 0, ks); }

void des_block(uint32_t words[2], const des_schedule* ks) {
    uint32_t l = words[0], r = words[1], w;
    // Initial permutation as a series of masked swaps.
    w = ((l >> 4) ^ r) & 0x0f0f0f0fu; r ^= w; l ^= w << 4;
    w = ((l >> 16) ^ r) & 0x0000ffffu; r ^= w; l ^= w << 16;
    w = ((r >> 2) ^ l) & 0x33333333u; l ^= w; r ^= w << 2;
    w = ((r >> 8) ^ l) & 0x00ff00ffu; l ^= w; r ^= w << 8;
    // After these steps both halves are rotated left by one, the form the SP tables assume.
    r = rotl32(r, 1);
    w = (l ^ r) & 0xaaaaaaaau; l ^= w; r ^= w;
    l = rotl32(l, 1);
    const uint32_t* k = ks->k;
    // Each call consumes two schedule words, so sixteen calls walk all 32. The six-bit S-box
    // inputs of the rotated half sit at bits 0, 8, 16 and 24 for S-boxes 7, 5, 3 and 1; rotating
    // right by four exposes those of 6, 4, 2 and 0.
    auto f = [&k](uint32_t x) {
        uint32_t a = rotr32(x, 4) ^ *k++;
        uint32_t v = SP.sp[6][a & 0x3f] | SP.sp[4][(a >> 8) & 0x3f] | SP.sp[2][(a >> 16) & 0x3f] | SP.sp[0][(a >> 24) & 0x3f];
        a = x ^ *k++;
        return v | SP.sp[7][a & 0x3f] | SP.sp[5][(a >> 8) & 0x3f] | SP.sp[3][(a >> 16) & 0x3f] | SP.sp[1][(a >> 24) & 0x3f];
    };
    // Sixteen rounds, two per pass; the halves alternate roles instead of being exchanged.
    for (int round = 0; round < 8; round++) {
        l ^= f(r);
        r ^= f(l);
    }
    // Final permutation: the inverse swaps, with the halves exchanged.
    r = rotr32(r, 1);
    w = (l ^ r) & 0xaaaaaaaau; l ^= w; r ^= w;
    l = rotr32(l, 1);
    w = ((l >> 8) ^ r) & 0x00ff00ffu; r ^= w; l ^= w << 8;
    w = ((l >> 2) ^ r) & 0x33333333u; r ^= w; l ^= w << 2;
    w = ((r >> 16) ^ l) & 0x0000ffffu; l ^= w; r ^= w << 16;
    w = ((r >> 4) ^ l) & 0x0f0f0f0fu; l ^= w; r ^= w << 4;
    // r goes first because the exchange after the last round is never done in the loop.
    words[0] = r;
    words[1] = l;
}

void des_encrypt_block(const uint8_t in[8], uint8_t out[8], const des_schedule* ks) {
    uint32_t w[2] = {load_be32(in), load_be32(in + 4)};
    des_block(w, ks);
    store_be32(out, w[0]);
    store_be32(out + 4, w[1]);
}
