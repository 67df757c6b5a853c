// SHA-1 and SHA-256 block functions on the x86 SHA extensions, chosen at run
// time when the CPU has them; results equal the portable functions.
#include "crypto/impl.h"

#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>

#include "crypto/aes.h"

#define SHA_TARGET __attribute__((target("sha,sse4.1,ssse3"), always_inline)) inline

namespace {

struct sha1_regs {
    __m128i abcd, e0, e1, m[4];
};

// One group of four rounds; the message schedule of later groups is worked
// in the same step, as the instruction latencies favour.
template <int G>
SHA_TARGET void sha1_group(sha1_regs& r) {
    constexpr int f = G / 5;
    __m128i& cur = (G & 1) ? r.e1 : r.e0;
    __m128i& other = (G & 1) ? r.e0 : r.e1;
    if constexpr (G == 0)
        cur = _mm_add_epi32(cur, r.m[0]);
    else
        cur = _mm_sha1nexte_epu32(cur, r.m[G % 4]);
    other = r.abcd;
    if constexpr (G >= 3 && G <= 18) r.m[(G + 1) % 4] = _mm_sha1msg2_epu32(r.m[(G + 1) % 4], r.m[G % 4]);
    r.abcd = _mm_sha1rnds4_epu32(r.abcd, cur, f);
    if constexpr (G >= 1 && G <= 16) r.m[(G + 3) % 4] = _mm_sha1msg1_epu32(r.m[(G + 3) % 4], r.m[G % 4]);
    if constexpr (G >= 2 && G <= 17) r.m[(G + 2) % 4] = _mm_xor_si128(r.m[(G + 2) % 4], r.m[G % 4]);
}

template <int... G>
SHA_TARGET void sha1_groups(sha1_regs& r, std::integer_sequence<int, G...>) {
    (sha1_group<G>(r), ...);
}

}  // namespace

__attribute__((target("sha,sse4.1,ssse3"))) void sha1_blocks_shani(uint32_t st[5], const uint8_t* p, size_t blocks) {
    const __m128i mask = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    sha1_regs r;
    r.abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(st)), 0x1B);
    r.e0 = _mm_set_epi32(int(st[4]), 0, 0, 0);
    r.e1 = _mm_setzero_si128();
    for (; blocks--; p += 64) {
        __m128i abcd_save = r.abcd, e0_save = r.e0;
        for (int i = 0; i < 4; i++)
            r.m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), mask);
        sha1_groups(r, std::make_integer_sequence<int, 20>{});
        r.e0 = _mm_sha1nexte_epu32(r.e0, e0_save);
        r.abcd = _mm_add_epi32(r.abcd, abcd_save);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(st), _mm_shuffle_epi32(r.abcd, 0x1B));
    st[4] = uint32_t(_mm_extract_epi32(r.e0, 3));
}

namespace {

#define SHA_AES_TARGET __attribute__((target("aes,sha,sse4.1,ssse3"), always_inline)) inline

inline const __m128i* as_vec(const uint8_t* p) { return reinterpret_cast<const __m128i*>(p); }

template <int NR>
SHA_AES_TARGET void cbc_block(const __m128i* k, __m128i& c, const uint8_t* in, uint8_t* out) {
    // The input meets the first round key off the chain's critical path.
    c = _mm_xor_si128(c, _mm_xor_si128(_mm_loadu_si128(as_vec(in)), k[0]));
#pragma GCC unroll 14
    for (int r = 1; r < NR; r++) c = _mm_aesenc_si128(c, k[r]);
    c = _mm_aesenclast_si128(c, k[NR]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), c);
}

// One SHA-1 block with N cipher blocks (at most four) spread through its
// rounds, after the block's message words are loaded.
template <int NR, int N, int... G>
SHA_AES_TARGET void stitched_round(sha1_regs& r, const __m128i* k, __m128i& c, const uint8_t* in, uint8_t* out,
                                   std::integer_sequence<int, G...>) {
    ((sha1_group<G>(r), G % 5 == 4 && G / 5 < N ? cbc_block<NR>(k, c, in + 16 * (G / 5), out + 16 * (G / 5))
                                                 : void()),
     ...);
}

