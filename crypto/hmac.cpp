// HMAC (RFC 2104) over MD5, SHA-1 and SHA-256.
#include "crypto/hash.h"
#include "crypto/impl.h"

namespace {

template <typename Ctx, size_t N, void (*Init)(Ctx*), void (*Update)(Ctx*, const void*, size_t),
          void (*Final)(uint8_t*, Ctx*)>
void hmac_v(const hmac_part* parts, size_t count, const void* key, size_t key_len, uint8_t* out) {
    uint8_t k[64] = {};
    Ctx c;
    if (key_len > 64) {
        // Longer keys are hashed down, so no caller can overrun the pad.
        Init(&c);
        Update(&c, key, key_len);
        Final(k, &c);
    } else if (key_len) {
        memcpy(k, key, key_len);
    }
    uint8_t pad[64];
    for (int i = 0; i < 64; i++) pad[i] = k[i] ^ 0x36;
    Init(&c);
    Update(&c, pad, 64);
    for (size_t i = 0; i < count; i++)
        if (parts[i].data && parts[i].len) Update(&c, parts[i].data, parts[i].len);
    uint8_t inner[N];
    Final(inner, &c);
    for (int i = 0; i < 64; i++) pad[i] = k[i] ^ 0x5c;
    Init(&c);
    Update(&c, pad, 64);
    Update(&c, inner, N);
    Final(out, &c);
    secure_zero(k, sizeof k);
    secure_zero(pad, sizeof pad);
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
