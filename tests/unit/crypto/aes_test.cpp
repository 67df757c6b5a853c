// AES blocks, CBC through the cipher context, and random bytes: FIPS-197 and
// SP 800-38A vectors, Wycheproof AES-CBC, and openssl enc on random data, on
// both the table-driven and the AES-NI path.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>

#include "crypto/aes.h"
#include "crypto/impl.h"
#include "test_util.h"

using namespace cryptotest;

namespace {

// Each test runs twice. Parameter true selects the portable table-driven code and false the
// hardware path; the hardware run is skipped when crypto_hw_impl reports none. TearDown turns
// portable mode off again for the tests that follow.
class AesImpl : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        if (!GetParam() && !crypto_hw_impl()) GTEST_SKIP() << "no AES-NI on this CPU";
        crypto_use_portable(GetParam());
    }
    void TearDown() override { crypto_use_portable(false); }
};
INSTANTIATE_TEST_SUITE_P(Aes, AesImpl, ::testing::Values(true, false),
                         [](const auto& i) { return i.param ? "portable" : "hardware"; });

// Makes the key bytes 00, 01, 02 and so on up to n - 1, which is the pattern the FIPS-197 Appendix
// C keys use at 16, 24 and 32 bytes.
bytes key_0_to(size_t n) {
    bytes k(n);
    for (size_t i = 0; i < n; i++) k[i] = uint8_t(i);
    return k;
}

// CBC with a given IV through the active block functions.
bytes cbc(const bytes& key, const bytes& iv, const bytes& in, bool enc) {
    aes_schedule s;
    EXPECT_EQ(aes_key_expand(&s, key.data(), key.size(), 3), AES_DONE);
    // chain starts as the IV and the CBC call updates it. Only in.size() / 16 whole blocks are
    // processed, so any tail of out stays zero.
    uint8_t chain[16];
    memcpy(chain, iv.data(), 16);
    bytes out(in.size());
    if (enc)
        crypto_active()->aes_cbc_encrypt(&s, chain, in.data(), out.data(), in.size() / 16);
    else
        crypto_active()->aes_cbc_decrypt(&s, chain, in.data(), out.data(), in.size() / 16);
    return out;
}

}  // namespace

