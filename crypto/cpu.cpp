// The table of block functions in use: the hardware one when the CPU offers
// it, chosen once.
#include <atomic>

#include "crypto/aes.h"
#include "crypto/impl.h"

// Fields follow crypto_impl's order; crypto_active and crypto_use_portable fall back to this table
// when crypto_hw_impl returns null.
const crypto_impl crypto_portable_impl = {
    "portable",
    sha1_blocks_portable,
    sha256_blocks_portable,
    aes_encrypt_portable,
    aes_decrypt_portable,
    aes_cbc_encrypt_portable,
    aes_cbc_decrypt_portable,
    tls_seal_sha1_serial,
};

// Continues the inner HMAC state over the pieces, finishes the outer hash over the 20-byte inner
// digest in one padded block, writes the tag to mac, and only then CBC-encrypts data in place, so
// mac reflects the plaintext.
void tls_seal_sha1_serial(const aes_schedule* s, uint8_t iv[16], uint8_t* data, size_t blocks, size_t,
                          const uint32_t inner[5], const sha1_pieces& hash, const uint32_t outer[5], uint8_t* mac) {
    const crypto_impl* t = crypto_active();
    uint32_t st[5];
    memcpy(st, inner, sizeof st);
    for (int i = 0; i < SHA1_PIECES; i++) t->sha1_blocks(st, hash.data[i], hash.blocks[i]);
    // The outer hash over the inner digest: one padded block.
    uint8_t block[64] = {};
    for (int i = 0; i < 5; i++) store_be32(block + 4 * i, st[i]);
    block[20] = 0x80;
    // 64 bytes for the outer key block already folded into `outer` plus the 20-byte digest: 84
    // bytes, 672 bits.
    store_be64(block + 56, uint64_t(64 + 20) * 8);
    memcpy(st, outer, sizeof st);
    t->sha1_blocks(st, block, 1);
    for (int i = 0; i < 5; i++) store_be32(mac + 4 * i, st[i]);
    t->aes_cbc_encrypt(s, iv, data, data, blocks);
}

namespace {
std::atomic<const crypto_impl*> active{nullptr};
}

// The choice is made on the first call and cached. Acquire and release make a stored pointer
// visible together with the table it points to.
const crypto_impl* crypto_active() {
    const crypto_impl* p = active.load(std::memory_order_acquire);
    if (p) return p;
    const crypto_impl* hw = crypto_hw_impl();
    p = hw ? hw : &crypto_portable_impl;
    active.store(p, std::memory_order_release);
    return p;
}

// Replaces the cached choice at any time; without a hardware table even false selects the portable
// one.
void crypto_use_portable(bool portable) {
    const crypto_impl* hw = crypto_hw_impl();
    active.store(portable || !hw ? &crypto_portable_impl : hw, std::memory_order_release);
}
