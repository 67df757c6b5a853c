// Web-proxy authentication: NTLM against the published MS-NLMP examples,
// Digest against values computed independently (Python hashlib), the
// choice of scheme, and the reading of proxy answers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "serverlink/proxy_auth.h"
#include "serverlink/proxy_http.h"

namespace {

// Each byte becomes two lower-case hex digits, high nibble first, so {0x01, 0xab} gives "01ab";
// the expected digests below are written in this form.
std::string hex(const uint8_t* p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) s += {d[p[i] >> 4], d[p[i] & 15]};
    return s;
}

const uint8_t kServerChallenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const uint8_t kClient[8] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};

// AV pairs of the example's challenge: NetBIOS domain "Domain", computer "Server".
std::vector<uint8_t> example_target_info() {
    // Each pair is a 16-bit id and a 16-bit byte length, both little-endian; 0x0c is 12 bytes, six
    // characters at two bytes each.
    std::vector<uint8_t> v{0x02, 0x00, 0x0c, 0x00};
    // A zero byte after each ASCII character spells the name in UTF-16LE.
    for (char c : std::string("Domain")) v.insert(v.end(), {uint8_t(c), 0});
    v.insert(v.end(), {0x01, 0x00, 0x0c, 0x00});
    for (char c : std::string("Server")) v.insert(v.end(), {uint8_t(c), 0});
    // An id of 0 with length 0 ends the list, so the whole list is 4 + 12 + 4 + 12 + 4 = 36 bytes.
    v.insert(v.end(), {0, 0, 0, 0});
    return v;
}