SHA_AES_TARGET void sha1_load(sha1_regs& r, const uint8_t* p) {
    const __m128i mask = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    for (int i = 0; i < 4; i++) r.m[i] = _mm_shuffle_epi8(_mm_loadu_si128(as_vec(p + 16 * i)), mask);
}

SHA_AES_TARGET void sha1_start(sha1_regs& r, const uint32_t st[5]) {
    r.abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(st)), 0x1B);
    r.e0 = _mm_set_epi32(int(st[4]), 0, 0, 0);
    r.e1 = _mm_setzero_si128();
}

// One block whose message words are loaded, with N cipher blocks.
template <int NR, int N>
SHA_AES_TARGET void sha1_block_with(sha1_regs& r, const __m128i* k, __m128i& c, const uint8_t* in, uint8_t* out) {
    __m128i abcd_save = r.abcd, e0_save = r.e0;
    stitched_round<NR, N>(r, k, c, in, out, std::make_integer_sequence<int, 20>{});
    r.e0 = _mm_sha1nexte_epu32(r.e0, e0_save);
    r.abcd = _mm_add_epi32(r.abcd, abcd_save);
}

// The outer hash of HMAC-SHA1 over the inner digest in r, from the outer
// key's state: the digest is the first five message words as they stand,
// then the padding and the length of key block and digest in bits.
SHA_AES_TARGET void sha1_outer(sha1_regs& r, const uint32_t outer[5], uint8_t mac[20]) {
    r.m[0] = r.abcd;
    r.m[1] = _mm_set_epi32(_mm_extract_epi32(r.e0, 3), int(0x80000000u), 0, 0);
    r.m[2] = _mm_setzero_si128();
    r.m[3] = _mm_set_epi32(0, 0, 0, (64 + 20) * 8);
    sha1_start(r, outer);
    __m128i abcd_save = r.abcd, e0_save = r.e0;
    sha1_groups(r, std::make_integer_sequence<int, 20>{});
    r.e0 = _mm_sha1nexte_epu32(r.e0, e0_save);
    r.abcd = _mm_add_epi32(r.abcd, abcd_save);
    const __m128i mask = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(mac), _mm_shuffle_epi8(r.abcd, mask));
    uint32_t e = __builtin_bswap32(uint32_t(_mm_extract_epi32(r.e0, 3)));
    memcpy(mac + 16, &e, 4);
}

// The record in one pass: each hash block with up to four of the cipher
// blocks before the MAC, then the outer hash writes the MAC, then the blocks
// that hold it are enciphered.
template <int NR>
__attribute__((target("aes,sha,sse4.1,ssse3"))) void seal(const aes_schedule* s, uint8_t iv[16], uint8_t* data,
                                                           size_t blocks, size_t before_mac, const uint32_t inner[5],
                                                           const sha1_pieces& hash, const uint32_t outer[5],
                                                           uint8_t* mac) {
    __m128i k[NR + 1];
    for (int r = 0; r <= NR; r++) k[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s->enc + 4 * r));
    __m128i c = _mm_loadu_si128(as_vec(iv));
    sha1_regs r;
    sha1_start(r, inner);
    uint8_t* p = data;
    size_t enc = before_mac;
    for (int piece = 0; piece < SHA1_PIECES; piece++) {
        const uint8_t* h = hash.data[piece];
        for (size_t b = hash.blocks[piece]; b; b--, h += 64) {
            sha1_load(r, h);
            size_t n = enc < 4 ? enc : 4;
            switch (n) {
            case 4: sha1_block_with<NR, 4>(r, k, c, p, p); break;
            case 3: sha1_block_with<NR, 3>(r, k, c, p, p); break;
            case 2: sha1_block_with<NR, 2>(r, k, c, p, p); break;
            case 1: sha1_block_with<NR, 1>(r, k, c, p, p); break;
            default: sha1_block_with<NR, 0>(r, k, c, p, p); break;
            }
            enc -= n, p += 16 * n;
        }
    }
    for (; enc; enc--, p += 16) cbc_block<NR>(k, c, p, p);
    sha1_outer(r, outer, mac);
    for (size_t b = blocks - before_mac; b; b--, p += 16) cbc_block<NR>(k, c, p, p);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(iv), c);
}

}  // namespace

