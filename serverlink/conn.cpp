// The connection record: creation, the state machine's one transition, link
// events, and the thread's link state.
#include "serverlink/conn.h"

#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "serverlink/modules.h"

namespace {

// Pairs the thread's link state with a flag telling whether its defaults were applied. Being
// thread_local, each thread gets its own zero-initialised copy.
struct link_slot {
    ks_link_state link;
    bool ready;
};
thread_local link_slot t_link = {};

}  // namespace

ks_link_state* ks_link() {
    // The first call on a thread sets the non-zero defaults: the permission word, and -1 for no
    // custom loop time-out. Every later call returns the same record untouched.
    if (!t_link.ready) {
        t_link.link.permission = 0xffd7;
        t_link.link.loop_timeout_ms = -1;
        t_link.ready = true;
    }
    return &t_link.link;
}

ks_conn* ks_conn_new() {
    auto* c = static_cast<ks_conn*>(calloc(1, sizeof(ks_conn)));
    if (!c) return nullptr;
    // A transport that fails to initialise is handled like a failed allocation: the zeroed record
    // is freed and null is returned.
    if (ks_transport_init(&c->t, nullptr, c, '?')) {
        free(c);
        return nullptr;
    }
    c->heartbeat_period = KS_DEFAULT_PERIOD;
    c->cfg.port = KS_DEFAULT_PORT;
    return c;
}

void ks_conn_free(ks_conn* c) {
    if (!c) return;
    ks_transport_release(&c->t);
    memset(static_cast<void*>(c), 0, sizeof *c);
    free(c);
}

void ks_conn_enter(ks_conn* c, uint8_t state, const char* cause) {
    // Only a real change is logged; the assignment runs even when the state is unchanged.
    if (c->session.state != state)
        log_debug("zid: state %d -> %d (%s)", c->session.state, state, cause);
    c->session.state = state;
}

bool ks_zid_event(ks_conn* c, int code, const void* data, size_t len) {
    if (c->event_cb) {
        c->event_cb(c, code, data, len);
        return true;
    }
    // With no event hook, the event goes to module 0's agent. A null module array, or a module 0
    // without ops or an event op, makes the call return false.
    ks_zid_module* m0 = c->modules ? &c->modules[0] : nullptr;
    if (!m0 || !m0->ops || !m0->ops->event) return false;
    m0->ops->event(m0, code, data, len);
    return true;
}

void ks_zid_report_failure(ks_conn* c) {
    if (!ks_zid_event(c, KS_EV_FAILED)) log_info("Cannot connect to Keystead");
}
