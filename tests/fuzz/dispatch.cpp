// Feeds messages straight to the dispatcher of an authorised connection, with
// the device agent as module 0 and a channel provider as module 1, so that
// command blocks (pieces in any order, any names and kinds, device requests),
// notices, channel messages and keys all meet arbitrary bytes.
// Input: byte 0 picks the UI mode and the permission bit; then messages, each
// an 8-byte header followed by as many payload bytes as its length field says
// (cut to what is left).
#include "serverlink/statusline.h"
#include "tests/fuzz/link_fuzz.h"

namespace {

const uint8_t key[16] = {9};

void setup_once() {
    fuzz_core_setup("/tmp/fl-fuzz-dispatch-registry");
    g_fuzz_record.upgrade.upgrade_inhibit = "inhibited";
    statusline_install_core_hooks();
    status_line_set("127.0.0.1", 11444, "LAN");
}

// A provider whose answers come from the message being served, so both the
// taken and the refused paths run; slots it names are kept in range or not.
uint8_t g_pick;
int pick_slot() { return int(g_pick % 24) - 2; }
int open1(ks_zid_module*, const char* request, int* slot, int* vc, int* vd) {
    *slot = pick_slot();
    *vc = int(strlen(request));
    *vd = 0;
    return g_pick & 0x40 ? KS_PENDING : g_pick & 0x80 ? 4 : 0;
}
int open2(ks_zid_module*, int flags, int value, int* slot, int* out) {
    *slot = pick_slot();
    *out = flags ^ value;
    return g_pick & 0x40 ? 6 : 0;
}
int ack(ks_zid_module*, int slot, int, ks_zid_module*) { return slot < -3 || slot >= KS_SLOTS ? abort(), 0 : g_pick & 1; }
int control(ks_zid_module*, int slot, int, ks_zid_module*) { return slot < 0 || slot >= KS_SLOTS ? abort(), 0 : 0; }
int deliver(ks_zid_module*, int slot, const uint8_t* data, size_t len) {
    if (slot < 0 || slot >= KS_SLOTS) abort();
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < len; i++) sum = uint8_t(sum + data[i]);
    return g_pick & 2 ? 15 : g_pick & 4;
}
int texts(ks_zid_module*, const char* t1, const char* t2, const uint8_t*, size_t) {
    return int(strlen(t1) + strlen(t2)) & 0;
}
void close_slot(ks_zid_module*, int slot) {
    if (slot < 0 || slot >= KS_SLOTS) abort();
}
int cookie(ks_zid_module*, const uint8_t* data, size_t len, ks_conn*) { return len && data[len - 1] ? 0 : 1; }
const ks_agent_desc desc = {0, 16};
ks_agent_ops module_ops() {
    ks_agent_ops ops = ks_device_agent_ops;
    ops.cookie = cookie;
    ops.desc = &desc;
    return ops;
}
const ks_agent_ops g_module_ops = module_ops();
const ks_channel_provider provider = {nullptr, nullptr, nullptr, nullptr, open2, nullptr, open1,
                                      ack,     control, deliver, texts,   close_slot};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setup_once(), true);
    (void)ready;
    if (size < 1) return 0;
    uint8_t mode = data[0];
    data++;
    size--;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv)) return 0;
    int big = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ks_conn* c = fuzz_new_link(sv[0], mode & 8 ? 0 : 0xffd7, key, [](ks_conn* conn) {
        ks_zid_register_module(0x9002, 0xf2, "mod", &g_module_ops, &provider, conn, nullptr);
    });
    c->t.keyed = true;
    c->session.state = KS_ST_AUTHORISED;
    c->ui_mode = mode & 1 ? 2 : 1;
    c->protocol_level = 5;
    // The receive buffer's layout: record header, message, room behind.
    static uint8_t rx[KS_REC_HDR + KS_RX_SIZE + 16];
    while (size >= KS_HDR && c->session.state == KS_ST_AUTHORISED && c->t.ios.socket == sv[0]) {
        uint8_t* h = rx + KS_REC_HDR;
        memcpy(h, data, KS_HDR);
        size_t n = ks_msg_length(h);
        size_t room = KS_MAX_BODY - KS_HDR;
        if (n > size - KS_HDR) n = size - KS_HDR;
        if (n > room) n = room;
        ks_put_le16(h + 6, uint16_t(n));
        memcpy(h + KS_HDR, data + KS_HDR, n);
        // Stale bytes behind the payload, as a reused buffer would hold.
        memset(h + KS_HDR + n, 0xA5, sizeof rx - KS_REC_HDR - KS_HDR - n);
        g_pick = n ? h[KS_HDR + n - 1] : h[1];
        ks_zid_dispatch(c, h, h + KS_HDR);
        data += KS_HDR + n;
        size -= KS_HDR + n;
        fuzz_drain(sv[1]);
        if (mode & 2) ks_zid_tick(c, 10);
        fuzz_drain(sv[1]);
    }
    // A request still open is ended as a lost connection ends it.
    for (int i = 0; i < KS_MODULES; i++)
        if (ks_zid_modules()[i].ops) ks_zid_module_detach(&ks_zid_modules()[i]);
    ios_txq_free(&c->t.ios.txq);
    ks_conn_free(c);
    close(sv[1]);
    return 0;
}
