// The server link's costs against the Keystead test server (in this process,
// its own threads), each figure in alternating rounds (bench/bench_util.h):
//   serverlink connect   connects to state 15 over loopback, TLS 1.2 and TLS
//                        1.0 mode with PXP, next to OpenSSL's client doing a
//                        full TLS 1.2 handshake against the same server
//                        (bench/openssl_client.h); medians in milliseconds
//   serverlink send      4064-byte messages through one authorised link (PXP
//                        and TLS 1.2) until the server has received them all,
//                        next to OpenSSL's cipher alone on the same bytes on
//                        one core (AES-128-CBC for PXP, the stitched
//                        AES-128-CBC-HMAC-SHA1 for TLS 1.2); and the link per
//                        second of the sending thread's CPU next to its own
//                        record protection alone
//   serverlink proxy SCHEME USER
//                        connects to state 15 through the web proxy on
//                        127.0.0.1:3128 (which asks for SCHEME: digest or
//                        ntlm) with USER and "pw1" to the server on port 443,
//                        next to curl --proxy-SCHEME doing the same CONNECT
//                        and TLS handshake (its time_appconnect); run in a
//                        network namespace by bench/proxy_connect.sh
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/openssl_client.h"
#include "core/conf.h"
#include "core/device.h"
#include "core/host.h"
#include "crypto/tls.h"
#include "keystead_sim.h"
#include "pki.h"
#include "serverlink/records.h"
#include "serverlink/zid.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace keystead;
using clk = std::chrono::steady_clock;

device_record g_rec;

temp_dir g_dir;
LeafFiles g_leaf;

bool setup() {
    setenv("FL_REGISTRY_ROOT", (g_dir / "registry").c_str(), 1);
    ramlog_init(&g_rec, -1);
    host_vendor_init(&g_rec);
    host_store_init(&g_rec);
    core_entry(&g_rec);
    conf_init(nullptr);
    conf_set(CONF_DOMAIN, "token-1");
    conf_set(CONF_NAME, "Bench");
    conf_set(CONF_PROTOCOL, "1");
    std::string err;
    auto pki = TestPki::create(g_dir.path, &err);
    if (!pki) {
        fprintf(stderr, "pki: %s\n", err.c_str());
        return false;
    }
    auto leaf = pki->issue("leaf", LeafSpec{}, &err);
    if (!leaf) {
        fprintf(stderr, "leaf: %s\n", err.c_str());
        return false;
    }
    g_leaf = *leaf;
    return true;
}

std::unique_ptr<Server> start(TlsMode tls, int port2 = -1) {
    ServerOptions o;
    o.cert_file = g_leaf.cert;
    o.key_file = g_leaf.key;
    o.port2 = port2;
    o.port3 = -1;
    o.log_messages = false;
    o.scenario.tls = tls;
    auto s = std::make_unique<Server>(o);
    std::string err;
    if (!s->start(&err)) {
        fprintf(stderr, "server: %s\n", err.c_str());
        return nullptr;
    }
    return s;
}

ks_conn* link_conn() {
    static ks_conn* c = nullptr;
    if (!c) {
        c = ks_conn_new();
        c->kind = KS_KIND_A;
        c->modules = ks_zid_modules();
        ks_zid_register_module(0x9001, 0xf1, "bench-dev", &ks_device_agent_ops, nullptr, c, nullptr);
    }
    return c;
}

// Connects and runs the loop until the link is authorised (to port 0: the
// server's own 443, by the configured method); false on failure.
bool connect_once(ks_conn* c, uint16_t port) {
    conf_set(CONF_SERVER, port ? ("127.0.0.1:" + std::to_string(port)).c_str() : "127.0.0.1");
    ks_link()->barred = 0;
    if (ks_zid_connect(c, KS_KIND_A, false)) return false;
    auto until = clk::now() + std::chrono::seconds(10);
    while (c->session.state != KS_ST_AUTHORISED && clk::now() < until) {
        uint32_t sig = 0;
        if (ios_poll(100000, &sig) < 0) return false;
    }
    return c->session.state == KS_ST_AUTHORISED;
}

// Milliseconds that `fn` takes; 0 when it fails.
double timed_ms(const std::function<bool()>& fn) {
    auto t0 = clk::now();
    return fn() ? 1000 * bench::since(t0) : 0;
}

// Median of `n` samples of `once`; 0 when one fails.
double median_of(int n, const std::function<double()>& once) {
    std::vector<double> v;
    for (int i = 0; i < n; i++) {
        v.push_back(once());
        if (v.back() == 0) return 0;
    }
    return bench::median(v);
}

