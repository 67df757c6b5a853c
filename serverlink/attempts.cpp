// Parallel attempts of the auto connection: two at a time over servers x
// addresses x methods {2, 3, 1} x (direct, then each web proxy as rows 4
// and 5), each with a 15-second deadline; the first
// to send its hello hands its transport and its progress to the thread's 'A'
// connection. While a PAC file is being fetched the attempts wait for it
// (DISCOVERY_WAIT_MS at most); proxies it names later still join the list.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/conf.h"
#include "core/log.h"
#include "core/sockets.h"
#include "platform/errors.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "serverlink/connect.h"
#include "serverlink/doh.h"
#include "serverlink/proxy_discover.h"
#include "serverlink/proxy_pac.h"
#include "serverlink/statusline.h"
#include "serverlink/tls_link.h"

namespace {

constexpr int ATTEMPT_SECONDS = 15;
constexpr int MAX_ADDRS = 10;
constexpr int METHOD_PROXY_TLS = 4;
constexpr int METHOD_PROXY_UPGRADE = 5;
constexpr int ATTEMPT_METHODS[3] = {2, 3, 1};
constexpr int MAX_PROXIES = 10;
constexpr int DEFAULT_PROXY_PORT = 8080;
// Proxies are tried for the first addresses of a server only.
constexpr int PROXY_ADDRS = 2;
constexpr uint64_t DISCOVERY_WAIT_MS = 1500;

// A web proxy the attempts may go through.
struct proxy_entry {
    char host[256];
    char user[256];
    char pass[256];
    int port;
    uint32_t addr;
    uint8_t flags;  // KS_PROXY_CARRIES_*
};

// Where the parallel attempts have got to.
struct attempt_cursor {
    int server;
    int addr;
    int method;  // index into ATTEMPT_METHODS
    int proxy;   // -1 direct, else index into the proxy list
    bool done;
};

struct attempts_state {
    ks_conn* running;
    ks_conn* dead;   // failed attempts, freed outside the event loop's callbacks
    ks_conn* owner;  // the auto connection the attempts work for
    attempt_cursor cursor;
    uint32_t addrs[2][MAX_ADDRS];
    int naddrs[2];
    proxy_entry proxies[MAX_PROXIES];
    int nproxies;
    bool racing;               // attempts run or are to run; no winner yet
    uint64_t wait_until_ms;    // the attempts wait for discovery until then; 0 not waiting
    bool failed;  // every attempt failed
};
thread_local attempts_state t_att = {};

void unlink_attempt(ks_conn* a) {
    for (ks_conn** p = &t_att.running; *p; p = &(*p)->attempt.next)
        if (*p == a) {
            *p = a->attempt.next;
            break;
        }
    a->attempt.next = nullptr;
}

// Out of the list; freed once the event loop's callbacks are done with it.
void bury(ks_conn* a) {
    a->attempt.next = t_att.dead;
    t_att.dead = a;
}

void reap_attempts() {
    while (t_att.dead) {
        ks_conn* a = t_att.dead;
        t_att.dead = a->attempt.next;
        ks_conn_free(a);
    }
}

int connect_step(ks_conn* a) { return ks_net_connect_step(a, a->attempt.method); }

void report_won(const ks_current& cur, plat_socket_t s) {
    const char* ip = ks_ip_text(cur.addr.sin_addr.s_addr);
    log_info("Conn: A=%d:%s:%d P=%d:%s:%d", cur.method, ip, cur.port, cur.via_proxy ? 1 : 0, cur.proxy_host,
             cur.proxy_port);
    sockaddr_in local{};
    int ll = sizeof local;
    const char* way =
        w32_getsockname(s, reinterpret_cast<sockaddr*>(&local), &ll) == 0 && local.sin_family == AF_INET ? "LAN"
                                                                                                         : "?";
    log_info("Connected to %s %s %s:%u via %s (%d)", "Keystead", cur.via_proxy ? "via proxy" : "at", ip,
             unsigned(cur.port), way, cur.method);
    status_line_set(ip, unsigned(cur.port), way);
}

// The winner's proxy as the settings (none when direct).
void record_proxy_settings(const ks_current& cur, const ks_proxy_progress& px) {
    char address[300] = "";
    if (cur.via_proxy) snprintf(address, sizeof address, "%s:%d", px.host, px.port);
    conf_set(CONF_PROXYADDRESS, address);
    conf_set(CONF_PROXYUSER, cur.via_proxy ? px.user : "");
    // A stored web-proxy setup's password is found in the store again: it
    // rests there alone, never also in the settings.
    char user[256], pass[256];
    bool stored = cur.via_proxy && ks_proxy_account(px.host, px.port, "", "", user, sizeof user, pass, sizeof pass);
    conf_set(CONF_PROXYPASS, cur.via_proxy && !stored ? px.pass : "");
}

// True for an address of this machine: loopback, "this host", or one an
// interface holds (a socket can be bound to it). A PAC answer naming one
// would aim the link at local services.
bool own_address(uint32_t addr) {
    uint32_t host = ntohl(addr);
    if ((host >> 24) == 127 || (host >> 24) == 0) return true;
    plat_socket_t s = w32_socket(AF_INET, SOCK_DGRAM, 0);
    if (s == PLAT_INVALID_SOCKET) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = addr;
    bool bound = w32_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    w32_closesocket(s);
    return bound;
}

// Wins the race: the attempt's link becomes the thread's 'A' connection.
void ks_net_attempt_won(ks_conn* a) {
    ks_conn* c = t_att.owner;
    if (!c) return;
    unlink_attempt(a);
    ks_net_attempts_drop();
    ks_current& cur = *ks_current_conn();
    snprintf(cur.host, sizeof cur.host, "%s", a->attempt.server);
    cur.method = a->attempt.method;
    cur.port = ntohs(a->attempt.addr.sin_port);
    cur.addr = a->attempt.addr;
    const ks_proxy_progress& px = a->proxy;
    cur.via_proxy = px.host[0] != 0;
    snprintf(cur.proxy_host, sizeof cur.proxy_host, "%s", px.host);
    cur.proxy_port = cur.via_proxy ? px.port : 0;
    cur.proxy_discovered = cur.via_proxy && px.discovered;
    // A proxy a PAC file named never replaces what the user configured: the
    // next connection asks the PAC file again.
    if (!cur.proxy_discovered) record_proxy_settings(cur, px);
    report_won(cur, a->t.ios.socket);

    ks_transport_move(&c->t, &a->t);
    ios_set_server_link(&c->t.ios);
    uint8_t from = c->session.state;
    c->session = a->session;
    c->session.state = from;
    t_att.racing = false;
    ks_conn_enter(c, a->session.state, "attempt won");
    snprintf(c->last_server, sizeof c->last_server, "%s", a->last_server);
    c->attempt.method = a->attempt.method;
    bury(a);
}

void all_failed() {
    log_info("Cannot connect to Keystead");
    ks_net_dns_cache_clear();
    t_att.failed = true;
    t_att.racing = false;
    ks_net_dns_query_start(t_att.owner);
}

void attempt_failed(ks_conn* a, int code) {
    log_info("Connect failed %s:%u (%d)", ks_ip_text(a->attempt.addr.sin_addr.s_addr),
             unsigned(ntohs(a->attempt.addr.sin_port)), code);
    ks_tls()->release(&a->t.tls, false);
    ios_unregister(&a->t.ios);
    unlink_attempt(a);
    bury(a);
    if (t_att.owner) ks_net_attempt_next(t_att.owner, 1, false);
    if (!t_att.running && t_att.owner && !pac_fetch_running()) all_failed();
}

void on_connected(ks_transport* t, int error) {
    auto* a = static_cast<ks_conn*>(t->owner);
    if (error) {
        attempt_failed(a, error);
        return;
    }
    log_info("Connected to %s:%u (%d)", ks_ip_text(a->attempt.addr.sin_addr.s_addr),
             unsigned(ntohs(a->attempt.addr.sin_port)), a->attempt.method);
    ios_set_nodelay(&t->ios);
    if (connect_step(a)) attempt_failed(a, 1);
}

int on_readable(ks_transport* t) {
    auto* a = static_cast<ks_conn*>(t->owner);
    int r = ks_zid_transport_dispatch(a);
    if (r && r != KS_PENDING)
        attempt_failed(a, r);
    else if (a->session.state >= KS_ST_HELLO)
        ks_net_attempt_won(a);
    return 0;
}

const ks_transport_events attempt_events = {on_readable, on_connected};

// A new attempt at the cursor's address by method m (through the proxy px
// when not null), at the head of the running list: 1, 0 when its connect
// was refused, -1 when no socket could be made.
int launch(ks_conn* c, int m, uint16_t port, const proxy_entry* px) {
    attempt_cursor& cur = t_att.cursor;
    ks_conn* a = ks_conn_new();
    if (!a) return -1;
    a->kind = KS_KIND_M;
    a->t.letter = 'M';
    a->t.events = &attempt_events;
    a->up = c->up;
    a->modules = c->modules;
    a->attempt.method = m;
    a->heartbeat_period = c->heartbeat_period;
    a->attempt.deadline_ms = plat_tick_ms() + ATTEMPT_SECONDS * 1000;
    snprintf(a->attempt.server, sizeof a->attempt.server, "%s", c->cfg.servers[cur.server]);
    sockaddr_in& addr = a->attempt.addr;
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = t_att.addrs[cur.server][cur.addr];
    if (px) {
        ks_proxy_progress& p = a->proxy;
        snprintf(p.host, sizeof p.host, "%s", px->host);
        snprintf(p.user, sizeof p.user, "%s", px->user);
        snprintf(p.pass, sizeof p.pass, "%s", px->pass);
        p.port = px->port;
        p.discovered = (px->flags & KS_PROXY_DISCOVERED) != 0;
        addr.sin_addr.s_addr = px->addr;
        addr.sin_port = htons(uint16_t(px->port));
        port = uint16_t(px->port);
    }
    if (ks_transport_open_socket(&a->t)) {
        ks_conn_free(a);
        return -1;
    }
    log_info("Trying %s %s %s:%u", px ? "KS" : a->attempt.server, px ? "via" : "at", ks_ip_text(addr.sin_addr.s_addr),
             unsigned(port));
    int r = w32_connect(a->t.ios.socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (r != 0 && !ks_net_would_block()) {
        log_info("Failed %s at %s:%u", a->attempt.server, ks_ip_text(addr.sin_addr.s_addr), unsigned(port));
        ks_conn_free(a);
        return 0;
    }
    a->attempt.next = t_att.running;
    t_att.running = a;
    return 1;
}

// A PAC file's proxy, with the configured proxy account.
int pac_proxy_found(const char* proxy) {
    return ks_net_proxy_add(proxy, conf_get(CONF_PROXYUSER), conf_get(CONF_PROXYPASS),
                            KS_PROXY_CARRIES_TLS | KS_PROXY_CARRIES_UPGRADE | KS_PROXY_DISCOVERED);
}

// Starts the first attempts: 0, or KS_REFUSED when none could start.
int start_attempts(ks_conn* c) {
    t_att.wait_until_ms = 0;
    if (ks_net_attempt_next(c, 2, true) > 0) return 0;
    t_att.racing = false;
    ks_net_dns_query_start(c);
    return KS_REFUSED;
}

}  // namespace

int ks_net_connect(ks_conn* c) {
    ks_net_attempts_drop();
    reap_attempts();
    proxy_pac_free();
    t_att.owner = c;
    t_att.failed = false;
    t_att.cursor = attempt_cursor{0, 0, 0, -1, false};
    int named = 0;
    for (int i = 0; i < 2; i++) {
        t_att.naddrs[i] = 0;
        if (i >= c->cfg.server_count) continue;
        int k = ks_net_resolve(c->cfg.servers[i], t_att.addrs[i], MAX_ADDRS, i);
        if (k <= 0)
            log_at_level(4, "Unknown Keystead server: %s", c->cfg.servers[i]);
        else
            named++;
        t_att.naddrs[i] = k > 0 ? k : 0;
    }
    // No name that resolves leaves nothing to try: the configuration is
    // incomplete, as without any name.
    if (!named) return KS_INCOMPLETE;
    t_att.nproxies = 0;
    // The setting names a proxy ("+host" alike); "-", '#' or empty: none.
    const char* setting = conf_get(CONF_PROXYADDRESS);
    const char* proxy = setting[0] == '+' ? setting + 1 : setting;
    if (proxy[0] && proxy[0] != '-' && proxy[0] != '#' && !strchr(proxy, '/'))
        ks_net_proxy_add(proxy, conf_get(CONF_PROXYUSER), conf_get(CONF_PROXYPASS),
                         KS_PROXY_CARRIES_TLS | KS_PROXY_CARRIES_UPGRADE);
    t_att.racing = true;
    // "-" means no proxy at all, "+host" that one proxy only.
    if (setting[0] != '-' && setting[0] != '+' &&
        proxy_discover(setting, c->cfg.servers[0], ks_net_proxy_add, pac_proxy_found) && pac_fetch_running()) {
        t_att.wait_until_ms = plat_tick_ms() + DISCOVERY_WAIT_MS;
        return 0;
    }
    return start_attempts(c);
}

int ks_net_attempt_next(ks_conn* c, int count, bool launch_more) {
    attempt_cursor& cur = t_att.cursor;
    int started = 0;
    while (started < count && !cur.done) {
        if (cur.server >= c->cfg.server_count || cur.server >= 2) {
            cur.done = true;
            break;
        }
        if (cur.addr >= t_att.naddrs[cur.server]) {
            cur = attempt_cursor{cur.server + 1, 0, 0, -1, false};
            continue;
        }
        if (cur.method >= 3) {
            cur = attempt_cursor{cur.server, cur.addr + 1, 0, -1, false};
            continue;
        }
        int m = ATTEMPT_METHODS[cur.method];
        int px = cur.proxy++;
        if (px >= t_att.nproxies || (px >= 0 && cur.addr >= PROXY_ADDRS)) {
            cur.method++;
            cur.proxy = -1;
            continue;
        }
        int r;
        if (px < 0) {
            if (m == 1 && !c->cfg.port_given) continue;
            r = launch(c, m, uint16_t(m == 1 ? c->cfg.port : ks_method_rows[m].port), nullptr);
        } else {
            const proxy_entry& e = t_att.proxies[px];
            if (m == 1 || !(e.flags & (m == 2 ? KS_PROXY_CARRIES_TLS : KS_PROXY_CARRIES_UPGRADE))) continue;
            int row = m == 2 ? METHOD_PROXY_TLS : METHOD_PROXY_UPGRADE;
            r = launch(c, row, uint16_t(ks_method_rows[row].port), &e);
        }
        if (r < 0) return -1;
        started += r;
    }
    if (started && t_att.running && launch_more) t_att.running->attempt.launch_more = true;
    return started ? 1 : 0;
}

int ks_net_proxy_add(const char* text, const char* user, const char* pass, uint8_t flags) {
    if (t_att.nproxies >= MAX_PROXIES) return 1;
    proxy_entry e{};
    snprintf(e.host, sizeof e.host, "%s", text);
    e.port = DEFAULT_PROXY_PORT;
    if (char* colon = strrchr(e.host, ':')) {
        *colon = 0;
        e.port = atoi(colon + 1);
    }
    if (!e.host[0] || e.port <= 0 || e.port > 65535) return 0;
    for (int i = 0; i < t_att.nproxies; i++)
        if (strcasecmp(t_att.proxies[i].host, e.host) == 0 && t_att.proxies[i].port == e.port) return 0;
    if (ks_net_resolve(e.host, &e.addr, 1, -1) <= 0) return 0;
    if ((flags & KS_PROXY_DISCOVERED) && own_address(e.addr)) {
        log_info("Discovered proxy %s:%d is this machine: skipped", e.host, e.port);
        return 0;
    }
    // A stored setup for this very proxy is the user naming it.
    if (ks_proxy_account(e.host, e.port, user, pass, e.user, sizeof e.user, e.pass, sizeof e.pass))
        flags = uint8_t(flags & ~KS_PROXY_DISCOVERED);
    e.flags = flags;
    t_att.proxies[t_att.nproxies++] = e;
    return t_att.nproxies >= MAX_PROXIES ? 1 : 0;
}

void ks_net_attempts_drop() {
    while (t_att.running) {
        ks_conn* a = t_att.running;
        t_att.running = a->attempt.next;
        ks_tls()->release(&a->t.tls, false);
        ios_unregister(&a->t.ios);
        bury(a);
    }
}

void ks_net_discovery_free() { proxy_pac_free(); }

void ks_net_release() {
    ks_net_attempts_drop();
    proxy_pac_free();
    ks_net_fallback_clear();
    reap_attempts();
    t_att.owner = nullptr;
}

int ks_net_attempt_count() {
    // A running fetch or query is looked after like an attempt.
    int n = (pac_fetch_running() ? 1 : 0) + (ks_net_dns_query_running() ? 1 : 0);
    for (ks_conn* a = t_att.running; a; a = a->attempt.next) n++;
    return n;
}

bool ks_net_attempts_service() {
    pac_fetch_service();
    uint64_t now = plat_tick_ms();
    ks_conn* c = t_att.owner;
    if (c && t_att.wait_until_ms && (!pac_fetch_running() || now >= t_att.wait_until_ms) && start_attempts(c))
        t_att.failed = true;
    // Proxies a PAC file named after every attempt had failed.
    if (c && t_att.racing && !t_att.wait_until_ms && !t_att.running && !pac_fetch_running() &&
        ks_net_attempt_next(c, 2, true) <= 0)
        all_failed();
    for (ks_conn* a = t_att.running; a;) {
        ks_conn* next = a->attempt.next;
        if (a->attempt.launch_more) {
            a->attempt.launch_more = false;
            if (t_att.owner) ks_net_attempt_next(t_att.owner, 1, false);
        }
        if (now >= a->attempt.deadline_ms) attempt_failed(a, KS_TIMED_OUT);
        a = next;
    }
    reap_attempts();
    return !t_att.failed;
}
