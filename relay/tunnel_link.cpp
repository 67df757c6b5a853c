// The data tunnel's connection on the server link: a connection of kind 'D'
// to the driver connection's server, logged in with the device's identity
// from a module table of its own (so the driver's connection keeps module 0),
// whose records are rekeyed with the tunnel keys.
#include "relay/tunnel_link.h"

#include "relay/link_adapter.h"

#include <cstring>

#include "core/log.h"
#include "core/loop.h"
#include "core/sendq.h"
#include "crypto/tls.h"
#include "relay/dispatch.h"
#include "relay/probe.h"
#include "relay/tunnel.h"
#include "relay/zez_state.h"
#include "serverlink/agent.h"
#include "serverlink/connect.h"
#include "serverlink/modules.h"
#include "serverlink/session.h"
#include "serverlink/tls_link.h"

namespace {

struct tunnel_link {
    ks_conn* c = nullptr;
    zez_state* z = nullptr;
    bool failed = false;  // the connection ended; the driver's tick deals with it
    bool backed_up = false;  // its output backed up since the pump's last answer
    const ks_transport_events* session_events = nullptr;
    ks_transport_events events{};
    ks_zid_module modules[KS_MODULES];
};

thread_local tunnel_link* t_tun = nullptr;

// The session's reader; an end is kept for the tick instead of ending the
// driver's loop, so that a tunnel not yet carrying the frames can fall back.
int readable(ks_transport* t) {
    int r = t_tun->session_events->readable(t);
    if (r == 0 || r == KS_PENDING) return r;
    log_info("Data tunnel connection ended (%d)", r);
    t_tun->failed = true;
    ks_transport_close(t);
    return 0;
}

void on_event(ks_conn* c, int code, const void*, size_t) {
    if (code == KS_EV_RELAY_AUTHORISED && t_tun && c == t_tun->c) tunnel_on_connected(t_tun->z);
}

int link_open(zez_state* z) {
    auto* l = new (std::nothrow) tunnel_link;
    if (!l) return 1;
    ks_conn* c = ks_conn_new();
    if (!c) {
        delete l;
        return 1;
    }
    l->c = c;
    l->z = z;
    t_tun = l;
    c->event_cb = on_event;
    c->modules = l->modules;
    ks_agent_identity* id = ks_agent_identity_get();
    ks_zid_register_module(id->service_id, id->sub_id, id->name, &zez_agent_table, nullptr, c, id);
    int r = ks_zid_connect(c, KS_KIND_D, true);
    l->session_events = c->t.events;
    l->events = *c->t.events;
    l->events.readable = readable;
    c->t.events = &l->events;
    return r;
}

int link_send(zez_state*, const uint8_t* msg, size_t len) {
    if (!t_tun || t_tun->failed || len < ZEZ_HDR || len - ZEZ_HDR > KS_MSG_PAYLOAD) return 1;
    static thread_local ks_msgbuf buf;
    memcpy(buf.hdr(), msg, len);
    return ks_zid_send_if_ready(t_tun->c, buf.hdr(), len - ZEZ_HDR);
}

int link_install(zez_state*, const tunnel_keys& k) {
    ks_transport& t = t_tun->c->t;
    if (k.format == TUNNEL_FORMAT_TLS12) {
        if (!t.aes) return 1;
        // A connection whose handshake gave TLS 1.0 has no TLS session left:
        // the tunnel's TLS 1.2 records get a context of their own.
        if (!t.tls && (!ks_tls()->record_new || ks_tls()->record_new(&t) != 0)) return 1;
        if (!ks_tls()->established(t.tls)) return 1;
        return tunnel_keys_apply_tls(k, t.tls, t.aes, true);
    }
    if (!t.aes) return 1;
    // The link's own records from here on.
    if (t.tls) ks_tls()->release(&t.tls, false);
    tunnel_keys_apply_link(k, t.aes, true);
    t.keyed = true;
    return 0;
}

// While the tunnel's output is backlogged (throttled, or slower than the
// channels), the channels stop reading as for any of the link's connections
// (ks_transport_control); the pump also learns of it.
void on_backlog(ios_sock* rec, int what) {
    if (what == 0 && t_tun) t_tun->backed_up = true;
    ks_transport_control(rec, what);
}

// Reading resumes when the tunnel starts carrying the frames.
void link_pause(zez_state*, bool paused) {
    ios_sock& rec = t_tun->c->t.ios;
    if (paused) {
        // Keyed: the tunnel's frames leave at once from now on.
        rec.flags |= IOS_PAUSED;
        ios_set_nodelay(&rec);
        return;
    }
    rec.flags &= ~IOS_PAUSED;
    rec.ios_control = on_backlog;
}

void link_close(zez_state*) {
    if (!t_tun) return;
    ks_conn* c = t_tun->c;
    // What the tunnel still holds for the server is dropped, and so is what
    // the close cannot send at once: nothing lingers after the driver's loop.
    ios_sock& rec = c->t.ios;
    ios_set_tx_throttle(&rec, 0, nullptr);
    ios_txq_free(&rec.txq);
    rec.ios_control = nullptr;
    // The disconnect ends the tunnel's backlog, so the channels read again.
    c->t.events = t_tun->session_events;
    ks_zid_shutdown(c, 4, 0);
    ks_net_disconnect(c);
    ks_conn_free(c);
    delete t_tun;
    t_tun = nullptr;
}

bool link_failed(zez_state*) { return t_tun && t_tun->failed; }

ios_sock& tunnel_socket() { return t_tun->c->t.ios; }

uint64_t pump_sent(zez_state*) { return tunnel_socket().tx_sent; }

// Asked as a pump answer comes: a backlog at any time since the previous
// answer still counts. The queue usually drains just before a probe leaves,
// and its answer can be read before the channels have refilled the queue.
bool pump_busy(zez_state*) {
    const ios_sock& rec = tunnel_socket();
    bool backed_up = t_tun->backed_up;
    t_tun->backed_up = false;
    return (rec.txq && rec.txq->total > 0) || (rec.tx_budget && rec.tx_sent >= rec.tx_budget) || backed_up;
}

// Called as a probe leaves.
void pump_reserve(zez_state*, uint64_t budget) {
    ios_sock& rec = tunnel_socket();
    if (rec.tx_budget && rec.tx_budget < budget) rec.tx_budget = budget;
}

void on_throttle(ios_sock*) {
    if (t_tun) bw_pump(t_tun->z);
}

void pump_throttle(zez_state*, uint64_t rate) { ios_set_tx_throttle(&tunnel_socket(), rate, on_throttle); }

const probe_tunnel_ops pump_ops = {pump_sent, pump_busy, pump_reserve, pump_throttle};

}  // namespace

const tunnel_conn_ops tunnel_server_link = {link_open,  link_send,   link_install, link_pause,
                                            link_close, link_failed, &pump_ops};

bool tunnel_link_owns(const ks_conn* c) { return t_tun && c == t_tun->c; }

int tunnel_link_message(uint8_t* hdr, uint8_t* payload) {
    zez_state* z = t_tun ? t_tun->z : nullptr;
    if (!z) return 0;
    zez_dispatch_parts(z, hdr, payload);
    // A frame through the tunnel is a frame from the site like any other.
    z->last_frame = z->seconds;
    return 0;
}
