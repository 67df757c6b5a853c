// The TLS client in memory: exact ClientHello bytes, the PRF against openssl
// kdf, records against a Python decoder, the record limits, the TLS 1.0
// mode's cipher, and the handshake's answers to crafted server messages.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "core/device.h"
#include "core/host.h"
#include "crypto/impl.h"
#include "crypto/tls.h"
#include "test_util.h"

using namespace cryptotest;

namespace {

// Every buffer handed to capture_send by any context, in order; tests clear it before counting
// what one step sent.
std::vector<bytes> g_sent;
// Each log call, stored as its level and its formatted text.
std::vector<std::pair<int, std::string>> g_log;
// The value capture_send returns; a nonzero value makes the transport appear to fail. SetUp resets
// it to 0 for every test.
int g_send_result = 0;

int capture_send(void*, const uint8_t* data, size_t len) {
    // The bytes are recorded even when the call then reports failure.
    g_sent.emplace_back(data, data + len);
    return g_send_result;
}

void capture_log(int level, const char* fmt, va_list ap) {
    char buf[1024];
    // Messages longer than 1023 characters are cut by vsnprintf, which always terminates the
    // buffer.
    vsnprintf(buf, sizeof buf, fmt, ap);
    g_log.push_back({level, buf});
}

// This value appears big-endian as the first four bytes of every ClientHello random made with
// these callbacks, as "5f000000".
uint32_t fixed_time(void*) { return 0x5f000000u; }

// What every test context sends through, and the clock of its ClientHello;
// no certificate lock unless a test gives one.
tls_callbacks callbacks_with(tls_cert_lock_fn lock = nullptr) { return {capture_send, lock, fixed_time}; }
// Shared by the helpers that need callbacks without a lock; each context copies it when it is
// created.
const tls_callbacks test_callbacks = callbacks_with();

class Tls : public ::testing::Test {
  protected:
    // Zero-initialised, so every field that SetUp does not set is zero when core_entry receives
    // it.
    device_record rec{};
    void SetUp() override {
        rec.vendor.oem_vendor_id = 0x9001;
        rec.log.write = capture_log;
        core_entry(&rec);
        // The captures are cleared after core_entry, so nothing it sent or logged counts toward a
        // test.
        g_sent.clear();
        g_log.clear();
        g_send_result = 0;
    }
    // Pairs with the core_entry call in SetUp for every test of this fixture.
    void TearDown() override { core_release(); }
    // Matches a substring of any logged message; a level of -1 accepts every level, otherwise the
    // logged level must be equal.
    bool logged(const std::string& text, int level = -1) {
        for (const auto& [l, t] : g_log)
            if (t.find(text) != std::string::npos && (level < 0 || l == level)) return true;
        return false;
    }
    // One line per message, as "level: text", for failure output.
    std::string log_text() {
        std::string s;
        for (const auto& [l, t] : g_log) s += std::to_string(l) + ": " + t + "\n";
        return s;
    }
};

bytes record(uint8_t type, const bytes& body, uint16_t version = 0x0303) {
    // Five-byte header: type, version high then low, body length high then low. Only the low 16
    // bits of the length fit, so a 2-byte body of type 22 starts 16 03 03 00 02.
    bytes r = {type, uint8_t(version >> 8), uint8_t(version), uint8_t(body.size() >> 8), uint8_t(body.size())};
    r.insert(r.end(), body.begin(), body.end());
    return r;
}

bytes handshake_msg(uint8_t type, const bytes& body) {
    // Four-byte header: the type, then a 24-bit big-endian length.
    bytes m = {type, uint8_t(body.size() >> 16), uint8_t(body.size() >> 8), uint8_t(body.size())};
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

bytes server_hello(uint16_t version, uint16_t suite, size_t sid_len = 0, uint8_t compression = 0) {
    // Body: version, 32 fixed random bytes 0x40 to 0x5f, the session id length and sid_len bytes
    // of 0x11, suite, compression, and no extensions; sid_len 0 makes a 38-byte body and a 42-byte
    // message.
    bytes b = {uint8_t(version >> 8), uint8_t(version)};
    for (int i = 0; i < 32; i++) b.push_back(uint8_t(0x40 + i));
    b.push_back(uint8_t(sid_len));
    b.insert(b.end(), sid_len, 0x11);
    b.push_back(uint8_t(suite >> 8));
    b.push_back(uint8_t(suite));
    b.push_back(compression);
    return handshake_msg(2, b);
}

bytes certificate_msg(const bytes& der) {
    bytes b;
    // A one-entry list whose length also counts the entry's 3-byte length, so an 800-byte DER
    // gives a list of 803, a body of 806 and a message of 810.
    size_t list = der.size() + 3;
    b = {uint8_t(list >> 16), uint8_t(list >> 8), uint8_t(list), uint8_t(der.size() >> 16), uint8_t(der.size() >> 8),
         uint8_t(der.size())};
    b.insert(b.end(), der.begin(), der.end());
    return handshake_msg(11, b);
}

// Feeds one record (copied, as the client opens records in place).
int feed(tls_context* ctx, bytes rec) {
    bytes body(rec.begin() + 5, rec.end());
    // One spare zero byte follows the body; the header is read from rec, while the body is opened
    // in its own buffer.
    body.push_back(0);
    return tls_handle_record(ctx, rec.data(), body.data());
}

tls_context* client(bool offer_all = false, tls_cert_lock_fn lock = nullptr) {
    // Every context made here binds this one static cipher, so its state carries over from one
    // client to the next.
    static aes_ctx cipher;
    tls_context* ctx = nullptr;
    tls_callbacks callbacks = callbacks_with(lock);
    // EXPECT rather than ASSERT: a failed creation is reported, and the context, possibly null, is
    // still returned.
    EXPECT_EQ(tls_client_new(&ctx, nullptr, &cipher, offer_all, &callbacks), CRYPTO_OK);
    return ctx;
}

}  // namespace

TEST_F(Tls, ClientHelloBytes) {
    // Both offers must match byte for byte, apart from the 28 random bytes. The short offer names
    // three suites (list length 0x0006), the full one five, 0x00ff among them.
    for (bool all : {false, true}) {
        g_sent.clear();
        tls_context* ctx = client(all);
        ASSERT_EQ(g_sent.size(), 1u);
        const bytes& h = g_sent[0];
        ASSERT_EQ(h.size(), all ? 74u : 70u);
        std::string suites = all ? "000a002f0035003d003c00ff" : "0006002f003d0035";
        // The short body is version 2 + random 32 + session id length 1 + suites 2+6 + compression
        // 2 + extensions length 2 + 14 = 61 = 0x3d, so the record length is 4+61 = 0x41 and the
        // total is 70; five suites add 4 bytes, giving 74.
        std::string want = std::string("160303") + (all ? "0045" : "0041") + "01" + (all ? "000041" : "00003d") +
                           "0303" + "5f000000" + std::string(56, 'x') + "00" + suites + "0100" +
                           "000e000d000a0008060105010401" + "0201";
        std::string got = hex(h);
        // Hex offset 30 is byte 15: the record header (5), handshake header (4), version (2) and
        // four clock bytes come first.
        got.replace(2 * 15, 56, std::string(56, 'x'));  // 28 random bytes
        EXPECT_EQ(got, want);
        EXPECT_EQ(ctx->state, TLS_STATE_SERVER_HELLO);
        EXPECT_EQ(hex(ctx->hs->client_random, 32).substr(0, 8), "5f000000");
        tls_context_free(ctx);
    }
}

TEST_F(Tls, ClientHelloThatCannotBeSentLeavesNothing) {
    // The only send, the ClientHello's, fails.
    g_send_result = -1;
    // A non-null sentinel shows that a failed creation writes nullptr back, instead of leaving the
    // pointer as it was.
    tls_context* ctx = reinterpret_cast<tls_context*>(1);
    aes_ctx cipher;
    EXPECT_EQ(tls_client_new(&ctx, nullptr, &cipher, 0, &test_callbacks), TLS_FAILED);
    EXPECT_EQ(ctx, nullptr);
}

// Two contexts, each with its own callbacks and owner: every call reaches the
// context's own, and without a clock the ClientHello takes the system's.
TEST_F(Tls, EachContextCallsItsOwnCallbacks) {
    // Static, so the capture-free lambdas, converted to plain function pointers for the callbacks,
    // can record into it.
    static std::vector<std::pair<void*, int>> calls;
    calls.clear();
    tls_callbacks first = {[](void* owner, const uint8_t*, size_t) {
                               calls.push_back({owner, 1});
                               return CRYPTO_OK;
                           },
                           nullptr, nullptr};
    tls_callbacks second = {[](void* owner, const uint8_t*, size_t) {
                                calls.push_back({owner, 2});
                                return CRYPTO_OK;
                            },
                            nullptr, fixed_time};
    int owner_a = 0, owner_b = 0;
    aes_ctx cipher{};
    tls_context *a = nullptr, *b = nullptr;
    ASSERT_EQ(tls_client_new(&a, &owner_a, &cipher, 0, &first), CRYPTO_OK);
    ASSERT_EQ(tls_client_new(&b, &owner_b, &cipher, 0, &second), CRYPTO_OK);
    first.send = nullptr;  // copied at creation: later changes do not reach the context
    // Level 1, description 0: this third call must still reach a's own send, even though
    // first.send was cleared after creation.
    tls_send_alert(a, 1, 0);
    // Three sends in order: a's ClientHello, b's ClientHello, then a's alert, each tagged with its
    // own owner pointer.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], std::make_pair(static_cast<void*>(&owner_a), 1));
    EXPECT_EQ(calls[1], std::make_pair(static_cast<void*>(&owner_b), 2));
    EXPECT_EQ(calls[2], std::make_pair(static_cast<void*>(&owner_a), 1));
    const uint8_t* r = a->hs->client_random;
    uint32_t hello_time = uint32_t(r[0]) << 24 | uint32_t(r[1]) << 16 | uint32_t(r[2]) << 8 | r[3];
    // first has no clock, so a's random must start with the current time, read big-endian; five
    // seconds allow for a slow run.
    EXPECT_GE(hello_time, uint32_t(time(nullptr) - 5));
    EXPECT_EQ(hex(b->hs->client_random, 4), "5f000000");
    tls_context_free(a);
    tls_context_free(b);
}

TEST_F(Tls, PrfMatchesOpensslKdf) {
    REQUIRE_TOOL("openssl");
    std::mt19937 rng(17);
    // Both PRF modes, SHA-256 for 0x0303 and MD5-SHA1 for 0x0301, over secrets of even and odd
    // length and outputs both shorter and longer than one digest.
    for (uint16_t version : {uint16_t(0x0303), uint16_t(0x0301)})
        for (size_t slen : {48, 47, 20})
            for (size_t out_len : {12, 48, 104, 160}) {
                bytes secret = random_bytes(rng, slen), seed = random_bytes(rng, 77);
                tls_context ctx{};
                ctx.version = version;
                bytes out(out_len);
                ASSERT_EQ(tls_prf(&ctx, secret.data(), secret.size(), seed.data(), seed.size(), out.data(), out_len), 0);
                std::string want = run("openssl kdf -keylen " + std::to_string(out_len) + " -kdfopt digest:" +
                                       (version == 0x0303 ? "SHA256" : "MD5-SHA1") + " -kdfopt hexsecret:" +
                                       hex(secret) + " -kdfopt hexseed:" + hex(seed) + " TLS1-PRF");
                // openssl may print separators between the hex digits; keeping only hex digits, in
                // lower case, makes its output comparable with hex(out).
                std::string clean;
                for (char c : want)
                    if (isxdigit(uint8_t(c))) clean += char(tolower(c));
                EXPECT_EQ(hex(out), clean) << "version " << version << " secret " << slen << " out " << out_len;
            }
    tls_context ctx{};
    ctx.version = 0x0301;
    uint8_t big[257];
    // An output of 257 bytes is refused with -1, while the 160-byte outputs above succeed.
    EXPECT_EQ(tls_prf(&ctx, big, 48, big, 10, big, 257), -1);
}

namespace {

// A bare record context keyed for suite `suite` with fixed keys; `peer`
// swaps the directions so it can open what the first one sends.
struct record_pair {
    aes_ctx ca{}, cb{};
    tls_context* a = nullptr;
    tls_context* b = nullptr;
    bytes enc_key, mac_key, iv;
    // Seeding with the suite makes each pair's keys repeatable. a writes with mac_key and reads
    // with other, and b does the reverse; the cipher contexts cross the same way, and a's send
    // chain and b's receive chain both start at iv, so b opens exactly what a sends.
    record_pair(uint16_t suite, size_t key_len, size_t mac_len) {
        std::mt19937 rng(suite);
        enc_key = random_bytes(rng, 32);
        mac_key = random_bytes(rng, 32);
        bytes other = random_bytes(rng, 32);
        iv = random_bytes(rng, 16);
        a = tls_record_new(&test_callbacks);
        b = tls_record_new(&test_callbacks);
        tls_context_bind(a, nullptr, &ca);
        tls_context_bind(b, nullptr, &cb);
        EXPECT_EQ(tls_record_set_keys(a, suite, mac_key.data(), other.data()), 0);
        EXPECT_EQ(tls_record_set_keys(b, suite, other.data(), mac_key.data()), 0);
        // 16-byte keys use class 2 and 32-byte keys class 3, which is what tls_suite_aes_class
        // reports for these suites.
        int cls = key_len == 16 ? 2 : 3;
        aes_ctx_init(&ca, enc_key.data(), other.data(), cls);
        aes_ctx_init(&cb, other.data(), enc_key.data(), cls);
        memcpy(ca.enc_chain, iv.data(), 16);
        memcpy(cb.dec_chain, iv.data(), 16);
        (void)mac_len;
    }
    ~record_pair() {
        tls_context_free(a);
        tls_context_free(b);
    }
    // Sends payload through a and returns the record that went out.
    bytes send(const bytes& payload, uint8_t type = 23) {
        // Room before and after the payload lets tls_send_record build the header, IV, MAC and
        // padding around it in place.
        bytes buf(TLS_HEADROOM + payload.size() + TLS_TAILROOM);
        if (!payload.empty()) memcpy(buf.data() + TLS_HEADROOM, payload.data(), payload.size());
        g_sent.clear();
        EXPECT_EQ(tls_send_record(a, type, buf.data() + TLS_HEADROOM, payload.size()), 0);
        // Empty when nothing was sent.
        return g_sent.empty() ? bytes{} : g_sent.back();
    }
    int open(bytes rec, bytes* payload) {
        bytes body(rec.begin() + 5, rec.end());
        // One spare byte past the body, as in feed.
        body.resize(body.size() + 1);
        uint8_t* p = body.data();
        // n is the payload length, with p moved to the payload's start; n is negative on any
        // refusal.
        int n = tls_open_app_data(b, rec.data(), &p);
        if (n >= 0) payload->assign(p, p + n);
        return n;
    }
};

}  // namespace

TEST_F(Tls, RecordSizesAndRoundTrip) {
    struct row {
        uint16_t suite;
        size_t key, mac, empty_body;
    } rows[] = {{0x2F, 16, 20, 48}, {0x35, 32, 20, 48}, {0x3C, 16, 32, 64}, {0x3D, 32, 32, 64}};
    std::mt19937 rng(3);
    for (const auto& r : rows) {
        record_pair p(r.suite, r.key, r.mac);
        bytes rec = p.send({});
        ASSERT_EQ(rec.size(), 5 + r.empty_body) << r.suite;
        bytes got;
        EXPECT_EQ(p.open(rec, &got), 0);
        // Lengths around the 16-byte block edge and up to near the record limit.
        for (size_t len : {1, 11, 12, 15, 16, 17, 100, 4096, 16000}) {
            bytes msg = random_bytes(rng, len);
            rec = p.send(msg);
            EXPECT_EQ((rec.size() - 5) % 16, 0u);
            ASSERT_EQ(p.open(rec, &got), int(len)) << r.suite << " " << len;
            EXPECT_EQ(hex(got), hex(msg));
        }
    }
}

// What the client protects, a separate RFC 5246 decoder (Python with
// python3-cryptography) opens.
TEST_F(Tls, RecordsOpenWithAnIndependentDecoder) {
    REQUIRE_TOOL("python3");
    // A failed import prints its traceback before the status, so only a clean import puts the 0
    // first.
    if (run("python3 -c 'import cryptography' 2>&1; echo $?").find('0') != 0) GTEST_SKIP() << "no python3-cryptography";
    std::mt19937 rng(8);
    // 0x2F uses a 16-byte key with a SHA-1 MAC, and 0x3D a 32-byte key with SHA-256.
    for (uint16_t suite : {0x2F, 0x3D}) {
        size_t key_len = suite == 0x2F ? 16 : 32, mac_len = suite == 0x2F ? 20 : 32;
        record_pair p(suite, key_len, mac_len);
        std::string lines;
        std::vector<bytes> msgs;
        for (size_t len : {0, 1, 31, 32, 1000}) {
            msgs.push_back(random_bytes(rng, len));
            lines += hex(p.send(msgs.back())) + "\n";
        }
        temp_dir dir;
        write_file(dir.file("records"), bytes(lines.begin(), lines.end()));
        // The decoder keeps the CBC chain across records and drops the first plaintext block as
        // the explicit IV. It checks that every padding byte equals the pad length, and checks the
        // HMAC over the sequence number, type, version and data length, before it prints the data.
        std::string script =
            "import sys,hmac,hashlib\n"
            "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
            "key,mac,iv,hname=bytes.fromhex(sys.argv[1]),bytes.fromhex(sys.argv[2]),bytes.fromhex(sys.argv[3]),sys.argv[4]\n"
            "seq=0\n"
            "for l in open(sys.argv[5]):\n"
            "  r=bytes.fromhex(l.strip())\n"
            "  body=r[5:]\n"
            "  d=Cipher(algorithms.AES(key),modes.CBC(iv)).decryptor()\n"
            "  pt=d.update(body)+d.finalize()\n"
            "  iv=body[-16:]\n"
            "  pt=pt[16:]\n"
            "  pad=pt[-1]\n"
            "  assert all(b==pad for b in pt[-pad-1:])\n"
            "  m=len(hashlib.new(hname).digest())\n"
            "  data,tag=pt[:-pad-1-m],pt[-pad-1-m:-pad-1]\n"
            "  hdr=seq.to_bytes(8,'big')+r[0:3]+len(data).to_bytes(2,'big')\n"
            "  assert hmac.new(mac,hdr+data,hname).digest()==tag\n"
            "  seq+=1\n"
            "  print(data.hex())\n";
        write_file(dir.file("dec.py"), bytes(script.begin(), script.end()));
        // The keys are cut to the suite's lengths from the 32 bytes record_pair drew; stderr is
        // merged, so a failed assertion shows in out and fails the comparison.
        std::string out = run("python3 " + dir.file("dec.py") + " " + hex(bytes(p.enc_key.begin(), p.enc_key.begin() + long(key_len))) +
                              " " + hex(bytes(p.mac_key.begin(), p.mac_key.begin() + long(mac_len))) + " " + hex(p.iv) +
                              " " + (suite == 0x2F ? "sha1" : "sha256") + " " + dir.file("records") + " 2>&1");
        std::string want;
        for (const auto& m : msgs) want += hex(m) + "\n";
        EXPECT_EQ(out, want) << "suite " << suite;
    }
}

// HMAC-SHA1 records are sealed in one pass of MAC and cipher: every length
// around the hash and cipher block edges, on both tables, must decipher to
// the payload, its MAC over sequence number and header, and whole padding.
TEST_F(Tls, Sha1RecordsOfEveryLengthHoldMacAndPadding) {
    std::vector<size_t> lens;
    for (size_t len = 0; len <= 300; len++) lens.push_back(len);
    for (size_t len : {1000, 4095, 4096, 16384}) lens.push_back(len);
    // Both settings of crypto_use_portable are tried; it is set back to false after the loops.
    for (bool portable : {false, true}) {
        crypto_use_portable(portable);
        for (uint16_t suite : {0x2F, 0x35}) {
            size_t key_len = suite == 0x2F ? 16 : 32;
            record_pair p(suite, key_len, 20);
            aes_schedule dec{};
            ASSERT_EQ(aes_key_expand(&dec, p.enc_key.data(), key_len, AES_DIR_DECRYPT), AES_DONE);
            // chain is not reset between records. The first block of each record is the explicit
            // IV, whose decryption depends on the old chain but is skipped; every later block is
            // XORed with the ciphertext block before it.
            bytes chain = p.iv;
            std::mt19937 rng{suite};
            uint64_t seq = 0;
            for (size_t len : lens) {
                bytes msg = random_bytes(rng, len);
                bytes rec = p.send(msg);
                ASSERT_EQ((rec.size() - 5) % 16, 0u);
                bytes plain(rec.size() - 5);
                for (size_t off = 5; off < rec.size(); off += 16) {
                    aes_decrypt_block(&dec, rec.data() + off, plain.data() + off - 5);
                    for (int i = 0; i < 16; i++) plain[off - 5 + size_t(i)] ^= chain[size_t(i)];
                    chain.assign(rec.begin() + long(off), rec.begin() + long(off) + 16);
                }
                // Example: len 0 gives (0+20)%16 = 4, so pad is 11 and the body is 16+20+11+1 =
                // 48; len 12 gives 32%16 = 0, so pad is 15 and the body is 16+12+20+16 = 64.
                size_t pad = 15 - (len + 20) % 16;
                ASSERT_EQ(plain.size(), 16 + len + 20 + pad + 1) << portable << " " << suite << " " << len;
                EXPECT_EQ(hex(bytes(plain.begin() + 16, plain.begin() + 16 + long(len))), hex(msg)) << len;
                uint8_t head[13] = {}, mac[20];
                // MAC input: the 8-byte big-endian sequence number, type 23, version 3.3, the
                // 16-bit length, then the payload; seq counts this pair's records from 0.
                for (int i = 0; i < 8; i++) head[i] = uint8_t(seq >> (56 - 8 * i));
                head[8] = 23, head[9] = 3, head[10] = 3, head[11] = uint8_t(len >> 8), head[12] = uint8_t(len);
                hmac_part parts[2] = {{head, 13}, {msg.data(), len}};
                hmac_sha1_v(parts, 2, p.mac_key.data(), 20, mac);
                EXPECT_EQ(hex(bytes(plain.begin() + 16 + long(len), plain.begin() + 36 + long(len))), hex(mac, 20))
                    << portable << " " << suite << " " << len;
                // Every padding byte, the final length byte included, holds pad.
                EXPECT_EQ(hex(bytes(plain.end() - long(pad) - 1, plain.end())), hex(bytes(pad + 1, uint8_t(pad)))) << len;
                seq++;
            }
        }
    }
    crypto_use_portable(false);
}

TEST_F(Tls, SequenceNumbersCarry) {
    record_pair p(0x2F, 16, 20);
    uint8_t start[8] = {0, 0, 0, 0, 0, 0, 0, 0xff};
    memcpy(p.a->write_seq, start, 8);
    // The low byte 0xff wraps to 0 and carries, so 00..00ff becomes 00..0100 after one record.
    p.send({1, 2, 3});
    EXPECT_EQ(hex(p.a->write_seq, 8), "0000000000000100");
    memset(p.a->write_seq, 0xff, 8);
    // All 0xff wraps to all zero.
    p.send({1});
    EXPECT_EQ(hex(p.a->write_seq, 8), "0000000000000000");
    // The carry goes into the upper seven bytes once the low byte wrapped.
    uint8_t mid[8] = {0, 0, 0, 1, 0xff, 0xff, 0xff, 0x00};
    tls_seq_carry(mid);
    // The upper seven bytes 00000001ffffff plus one give 00000002000000, and the low byte stays 0.
    EXPECT_EQ(hex(mid, 8), "0000000200000000");
}

TEST_F(Tls, OpeningLimitsAndTheFatalAlert) {
    record_pair p(0x2F, 16, 20);
    bytes got;
    // A body of exactly 16,384 bytes is accepted.
    bytes big(16347, 0x5a);
    bytes rec = p.send(big);
    ASSERT_EQ(rec.size() - 5, 16384u);
    EXPECT_EQ(p.open(rec, &got), 16347);
    // 16,385 is refused, with the alert (2, 10) sent.
    bytes over = rec;
    // The header length is set to 0x4001 = 16385, and the body is grown by one byte to match.
    over[3] = 0x40;
    over[4] = 0x01;
    over.push_back(0);
    g_sent.clear();
    EXPECT_EQ(p.open(over, &got), -1);
    ASSERT_EQ(g_sent.size(), 1u);
    // 21 is the alert record type.
    EXPECT_EQ(g_sent[0][0], 21);
    // Padding that claims more than the record holds: -262 from the check.
    bytes small = p.send({1, 2, 3});
    size_t body_len = small.size() - 5;
    bytes body(small.begin() + 5, small.end());
    // tls_record_check_mac reads the header of small through p.b->header.
    p.b->header = small.data();
    tls_context_bind(p.b, nullptr, &p.cb);
    // Decrypted in place. Only the first block depends on the chain, and that block is the
    // explicit IV, skipped below by starting at body + 16.
    aes_ctx_cbc_decrypt(&p.cb, body.data(), body.data(), body_len);
    // The last plaintext byte is the pad length; 200 is more than the 32 bytes that follow the IV.
    body.back() = 200;
    EXPECT_EQ(tls_record_check_mac(p.b, 1, body.data() + 16, body_len - 16), TLS_ERR_MAC);
    // A wrong type, protection off, a body shorter than its IV.
    bytes wrong = p.send({9});
    // Only the header's type byte changes; the body is left intact.
    wrong[0] = 22;
    EXPECT_EQ(p.open(wrong, &got), -1);
    // A fresh record context whose keys were never set.
    tls_context* plain = tls_record_new(&test_callbacks);
    aes_ctx pc{};
    tls_context_bind(plain, nullptr, &pc);
    bytes hdr = {23, 3, 3, 0, 16};
    bytes b16(17);
    uint8_t* bp = b16.data();
    EXPECT_EQ(tls_open_app_data(plain, hdr.data(), &bp), -1);
    tls_context_free(plain);
    // A body of 8 bytes, shorter than the 16-byte IV.
    bytes tiny = {23, 3, 3, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(p.open(tiny, &got), -1);
    // A flipped ciphertext byte fails the MAC.
    bytes flip = p.send({1, 2, 3, 4});
    // Byte 25 is body byte 20, inside the first block after the IV; that block deciphers to
    // different bytes, so the MAC no longer matches.
    flip[25] ^= 1;
    EXPECT_EQ(p.open(flip, &got), -1);
}

TEST_F(Tls, CopySendRefusesOversizedPayloads) {
    record_pair p(0x2F, 16, 20);
    bytes big(TLS_MAX_RECORD + 1);
    // One byte over TLS_MAX_RECORD is refused with -1.
    EXPECT_EQ(tls_send_record_copy(p.a, 23, big.data(), big.size()), -1);
    // With a failing transport, an alert reports TLS_ERR_SEND and application data reports
    // TLS_FAILED.
    g_send_result = -5;
    EXPECT_EQ(tls_send_alert(p.a, 1, 0), TLS_ERR_SEND);
    bytes buf(TLS_HEADROOM + 4 + TLS_TAILROOM);
    EXPECT_EQ(tls_send_app_data(p.a, buf.data() + TLS_HEADROOM, 4), TLS_FAILED);
}

// The TLS 1.0 mode: S(AES(S(block))) with S the word byte swap, checked
// against Python's AES.
TEST_F(Tls, Tls10ModeCipherSwapsWordBytes) {
    REQUIRE_TOOL("python3");
    bytes key(16);
    // The key bytes are 0xa0 to 0xaf, with class 2 for a 16-byte key; the chains are zeroed to
    // match prev = bytes(16) in the script.
    for (int i = 0; i < 16; i++) key[size_t(i)] = uint8_t(0xa0 + i);
    aes_ctx c;
    aes_ctx_init(&c, key.data(), key.data(), 2);
    memset(c.enc_chain, 0, 16);
    memset(c.dec_chain, 0, 16);
    tls_context ctx{};
    ctx.cipher = &c;
    bytes block(32);
    for (int i = 0; i < 32; i++) block[size_t(i)] = uint8_t(i);
    bytes out(32);
    tls10_cbc_encrypt(&ctx, block.data(), out.data(), 32);
    // The reference chains each ciphertext block into the next as CBC does, with S, which reverses
    // the bytes of each 4-byte word, applied before and after AES.
    std::string want = run(
        "python3 -c \"import sys\n"
        "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
        "k=bytes.fromhex('" + hex(key) + "')\n"
        "S=lambda b: b''.join(b[i:i+4][::-1] for i in range(0,16,4))\n"
        "e=Cipher(algorithms.AES(k),modes.ECB()).encryptor()\n"
        "prev=bytes(16); out=b''\n"
        "for i in (0,16):\n"
        "  p=bytes(range(i,i+16))\n"
        "  c=S(e.update(S(bytes(a^b for a,b in zip(prev,p)))))\n"
        "  out+=c; prev=c\n"
        "print(out.hex())\"");
    // print ends its output with a newline.
    EXPECT_EQ(hex(out) + "\n", want);
    // With a zero chain, plain CBC would make the first block equal to plain AES of it; a
    // difference shows that the swaps take effect.
    EXPECT_NE(hex(bytes(out.begin(), out.begin() + 16)), [&] {
        uint8_t plain[16];
        aes_encrypt_block(&c.enc_sched, block.data(), plain);
        return hex(plain, 16);
    }());
    bytes back(32);
    // Decryption starts from the zeroed dec_chain and must give the 32 bytes back.
    tls10_cbc_decrypt(&ctx, out.data(), back.data(), 32);
    EXPECT_EQ(hex(back), hex(block));
}

TEST_F(Tls, ReleaseKeepsTls12ContextsForTheRecordLayer) {
    // With keep 1, a TLS 1.2 context stays; with keep 0 the pointer is cleared. A TLS 1.0 context
    // is cleared even with keep 1.
    tls_context* c12 = tls_context_new(nullptr, 0, nullptr);
    c12->version = 0x0303;
    tls_context_release(&c12, 1);
    EXPECT_NE(c12, nullptr);
    tls_context_release(&c12, 0);
    EXPECT_EQ(c12, nullptr);
    tls_context* c10 = tls_context_new(nullptr, 0, nullptr);
    c10->version = 0x0301;
    tls_context_release(&c10, 1);
    EXPECT_EQ(c10, nullptr);
}

// A thread's first IV comes from a filled pool, and the IVs of one pass
// (32 of them) are distinct random blocks.
TEST_F(Tls, ExplicitIvsComeFromAFilledPool) {
    std::set<std::string> seen;
    // Run on a new thread, so the first take is that thread's first.
    std::thread([&] {
        for (int i = 0; i < 32; i++) {
            uint8_t iv[16];
            tls_iv_pool_take(16, iv);
            seen.insert(hex(iv, 16));
        }
    }).join();
    EXPECT_EQ(seen.size(), 32u);
    // No IV may be all zeros.
    EXPECT_EQ(seen.count(std::string(32, '0')), 0u);
}

TEST_F(Tls, ServerHelloVersions) {
    REQUIRE_TEST_PKI();
    // 0x0304 and 0x7f1c are taken as 0x0303, 0x0301 and 0x0302 stay as chosen, and 0x0300 is
    // refused.
    struct row {
        uint16_t version;
        int rc;
        uint16_t after;
    } rows[] = {{0x0304, 0, 0x0303}, {0x7f1c, 0, 0x0303}, {0x0303, 0, 0x0303}, {0x0301, 0, 0x0301},
                {0x0302, 0, 0x0302}, {0x0300, -1, 0}};
    for (const auto& r : rows) {
        tls_context* ctx = client();
        EXPECT_EQ(feed(ctx, record(22, server_hello(r.version, 0x002F))), r.rc) << r.version;
        if (r.rc == 0) {
            EXPECT_EQ(ctx->version, r.after);
            EXPECT_EQ(ctx->state, TLS_STATE_CERTIFICATE);
            EXPECT_EQ(ctx->suite_id, 0x002F);
        }
        tls_context_free(ctx);
    }
}

TEST_F(Tls, Tls11FailsAtTheKeyExchangeWithNothingSent) {
    REQUIRE_TEST_PKI();
    tls_context* ctx = client();
    // TLS 1.1 passes the ServerHello; the whole flight travels in one record.
    bytes flight = server_hello(0x0302, 0x002F);
    bytes cert = certificate_msg(read_file(test_cert("leaf_sha256")));
    flight.insert(flight.end(), cert.begin(), cert.end());
    bytes done = handshake_msg(14, {});
    flight.insert(flight.end(), done.begin(), done.end());
    g_sent.clear();
    EXPECT_NE(feed(ctx, record(22, flight)), 0);
    // The failure comes before any ClientKeyExchange is sent.
    EXPECT_TRUE(g_sent.empty());
    tls_context_free(ctx);
}

TEST_F(Tls, OneRecordMayHoldTheWholeServerFlight) {
    REQUIRE_TEST_PKI();
    // The lock accepts only these three values; level 3 is the index of SHA384 in cert_hash_names,
    // and any other call returns 1.
    auto lock = [](void*, uint32_t n, int l, int k) { return n == 0x2222 && l == 3 && k == 2 ? CRYPTO_OK : 1; };
    // 0x003C is offered only with offer_all.
    tls_context* ctx = client(true, lock);
    bytes flight = server_hello(0x0303, 0x003C);
    bytes cert = certificate_msg(read_file(test_cert("leaf_sha384")));
    flight.insert(flight.end(), cert.begin(), cert.end());
    bytes done = handshake_msg(14, {});
    flight.insert(flight.end(), done.begin(), done.end());
    g_sent.clear();
    ASSERT_EQ(feed(ctx, record(22, flight)), 0) << log_text();
    // ClientKeyExchange (256-byte RSA block), ChangeCipherSpec, Finished.
    ASSERT_EQ(g_sent.size(), 3u);
    EXPECT_EQ(g_sent[0][0], 22);
    // Record header 5, handshake header 4, a 2-byte length and the 256-byte RSA block.
    EXPECT_EQ(g_sent[0].size(), 5u + 4 + 2 + 256);
    // ChangeCipherSpec: type 20, version 0303, length 1, value 1.
    EXPECT_EQ(hex(g_sent[1]), "140303000101");
    EXPECT_EQ(g_sent[2][0], 22);
    EXPECT_EQ(g_sent[2].size(), 5u + 16 + 48 + 16);  // IV, Finished + SHA-256 MAC, padding
    EXPECT_EQ(ctx->state, TLS_STATE_FINISHED);
    // A Finished in the clear, before the server's ChangeCipherSpec, is refused.
    bytes fin = handshake_msg(20, bytes(12, 0));
    EXPECT_NE(feed(ctx, record(22, fin)), 0);
    tls_context_free(ctx);
}

TEST_F(Tls, CraftedServerMessages) {
    REQUIRE_TEST_PKI();
    bytes leaf = read_file(test_cert("leaf_sha256"));
    bytes md5_bad = read_file(test_cert("leaf_md5"));
    // One bit is flipped five bytes before the end of the MD5 leaf.
    md5_bad[md5_bad.size() - 5] ^= 1;
    auto hello = server_hello(0x0303, 0x002F);
    // Each row lists the records fed after the ClientHello, the first nonzero result (or 0), and a
    // text expected in the log at a level, or empty for no check. The cut hello's 35-byte body
    // claims a 32-byte session id: 4+35 = 39 bytes are present, where 4+2+32+1+32+2+1 = 74 are
    // needed.
    struct row {
        const char* name;
        std::vector<bytes> records;  // after the ClientHello
        int rc;
        const char* log;
        int level;
    } rows[] = {
        {"16-byte session id", {record(22, server_hello(0x0303, 0x2F, 16))}, -1, "", 0},
        {"33-byte session id", {record(22, server_hello(0x0303, 0x2F, 33))}, -1, "", 0},
        {"short hello", {record(22, handshake_msg(2, bytes(34, 3)))}, -1, "Length error 38 < 39", 4},
        {"hello cut behind its session id", {record(22, handshake_msg(2, [] { bytes b(35, 3); b[34] = 32; return b; }()))},
         -1, "Length error 39 < 74", 4},
        {"message longer than the record", {record(22, bytes{2, 0, 0, 200, 3, 3})}, -1, "Length error 6 < 204", 4},
        {"length beyond 16 bits", {record(22, bytes{2, 1, 0, 0, 3, 3})}, -1, "Length error 6 < 65540", 4},
        {"three bytes of a header", {record(22, bytes{2, 0, 0})}, -1, "Length error 3 < 4", 4},
        {"certificate first", {record(22, certificate_msg(leaf))}, -1, "Invalid handshake - got 11, expected 2", 4},
        {"FAIL", {record(22, hello), record(22, handshake_msg(11, bytes{0, 0, 11, 0, 0, 8, 'F', 'A', 'I', 'L', 0, 0, 0, 0}))},
         TLS_ERR_CERTIFICATE, "Keystead has no suitable X.509 certificate", 4},
        {"empty list", {record(22, hello), record(22, handshake_msg(11, bytes{0, 0, 0}))}, TLS_ERR_CERTIFICATE,
         "Keystead sent broken X.509 certificate", 4},
        {"list of two bytes", {record(22, hello), record(22, handshake_msg(11, bytes{0, 0, 2, 0, 0}))},
         TLS_ERR_CERTIFICATE, "Keystead sent broken X.509 certificate", 4},
        {"certificate longer than its list",
         {record(22, hello), record(22, handshake_msg(11, [&] {
              // The list length 0x310 = 784 holds 3 + 781 bytes, but the entry claims 0x400 =
              // 1024.
              bytes b = {0, 0x03, 0x10, 0, 0x04, 0x00};
              b.insert(b.end(), leaf.begin(), leaf.begin() + 0x30d);
              return b;
          }()))},
         TLS_ERR_CERTIFICATE, "Keystead sent broken X.509 certificate", 4},
        {"list longer than the message", {record(22, hello), record(22, handshake_msg(11, bytes{0, 0x10, 0, 0, 0x0f, 0xfd}))},
         TLS_ERR_CERTIFICATE, "Length error", 4},
        {"truncated DER", {record(22, hello), record(22, certificate_msg(bytes(leaf.begin(), leaf.end() - 1)))},
         TLS_ERR_CERTIFICATE, "Keystead sent broken X.509 certificate", 4},
        {"MD5 leaf with a bad signature", {record(22, hello), record(22, certificate_msg(md5_bad))},
         TLS_ERR_CERTIFICATE, "Keystead sent untrusted X.509 certificate for SHA (CN=leaf)", 4},
        {"CertificateRequest", {record(22, hello), record(22, certificate_msg(leaf)), record(22, handshake_msg(13, {}))},
         -1, "Invalid handshake - got 13, expected 14", 4},
        {"application data", {record(22, hello), record(23, bytes{1, 2, 3})}, -1, "", 0},
        {"early ChangeCipherSpec", {record(22, hello), record(20, bytes{1})}, -1, "", 0},
        {"fatal alert", {record(22, hello), record(21, bytes{2, 40})}, TLS_PEER_ALERT, "", 0},
        {"short alert", {record(21, bytes{2})}, -1, "", 0},
        {"oversized record", {[] {
             bytes r = record(22, bytes(10, 0));
             // A length of 0x4001 = 16385 with a body to match, one byte over the limit.
             r[3] = 0x40;
             r[4] = 0x01;
             r.resize(5 + 16385);
             return r;
         }()},
         -1, "", 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        g_log.clear();
        tls_context* ctx = client();
        int rc = 0;
        // Records are fed until the first nonzero result, which becomes rc; rc stays 0 if all are
        // accepted.
        for (const auto& rec : r.records)
            if ((rc = feed(ctx, rec)) != 0) break;
        EXPECT_EQ(rc, r.rc) << log_text();
        // An empty log text means the log is not checked.
        if (*r.log) {
            EXPECT_TRUE(logged(r.log, r.level)) << log_text();
        }
        tls_context_free(ctx);
    }
}

namespace {

// The server's half of the keys a client derived: protects what the server
// sends from its ChangeCipherSpec on, as that client expects it (TLS 1.2).
struct server_writer {
    aes_ctx cipher{};
    tls_context* ctx = nullptr;
    // The client's key block is read as client MAC, server MAC, client key, server key, client IV,
    // server IV; for 0x2F (MAC 20, key 16, IV 16), the server key starts at 56 and the server IV
    // at 88.
    explicit server_writer(const tls_context* client) {
        const tls_cipher_suite* s = client->suite;
        const uint8_t* mac_keys = client->hs->key_block;
        const uint8_t* client_key = mac_keys + 2 * s->mac_len;
        const uint8_t* server_key = client_key + s->key_len;
        const uint8_t* server_iv = server_key + s->key_len + s->iv_len;
        ctx = tls_record_new(&test_callbacks);
        tls_context_bind(ctx, nullptr, &cipher);
        // The server MAC key is used to write and the client MAC key to read, mirroring the
        // client.
        EXPECT_EQ(tls_record_set_keys(ctx, client->suite_id, mac_keys + s->mac_len, mac_keys), 0);
        // Encrypts with the server key and decrypts with the client key.
        aes_ctx_init(&cipher, server_key, client_key, s->aes_class);
        memcpy(cipher.enc_chain, server_iv, 16);
    }
    ~server_writer() { tls_context_free(ctx); }
    // One protected record with `version` in its header (and its MAC).
    bytes record(uint8_t type, const bytes& payload, uint16_t version) {
        bytes buf(TLS_HEADROOM + payload.size() + TLS_TAILROOM);
        memcpy(buf.data() + TLS_HEADROOM, payload.data(), payload.size());
        // The version is set for this record only, so its header and MAC carry it; afterwards it
        // is put back to 0x0303.
        ctx->version = version;
        size_t before = g_sent.size();
        EXPECT_EQ(tls_send_record(ctx, type, buf.data() + TLS_HEADROOM, payload.size()), 0);
        ctx->version = 0x0303;
        return g_sent.size() > before ? g_sent.back() : bytes{};
    }
};

// What the server sends, in order, through a whole handshake and one
// application-data record.
enum server_record { HELLO, CERTIFICATE, HELLO_DONE, CHANGE_CIPHER_SPEC, FINISHED, APP_DATA };

// A client driven through the server's side of a handshake record by
// record, each record built when the client has got that far.
class handshake_script {
  public:
    // Constructing the script creates the client, which sends its ClientHello.
    explicit handshake_script(uint16_t version = 0x0303) : version_(version) { ctx = client(); }
    ~handshake_script() {
        // writer_ owns a record context of its own; it is freed before the client.
        writer_.reset();
        tls_context_free(ctx);
    }
    // The record `which` with `record_version` in its header (0: the
    // negotiated version).
    bytes make(server_record which, uint16_t record_version = 0) {
        // A record_version of 0 selects the version this script negotiates.
        uint16_t v = record_version ? record_version : version_;
        switch (which) {
        case HELLO: return record(22, server_hello(version_, 0x002F), v);
        case CERTIFICATE: return record(22, certificate_msg(read_file(test_cert("leaf_sha256"))), v);
        case HELLO_DONE: return record(22, handshake_msg(14, {}), v);
        case CHANGE_CIPHER_SPEC: return record(20, {1}, v);
        case FINISHED: {
            // The Finished carries the verify data the client itself expects.
            const uint8_t* verify = ctx->hs->expected_verify;
            return writer().record(22, handshake_msg(20, bytes(verify, verify + 12)), v);
        }
        case APP_DATA: return writer().record(23, {'o', 'k'}, v);
        }
        return {};
    }
    // Feeds `rec` as the client gets the record `which`: 0 accepted.
    int feed_as(server_record which, bytes rec) {
        // Handshake, alert and ChangeCipherSpec records go through tls_handle_record. Application
        // data is opened with tls_open_app_data, and a payload of any length counts as accepted.
        if (which != APP_DATA) return feed(ctx, rec);
        bytes body(rec.begin() + 5, rec.end());
        body.push_back(0);
        uint8_t* p = body.data();
        int n = tls_open_app_data(ctx, rec.data(), &p);
        return n < 0 ? n : 0;
    }
    int answer(server_record r, uint16_t record_version = 0) { return feed_as(r, make(r, record_version)); }
    // Every record before `last`, each accepted.
    void run_to(server_record last) {
        // The enum follows the order of the flight: records from HELLO up to, but not including,
        // last.
        for (int r = HELLO; r < last; r++) ASSERT_EQ(answer(server_record(r)), 0) << "record " << r << log_tail();
    }
    tls_context* ctx = nullptr;

  private:
    server_writer& writer() {
        // Built at first use, for FINISHED or APP_DATA, after the earlier records have let the
        // client derive its key block.
        if (!writer_) writer_ = std::make_unique<server_writer>(ctx);
        return *writer_;
    }
    // The latest log message, appended to a failed step.
    static std::string log_tail() { return g_log.empty() ? "" : " " + g_log.back().second; }
    uint16_t version_;
    std::unique_ptr<server_writer> writer_;
};

}  // namespace

// The control for the tables below: every record accepted ends established.
TEST_F(Tls, ScriptedServerEstablishesAndSendsData) {
    REQUIRE_TEST_PKI();
    handshake_script hs;
    // Every record from HELLO through FINISHED must be accepted, so that refusals in the other
    // tables mean something.
    hs.run_to(APP_DATA);
    EXPECT_TRUE(tls_is_established(hs.ctx));
    EXPECT_EQ(hs.answer(APP_DATA), 0);
}

TEST_F(Tls, ServerHelloMustChooseAnOfferedSuiteAndNoCompression) {
    REQUIRE_TEST_PKI();
    // 0x003C is accepted only with offer_all; 0x00FF is refused even when offered; 0x0004 and
    // 0xC02F are never offered; any nonzero compression fails.
    struct row {
        bool offer_all;
        uint16_t suite;
        uint8_t compression;
        int rc;
    } rows[] = {
        {false, 0x002F, 0, 0},     {true, 0x003C, 0, 0},   {false, 0x003C, 0, -1}, {true, 0x00FF, 0, -1},
        {false, 0x0004, 0, -1},    {false, 0xC02F, 0, -1}, {false, 0x002F, 1, -1}, {true, 0x0035, 0x40, -1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "suite " << r.suite << " compression " << int(r.compression));
        tls_context* ctx = client(r.offer_all);
        EXPECT_EQ(feed(ctx, record(22, server_hello(0x0303, r.suite, 0, r.compression))), r.rc);
        tls_context_free(ctx);
    }
}

// A close_notify in place of any server message is answered with the
// client's own and the handshake goes on (the peer-closed flag then keeps
// tls_close from sending another); any other alert gives TLS_PEER_ALERT with
// nothing sent.
TEST_F(Tls, CloseNotifyIsAnsweredAndOtherAlertsEndTheHandshake) {
    REQUIRE_TEST_PKI();
    // At each point before the server's Finished, the close_notify stands in for the next record.
    for (server_record at : {HELLO, CERTIFICATE, HELLO_DONE, CHANGE_CIPHER_SPEC}) {
        SCOPED_TRACE(testing::Message() << "close_notify at record " << int(at));
        handshake_script hs;
        hs.run_to(at);
        g_sent.clear();
        // Level 1, description 0, accepted with 0.
        EXPECT_EQ(feed(hs.ctx, record(21, {1, 0})), 0);
        ASSERT_EQ(g_sent.size(), 1u);
        EXPECT_EQ(g_sent[0][0], 21);
        if (at == HELLO) {
            // Type 21, version 0303, length 2, then the client's own level 1, description 0.
            EXPECT_EQ(hex(g_sent[0]), "15030300020100");
        }
        EXPECT_TRUE(hs.ctx->flags & TLS_PEER_CLOSED);
        // The record the alert stood in for is still answered, followed by the rest up to
        // APP_DATA.
        for (int s = at; s < APP_DATA; s++) ASSERT_EQ(hs.answer(server_record(s)), 0) << "record " << s;
        EXPECT_TRUE(tls_is_established(hs.ctx));
        g_sent.clear();
        tls_close(&hs.ctx);
        EXPECT_TRUE(g_sent.empty());
    }
    // A level-1 alert other than description 0 also ends the handshake.
    const bytes fatal[] = {{1, 100}, {2, 40}, {2, 0}};
    for (server_record at : {HELLO, CERTIFICATE, HELLO_DONE, CHANGE_CIPHER_SPEC}) {
        for (const bytes& alert : fatal) {
            SCOPED_TRACE(testing::Message() << "alert " << hex(alert) << " at record " << int(at));
            handshake_script hs;
            hs.run_to(at);
            g_sent.clear();
            EXPECT_EQ(feed(hs.ctx, record(21, alert)), TLS_PEER_ALERT);
            EXPECT_TRUE(g_sent.empty());
            EXPECT_FALSE(hs.ctx->flags & TLS_PEER_CLOSED);
            EXPECT_FALSE(tls_is_established(hs.ctx));
        }
    }
}

TEST_F(Tls, ChangeCipherSpecMustBeTheSingleByteOne) {
    REQUIRE_TEST_PKI();
    // Empty, wrong values, two bytes: all are refused, since {1} is the only valid body.
    const bytes bodies[] = {{}, {0}, {2}, {1, 1}, {1, 0}, {0xff}};
    for (const bytes& body : bodies) {
        SCOPED_TRACE(hex(body));
        handshake_script hs;
        hs.run_to(CHANGE_CIPHER_SPEC);
        EXPECT_NE(hs.feed_as(CHANGE_CIPHER_SPEC, record(20, body)), 0);
        // After a refusal, the read side stays unprotected.
        EXPECT_FALSE(hs.ctx->flags & TLS_READ_PROTECTED);
    }
}

// Records from the ServerHello's answer on carry the version it chose;
// before it, any version is taken.
TEST_F(Tls, RecordVersionMustBeTheNegotiatedOne) {
    REQUIRE_TEST_PKI();
    // Before the ServerHello any record version is taken. From the Certificate on, only the
    // negotiated one is, and both higher and lower versions are refused, for plain and protected
    // records alike.
    struct row {
        uint16_t negotiated;
        server_record at;
        uint16_t record_version;
        bool accepted;
    } rows[] = {
        {0x0303, HELLO, 0x0301, true},         {0x0303, CERTIFICATE, 0x0301, false},
        {0x0303, CERTIFICATE, 0x0304, false},  {0x0303, HELLO_DONE, 0x0302, false},
        {0x0303, CHANGE_CIPHER_SPEC, 0x0301, false}, {0x0303, FINISHED, 0x0304, false},
        {0x0303, APP_DATA, 0x0302, false},     {0x0303, APP_DATA, 0x0303, true},
        {0x0301, CERTIFICATE, 0x0303, false},  {0x0301, HELLO_DONE, 0x0301, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "negotiated " << r.negotiated << " record " << int(r.at) << " version "
                                        << r.record_version);
        // The script's ServerHello chooses r.negotiated.
        handshake_script hs(r.negotiated);
        hs.run_to(r.at);
        EXPECT_EQ(hs.answer(r.at, r.record_version) == 0, r.accepted);
    }
}

TEST_F(Tls, TheCertificateLockDecides) {
    REQUIRE_TEST_PKI();
    // The number and level the lock receives for each test leaf, with kind 2 every time; the level
    // is the hash index checked in TlsNames.
    struct row {
        const char* leaf;
        uint32_t number;
        int level;
    } rows[] = {{"leaf_sha256", 0x12345, 2}, {"leaf_marker", 0xff00, 2}, {"leaf_sha1", 0x5555, 1}, {"leaf_sha512", 0x3333, 4}};
    // Static, so the capture-free lambda can write them and the test can read them.
    static uint32_t seen_number;
    static int seen_level, seen_kind;
    for (const auto& r : rows) {
        for (int verdict : {0, 1}) {
            static int answer;
            answer = verdict;
            tls_context* ctx = client(false, [](void*, uint32_t n, int l, int k) {
                seen_number = n;
                seen_level = l;
                seen_kind = k;
                return answer;
            });
            ASSERT_EQ(feed(ctx, record(22, server_hello(0x0303, 0x2F))), 0);
            // A nonzero verdict refuses the Certificate with TLS_ERR_CERTIFICATE; 0 accepts it.
            EXPECT_EQ(feed(ctx, record(22, certificate_msg(read_file(test_cert(r.leaf))))), verdict ? TLS_ERR_CERTIFICATE : 0)
                << r.leaf << log_text();
            EXPECT_EQ(seen_number, r.number);
            EXPECT_EQ(seen_level, r.level);
            EXPECT_EQ(seen_kind, 2);
            tls_context_free(ctx);
        }
    }
}

TEST(TlsNames, HashIndexAndNames) {
    // MD5 and the unknown type 14 both get index 0, whose name is "SHA".
    struct row {
        int sig_type, level;
        const char* name;
    } rows[] = {{SIG_SHA1, 1, "SHA1"},     {SIG_SHA256, 2, "SHA256"}, {SIG_SHA384, 3, "SHA384"},
                {SIG_SHA512, 4, "SHA512"}, {SIG_MD5, 0, "SHA"},       {14, 0, "SHA"}};
    for (const row& r : rows) {
        EXPECT_EQ(tls_sig_hash_index(r.sig_type), r.level) << r.sig_type;
        EXPECT_STREQ(cert_hash_names[tls_sig_hash_index(r.sig_type)], r.name) << r.sig_type;
    }
    // Indexed by the negotiated version minus 0x0301.
    const std::pair<uint16_t, const char*> versions[] = {
        {0x0301, "TLS1.0"}, {0x0302, "?"}, {0x0303, "TLS1.2"}, {0x0304, "?"}};
    // 0x0302 and 0x0304 have no name and show "?".
    for (auto [version, name] : versions) EXPECT_STREQ(cert_tls_version_names[version - 0x0301], name) << version;
}

TEST(TlsWords, Bswap32ReversesTheBytes) {
    struct row {
        uint32_t in, out;
    } rows[] = {{0x00010203u, 0x03020100u}, {0xFF000000u, 0x000000FFu}, {0x12345678u, 0x78563412u}, {0, 0}};
    for (const row& r : rows) {
        // Swapping twice gives the input back.
        EXPECT_EQ(bswap32(r.in), r.out);
        EXPECT_EQ(bswap32(r.out), r.in);
    }
}

// The accessors read the negotiated suite; nothing before keys are set.
TEST_F(Tls, SuiteAccessorsGiveTheNegotiatedClassAndIdByte) {
    struct row {
        uint16_t suite;
        int cls;
    } rows[] = {{0x003D, 3}, {0x0035, 3}, {0x003C, 2}, {0x002F, 2}};
    for (const row& r : rows) {
        tls_context* ctx = tls_record_new(&test_callbacks);
        // Before tls_record_set_keys there is no negotiated suite, so both accessors give 0.
        EXPECT_EQ(tls_suite_aes_class(ctx), 0);
        EXPECT_EQ(tls_suite_id_byte(ctx), 0);
        uint8_t keys[32] = {};
        ASSERT_EQ(tls_record_set_keys(ctx, r.suite, keys, keys), 0);
        // The 32-byte-key suites 0x3D and 0x35 report class 3, and the 16-byte-key suites class 2.
        EXPECT_EQ(tls_suite_aes_class(ctx), r.cls) << r.suite;
        // The id byte is the low byte of the suite, so 0x003D gives 0x3D.
        EXPECT_EQ(tls_suite_id_byte(ctx), r.suite & 0xFF);
        tls_context_free(ctx);
    }
    // A null context also gives 0.
    EXPECT_EQ(tls_suite_aes_class(nullptr), 0);
}
