// HMAC (RFC 2104) over MD5, SHA-1 and SHA-256.
#include "crypto/hash.h"
#include "crypto/impl.h"

namespace {

// Builds the two keyed starting states. The key is first hashed down if it is longer than 64
// bytes, or else zero-padded to 64 bytes. It is then XORed with 0x36 and absorbed into inner, and
// XORed with 0x5c and absorbed into outer. For a 20-byte key, pad bytes 20..63 are just 0x36 and
// 0x5c. inner serves as scratch for the long-key hash before it is reinitialised.
template <typename Ctx, void (*Init)(Ctx*), void (*Update)(Ctx*, const void*, size_t), void (*Final)(uint8_t*, Ctx*)>
void hmac_pads(const void* key, size_t key_len, Ctx* inner, Ctx* outer) {
    uint8_t k[64] = {};
    if (key_len > 64) {
        // Longer keys are hashed down, so no caller can overrun the pad.
        Init(inner);
        Update(inner, key, key_len);
        // The digest (16, 20 or 32 bytes) fills the front of k, and the zeroed rest becomes
        // padding.
        Final(k, inner);
    } else if (key_len) {
        memcpy(k, key, key_len);
    }
    uint8_t pad[64];
    for (int i = 0; i < 64; i++) pad[i] = k[i] ^ 0x36;
    Init(inner);
    Update(inner, pad, 64);
    for (int i = 0; i < 64; i++) pad[i] = k[i] ^ 0x5c;
    Init(outer);
    Update(outer, pad, 64);
    // Both buffers held key-derived bytes, so they are wiped before the frame is left.
    secure_zero(k, sizeof k);
    secure_zero(pad, sizeof pad);
}

// Both contexts are taken by value, so the caller's keyed states, such as those stored in an
// hmac_sha1_key, are not advanced. The result is the outer hash over the N-byte inner digest of
// the parts.
template <typename Ctx, size_t N, void (*Update)(Ctx*, const void*, size_t), void (*Final)(uint8_t*, Ctx*)>
void hmac_finish(Ctx c, Ctx outer, const hmac_part* parts, size_t count, uint8_t* out) {
    // Parts are absorbed in order as one continuous message, so splitting a message differently
    // gives the same MAC.
    for (size_t i = 0; i < count; i++)
        if (parts[i].data && parts[i].len) Update(&c, parts[i].data, parts[i].len);
    uint8_t inner[N];
    Final(inner, &c);
    Update(&outer, inner, N);
    Final(out, &outer);
}

// One-shot form: derive the pads into locals, finish on copies of them, then wipe the locals,
// which still hold the keyed states.
template <typename Ctx, size_t N, void (*Init)(Ctx*), void (*Update)(Ctx*, const void*, size_t),
          void (*Final)(uint8_t*, Ctx*)>
void hmac_v(const hmac_part* parts, size_t count, const void* key, size_t key_len, uint8_t* out) {
    Ctx inner, outer;
    hmac_pads<Ctx, Init, Update, Final>(key, key_len, &inner, &outer);
    hmac_finish<Ctx, N, Update, Final>(inner, outer, parts, count, out);
    secure_zero(&inner, sizeof inner);
    secure_zero(&outer, sizeof outer);
}

}  // namespace

void hmac_md5_v(const hmac_part* parts, size_t count, const void* key, size_t key_len, uint8_t* out) {
    hmac_v<md5_ctx, 16, md5_init, md5_update, md5_final>(parts, count, key, key_len, out);
}
void hmac_sha1_v(const hmac_part* parts, size_t count, const void* key, size_t key_len, uint8_t* out) {
    hmac_v<sha1_ctx, 20, sha1_init, sha1_update, sha1_final>(parts, count, key, key_len, out);
}
void hmac_sha256_v(const hmac_part* parts, size_t count, const void* key, size_t key_len, uint8_t* out) {
    hmac_v<sha256_ctx, 32, sha256_init, sha256_update, sha256_final>(parts, count, key, key_len, out);
}

// The single-buffer forms wrap their input as a one-part list, so a null data or a zero len MACs
// the empty message.
void hmac_md5(const void* data, size_t len, const void* key, size_t key_len, uint8_t* out) {
    hmac_part p{data, len};
    hmac_md5_v(&p, 1, key, key_len, out);
}
void hmac_sha1(const void* data, size_t len, const void* key, size_t key_len, uint8_t* out) {
    hmac_part p{data, len};
    hmac_sha1_v(&p, 1, key, key_len, out);
}
void hmac_sha256(const void* data, size_t len, const void* key, size_t key_len, uint8_t* out) {
    hmac_part p{data, len};
    hmac_sha256_v(&p, 1, key, key_len, out);
}

// Stores the padded states in k and nothing else. Each later keyed_v call starts from copies, so k
// must outlive its last use.
void hmac_sha1_key_init(hmac_sha1_key* k, const void* key, size_t key_len) {
    hmac_pads<sha1_ctx, sha1_init, sha1_update, sha1_final>(key, key_len, &k->inner, &k->outer);
}
void hmac_sha256_key_init(hmac_sha256_key* k, const void* key, size_t key_len) {
    hmac_pads<sha256_ctx, sha256_init, sha256_update, sha256_final>(key, key_len, &k->inner, &k->outer);
}
// k stays unchanged because hmac_finish works on copies, and the result equals hmac_sha1_v with
// the same key and parts.
void hmac_sha1_keyed_v(const hmac_sha1_key* k, const hmac_part* parts, size_t count, uint8_t out[20]) {
    hmac_finish<sha1_ctx, 20, sha1_update, sha1_final>(k->inner, k->outer, parts, count, out);
}
void hmac_sha256_keyed_v(const hmac_sha256_key* k, const hmac_part* parts, size_t count, uint8_t out[32]) {
    hmac_finish<sha256_ctx, 32, sha256_update, sha256_final>(k->inner, k->outer, parts, count, out);
}
