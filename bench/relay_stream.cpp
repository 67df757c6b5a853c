// The site for bench/relay_stream.sh: the Keystead test server (in this
// process, its own threads) with one TCP relay, 10.127.128.140 ports
// 5201-5202 to the same ports on 127.0.0.1, where the script runs its stream
// server. Writes its test certificates to DIR, prints "cert FILE", "key
// FILE" and "port N" once it listens and "cipher NAME" once a relay session
// is open, and runs until a signal ends it. With "tunnel" the relay list
// carries a tunnel token and the site offers a data tunnel of TLS 1.2
// records (AES-128, SHA-1).
//   relay_stream site DIR [tunnel]
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "keystead_sim.h"
#include "pki.h"

namespace {

using namespace keystead;

Scenario relay_scenario(bool tunnel) {
    Scenario sc;
    sc.tls = TlsMode::tls12;
    RelayRecordSpec r;
    r.given = inet_addr("192.168.1.17");
    r.lan = inet_addr("10.127.128.140");
    r.limit = 16;
    r.ranges = {{5201, 5202}};
    sc.site.records = {relay_list_record(r)};
    if (tunnel) {
        sc.site.tunnel_format = 2;
        sc.site.records.insert(sc.site.records.begin(), Bytes{8, 0, 'T', 0, 0x11, 0, 0, 0});
    }
    sc.site.endpoints = {{r.given, 0, 0, false}};
    return sc;
}

int site(const std::string& dir, bool tunnel) {
    std::string err;
    auto pki = TestPki::create(dir, &err);
    LeafSpec spec;
    spec.serial = 300000;
    std::optional<LeafFiles> leaf;
    if (pki) leaf = pki->issue("leaf", spec, &err);
    if (!leaf) {
        fprintf(stderr, "relay_stream: %s\n", err.c_str());
        return 1;
    }
    ServerOptions o;
    o.cert_file = leaf->cert;
    o.key_file = leaf->key;
    o.port2 = o.port3 = -1;
    o.log_messages = false;
    o.scenario = relay_scenario(tunnel);
    Server server(o);
    if (!server.start(&err)) {
        fprintf(stderr, "relay_stream: %s\n", err.c_str());
        return 1;
    }
    printf("cert %s\nkey %s\nport %u\n", leaf->cert.c_str(), leaf->key.c_str(), server.port(1));
    fflush(stdout);
    std::thread watch([&server] {
        for (bool told = false; !told;) {
            for (auto& s : server.sessions()) {
                if (!s->relay_live()) continue;
                s->set_keep_messages(false);
                printf("cipher %s\n", s->cipher().c_str());
                fflush(stdout);
                told = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    watch.detach();
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    if ((argc == 3 || (argc == 4 && std::string(argv[3]) == "tunnel")) && std::string(argv[1]) == "site")
        return site(argv[2], argc == 4);
    fprintf(stderr, "usage: relay_stream site DIR [tunnel]\n");
    return 1;
}