int run_connect() {
    auto tls12 = start(TlsMode::tls12);
    auto tls10 = start(TlsMode::tls10);
    if (!tls12 || !tls10) return 1;
    ks_conn* c = link_conn();
    // Up to the authorised link; the shutdown after it is not counted.
    auto ours = [c](Server& srv) {
        return [c, &srv] {
            double ms = timed_ms([&] { return connect_once(c, srv.port(1)); });
            ks_zid_shutdown(c, 1, 0);
            return ms;
        };
    };
    bench::openssl_client peer("AES128-SHA", FL_KEYSTEAD_ROOTS_DIR);
    const int n = int(bench::count(8, 1));
    auto theirs = [&] { return timed_ms([&] { return peer.handshake(tls12->port(1)); }); };
    auto r = bench::alternate({[&] { return median_of(n, ours(*tls12)); }, [&] { return median_of(n, theirs); },
                               [&] { return median_of(n, ours(*tls10)); }});
    for (const auto& side : r)
        if (std::find(side.begin(), side.end(), 0.0) != side.end()) {
            fprintf(stderr, "connect failed\n");
            return 1;
        }
    bench::figure("Connect to state 15 over loopback (TLS 1.2)", r[0], "openssl TLS 1.2 handshake", r[1], "ms");
    bench::figure("Connect to state 15 over loopback (TLS 1.0 mode, PXP)", r[2], "openssl TLS 1.2 handshake", r[1],
                  "ms");
    return 0;
}

// The protection alone, in memory, for about `seconds`: MB per second of
// this thread's CPU. PXP seals each piece with the routine the link uses
// (header, pad, checksum and cipher, read from the caller's bytes); TLS 1.2
// protects AES128-SHA records. The link's figure differs from it by the
// link's own costs.
double seal_rate(bool pxp, const uint8_t* data, double seconds) {
    static aes_ctx aes{};
    static const uint8_t key[16] = {1};
    aes_ctx_init(&aes, key, key, 2);
    static ks_msgbuf b;
    tls_context* t = nullptr;
    if (!pxp) {
        t = tls_record_new();
        static const uint8_t mac[20] = {2};
        tls_record_set_keys(t, 0x2f, mac, mac);
        tls_context_bind(t, nullptr, &aes);
        t->send = [](void*, const uint8_t*, size_t) { return 0; };
    }
    uint64_t sealed = 0;
    double cpu0 = bench::cpu_seconds();
    auto stop = clk::now() + std::chrono::duration<double>(seconds);
    while (clk::now() < stop) {
        for (int i = 0; i < 256; i++) {
            uint8_t* h = b.start(9);
            if (pxp) {
                ks_zid_pxp_seal_from(&aes, h, data, KS_MAX_PIECE);
            } else {
                memcpy(b.payload(), data, KS_MAX_PIECE);
                ks_put_le16(h + 6, uint16_t(KS_MAX_PIECE));
                tls_send_app_data(t, h, KS_HDR + KS_MAX_PIECE);
            }
            sealed += KS_MAX_PIECE;
        }
    }
    double rate = double(sealed) / (bench::cpu_seconds() - cpu0) / 1e6;
    if (t) tls_context_free(t);
    return rate;
}

// OpenSSL's cipher alone, as `openssl speed -evp` runs it: MB per second of
// encrypting 4096-byte buffers for about `seconds`.
double openssl_cipher_rate(const EVP_CIPHER* cipher, double seconds) {
    static const uint8_t key[20] = {1}, iv[16] = {};
    static uint8_t in[4096], out[4096 + 64];
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv);
    if (EVP_CIPHER_get_flags(cipher) & EVP_CIPH_FLAG_AEAD_CIPHER)
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_MAC_KEY, 20, const_cast<uint8_t*>(key));
    int len = 0;
    double rate = bench::rate([&] { EVP_EncryptUpdate(ctx, out, &len, in, sizeof in); }, seconds);
    EVP_CIPHER_CTX_free(ctx);
    return rate * sizeof in / 1e6;
}

// One round of sending through the link for about `seconds`: MB/s of wall
// time, messages/s and MB per second of the sending thread's CPU; false when
// a send fails.
struct send_sample {
    double wall, msgs, per_cpu;
};
bool send_round(ks_conn* c, Session& session, const uint8_t* data, size_t size, double seconds, send_sample* out) {
    ks_zid_module* m0 = &c->modules[0];
    uint64_t before = session.counters().bytes_in;
    uint64_t sent = 0, msgs = 0;
    double cpu0 = bench::cpu_seconds();
    auto t0 = clk::now();
    auto stop = t0 + std::chrono::duration<double>(seconds);
    while (clk::now() < stop) {
        for (int i = 0; i < 4; i++) {
            if (ks_zid_send_data(m0, data, size)) {
                fprintf(stderr, "send failed\n");
                return false;
            }
            sent += size;
            msgs += 16;
        }
        // Let the event loop flush what the socket did not take at once.
        while (c->t.ios.txq) {
            uint32_t sig = 0;
            ios_poll(100000, &sig);
        }
    }
    double cpu = bench::cpu_seconds() - cpu0;
    while (session.counters().bytes_in - before < sent) usleep(200);
    double secs = bench::since(t0);
    *out = {double(sent) / secs / 1e6, double(msgs) / secs, double(sent) / cpu / 1e6};
    return true;
}

