// Feeds raw bytes from the server to the link's record reader. Byte 0 picks
// the protection: even PXP (keyed, authorised), odd a TLS session whose
// record opening is a stand-in that takes the body as it is (so the framing,
// the length checks and the handlers behind it are reached). Byte 1 picks how
// the rest is cut into writes, so records arrive split and joined. Every
// answer the link writes is drained so that the socket never fills.
#include "serverlink/tls_link.h"
#include "tests/fuzz/link_fuzz.h"

namespace {

tls_context* const fake_session = reinterpret_cast<tls_context*>(16);

void fake_release(tls_context** t, bool) { *t = nullptr; }
int fake_send(tls_context*, uint8_t*, size_t) { return 0; }
int fake_open(tls_context*, uint8_t* hdr, uint8_t**) {
    if (hdr[0] != 23) return -1;
    return int(size_t(hdr[3]) << 8 | hdr[4]);
}
const ks_tls_ops fake_tls = {nullptr, nullptr, nullptr, nullptr, fake_release, nullptr, fake_send, fake_open};

// The link as authorised by a server.
ks_conn* new_link(int fd) {
    static const uint8_t key[16] = {7};
    ks_conn* c = fuzz_new_link(fd, 0xffd7, key);
    c->session.state = KS_ST_AUTHORISED;
    c->ui_mode = 1;
    c->protocol_level = 5;
    return c;
}

void free_link(ks_conn* c) {
    c->t.tls = nullptr;
    ios_txq_free(&c->t.ios.txq);
    ks_conn_free(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (fuzz_core_setup("/tmp/fl-fuzz-link-registry"), ks_tls_set(&fake_tls), true);
    (void)ready;
    if (size < 2) return 0;
    bool tls = data[0] & 1;
    size_t chunk = 1 + data[1] * 17u;
    data += 2;
    size -= 2;
    int sv[2];
    if (!fuzz_socket_pair(sv)) return 0;
    ks_conn* c = new_link(sv[0]);
    if (tls)
        c->t.tls = fake_session;
    else
        c->t.keyed = true;
    for (size_t off = 0; off < size; off += chunk) {
        size_t n = size - off < chunk ? size - off : chunk;
        if (write(sv[1], data + off, n) < 0) break;
        int r = ks_zid_read_record(c);
        fuzz_drain(sv[1]);
        if (r || c->t.ios.socket < 0) break;
    }
    free_link(c);
    close(sv[1]);
    return 0;
}
