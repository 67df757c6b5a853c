// AES block and CBC functions on the AES-NI instructions. The schedule's
// words are already the round-key bytes the instructions take (encryption
// keys, and the equivalent-inverse keys for aesdec).
#include "crypto/aes.h"
#include "crypto/impl.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>

// This is a per-function target attribute. It lets these functions use AES and SSE4.1 instructions
// even when the rest of the build does not, so they must only be reached after crypto_hw_impl has
// found those features.
#define AESNI __attribute__((target("aes,sse4.1")))

namespace {

template <int NR>
AESNI inline __m128i enc1(const __m128i* k, __m128i b) {
    b = _mm_xor_si128(b, k[0]);
#pragma GCC unroll 14
    for (int r = 1; r < NR; r++) b = _mm_aesenc_si128(b, k[r]);
    return _mm_aesenclast_si128(b, k[NR]);
}

template <int NR>
AESNI inline __m128i dec1(const __m128i* k, __m128i b) {
    b = _mm_xor_si128(b, k[0]);
#pragma GCC unroll 14
    for (int r = 1; r < NR; r++) b = _mm_aesdec_si128(b, k[r]);
    return _mm_aesdeclast_si128(b, k[NR]);
}

// Loads the NR + 1 round keys, four schedule words each. The loads are unaligned because the
// schedule is a plain word array. For AES-128 that is 11 keys, from words 0 to 43.
template <int NR>
AESNI void load_keys(const uint32_t* w, __m128i* k) {
    for (int r = 0; r <= NR; r++) k[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 4 * r));
}

// Works through the blocks in order because each block's input depends on the previous ciphertext.
// The chain starts from iv, and the last ciphertext is written back to iv. Each input block is
// read before its output is stored, so in and out may be the same buffer. With zero blocks, iv is
// rewritten unchanged.
template <int NR>
AESNI void cbc_enc(const aes_schedule* s, uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t blocks) {
    __m128i k[NR + 1];
    load_keys<NR>(s->enc, k);
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
    for (; blocks--; in += 16, out += 16) {
        // The input meets the first round key off the chain's critical path.
        __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), k[0]);
        __asm__("" : "+x"(x));  // keeps the compiler from folding k[0] back into the chain
        c = _mm_xor_si128(c, x);
#pragma GCC unroll 14
        for (int r = 1; r < NR; r++) c = _mm_aesenc_si128(c, k[r]);
        c = _mm_aesenclast_si128(c, k[NR]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), c);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(iv), c);
}

// CBC decryption has no chain dependency: eight blocks run interleaved to
// fill the AES units.
template <int NR>
AESNI void cbc_dec(const aes_schedule* s, uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t blocks) {
    __m128i k[NR + 1];
    load_keys<NR>(s->dec, k);
    __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
    const __m128i* src = reinterpret_cast<const __m128i*>(in);
    __m128i* dst = reinterpret_cast<__m128i*>(out);
    // All eight ciphertext blocks are loaded into c before any output is stored. Each plaintext is
    // XORed with the ciphertext kept in c[i - 1], or with prev for the first block, so in-place
    // decryption still sees the original ciphertext.
    while (blocks >= 8) {
        __m128i c[8], b[8];
#pragma GCC unroll 8
        for (int i = 0; i < 8; i++) {
            c[i] = _mm_loadu_si128(src + i);
            b[i] = _mm_xor_si128(c[i], k[0]);
        }
#pragma GCC unroll 14
        for (int r = 1; r < NR; r++)
#pragma GCC unroll 8
            for (int i = 0; i < 8; i++) b[i] = _mm_aesdec_si128(b[i], k[r]);
#pragma GCC unroll 8
        for (int i = 0; i < 8; i++) b[i] = _mm_aesdeclast_si128(b[i], k[NR]);
        _mm_storeu_si128(dst, _mm_xor_si128(b[0], prev));
#pragma GCC unroll 8
        for (int i = 1; i < 8; i++) _mm_storeu_si128(dst + i, _mm_xor_si128(b[i], c[i - 1]));
        // The group's last ciphertext becomes the chain value for the next group or for the tail
        // loop.
        prev = c[7];
        src += 8;
        dst += 8;
        blocks -= 8;
    }
    // The fewer than eight remaining blocks go one at a time; for 19 blocks that is two groups of
    // eight and then three single blocks.
    for (; blocks--; src++, dst++) {
        __m128i c = _mm_loadu_si128(src);
        _mm_storeu_si128(dst, _mm_xor_si128(dec1<NR>(k, c), prev));
        prev = c;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(iv), prev);
}

