// Throughput of the primitives on 16 KiB buffers and RSA-2048 verifications
// per second, next to OpenSSL's libcrypto and BearSSL in the same process.
// "hw": both sides on their best paths; "portable": ours on the table-driven
// path and plain 64-bit multiplies, OpenSSL with AES-NI, SHA-NI, MULX and ADX
// masked by OPENSSL_ia32cap (set by crypto_primitives.sh), BearSSL on its
// portable code.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

extern "C" {
#include <bearssl/bearssl.h>
}

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "crypto/aes.h"
#include "crypto/bigint.h"
#include "crypto/hash.h"
#include "crypto/impl.h"

namespace {

// Each call works on 16 KiB from `buf` into `out`. `sink` is volatile, so storing the verification
// count in it keeps that work from being dropped.
constexpr size_t N = 16384;
uint8_t buf[N], out[N], key[32], iv[16];
volatile uint8_t sink;

using fn = std::function<void()>;

// Two figures from the same alternating rounds: ours against OpenSSL's and
// against BearSSL's. Each sample is calls per second over 0.2 s, times `scale`.
void figure(const std::string& name, double scale, const char* unit, const char* ossl, const char* bssl, fn ours,
            fn openssl, fn bearssl) {
    // Wraps each body into a sample: calls per second over 0.2 s, or 0.02 s in quick mode, times
    // `scale`. With scale 0.016384 MB, 1000 calls/s gives 16.4 MB/s.
    auto sampler = [scale](fn f) { return [scale, f] { return bench::rate(f, bench::seconds(0.2)) * scale; }; };
    // Ours is sampled once per round and is set against both peers. Both figure lines therefore
    // share the same rounds of ours.
    auto r = bench::alternate({sampler(ours), sampler(openssl), sampler(bearssl)});
    bench::figure(name, r[0], ossl, r[1], unit, 1);
    bench::figure(name, r[0], bssl, r[2], unit, 1);
}

}  // namespace

