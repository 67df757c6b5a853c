// AES key expansion and the table-driven block functions.
#include "crypto/aes.h"

#include "crypto/impl.h"

namespace {

// Multiplies by x in GF(2^8), reducing when the top bit falls off; e.g. xtime(0x80) = 0x00 ^ 0x1b
// = 0x1b.
constexpr uint8_t xtime(uint8_t x) { return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }
// Shift-and-add product: each set bit of b adds the matching doubling of a, so gmul(s, 3) =
// xtime(s) ^ s.
constexpr uint8_t gmul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

// The S-box is the standard's: multiplicative inverse in GF(2^8) followed by
// the affine map; built at compile time rather than typed in.
struct tables {
    uint8_t sbox[256];
    uint8_t inv_sbox[256];
    // te[k] holds, for each S-box input, the MixColumns column seen from row k; td does the same
    // with the inverse S-box and the InvMixColumns coefficients.
    uint32_t te[4][256];
    uint32_t td[4][256];
    constexpr tables() : sbox(), inv_sbox(), te(), td() {
        // Powers of the generator 3 give logarithms, and so inverses.
        uint8_t exp[255] = {}, log[256] = {};
        uint8_t p = 1;
        for (int i = 0; i < 255; i++) {
            exp[i] = p;
            log[p] = uint8_t(i);
            // Multiplying by 3 is p ^ xtime(p); stepping through all 255 nonzero elements fills
            // exp and log completely.
            p = uint8_t(p ^ xtime(p));
        }
        for (int x = 0; x < 256; x++) {
            // The inverse of x is exp[255 - log x]; zero has none and maps to 0. E.g. x = 1: log
            // 0, exp[255 % 255] = 1.
            uint8_t inv = x ? exp[(255 - log[x]) % 255] : 0;
            uint8_t s = inv;
            uint8_t r = inv;
            // s gains the inverse rotated left by 1 to 4 bits, then 0x63, so sbox[0] = 0x63.
            for (int i = 0; i < 4; i++) {
                r = uint8_t((r << 1) | (r >> 7));
                s ^= r;
            }
            s ^= 0x63;
            sbox[x] = s;
            inv_sbox[s] = uint8_t(x);
        }
        for (int x = 0; x < 256; x++) {
            uint8_t s = sbox[x], i = inv_sbox[x];
            // Little-endian columns: byte 0 is row 0.
            uint32_t e = uint32_t(gmul(s, 2)) | uint32_t(s) << 8 | uint32_t(s) << 16 | uint32_t(gmul(s, 3)) << 24;
            uint32_t d = uint32_t(gmul(i, 14)) | uint32_t(gmul(i, 9)) << 8 | uint32_t(gmul(i, 13)) << 16 |
                         uint32_t(gmul(i, 11)) << 24;
            for (int k = 0; k < 4; k++) {
                // Each later table is the first rotated one byte further, so te[1][x] holds
                // te[0][x]'s bytes moved up one row.
                te[k][x] = k ? (e << (8 * k)) | (e >> (32 - 8 * k)) : e;
                td[k][x] = k ? (d << (8 * k)) | (d >> (32 - 8 * k)) : d;
            }
        }
    }
};

// All tables are computed at compile time into constant data.
constexpr tables T{};

inline uint32_t sub_word(uint32_t w) {
    return uint32_t(T.sbox[w & 0xff]) | uint32_t(T.sbox[(w >> 8) & 0xff]) << 8 |
           uint32_t(T.sbox[(w >> 16) & 0xff]) << 16 | uint32_t(T.sbox[w >> 24]) << 24;
}

// Looking td up through the S-box cancels td's inverse S-box, leaving only InvMixColumns applied
// to the word's bytes.
inline uint32_t inv_mix_column(uint32_t w) {
    return T.td[0][T.sbox[w & 0xff]] ^ T.td[1][T.sbox[(w >> 8) & 0xff]] ^ T.td[2][T.sbox[(w >> 16) & 0xff]] ^
           T.td[3][T.sbox[w >> 24]];
}

}  // namespace

