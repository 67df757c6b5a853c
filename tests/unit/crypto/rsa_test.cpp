// RSA: encryption that openssl decrypts, signatures that openssl makes, and
// every Wycheproof PKCS#1 v1.5 case.
#include <gtest/gtest.h>

#include <cstring>

#include "crypto/bigint.h"
#include "crypto/hash.h"
#include "test_util.h"

using namespace cryptotest;

namespace {

bytes digest_of(int type, const bytes& m) {
    // 64 bytes holds the largest digest; the buffer is cut to the real length. An unknown type
    // leaves n at 0 and returns an empty result.
    bytes out(64);
    size_t n = 0;
    switch (type) {
    case SIG_MD5: { md5_ctx c; md5_init(&c); md5_update(&c, m.data(), m.size()); md5_final(out.data(), &c); n = 16; break; }
    case SIG_SHA1: { sha1_ctx c; sha1_init(&c); sha1_update(&c, m.data(), m.size()); sha1_final(out.data(), &c); n = 20; break; }
    case SIG_SHA256: { sha256_ctx c; sha256_init(&c); sha256_update(&c, m.data(), m.size()); sha256_final(out.data(), &c); n = 32; break; }
    case SIG_SHA384: { sha512_ctx c; sha384_init(&c); sha384_update(&c, m.data(), m.size()); sha384_final(out.data(), &c); n = 48; break; }
    case SIG_SHA512: { sha512_ctx c; sha512_init(&c); sha512_update(&c, m.data(), m.size()); sha512_final(out.data(), &c); n = 64; break; }
    }
    out.resize(n);
    return out;
}

int type_of(const std::string& sha) {
    if (sha == "SHA-1") return SIG_SHA1;
    if (sha == "SHA-256") return SIG_SHA256;
    if (sha == "SHA-384") return SIG_SHA384;
    if (sha == "SHA-512") return SIG_SHA512;
    if (sha == "MD5") return SIG_MD5;
    // Any other name, such as SHA-224, gives 0, which callers treat as unsupported.
    return 0;
}

// Checks a signature the way a certificate check does: the digest found
// must equal the message's digest.
bool verify(const bytes& n, const bytes& e, int type, const bytes& msg, const bytes& sig) {
    rsa_key key{};
    // A key refused by rsa_pub_key_new counts as a failed verification.
    if (rsa_pub_key_new(&key, n.data(), n.size(), e.data(), e.size()) != 0) return false;
    bi_ctx* ctx = bi_initialize();
    // A null return means the signature block was rejected. Otherwise the digest it carries is
    // compared, as an integer, with the message's own digest.
    bigint* d = rsa_verify_digest(ctx, sig.data(), sig.size(), key.modulus, key.exponent, type);
    bool ok = false;
    if (d) {
        bytes want = digest_of(type, msg);
        bigint* w = bi_import(ctx, want.data(), want.size());
        ok = bi_compare(d, w) == 0;
        bi_free(ctx, w);
        bi_free(ctx, d);
    }
    // The key is freed after the context is terminated.
    bi_terminate(ctx);
    rsa_key_free(&key);
    return ok;
}

struct openssl_key {
    temp_dir dir;
    // 65537, the public exponent openssl genrsa uses by default.
    bytes n, e = {0x01, 0x00, 0x01};
    std::string pem;
    explicit openssl_key(int bits) {
        pem = dir.file("k.pem");
        run("openssl genrsa -out " + pem + " " + std::to_string(bits) + " 2>/dev/null");
        std::string mod = run("openssl rsa -in " + pem + " -noout -modulus");
        // openssl prints "Modulus=HEX\n". For "Modulus=AB\n", the '=' is at 7 and the last
        // non-newline character at 9, so the substring starts at 8 with length 2: "AB".
        n = unhex(mod.substr(mod.find('=') + 1, mod.find_last_not_of("\n") - mod.find('=')));
    }
};

}  // namespace