int main(int argc, char** argv) {
    // Any first argument other than "portable" gives the hw run. The same flag switches our
    // ciphers and our Montgomery arithmetic.
    bool portable = argc > 1 && std::string(argv[1]) == "portable";
    crypto_use_portable(portable);
    mont_force_portable = portable;
    const char* ossl = portable ? "openssl-masked" : "openssl";
    const char* bssl = portable ? "bearssl-portable" : "bearssl";
    std::string tag = portable ? " (portable)" : "";
    // i * 7 is truncated to a byte, so the pattern repeats every 256 bytes.
    for (size_t i = 0; i < N; i++) buf[i] = uint8_t(i * 7);
    memset(key, 0x42, sizeof key);
    const double mb = double(N) / 1e6;

    // AES-128-CBC.
    aes_ctx ac;
    aes_ctx_init(&ac, key, key, 2);
    EVP_CIPHER_CTX* ee = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* ed = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ee, EVP_aes_128_cbc(), nullptr, key, iv);
    // With padding off, each Update works on the whole 16 KiB, a multiple of the 16-byte block. In
    // particular, decryption does not hold back a last block.
    EVP_CIPHER_CTX_set_padding(ee, 0);
    EVP_DecryptInit_ex(ed, EVP_aes_128_cbc(), nullptr, key, iv);
    EVP_CIPHER_CTX_set_padding(ed, 0);
    int len = 0;
    br_aes_big_cbcenc_keys bbe;
    br_aes_big_cbcdec_keys bbd;
    br_aes_x86ni_cbcenc_keys bne;
    br_aes_x86ni_cbcdec_keys bnd;
    br_aes_big_cbcenc_init(&bbe, key, 16);
    br_aes_big_cbcdec_init(&bbd, key, 16);
    // BearSSL's AES-NI code is used only outside portable mode, and only when its vtable getter
    // returns non-null.
    bool ni = !portable && br_aes_x86ni_cbcenc_get_vtable();
    if (ni) {
        br_aes_x86ni_cbcenc_init(&bne, key, 16);
        br_aes_x86ni_cbcdec_init(&bnd, key, 16);
    }
    // BearSSL encrypts in place: its figure includes a 16 KiB copy.
    figure("AES-128-CBC encrypt 16KiB" + tag, mb, "MB/s", ossl, bssl,
           [&] { aes_ctx_cbc_encrypt(&ac, buf, out, N); },
           [&] { EVP_EncryptUpdate(ee, out, &len, buf, int(N)); },
           [&] {
               // BearSSL works in place, so the input is copied into `out` first.
               memcpy(out, buf, N);
               ni ? br_aes_x86ni_cbcenc_run(&bne, iv, out, N) : br_aes_big_cbcenc_run(&bbe, iv, out, N);
           });
    figure("AES-128-CBC decrypt 16KiB" + tag, mb, "MB/s", ossl, bssl,
           [&] { aes_ctx_cbc_decrypt(&ac, buf, out, N); },
           [&] { EVP_DecryptUpdate(ed, out, &len, buf, int(N)); },
           [&] {
               memcpy(out, buf, N);
               ni ? br_aes_x86ni_cbcdec_run(&bnd, iv, out, N) : br_aes_big_cbcdec_run(&bbd, iv, out, N);
           });
    EVP_CIPHER_CTX_free(ee);
    EVP_CIPHER_CTX_free(ed);

    // Digests and HMAC.
    uint8_t md[64];
    unsigned mdlen = 0;
    size_t maclen = 0;
    figure("SHA-1 16KiB" + tag, mb, "MB/s", ossl, bssl,
           [&] { sha1_ctx c; sha1_init(&c); sha1_update(&c, buf, N); sha1_final(md, &c); },
           [&] { EVP_Digest(buf, N, md, &mdlen, EVP_sha1(), nullptr); },
           [&] { br_sha1_context c; br_sha1_init(&c); br_sha1_update(&c, buf, N); br_sha1_out(&c, md); });
    figure("SHA-256 16KiB" + tag, mb, "MB/s", ossl, bssl,
           [&] { sha256_ctx c; sha256_init(&c); sha256_update(&c, buf, N); sha256_final(md, &c); },
           [&] { EVP_Digest(buf, N, md, &mdlen, EVP_sha256(), nullptr); },
           [&] { br_sha256_context c; br_sha256_init(&c); br_sha256_update(&c, buf, N); br_sha256_out(&c, md); });
    br_hmac_key_context hk;
    // BearSSL's key context is built once, outside the timed calls, so each of its samples only
    // starts from it. Ours and EVP_Q_mac take the raw key on every call.
    br_hmac_key_init(&hk, &br_sha256_vtable, key, 32);
    figure("HMAC-SHA-256 16KiB" + tag, mb, "MB/s", ossl, bssl,
           [&] { hmac_sha256(buf, N, key, 32, md); },
           [&] { EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key, 32, buf, N, md, sizeof md, &maclen); },
           [&] { br_hmac_context h; br_hmac_init(&h, &hk, 0); br_hmac_update(&h, buf, N); br_hmac_out(&h, md); });

    // RSA-2048 verification of a SHA-256 signature.
    EVP_PKEY* pk = EVP_RSA_gen(2048);
    uint8_t digest[32];
    // Only the first 100 bytes are hashed. This digest is signed once, and all three sides verify
    // that one signature.
    EVP_Digest(buf, 100, digest, &mdlen, EVP_sha256(), nullptr);
    EVP_PKEY_CTX* sc = EVP_PKEY_CTX_new(pk, nullptr);
    EVP_PKEY_sign_init(sc);
    EVP_PKEY_CTX_set_rsa_padding(sc, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(sc, EVP_sha256());
    uint8_t sig[256];
    size_t siglen = sizeof sig;
    EVP_PKEY_sign(sc, sig, &siglen, digest, 32);
    EVP_PKEY_CTX_free(sc);
    BIGNUM* bn_n = nullptr;
    EVP_PKEY_get_bn_param(pk, OSSL_PKEY_PARAM_RSA_N, &bn_n);
    uint8_t n[256];
    // The modulus is written as 256 big-endian bytes, zero-padded on the left, in the form that
    // ours and BearSSL take.
    BN_bn2binpad(bn_n, n, 256);
    BN_free(bn_n);
    uint8_t ebytes[3] = {1, 0, 1};
    rsa_key rk{};
    rsa_pub_key_new(&rk, n, 256, ebytes, 3);
    bi_ctx* ctx = bi_initialize();
    // `want` is made permanent so that it survives the frees done in the timed calls. Each
    // recovered digest is compared with it.
    bigint* want = bi_import(ctx, digest, 32);
    bi_permanent(want);
    EVP_PKEY_CTX* vc = EVP_PKEY_CTX_new(pk, nullptr);
    EVP_PKEY_verify_init(vc);
    EVP_PKEY_CTX_set_rsa_padding(vc, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(vc, EVP_sha256());
    br_rsa_public_key bk = {n, 256, ebytes, 3};
    // In portable mode BearSSL uses its i31 code; otherwise it uses its default.
    br_rsa_pkcs1_vrfy vrfy = portable ? br_rsa_i31_pkcs1_vrfy : br_rsa_pkcs1_vrfy_get_default();
    int ok = 0;
    figure("RSA-2048 verify" + tag, 1, "verifies/s", ossl, bssl,
           [&] {
               bigint* d = rsa_verify_digest(ctx, sig, siglen, rk.modulus, rk.exponent, SIG_SHA256);
               // A verification counts only when a digest came back and it equals `want`; a null
               // result adds nothing.
               ok += d && bi_compare(d, want) == 0;
               bi_free(ctx, d);
           },
           [&] { ok += EVP_PKEY_verify(vc, sig, siglen, digest, 32) == 1; },
           [&] {
               uint8_t h[32];
               ok += vrfy(sig, siglen, BR_HASH_OID_SHA256, 32, &bk, h) == 1;
           });
    sink = uint8_t(ok);
    EVP_PKEY_CTX_free(vc);
    EVP_PKEY_free(pk);
    return 0;
}
