// The session's receive side: each record the transport gathers is opened
// and its message handed to the handler of the connection's state; a broken
// connection below state 15 moves on to the next method.
#include <cstring>

#include "core/log.h"
#include "serverlink/connect.h"
#include "serverlink/dispatch.h"
#include "serverlink/records.h"
#include "serverlink/session.h"
#include "serverlink/tls_link.h"

namespace {

int ks_zid_state_noop(ks_conn*, uint8_t*, uint8_t*) { return 0; }

// The handler of each state; state 15's may be replaced per thread.
constexpr ks_state_handler NOOP = ks_zid_state_noop;
const ks_state_handler ks_zid_state_handlers[KS_ST_COUNT] = {
    NOOP, NOOP, NOOP, NOOP, NOOP, NOOP, NOOP, NOOP, NOOP, NOOP,  // 0..9
    ks_zid_tls_step,                                             // 10
    ks_zid_server_reply,                                         // 11
    ks_zid_login_reply, ks_zid_login_reply, ks_zid_login_reply,  // 12..14
    ks_zid_dispatch,                                             // 15
    NOOP, NOOP,                                                  // 16, 17
};
static_assert(KS_ST_TLS == 10 && KS_ST_HELLO == 11 && KS_ST_LOGIN == 12 && KS_ST_AUTHORISED == 15);

thread_local ks_state_handler t_authorised = nullptr;
thread_local void (*t_burst_end)() = nullptr;

ks_state_handler handler_for(uint8_t state) {
    if (state == KS_ST_AUTHORISED && t_authorised) return t_authorised;
    return state < KS_ST_COUNT ? ks_zid_state_handlers[state] : ks_zid_state_noop;
}

const ks_conn_up session_up = {ks_zid_read_record, ks_zid_send_hello};

// One complete record: open it and hand the message on. Returns the
// handler's result, or 1 when the record is refused.
int handle_record(ks_conn* c) {
    uint8_t state = c->session.state;
    // Handshake records go to the TLS step as they are; once the link is
    // protected every record is opened, whatever the state, so that the PXP
    // chain stays in step (a busy server may talk before the next hello).
    if (state == KS_ST_TLS || (!c->t.tls && !c->t.keyed))
        return handler_for(state)(c, c->t.rx, ks_records_body(&c->t));
    uint8_t* msg;
    if (ks_records_open(&c->t, &msg) < 0) return 1;
    c->session.reply_deadline = 0;
    c->session.send_idle = c->heartbeat_period;
    return handler_for(state)(c, msg, msg + KS_HDR);
}

// A record connection broke below state 15: the next method, if any.
int record_failed(ks_conn* c, int r) {
    if (!r) r = 1;
    if (c->kind == KS_KIND_M || c->session.state >= KS_ST_AUTHORISED) return r;
    ks_tls()->release(&c->t.tls, false);
    const ks_link_config& k = c->cfg;
    if (c->session.state > KS_ST_TLS && c->last_server[0] && k.server_index < k.server_count &&
        strcmp(c->last_server, k.servers[k.server_index]) == 0)
        c->last_server[0] = 0;
    ks_net_disconnect(c);
    if (c->auto_connect || k.order_count == 0) return r;
    r = ks_zid_next_method(c, r);
    return r == KS_PENDING ? 0 : r;
}

int read_records(ks_conn* c) {
    plat_socket_t sock = c->t.ios.socket;
    // A readiness: the socket is worth a read again.
    c->t.rx_drained = false;
    for (;;) {
        // Only the authorised link reads ahead: earlier records may hand the
        // socket to another connection or to another reader.
        c->t.lookahead = c->session.state == KS_ST_AUTHORISED;
        int r = ks_records_next(&c->t);
        if (r == 0) return 0;
        if (r < 0) return record_failed(c, 1);
        uint8_t state = c->session.state;
        r = handle_record(c);
        if (r) {
            // A rejection has moved the connection on already.
            if (c->session.state == KS_ST_REJECTED || c->t.ios.socket != sock) return r;
            return state >= KS_ST_AUTHORISED ? r : record_failed(c, r);
        }
        // The handler may have closed or replaced the socket.
        if (c->t.ios.socket != sock || c->t.ios.socket < 0 || c->t.carrier > KS_CARRY_TLS) return 0;
        // An attempt that has sent its hello wins before the server's answers
        // are read: they belong to the link it becomes (its description and
        // status line come first, then the login's signs).
        if (c->kind == KS_KIND_M && state < KS_ST_HELLO && c->session.state >= KS_ST_HELLO) return 0;
    }
}

}  // namespace

void ks_session_bind(ks_conn* c) { c->up = &session_up; }

void ks_zid_set_msg_handler(ks_state_handler h) { t_authorised = h; }

int ks_zid_read_record(ks_conn* c) {
    int r;
    switch (c->t.carrier) {
    case KS_CARRY_PXP:
    case KS_CARRY_TLS:
        r = read_records(c);
        break;
    case KS_CARRY_UPGRADE:
        r = ks_zid_upgrade_reply(c);
        break;
    default:
        ks_tls()->release(&c->t.tls, false);
        r = 1;
        break;
    }
    if (void (*burst_end)() = t_burst_end) burst_end();
    return r;
}

void ks_zid_set_burst_end(void (*fn)()) { t_burst_end = fn; }
