// The cipher context of a protected connection.
#include "crypto/aes.h"
#include "crypto/impl.h"

// The block call's result is dropped here. If the schedule is not ready, out is left as it was.
// These two callbacks are the ones aes_ctx_init stores in the context.
void aes_ctx_encrypt_cb(aes_ctx* c, const uint8_t* in, uint8_t* out) { aes_encrypt_block(&c->enc_sched, in, out); }
void aes_ctx_decrypt_cb(aes_ctx* c, const uint8_t* in, uint8_t* out) { aes_decrypt_block(&c->dec_sched, in, out); }
// Through the context's callbacks, so a record layer that replaces them
// (a test, another block cipher) is followed.
void aes_ctx_encrypt_inplace(aes_ctx* c, uint8_t block[16]) { c->encrypt(c, block, block); }
void aes_ctx_decrypt_inplace(aes_ctx* c, uint8_t block[16]) { c->decrypt(c, block, block); }

// The two keys get separate schedules: enc_sched is expanded for encryption only, and dec_sched
// for both directions. The result of the key expansion is not checked. The chain blocks are left
// for the record layers to set.
void aes_ctx_init(aes_ctx* c, const uint8_t* enc_key, const uint8_t* dec_key, int cls) {
    size_t len = cls == 2 ? 16 : 32;
    aes_key_expand(&c->enc_sched, enc_key, len, AES_DIR_ENCRYPT);
    aes_key_expand(&c->dec_sched, dec_key, len, AES_DIR_ENCRYPT | AES_DIR_DECRYPT);
    c->encrypt = aes_ctx_encrypt_cb;
    c->decrypt = aes_ctx_decrypt_cb;
}

// Does nothing when the encrypt keys are not ready. Otherwise it hands len / 16 whole blocks to
// the active implementation, so a trailing partial block is neither read nor written.
void aes_ctx_cbc_encrypt(aes_ctx* c, const uint8_t* in, uint8_t* out, size_t len) {
    if (!(c->enc_sched.ready & AES_DIR_ENCRYPT)) return;
    crypto_active()->aes_cbc_encrypt(&c->enc_sched, c->enc_chain, in, out, len / 16);
}

void aes_ctx_cbc_decrypt(aes_ctx* c, const uint8_t* in, uint8_t* out, size_t len) {
    if (!(c->dec_sched.ready & AES_DIR_DECRYPT)) return;
    crypto_active()->aes_cbc_decrypt(&c->dec_sched, c->dec_chain, in, out, len / 16);
}
