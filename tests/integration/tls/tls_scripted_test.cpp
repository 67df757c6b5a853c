// The TLS client against scripted peers: a complete handshake and data in
// the server link's TLS 1.0 mode (an independent Python server), and servers
// that close or talk nonsense in the middle of the handshake.
#include <gtest/gtest.h>

#include <random>

#include "tls_peer.h"

using namespace tlstest;

namespace {

bool have_python_cryptography() {
    return system("python3 -c 'import cryptography' >/dev/null 2>&1") == 0;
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

// Each server reads the ClientHello and then misbehaves; the client must end
// the handshake with a failure, never hang or crash.
TEST(TlsScripted, ServersThatCloseOrSendGarbage) {
    struct row {
        const char* name;
        std::function<void(int)> after_hello;
        const char* result;
    } rows[] = {
        {"closes at once", [](int) {}, "-1000"},
        {"closes after its hello",
         [](int fd) {
             std::vector<uint8_t> sh = {22, 3, 3, 0, 42, 2, 0, 0, 38, 3, 3};
             sh.insert(sh.end(), 32, 7);
             sh.insert(sh.end(), {0, 0, 0x2f, 0});
             send_bytes(fd, sh);
         },
         "-1000"},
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