TEST_P(AesImpl, Fips197AppendixC) {
    bytes pt = unhex("00112233445566778899aabbccddeeff");
    struct row {
        size_t len;
        const char* ct;
    } rows[] = {{16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
                {24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
                {32, "8ea2b7ca516745bfeafc49904b496089"}};
    for (const auto& r : rows) {
        aes_schedule s;
        bytes key = key_0_to(r.len);
        ASSERT_EQ(aes_key_expand(&s, key.data(), r.len, 3), AES_DONE);
        // Rounds follow len / 4 + 6: 16 bytes give 10 rounds, 24 give 12 and 32 give 14.
        EXPECT_EQ(s.rounds, r.len / 4 + 6);
        uint8_t out[16];
        ASSERT_EQ(aes_encrypt_block(&s, pt.data(), out), AES_DONE);
        EXPECT_EQ(hex(out, 16), r.ct);
        ASSERT_EQ(aes_decrypt_block(&s, out, out), AES_DONE);  // in place
        EXPECT_EQ(hex(out, 16), hex(pt));
    }
}

TEST_P(AesImpl, Sp80038aCbc) {
    bytes iv = unhex("000102030405060708090a0b0c0d0e0f");
    bytes pt = unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                     "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    struct row {
        const char *key, *ct;
    } rows[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
        {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
         "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    };
    for (const auto& r : rows) {
        bytes key = unhex(r.key);
        EXPECT_EQ(hex(cbc(key, iv, pt, true)), r.ct);
        EXPECT_EQ(hex(cbc(key, iv, unhex(r.ct), false)), hex(pt));
    }
    // Through the cipher context: the chain carries from call to call.
    aes_ctx c;
    bytes key = unhex(rows[2].key);
    // The same key serves both schedules. The context keeps separate encrypt and decrypt chains,
    // so each one is seeded with the IV.
    aes_ctx_init(&c, key.data(), key.data(), 3);
    memcpy(c.enc_chain, iv.data(), 16);
    memcpy(c.dec_chain, iv.data(), 16);
    bytes buf = pt;
    // Encrypting 16 bytes and then 48 must match one 64-byte pass, because enc_chain carries the
    // last ciphertext block into the next call.
    aes_ctx_cbc_encrypt(&c, buf.data(), buf.data(), 16);
    aes_ctx_cbc_encrypt(&c, buf.data() + 16, buf.data() + 16, 48);
    EXPECT_EQ(hex(buf), rows[2].ct);
    // Decryption split as 32 + 32 bytes relies on dec_chain in the same way.
    aes_ctx_cbc_decrypt(&c, buf.data(), buf.data(), 32);
    aes_ctx_cbc_decrypt(&c, buf.data() + 32, buf.data() + 32, 32);
    EXPECT_EQ(hex(buf), hex(pt));
}

// For each bad length, the schedule is first made valid with a 16-byte key. This shows that a
// refused expansion leaves it unusable and does not keep the old keys. The block calls then refuse
// and leave out at its 0x5a fill.
TEST_P(AesImpl, BadKeyLengthsLeaveNothingReady) {
    for (size_t len : {0, 15, 17, 20, 33}) {
        aes_schedule s;
        bytes key = key_0_to(32);
        ASSERT_EQ(aes_key_expand(&s, key.data(), 16, 3), AES_DONE);
        EXPECT_EQ(aes_key_expand(&s, key.data(), len, 3), AES_REFUSED) << len;
        uint8_t in[16] = {1}, out[16];
        memset(out, 0x5a, 16);
        EXPECT_EQ(aes_encrypt_block(&s, in, out), AES_REFUSED);
        EXPECT_EQ(aes_decrypt_block(&s, in, out), AES_REFUSED);
        EXPECT_EQ(hex(out, 16), "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a");
    }
}

TEST_P(AesImpl, EncryptOnlyScheduleRefusesToDecrypt) {
    aes_schedule s;
    bytes key = key_0_to(16);
    ASSERT_EQ(aes_key_expand(&s, key.data(), 16, AES_DIR_ENCRYPT), AES_DONE);
    uint8_t b[16] = {}, out[16] = {};
    EXPECT_EQ(aes_encrypt_block(&s, b, out), AES_DONE);
    EXPECT_EQ(aes_decrypt_block(&s, b, out), AES_REFUSED);
}

// Class 2 gives 10 rounds and class 3 gives 14 from the same 32-byte key. The encrypt schedule is
// encrypt-only, while the decrypt schedule holds both directions.
TEST_P(AesImpl, ContextClassesAndInPlaceRoundTrip) {
    std::mt19937 rng(5);
    for (int cls : {2, 3}) {
        aes_ctx c;
        bytes k = random_bytes(rng, 32), block = random_bytes(rng, 16);
        aes_ctx_init(&c, k.data(), k.data(), cls);
        EXPECT_EQ(c.enc_sched.rounds, cls == 2 ? 10 : 14);
        EXPECT_EQ(c.enc_sched.ready, AES_DIR_ENCRYPT);
        EXPECT_EQ(c.dec_sched.ready, AES_DIR_ENCRYPT | AES_DIR_DECRYPT);
        uint8_t b[16];
        memcpy(b, block.data(), 16);
        // Encrypting in place and into a separate buffer must give the same block, and decryption
        // must bring the original back.
        c.encrypt(&c, b, b);
        EXPECT_NE(hex(b, 16), hex(block));
        uint8_t cb[16];
        c.encrypt(&c, block.data(), cb);
        EXPECT_EQ(hex(cb, 16), hex(b, 16));
        c.decrypt(&c, b, b);
        EXPECT_EQ(hex(b, 16), hex(block));
        // The in-place operations are the same two blocks.
        memcpy(b, block.data(), 16);
        aes_ctx_encrypt_inplace(&c, b);
        EXPECT_EQ(hex(b, 16), hex(cb, 16));
        aes_ctx_decrypt_inplace(&c, b);
        EXPECT_EQ(hex(b, 16), hex(block));
    }
}

// Encryption round keys in reverse round order, inverted, are the
// equivalent inverse cipher's keys that the expansion makes itself.
TEST_P(AesImpl, InvertingReversedEncryptionKeysGivesTheDecryptionKeys) {
    for (size_t len : {16, 24, 32}) {
        aes_schedule full, s;
        bytes key = key_0_to(len);
        ASSERT_EQ(aes_key_expand(&full, key.data(), len, AES_DIR_ENCRYPT | AES_DIR_DECRYPT), AES_DONE);
        s = full;
        // Round r of dec takes round nr - r of enc. With 10 rounds, for example, dec round 0 is
        // enc round 10 and dec round 10 is enc round 0.
        int nr = s.rounds;
        for (int r = 0; r <= nr; r++)
            for (int j = 0; j < 4; j++) s.dec[4 * r + j] = full.enc[4 * (nr - r) + j];
        // All nr + 1 rounds of four words must then equal the decryption keys that expansion with
        // both directions produced.
        aes_invert_key(&s);
        EXPECT_EQ(memcmp(s.dec, full.dec, sizeof(uint32_t) * 4 * size_t(nr + 1)), 0) << len;
    }
}

// The same random key, IV and data go through both paths for 0 to 40 blocks, so the empty case is
// covered. The hardware path decrypts the portable ciphertext a, so each path must read the
// other's output.
TEST(Aes, HardwareAndPortablePathsAgreeOnRandomCbc) {
    if (!crypto_hw_impl()) GTEST_SKIP() << "no AES-NI on this CPU";
    std::mt19937 rng(77);
    for (size_t klen : {16, 24, 32})
        for (size_t blocks = 0; blocks <= 40; blocks++) {
            bytes key = random_bytes(rng, klen), iv = random_bytes(rng, 16), pt = random_bytes(rng, 16 * blocks);
            crypto_use_portable(true);
            bytes a = cbc(key, iv, pt, true), ad = cbc(key, iv, a, false);
            crypto_use_portable(false);
            bytes b = cbc(key, iv, pt, true), bd = cbc(key, iv, a, false);
            EXPECT_EQ(hex(a), hex(b));
            EXPECT_EQ(hex(ad), hex(pt));
            EXPECT_EQ(hex(bd), hex(pt));
        }
    // In place, with the chain left behind for the next call.
    bytes key = random_bytes(rng, 16), iv = random_bytes(rng, 16), pt = random_bytes(rng, 16 * 37);
    bytes want = cbc(key, iv, pt, true);
    aes_schedule s;
    aes_key_expand(&s, key.data(), 16, 3);
    uint8_t chain[16];
    memcpy(chain, iv.data(), 16);
    bytes buf = pt;
    // 10 + 27 = 37 blocks. The second call starts at byte 10 * 16 = 160 and depends on chain
    // holding the first call's last ciphertext block.
    crypto_active()->aes_cbc_encrypt(&s, chain, buf.data(), buf.data(), 10);
    crypto_active()->aes_cbc_encrypt(&s, chain, buf.data() + 160, buf.data() + 160, 27);
    EXPECT_EQ(hex(buf), hex(want));
    // Decryption seeds chain with the IV again and splits the same 37 blocks as 9 + 28, the second
    // part starting at byte 9 * 16 = 144.
    memcpy(chain, iv.data(), 16);
    crypto_active()->aes_cbc_decrypt(&s, chain, buf.data(), buf.data(), 9);
    crypto_active()->aes_cbc_decrypt(&s, chain, buf.data() + 144, buf.data() + 144, 28);
    EXPECT_EQ(hex(buf), hex(pt));
}

// Each instance uses its own seed, so the two paths see different data. The enc command uses
// -nopad because the inputs are whole blocks and cbc adds no padding.
TEST_P(AesImpl, RandomCbcMatchesOpenssl) {
    REQUIRE_TOOL("openssl");
    temp_dir dir;
    std::mt19937 rng(GetParam() ? 21 : 22);
    for (size_t klen : {16, 24, 32})
        for (size_t blocks : {1, 2, 7, 8, 9, 16, 17, 100}) {
            bytes key = random_bytes(rng, klen), iv = random_bytes(rng, 16), pt = random_bytes(rng, 16 * blocks);
            write_file(dir.file("pt"), pt);
            std::string cipher = "-aes-" + std::to_string(klen * 8) + "-cbc";
            int st = 0;
            run("openssl enc " + cipher + " -nopad -K " + hex(key) + " -iv " + hex(iv) + " -in " + dir.file("pt") +
                    " -out " + dir.file("ct"),
                &st);
            // st is the command's exit status. The comparison below reads the ct file that only a
            // successful run writes.
            ASSERT_EQ(st, 0);
            EXPECT_EQ(hex(cbc(key, iv, pt, true)), hex(read_file(dir.file("ct"))));
        }
}

TEST_P(AesImpl, WycheproofCbcPkcs5) {
    REQUIRE_TOOL("python3");
    // Each case row holds key, IV, message, ciphertext and result, in the order the indexing below
    // reads them.
    auto cases = wycheproof_cases("aes_cbc_pkcs5_test.json");
    ASSERT_GT(cases.size(), 100u);
    for (const auto& c : cases) {
        bytes key = unhex(c[0]), iv = unhex(c[1]), msg = unhex(c[2]), ct = unhex(c[3]);
        bool valid = c[4] == "valid";
        if (valid) {
            bytes padded = msg;
            // PKCS#5 adds p = 16 - len % 16 bytes of value p. A 16-byte message gains a full block
            // of 0x10 bytes, and a 5-byte one gains eleven 0x0b bytes.
            size_t p = 16 - msg.size() % 16;
            padded.insert(padded.end(), p, uint8_t(p));
            EXPECT_EQ(hex(cbc(key, iv, padded, true)), hex(ct)) << c[0];
        }
        // Decryption, with the padding check done here: the record layers
        // check their own padding.
        bool ok = !ct.empty() && ct.size() % 16 == 0;
        if (ok) {
            bytes pt = cbc(key, iv, ct, false);
            // The last byte p must be between 1 and 16, and the last p bytes must all equal p. A
            // plaintext ending 03 03 03, for example, passes with p = 3.
            uint8_t p = pt.back();
            ok = p >= 1 && p <= 16;
            for (size_t i = 0; ok && i < p; i++) ok = pt[pt.size() - 1 - i] == p;
            if (ok && valid) {
                EXPECT_EQ(hex(bytes(pt.begin(), pt.end() - p)), hex(msg));
            }
        }
        // Every invalid case must fail either the length check or the padding check, and every
        // valid one must pass both.
        EXPECT_EQ(ok, valid) << c[0] << " " << c[3];
    }
}

// All 10000 fills of 32 bytes must differ. A zero-length fill must succeed and leave the buffer as
// it was, and a null buffer with 17 must return 17.
TEST(Random, FillsAndNeverRepeats) {
    std::set<std::string> seen;
    for (int i = 0; i < 10000; i++) {
        uint8_t b[32] = {};
        ASSERT_NE(rng_fill_bytes(b, sizeof b), 0);
        ASSERT_TRUE(seen.insert(hex(b, 32)).second);
    }
    uint8_t untouched[4] = {1, 2, 3, 4};
    EXPECT_NE(rng_fill_bytes(untouched, 0), 0);
    EXPECT_EQ(hex(untouched, 4), "01020304");
    EXPECT_EQ(rng_fill_bytes(nullptr, 17), 17);
}

// Eight threads fill at the same time, and the first output of each thread must differ from all
// the others.
TEST(Random, ManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    std::vector<std::string> firsts(8);
    for (int t = 0; t < 8; t++)
        threads.emplace_back([t, &firsts] {
            for (int i = 0; i < 2000; i++) {
                uint8_t b[16];
                rng_fill_bytes(b, sizeof b);
                if (i == 0) firsts[size_t(t)] = hex(b, 16);
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(std::set<std::string>(firsts.begin(), firsts.end()).size(), 8u);
}
