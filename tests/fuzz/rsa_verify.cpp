// Signature checking with hostile keys and signatures: input is a type byte,
// a modulus length byte (times four), the modulus, an exponent byte, and
// the signature.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "crypto/bigint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    static const int types[] = {SIG_MD5, SIG_SHA1, SIG_SHA256, SIG_SHA384, SIG_SHA512, 0, 14};
    int type = types[data[0] % 7];
    size_t mod_len = size_t(data[1]) * 4;
    if (size < 3 + mod_len) return 0;
    std::vector<uint8_t> mod(data + 2, data + 2 + mod_len);
    uint8_t e = data[2 + mod_len];
    std::vector<uint8_t> sig(data + 3 + mod_len, data + size);
    rsa_key key{};
    if (rsa_pub_key_new(&key, mod.data(), mod.size(), &e, 1) != 0) return 0;
    bi_ctx* ctx = bi_initialize();
    bigint* d = rsa_verify_digest(ctx, sig.data(), sig.size(), key.modulus, key.exponent, type);
    if (d) bi_free(ctx, d);
    bi_terminate(ctx);
    rsa_key_free(&key);
    return 0;
}
