// The TLS client (through fl-tlsprobe) against openssl s_server on loopback:
// every suite, every certificate hash, data both ways, and the failures the
// client must report cleanly.
#include <gtest/gtest.h>

#include "tls_peer.h"

using namespace tlstest;

namespace {

#define REQUIRE_PEERS()                                                                       \
    if (system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl missing"; \
    if (!have_test_pki()) GTEST_SKIP() << "the build embeds an operator's roots: no test certificates"

struct suite_case {
    const char* cipher;
    bool offer_all;
    const char* suite;
};

}  // namespace

TEST(TlsOpenssl, EverySuiteExchangesDataBothWays) {
    REQUIRE_PEERS();
    const suite_case cases[] = {
        {"AES128-SHA", false, "0x002f"},    {"AES256-SHA", false, "0x0035"},
        {"AES256-SHA256", false, "0x003d"}, {"AES128-SHA256", true, "0x003c"},
        {"AES128-SHA", true, "0x002f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cipher);
        s_server srv("leaf_sha256", {"-tls1_2", "-cipher", c.cipher});
        ASSERT_GT(srv.port(), 0) << srv.output();
        std::vector<std::string> opts = {"--send", "hello from fernlock", "--send", "second line"};
        if (c.offer_all) opts.push_back("--offer-all");
        probe_result r = run_probe(srv.port(), opts);
        EXPECT_EQ(r.status, 0) << r.out << srv.output();
        EXPECT_NE(r.out.find(std::string("established version 0x0303 suite ") + c.suite), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("received: kcolnref morf olleh"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("received: enil dnoces"), std::string::npos) << r.out;
        // What the server saw of the offer.
        EXPECT_TRUE(srv.saw("Signature Algorithms: RSA+SHA512:RSA+SHA384:RSA+SHA256:RSA+SHA1")) << srv.output();
        EXPECT_TRUE(srv.saw(c.offer_all ? "Client cipher list: AES128-SHA:AES256-SHA:AES256-SHA256:AES128-SHA256:"
                                          "TLS_EMPTY_RENEGOTIATION_INFO_SCSV"
                                        : "Client cipher list: AES128-SHA:AES256-SHA256:AES256-SHA\n"))
            << srv.output();
    }
}

// Leaves of every signature hash: SHA-1 ones are checked against CA A, the
// rest against CA B; OpenSSL serves SHA-1 and MD5 leaves only at security
// level 0. The lock sees each certificate's number and digest level.
TEST(TlsOpenssl, LeavesOfEveryHash) {
    REQUIRE_PEERS();
    struct leaf_case {
        const char* leaf;
        const char* cipher;
        const char* cert;
    } cases[] = {
        {"leaf_sha256", "AES128-SHA", "cert #12345 level 2 kind 2"},
        {"leaf_sha384", "AES128-SHA", "cert #2222 level 3 kind 2"},
        {"leaf_sha512", "AES128-SHA", "cert #3333 level 4 kind 2"},
        {"leaf_sha1", "AES128-SHA:@SECLEVEL=0", "cert #5555 level 1 kind 2"},
        {"leaf_md5", "AES128-SHA:@SECLEVEL=0", "cert #4444 level 0 kind 2"},
        {"leaf_marker", "AES128-SHA", "cert #FF00 level 2 kind 2"},
        {"leaf_expired", "AES128-SHA", "cert #12345 level 2 kind 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.leaf);
        s_server srv(c.leaf, {"-tls1_2", "-cipher", c.cipher});
        ASSERT_GT(srv.port(), 0) << srv.output();
        probe_result r = run_probe(srv.port(), {"--send", "abc"});
        EXPECT_EQ(r.status, 0) << r.out << srv.output();
        EXPECT_NE(r.out.find(c.cert), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("received: cba"), std::string::npos) << r.out;
    }
}

// Every failure ends the handshake with the client's log line and result,
// and never with a crash or a hang.
TEST(TlsOpenssl, FailuresAreReportedCleanly) {
    REQUIRE_PEERS();
    struct fail_case {
        const char* name;
        const char* leaf;
        std::vector<std::string> server;
        std::vector<std::string> probe;
        const char* log;     // expected log text, or "" for none
        const char* result;  // expected "handshake failed: N"
    } cases[] = {
        {"unknown issuer", "leaf_unknown_issuer", {"-tls1_2"}, {},
         "Keystead sent untrusted X.509 certificate for SHA256 (CN=leaf)", "-268"},
        {"through an intermediate", "leaf_via_intermediate",
         {"-tls1_2", "-cert_chain", pki("intermediate", "pem")}, {},
         "Keystead sent untrusted X.509 certificate for SHA256 (CN=leaf)", "-268"},
        {"tampered", "leaf_tampered", {"-tls1_2"}, {},
         "Keystead sent untrusted X.509 certificate for SHA256 (CN=leaf)", "-268"},
        {"SHA-1 leaf signed by CA B", "leaf_sha1_by_caB", {"-tls1_2", "-cipher", "AES128-SHA:@SECLEVEL=0"}, {},
         "Keystead sent untrusted X.509 certificate for SHA1 (CN=leaf)", "-268"},
        {"self-signed", "leaf_self_signed", {"-tls1_2"}, {},
         "Keystead sent untrusted X.509 certificate for SHA256 (CN=self)", "-268"},
        {"TLS 1.3 only", "leaf_sha256", {"-tls1_3"}, {}, "", "5"},
        {"no shared cipher", "leaf_sha256", {"-tls1_2", "-cipher", "AES128-SHA256"}, {}, "", "5"},
        {"TLS 1.1 only", "leaf_sha256", {"-tls1_1", "-cipher", "AES128-SHA:@SECLEVEL=0"}, {}, "", "-1"},
        {"lock on another number", "leaf_sha256", {"-tls1_2"}, {"--lock", "345889:2:2"},
         "Incorrect Keystead server certificate #12345 (TLS1.2:SHA256) - expected #54721 (TLS1.2:SHA256)", "-268"},
        {"lock on a stronger digest", "leaf_sha1", {"-tls1_2", "-cipher", "AES128-SHA:@SECLEVEL=0"},
         {"--lock", "21845:2:2"},
         "Incorrect Keystead server certificate #5555 (TLS1.2:SHA1) - expected #5555 (TLS1.2:SHA256)", "-268"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s_server srv(c.leaf, c.server);
        ASSERT_GT(srv.port(), 0) << srv.output();
        probe_result r = run_probe(srv.port(), c.probe);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(r.out.find(std::string("handshake failed: ") + c.result + "\n"), std::string::npos) << r.out;
        if (*c.log) {
            EXPECT_NE(r.out.find(c.log), std::string::npos) << r.out;
        }
    }
}

// A standard TLS 1.0 server gets through the hello and the certificate and
// then refuses the TLS 1.0 mode's key exchange: the client fails cleanly.
TEST(TlsOpenssl, StandardTls10ServerFailsCleanly) {
    REQUIRE_PEERS();
    s_server srv("leaf_sha256", {"-tls1", "-cipher", "AES128-SHA:@SECLEVEL=0"});
    ASSERT_GT(srv.port(), 0) << srv.output();
    probe_result r = run_probe(srv.port(), {"--send", "x", "--timeout", "5"});
    EXPECT_EQ(r.status, 2) << r.out;
    bool alert_or_closed = r.out.find("handshake failed: 5\n") != std::string::npos ||
                           r.out.find("handshake failed: -1000\n") != std::string::npos;
    EXPECT_TRUE(alert_or_closed) << r.out << srv.output();
}

// A thousand handshakes in a row: no leak (ASan checks at exit in the
// sanitizer tree) and the peak memory of 1,000 equals that of 100.
TEST(TlsOpenssl, ThousandHandshakesKeepMemoryFlat) {
    REQUIRE_PEERS();
    // ASan holds freed blocks back for a while; without that quarantine its
    // allocator shows the program's own growth.
    std::string env;
#if defined(__SANITIZE_ADDRESS__)
    env = "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0 ";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    env = "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0 ";
#endif
#endif
    long peak[2] = {};
    int counts[2] = {100, 1000};
    for (int i = 0; i < 2; i++) {
        s_server srv("leaf_sha256", {"-tls1_2", "-cipher", "AES128-SHA"}, counts[i]);
        ASSERT_GT(srv.port(), 0) << srv.output();
        probe_result r = run_probe(srv.port(), {"--handshakes", std::to_string(counts[i]), "--quiet", "--send", "ping", "--rss"}, env);
        ASSERT_EQ(r.status, 0) << r.out.substr(0, 2000);
        size_t p = r.out.find("peak rss kB: ");
        ASSERT_NE(p, std::string::npos) << r.out.substr(0, 2000);
        peak[i] = atol(r.out.c_str() + p + 13);
    }
    EXPECT_LT(peak[1], peak[0] + 2048) << "100: " << peak[0] << " kB, 1000: " << peak[1] << " kB";
}

// The device core's lock: a matching certificate of a higher digest level is
// accepted and noted as the pending lock (an upgrade).
TEST(TlsOpenssl, MatchingLockAcceptsAndNotesTheUpgrade) {
    REQUIRE_PEERS();
    s_server srv("leaf_sha256", {"-tls1_2", "-cipher", "AES128-SHA"});
    ASSERT_GT(srv.port(), 0) << srv.output();
    probe_result r = run_probe(srv.port(), {"--lock", "74565:1:2", "--send", "up"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Validated lock to Keystead server certificate #12345 (TLS1.2:SHA1)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("pending lock #12345 level 2 kind 2"), std::string::npos) << r.out;
}