void aesni_tls_seal_sha1_shani(const aes_schedule* s, uint8_t iv[16], uint8_t* data, size_t blocks,
                               size_t before_mac, const uint32_t inner[5], const sha1_pieces& hash,
                               const uint32_t outer[5], uint8_t* mac) {
    switch (s->rounds) {
    case 10: return seal<10>(s, iv, data, blocks, before_mac, inner, hash, outer, mac);
    case 12: return seal<12>(s, iv, data, blocks, before_mac, inner, hash, outer, mac);
    default: return seal<14>(s, iv, data, blocks, before_mac, inner, hash, outer, mac);
    }
}

const uint32_t* sha256_round_constants();

namespace {

struct sha256_regs {
    __m128i s0, s1, m[4];
};

template <int G>
SHA_TARGET void sha256_group(sha256_regs& r, const uint32_t* k) {
    __m128i t = _mm_add_epi32(r.m[G % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(k + 4 * G)));
    r.s1 = _mm_sha256rnds2_epu32(r.s1, r.s0, t);
    if constexpr (G < 12) {
        // Words of group G + 4 from groups G .. G + 3.
        __m128i x = _mm_sha256msg1_epu32(r.m[G % 4], r.m[(G + 1) % 4]);
        x = _mm_add_epi32(x, _mm_alignr_epi8(r.m[(G + 3) % 4], r.m[(G + 2) % 4], 4));
        r.m[G % 4] = _mm_sha256msg2_epu32(x, r.m[(G + 3) % 4]);
    }
    r.s0 = _mm_sha256rnds2_epu32(r.s0, r.s1, _mm_shuffle_epi32(t, 0x0E));
}

template <int... G>
SHA_TARGET void sha256_groups(sha256_regs& r, const uint32_t* k, std::integer_sequence<int, G...>) {
    (sha256_group<G>(r, k), ...);
}

}  // namespace

__attribute__((target("sha,sse4.1,ssse3"))) void sha256_blocks_shani(uint32_t st[8], const uint8_t* p,
                                                                      size_t blocks) {
    const uint32_t* k = sha256_round_constants();
    const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(st)), 0xB1);  // CDAB
    __m128i s1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(st + 4)), 0x1B);  // EFGH
    sha256_regs r;
    r.s0 = _mm_alignr_epi8(tmp, s1, 8);       // ABEF
    r.s1 = _mm_blend_epi16(s1, tmp, 0xF0);    // CDGH
    for (; blocks--; p += 64) {
        __m128i s0_save = r.s0, s1_save = r.s1;
        for (int i = 0; i < 4; i++)
            r.m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), mask);
        sha256_groups(r, k, std::make_integer_sequence<int, 16>{});
        r.s0 = _mm_add_epi32(r.s0, s0_save);
        r.s1 = _mm_add_epi32(r.s1, s1_save);
    }
    tmp = _mm_shuffle_epi32(r.s0, 0x1B);             // FEBA
    s1 = _mm_shuffle_epi32(r.s1, 0xB1);              // DCHG
    __m128i out0 = _mm_blend_epi16(tmp, s1, 0xF0);   // DCBA
    __m128i out1 = _mm_alignr_epi8(s1, tmp, 8);      // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(st), out0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(st + 4), out1);
}

#endif
