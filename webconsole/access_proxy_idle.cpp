// The proxy's clock-driven side: idle connections and ports, and the agent's
// info text.
#include <cstdio>

#include "core/log.h"
#include "platform/clock.h"
#include "webconsole/access_proxy_internal.h"

namespace {

// nppx_status_text refuses a buffer smaller than this, so its appends need no truncation check:
// the text is a few short lines with at most five decimal counters.
constexpr size_t STATUS_ROOM = 2048;

// A port's idle time after a tick: its own, and for a port that is not
// marked no more than that of its least idle connection.
int port_idle(const proxy_state* p, const proxy_port* port) {
    // A port ages by one tick. An unmarked port also takes the smallest idle count of its open
    // connections. Example: a port at 60 seconds with one connection idle 5 seconds comes out at
    // 5, so it stays open while any connection on it is active.
    int idle = port->idle + PROXY_TICK_SECONDS;
    if (port->marked) return idle;
    for (const proxy_conn& c : p->conns)
        if (c.state != PROXY_CONN_FREE && c.port == port && c.idle < idle) idle = c.idle;
    return idle;
}

void idle_ports(proxy_state* p) {
    // next is read before the port can be freed, because proxy_free_port releases the node the
    // loop stands on.
    for (proxy_port* port = p->ports; port;) {
        proxy_port* next = port->next;
        port->idle = port_idle(p, port);
        // Marked ports are measured against their own limit, unmarked ones against
        // PROXY_IDLE_LIMIT.
        if (port->idle >= (port->marked ? PROXY_MARKED_IDLE_LIMIT : PROXY_IDLE_LIMIT)) {
            log_debug("nppx: %s idle, closed", port->label);
            proxy_free_port(p, port);
        }
        port = next;
    }
}

}  // namespace

// The loop hands back the ios_sock that is the first member of proxy_conn, which is why the cast
// recovers the slot. Ticks for a free slot, or when no proxy runs, do nothing.
void nppx_conn_tick(ios_sock* rec) {
    proxy_state* p = proxy_current();
    auto* c = reinterpret_cast<proxy_conn*>(rec);
    if (!p || c->state == PROXY_CONN_FREE) return;
    c->idle += PROXY_TICK_SECONDS;
    if (c->idle >= PROXY_IDLE_LIMIT) proxy_end_channel(p, c);
}

void nppx_tick() {
    proxy_state* p = proxy_current();
    if (p) idle_ports(p);
}

int nppx_status_text(ks_zid_module*, char* out, size_t* size) {
    proxy_state* p = proxy_current();
    // Too little room or no running proxy gives KS_BAD_ARG, and *size is left as it was.
    if (*size < STATUS_ROOM || !p) return KS_BAD_ARG;
    int n = snprintf(out, *size, "product=NP Proxy Relay\nuptime=%lu\n",
                     static_cast<unsigned long>((plat_tick_ms() - p->start_ms) / 1000));
    // n adds up each snprintf result so every line lands after the one before it. The failure
    // lines appear only when their counts are nonzero.
    if (p->failures) n += snprintf(out + n, *size - size_t(n), "fail=%lu\n", static_cast<unsigned long>(p->failures));
    if (p->auth_failures)
        n += snprintf(out + n, *size - size_t(n), "auth=%lu\n", static_cast<unsigned long>(p->auth_failures));
    if (p->opened) {
        // The reported traffic is p->totals with the counts of every slot in use added to it; free
        // slots are skipped.
        proxy_traffic t = p->totals;
        for (const proxy_conn& c : p->conns) {
            if (c.state == PROXY_CONN_FREE) continue;
            t.sent.packets += c.sent.packets;
            t.sent.bytes += c.sent.bytes;
            t.received.packets += c.received.packets;
            t.received.bytes += c.received.bytes;
        }
        n += snprintf(out + n, *size - size_t(n), "conn=%lu\ntxp=%lu\nrxp=%lu\ntxb=%llu\nrxb=%llu\n",
                      static_cast<unsigned long>(p->opened), static_cast<unsigned long>(t.sent.packets),
                      static_cast<unsigned long>(t.received.packets), static_cast<unsigned long long>(t.sent.bytes),
                      static_cast<unsigned long long>(t.received.bytes));
    }
    *size = size_t(n);
    // On success *size holds the length written, not counting the terminating NUL.
    return 0;
}