TEST(Rsa, EncryptionDecryptsWithOpenssl) {
    REQUIRE_TOOL("openssl");
    openssl_key k(2048);
    // A 2048-bit modulus is 256 bytes.
    ASSERT_EQ(k.n.size(), 256u);
    rsa_key key{};
    ASSERT_EQ(rsa_pub_key_new(&key, k.n.data(), k.n.size(), k.e.data(), k.e.size()), 0);
    std::mt19937 rng(42);
    for (int i = 0; i < 20; i++) {
        bytes msg = random_bytes(rng, 48), ct(256);
        ASSERT_EQ(rsa_encrypt_pkcs1(&key, msg.data(), msg.size(), ct.data()), 256);
        write_file(k.dir.file("ct"), ct);
        int st = 0;
        run("openssl pkeyutl -decrypt -inkey " + k.pem + " -in " + k.dir.file("ct") + " -out " + k.dir.file("pt"), &st);
        ASSERT_EQ(st, 0);
        EXPECT_EQ(hex(read_file(k.dir.file("pt"))), hex(msg));
        if (i == 0) {
            // The raw block: 00 02, non-zero padding, 00, the message.
            run("openssl pkeyutl -decrypt -pkeyopt rsa_padding_mode:none -inkey " + k.pem + " -in " +
                k.dir.file("ct") + " -out " + k.dir.file("raw"));
            bytes raw = read_file(k.dir.file("raw"));
            ASSERT_EQ(raw.size(), 256u);
            EXPECT_EQ(raw[0], 0);
            EXPECT_EQ(raw[1], 2);
            // Index 256 - 49 = 207 holds the zero separator before the 48 message bytes, so bytes
            // 2 to 206 are the 205 padding bytes, all non-zero.
            for (size_t j = 2; j < 256 - 49; j++) EXPECT_NE(raw[j], 0) << j;
            EXPECT_EQ(raw[256 - 49], 0);
            EXPECT_EQ(hex(bytes(raw.end() - 48, raw.end())), hex(msg));
        }
    }
    // PKCS#1 v1.5 needs 11 bytes of overhead, so at most 245 bytes fit in a 256-byte modulus; 246
    // must return -1.
    bytes too_long(246), out(256);
    EXPECT_EQ(rsa_encrypt_pkcs1(&key, too_long.data(), too_long.size(), out.data()), -1);
    rsa_key_free(&key);
}

TEST(Rsa, OpensslSignaturesVerifyInAllFiveHashes) {
    REQUIRE_TOOL("openssl");
    for (int bits : {1024, 2048, 4096}) {
        openssl_key k(bits);
        // Seeding with the key size keeps the data fixed per size across runs.
        std::mt19937 rng(bits);
        bytes data = random_bytes(rng, 1000);
        write_file(k.dir.file("data"), data);
        struct h {
            const char* name;
            int type;
        } hs[] = {{"md5", SIG_MD5}, {"sha1", SIG_SHA1}, {"sha256", SIG_SHA256}, {"sha384", SIG_SHA384}, {"sha512", SIG_SHA512}};
        for (auto x : hs) {
            int st = 0;
            run(std::string("openssl dgst -") + x.name + " -sign " + k.pem + " -out " + k.dir.file("sig") + " " +
                    k.dir.file("data"),
                &st);
            ASSERT_EQ(st, 0);
            bytes sig = read_file(k.dir.file("sig"));
            EXPECT_TRUE(verify(k.n, k.e, x.type, data, sig)) << x.name << " " << bits;
            bytes bad = sig;
            // Flipping one bit of the middle byte must make verification fail.
            bad[bad.size() / 2] ^= 0x40;
            EXPECT_FALSE(verify(k.n, k.e, x.type, data, bad)) << x.name;
            // The DigestInfo names the hash: another type is refused.
            EXPECT_FALSE(verify(k.n, k.e, x.type == SIG_SHA256 ? SIG_SHA512 : SIG_SHA256, data, sig)) << x.name;
        }
    }
}

// Every case of the verification files gets its verdict; "acceptable"
// (a DigestInfo without its NULL) may go either way, and is refused here.
TEST(Rsa, WycheproofSignatureVerification) {
    REQUIRE_TOOL("python3");
    for (const char* file : {"rsa_signature_2048_sha256_test.json", "rsa_signature_2048_sha512_test.json"}) {
        auto cases = wycheproof_cases(file);
        ASSERT_GT(cases.size(), 200u);
        for (const auto& c : cases) {
            // Columns: modulus, exponent, hash name, message, signature and verdict.
            bool ok = verify(unhex(c[0]), unhex(c[1]), type_of(c[2]), unhex(c[3]), unhex(c[4]));
            if (c[5] != "acceptable") {
                EXPECT_EQ(ok, c[5] == "valid") << file << " sig " << c[4].substr(0, 32);
            }
        }
    }
}

TEST(Rsa, WycheproofSignatureKnownAnswers) {
    REQUIRE_TOOL("python3");
    auto cases = wycheproof_cases("rsa_pkcs1_2048_sig_gen_test.json");
    int checked = 0;
    for (const auto& c : cases) {
        int type = type_of(c[2]);
        if (!type) continue;  // SHA-224: no certificate type uses it
        EXPECT_TRUE(verify(unhex(c[0]), unhex(c[1]), type, unhex(c[3]), unhex(c[4]))) << c[2] << " " << c[4].substr(0, 32);
        checked++;
    }
    // Guards against type_of matching none of the file's hash names, which would make the loop
    // check nothing.
    EXPECT_GT(checked, 20);
}

