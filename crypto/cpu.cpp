// The table of block functions in use: the hardware one when the CPU offers
// it, chosen once.
#include <atomic>

#include "crypto/aes.h"
#include "crypto/impl.h"

const crypto_impl crypto_portable_impl = {
    "portable",
    sha1_blocks_portable,
    sha256_blocks_portable,
    aes_encrypt_portable,
    aes_decrypt_portable,
    aes_cbc_encrypt_portable,
    aes_cbc_decrypt_portable,
    aes_cbc_sha1_serial,
};

void aes_cbc_sha1_serial(const aes_schedule* s, uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t enc_blocks,
                         uint32_t state[5], const uint8_t* hash, size_t hash_blocks) {
    const crypto_impl* t = crypto_active();
    t->sha1_blocks(state, hash, hash_blocks);
    t->aes_cbc_encrypt(s, iv, in, out, enc_blocks);
}

namespace {
std::atomic<const crypto_impl*> active{nullptr};
}

const crypto_impl* crypto_active() {
    const crypto_impl* p = active.load(std::memory_order_acquire);
    if (p) return p;
    const crypto_impl* hw = crypto_hw_impl();
    p = hw ? hw : &crypto_portable_impl;
    active.store(p, std::memory_order_release);
    return p;
}

void crypto_use_portable(bool portable) {
    const crypto_impl* hw = crypto_hw_impl();
    active.store(portable || !hw ? &crypto_portable_impl : hw, std::memory_order_release);
}
