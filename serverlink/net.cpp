// Connection layer: method table and order, direct connects, parallel
// attempts, the HTTP upgrade preamble, the TLS connect step, names and the
// DNS cache. The web-proxy rows and DNS over HTTP are not built: their paths
// log that they are not available and fail.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/conf.h"
#include "core/log.h"
#include "core/sockets.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "serverlink/statusline.h"
#include "serverlink/tls_link.h"
#include "serverlink/zid.h"

// Opens a connection record's link over TCP in one of two ways. In the first, ks_zid_method_order
// builds a list of methods, and ks_zid_start_method and ks_zid_next_method walk it one server and
// method at a time. In the second, ks_net_connect resolves the first two servers and
// ks_net_attempt_next starts parallel 'M' records; conn_event drives each through its TLS or
// HTTP-upgrade step, and attempt_won moves the first one to reach the hello state into the owner
// while the others are dropped. Dropped and failed records wait in a dead list until reap_attempts
// frees them outside the event callbacks. ks_net_attempts_service must run after each protocol
// pass. The file also sends, receives, gathers output while corked and keeps a locked DNS cache.
const ks_method_row ks_method_rows[9] = {
    {"Auto", -1, 0},
    {"ZID PXP", 0, 0},
    {"TLS", 0, 443},
    {"TLS over HTTP", 0, 80},
    {"TLS via WEBPROXY", 1, 443},
    {"TLS over HTTP via WEBPROXY", 1, 80},
    {"HTTP Fallback", 0, 80},
    {"DNS over HTTP", 0, 80},
    {"DNS over HTTP via PROXY", 1, 80},
};