TEST(Ntlm, Version1MatchesThePublishedExample) {
    uint8_t h[16], r[24];
    ntlm_nt_hash("Password", h);
    EXPECT_EQ(hex(h, 16), "a4f49c406510bdcab6824ee7c30fd852");
    ntlm_des_response(h, kServerChallenge, r);
    EXPECT_EQ(hex(r, 24), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
    ntlm_lm_hash("Password", h);
    EXPECT_EQ(hex(h, 16), "e52cac67419a9a224a3b108f3fa6cb6d");
    ntlm_des_response(h, kServerChallenge, r);
    EXPECT_EQ(hex(r, 24), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
}

TEST(Ntlm, Version2MatchesThePublishedExample) {
    uint8_t key[16];
    ntlm_v2_key("User", "Domain", "Password", key);
    EXPECT_EQ(hex(key, 16), "0c868a403bfd7a93a3001ef22ef02e3f");
    auto info = example_target_info();
    uint8_t blob[128], resp[160];
    size_t bl = ntlm_v2_blob(0, kClient, info.data(), info.size(), blob, sizeof blob);
    // The blob is a 28-byte fixed part, then the target information, then four bytes: 28 + 36 + 4
    // = 68 here.
    ASSERT_EQ(bl, 28 + info.size() + 4);
    // The response is a 16-byte proof followed by the blob, so 84 bytes; only the proof is
    // compared with the example.
    ASSERT_EQ(ntlm_v2_response(key, kServerChallenge, blob, bl, resp, sizeof resp), 16 + bl);
    EXPECT_EQ(hex(resp, 16), "68cd0ab851e51c96aabc927bebef6a1c");
}

// A type 2 message with the example's challenge and, optionally, its target
// information.
std::string challenge_token(bool with_info, uint32_t info_offset_shift = 0, uint8_t flags_byte2 = 0x89) {
    // The header is 48 bytes: signature and type (12), target name fields (8), flags (4),
    // challenge (8), reserved (8) and target information fields (8). This is why an unshifted
    // offset of 48 points just past it.
    std::vector<uint8_t> m{'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 2, 0, 0, 0};
    m.insert(m.end(), {0, 0, 0, 0, 48, 0, 0, 0});  // empty target name
    m.insert(m.end(), {0x05, 0x82, flags_byte2, 0xa2});   // flags: bit 19, and bit 23 (target info) by default
    m.insert(m.end(), kServerChallenge, kServerChallenge + 8);
    m.insert(m.end(), 8, 0);
    auto info = example_target_info();
    uint16_t il = with_info ? uint16_t(info.size()) : 0;
    // A shift of 4000 points far past the end. uint32_t(-40) wraps so the offset becomes 8, inside
    // the header. A shift of 8 starts the 36 bytes at 56, so they run 8 bytes past the 84-byte
    // message.
    uint32_t off = 48 + info_offset_shift;
    // The length is written twice, as length and maximum length, then the 32-bit offset, all
    // little-endian.
    m.insert(m.end(), {uint8_t(il), uint8_t(il >> 8), uint8_t(il), uint8_t(il >> 8), uint8_t(off), uint8_t(off >> 8),
                       uint8_t(off >> 16), uint8_t(off >> 24)});
    if (with_info) m.insert(m.end(), info.begin(), info.end());
    char out[512];
    // A buffer of 512 characters holds the base64 of the 84-byte message (112 characters and a
    // terminator) with room to spare.
    EXPECT_GT(base64_encode(m.data(), m.size(), out, sizeof out), 0u);
    return out;
}

proxy_answer answer_with(std::initializer_list<const char*> lines) {
    std::string text = "HTTP/1.1 407 Proxy Authentication Required\r\n";
    for (const char* l : lines) text += std::string("Proxy-Authenticate: ") + l + "\r\n";
    text += "Content-Length: 0\r\n\r\n";
    proxy_answer a;
    EXPECT_EQ(proxy_answer_parse(text.data(), text.size(), &a), PROXY_DONE);
    return a;
}

// Fixed client bytes and no nonce used yet.
proxy_auth_inputs fixed_inputs() {
    // Static, so the pointer stored in in.nonces stays valid after return. Every call clears this
    // single table, which is also the table held by inputs from earlier calls.
    static proxy_nonce_counts counts;
    counts = proxy_nonce_counts{};
    proxy_auth_inputs in{};
    memcpy(in.client, kClient, 8);
    // The client nonce bytes 0..15 are what makes "000102030405060708090a0b0c0d0e0f" appear in the
    // Digest tests.
    for (int i = 0; i < 16; i++) in.cnonce[i] = uint8_t(i);
    in.nonces = &counts;
    return in;
}

std::vector<uint8_t> decode_ntlm(const std::string& value) {
    // rfind at position 0 is a starts-with test; the decode below then skips the five characters
    // of "NTLM ".
    EXPECT_EQ(value.rfind("NTLM ", 0), 0u) << value;
    std::vector<uint8_t> m(1024);
    long n = base64_decode(value.c_str() + 5, value.size() - 5, m.data(), m.size());
    EXPECT_GT(n, 0);
    // A failed decode returns a negative count and leaves an empty message, so the le16/le32 reads
    // below give 0 instead of reading stale bytes.
    m.resize(size_t(n > 0 ? n : 0));
    return m;
}

uint32_t le32(const std::vector<uint8_t>& m, size_t at) {
    // A field that would run past the end reads as 0. The top byte is widened to uint32_t before
    // the shift by 24, so a byte of 0x80 or more cannot overflow int.
    return at + 4 <= m.size() ? uint32_t(m[at] | m[at + 1] << 8 | m[at + 2] << 16 | uint32_t(m[at + 3]) << 24) : 0;
}
uint16_t le16(const std::vector<uint8_t>& m, size_t at) {
    return at + 2 <= m.size() ? uint16_t(m[at] | m[at + 1] << 8) : 0;
}

// The authorization for the user text (password "Password") at *stage
// with the fixed inputs; "" when none.
std::string build(const char* user, const proxy_answer& ans, int* stage) {
    proxy_account a;
    // The third argument, "Wardbox", is the workstation used when the user text names none.
    proxy_account_parse(user, "Password", "Wardbox", &a);
    proxy_auth_inputs in = fixed_inputs();
    char out[2048];
    const char* why;
    return proxy_auth_build(&a, &ans, "ks.test:443", stage, &in, out, sizeof out, &why) ? out : "";
}

TEST(Ntlm, MessagesCarryTheExampleResponsesInPlace) {
    int stage = PROXY_ST_PLAIN;
    // The text "ws:Domain\\User" gives workstation ws, domain Domain and user User. From the plain
    // stage with a bare NTLM offer, the result is the version 2 negotiate.
    std::string out = build("ws:Domain\\User", answer_with({"NTLM"}), &stage);
    EXPECT_EQ(stage, PROXY_ST_NTLM2_NEGOTIATE);
    auto neg = decode_ntlm(out);
    // The negotiate is a 32-byte header followed by the upper-cased workstation (2 bytes) and
    // domain (6 bytes), both as single-byte text.
    ASSERT_EQ(neg.size(), 32u + 2 + 6);
    EXPECT_EQ(hex(neg.data() + 12, 4), "05b208a2");
    EXPECT_EQ(std::string(neg.begin() + 32, neg.end()), "WSDOMAIN");
    // The domain comes at 32 + 2 = 34, right after the two workstation bytes.
    EXPECT_EQ(le32(neg, 20), 34u) << "domain after the workstation";

    // Version 2 against the example's challenge: the NT response is the
    // example's computation under the upper-cased domain the message uses.
    out = build("ws:Domain\\User", answer_with({(std::string("NTLM ") + challenge_token(true)).c_str()}), &stage);
    EXPECT_EQ(stage, PROXY_ST_NTLM2_AUTH);
    auto auth = decode_ntlm(out);
    EXPECT_EQ(le32(auth, 8), 3u);
    EXPECT_EQ(le32(auth, 32), 64u) << "domain at offset 64";
    // "DOMAIN" is six characters of two bytes each.
    EXPECT_EQ(le16(auth, 28), 12u) << "DOMAIN in UTF-16LE";
    uint8_t key[16];
    // The expected key uses the upper-cased domain carried in the message, not the "Domain" of the
    // published example, so the NT proof differs from that example's.
    ntlm_v2_key("User", "DOMAIN", "Password", key);
    size_t lm_off = le32(auth, 16), nt_off = le32(auth, 24), nt_len = le16(auth, 20);
    ASSERT_LE(nt_off + nt_len, auth.size());
    ASSERT_EQ(le16(auth, 12), 24u);
    uint8_t expect[160];
    auto info = example_target_info();
    uint8_t blob[128];
    size_t bl = ntlm_v2_blob(0, kClient, info.data(), info.size(), blob, sizeof blob);
    ntlm_v2_response(key, kServerChallenge, blob, bl, expect, sizeof expect);
    EXPECT_EQ(hex(auth.data() + nt_off, nt_len), hex(expect, 16 + bl));
    // The LM field is a 16-byte value followed by the 8 client bytes; only the trailing 8 are
    // compared.
    EXPECT_EQ(hex(auth.data() + lm_off + 16, 8), hex(kClient, 8));
    // Offset 60 holds the flags; 0xa2898205 is the little-endian reading of the four flag bytes
    // challenge_token writes by default.
    EXPECT_EQ(le32(auth, 60), 0xa2898205u) << "the challenge's flags";
}

// A well-formed challenge without target information is answered with
// version 1, and then only with extended session security: the example's
// "NTLMv1 with Client Challenge" responses, no LAN Manager answer.
TEST(Ntlm, ChallengeWithoutTargetInformationIsAnsweredWithVersion1AndClientChallenge) {
    uint8_t r[24];
    // This checks the helper alone against the published "with client challenge" value before it
    // is looked for inside the message.
    ntlm_v1_ess_response("Password", kServerChallenge, kClient, r);
    EXPECT_EQ(hex(r, 24), "7537f803ae367128ca458204bde7caf81e97ed2683267232");
    int stage = PROXY_ST_NTLM2_NEGOTIATE;
    std::string out = build("Domain\\User", answer_with({(std::string("NTLM ") + challenge_token(false)).c_str()}), &stage);
    EXPECT_EQ(stage, PROXY_ST_NTLM_AUTH);
    auto auth = decode_ntlm(out);
    // Both responses are 24 bytes long: an NT response and an LM field of the client bytes padded
    // with 16 zero bytes.
    ASSERT_EQ(le16(auth, 20), 24u);
    ASSERT_EQ(le16(auth, 12), 24u);
    EXPECT_EQ(hex(auth.data() + le32(auth, 24), 24), "7537f803ae367128ca458204bde7caf81e97ed2683267232");
    EXPECT_EQ(hex(auth.data() + le32(auth, 16), 24), "aaaaaaaaaaaaaaaa00000000000000000000000000000000");
    EXPECT_EQ(le32(auth, 60), (0xa2898205u | (1u << 19)) & ~0x80u) << "extended session security, no LM key";
    // Without the target-information flag its fields are not read (an older,
    // shorter header has other bytes there): version 1 as above.
    stage = PROXY_ST_NTLM2_NEGOTIATE;
    // Flag byte 0x08 keeps bit 19 but clears bit 23. The target information offset points 4000
    // bytes past the end, which fails in the test below when read, so success here shows those
    // fields are ignored.
    auto older = decode_ntlm(build("Domain\\User", answer_with({("NTLM " + challenge_token(true, 4000, 0x08)).c_str()}), &stage));
    EXPECT_EQ(stage, PROXY_ST_NTLM_AUTH);
    EXPECT_EQ(hex(older.data() + le32(older, 24), 24), "7537f803ae367128ca458204bde7caf81e97ed2683267232");
    // The version 1 negotiate asks for extended session security too.
    stage = PROXY_ST_NTLM2_AUTH;
    auto neg = decode_ntlm(build("Domain\\User", answer_with({"NTLM"}), &stage));
    EXPECT_EQ(stage, PROXY_ST_NTLM_NEGOTIATE);
    // This value has bit 19 (0x00080000) set, which is the extended session security request
    // mentioned above.
    EXPECT_EQ(le32(neg, 12), 0x0008b207u);
}

// A challenge whose target information lies, or that is not a challenge,
// is a failed challenge: no answer of any version (Basic, when offered, is
// next).
TEST(Ntlm, LyingChallengeGetsNoAnswer) {
    struct Case {
        const char* name;
        std::string token;
    } cases[] = {
        {"offset past the end", challenge_token(true, 4000)},
        {"offset inside the header", challenge_token(true, uint32_t(-40))},
        {"length past the end", challenge_token(true, 8)},
        {"not base64", "!!!!"},
        {"too short", "TlRMTVNTUAACAAAA"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        int stage = PROXY_ST_NTLM2_NEGOTIATE;
        // The failed build writes nothing and leaves stage unchanged. This lets the next call,
        // with Basic also offered, still start from the negotiate stage.
        EXPECT_EQ(build("Domain\\User", answer_with({("NTLM " + k.token).c_str()}), &stage), "");
        EXPECT_EQ(stage, PROXY_ST_NTLM2_NEGOTIATE);
        std::string basic = build("Domain\\User", answer_with({("NTLM " + k.token).c_str(), "Basic realm=\"r\""}), &stage);
        EXPECT_EQ(basic.rfind("Basic ", 0), 0u) << basic;
    }
}

TEST(Digest, ResponsesMatchIndependentValues) {
    struct Case {
        const char* challenge;
        const char* response;
        bool qop;
    } cases[] = {
        {"Digest realm=\"proxy\", nonce=\"abc\", qop=\"auth\"", "f1d0b98e2f876df8d03872326f902206", true},
        {"Digest realm=\"proxy\", nonce=\"abc\"", "52349d56e21326ad698bef3faab8ac65", false},
        {"Digest realm=\"proxy\", nonce=\"abc\", qop=\"auth,auth-int\", algorithm=MD5-sess",
         "a92ac7172c2fbc9864846cbd69151eae", true},
    };
    proxy_account a;
    proxy_account_parse("bob", "secret", "Wardbox", &a);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.challenge);
        // Fresh inputs clear the nonce counts, so the reused nonce "abc" gets count 00000001 in
        // every case.
        proxy_auth_inputs in = fixed_inputs();  // each nonce used once
        // Basic is listed first, yet Digest is chosen, so order in the answer does not decide the
        // scheme.
        auto ans = answer_with({"Basic realm=\"proxy\"", k.challenge});
        char out[1024];
        const char* why;
        int stage = PROXY_ST_PLAIN;
        ASSERT_GT(proxy_auth_build(&a, &ans, "ks.test:443", &stage, &in, out, sizeof out, &why), 0u);
        EXPECT_EQ(stage, PROXY_ST_DIGEST) << "Digest before Basic";
        std::string v = out;
        EXPECT_NE(v.find(std::string("response=\"") + k.response + "\""), std::string::npos) << v;
        EXPECT_NE(v.find("uri=\"ks.test:443\""), std::string::npos);
        // The nc and cnonce parts appear exactly when the challenge names a qop. The third case,
        // offering "auth,auth-int" with MD5-sess, still gets them.
        EXPECT_EQ(v.find("cnonce=\"000102030405060708090a0b0c0d0e0f\",nc=00000001") != std::string::npos, k.qop) << v;
    }
}

// The Digest user name is the account's user part when the realm names its
// domain, else the whole account text.
TEST(Digest, UserNameByRealm) {
    struct Case {
        const char* account;
        const char* realm;
        const char* username;
    } cases[] = {
        {"CORP\\bob", "corp", "bob"},
        {"CORP\\bob", "proxy", "CORP\\\\bob"},
        {"pc1:bob", "", "bob"},
        {"pc1:bob", "proxy", "pc1:bob"},
    };
    for (const Case& k : cases) {
        // The realm is compared with the account's domain without regard to case ("corp" against
        // "CORP"). An empty realm matches an account with no domain ("pc1:bob"), giving just the
        // user part.
        SCOPED_TRACE(std::string(k.account) + " / " + k.realm);
        proxy_account a;
        proxy_account_parse(k.account, "pw", "Wardbox", &a);
        proxy_auth_inputs in = fixed_inputs();
        auto ans = answer_with({(std::string("Digest realm=\"") + k.realm + "\", nonce=\"n\"").c_str()});
        char out[1024];
        const char* why;
        int stage = PROXY_ST_PLAIN;
        ASSERT_GT(proxy_auth_build(&a, &ans, "ks.test:443", &stage, &in, out, sizeof out, &why), 0u);
        // The backslash is escaped inside the quoted user name, so "CORP\\bob" is expected with
        // the backslash doubled.
        EXPECT_EQ(std::string(out).rfind(std::string("Digest username=\"") + k.username + "\",", 0), 0u) << out;
    }
}

// The nonce count counts the uses of each nonce (RFC 7616 3.4): 1, 2, ...
// for one nonce, 1 again for a new one, 3 when the first comes back; a
// round that answers with another scheme counts nothing.
TEST(Digest, NonceCountIsCountedPerUseOfTheNonce) {
    proxy_account a;
    proxy_account_parse("bob", "secret", "Wardbox", &a);
    proxy_auth_inputs in = fixed_inputs();
    // stage is taken by value, so each call starts from the stage given. in, with its nonce table,
    // is shared by all calls, and the counts build up across them.
    auto nc_for = [&](const char* offers, int stage) {
        auto ans = answer_with({offers});
        char out[1024];
        const char* why;
        if (!proxy_auth_build(&a, &ans, "ks.test:443", &stage, &in, out, sizeof out, &why)) return std::string();
        std::string v = out;
        size_t at = v.find(",nc=");
        // It returns the eight nc digits, or the first five characters ("Basic") when the header
        // has no nc.
        return at == std::string::npos ? v.substr(0, 5) : v.substr(at + 4, 8);
    };
    const char* one = "Digest realm=\"p\", nonce=\"n1\", qop=\"auth\"";
    const char* two = "Digest realm=\"p\", nonce=\"n2\", qop=\"auth\"";
    EXPECT_EQ(nc_for(one, PROXY_ST_PLAIN), "00000001");
    EXPECT_EQ(nc_for("Basic realm=\"p\"", PROXY_ST_PLAIN), "Basic");
    EXPECT_EQ(nc_for(one, PROXY_ST_PLAIN), "00000002");
    EXPECT_EQ(nc_for(two, PROXY_ST_PLAIN), "00000001");
    EXPECT_EQ(nc_for(one, PROXY_ST_PLAIN), "00000003");
    // SLOTS fresh nonces x0, x1, ... fill the table so that n1 is no longer held.
    for (int i = 0; i < proxy_nonce_counts::SLOTS; i++)
        nc_for(("Digest realm=\"p\", nonce=\"x" + std::to_string(i) + "\", qop=\"auth\"").c_str(), PROXY_ST_PLAIN);
    EXPECT_EQ(nc_for(one, PROXY_ST_PLAIN), "00000001") << "a forgotten nonce starts again";
}

// A proxy the user never named (a PAC file's) gets no Basic credentials;
// a challenge-response scheme may still answer it.
TEST(Schemes, NoBasicForAProxyTheUserDidNotName) {
    proxy_account a;
    proxy_account_parse("bob", "secret", "Wardbox", &a);
    // This account may not send Basic.
    a.basic_allowed = false;
    proxy_auth_inputs in = fixed_inputs();
    char out[1024];
    const char* why = nullptr;
    int stage = PROXY_ST_PLAIN;
    auto basic = answer_with({"Basic realm=\"p\""});
    // Basic alone is refused, and a reason is given through why.
    EXPECT_EQ(proxy_auth_build(&a, &basic, "ks.test:443", &stage, &in, out, sizeof out, &why), 0u);
    EXPECT_NE(why, nullptr);
    auto both = answer_with({"Basic realm=\"p\"", "Digest realm=\"p\", nonce=\"n\""});
    ASSERT_GT(proxy_auth_build(&a, &both, "ks.test:443", &stage, &in, out, sizeof out, &why), 0u);
    EXPECT_EQ(stage, PROXY_ST_DIGEST);
    // From the Digest stage with the same offers, nothing is built: Digest is not repeated and
    // Basic stays barred.
    EXPECT_EQ(proxy_auth_build(&a, &both, "ks.test:443", &stage, &in, out, sizeof out, &why), 0u)
        << "after Digest is refused, Basic is not the way out";
}

TEST(Schemes, ChoiceByStage) {
    struct Case {
        const char* name;
        std::vector<const char*> offers;
        const char* user;
        int stage;
        int next;  // 0: nothing
        bool why;
    } cases[] = {
        {"digest then basic", {"Basic realm=\"r\"", "Digest realm=\"r\", nonce=\"n\""}, "bob", 2, 3, false},
        {"second 407 after digest", {"Basic realm=\"r\"", "Digest realm=\"r\", nonce=\"n\""}, "bob", 3, 8, false},
        {"second 407 after basic", {"Basic realm=\"r\""}, "bob", 8, 0, false},
        {"basic needs a realm", {"Basic"}, "bob", 2, 0, false},
        {"qop without auth", {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int,authx\""}, "bob", 2, 0, false},
        {"unknown algorithm", {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256"}, "bob", 2, 0, false},
        {"ntlm without a domain", {"NTLM"}, "bob", 2, 0, true},
        {"ntlm without a domain, basic", {"NTLM", "Basic realm=\"r\""}, "bob", 2, 8, true},
        {"ntlm version 1 after version 2", {"NTLM"}, "D\\bob", 5, 6, false},
        {"no ntlm after version 1", {"NTLM"}, "D\\bob", 7, 0, false},
        {"no challenge for the version 2 negotiate", {"NTLM"}, "D\\bob", 4, 0, false},
        {"no challenge for the version 1 negotiate", {"NTLM"}, "D\\bob", 6, 0, false},
        {"no challenge, then basic", {"NTLM", "Basic realm=\"r\""}, "D\\bob", 4, 8, false},
        {"no user", {"Basic realm=\"r\""}, "", 2, 0, false},
    };
    // One set of inputs serves all cases; the nonce counts they build up do not matter, since only
    // the stage is checked.
    proxy_auth_inputs in = fixed_inputs();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string text = "HTTP/1.1 407 x\r\n";
        for (const char* o : k.offers) text += std::string("Proxy-Authenticate: ") + o + "\r\n";
        // This answer has no Content-Length header, unlike answer_with's.
        text += "\r\n";
        proxy_answer ans;
        ASSERT_EQ(proxy_answer_parse(text.data(), text.size(), &ans), PROXY_DONE);
        proxy_account a;
        proxy_account_parse(k.user, "pw", "Wardbox", &a);
        char out[2048];
        const char* why;
        int stage = k.stage;
        size_t n = proxy_auth_build(&a, &ans, "ks.test:443", &stage, &in, out, sizeof out, &why);
        // A failed build is folded into 0, so a case that builds nothing cannot pass just because
        // stage was left as it was.
        EXPECT_EQ(n ? stage : 0, k.next);
        // why is compared only for being present. "ntlm without a domain, basic" expects a reason
        // even though Basic was built.
        EXPECT_EQ(why != nullptr, k.why);
    }
}

TEST(Account, FormsOfTheUserText) {
    struct Case {
        const char* text;
        const char* ws;
        const char* dom;
        const char* user;
    } cases[] = {
        {"bob", "Wardbox", "", "bob"},
        {"CORP\\bob", "Wardbox", "CORP", "bob"},
        {"bob@corp.test", "Wardbox", "corp.test", "bob"},
        {"pc1:CORP\\bob", "pc1", "CORP", "bob"},
        {"#:#\\bob", "", "", "bob"},
    };
    for (const Case& k : cases) {
        proxy_account a;
        // A password of "#" stands for an empty one. In "#:#\\bob", '#' does the same for the
        // workstation and the domain. After '@', the rest is the domain.
        proxy_account_parse(k.text, "#", "Wardbox", &a);
        EXPECT_STREQ(a.workstation, k.ws) << k.text;
        EXPECT_STREQ(a.domain, k.dom) << k.text;
        EXPECT_STREQ(a.user, k.user) << k.text;
        EXPECT_STREQ(a.password, "") << "'#' is an empty password";
    }
}

// The schemes' small helpers, each against values computed independently
// (RFC 1321 and RFC 2202 vectors, Python's hashlib/hmac, bit slicing).
TEST(ProxyHelpers, HexDigestsCaseAndKeys) {
    const uint8_t bytes[3] = {0x00, 0xab, 0xff};
    char h[7];
    // Three bytes need six hex digits plus the terminator, hence 7.
    proxy_auth_hex(bytes, 3, h);
    EXPECT_STREQ(h, "00abff");

    const std::string k16(16, '\x0b'), k80(80, '\xaa');
    const uint8_t zero = 0;
    struct Digest {
        const char* name;
        std::vector<uint8_t> out;
        const char* want;
    };
    // Each piece is hashed in order, as if joined. An empty piece adds nothing, and the {&zero, 1}
    // pointer-and-length form carries a zero byte that a C string could not.
    auto md5 = [](std::initializer_list<proxy_auth_piece> p) {
        std::vector<uint8_t> d(16);
        proxy_auth_md5_list(p, d.data());
        return d;
    };
    auto mac = [](const std::string& key, std::initializer_list<proxy_auth_piece> p) {
        std::vector<uint8_t> d(16);
        proxy_auth_hmac_md5(key.data(), key.size(), p, d.data());
        return d;
    };
    const Digest digests[] = {
        {"md5 text", md5({"abc"}), "900150983cd24fb0d6963f7d28e17f72"},
        {"md5 split", md5({"a", "", "bc"}), "900150983cd24fb0d6963f7d28e17f72"},
        {"md5 binary", md5({"a", {&zero, 1}, ":b"}), "6da543217f1c921878bd8a4d0376a834"},
        {"hmac short key", mac(k16, {"Hi There"}), "9294727a3638bb1c13f48ef8158bfc9d"},
        {"hmac split", mac("Jefe", {"what do ya ", "want for nothing?"}), "750c783e6ab0b503eaa86e310a5db738"},
        {"hmac long key hashed first",
         mac(k80, {"Test Using Larger Than Block-Size Key - Hash Key First"}), "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
    };
    for (const Digest& d : digests) EXPECT_EQ(hex(d.out.data(), 16), d.want) << d.name;

    char up[] = "aZ9-\xc3\xa4q", low[] = "aZ9-\xc3\x84Q";
    proxy_auth_upper(up);
    proxy_auth_lower(low);
    // Only ASCII letters change; the bytes of the UTF-8 umlaut are left as they are.
    EXPECT_STREQ(up, "AZ9-\xc3\xa4Q") << "ASCII only";
    EXPECT_STREQ(low, "az9-\xc3\x84q") << "ASCII only";

    struct Key {
        const char* in;
        const char* want;
    } keys[] = {
        {"00000000000000", "0000000000000000"},
        {"ffffffffffffff", "fefefefefefefefe"},
        {"0123456789abcd", "0090d0ac784cae9a"},
        {"4b475321402324", "4aa2d46414008c48"},
    };
    for (const Key& k : keys) {
        uint8_t in[7], out[8];
        // Two hex digits at a time become one key byte.
        for (int i = 0; i < 7; i++) in[i] = uint8_t(std::stoi(std::string(k.in + 2 * i, 2), nullptr, 16));
        proxy_auth_des_key(in, out);
        EXPECT_EQ(hex(out, 8), k.want) << k.in;
    }
}

TEST(ProxyHelpers, EntityConversion) {
    struct Case {
        const char* text;
        const char* utf8;
        const char* utf16;
        int turned;
    } cases[] = {
        {"plain", "plain", "70006c00610069006e00", 0},
        {"a&#228;b", "a\xc3\xa4" "b", "6100e4006200", 1},
        {"&#128512;x", "\xf0\x9f\x98\x80x", "3dd800de7800", 1},
        {"&#1114112;&#65;", "?A", "3f004100", 2},
        {"&#4294967361;", "?", "3f00", 1},  // 2^32 + 65 is no 'A'
        {"&#12", "&#12", "2600230031003200", 0},
        {"&#;\xc3\xa4", "&#;\xc3\xa4", "260023003b00e400", 0},
    };
    for (const Case& c : cases) {
        char u8[64];
        EXPECT_EQ(proxy_auth_to_utf8(c.text, u8, sizeof u8), c.turned) << c.text;
        EXPECT_STREQ(u8, c.utf8) << c.text;
        uint8_t u16[64];
        size_t n = 0;
        EXPECT_EQ(proxy_auth_to_utf16(c.text, u16, sizeof u16, &n), c.turned) << c.text;
        EXPECT_EQ(hex(u16, n), c.utf16) << c.text;
    }
    char small[4];
    // The result is cut to what fits, three characters and the terminator, and the return of 0
    // reports the cut.
    EXPECT_EQ(proxy_auth_to_utf8("abcdef", small, sizeof small), 0);
    EXPECT_STREQ(small, "abc") << "cut to the room";
}

TEST(Answer, StatusHeadersAndBounds) {
    struct Case {
        const char* name;
        std::string text;
        int result;
        int status;
        bool keep_alive;
        long length;
    } cases[] = {
        {"ok", "HTTP/1.0 200 Connection established\r\n\r\n", PROXY_DONE, 200, false, -1},
        {"keep-alive 1.0", "HTTP/1.0 407 x\r\nProxy-Connection: keep-alive\r\nContent-Length: 12\r\n\r\n", PROXY_DONE,
         407, true, 12},
        {"close wins", "HTTP/1.1 407 x\r\nConnection: close\r\nProxy-Connection: keep-alive\r\n\r\n", PROXY_DONE, 407,
         false, -1},
        {"bare LF", "HTTP/1.1 403 Forbidden\n\n", PROXY_DONE, 403, true, -1},
        {"not http", "SSH-2.0-x\r\n\r\n", PROXY_BAD, 0, false, -1},
        {"no number", "HTTP/1.1 abc\r\n\r\n", PROXY_BAD, 0, false, -1},
        {"bad length", "HTTP/1.1 407 x\r\nContent-Length: -5\r\n\r\n", PROXY_BAD, 0, false, -1},
        {"unfinished", "HTTP/1.1 407 x\r\nVia: a\r\n", PROXY_MORE, 0, false, -1},
        {"never ends", "HTTP/1.1 200 x\r\n" + std::string(5000, 'a'), PROXY_BAD, 0, false, -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        proxy_answer a;
        ASSERT_EQ(proxy_answer_parse(k.text.data(), k.text.size(), &a), k.result);
        if (k.result != PROXY_DONE) continue;
        EXPECT_EQ(a.status, k.status);
        EXPECT_EQ(a.keep_alive, k.keep_alive);
        EXPECT_EQ(a.content_length, k.length);
    }
    // Thirty-two header lines are accepted and a thirty-third is refused.
    for (int lines : {32, 33}) {
        std::string t = "HTTP/1.1 407 x\r\n";
        for (int i = 0; i < lines; i++) t += "X-A: 1\r\n";
        t += "\r\n";
        proxy_answer a;
        EXPECT_EQ(proxy_answer_parse(t.data(), t.size(), &a), lines == 32 ? PROXY_DONE : PROXY_BAD) << lines;
    }
}

TEST(Answer, ContinuationLinesAndEscapedQuotes) {
    // The tab at the start of a line continues the Digest header across the line break. Escaped
    // quotes in the realm are unescaped, and an unquoted qop is read.
    std::string t =
        "HTTP/1.1 407 x\r\nProxy-Authenticate: Digest realm=\"a \\\"b\\\"\",\r\n\tnonce=\"n1\", qop=auth\r\n"
        "Proxy-Authenticate: NTLM TlRMTVNTUAACAAAA==\r\nProxy-Authenticate: Negotiate\r\n\r\n";
    proxy_answer a;
    ASSERT_EQ(proxy_answer_parse(t.data(), t.size(), &a), PROXY_DONE);
    // Three headers give two schemes, because Negotiate is not recorded.
    ASSERT_EQ(a.scheme_count, 2);
    EXPECT_STREQ(a.schemes[0].realm, "a \"b\"");
    EXPECT_STREQ(a.schemes[0].nonce, "n1");
    EXPECT_STREQ(a.schemes[0].qop, "auth");
    EXPECT_STREQ(a.schemes[1].ntlm, "TlRMTVNTUAACAAAA==");
}

// A body split at every offset drains to the same end.
TEST(Drain, ChunkedAndCountedBodiesAtEverySplit) {
    struct Case {
        bool chunked;
        long length;
        std::string body;
        int result;
    } cases[] = {
        {true, -1, "5\r\nhello\r\n3;x=1\r\nabc\r\n0\r\n\r\n", PROXY_DONE},
        {false, 7, "1234567", PROXY_DONE},
        {true, -1, "10001\r\n", PROXY_MORE},
        {true, -1, "10002\r\n", PROXY_BAD},
        {true, -1, "00000000000000001\r\n", PROXY_BAD},
        {true, -1, "zz\r\n", PROXY_BAD},
    };
    for (const Case& k : cases) {
        for (size_t split = 0; split <= k.body.size(); split++) {
            SCOPED_TRACE(k.body + " at " + std::to_string(split));
            proxy_answer a{};
            a.chunked = k.chunked;
            a.content_length = k.length;
            proxy_drain d;
            proxy_drain_start(&d, &a);
            const auto* p = reinterpret_cast<const uint8_t*>(k.body.data());
            size_t used1 = 0, used2 = 0;
            // Each split feeds the first part, then the rest starting after what was used. The
            // result must not depend on where the data was cut.
            int r = proxy_drain_feed(&d, p, split, &used1);
            if (r == PROXY_MORE) r = proxy_drain_feed(&d, p + used1, k.body.size() - used1, &used2);
            EXPECT_EQ(r, k.result);
            if (k.result == PROXY_DONE) {
                EXPECT_EQ(used1 + used2, k.body.size());
            }
        }
    }
}

TEST(Connect, RequestTextAndInjection) {
    char out[4096];
    // With no authorization, the request is HTTP/1.0 with a Host header and an empty body.
    size_t n = proxy_connect_text(out, sizeof out, "ks.test", 443, nullptr);
    EXPECT_EQ(std::string(out, n),
              "CONNECT ks.test:443 HTTP/1.0\r\nHost: ks.test:443\r\nProxy-Connection: Keep-Alive\r\n"
              "Pragma: no-cache\r\nContent-Length: 0\r\n\r\n");
    // The Proxy-Authorization line comes last, right before the blank line.
    n = proxy_connect_text(out, sizeof out, "ks.test", 80, "Basic Ym9iOnB3");
    EXPECT_NE(std::string(out, n).find("Content-Length: 0\r\nProxy-Authorization: Basic Ym9iOnB3\r\n\r\n"),
              std::string::npos);
    // A host containing CR LF would add a header line of its own, so nothing is written and the
    // length is 0.
    EXPECT_EQ(proxy_connect_text(out, sizeof out, "ks.test\r\nX: 1", 443, nullptr), 0u);
    // An authorization of 4000 characters does not fit in 4096 bytes once the rest of the request
    // is added, so 0 is returned.
    EXPECT_EQ(proxy_connect_text(out, sizeof out, "ks.test", 443, std::string(4000, 'a').c_str()), 0u);
}

TEST(HeaderFind, Table) {
    struct Case {
        const char* text;
        const char* name;
        int want;
    } cases[] = {
        {"Connection:", "connection:", 1},
        {"CONNECTION: close", "Connection:", -1},
        {"Proxy-Authenticate:\tNTLM", "proxy-authenticate: ", -1},
        {"Content-Length:\r", "content-length: ", 1},
        {"Connect", "Connection:", 0},
        {"Proxy-Connection: x", "Connection:", 0},
        {"", "Connection:", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(http_header_find(c.text, strlen(c.text), c.name), c.want) << c.text;
}

TEST(Base64, RoundTripAndRefusals) {
    const std::string samples[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
    const char* encoded[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
    for (size_t i = 0; i < 7; i++) {
        char out[16];
        // The buffer of 16 holds the longest encoding, "Zm9vYmFy", with its terminator.
        base64_encode(samples[i].data(), samples[i].size(), out, sizeof out);
        EXPECT_STREQ(out, encoded[i]);
        uint8_t back[16];
        long n = base64_decode(out, strlen(out), back, sizeof back);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(back), size_t(n)), samples[i]);
    }
    uint8_t b[4];
    // '*' is not a base64 character, so decoding fails with -1.
    EXPECT_EQ(base64_decode("Zm9v*", 5, b, sizeof b), -1);
    // Six decoded bytes do not fit in four, so decoding fails instead of cutting.
    EXPECT_EQ(base64_decode("Zm9vYmFy", 8, b, 4), -1) << "output bound";
    char small[4];
    // Three bytes need four characters plus the terminator, five in all, so a buffer of four gives
    // 0.
    EXPECT_EQ(base64_encode("foo", 3, small, sizeof small), 0u);
}

}  // namespace
