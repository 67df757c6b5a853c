// The server link's costs against the Keystead test server (in this process,
// its own threads):
//   serverlink connect N           N connects to state 15 over loopback, TLS 1.2
//                                  and TLS 1.0 mode with PXP; prints the median
//                                  milliseconds per connect and the server's
//                                  method-1 port for `openssl s_time`
//                                  (the server keeps running until stdin ends)
//   serverlink send SECONDS        4064-byte messages through one authorised
//                                  link (PXP and TLS 1.2) until the server has
//                                  received them all: MB/s and messages/s; and
//                                  the record protection alone on one core
//                                  (also per second of the sending thread's CPU),
//                                  in alternating rounds
// Lines: "connect tls12 <ms>", "send pxp <MB/s> <msgs/s> <MB/CPU-s>", "seal pxp <MB/CPU-s>",
// "ratio pxp <median of the rounds' link/protection>".
#include <time.h>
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

// Seconds of CPU time of the calling thread.
double thread_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}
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

std::unique_ptr<Server> start(TlsMode tls) {
    ServerOptions o;
    o.cert_file = g_leaf.cert;
    o.key_file = g_leaf.key;
    o.port2 = o.port3 = -1;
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

// Connects and runs the loop until the link is authorised; false on failure.
bool connect_once(ks_conn* c, uint16_t port) {
    conf_set(CONF_SERVER, ("127.0.0.1:" + std::to_string(port)).c_str());
    ks_link()->barred = 0;
    if (ks_zid_connect(c, KS_KIND_A, false)) return false;
    auto until = clk::now() + std::chrono::seconds(10);
    while (c->session.state != KS_ST_AUTHORISED && clk::now() < until) {
        uint32_t sig = 0;
        if (ios_poll(100000, &sig) < 0) return false;
    }
    return c->session.state == KS_ST_AUTHORISED;
}

int run_connect(int n) {
    const char* names[2] = {"tls12", "pxp"};
    TlsMode modes[2] = {TlsMode::tls12, TlsMode::tls10};
    std::unique_ptr<Server> keep;
    for (int k = 0; k < 2; k++) {
        auto srv = start(modes[k]);
        if (!srv) return 1;
        ks_conn* c = link_conn();
        std::vector<double> ms;
        for (int i = 0; i < n; i++) {
            auto t0 = clk::now();
            if (!connect_once(c, srv->port(1))) {
                fprintf(stderr, "connect %s failed\n", names[k]);
                return 1;
            }
            ms.push_back(std::chrono::duration<double, std::milli>(clk::now() - t0).count());
            ks_zid_shutdown(c, 1, 0);
        }
        std::sort(ms.begin(), ms.end());
        printf("connect %s %.3f\n", names[k], ms[ms.size() / 2]);
        if (k == 0) keep = std::move(srv);
    }
    // The TLS 1.2 server stays up for openssl s_time until stdin ends.
    printf("port %u\n", keep->port(1));
    fflush(stdout);
    char buf[64];
    while (read(0, buf, sizeof buf) > 0) {}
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
    double cpu0 = thread_cpu();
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
    double rate = double(sealed) / (thread_cpu() - cpu0) / 1e6;
    if (t) tls_context_free(t);
    return rate;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The link and the protection alone are measured in alternating rounds, so
// that the machine's changing load weighs on both alike; the ratio is the
// median of the rounds' ratios.
int run_send(double seconds) {
    const char* names[2] = {"tls12", "pxp"};
    TlsMode modes[2] = {TlsMode::tls12, TlsMode::tls10};
    constexpr int rounds = 7;
    // Output blocks of 16 pieces, as a large command output leaves.
    static uint8_t data[16 * KS_MAX_PIECE];
    memset(data, 0x5a, sizeof data);
    for (int k = 0; k < 2; k++) {
        auto srv = start(modes[k]);
        if (!srv) return 1;
        ks_conn* c = link_conn();
        if (!connect_once(c, srv->port(1))) {
            fprintf(stderr, "connect %s failed\n", names[k]);
            return 1;
        }
        auto session = srv->wait_authorised(Millis(5000));
        session->set_keep_messages(false);
        ks_zid_module* m0 = &c->modules[0];
        std::vector<double> wall, per_cpu, msg_rate, seal, ratio;
        for (int r = 0; r < rounds; r++) {
            uint64_t before = session->counters().bytes_in;
            uint64_t sent = 0, msgs = 0;
            double cpu0 = thread_cpu();
            auto t0 = clk::now();
            auto stop = t0 + std::chrono::duration<double>(seconds / rounds);
            while (clk::now() < stop) {
                for (int i = 0; i < 4; i++) {
                    if (ks_zid_send_data(m0, data, sizeof data)) {
                        fprintf(stderr, "send failed\n");
                        return 1;
                    }
                    sent += sizeof data;
                    msgs += 16;
                }
                // Let the event loop flush what the socket did not take at once.
                while (c->t.ios.txq) {
                    uint32_t sig = 0;
                    ios_poll(100000, &sig);
                }
            }
            double cpu = thread_cpu() - cpu0;
            while (session->counters().bytes_in - before < sent) usleep(200);
            double secs = std::chrono::duration<double>(clk::now() - t0).count();
            wall.push_back(double(sent) / secs / 1e6);
            msg_rate.push_back(double(msgs) / secs);
            per_cpu.push_back(double(sent) / cpu / 1e6);
            seal.push_back(seal_rate(k == 1, data, seconds / rounds));
            ratio.push_back(per_cpu.back() / seal.back());
        }
        printf("send %s %.1f %.0f %.1f\n", names[k], median(wall), median(msg_rate), median(per_cpu));
        printf("seal %s %.1f\n", names[k], median(seal));
        printf("ratio %s %.2f\n", names[k], median(ratio));
        ks_zid_shutdown(c, 1, 0);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || !setup()) {
        fprintf(stderr, "usage: serverlink connect N | send SECONDS\n");
        return 2;
    }
    std::string what = argv[1];
    if (what == "connect") return run_connect(atoi(argv[2]));
    if (what == "send") return run_send(atof(argv[2]));
    return 2;
}