namespace {

// The deployment's name in the upgrade request's Host header (8 characters).
constexpr char UPGRADE_HOST[] = "keystead";
constexpr char UPGRADE_HEAD[] = "OPTIONS * HTTP/1.1\r\nHost: ";
constexpr char UPGRADE_TAIL[] = "\r\nUpgrade: TLS/1.0\r\nConnection: Upgrade\r\n\r\n";
constexpr char UPGRADE_ANSWER[] =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: TLS/1.0, HTTP/1.1\r\nConnection: Upgrade\r\n\r\n";
// Excludes the terminator, so ks_zid_upgrade_reply compares exactly 85 bytes.
constexpr size_t UPGRADE_ANSWER_LEN = sizeof UPGRADE_ANSWER - 1;
static_assert(sizeof UPGRADE_HOST - 1 == 8);
// The request is 77 bytes and is built in an 80-byte buffer in ks_zid_start_upgrade, so it always
// fits.
static_assert(sizeof UPGRADE_HEAD - 1 + 8 + sizeof UPGRADE_TAIL - 1 == 77);
static_assert(UPGRADE_ANSWER_LEN == 85);

// Each parallel attempt fails as timed out this many seconds after its launch.
constexpr int ATTEMPT_SECONDS = 15;
constexpr int MAX_ADDRS = 10;

// Where the parallel attempts have got to.
struct attempt_cursor {
    // server and addr index t_net.addrs. The cursor moves through the methods, then the addresses,
    // then the servers; done stops further launches.
    int server;
    int addr;
    int method;  // index into {2, 3, 1}
    bool done;
};

// Thread-local, so each thread running the connect code has its own attempts, cursor and
// description of the current connection.
struct net_state {
    ks_current current;
    ks_conn* attempts;  // list of running attempts
    ks_conn* dead;      // failed attempts, freed outside the event loop's callbacks
    ks_conn* owner;     // the auto connection the attempts work for
    attempt_cursor cursor;
    // Addresses of the first two servers only; naddrs holds each count, and 0 means the name did
    // not resolve.
    uint32_t addrs[2][MAX_ADDRS];
    int naddrs[2];
    // Set of connection-kind bits whose send queue reported a backlog; conn_control sets and
    // clears them.
    uint32_t backlog;
    bool alternate;
    bool failed;  // every attempt failed
};
thread_local net_state t_net = {};

// Process-wide DNS cache: 20 names of up to 10 addresses. Relay threads run
// the same connect code, so it has a lock.
struct dns_entry {
    char name[65];
    uint32_t addrs[MAX_ADDRS];
    int count;
};
// One lock guards the 20 entries and the count.
std::mutex g_dns_mu;
dns_entry g_dns[20];
int g_dns_count = 0;

// Results come from four thread-local buffers used in turn, so up to four can appear in one log
// call.
const char* ip_text(uint32_t a) {
    static thread_local char buf[4][20];
    static thread_local int i = 0;
    char* b = buf[i++ & 3];
    const auto* p = reinterpret_cast<const uint8_t*>(&a);
    snprintf(b, 20, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
    return b;
}

int conn_event(ios_sock* rec, int error);
void conn_control(ios_sock* rec, int what);

// Returns -1 when no socket can be made. Otherwise the socket is registered in the connecting
// state, so conn_event gets the connect result.
int open_socket(ks_conn* c) {
    plat_socket_t s = w32_socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    int rcv = 60000, snd = 90000;
    w32_setsockopt(s, PLAT_SOL_SOCKET, 0x1006, &rcv, sizeof rcv);  // SO_RCVTIMEO
    w32_setsockopt(s, PLAT_SOL_SOCKET, 0x1005, &snd, sizeof snd);  // SO_SNDTIMEO
    socket_set_mode(s, 1, 4096);
    socket_set_mode(s, 2, 2);
    // conn_event receives connect results and data; conn_control receives send-queue backlog
    // changes.
    ios_init(&c->ios, conn_event, conn_control, nullptr);
    ios_register(&c->ios, s, IOS_CONNECTING);
    return 0;
}

// Removes a from the running list if it is there; a stays allocated.
void unlink_attempt(ks_conn* a) {
    for (ks_conn** p = &t_net.attempts; *p; p = &(*p)->next_attempt)
        if (*p == a) {
            *p = a->next_attempt;
            break;
        }
    a->next_attempt = nullptr;
}

// Out of the list; freed once the event loop's callbacks are done with it.
void remove_attempt(ks_conn* a) {
    unlink_attempt(a);
    a->next_attempt = t_net.dead;
    t_net.dead = a;
}

// Frees every record in the dead list. It runs from ks_net_connect, ks_net_release and
// ks_net_attempts_service, never inside conn_event, which may still be using a record it has just
// failed.
void reap_attempts() {
    while (t_net.dead) {
        ks_conn* a = t_net.dead;
        t_net.dead = a->next_attempt;
        ks_conn_free(a);
    }
}

void attempt_failed(ks_conn* a, int code);
int attempt_connect_step(ks_conn* a);

// Wins the race: the attempt's link becomes the thread's 'A' connection.
void attempt_won(ks_conn* a) {
    // Without an owner nothing moves, and the attempt stays in the running list.
    ks_conn* c = t_net.owner;
    if (!c) return;
    unlink_attempt(a);
    // The winner is unlinked first, so dropping the other attempts leaves its socket and TLS
    // session alone.
    ks_net_attempts_drop();
    ks_current& cur = t_net.current;
    snprintf(cur.host, sizeof cur.host, "%s", a->attempt_server);
    cur.method = a->attempt_method;
    cur.port = ntohs(a->addr.sin_port);
    cur.connect_port = a->connect_port;
    cur.addr = a->addr;
    cur.via_proxy = false;
    cur.proxy_host[0] = 0;
    cur.proxy_port = 0;
    // The winning link is direct, so the proxy settings are cleared both in the current
    // description and in the configuration.
    conf_set(CONF_PROXYADDRESS, "");
    conf_set(CONF_PROXYUSER, "");
    conf_set(CONF_PROXYPASS, "");
    log_info("Conn: A=%d:%s:%d P=%d:%s:%d", cur.method, ip_text(cur.addr.sin_addr.s_addr), cur.port, 0, "", 0);
    sockaddr_in local{};
    int ll = sizeof local;
    // The way is "LAN" only when getsockname reports an IPv4 local address, otherwise "?".
    const char* way = w32_getsockname(a->ios.socket, reinterpret_cast<sockaddr*>(&local), &ll) == 0 &&
                              local.sin_family == AF_INET
                          ? "LAN"
                          : "?";
    log_info("Connected to %s %s %s:%u via %s (%d)", "Keystead", "at", ip_text(cur.addr.sin_addr.s_addr),
             unsigned(cur.port), way, cur.method);
    status_line_set(ip_text(cur.addr.sin_addr.s_addr), unsigned(cur.port), way);

    // Move the link: socket and queue, TLS session, cipher context, progress.
    plat_socket_t s = a->ios.socket;
    // The attempt's queue and socket fields are cleared before it is unregistered, so only the
    // owner refers to them. The owner's old registration is then dropped, and the socket is
    // registered again under the owner as a stream.
    ios_txq* q = a->ios.txq;
    a->ios.txq = nullptr;
    a->ios.socket = PLAT_INVALID_SOCKET;
    ios_unregister(&a->ios);
    ios_unregister(&c->ios);
    // The socket stays non-blocking: the record reader resumes partial reads.
    ios_init(&c->ios, conn_event, conn_control, nullptr);
    ios_register(&c->ios, s, IOS_STREAM);
    c->ios.txq = q;
    ios_set_server_link(&c->ios);
    // The cipher contexts are swapped, not copied, so each record still owns exactly one context;
    // freeing the attempt later frees the owner's old one.
    aes_ctx* aes = c->aes;
    c->aes = a->aes;
    a->aes = aes;
    c->keyed = a->keyed;
    // The TLS session moves to the owner and is bound to it, so its records now reach the owner.
    c->tls = a->tls;
    a->tls = nullptr;
    if (c->tls) ks_tls()->bind(c->tls, c);
    c->state = a->state;
    c->transport = a->transport;
    c->rx_phase = a->rx_phase;
    c->rx_count = a->rx_count;
    // Bytes of a partly read record move too, so the owner's reader carries on mid-record.
    memcpy(c->rx, a->rx, a->rx_count);
    memcpy(c->session_value, a->session_value, sizeof c->session_value);
    c->reply_deadline = a->reply_deadline;
    c->send_idle = a->send_idle;
    c->hello_retry = a->hello_retry;
    snprintf(c->last_server, sizeof c->last_server, "%s", a->last_server);
    c->connected = true;
    c->attempt_method = a->attempt_method;
    // The emptied attempt goes to the dead list and is freed by reap_attempts.
    a->next_attempt = t_net.dead;
    t_net.dead = a;
}

int attempt_connect_step(ks_conn* a) {
    // Method 3 sends the HTTP upgrade request first; every other method starts TLS directly.
    return a->attempt_method == 3 ? ks_zid_start_upgrade(a) : ks_zid_start_tls(a);
}

void attempt_failed(ks_conn* a, int code) {
    // Each failure tries to launch one replacement. Only when the running list is then empty does
    // the round fail: the DNS cache is cleared and a DNS-over-HTTP query is started, which
    // ks_net_dns_query_start refuses.
    log_info("Connect failed %s:%u (%d)", ip_text(a->addr.sin_addr.s_addr), unsigned(ntohs(a->addr.sin_port)),
             code);
    // The record is released and unregistered here, but freed only later by reap_attempts, because
    // conn_event may still hold it.
    ks_tls()->release(&a->tls, false);
    ios_unregister(&a->ios);
    remove_attempt(a);
    if (t_net.owner) ks_net_attempt_next(t_net.owner, 1, false);
    if (!t_net.attempts && t_net.owner) {
        log_info("Cannot connect to Keystead");
        ks_net_dns_cache_clear();
        t_net.failed = true;
        ks_net_dns_query_start(t_net.owner);
    }
}

int conn_event(ios_sock* rec, int error) {
    // Handles both a connect result (type IOS_CONNECTING) and incoming data. An attempt (kind M)
    // reports failures through attempt_failed and returns 0. A direct connect stores its result in
    // connect_done and connect_error for the polling loop in ks_net_connect_lan.
    auto* c = reinterpret_cast<ks_conn*>(rec);
    if (rec->type == IOS_CONNECTING) {
        if (error) {
            if (c->kind == KS_KIND_M) {
                attempt_failed(c, error);
                return 0;
            }
            c->connected = false;
            c->connect_done = true;
            c->connect_error = error;
            return 0;
        }
        // After the switch to stream, the next event goes to ks_zid_transport_dispatch.
        rec->type = IOS_STREAM;
        c->connected = true;
        c->connect_done = true;
        if (c->kind == KS_KIND_M) {
            log_info("Connected to %s:%u (%d)", ip_text(c->addr.sin_addr.s_addr), unsigned(ntohs(c->addr.sin_port)),
                     c->attempt_method);
            ios_set_nodelay(rec);
            if (attempt_connect_step(c)) attempt_failed(c, 1);
        }
        return 0;
    }
    int r = ks_zid_transport_dispatch(c);
    if (c->kind == KS_KIND_M) {
        // An attempt wins once its state reaches hello, meaning its connect step has finished;
        // KS_PENDING is not a failure.
        if (r && r != KS_PENDING) attempt_failed(c, r);
        else if (c->state >= KS_ST_HELLO) attempt_won(c);
        return 0;
    }
    // For the other records, a hard error is also stored as the link's end result.
    if (r && r != KS_PENDING) {
        ks_link()->end_result = r;
        return r;
    }
    return 0;
}

// what 0 sets the record's kind bits in the backlog; any other value clears them.
void conn_control(ios_sock* rec, int what) {
    auto* c = reinterpret_cast<ks_conn*>(rec);
    if (what == 0)
        t_net.backlog |= c->kind;
    else
        t_net.backlog &= ~c->kind;
}

}  // namespace

ks_current* ks_current_conn() { return &t_net.current; }

// ---------------------------------------------------------------- records

ks_conn* ks_conn_new() {
    // Returns a zeroed record with its own zeroed cipher context, or null if either allocation
    // fails, with nothing left allocated.
    auto* c = static_cast<ks_conn*>(calloc(1, sizeof(ks_conn)));
    if (!c) return nullptr;
    c->aes = static_cast<aes_ctx*>(calloc(1, sizeof(aes_ctx)));
    if (!c->aes) {
        free(c);
        return nullptr;
    }
    ios_init(&c->ios, conn_event, conn_control, nullptr);
    c->heartbeat_period = KS_DEFAULT_PERIOD;
    c->port = KS_DEFAULT_PORT;
    c->letter = '?';
    return c;
}

void ks_conn_free(ks_conn* c) {
    if (!c) return;
    ks_tls()->release(&c->tls, false);
    ios_unregister(&c->ios);
    if (c->aes) {
        // The cipher context is zeroed before it is freed, and so is the record itself.
        memset(c->aes, 0, sizeof *c->aes);
        free(c->aes);
    }
    free(c->cork_block);
    memset(c, 0, sizeof *c);
    free(c);
}

int ks_net_initialize(ks_conn* c, uint32_t kind) {
    // Resets everything before rx but keeps the configuration: servers, port (the default when 0),
    // method and order, proxy, last server, callbacks and the cork block. The KS_KIND_OWN_MODULES
    // bit of kind chooses between the record's own module table and the thread's, and is removed
    // from c->kind.
    ks_tls()->release(&c->tls, false);
    ios_unregister(&c->ios);
    aes_ctx* aes = c->aes;
    ks_zid_module* own = c->modules;
    ios_txq_node* cork = c->cork_block;
    ks_event_fn ev = c->event_cb;
    auto desc = c->describe_cb;
    // Keep what the configuration put in the record; reset the link itself.
    ks_conn keep;
    // keep is a raw copy of the leading bytes; only the fields copied back below survive.
    memcpy(static_cast<void*>(&keep), c, offsetof(ks_conn, rx));
    memset(static_cast<void*>(c), 0, offsetof(ks_conn, rx));
    ios_init(&c->ios, conn_event, conn_control, nullptr);
    memcpy(c->servers, keep.servers, sizeof c->servers);
    c->server_count = keep.server_count;
    c->port = keep.port ? keep.port : KS_DEFAULT_PORT;
    c->port_given = keep.port_given;
    c->method = keep.method;
    memcpy(c->order, keep.order, sizeof c->order);
    c->order_count = keep.order_count;
    memcpy(c->proxy_host, keep.proxy_host, sizeof c->proxy_host);
    c->proxy_port = keep.proxy_port;
    memcpy(c->last_server, keep.last_server, sizeof c->last_server);
    c->event_cb = ev;
    c->describe_cb = desc;
    c->cork_block = cork;
    c->cork = cork ? cork->data : nullptr;
    c->kind = kind & ~KS_KIND_OWN_MODULES;
    c->modules = (kind & KS_KIND_OWN_MODULES) ? own : ks_zid_modules();
    c->letter = c->kind == KS_KIND_A ? 'A' : c->kind == KS_KIND_S ? 'S' : c->kind == KS_KIND_D ? 'D' : '?';
    c->heartbeat_period = KS_DEFAULT_PERIOD;
    log_debug("ks_net_initialize %c", c->letter);
    // An A record connects automatically when the protocol setting is 0.
    if (c->kind == KS_KIND_A && conf_get_uint(CONF_PROTOCOL) == 0) c->auto_connect = true;
    // Only an A record keeps its cipher context. Any other record gets a new one, with the old one
    // zeroed and freed; if that allocation fails, the result is 1.
    if (c->kind == KS_KIND_A && aes) {
        c->aes = aes;
    } else {
        if (aes) {
            memset(aes, 0, sizeof *aes);
            free(aes);
        }
        c->aes = static_cast<aes_ctx*>(calloc(1, sizeof(aes_ctx)));
        if (!c->aes) return 1;
    }
    // In both cases both chaining values restart at zero.
    memset(c->aes->enc_chain, 0, 16);
    memset(c->aes->dec_chain, 0, 16);
    return 0;
}

// Returns 0 with *size set to the bytes read (0 when the peer has closed), KS_WOULD_BLOCK when
// nothing is waiting, and 1 on error or with no socket.
int ks_net_recv(ks_conn* c, void* buf, size_t* size) {
    if (c->ios.socket < 0) return 1;
    int n = w32_recv(c->ios.socket, buf, int(*size), 0);
    if (n >= 0) {
        *size = size_t(n);
        return 0;
    }
    int err = errno;
    if (ios_would_block(err)) return KS_WOULD_BLOCK;
    log_info("Socket %c%d recv error: err=%d", c->letter, int(c->ios.socket), err);
    return 1;
}

int ks_net_send(ks_conn* c, const void* bytes, size_t len) {
    if (c->ios.socket < 0 || c->ios.type == IOS_NONE) return 1;
    // While corked, bytes gather in the cork block; if they would overflow KS_CORK_SIZE, the bytes
    // already gathered are flushed first. A write larger than the whole block, or one made when no
    // block can be allocated, goes straight to ios_write. Returns 0 on success, 1 on failure.
    if (c->corked) {
        if (c->cork_len + len > KS_CORK_SIZE && ks_net_uncork(c)) return 1;
        c->corked = true;
        if (!c->cork_block) c->cork_block = ios_block_new(KS_CORK_SIZE);
        c->cork = c->cork_block ? c->cork_block->data : nullptr;
        if (c->cork && len <= KS_CORK_SIZE) {
            if (!len) return 0;
            memcpy(c->cork + c->cork_len, bytes, len);
            c->cork_len += len;
            return 0;
        }
    }
    return ios_write(&c->ios, bytes, len) ? 0 : 1;
}

void ks_net_cork(ks_conn* c) { c->corked = true; }

int ks_net_uncork(ks_conn* c) {
    // Clears the corked flag and hands the gathered bytes to ios_write_block; returns 0 when there
    // was nothing to send or the write succeeded.
    c->corked = false;
    size_t n = c->cork_len;
    c->cork_len = 0;
    if (!n) return 0;
    if (c->ios.socket < 0 || c->ios.type == IOS_NONE) return 1;
    // What the socket cannot take waits in the buffer itself, not in a copy;
    // the next gathering then starts a new one.
    int ok = ios_write_block(&c->ios, &c->cork_block, n);
    // When ios_write_block has taken the block, cork must no longer point into it; ks_net_send
    // then allocates a new one.
    if (!c->cork_block) c->cork = nullptr;
    return ok ? 0 : 1;
}

// Returns the bytes read, 0 when nothing is waiting or the peer has closed, and -1 on error.
int ks_net_read(ks_conn* c, void* buf, size_t size) {
    size_t n = size;
    int r = ks_net_recv(c, buf, &n);
    if (r == KS_WOULD_BLOCK) return 0;
    return r ? -1 : int(n);
}

void ks_net_disconnect(ks_conn* c) {
    log_debug("ks_net_disconnect %c%d (%x)", c->letter, int(c->ios.socket), unsigned(c->kind));
    // Only an A record drops the parallel attempts and clears the server link. Every record loses
    // its registration and its progress on the link, but keeps its cipher context and state.
    t_net.backlog &= ~c->kind;
    if (c->kind == KS_KIND_A) {
        ks_net_attempts_drop();
        ios_set_server_link(nullptr);
    }
    ios_unregister(&c->ios);
    c->connected = false;
    c->keyed = false;
    c->corked = false;
    c->cork_len = 0;
    c->rx_phase = 0;
    c->rx_count = 0;
    c->transport = 0;
}

void ks_net_terminate(ks_conn* c) {
    log_debug("ks_net_terminate %x %c", unsigned(c->kind), c->letter);
    // Only the A connection, with a socket and bit 0 of the link flags set, waits up to 2000 ms
    // while its send queue is non-empty; a terminate signal cuts the wait short.
    if (c->aes && c->kind == KS_KIND_A && (ks_link()->link_flags & 1) && c->ios.socket >= 0) {
        // Graceful close: let the last messages leave before the socket goes.
        uint64_t until = plat_tick_ms() + 2000;
        while (c->ios.txq && plat_tick_ms() < until) {
            uint32_t sig = 0;
            if (ios_poll(100000, &sig) == 1 && (sig & IOS_SIG_TERMINATE)) break;
        }
    }
    ks_tls()->release(&c->tls, false);
    ks_net_disconnect(c);
    c->state = KS_ST_IDLE;
}

// ---------------------------------------------------------------- method order

int ks_zid_method_order(ks_conn* c) {
    // Builds c->order without duplicates: the configured method, then 2 and 3, then 1 only with an
    // explicitly given port, and the proxy rows 4 and 5 only when a proxy host and port are set.
    // For example, method 1 with a port gives 1, 2, 3, and without a port gives 2, 3. passes
    // restarts at 0, and the result is the order's length.
    int m = c->method;
    bool proxy = c->proxy_host[0] && c->proxy_port > 0;
    c->order_count = 0;
    auto add = [&](int k) {
        for (int i = 0; i < c->order_count; i++)
            if (c->order[i] == k) return;
        if (c->order_count < 9) c->order[c->order_count++] = uint8_t(k);
    };
    bool proxy_first = false;
    // Methods outside 0..5 count as Auto. Auto's flag of -1 is non-zero, so Auto takes the proxy
    // branch: with no port and no proxy the order is 2, 3, and with a proxy it is 4, 5, 2, 3.
    if (m < 0 || m > 5) m = 0;
    if (ks_method_rows[m].via_proxy != 0) {
        if (proxy) {
            if (m == 5) {
                add(5);
                add(4);
            } else {
                add(4);
                add(5);
            }
            proxy_first = true;
        }
    } else if (m != 1 || c->port_given) {
        add(m);
    }
    if (m != 2) add(2);
    if (m != 3) add(3);
    if (m != 1 && c->port_given) add(1);
    if (!proxy_first && proxy) {
        add(4);
        add(5);
    }
    c->passes = 0;
    return c->order_count;
}

// ---------------------------------------------------------------- direct connect

int ks_zid_start_method(ks_conn* c) {
    // Starts the first method in the order against the current server. It records host, port (the
    // row's fixed port, else the configured one), method and proxy in the thread's current
    // description, then connects directly. Returns KS_INCOMPLETE with no order or no servers.
    if (c->order_count == 0 || c->server_count == 0) return KS_INCOMPLETE;
    int m = c->order[0];
    const ks_method_row& row = ks_method_rows[m];
    const char* host = c->servers[c->server_index];
    ks_current& cur = t_net.current;
    snprintf(cur.host, sizeof cur.host, "%s", host);
    cur.port = row.port ? row.port : c->port;
    cur.method = m;
    cur.via_proxy = row.via_proxy > 0;
    snprintf(cur.proxy_host, sizeof cur.proxy_host, "%s", cur.via_proxy ? c->proxy_host : "");
    cur.proxy_port = cur.via_proxy ? c->proxy_port : 0;
    cur.connect_port = m == 5 ? 80 : 443;
    c->attempt_method = m;
    c->state = KS_ST_TCP;
    if (cur.via_proxy) {
        // Web proxies are not built in: the row fails without a connection.
        log_info("Web proxy %s:%d: not available", c->proxy_host, c->proxy_port);
        return KS_REFUSED;
    }
    return ks_net_connect_lan(c, host, cur.port);
}

int ks_net_connect_lan(ks_conn* c, const char* host, int port) {
    // Drops any earlier link, resolves host and tries only its first address. Returns 0 when
    // connected, KS_UNKNOWN_HOST when the name does not resolve, KS_INTERRUPTED when a poll
    // returns 1, and 1 on failure or timeout.
    ks_net_disconnect(c);
    if (!host || !host[0]) return KS_REFUSED;
    uint32_t a[MAX_ADDRS];
    if (ks_net_resolve(host, a, MAX_ADDRS, c->server_index) <= 0) {
        log_at_level(4, "Unknown Keystead server: %s", host);
        return KS_UNKNOWN_HOST;
    }
    c->addr = sockaddr_in{};
    c->addr.sin_family = AF_INET;
    c->addr.sin_port = htons(uint16_t(port));
    c->addr.sin_addr.s_addr = a[0];
    if (open_socket(c)) return 1;
    log_info("try %s:%u", ip_text(a[0]), unsigned(port));
    c->connect_done = false;
    c->connect_error = 0;
    int r = w32_connect(c->ios.socket, reinterpret_cast<sockaddr*>(&c->addr), sizeof c->addr);
    if (r == 0) {
        c->ios.type = IOS_STREAM;
        c->connected = true;
    } else if (!ios_would_block(errno)) {
        log_info("Connect failed %s:%u (%d)", ip_text(a[0]), unsigned(port), errno);
        ios_unregister(&c->ios);
        return 1;
    } else {
        // Waits at most 40 polls; the loop ends early once conn_event sets connect_done.
        for (int i = 0; i < 40 && !c->connect_done; i++) {
            uint32_t sig = 0;
            int pr = ios_poll(250000, &sig);
            if (pr == 1) {
                ios_unregister(&c->ios);
                return KS_INTERRUPTED;
            }
        }
        if (!c->connected) {
            log_info("Connect failed %s:%u (%d)", ip_text(a[0]), unsigned(port),
                     c->connect_done ? c->connect_error : KS_TIMED_OUT);
            ios_unregister(&c->ios);
            return 1;
        }
    }
    ios_set_nodelay(&c->ios);
    // Only the A connection becomes the server link and updates the status line.
    if (c->kind == KS_KIND_A) {
        ios_set_server_link(&c->ios);
        status_line_set(ip_text(a[0]), unsigned(port), "LAN");
    }
    return 0;
}

int ks_zid_next_method(ks_conn* c, int r) {
    // r is the last try's result; when r is 0 the TCP link is up and the loop goes straight to the
    // method's connect step. On failure it moves to the next resolvable server, and after the last
    // server it rotates the order so the next method comes first. Once passes reaches order_count,
    // r is returned; on the 61st such full round ks_zid_event raises event 2 and the count
    // restarts. At most 64 tries are made.
    for (int guard = 0; guard < 64; guard++) {
        if (r) {
            int m = c->order_count ? c->order[0] : 0;
            // 1. A dead proxy fails every server.
            if (c->state == KS_ST_TCP && m >= 0 && m < 9 && ks_method_rows[m].via_proxy > 0) {
                c->server_index = c->server_count;
            } else if (r == KS_UNKNOWN_HOST && c->server_index < c->server_count) {
                // The server is marked, and the loops below skip it.
                c->unresolvable[c->server_index] = true;
            }
            // 2. The next server, then the next method.
            do {
                c->server_index++;
            } while (c->server_index < c->server_count && c->unresolvable[c->server_index]);
            if (c->server_index >= c->server_count) {
                if (c->order_count > 1) {
                    uint8_t first = c->order[0];
                    // Rotation example: order 2, 3, 1 becomes 3, 1, 2.
                    memmove(c->order, c->order + 1, size_t(c->order_count - 1));
                    c->order[c->order_count - 1] = first;
                }
                c->server_index = 0;
                if (++c->passes >= c->order_count) {
                    c->passes = 0;
                    ks_link_state* l = ks_link();
                    if (++l->failures > 60) {
                        ks_zid_event(c, 2);
                        l->failures = 0;
                    }
                    return r;
                }
                while (c->server_index < c->server_count && c->unresolvable[c->server_index]) c->server_index++;
                if (c->server_index >= c->server_count) return r;
            }
            // 3. Start the next combination.
            r = ks_zid_start_method(c);
            // An interrupted or pending result leaves at once; any other error tries the next
            // combination.
            if (r == KS_INTERRUPTED || r == KS_PENDING) return r;
            if (r) continue;
        }
        // 4. The row's connect step.
        int m = c->order[0];
        ks_current& cur = t_net.current;
        log_info("Connected to %s (%s)", cur.host, ks_method_rows[m].name);
        r = m == 3 ? ks_zid_start_upgrade(c) : ks_zid_start_tls(c);
        if (r == 0) return 0;
        // A failed connect step drops the link; r stays non-zero, so the next pass moves on.
        ks_net_disconnect(c);
    }
    return 1;
}

int ks_zid_transport_dispatch(ks_conn* c) {
    // In the idle state the connect step starts: an attempt uses its own method, any other record
    // the first in its order, or 2 when the order is empty. In other states one record is read.
    if (c->state == KS_ST_IDLE) {
        int m = c->kind == KS_KIND_M ? c->attempt_method : c->order_count ? c->order[0] : 2;
        return m == 3 ? ks_zid_start_upgrade(c) : ks_zid_start_tls(c);
    }
    bool before = c->state < KS_ST_HELLO;
    int r = ks_zid_read_record(c);
    if (r == 0 && before && c->state == KS_ST_HELLO && c->kind != KS_KIND_M) {
        log_debug("Connection %c%d waits for the first reply", c->letter, int(c->ios.socket));
    }
    return r;
}

// ---------------------------------------------------------------- connect steps

int ks_zid_start_tls(ks_conn* c) {
    // Also sets a reply deadline of 60 and clears the record reader. offer_all is 1 when the
    // link's tls_mode is 2 or more.
    c->transport = 2;
    c->reply_deadline = 60;
    c->state = KS_ST_TLS;
    c->rx_phase = 0;
    c->rx_count = 0;
    int offer_all = ks_link()->tls_mode >= 2 ? 1 : 0;
    if (ks_tls()->client_new(c, offer_all)) {
        log_info("Cannot start the TLS handshake");
        return 1;
    }
    return 0;
}

int ks_zid_tls_step(ks_conn* c, uint8_t* hdr, uint8_t* body) {
    // Feeds one record to the TLS session. A TLS result of 5 becomes handshake error 2 and any
    // other error 1. Until the session is established, each record resets the reply deadline to
    // 60.
    if (!c->tls) return ks_zid_handshake_error(c, 1);
    int r = ks_tls()->handle_record(c->tls, hdr, body);
    if (r) return ks_zid_handshake_error(c, r == 5 ? 2 : 1);
    if (!ks_tls()->established(c->tls)) {
        c->reply_deadline = 60;
        return 0;
    }
    // TLS 1.0 mode: the session ends here and the records go on in PXP under
    // the handshake's keys; a TLS 1.2 session carries the records.
    ks_tls()->release(&c->tls, true);
    // keyed is set only when the release left tls null, meaning the records go on under the
    // handshake's keys.
    c->keyed = c->tls == nullptr;
    const char* host = c->kind == KS_KIND_M ? c->attempt_server : c->servers[c->server_index];
    snprintf(c->last_server, sizeof c->last_server, "%s", host);
    return ks_zid_send_hello(c);
}

int ks_zid_start_upgrade(ks_conn* c) {
    c->transport = 3;
    c->state = KS_ST_UPGRADE;
    c->reply_deadline = 60;
    c->rx_phase = 0;
    c->rx_count = 0;
    char req[80];
    // The result is the 77-byte request checked above, so n is 77.
    int n = snprintf(req, sizeof req, "%s%s%s", UPGRADE_HEAD, UPGRADE_HOST, UPGRADE_TAIL);
    return ks_zid_send_raw(c, req, size_t(n));
}

int ks_zid_upgrade_reply(ks_conn* c) {
    // Reads the fixed 85-byte answer over as many calls as needed and compares each chunk at its
    // offset; rx_count keeps the progress. A mismatch, an error or a closed socket is handshake
    // error 3: an attempt returns it to conn_event, while a direct connection disconnects and goes
    // on to the next method. A full match starts TLS on the same socket.
    while (c->rx_count < UPGRADE_ANSWER_LEN) {
        size_t n = UPGRADE_ANSWER_LEN - c->rx_count;
        int r = ks_net_recv(c, c->rx + c->rx_count, &n);
        if (r == KS_WOULD_BLOCK) return 0;
        if (r || n == 0 || memcmp(c->rx + c->rx_count, UPGRADE_ANSWER + c->rx_count, n) != 0) {
            int code = ks_zid_handshake_error(c, 3);
            if (c->kind == KS_KIND_M) return code;
            ks_net_disconnect(c);
            return ks_zid_next_method(c, code);
        }
        c->rx_count = uint16_t(c->rx_count + n);
    }
    c->rx_count = 0;
    return ks_zid_start_tls(c);
}

int ks_zid_handshake_error(ks_conn* c, int code, int http_status) {
    // Logs the reason, releases any TLS session and returns code, or 1 when code is 0. Negative
    // codes are proxy rejections, logged with http_status, or with -code when there is no status.
    // Texts starting with '-' are logged at level 4 without the dash.
    static const char* const texts[9] = {
        "",
        "Invalid handshake",
        "-Handshake failed! Remote server is most likely not a Keystead",
        "-HTTP upgrade failed! Remote server is most likely not a Keystead",
        "Bad proxy response",
        "Proxy Authorization failed",
        "Rejected by proxy",
        "Proxy authentication required",
        "Bad DNS response",
    };
    if (code < 0) {
        log_info("Rejected by proxy, reason: %d", http_status ? http_status : -code);
    } else if (code >= 1 && code <= 8) {
        const char* t = texts[code];
        if (t[0] == '-')
            log_at_level(4, "%s", t + 1);
        else
            log_info("%s (%d)", t, code);
    }
    ks_tls()->release(&c->tls, false);
    return code ? code : 1;
}

// ---------------------------------------------------------------- names

int ks_net_dns_cache_find(const char* name, uint32_t* out, int n) {
    std::lock_guard<std::mutex> g(g_dns_mu);
    for (int i = 0; i < g_dns_count; i++) {
        if (strcasecmp(g_dns[i].name, name) != 0) continue;
        // Copies at most n of the first matching entry's addresses; an unknown name returns 0.
        int k = g_dns[i].count < n ? g_dns[i].count : n;
        memcpy(out, g_dns[i].addrs, sizeof(uint32_t) * size_t(k));
        return k;
    }
    return 0;
}

void ks_net_dns_cache_add(const char* name, const uint32_t* addrs, int n) {
    if (strlen(name) > 64 || n <= 0) return;
    std::lock_guard<std::mutex> g(g_dns_mu);
    // A full cache of 20 names takes no more until it is cleared.
    if (g_dns_count >= 20) return;
    dns_entry& e = g_dns[g_dns_count++];
    snprintf(e.name, sizeof e.name, "%s", name);
    e.count = n < MAX_ADDRS ? n : MAX_ADDRS;
    memcpy(e.addrs, addrs, sizeof(uint32_t) * size_t(e.count));
}

void ks_net_dns_cache_clear() {
    std::lock_guard<std::mutex> g(g_dns_mu);
    g_dns_count = 0;
}

int ks_net_fallback_parse(const char* table, const char* host, char* out, size_t size, bool* wildcard) {
    if (size) out[0] = 0;
    if (wildcard) *wildcard = false;
    if (!table) return -1;
    size_t hl = strlen(host);
    for (const char* line = table; *line;) {
        const char* end = strchr(line, '\n');
        size_t ll = end ? size_t(end - line) : strlen(line);
        if (ll > 1 && line[0] == '?') {
            const char* eq = static_cast<const char*>(memchr(line, '=', ll));
            // The host must match the whole key between '?' and the first '=', ignoring case.
            if (eq && size_t(eq - line - 1) == hl && strncasecmp(line + 1, host, hl) == 0) {
                const char* t = eq + 1;
                const char* stop = line + ll;
                if (t < stop && *t == '*') {
                    if (wildcard) *wildcard = true;
                    t++;
                }
                size_t k = 0;
                // Copies lowercased letters, digits, '-' and '.' until the line ends, out is full
                // or another character appears.
                while (t < stop && k + 1 < size &&
                       (isalnum(static_cast<unsigned char>(*t)) || *t == '-' || *t == '.'))
                    out[k++] = char(tolower(static_cast<unsigned char>(*t++)));
                if (size) out[k] = 0;
                return int(k);
            }
        }
        if (!end) break;
        line = end + 1;
    }
    return 0;
}

// There is nothing to clear: with no DNS-over-HTTP service there is no fallback table.
void ks_net_fallback_clear() {}

// The server index is unused. A dotted address is returned as it is; otherwise the cache is
// checked, then the system resolver, whose answer is cached.
int ks_net_resolve(const char* name, uint32_t* out, int n, int) {
    uint32_t a;
    if (w32_inet_aton(name, &a)) {
        out[0] = a;
        return 1;
    }
    int k = ks_net_dns_cache_find(name, out, n);
    if (k > 0) return k;
    hostent* h = w32_gethostbyname(name);
    if (!h || !h->h_addr_list) {
        log_at_level(4, "Unknown hostname: %s", name);
        return 0;
    }
    for (k = 0; k < n && h->h_addr_list[k]; k++) memcpy(&out[k], h->h_addr_list[k], 4);
    ks_net_dns_cache_add(name, out, k);
    return k;
}

int ks_net_dns_query_start(ks_conn*) {
    // Only flips alternate, then refuses.
    t_net.alternate = !t_net.alternate;
    // No DNS-over-HTTP service in this build: there is never a fallback table.
    log_debug("DNS over HTTP: not available");
    return KS_REFUSED;
}

// ---------------------------------------------------------------- parallel attempts

int ks_net_connect(ks_conn* c) {
    // Starts a new round for c: old attempts are dropped and freed, the first two servers are
    // resolved and two attempts are launched. Further launches come from failures and from the
    // launch_more flag. Returns 0 when an attempt started, KS_INCOMPLETE when neither server
    // resolves, and KS_REFUSED otherwise.
    ks_net_attempts_drop();
    reap_attempts();
    t_net.owner = c;
    t_net.failed = false;
    t_net.cursor = attempt_cursor{};
    int named = 0;
    for (int i = 0; i < 2; i++) {
        t_net.naddrs[i] = 0;
        if (i >= c->server_count) continue;
        int k = ks_net_resolve(c->servers[i], t_net.addrs[i], MAX_ADDRS, i);
        if (k <= 0)
            log_at_level(4, "Unknown Keystead server: %s", c->servers[i]);
        else
            named++;
        t_net.naddrs[i] = k > 0 ? k : 0;
    }
    if (!named) return KS_INCOMPLETE;
    const char* proxy = conf_get(CONF_PROXYADDRESS);
    // A proxy setting of '-' or one starting with '#' means none, and a leading '+' is left out of
    // the log. Any other proxy is only reported as unavailable; attempts go direct.
    if (proxy[0] && strcmp(proxy, "-") != 0 && proxy[0] != '#')
        log_info("Web proxy %s: not available", proxy[0] == '+' ? proxy + 1 : proxy);
    // launch_more on the newest attempt makes the next service pass start one more.
    int r = ks_net_attempt_next(c, 2, true);
    if (r > 0) return 0;
    ks_net_dns_query_start(c);
    return KS_REFUSED;
}

int ks_net_attempt_next(ks_conn* c, int count, bool launch_more) {
    // Each address of servers 0 and 1 is tried with 2, then 3, then 1 (only with a given port).
    // For example, two servers with 2 and 1 addresses and no port give six launches in all.
    // Returns 1 if any attempt started, 0 if none did, and -1 when allocation or the socket fails.
    static const int methods[3] = {2, 3, 1};
    attempt_cursor& cur = t_net.cursor;
    int started = 0;
    while (started < count && !cur.done) {
        if (cur.server >= c->server_count || cur.server >= 2) {
            cur.done = true;
            break;
        }
        if (cur.addr >= t_net.naddrs[cur.server]) {
            cur.server++;
            cur.addr = 0;
            cur.method = 0;
            continue;
        }
        if (cur.method >= 3) {
            cur.addr++;
            cur.method = 0;
            continue;
        }
        int m = methods[cur.method++];
        // Method 1 is skipped without an explicitly given port; the cursor has already moved past
        // it.
        if (m == 1 && !c->port_given) continue;
        uint16_t port = uint16_t(m == 1 ? c->port : ks_method_rows[m].port);
        ks_conn* a = ks_conn_new();
        if (!a) return -1;
        a->kind = KS_KIND_M;
        a->letter = 'M';
        a->modules = c->modules;
        a->attempt_method = m;
        a->heartbeat_period = c->heartbeat_period;
        a->connect_port = m == 5 ? 80 : 443;
        a->deadline_ms = plat_tick_ms() + ATTEMPT_SECONDS * 1000;
        snprintf(a->attempt_server, sizeof a->attempt_server, "%s", c->servers[cur.server]);
        a->addr.sin_family = AF_INET;
        a->addr.sin_port = htons(port);
        a->addr.sin_addr.s_addr = t_net.addrs[cur.server][cur.addr];
        if (open_socket(a)) {
            ks_conn_free(a);
            return -1;
        }
        log_info("Trying %s %s %s:%u", a->attempt_server, "at", ip_text(a->addr.sin_addr.s_addr), unsigned(port));
        int r = w32_connect(a->ios.socket, reinterpret_cast<sockaddr*>(&a->addr), sizeof a->addr);
        // An immediate hard failure frees the record and goes on to the next combination without
        // counting it.
        if (r != 0 && !ios_would_block(errno)) {
            log_info("Failed %s at %s:%u", a->attempt_server, ip_text(a->addr.sin_addr.s_addr), unsigned(port));
            ks_conn_free(a);
            continue;
        }
        // New attempts go at the head, so the launch_more flag below marks the latest one.
        a->next_attempt = t_net.attempts;
        t_net.attempts = a;
        started++;
    }
    if (started && t_net.attempts && launch_more) t_net.attempts->launch_more = true;
    return started ? 1 : 0;
}

void ks_net_attempts_drop() {
    // Each running attempt loses its TLS session and registration and goes to the dead list.
    // Nothing is freed here, because attempt_won calls this from inside conn_event.
    while (t_net.attempts) {
        ks_conn* a = t_net.attempts;
        t_net.attempts = a->next_attempt;
        ks_tls()->release(&a->tls, false);
        ios_unregister(&a->ios);
        a->next_attempt = t_net.dead;
        t_net.dead = a;
    }
}

// Ends the round: attempts are dropped and freed, and with no owner, later events can neither win
// nor launch.
void ks_net_release() {
    ks_net_attempts_drop();
    reap_attempts();
    t_net.owner = nullptr;
}

int ks_net_attempt_count() {
    int n = 0;
    for (ks_conn* a = t_net.attempts; a; a = a->next_attempt) n++;
    return n;
}

// Called by the protocol loop after each pass: deadlines, the extra launch of
// a fresh attempt, and freeing what failed. True while the auto connection
// still has a chance (attempts running or won).
bool ks_net_attempts_service() {
    uint64_t now = plat_tick_ms();
    for (ks_conn* a = t_net.attempts; a;) {
        // next is read first, because attempt_failed moves a to the dead list.
        ks_conn* next = a->next_attempt;
        if (a->launch_more) {
            a->launch_more = false;
            if (t_net.owner) ks_net_attempt_next(t_net.owner, 1, false);
        }
        // A timed-out attempt fails like any other, which may launch a replacement.
        if (now >= a->deadline_ms) attempt_failed(a, KS_TIMED_OUT);
        a = next;
    }
    reap_attempts();
    // False only once every attempt of the round has failed.
    return !t_net.failed;
}