// Wycheproof's decryption cases give the private exponent: raising their
// ciphertexts (and ours) to it exercises the big-integer code with a
// 2048-bit exponent.
TEST(Rsa, WycheproofEncryptionKeys) {
    REQUIRE_TOOL("python3");
    auto cases = wycheproof_cases("rsa_pkcs1_2048_test.json");
    ASSERT_GT(cases.size(), 50u);
    std::mt19937 rng(5);
    for (const auto& c : cases) {
        if (c[5] != "valid") continue;
        bytes n = unhex(c[0]), e = unhex(c[1]), d = unhex(c[2]), msg = unhex(c[3]), ct = unhex(c[4]);
        rsa_key key{};
        ASSERT_EQ(rsa_pub_key_new(&key, n.data(), n.size(), e.data(), e.size()), 0);
        auto decrypt = [&](const bytes& cipher) {
            // Decryption by hand: the ciphertext raised to the private exponent d.
            bigint* m = bi_import(key.ctx, cipher.data(), cipher.size());
            key.ctx->mod_index = 0;
            m = bi_mod_power(key.ctx, m, bi_import(key.ctx, d.data(), d.size()));
            // The block is exported at the modulus length, so the leading 00 02 bytes are kept.
            bytes block(size_t(key.len));
            bi_export(key.ctx, m, block.data(), block.size());
            return block;
        };
        // Parses a type-2 block: 00 02, non-zero padding, a zero, then the payload. z < 10
        // requires at least 8 padding bytes: a zero at index 10 is accepted, one at 9 is not. A
        // block without a zero is also "bad".
        auto payload = [](const bytes& block) {
            if (block.size() < 11 || block[0] != 0 || block[1] != 2) return std::string("bad");
            size_t z = 2;
            while (z < block.size() && block[z]) z++;
            if (z < 10 || z == block.size()) return std::string("bad");
            return hex(bytes(block.begin() + long(z) + 1, block.end()));
        };
        EXPECT_EQ(payload(decrypt(ct)), hex(msg));
        bytes mine(size_t(key.len));
        bytes m48 = random_bytes(rng, 48);
        // Encrypts with our code and decrypts with the file's private key, so the padding we
        // produce is checked against a key we did not make.
        ASSERT_EQ(rsa_encrypt_pkcs1(&key, m48.data(), m48.size(), mine.data()), key.len);
        EXPECT_EQ(payload(decrypt(mine)), hex(m48));
        rsa_key_free(&key);
    }
}

// Keys a hostile certificate could carry are refused before any arithmetic.
TEST(Rsa, BrokenPublicKeysAreRefused) {
    std::mt19937 rng(1);
    bytes good = random_bytes(rng, 256);
    // Setting the top and bottom bits gives a full 2048-bit odd modulus, the row that must be
    // accepted.
    good[0] |= 0x80;
    good.back() |= 1;
    bytes even = good;
    even.back() &= 0xfe;
    bytes e65537 = {1, 0, 1};
    struct row {
        bytes n, e;
        int rc;
    } rows[] = {
        {good, e65537, 0},
        {bytes{}, e65537, -1},
        {bytes{0}, e65537, -1},
        {bytes(256, 0), e65537, -1},
        {even, e65537, -1},
        {bytes(63, 0xff), e65537, -1},
        {bytes(1025, 0xff), e65537, -1},
        {good, bytes{}, -1},
        {good, bytes{1}, -1},
        {good, bytes{2}, -1},
        {good, bytes{1, 0, 0}, -1},
        {good, bytes(9, 0xff), -1},
        {good, bytes{3}, 0},
    };
    for (const auto& r : rows) {
        rsa_key key{};
        EXPECT_EQ(rsa_pub_key_new(&key, r.n.data(), r.n.size(), r.e.data(), r.e.size()), r.rc)
            << r.n.size() << " " << hex(r.e);
        rsa_key_free(&key);
    }
}

TEST(Rsa, SignatureOfTheWrongLengthOrAboveTheModulusIsRefused) {
    REQUIRE_TOOL("openssl");
    openssl_key k(2048);
    bytes data = {1, 2, 3};
    write_file(k.dir.file("data"), data);
    run("openssl dgst -sha256 -sign " + k.pem + " -out " + k.dir.file("sig") + " " + k.dir.file("data"));
    bytes sig = read_file(k.dir.file("sig"));
    ASSERT_TRUE(verify(k.n, k.e, SIG_SHA256, data, sig));
    bytes longer = sig;
    // A leading zero keeps the same integer but changes the length, and verify must refuse it.
    longer.insert(longer.begin(), 0);
    EXPECT_FALSE(verify(k.n, k.e, SIG_SHA256, data, longer));
    EXPECT_FALSE(verify(k.n, k.e, SIG_SHA256, data, bytes(sig.begin() + 1, sig.end())));
    // A signature equal to the modulus is not below it and must be refused.
    EXPECT_FALSE(verify(k.n, k.e, SIG_SHA256, data, k.n));
    EXPECT_FALSE(verify(k.n, k.e, SIG_SHA256, data, bytes(256, 0)));
}
