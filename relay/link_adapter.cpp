// The relay driver's server connection, through the server link's layers.
#include "relay/link_adapter.h"

#include <cstring>

#include "core/log.h"
#include "platform/process.h"
#include "relay/dispatch.h"
#include "relay/tunnel_link.h"
#include "serverlink/agent.h"
#include "serverlink/connect.h"
#include "serverlink/session.h"
#include "serverlink/tls_link.h"

namespace {

constexpr uint8_t OP_RELAY_SESSION = 22;
constexpr uint8_t SUB_SESSION = 1;
constexpr uint8_t SUB_SESSION_AGAIN = 2;
constexpr uint8_t FLAG_AGAIN = 0x02;
constexpr uint8_t FLAG_VALUE = 0x04;

struct server_link {
    ks_conn* c = nullptr;
    zez_state* z = nullptr;
    bool session_open = false;
};

thread_local server_link t_link;

int send_frame(void* ctx, const uint8_t* msg, size_t len) {
    auto* l = static_cast<server_link*>(ctx);
    static thread_local ks_msgbuf buf;
    if (!l->c || len < ZEZ_HDR || len - ZEZ_HDR > KS_MSG_PAYLOAD) return 1;
    memcpy(buf.hdr(), msg, len);
    return ks_zid_send_if_ready(l->c, buf.hdr(), len - ZEZ_HDR);
}

void put_text(wire_writer& w, const std::string& s, uint8_t flag = 0) {
    if (s.size() > 255) w.ok = false;
    w.u8(uint8_t(s.size()) | flag);
    w.bytes(s.data(), s.size());
}

void zez_on_connected(server_link* l) {
    zez_state* z = l->z;
    // The data tunnel's offer depends on what this connection is.
    z->tunnel.link_level = l->c->protocol_level;
    z->tunnel.link_tls = l->c->t.tls && ks_tls()->version(l->c->t.tls) == 0x0303;
    zez_connected(z, l->c->last_server);
    ks_msgbuf buf;
    size_t n = zez_session_request(z->activation, buf.payload(), KS_MSG_PAYLOAD);
    if (n == 0) return;
    uint8_t flags = z->activation.session_flags;
    buf.start(OP_RELAY_SESSION, (flags & FLAG_VALUE) ? 1 : 0, (flags & FLAG_AGAIN) ? SUB_SESSION_AGAIN : SUB_SESSION);
    ks_put_le16(buf.hdr() + 6, uint16_t(n));
    ks_zid_send_record(l->c, buf.hdr(), n);
}

void on_event(ks_conn* c, int code, const void*, size_t) {
    if (code == KS_EV_RELAY_AUTHORISED && t_link.c == c) zez_on_connected(&t_link);
}

// Messages of the authorised connection: the answer to the session request,
// then relay frames.
int on_message(ks_conn* c, uint8_t* hdr, uint8_t* payload) {
    if (tunnel_link_owns(c)) return tunnel_link_message(hdr, payload);
    zez_state* z = t_link.z;
    if (!z) return 0;
    if (t_link.session_open) {
        // The session layer has bounded the payload by its record; the
        // header says how much of it there is.
        zez_dispatch_parts(z, hdr, payload);
        z->last_frame = z->seconds;
        return 0;
    }
    if (hdr[0] == OP_RELAY_SESSION && z->state == ZEZ_CONNECTED) {
        zez_session_answer(z, hdr[1], payload, ks_le16(hdr + 6));
        t_link.session_open = hdr[1] == 0;
        z->last_frame = z->seconds;
    }
    return 0;
}

// The driver's own agent on its server connections: it names the product,
// sends no device information and refuses to read, write or reboot anything.
constexpr int NOT_SUPPORTED = 4;

int agent_status(ks_zid_module* m, char* out) { return ks_device_agent_ops.name(m, out); }
int zez_agent_name(ks_zid_module*, char* out) {
    snprintf(out, 256, "%s", "Fernlock");
    return 0;
}
int zez_agent_get_file(ks_zid_module*, const char*, int) { return NOT_SUPPORTED; }
int zez_agent_put_file(ks_zid_module*, const char*, const uint8_t*, long) { return NOT_SUPPORTED; }
int zez_agent_reboot(ks_zid_module*, const char*, size_t, int) { return NOT_SUPPORTED; }
int zez_agent_nop(ks_zid_module*) { return 0; }
int zez_agent_device_info(ks_zid_module*, char*, size_t* size) {
    *size = 0;
    return 0;
}
int zez_agent_next_tag(ks_zid_module*, int, char*, size_t*) { return NOT_SUPPORTED; }
// The server's value notice asks without a place for the answer.
int zez_agent_get_status(ks_zid_module*, uint16_t* out) {
    if (out) *out = 0;
    return 0;
}

}  // namespace

const ks_agent_ops zez_agent_table = {
    nullptr,       agent_status,   nullptr,        zez_agent_name,   nullptr,    nullptr,           nullptr,
    nullptr,       nullptr,        "1",            zez_agent_get_file, zez_agent_put_file, zez_agent_reboot, zez_agent_nop,
    "1",           nullptr,        zez_agent_device_info, zez_agent_next_tag, zez_agent_get_status, nullptr, nullptr,
};

namespace {

int link_connect(zez_state* z) {
    ks_conn* c = ks_conn_new();
    if (!c) return 1;
    t_link = server_link{c, z, false};
    z->link = &t_link;
    z->tx.link = {send_frame, &t_link};
    c->event_cb = on_event;
    ks_agent_identity* id = ks_agent_identity_get();
    c->modules = ks_zid_modules();
    // The driver's thread starts its link state and module table afresh.
    ks_zid_reset_record(c);
    ks_zid_register_module(id->service_id, id->sub_id, id->name, &zez_agent_table, nullptr, c, id);
    ks_zid_set_msg_handler(on_message);
    int r = ks_zid_connect(c, KS_KIND_S, true);
    // The driver's own connection is served before its channels, however
    // many of them are open.
    c->t.ios.flags |= IOS_KEEP_FRONT;
    return r;
}

int link_tick(zez_state*, int seconds) { return t_link.c ? ks_zid_tick(t_link.c, seconds) : 0; }

void link_close(zez_state* z) {
    ks_zid_set_msg_handler(nullptr);
    if (t_link.c) {
        ks_zid_shutdown(t_link.c, 4, 0);
        ks_net_disconnect(t_link.c);
        ks_conn_free(t_link.c);
    }
    t_link = server_link{};
    z->link = nullptr;
    z->tx.link = {};
}

}  // namespace

const zez_link_ops zez_server_link = {link_connect, link_tick, link_close};

size_t zez_session_request(const zez_activation& a, uint8_t* out, size_t cap) {
    wire_writer w(out, cap);
    w.le16(a.identity[0]);
    w.le16(a.identity[1]);
    put_text(w, a.device_string);
    char hex[16];
    snprintf(hex, sizeof hex, "%x", a.device_id);
    put_text(w, hex, a.token.empty() ? 0 : 0x80);
    if (!a.token.empty()) put_text(w, a.token);
    put_text(w, a.short_text);
    put_text(w, a.second_text);
    put_text(w, a.client_label);
    put_text(w, a.account);
    put_text(w, a.device_name);
    int code = sys_platform_code();
    uint8_t platform = uint8_t((((code >> 4) << 1) & 0x0f) | (code & 1));
    const uint8_t tail[8] = {7, 6, platform, 0, 0, 0, 3, 0};
    w.bytes(tail, sizeof tail);
    return w.ok ? w.pos : 0;
}
