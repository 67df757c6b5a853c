// The TLS client against scripted peers: a complete handshake and data in
// the server link's TLS 1.0 mode (an independent Python server), and servers
// that close or talk nonsense in the middle of the handshake.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tls_peer.h"

using namespace tlstest;

namespace {

bool have_python_cryptography() {
    return system("python3 -c 'import cryptography' >/dev/null 2>&1") == 0;
}

// A TLS 1.2 ServerHello record choosing `suite` and `compression`.
std::vector<uint8_t> server_hello(uint16_t suite, uint8_t compression = 0) {
    std::vector<uint8_t> sh = {22, 3, 3, 0, 42, 2, 0, 0, 38, 3, 3};
    sh.insert(sh.end(), 32, 7);
    sh.insert(sh.end(), {0, uint8_t(suite >> 8), uint8_t(suite), compression});
    return sh;
}

// The test leaf as a Certificate message in a record of version `version`.
std::vector<uint8_t> certificate_record(uint16_t version) {
    std::vector<uint8_t> der;
    if (FILE* f = fopen(pki("leaf_sha256", "der").c_str(), "rb")) {
        uint8_t buf[4096];
        der.assign(buf, buf + fread(buf, 1, sizeof buf, f));
        fclose(f);
    }
    size_t c = der.size();
    std::vector<uint8_t> r = {22, uint8_t(version >> 8), uint8_t(version), uint8_t((c + 10) >> 8), uint8_t(c + 10),
                              11, 0, uint8_t((c + 6) >> 8), uint8_t(c + 6), 0, uint8_t((c + 3) >> 8), uint8_t(c + 3),
                              0, uint8_t(c >> 8), uint8_t(c)};
    r.resize(15 + c);
    std::copy(der.begin(), der.end(), r.begin() + 15);
    return r;
}

}  // namespace

TEST(TlsScripted, Tls10ModeHandshakeAndData) {
    if (!have_test_pki()) GTEST_SKIP() << "no test certificates";
    if (!have_python_cryptography()) GTEST_SKIP() << "python3-cryptography missing";
    for (const char* suite : {"0x002F", "0x0035"}) {
        SCOPED_TRACE(suite);
        child peer({"python3", std::string(FL_SOURCE_DIR) + "/tests/integration/tls/tls10_peer.py",
                    pki("leaf_sha256", "der"), pki("leaf_sha256", "key"), "--suite", suite});
        ASSERT_TRUE(peer.wait_for("PORT ")) << peer.output();
        int port = atoi(peer.output().c_str() + peer.output().find("PORT ") + 5);
        probe_result r = run_probe(port, {"--send", "hello keystead", "--send", "again"});
        EXPECT_EQ(r.status, 0) << r.out << peer.output();
        EXPECT_NE(r.out.find(std::string("established version 0x0301 suite ") + (suite[4] == '2' ? "0x002f" : "0x0035") +
                             " cert #12345 level 2 kind 0"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("received: daetsyek olleh"), std::string::npos) << r.out << peer.output();
        EXPECT_NE(r.out.find("received: niaga"), std::string::npos) << r.out;
    }
}

namespace {

// A server that reads the ClientHello and then misbehaves, and the result the
// client must end its handshake with (never a hang or a crash).
struct misbehaving_server {
    const char* name;
    std::function<void(int)> after_hello;
    const char* result;
};

template <size_t N>
void run_misbehaving_servers(const misbehaving_server (&rows)[N]) {
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto script = r.after_hello;
        scripted_server srv([&script](int fd) {
            if (read_record(fd).empty()) return;
            script(fd);
        });
        probe_result p = run_probe(srv.port(), {"--timeout", "5"});
        EXPECT_EQ(p.status, 2) << p.out;
        EXPECT_NE(p.out.find(std::string("handshake failed: ") + r.result + "\n"), std::string::npos) << p.out;
    }
}

}  // namespace

TEST(TlsScripted, ServersThatCloseOrSendGarbage) {
    misbehaving_server rows[] = {
        {"closes at once", [](int) {}, "-1000"},
        {"closes after its hello", [](int fd) { send_bytes(fd, server_hello(0x002F)); }, "-1000"},
        {"random bytes as a handshake record",
         [](int fd) {
             std::mt19937 rng(5);
             std::vector<uint8_t> r = {22, 3, 3, 0, 100};
             for (int i = 0; i < 100; i++) r.push_back(uint8_t(rng()));
             send_bytes(fd, r);
         },
         "-1"},
        {"an HTTP answer",
         [](int fd) {
             std::string h = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
             send_bytes(fd, std::vector<uint8_t>(h.begin(), h.end()));
         },
         "-1"},
    };
    run_misbehaving_servers(rows);
}

// Servers that break the rules the client must hold them to: each one ends
// the handshake at once, where before the client waited for more.
TEST(TlsScripted, ServersThatBreakTheHandshakeRules) {
    if (!have_test_pki()) GTEST_SKIP() << "no test certificates";
    misbehaving_server rows[] = {
        {"chooses a suite it was not offered", [](int fd) { send_bytes(fd, server_hello(0x0004)); }, "-1"},
        {"chooses compression", [](int fd) { send_bytes(fd, server_hello(0x002F, 1)); }, "-1"},
        // The client answers the close_notify with its own and goes on, so
        // the out-of-order ServerHelloDone behind it is what ends the
        // handshake; a client that gave no such answer meets the close.
        {"sends close_notify after its hello, then a message out of order",
         [](int fd) {
             send_bytes(fd, server_hello(0x002F));
             send_bytes(fd, {21, 3, 3, 0, 2, 1, 0});
             if (read_record(fd) == std::vector<uint8_t>{21, 3, 3, 0, 2, 1, 0}) send_bytes(fd, {22, 3, 3, 0, 4, 14, 0, 0, 0});
         },
         "-1"},
        {"sends its certificate in a TLS 1.0 record after a TLS 1.2 hello",
         [](int fd) {
             send_bytes(fd, server_hello(0x002F));
             send_bytes(fd, certificate_record(0x0301));
         },
         "-1"},
    };
    run_misbehaving_servers(rows);
}