// The link, the protection alone and OpenSSL's cipher are measured in
// alternating rounds, so that the machine's changing load weighs on all alike.
int run_send() {
    struct mode {
        const char* name;
        TlsMode tls;
        bool pxp;
        const EVP_CIPHER* peer;
        const char* peer_name;
    } modes[] = {{"TLS 1.2", TlsMode::tls12, false, EVP_aes_128_cbc_hmac_sha1(), "openssl aes-128-cbc-hmac-sha1"},
                 {"PXP", TlsMode::tls10, true, EVP_aes_128_cbc(), "openssl aes-128-cbc"}};
    const double seconds = bench::seconds(0.5);
    // Output blocks of 16 pieces, as a large command output leaves.
    static uint8_t data[16 * KS_MAX_PIECE];
    memset(data, 0x5a, sizeof data);
    for (const mode& m : modes) {
        if (!m.peer) {
            fprintf(stderr, "%s: OpenSSL has no such cipher here\n", m.peer_name);
            return 1;
        }
        auto srv = start(m.tls);
        if (!srv) return 1;
        ks_conn* c = link_conn();
        if (!connect_once(c, srv->port(1))) {
            fprintf(stderr, "connect %s failed\n", m.name);
            return 1;
        }
        auto session = srv->wait_authorised(Millis(5000));
        session->set_keep_messages(false);
        std::vector<double> msgs, per_cpu;
        bool ok = true;
        auto r = bench::alternate({[&] {
                                       send_sample s{};
                                       ok = ok && send_round(c, *session, data, sizeof data, seconds, &s);
                                       msgs.push_back(s.msgs);
                                       per_cpu.push_back(s.per_cpu);
                                       return s.wall;
                                   },
                                   [&] { return openssl_cipher_rate(m.peer, seconds); },
                                   [&] { return seal_rate(m.pxp, data, seconds); }});
        if (!ok) return 1;
        char name[160];
        snprintf(name, sizeof name, "%s link send throughput (4064-byte messages, %.0f msg/s)", m.name,
                 bench::median(msgs));
        bench::figure(name, r[0], m.peer_name, r[1], "MB/s", 1);
        snprintf(name, sizeof name,
                 "%s link send per second of the sending thread's CPU next to the %s protection alone", m.name,
                 m.name);
        bench::figure(name, per_cpu, "fernlock protection", r[2], "MB/s", 1);
        ks_zid_shutdown(c, 1, 0);
    }
    return 0;
}

// curl's time to its TLS connection through the proxy, in milliseconds; 0
// when it did not get there.
double curl_appconnect_ms(const std::string& scheme, const std::string& user) {
    // The server never answers curl's request: curl gives up after its
    // --max-time and still tells its appconnect time.
    std::string cmd = "curl -s -o /dev/null -w '%{time_appconnect}' --max-time 0.5 --proxy-" + scheme + " -U '" + user +
                      ":pw1' -x http://127.0.0.1:3128 -p -k --ciphers AES128-SHA https://127.0.0.1:443/ 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return 0;
    char buf[64] = "";
    if (!fgets(buf, sizeof buf, p)) buf[0] = 0;
    pclose(p);
    return 1000 * atof(buf);
}

int run_proxy(const std::string& scheme, const std::string& user) {
    auto srv = start(TlsMode::tls12, 443);
    if (!srv) return 1;
    conf_set(CONF_PROTOCOL, "4");
    conf_set(CONF_PROXYADDRESS, "127.0.0.1:3128");
    conf_set(CONF_PROXYUSER, user.c_str());
    conf_set(CONF_PROXYPASS, "pw1");
    ks_conn* c = link_conn();
    auto ours = [c] {
        double ms = timed_ms([&] { return connect_once(c, 0); });
        ks_zid_shutdown(c, 1, 0);
        return ms;
    };
    auto theirs = [&] { return curl_appconnect_ms(scheme, user); };
    const int n = int(bench::count(8, 1));
    auto r = bench::alternate({[&] { return median_of(n, ours); }, [&] { return median_of(n, theirs); }});
    for (const auto& side : r)
        if (std::find(side.begin(), side.end(), 0.0) != side.end()) {
            fprintf(stderr, "connect through the proxy failed\n");
            return 1;
        }
    std::string name = "Connect to state 15 through squid (" + scheme + ")";
    bench::figure(name.c_str(), r[0], ("curl --proxy-" + scheme + " to TLS up").c_str(), r[1], "ms");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || !setup()) {
        fprintf(stderr, "usage: serverlink connect | send | proxy SCHEME USER\n");
        return 2;
    }
    std::string what = argv[1];
    if (what == "connect") return run_connect();
    if (what == "proxy" && argc == 4) return run_proxy(argv[2], argv[3]);
    if (what == "send") return run_send();
    return 2;
}