int aes_key_expand(aes_schedule* s, const uint8_t* key, size_t key_len, int dir_bits) {
    // Any other length clears ready, so the block functions refuse this schedule afterwards.
    if (key_len != 16 && key_len != 24 && key_len != 32) {
        s->ready = 0;
        return AES_REFUSED;
    }
    int nk = int(key_len / 4);
    // 16-byte keys give nk 4, 10 rounds, 44 words; 32-byte keys give nk 8, 14 rounds, 60 words,
    // within w's 64.
    int nr = nk + 6;
    int total = 4 * (nr + 1);
    uint32_t w[64];
    for (int i = 0; i < nk; i++) w[i] = load_le32(key + 4 * i);
    uint8_t rcon = 1;
    for (int i = nk; i < total; i++) {
        uint32_t t = w[i - 1];
        // Every nk words the previous word is rotated, substituted and mixed with rcon, which
        // doubles each time; 32-byte keys also substitute at i % 8 == 4.
        if (i % nk == 0) {
            t = sub_word(rotr32(t, 8)) ^ rcon;
            rcon = xtime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            t = sub_word(t);
        }
        w[i] = w[i - nk] ^ t;
    }
    s->key_words = uint8_t(nk);
    s->rounds = uint8_t(nr);
    // ready is rebuilt from dir_bits alone, so a schedule expanded for one direction refuses the
    // other.
    s->ready = 0;
    if (dir_bits & AES_DIR_ENCRYPT) {
        memcpy(s->enc, w, sizeof(uint32_t) * size_t(total));
        s->ready |= AES_DIR_ENCRYPT;
    }
    if (dir_bits & AES_DIR_DECRYPT) {
        // Equivalent inverse cipher: rounds reversed, inner ones through
        // InvMixColumns.
        for (int r = 0; r <= nr; r++)
            for (int j = 0; j < 4; j++) {
                uint32_t k = w[4 * (nr - r) + j];
                s->dec[4 * r + j] = (r == 0 || r == nr) ? k : inv_mix_column(k);
            }
        s->ready |= AES_DIR_DECRYPT;
    }
    // Wipes the expanded key words left on the stack.
    secure_zero(w, sizeof w);
    return AES_DONE;
}

void aes_encrypt_portable(const aes_schedule* sc, const uint8_t in[16], uint8_t out[16]) {
    const uint32_t* rk = sc->enc;
    uint32_t s0 = load_le32(in) ^ rk[0], s1 = load_le32(in + 4) ^ rk[1];
    uint32_t s2 = load_le32(in + 8) ^ rk[2], s3 = load_le32(in + 12) ^ rk[3];
    // Each middle round does SubBytes, ShiftRows and MixColumns with four lookups per column;
    // output column 0 takes row r from column r, which is the row shift.
    for (int r = 1; r < sc->rounds; r++) {
        rk += 4;
        uint32_t t0 = T.te[0][s0 & 0xff] ^ T.te[1][(s1 >> 8) & 0xff] ^ T.te[2][(s2 >> 16) & 0xff] ^ T.te[3][s3 >> 24] ^ rk[0];
        uint32_t t1 = T.te[0][s1 & 0xff] ^ T.te[1][(s2 >> 8) & 0xff] ^ T.te[2][(s3 >> 16) & 0xff] ^ T.te[3][s0 >> 24] ^ rk[1];
        uint32_t t2 = T.te[0][s2 & 0xff] ^ T.te[1][(s3 >> 8) & 0xff] ^ T.te[2][(s0 >> 16) & 0xff] ^ T.te[3][s1 >> 24] ^ rk[2];
        uint32_t t3 = T.te[0][s3 & 0xff] ^ T.te[1][(s0 >> 8) & 0xff] ^ T.te[2][(s1 >> 16) & 0xff] ^ T.te[3][s2 >> 24] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    // The last round has no MixColumns, so it uses the bare S-box with the same row shift.
    auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return uint32_t(T.sbox[a & 0xff]) | uint32_t(T.sbox[(b >> 8) & 0xff]) << 8 |
               uint32_t(T.sbox[(c >> 16) & 0xff]) << 16 | uint32_t(T.sbox[d >> 24]) << 24;
    };
    store_le32(out, last(s0, s1, s2, s3) ^ rk[0]);
    store_le32(out + 4, last(s1, s2, s3, s0) ^ rk[1]);
    store_le32(out + 8, last(s2, s3, s0, s1) ^ rk[2]);
    store_le32(out + 12, last(s3, s0, s1, s2) ^ rk[3]);
}