// The single-block paths read the round count at run time and load each key unaligned, so one
// function serves every key size without a switch.
AESNI void aesni_encrypt(const aes_schedule* s, const uint8_t in[16], uint8_t out[16]) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i* k = reinterpret_cast<const __m128i*>(s->enc);
    b = _mm_xor_si128(b, _mm_loadu_si128(k));
    for (int r = 1; r < s->rounds; r++) b = _mm_aesenc_si128(b, _mm_loadu_si128(k + r));
    b = _mm_aesenclast_si128(b, _mm_loadu_si128(k + s->rounds));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), b);
}

AESNI void aesni_decrypt(const aes_schedule* s, const uint8_t in[16], uint8_t out[16]) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    // Takes the equivalent-inverse keys from dec, which are in the order and form that aesdec
    // needs.
    const __m128i* k = reinterpret_cast<const __m128i*>(s->dec);
    b = _mm_xor_si128(b, _mm_loadu_si128(k));
    for (int r = 1; r < s->rounds; r++) b = _mm_aesdec_si128(b, _mm_loadu_si128(k + r));
    b = _mm_aesdeclast_si128(b, _mm_loadu_si128(k + s->rounds));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), b);
}

// rounds is 10, 12 or 14 per the schedule, and 14 takes the default arm. Each arm calls an
// instance with the round count fixed at compile time, so its loops can be fully unrolled.
void aesni_cbc_encrypt(const aes_schedule* s, uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t blocks) {
    switch (s->rounds) {
    case 10: return cbc_enc<10>(s, iv, in, out, blocks);
    case 12: return cbc_enc<12>(s, iv, in, out, blocks);
    default: return cbc_enc<14>(s, iv, in, out, blocks);
    }
}

void aesni_cbc_decrypt(const aes_schedule* s, uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t blocks) {
    switch (s->rounds) {
    case 10: return cbc_dec<10>(s, iv, in, out, blocks);
    case 12: return cbc_dec<12>(s, iv, in, out, blocks);
    default: return cbc_dec<14>(s, iv, in, out, blocks);
    }
}

}  // namespace

void sha1_blocks_shani(uint32_t state[5], const uint8_t* data, size_t blocks);
void sha256_blocks_shani(uint32_t state[8], const uint8_t* data, size_t blocks);
void aesni_tls_seal_sha1_shani(const aes_schedule* s, uint8_t iv[16], uint8_t* data, size_t blocks,
                               size_t before_mac, const uint32_t inner[5], const sha1_pieces& hash,
                               const uint32_t outer[5], uint8_t* mac);

// The hardware table, with each piece only where the CPU has it.
const crypto_impl* crypto_hw_impl() {
    // Initialised once, on the first call, through a function-local static. Later calls return the
    // same pointer, which is null when the CPU has neither the AES nor the SHA extensions.
    static const crypto_impl* chosen = [] {
        // Starts as a copy of the portable table, so every entry not replaced below keeps its
        // portable function.
        static crypto_impl hw = crypto_portable_impl;
        __builtin_cpu_init();
        bool aes = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1");
        unsigned a = 0, b = 0, c = 0, d = 0;
        bool sha = false;
        if (__builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3")) {
            // CPUID leaf 7, subleaf 0, reports the SHA extensions in EBX bit 29. The SHA path also
            // needs SSE4.1 and SSSE3, which are checked first.
            if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) sha = (b >> 29) & 1;
        }
        if (!aes && !sha) return static_cast<const crypto_impl*>(nullptr);
        hw.name = aes && sha ? "aes-ni+sha-ni" : aes ? "aes-ni" : "sha-ni";
        if (aes) {
            hw.aes_encrypt = aesni_encrypt;
            hw.aes_decrypt = aesni_decrypt;
            hw.aes_cbc_encrypt = aesni_cbc_encrypt;
            hw.aes_cbc_decrypt = aesni_cbc_decrypt;
        }
        if (sha) {
            hw.sha1_blocks = sha1_blocks_shani;
            hw.sha256_blocks = sha256_blocks_shani;
        }
        // The fused seal uses both AES and SHA instructions, so it is installed only when both are
        // present.
        if (aes && sha) hw.tls_seal_sha1 = aesni_tls_seal_sha1_shani;
        return static_cast<const crypto_impl*>(&hw);
    }();
    return chosen;
}

#else
const crypto_impl* crypto_hw_impl() { return nullptr; }
#endif
