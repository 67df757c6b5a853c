// Digests, HMAC and DES against the standards' vectors and against Python's
// hashlib/hmac and the openssl command line on random inputs.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "crypto/hash.h"
#include "crypto/impl.h"
#include "test_util.h"

using namespace cryptotest;

namespace {

// One digest behind a common face, with its context copyable by value.
struct digest {
    // Name used by by_name to look the digest up in DIGESTS.
    const char* name;
    // Output length in bytes; run returns exactly this many.
    size_t size;
    // Feeds each (pointer, length) piece to update in order. Before the piece at index fork_at,
    // the context is copied; an index past the last piece means no copy is made.
    std::function<bytes(const std::vector<std::pair<const uint8_t*, size_t>>&, size_t fork_at)> run;
};

template <typename Ctx, size_t N>
digest make(const char* name, void (*init)(Ctx*), void (*update)(Ctx*, const void*, size_t),
            void (*fin)(uint8_t*, Ctx*)) {
    // The lambda captures the three function pointers by value, so the returned digest stays
    // usable after make returns.
    return {name, N, [=](const std::vector<std::pair<const uint8_t*, size_t>>& pieces, size_t fork_at) {
                Ctx c;
                init(&c);
                for (size_t i = 0; i < pieces.size(); i++) {
                    if (i == fork_at) {
                        // Continue on a copy: contexts fork by value.
                        Ctx copy = c;
                        memset(&c, 0xA5, sizeof c);
                        c = copy;
                    }
                    update(&c, pieces[i].first, pieces[i].second);
                }
                // Sized N rather than from the context, so SHA-384 gets 48 bytes from the same
                // sha512_ctx that SHA-512 fills with 64.
                bytes out(N);
                fin(out.data(), &c);
                return out;
            }};
}

// SHA-384 and SHA-512 share sha512_ctx and sha512_update; only their init, final and output length
// differ.
const digest DIGESTS[] = {
    make<md4_ctx, 16>("md4", md4_init, md4_update, md4_final),
    make<md5_ctx, 16>("md5", md5_init, md5_update, md5_final),
    make<sha1_ctx, 20>("sha1", sha1_init, sha1_update, sha1_final),
    make<sha256_ctx, 32>("sha256", sha256_init, sha256_update, sha256_final),
    make<sha512_ctx, 48>("sha384", sha384_init, sha384_update, sha384_final),
    make<sha512_ctx, 64>("sha512", sha512_init, sha512_update, sha512_final),
};

const digest& by_name(const std::string& n) {
    // A name missing from DIGESTS aborts the whole test binary, so a misspelled name in a table
    // cannot pass quietly.
    for (const auto& d : DIGESTS)
        if (n == d.name) return d;
    abort();
}

// One piece with fork_at 99: the index never matches, so no fork happens.
bytes one_shot(const digest& d, const bytes& m) { return d.run({{m.data(), m.size()}}, 99); }

struct vector_case {
    const char* digest;
    std::string msg;
    const char* hex;
};

const std::string A_Z = "abcdefghijklmnopqrstuvwxyz";
const std::string ALNUM = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Eight copies of "1234567890", 80 bytes in all.
const std::string DIGITS80 = [] {
    std::string s;
    for (int i = 0; i < 8; i++) s += "1234567890";
    return s;
}();
// 56 bytes plus the 0x80 byte and the 8-byte length exceed one 64-byte block, so padding spills
// into a second block. TWO_BLOCK_512 does the same for 128-byte blocks: 112 + 1 + 16 = 129 bytes.
const std::string TWO_BLOCK = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string TWO_BLOCK_512 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

// RFC 1320, RFC 1321, FIPS 180-4 examples.
const vector_case VECTORS[] = {
    {"md4", "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
    {"md4", "a", "bde52cb31de33e46245e05fbdbd6fb24"},
    {"md4", "abc", "a448017aaf21d8525fc10ae87aa6729d"},
    {"md4", "message digest", "d9130a8164549fe818874806e1c7014b"},
    {"md4", A_Z, "d79e1c308aa5bbcdeea8ed63df412da9"},
    {"md4", ALNUM, "043f8582f241db351ce627e153e7f0e4"},
    {"md4", DIGITS80, "e33b4ddc9c38f2199c3e7b164fcc0536"},
    {"md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"md5", "a", "0cc175b9c0f1b6a831c399e269772661"},
    {"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"md5", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"md5", A_Z, "c3fcd3d76192e4007dfb496cca67e13b"},
    {"md5", ALNUM, "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"md5", DIGITS80, "57edf4a22be3c955ac49da2e2107b67a"},
    {"sha1", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"sha1", TWO_BLOCK, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"sha1", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"sha256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"sha256", TWO_BLOCK, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"sha256", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {"sha384", "", "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
    {"sha384", "abc", "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {"sha384", TWO_BLOCK_512, "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
    {"sha512", "", "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
    {"sha512", "abc", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {"sha512", TWO_BLOCK_512, "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
};

// Every test runs on the portable block functions and on the hardware ones.
class Impl : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        // GetParam() true selects the portable code. Only the hardware instance is skipped when
        // crypto_hw_impl() reports nothing.
        if (!GetParam() && !crypto_hw_impl()) GTEST_SKIP() << "no AES-NI/SHA-NI on this CPU";
        crypto_use_portable(GetParam());
    }
    // Switches portable mode back off, so the plain TEST cases later in the file do not inherit a
    // forced portable path.
    void TearDown() override { crypto_use_portable(false); }
};
INSTANTIATE_TEST_SUITE_P(Digest, Impl, ::testing::Values(true, false),
                         [](const auto& i) { return i.param ? "portable" : "hardware"; });

}  // namespace

TEST_P(Impl, StandardVectorsOneShotBytewiseAndSplitAtEveryOffset) {
    for (const auto& v : VECTORS) {
        const digest& d = by_name(v.digest);
        bytes m(v.msg.begin(), v.msg.end());
        SCOPED_TRACE(std::string(v.digest) + " of " + std::to_string(m.size()) + " bytes");
        // The one-shot hash covers every vector, including the million-byte ones.
        EXPECT_EQ(hex(one_shot(d, m)), v.hex);
        // Million-byte messages skip the piecewise checks, which would build a million one-byte
        // pieces and a million splits.
        if (m.size() > 1000) continue;
        std::vector<std::pair<const uint8_t*, size_t>> bytewise;
        for (size_t i = 0; i < m.size(); i++) bytewise.push_back({m.data() + i, 1});
        bytewise.push_back({nullptr, 0});  // an empty update changes nothing
        // The fork lands halfway through the one-byte updates. For the empty message the list
        // holds only the empty piece, so 1 / 2 = 0 forks before it.
        EXPECT_EQ(hex(d.run(bytewise, bytewise.size() / 2)), v.hex);
        // cut runs from 0 to the full size inclusive, so both an empty first piece and an empty
        // second piece are hashed. fork_at 1 copies the context between the two pieces.
        for (size_t cut = 0; cut <= m.size(); cut++)
            ASSERT_EQ(hex(d.run({{m.data(), cut}, {m.data() + cut, m.size() - cut}}, 1)), v.hex) << "cut " << cut;
    }
}

// Lengths 0..300 cover every padding border of both block sizes; Python's
// hashlib is the reference, and openssl (legacy provider) for MD4.
TEST_P(Impl, RandomMessagesMatchHashlibAndOpenssl) {
    REQUIRE_TOOL("python3");
    REQUIRE_TOOL("openssl");
    temp_dir dir;
    // A fixed seed makes the 301 messages the same on every run, so a failing length can be
    // reproduced.
    std::mt19937 rng(4711);
    std::vector<bytes> msgs;
    std::string list, files;
    // Lengths 0 to 300 are written twice: as hex lines for Python and as one file per message for
    // openssl.
    for (size_t len = 0; len <= 300; len++) {
        msgs.push_back(random_bytes(rng, len));
        list += hex(msgs.back()) + "\n";
        std::string f = dir.file("m" + std::to_string(len));
        write_file(f, msgs.back());
        files += " " + f;
    }
    write_file(dir.file("list"), bytes(list.begin(), list.end()));
    // For each message, Python prints one line with five hex digests, in the order of its tuple.
    std::string py = run("python3 -c \"import hashlib,sys\n"
                         "for l in open(sys.argv[1]):\n"
                         "  m=bytes.fromhex(l.strip())\n"
                         "  print(' '.join(hashlib.new(h,m).hexdigest() for h in "
                         "('md5','sha1','sha256','sha384','sha512')))\" " +
                         dir.file("list"));
    std::istringstream lines(py);
    // This order must match the Python tuple, because each line is read word by word into these
    // names.
    const char* names[] = {"md5", "sha1", "sha256", "sha384", "sha512"};
    for (const auto& m : msgs) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        std::istringstream words(line);
        for (const char* n : names) {
            std::string want;
            words >> want;
            ASSERT_EQ(hex(one_shot(by_name(n), m)), want) << n << " of " << m.size() << " bytes";
        }
    }
    int st = 0;
    // openssl prints one line per file, in argument order, which is the order of msgs. Its stderr
    // is discarded, and only the exit status tells whether MD4 was available.
    std::string md4 = run("openssl dgst -md4 -provider legacy -provider default" + files + " 2>/dev/null", &st);
    if (st != 0) GTEST_SKIP() << "openssl has no legacy provider for MD4";
    std::istringstream md4lines(md4);
    for (const auto& m : msgs) {
        std::string line;
        ASSERT_TRUE(std::getline(md4lines, line));
        // The last 32 characters of each line are the 16-byte MD4 digest in hex; the file name
        // before it is ignored.
        ASSERT_EQ(line.substr(line.size() - 32), hex(one_shot(by_name("md4"), m))) << m.size() << " bytes";
    }
}

namespace {

struct hmac_case {
    bytes key;
    std::string data;
    const char* md5;
    const char* sha1;
    const char* sha256;
};

bytes rep(uint8_t b, size_t n) { return bytes(n, b); }
// For n = 25 this gives 01 02 ... 19 in hex, the key of the RFC's fourth case.
bytes seq_bytes(size_t n) {
    bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(i + 1);
    return b;
}

}  // namespace

// RFC 2202 (MD5, SHA-1) and RFC 4231 (SHA-256); the MD5 and SHA-1 columns
// of cases 1, 3 and 5 use 16- and 20-byte keys as their RFC does.
TEST_P(Impl, HmacRfcVectors) {
    struct row {
        bytes key;
        std::string data;
        const char* want;
        // One-shot HMAC: data and its length come first, then key and its length, then the output
        // buffer.
        void (*fn)(const void*, size_t, const void*, size_t, uint8_t*);
        size_t n;
    };
    // Fifty 0xdd and fifty 0xcd bytes are the data of the third and fourth cases.
    const std::string dd(50, '\xdd'), cd(50, '\xcd');
    const std::string big1 = "Test Using Larger Than Block-Size Key - Hash Key First";
    const std::string big2 = "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data";
    const std::string big3 =
        "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
        "hashed before being used by the HMAC algorithm.";
    // The 80- and 131-byte keys exceed the 64-byte block of all three hashes, so they exercise
    // hashing the key before it is padded.
    const row rows[] = {
        {rep(0x0b, 16), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d", hmac_md5, 16},
        {bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738", hmac_md5, 16},
        {rep(0xaa, 16), dd, "56be34521d144c88dbb8c733f0e8b3f6", hmac_md5, 16},
        {seq_bytes(25), cd, "697eaf0aca3a3aea3a75164746ffaa79", hmac_md5, 16},
        {rep(0xaa, 80), big1, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd", hmac_md5, 16},
        {rep(0xaa, 80), big2, "6f630fad67cda0ee1fb1f562db3aa53e", hmac_md5, 16},
        {rep(0x0b, 20), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00", hmac_sha1, 20},
        {bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79", hmac_sha1, 20},
        {rep(0xaa, 20), dd, "125d7342b9ac11cd91a39af48aa17b4f63f175d3", hmac_sha1, 20},
        {seq_bytes(25), cd, "4c9007f4026250c6bc8414f9bf50c86c2d7235da", hmac_sha1, 20},
        {rep(0xaa, 80), big1, "aa4ae5e15272d00e95705637ce8a3b55ed402112", hmac_sha1, 20},
        {rep(0xaa, 80), big2, "e8e99d0f45237d786d6bbaa7965c7808bbff1a91", hmac_sha1, 20},
        {rep(0x0b, 20), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7", hmac_sha256, 32},
        {bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843", hmac_sha256, 32},
        {rep(0xaa, 20), dd, "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe", hmac_sha256, 32},
        {seq_bytes(25), cd, "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b", hmac_sha256, 32},
        {rep(0xaa, 131), big1, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54", hmac_sha256, 32},
        {rep(0xaa, 131), big3, "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2", hmac_sha256, 32},
    };
    for (const auto& r : rows) {
        // 32 bytes fit the largest tag; only the first r.n bytes are compared.
        uint8_t out[32];
        r.fn(r.data.data(), r.data.size(), r.key.data(), r.key.size(), out);
        EXPECT_EQ(hex(out, r.n), r.want) << r.data.substr(0, 20) << " key " << r.key.size();
    }
}

TEST_P(Impl, HmacPartListsSkipEmptyPartsAndMatchOneBuffer) {
    std::mt19937 rng(7);
    bytes msg = random_bytes(rng, 200), key = random_bytes(rng, 64);
    using one_fn = void (*)(const void*, size_t, const void*, size_t, uint8_t*);
    using list_fn = void (*)(const hmac_part*, size_t, const void*, size_t, uint8_t*);
    struct pair {
        one_fn one;
        list_fn list;
        size_t n;
    };
    for (auto p : {pair{hmac_md5, hmac_md5_v, 16}, pair{hmac_sha1, hmac_sha1_v, 20}, pair{hmac_sha256, hmac_sha256_v, 32}}) {
        uint8_t want[32], got[32];
        p.one(msg.data(), msg.size(), key.data(), key.size(), want);
        // The data parts total 13 + 187 = 200 bytes, the whole message. The null part with length
        // 5 and the zero-length part must add nothing for the tags to match.
        hmac_part parts[] = {{msg.data(), 13}, {nullptr, 5}, {msg.data() + 13, 0}, {msg.data() + 13, 187}};
        p.list(parts, 4, key.data(), key.size(), got);
        EXPECT_EQ(hex(got, p.n), hex(want, p.n));
    }
}

TEST_P(Impl, HmacRandomCasesMatchPython) {
    REQUIRE_TOOL("python3");
    temp_dir dir;
    std::mt19937 rng(99);
    std::string list;
    std::vector<std::pair<bytes, bytes>> cases;
    // Message lengths sit on both sides of the 55/56 and 63/64 padding borders. Key lengths cover
    // empty, exactly one 64-byte block and longer keys that must be hashed first: 80 cases in all.
    for (size_t len : {0, 1, 55, 56, 63, 64, 65, 127, 128, 300}) {
        for (size_t klen : {0, 1, 20, 32, 48, 64, 65, 100}) {
            cases.push_back({random_bytes(rng, klen), random_bytes(rng, len)});
            // An empty key or message gives an empty hex field on one side of the comma; Python's
            // bytes.fromhex accepts that as empty bytes.
            list += hex(cases.back().first) + "," + hex(cases.back().second) + "\n";
        }
    }
    write_file(dir.file("list"), bytes(list.begin(), list.end()));
    std::string py = run("python3 -c \"import hmac,sys\n"
                         "for l in open(sys.argv[1]):\n"
                         "  k,m=[bytes.fromhex(x) for x in l.strip().split(',')]\n"
                         "  print(' '.join(hmac.new(k,m,h).hexdigest() for h in ('md5','sha1','sha256')))\" " +
                         dir.file("list"));
    std::istringstream lines(py);
    for (const auto& [k, m] : cases) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        uint8_t a[16], b[20], c[32];
        hmac_md5(m.data(), m.size(), k.data(), k.size(), a);
        hmac_sha1(m.data(), m.size(), k.data(), k.size(), b);
        hmac_sha256(m.data(), m.size(), k.data(), k.size(), c);
        // Python's line is the MD5, SHA-1 and SHA-256 tags separated by single spaces, so the
        // three are joined the same way before comparing.
        EXPECT_EQ(hex(a, 16) + " " + hex(b, 20) + " " + hex(c, 32), line) << "key " << k.size() << " msg " << m.size();
    }
}

namespace {

// Wycheproof HMAC cases; tags may be truncated (tag_bits).
template <typename F>
void check_hmac_file(const std::string& file, F mac, size_t full) {
    auto cases = wycheproof_cases(file);
    ASSERT_GT(cases.size(), 100u);
    for (const auto& c : cases) {
        // Columns used: key, message, expected tag, tag size in bits, and the verdict.
        bytes key = unhex(c[0]), msg = unhex(c[1]), tag = unhex(c[2]);
        // tag_bits / 8; for example, 128 bits gives a 16-byte tag.
        size_t n = size_t(std::stoi(c[3])) / 8;
        uint8_t out[64];
        mac(msg, key, out);
        // A tag matches only if its stated length fits within the full digest, it really has that
        // length, and it equals that prefix of the computed MAC. Cases marked invalid must fail at
        // least one of these.
        bool match = n <= full && tag.size() == n && memcmp(out, tag.data(), n) == 0;
        EXPECT_EQ(match, c[4] == "valid") << file << " key " << c[0];
    }
}

// HMAC over SHA-384/512 exists only here, to run those digests through
// Wycheproof's long-key and long-message cases.
void hmac_sha512_family(bool is384, const bytes& msg, const bytes& key, uint8_t* out) {
    size_t n = is384 ? 48 : 64;
    // 128 bytes is the SHA-384/512 block size; shorter keys are zero-padded to it.
    uint8_t k[128] = {};
    sha512_ctx c;
    auto init = [&] { is384 ? sha384_init(&c) : sha512_init(&c); };
    auto fin = [&](uint8_t* o) { is384 ? sha384_final(o, &c) : sha512_final(o, &c); };
    // Keys longer than one block are replaced by their digest, 48 or 64 bytes at the front of k,
    // with the rest left zero.
    if (key.size() > 128) {
        init();
        sha512_update(&c, key.data(), key.size());
        fin(k);
    } else if (!key.empty()) {
        memcpy(k, key.data(), key.size());
    }
    uint8_t pad[128], inner[64];
    // Inner pad: every key byte XOR 0x36. The outer pad below uses 0x5c, as in RFC 2104.
    for (int i = 0; i < 128; i++) pad[i] = k[i] ^ 0x36;
    init();
    sha512_update(&c, pad, 128);
    // An empty message is skipped, so update never receives data() from an empty vector.
    if (!msg.empty()) sha512_update(&c, msg.data(), msg.size());
    fin(inner);
    for (int i = 0; i < 128; i++) pad[i] = k[i] ^ 0x5c;
    init();
    sha512_update(&c, pad, 128);
    // The outer hash takes only the n meaningful bytes of the inner digest, 48 for SHA-384.
    sha512_update(&c, inner, n);
    fin(out);
}

}  // namespace

TEST_P(Impl, WycheproofHmac) {
    REQUIRE_TOOL("python3");
    check_hmac_file("hmac_sha1_test.json",
                    [](const bytes& m, const bytes& k, uint8_t* o) { hmac_sha1(m.data(), m.size(), k.data(), k.size(), o); }, 20);
    check_hmac_file("hmac_sha256_test.json",
                    [](const bytes& m, const bytes& k, uint8_t* o) { hmac_sha256(m.data(), m.size(), k.data(), k.size(), o); }, 32);
    check_hmac_file("hmac_sha384_test.json", [](const bytes& m, const bytes& k, uint8_t* o) { hmac_sha512_family(true, m, k, o); }, 48);
    check_hmac_file("hmac_sha512_test.json", [](const bytes& m, const bytes& k, uint8_t* o) { hmac_sha512_family(false, m, k, o); }, 64);
}

TEST(Sha384, IsNotATruncatedSha512) {
    sha512_ctx c;
    uint8_t a[48], b[64];
    sha384_init(&c);
    sha384_update(&c, "abc", 3);
    sha384_final(a, &c);
    sha512_init(&c);
    sha512_update(&c, "abc", 3);
    sha512_final(b, &c);
    // Only the first 48 bytes are compared. Different initial values make even this prefix differ.
    EXPECT_NE(hex(a, 48), hex(b, 48));
}

TEST(Md4, FinalWipesTheContext) {
    md4_ctx c;
    md4_init(&c);
    md4_update(&c, "abc", 3);
    uint8_t out[16];
    md4_final(out, &c);
    md4_ctx zero;
    memset(&zero, 0, sizeof zero);
    // Every byte of the context must be zero after final, not just the state words.
    EXPECT_EQ(memcmp(&c, &zero, sizeof c), 0);
}

// FIPS 81 / NBS known answers.
TEST(Des, KnownAnswers) {
    struct row {
        const char *key, *pt, *ct;
    } rows[] = {
        {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
        {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
        {"0101010101010101", "95f8a5e5dd31d900", "8000000000000000"},
        {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},
    };
    // Each row sets up a fresh schedule and encrypts one block, checking the 8-byte result against
    // the table.
    for (const auto& r : rows) {
        des_schedule ks;
        uint8_t out[8];
        des_set_key(unhex(r.key).data(), &ks);
        des_encrypt_block(unhex(r.pt).data(), out, &ks);
        EXPECT_EQ(hex(out, 8), r.ct) << r.key;
    }
}

TEST(Des, ParityBitsAreIgnoredAndDecryptionScheduleInverts) {
    std::mt19937 rng(3);
    for (int i = 0; i < 50; i++) {
        bytes key = random_bytes(rng, 8), pt = random_bytes(rng, 8), flipped = key;
        // XOR with 1 flips only the low bit of each byte, the DES parity bit, so the 56 key bits
        // are unchanged.
        for (auto& b : flipped) b ^= 1;  // wrong parity everywhere
        des_schedule a, b, dec;
        des_set_key(key.data(), &a);
        // With second argument 0, des_key_schedule must give the same ciphertext as des_set_key
        // gives for the unflipped key.
        des_key_schedule(flipped.data(), 0, &b);
        uint8_t ca[8], cb[8], back[8];
        des_encrypt_block(pt.data(), ca, &a);
        des_encrypt_block(pt.data(), cb, &b);
        EXPECT_EQ(hex(ca, 8), hex(cb, 8));
        // With second argument 1, the schedule runs in reverse: encrypting the ciphertext with it
        // returns the plaintext.
        des_key_schedule(key.data(), 1, &dec);
        des_encrypt_block(ca, back, &dec);
        EXPECT_EQ(hex(back, 8), hex(pt));
    }
}

TEST(Des, RandomKeysMatchOpenssl) {
    REQUIRE_TOOL("openssl");
    temp_dir dir;
    std::mt19937 rng(11);
    for (int k = 0; k < 16; k++) {
        // Thirty-two 8-byte blocks per key; with -nopad, openssl's output is exactly as long as
        // the input.
        bytes key = random_bytes(rng, 8), pt = random_bytes(rng, 8 * 32);
        write_file(dir.file("pt"), pt);
        int st = 0;
        std::string out = run("openssl enc -des-ecb -nopad -provider legacy -provider default -K " + hex(key) +
                                  " -in " + dir.file("pt") + " -out " + dir.file("ct") + " 2>&1",
                              &st);
        if (st != 0) GTEST_SKIP() << "openssl has no legacy provider for DES: " << out;
        bytes want = read_file(dir.file("ct"));
        des_schedule ks;
        des_set_key(key.data(), &ks);
        bytes got(pt.size());
        // Each 8-byte block is encrypted on its own, matching openssl's ECB mode.
        for (size_t i = 0; i < pt.size(); i += 8) des_encrypt_block(pt.data() + i, got.data() + i, &ks);
        EXPECT_EQ(hex(got), hex(want)) << "key " << hex(key);
    }
}

TEST(Des, CookKeyRepacksRawRoundKeys) {
    // des_block over a schedule cooked from raw keys equals the schedule
    // built from the key: the raw keys of 133457799bbcdff1's first round.
    uint8_t key[8] = {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1};
    des_schedule ks, again;
    des_set_key(key, &ks);
    uint32_t raw[32];
    // Undo the cooking (its inverse is a pure bit shuffle) and redo it.
    for (int i = 0; i < 16; i++) {
        // Each round has two cooked words. The shifts move each 6-bit group back to bits 18-23,
        // 12-17, 6-11 and 0-5 of the raw words. For example, bits 24-29 of c0 go to bits 18-23 of
        // raw[2i], and bits 8-13 of c0 go to bits 18-23 of raw[2i+1].
        uint32_t c0 = ks.k[2 * i], c1 = ks.k[2 * i + 1];
        raw[2 * i] = (c0 >> 6 & 0x00fc0000u) | (c0 >> 10 & 0x00000fc0u) | (c1 >> 12 & 0x0003f000u) | (c1 >> 16 & 0x3fu);
        raw[2 * i + 1] = (c0 << 10 & 0x00fc0000u) | (c0 << 6 & 0x00000fc0u) | (c1 << 4 & 0x0003f000u) | (c1 & 0x3fu);
    }
    des_cook_key(raw, &again);
    // Cooking the recovered raw keys must rebuild the schedule byte for byte.
    EXPECT_EQ(memcmp(&ks, &again, sizeof ks), 0);
    // The plaintext 0123456789abcdef as two big-endian words. des_block encrypts them in place and
    // must yield the first known answer, 85e813540f0ab405.
    uint32_t w[2] = {0x01234567u, 0x89abcdefu};
    des_block(w, &again);
    EXPECT_EQ(w[0], 0x85e81354u);
    EXPECT_EQ(w[1], 0x0f0ab405u);
}