void aes_decrypt_portable(const aes_schedule* sc, const uint8_t in[16], uint8_t out[16]) {
    const uint32_t* rk = sc->dec;
    uint32_t s0 = load_le32(in) ^ rk[0], s1 = load_le32(in + 4) ^ rk[1];
    uint32_t s2 = load_le32(in + 8) ^ rk[2], s3 = load_le32(in + 12) ^ rk[3];
    for (int r = 1; r < sc->rounds; r++) {
        rk += 4;
        // Inverse ShiftRows turns the other way: row 1 of output column 0 comes from s3, not s1.
        uint32_t t0 = T.td[0][s0 & 0xff] ^ T.td[1][(s3 >> 8) & 0xff] ^ T.td[2][(s2 >> 16) & 0xff] ^ T.td[3][s1 >> 24] ^ rk[0];
        uint32_t t1 = T.td[0][s1 & 0xff] ^ T.td[1][(s0 >> 8) & 0xff] ^ T.td[2][(s3 >> 16) & 0xff] ^ T.td[3][s2 >> 24] ^ rk[1];
        uint32_t t2 = T.td[0][s2 & 0xff] ^ T.td[1][(s1 >> 8) & 0xff] ^ T.td[2][(s0 >> 16) & 0xff] ^ T.td[3][s3 >> 24] ^ rk[2];
        uint32_t t3 = T.td[0][s3 & 0xff] ^ T.td[1][(s2 >> 8) & 0xff] ^ T.td[2][(s1 >> 16) & 0xff] ^ T.td[3][s0 >> 24] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return uint32_t(T.inv_sbox[a & 0xff]) | uint32_t(T.inv_sbox[(b >> 8) & 0xff]) << 8 |
               uint32_t(T.inv_sbox[(c >> 16) & 0xff]) << 16 | uint32_t(T.inv_sbox[d >> 24]) << 24;
    };
    store_le32(out, last(s0, s3, s2, s1) ^ rk[0]);
    store_le32(out + 4, last(s1, s0, s3, s2) ^ rk[1]);
    store_le32(out + 8, last(s2, s1, s0, s3) ^ rk[2]);
    store_le32(out + 12, last(s3, s2, s1, s0) ^ rk[3]);
}

// iv carries the chaining value and ends as the last ciphertext block, so a later call continues
// the same chain.
void aes_cbc_encrypt_portable(const aes_schedule* s, uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t blocks) {
    for (; blocks--; in += 16, out += 16) {
        for (int i = 0; i < 16; i++) iv[i] ^= in[i];
        aes_encrypt_portable(s, iv, iv);
        // Each input block is read before its output is written, so in and out may be the same
        // buffer.
        memcpy(out, iv, 16);
    }
}

void aes_cbc_decrypt_portable(const aes_schedule* s, uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t blocks) {
    uint8_t c[16], p[16];
    for (; blocks--; in += 16, out += 16) {
        // Saving the ciphertext first lets in and out be the same buffer while iv still receives
        // the original block.
        memcpy(c, in, 16);
        aes_decrypt_portable(s, c, p);
        for (int i = 0; i < 16; i++) out[i] = p[i] ^ iv[i];
        memcpy(iv, c, 16);
    }
}

void aes_invert_key(aes_schedule* s) {
    // Passes the inner round keys of dec, all but the first and last four words, through
    // InvMixColumns in place.
    for (int i = 4; i < 4 * s->rounds; i++) s->dec[i] = inv_mix_column(s->dec[i]);
}

int aes_encrypt_block(const aes_schedule* s, const uint8_t in[16], uint8_t out[16]) {
    if (!(s->ready & AES_DIR_ENCRYPT)) return AES_REFUSED;
    // Only the direction bit is checked here; the block itself goes to the implementation
    // crypto_active returns.
    crypto_active()->aes_encrypt(s, in, out);
    return AES_DONE;
}

int aes_decrypt_block(const aes_schedule* s, const uint8_t in[16], uint8_t out[16]) {
    if (!(s->ready & AES_DIR_DECRYPT)) return AES_REFUSED;
    crypto_active()->aes_decrypt(s, in, out);
    return AES_DONE;
}
