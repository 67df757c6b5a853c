// Feeds raw bytes from the server to the link's record reader. Byte 0 picks
// the protection: even PXP (keyed, authorised), odd a TLS session whose
// record opening is a stand-in that takes the body as it is (so the framing,
// the length checks and the handlers behind it are reached). Byte 1 picks how
// the rest is cut into writes, so records arrive split and joined. Every
// answer the link writes is drained so that the socket never fills.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/conf.h"
#include "core/device.h"
#include "core/host.h"
#include "serverlink/tls_link.h"
#include "serverlink/zid.h"

namespace {

tls_context* const fake_session = reinterpret_cast<tls_context*>(16);

void fake_release(tls_context** t, bool) { *t = nullptr; }
int fake_send(tls_context*, uint8_t*, size_t) { return 0; }
int fake_open(tls_context*, uint8_t* hdr, uint8_t**) {
    if (hdr[0] != 23) return -1;
    return int(size_t(hdr[3]) << 8 | hdr[4]);
}
const ks_tls_ops fake_tls = {nullptr, nullptr, nullptr, nullptr, fake_release, nullptr, fake_send, fake_open};

device_record g_rec;

void setup_once() {
    static bool done = false;
    if (done) return;
    done = true;
    setenv("FL_REGISTRY_ROOT", "/tmp/fl-fuzz-link-registry", 1);
    ramlog_init(&g_rec, -1);
    host_vendor_init(&g_rec);
    core_entry(&g_rec);
    conf_init(nullptr);
    conf_set(CONF_DOMAIN, "token");
    ks_tls_set(&fake_tls);
}

// The link as authorised by a server: names read, then no server left to
// connect to, so a reconnect order ends the link instead of dialling out.
ks_conn* new_link(int fd) {
    memset(static_cast<void*>(ks_zid_modules()), 0, sizeof(ks_zid_module) * KS_MODULES);
    *ks_link() = ks_link_state{};
    ks_link()->permission = 0xffd7;
    ks_conn* c = ks_conn_new();
    c->kind = KS_KIND_A;
    c->letter = 'A';
    c->modules = ks_zid_modules();
    ks_zid_register_module(0x9001, 0xf1, "dev", &ks_device_agent_ops, nullptr, c, nullptr);
    conf_set(CONF_SERVER, "127.0.0.1:9");
    ks_zid_read_params(c, 0);
    conf_set(CONF_SERVER, "");
    c->transport = 1;
    c->state = KS_ST_AUTHORISED;
    c->ui_mode = 1;
    c->protocol_level = 5;
    c->heartbeat_period = 180;
    ios_init(&c->ios, nullptr, nullptr, nullptr);
    ios_register(&c->ios, fd, IOS_STREAM);
    static const uint8_t key[16] = {7};
    aes_ctx_init(c->aes, key, key, 2);
    return c;
}

void free_link(ks_conn* c) {
    c->tls = nullptr;
    ios_txq_free(&c->ios.txq);
    ks_conn_free(c);
}

void drain(int fd) {
    char buf[65536];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setup_once();
    if (size < 2) return 0;
    bool tls = data[0] & 1;
    size_t chunk = 1 + data[1] * 17u;
    data += 2;
    size -= 2;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv)) return 0;
    int big = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ks_conn* c = new_link(sv[0]);
    if (tls)
        c->tls = fake_session;
    else
        c->keyed = true;
    for (size_t off = 0; off < size; off += chunk) {
        size_t n = size - off < chunk ? size - off : chunk;
        if (write(sv[1], data + off, n) < 0) break;
        int r = ks_zid_read_record(c);
        drain(sv[1]);
        if (r || c->ios.socket < 0) break;
    }
    free_link(c);
    close(sv[1]);
    return 0;
}
