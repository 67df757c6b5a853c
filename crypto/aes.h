// AES (FIPS-197) on byte arrays with 128-, 192- and 256-bit keys; the
// two-schedule cipher context `aes_ctx` that every protected connection
// carries; and the process's one source of random bytes.
//
// The schedule holds the encryption round keys and the round keys of the
// equivalent inverse cipher, as words loaded little-endian from the key bytes
// (so they are also the byte strings the AES instructions take). Blocks go
// through AES-NI where the CPU has it, else through 32-bit lookup tables;
// both give the same bytes. Neither path allocates. The table path is not
// constant-time.
//
// Not here: any mode but CBC (and that only as a helper for the record layers).
#pragma once
#include <cstddef>
#include <cstdint>

#include "crypto/result.h"

struct aes_schedule {
    uint32_t enc[64];
    uint32_t dec[64];
    uint8_t key_words;  // 4, 6 or 8
    uint8_t rounds;     // 10, 12 or 14
    uint8_t ready;      // bit 0: encryption keys valid; bit 1: decryption keys valid
};

enum : int { AES_DIR_ENCRYPT = 1, AES_DIR_DECRYPT = 2 };
// Results of the key expansion and block calls (1 done, 0 refused; the
// record layers test them as truth values).
enum : int { AES_DONE = 1, AES_REFUSED = 0 };

// Length 16, 24 or 32: builds the round keys of the directions in `dir_bits`
// (AES_DONE). Any other length clears both ready bits (AES_REFUSED).
int aes_key_expand(aes_schedule* s, const uint8_t* key, size_t key_len, int dir_bits);
// InvMixColumns over the inner decryption round keys in place: turns the
// encryption round keys in reverse round order into those of the equivalent
// inverse cipher (aes_key_expand already gives the latter).
void aes_invert_key(aes_schedule* s);
// One block (AES_DONE), or AES_REFUSED with no output when the keys of that
// direction are not ready. In and out may be the same buffer.
int aes_encrypt_block(const aes_schedule* s, const uint8_t in[16], uint8_t out[16]);
int aes_decrypt_block(const aes_schedule* s, const uint8_t in[16], uint8_t out[16]);

struct aes_ctx;
using aes_block_fn = void (*)(aes_ctx* c, const uint8_t* in, uint8_t* out);

// Owned by whoever embeds it. The chain blocks belong to the users of the
// context (record layers): aes_ctx_init never touches them.
struct aes_ctx {
    aes_block_fn encrypt;
    aes_block_fn decrypt;
    uint8_t enc_chain[16];
    uint8_t dec_chain[16];
    aes_schedule enc_sched;  // keyed for encryption only
    aes_schedule dec_sched;  // keyed for both directions
};

// Class 2: AES-128 (16-byte keys); any other class: AES-256 (32-byte keys).
void aes_ctx_init(aes_ctx* c, const uint8_t* enc_key, const uint8_t* dec_key, int cls);
void aes_ctx_encrypt_cb(aes_ctx* c, const uint8_t* in, uint8_t* out);
void aes_ctx_decrypt_cb(aes_ctx* c, const uint8_t* in, uint8_t* out);
// One block in place through the encrypt or decrypt schedule.
void aes_ctx_encrypt_inplace(aes_ctx* c, uint8_t block[16]);
void aes_ctx_decrypt_inplace(aes_ctx* c, uint8_t block[16]);
// CBC over whole blocks (len a multiple of 16) with the context's encrypt or
// decrypt chain, which ends as the last ciphertext block. In place allowed.
void aes_ctx_cbc_encrypt(aes_ctx* c, const uint8_t* in, uint8_t* out, size_t len);
void aes_ctx_cbc_decrypt(aes_ctx* c, const uint8_t* in, uint8_t* out, size_t len);

// Fills the buffer from the kernel's generator and returns non-zero; the
// process stops with an error line when the kernel cannot deliver (never a
// predictable fallback). A null buffer returns the length (nothing to release).
int rng_fill_bytes(void* buf, size_t len);
