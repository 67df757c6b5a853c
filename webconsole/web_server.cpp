// Listener, connection threads and the request dispatcher.
#include "webconsole/web.h"

#include "core/hooks.h"
#include "core/log.h"
#include "core/sockets.h"
#include "core/device.h"
#include "core/ioloop.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/peer_owner.h"
#include "platform/wait.h"
#include "webconsole/log_mask.h"
#include "webconsole/websocket.h"
#include "webconsole/wss.h"

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <new>
#include <thread>
#include <vector>

namespace {

// Outcome of serving what is held.
enum { SERVE_WAIT = 0, SERVE_END = 1, SERVE_QUIET = 2 };

constexpr unsigned CONN_MAX_DEFAULT = 256;
constexpr unsigned REQUEST_MS_DEFAULT = 10000;
constexpr int64_t IDLE_MS = 120000;
constexpr uint64_t BACKOFF_MIN_MS = 50;
constexpr uint64_t BACKOFF_MAX_MS = 1000;
constexpr int GIVE_WAY_ON_ACCEPT_ERROR = 16;
constexpr uint64_t CAP_LOG_EVERY_MS = 10000;
constexpr uint64_t REFUSAL_LOG_EVERY_MS = 1000;
constexpr int64_t STOP_WAIT_MS = 2000;
// Threads the pool keeps however long they are idle: the one that accepts
// and one ready to take the turn from it. The rest of a burst's threads end
// once they have waited THREAD_IDLE_MS for the turn without serving.
constexpr unsigned POOL_BASE = 2;
constexpr unsigned THREAD_IDLE_MS_DEFAULT = 30000;
// A connection is accepted once its first bytes are there (or after this
// many seconds): its thread then reads at once instead of sleeping in a wait,
// and a connection that sends nothing holds no thread meanwhile.
const int k_defer_s = 10;
// A blocking receive (and accept) returns after this long without bytes, so
// deadlines are looked at; a send that the client does not take for 30 s fails.
const uint32_t k_receive_ms = 1000;
const uint32_t k_send_ms = 30000;

std::mutex g_pool_lock;  // the record pool
web_conn* g_free = nullptr;
int g_allocated = 0;
std::atomic<plat_socket_t> g_listener{-1};
std::atomic<unsigned> g_port{0};
unsigned g_conn_max = CONN_MAX_DEFAULT;
unsigned g_request_ms = REQUEST_MS_DEFAULT;
unsigned g_thread_idle_ms = THREAD_IDLE_MS_DEFAULT;

// The connection of one pool thread, as the others see it. The slot's lock
// guards socket: set after the accept, cleared before the close or the
// hand-over, so giving way never shuts down a number already reused.
struct conn_slot {
    std::mutex lock;
    bool in_use = false;  // a thread has it (the pool's lock guards this one)
    plat_socket_t socket = -1;
    bool gave_way = false;
    std::atomic<uint64_t> waiting_since{0};  // ms | 1; 0 while a request is served or none is open
    std::atomic<uint64_t> sending_since{0};  // ms | 1 while a reply is being sent
};

struct thread_pool {
    std::mutex lock;  // threads and the slot table
    std::condition_variable ended;
    std::vector<std::unique_ptr<conn_slot>> slots;  // one per thread, up to the cap; kept for the next thread
    unsigned threads = 0;  // the pool's and the give-way watch
    std::atomic<unsigned> idle{0};  // threads waiting in accept
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> backoff_ms{0};  // after a failed accept, 0 while accepts work
    std::atomic<uint64_t> cap_logged_ms{0};
    // Give-ways the cap asked for that found no connection to give way yet
    // (every reply younger than its deadline): the watch retries them.
    std::atomic<int> owed{0};
    std::condition_variable owed_wake;
    bool watch_started = false;
};
thread_pool g_threads;

// A connection gives way when it waits for request bytes, or when a reply
// has been in send for SEND_GIVE_WAY_MS: a client that does not read holds
// its thread no longer than one that does not write. The time it has been
// so, 0 when it may not give way.
constexpr uint64_t SEND_GIVE_WAY_MS = 1000;
uint64_t giving_way_since(const conn_slot& sl, uint64_t now) {
    uint64_t waiting = sl.waiting_since.load(std::memory_order_relaxed);
    uint64_t sending = sl.sending_since.load(std::memory_order_relaxed);
    if (sending && now - sending < SEND_GIVE_WAY_MS) sending = 0;
    if (waiting && sending) return std::min(waiting, sending);
    return waiting ? waiting : sending;
}

// The n connections that have waited longest (for request bytes, or for
// their client to read past the deadline) are shut down; their threads see
// the end and go back to accepting. Returns how many gave way.
int give_way(int n) {
    int done = 0;
    for (int tries = 0; done < n && tries < 2 * n + 2; tries++) {
        conn_slot* oldest = nullptr;
        uint64_t oldest_since = 0;
        uint64_t now = plat_tick_ms();
        {
            std::lock_guard<std::mutex> hold(g_threads.lock);
            for (auto& sl : g_threads.slots) {
                uint64_t since = giving_way_since(*sl, now);
                if (since && (!oldest || since < oldest_since)) {
                    oldest = sl.get();
                    oldest_since = since;
                }
            }
        }
        if (!oldest) break;
        std::lock_guard<std::mutex> hold(oldest->lock);
        // Chosen once, and only while it still may give way (it may have
        // finished its reply meanwhile).
        bool still = giving_way_since(*oldest, plat_tick_ms()) != 0;
        oldest->waiting_since.store(0, std::memory_order_relaxed);
        oldest->sending_since.store(0, std::memory_order_relaxed);
        if (still && oldest->socket >= 0 && !oldest->gave_way) {
            oldest->gave_way = true;
            plat_shutdown(oldest->socket, 2);
            done++;
        }
    }
    return done;
}

// A give-way the cap asked for and none could make yet.
void owe_give_way() {
    g_threads.owed++;
    g_threads.owed_wake.notify_one();
}

// A thread came back to accept by itself: one owed give-way is paid.
void pay_owed() {
    int owed = g_threads.owed.load();
    while (owed > 0 && !g_threads.owed.compare_exchange_weak(owed, owed - 1)) {
    }
}

// Retries owed give-ways every OWED_RETRY_MS until each is made or paid, so
// a pool whose every thread is in a young send still frees one once the
// send deadline passes. Sleeps without a time limit while nothing is owed.
constexpr int64_t OWED_RETRY_MS = 200;
void give_way_watch() {
    std::unique_lock<std::mutex> hold(g_threads.lock);
    while (!g_threads.stopping) {
        if (g_threads.owed.load() <= 0) {
            g_threads.owed_wake.wait(hold);
            continue;
        }
        g_threads.owed_wake.wait_for(hold, std::chrono::milliseconds(OWED_RETRY_MS));
        if (g_threads.stopping) break;
        hold.unlock();
        int owed = g_threads.owed.load();
        int made = owed > 0 ? give_way(owed) : 0;
        for (int i = 0; i < made; i++) pay_owed();
        hold.lock();
    }
    g_threads.threads--;
    g_threads.watch_started = false;
    g_threads.ended.notify_all();
}

// Waiting since c's request_start_ms (set just before), or no longer waiting.
void slot_waiting(web_conn* c, bool waiting) {
    auto* sl = static_cast<conn_slot*>(c->slot);
    if (!sl) return;
    if (!waiting) sl->waiting_since.store(0, std::memory_order_relaxed);
    else if (sl->waiting_since.load(std::memory_order_relaxed) == 0 && !sl->gave_way)
        sl->waiting_since.store(c->request_start_ms | 1, std::memory_order_relaxed);
}

// The socket leaves the pool's view (closed next, or handed over).
void slot_forget(web_conn* c) {
    auto* sl = static_cast<conn_slot*>(c->slot);
    if (!sl) return;
    std::lock_guard<std::mutex> hold(sl->lock);
    sl->socket = -1;
    sl->waiting_since.store(0, std::memory_order_relaxed);
    sl->sending_since.store(0, std::memory_order_relaxed);
}
void (*g_bind_failed)(unsigned port, int error) = nullptr;  // the program that hosts the console wants to know

void reply_error(web_conn* c, int code) {
    web_page_write(c, "Connection: close\r\n", -1);
    web_status_line(c, code);
    web_page_done(c);
}

// 400 for bytes that are not (or not in time) a request, in the version
// its line names (1.1 when it names none).
void refuse_request(web_conn* c) {
    int minor = http_line_minor(c->request, c->held);
    c->minor = minor < 0 ? 1 : minor;
    c->no_chunk = true;
    reply_error(c, 400);
}

void close_socket(web_conn* c) {
    if (c->socket >= 0) w32_closesocket(c->socket);
    c->socket = -1;
}

// The path as the URL table sees it: without its leading '/', then without
// "18513/", "cgi-bin/" and "cgi_" in this order; the query is cut off.
char* table_path(char* path, char** query) {
    static const char* const k_prefixes[] = {"18513/", "cgi-bin/", "cgi_"};
    for (const char* p : k_prefixes) {
        size_t n = strlen(p);
        if (strncmp(path, p, n) == 0) path += n;
    }
    char* q = strchr(path, '?');
    *query = nullptr;
    if (q) {
        *q = 0;
        *query = q + 1;
    }
    return path;
}

struct header_ctx {
    web_conn* c;
    const char* content_type;
};

void add_header(void* user, http_span name, http_span value) {
    auto* h = static_cast<header_ctx*>(user);
    char* base = h->c->request;
    base[name.at + name.len] = 0;
    base[value.at + value.len] = 0;
    char* n = base + name.at;
    if (!h->content_type && strcasecmp(n, "Content-Type") == 0) h->content_type = base + value.at;
    cgi_add(&h->c->vars, n, base + value.at, CGI_SRC_HEADER);
}

// The request's variables from its headers, query and body (cut in place).
char* fill_vars(web_conn* c) {
    const http_request& q = c->req;
    header_ctx h{c, nullptr};
    http_headers_each(c->request, q.headers, add_header, &h);
    c->request[q.path.at + q.path.len] = 0;
    char* query = nullptr;
    char* path = table_path(c->request + q.path.at, &query);
    if (query) cgi_parse_query(&c->vars, query, CGI_SRC_QUERY);
    if (q.method == HTTP_POST) {
        if (log_debug_level > 5) log_debug("Body length: %d", int(q.body.len));
        char* body = c->request + q.body.at;
        const char* ct = h.content_type;
        if (ct && !strstr(ct, "application/json") && strstr(ct, "multipart/form-data"))
            cgi_parse_multipart(&c->vars, ct, body, q.body.len);
        else
            cgi_parse_query(&c->vars, body, CGI_SRC_BODY);
    }
    return path;
}

// After the handler: SERVE_WAIT to keep the connection for the next request.
int finish(web_conn* c, const web_handler* row, int result) {
    bool started = c->out_state != WEB_OUT_IDLE || c->header.used > 0;
    switch (result) {
    case WEB_UPGRADED: {
        slot_forget(c);
        bool moved = c->has_origin && wss_transfer_socket(c->socket, c->origin) == 0;
        if (moved) c->socket = -1;
        else websocket_close_socket(c->socket, 1011);
        c->has_origin = false;
        return SERVE_END;
    }
    case WEB_TEXT:
        if (!started) {
            web_page_write(c, "Content-Type: text/plain\r\nX-Content-Type-Options: nosniff\r\n"
                              "Cache-Control: no-cache, max-age=0\r\nConnection: close\r\n", -1);
            web_status_line(c, 200);
        }
        web_page_done(c);
        return SERVE_END;
    case WEB_CLOSE:
        return SERVE_END;
    case WEB_FATAL:
        web_page_done(c);
        core_exit(157);
    default:
        break;
    }
    if (!started) {
        log_error("silent web handler: %s", row && row->name ? row->name : "?");
        return SERVE_END;
    }
    web_page_done(c);
    return c->write_failed ? SERVE_END : SERVE_WAIT;
}

// One complete request: checks, variables, the handler, the reply.
int dispatch(web_conn* c) {
    const http_request& q = c->req;
    c->minor = q.minor;
    c->no_chunk = !q.chunked_ok;
    c->is_post = q.method == HTTP_POST;
    if (!q.has_host || !http_host_allowed(c->request + q.host.at, q.host.len, c->port)) {
        log_info("WS: refused request for host '%.*s'", int(q.has_host ? q.host.len : 0),
                 q.has_host ? c->request + q.host.at : "");
        reply_error(c, 400);
        return SERVE_END;
    }
    if (q.has_authority && !http_host_allowed(c->request + q.authority.at, q.authority.len, c->port)) {
        log_info("WS: refused request for host '%.*s' in its target", int(q.authority.len), c->request + q.authority.at);
        reply_error(c, 400);
        return SERVE_END;
    }
    if (log_debug_level > 5) log_debug("WS: %s", log_mask_query(c->request + q.line.at, q.line.len).c_str());
    // The body ends with a NUL; the byte it covers may start a pipelined request.
    char saved = c->request[q.total];
    c->request[q.total] = 0;
    char* path = fill_vars(c);
    cgi_vars_set_head(c->vars);
    const char* rest = nullptr;
    const web_handler* row = web_handler_find(path, &rest);
    int result = WEB_PAGE;
    if (!row) {
        web_status_line(c, 404);
    } else {
        web_conn* outer = web_current_set(c);
        web_request_inside_set(false);  // it arrived over HTTP
        result = row->fn(c, const_cast<char*>(rest), row->user);
        web_current_set(outer);
        if (log_debug_level > 5) log_debug("Handler: %s(%s) => %d", row->name, rest, result);
    }
    cgi_temp_free_all();
    c->request[q.total] = saved;
    int end = finish(c, row, result);
    cgi_vars_set_head(nullptr);
    cgi_vars_free(&c->vars);
    return end;
}

// Parses and serves every whole request held. closed: no more bytes come.
int ws_ios_recv(web_conn* c, bool closed) {
    for (;;) {
        if (c->held == 0) return closed ? SERVE_END : SERVE_WAIT;
        c->request[c->held] = 0;
        int rc = http_parse(c->request, c->held, closed, &c->req);
        if (rc == HTTP_NEED_MORE && c->held < HTTP_REQUEST_MAX) return SERVE_WAIT;
        if (rc != HTTP_COMPLETE) {
            refuse_request(c);
            return SERVE_END;
        }
        size_t total = c->req.total;
        slot_waiting(c, false);
        if (dispatch(c) == SERVE_END || c->req.close) return SERVE_END;
        c->request_start_ms = plat_tick_ms();
        slot_waiting(c, true);
        // A pipelined request already received moves to the front.
        memmove(c->request, c->request + total, c->held - total);
        c->held -= total;
    }
}

// One receive; SERVE_END when the connection is over, SERVE_QUIET when the
// receive time-out passed without bytes.
int web_conn_recv(web_conn* c) {
    int n = plat_recv(c->socket, c->request + c->held, int(HTTP_REQUEST_MAX - c->held), 0);
    if (log_debug_level > 10 && n > 0)
        log_debug("ws_ios_recv: %d %s", n, log_mask_query(c->request + c->held, size_t(n)).c_str());
    if (n < 0) {
        if (ios_would_block()) return SERVE_QUIET;
        if (c->held == 0) return SERVE_END;
        if (log_debug_level > 10) log_debug("ws_ios_recv: drop %d", int(c->held));
        refuse_request(c);
        return SERVE_END;
    }
    if (c->held == 0) c->request_start_ms = plat_tick_ms();
    c->held += size_t(n);
    return ws_ios_recv(c, n == 0);
}

// Serves one accepted connection on the calling pool thread.
void serve_socket(plat_socket_t s, conn_slot* sl) {
    if (!web_peer_allowed(s, "Web server")) {
        w32_closesocket(s);
        return;
    }
    {
        std::lock_guard<std::mutex> hold(sl->lock);
        sl->socket = s;
        sl->gave_way = false;
    }
    web_conn* c = web_conn_alloc();
    if (!c) {
        {
            std::lock_guard<std::mutex> hold(sl->lock);
            sl->socket = -1;
        }
        w32_closesocket(s);
        return;
    }
    c->socket = s;
    c->port = g_port.load();
    c->slot = sl;
    web_conn_serve(c);
    slot_forget(c);
    web_conn_release(c);
}

void web_conn_thread(conn_slot* sl);

// The last idle thread took a connection: another one starts below the cap;
// at the cap the connection that has waited longest gives way, so a thread
// comes back to accept.
void grow_or_give_way() {
    {
        std::lock_guard<std::mutex> hold(g_threads.lock);
        if (g_threads.stopping) return;
        if (g_threads.threads < g_conn_max) {
            try {
                // The slot of a thread that ended, else a new one: a slot is
                // never freed while the server runs, so give_way may look
                // at one without the pool's lock.
                auto unused = std::find_if(g_threads.slots.begin(), g_threads.slots.end(),
                                           [](const std::unique_ptr<conn_slot>& sl) { return !sl->in_use; });
                if (unused == g_threads.slots.end()) {
                    g_threads.slots.push_back(std::make_unique<conn_slot>());
                    unused = g_threads.slots.end() - 1;
                }
                std::thread(web_conn_thread, unused->get()).detach();
                (*unused)->in_use = true;
                g_threads.threads++;
            } catch (...) {
                log_error("Could not start ws thread");
            }
            return;
        }
    }
    uint64_t now = plat_tick_ms();
    uint64_t last = g_threads.cap_logged_ms.load();
    if ((last == 0 || now - last >= CAP_LOG_EVERY_MS) && g_threads.cap_logged_ms.compare_exchange_strong(last, now))
        log_info("Web server: %u connections, the most it serves at once; the longest waiting gives way", g_conn_max);
    if (give_way(1) == 0) owe_give_way();
}

// An accept that failed for want of descriptors or memory: waiting
// connections give way and this thread rests, 50 ms doubling up to 1 s,
// instead of spinning on a connection it cannot take.
void accept_failed(int err) {
    uint64_t was = g_threads.backoff_ms.load();
    uint64_t wait = was == 0 ? BACKOFF_MIN_MS : std::min(was * 2, BACKOFF_MAX_MS);
    g_threads.backoff_ms = wait;
    if (was == 0) log_error("server socket accept failed: err=%d", err);
    give_way(GIVE_WAY_ON_ACCEPT_ERROR);
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
}

// Of the idle threads one at a time waits in accept: it has the turn; the
// others wait for it. Threads that all sat in accept fought over the
// listener's lock for every connection, and handing the turn to a sleeping
// thread for every connection cost as much again, so the thread that
// accepted keeps the turn while it serves: a connection that ends after one
// reply costs no hand-over. It passes the turn on before any wait for the
// client (the first bytes are there when the connection is accepted); one
// waiting thread, the deputy, takes the turn from a holder that has served
// for TURN_KEPT_MS (a handler or a send that waits).
constexpr uint64_t TURN_KEPT_MS = 50;

struct accept_turn {
    std::mutex lock;
    std::condition_variable next;    // the waiting threads
    std::condition_variable deputy_wake;
    uint64_t holder = 0;             // the holder's ticket, 0 while the turn is free
    uint64_t tickets = 0;
    uint64_t serving_since = 0;      // ms | 1 while the holder serves, 0 while it accepts
    unsigned waiting = 0;            // besides the deputy
    bool deputy = false;
    bool deputy_asleep = false;      // the deputy waits without a time limit (the holder accepts)
};
accept_turn g_turn;
thread_local uint64_t t_ticket = 0;  // this thread's, while it may hold the turn
thread_local uint64_t t_idle_since = 0;  // since when this thread has served nothing

enum turn_result { TURN_TAKEN, TURN_STOP, TURN_IDLE };

// Under the turn's lock: the turn is this thread's.
void turn_taken() {
    g_turn.holder = t_ticket = ++g_turn.tickets;
    g_turn.serving_since = 0;
    if (!g_turn.deputy && g_turn.waiting) g_turn.next.notify_one();  // a new deputy
}

// Waits for the turn, as the deputy when there is none: TURN_STOP when the
// server stops, TURN_IDLE when this thread has waited (not as the deputy)
// for THREAD_IDLE_MS since it last served.
turn_result take_turn() {
    std::unique_lock<std::mutex> hold(g_turn.lock);
    for (;;) {
        if (g_threads.stopping) return TURN_STOP;
        if (g_turn.holder == 0) break;
        if (g_turn.deputy) {
            int64_t left = int64_t(t_idle_since + g_thread_idle_ms - plat_tick_ms());
            if (left <= 0) return TURN_IDLE;
            g_turn.waiting++;
            g_turn.next.wait_for(hold, std::chrono::milliseconds(left));
            g_turn.waiting--;
            continue;
        }
        uint64_t since = g_turn.serving_since;
        if (since && plat_tick_ms() - since >= TURN_KEPT_MS) {
            if (log_debug_level > 10) log_debug("WS: accept turn taken from a thread that serves");
            break;
        }
        g_turn.deputy = true;
        g_turn.deputy_asleep = since == 0;
        if (g_turn.deputy_asleep) g_turn.deputy_wake.wait(hold);
        else g_turn.deputy_wake.wait_for(hold, std::chrono::milliseconds(TURN_KEPT_MS));
        g_turn.deputy = false;
        g_turn.deputy_asleep = false;
    }
    turn_taken();
    return TURN_TAKEN;
}

// The holder starts serving the connection it accepted: the deputy watches.
void turn_serving() {
    std::lock_guard<std::mutex> hold(g_turn.lock);
    if (g_turn.holder != t_ticket) return;
    g_turn.serving_since = plat_tick_ms() | 1;
    if (g_turn.deputy_asleep) {
        g_turn.deputy_asleep = false;
        g_turn.deputy_wake.notify_one();
    }
}

// Before a wait for the client: another thread accepts meanwhile.
void pass_turn() {
    if (!t_ticket) return;
    std::lock_guard<std::mutex> hold(g_turn.lock);
    if (g_turn.holder == t_ticket) {
        g_turn.holder = 0;
        g_turn.serving_since = 0;
        if (g_turn.deputy) g_turn.deputy_wake.notify_one();
        else if (g_turn.waiting) g_turn.next.notify_one();
    }
    t_ticket = 0;
}

// Back from a connection: true when the turn is still this thread's.
bool keep_turn() {
    if (!t_ticket) return false;
    std::lock_guard<std::mutex> hold(g_turn.lock);
    if (g_turn.holder == t_ticket) {
        g_turn.serving_since = 0;
        return true;
    }
    t_ticket = 0;
    return false;
}

// With the turn: accepts until a connection comes (-1 when the server
// stops), keeping the turn while it is served.
plat_socket_t web_accept() {
    while (!g_threads.stopping) {
        sockaddr_in peer{};
        int len = sizeof peer;
        plat_socket_t s = w32_accept_mode(g_listener.load(), reinterpret_cast<sockaddr*>(&peer), &len, false);
        if (g_threads.stopping) {
            if (s >= 0) w32_closesocket(s);
            break;
        }
        if (s >= 0) {
            turn_serving();
            return s;
        }
        // The listener's receive time-out ends an accept every second.
        int err = plat_last_error();
        if (!ios_would_block() && err != WSAECONNABORTED && err != WSAECONNRESET && err != WSAEINTR)
            accept_failed(err);
    }
    pass_turn();
    return -1;
}

// A thread idle for THREAD_IDLE_MS ends when the pool has more than its
// base; its slot stays for the next thread, and one pooled record goes with
// it, so the pool holds no more records than threads.
bool retire(conn_slot* sl) {
    {
        std::lock_guard<std::mutex> hold(g_threads.lock);
        unsigned pool = g_threads.threads - (g_threads.watch_started ? 1 : 0);
        if (g_threads.stopping || pool <= POOL_BASE) return false;
        g_threads.threads--;
        sl->in_use = false;
        g_threads.ended.notify_all();
    }
    web_conn* spare = nullptr;
    {
        std::lock_guard<std::mutex> hold(g_pool_lock);
        if ((spare = g_free)) g_free = spare->next_free;
    }
    free(spare);
    if (log_debug_level > 10) log_debug("End idle ws thread %x", unsigned(plat_thread_id()));
    return true;
}

// A pool thread: accepts a connection and serves it to its end, then the
// next.
void web_conn_thread(conn_slot* sl) {
    if (log_debug_level > 10) log_debug("Started ws thread %x", unsigned(plat_thread_id()));
    t_idle_since = plat_tick_ms();
    for (;;) {
        g_threads.idle++;
        turn_result turn = keep_turn() ? TURN_TAKEN : take_turn();
        plat_socket_t s = turn == TURN_TAKEN ? web_accept() : -1;
        unsigned idle = --g_threads.idle;
        if (turn == TURN_IDLE) {
            if (retire(sl)) return;
            t_idle_since = plat_tick_ms();  // the base: idle for as long as it likes
            continue;
        }
        if (s < 0) break;
        g_threads.backoff_ms = 0;
        if (idle == 0) grow_or_give_way();
        // Blocking, with the listener's time-outs: a receive returns within a
        // second, so the connection's deadlines are looked at, and a send
        // that the client does not take for 30 s fails. No linger: Linux
        // sends what is queued after the close by itself, and a linger only
        // made the thread sleep until the peer's ACK. No delay: from the
        // listener as well.
        log_debug("WS: New connection");
        serve_socket(s, sl);
        t_idle_since = plat_tick_ms();
        pay_owed();
        if (log_debug_level > 10) log_debug("End ws connection on thread %x", unsigned(plat_thread_id()));
    }
    pass_turn();
    if (log_debug_level > 10) log_debug("End ws thread %x", unsigned(plat_thread_id()));
    std::lock_guard<std::mutex> hold(g_threads.lock);
    g_threads.threads--;
    g_threads.ended.notify_all();
}

}  // namespace

void web_conn_sending(web_conn* c, bool sending) {
    auto* sl = static_cast<conn_slot*>(c->slot);
    if (!sl) return;
    sl->sending_since.store(sending ? plat_tick_ms() | 1 : 0, std::memory_order_relaxed);
}

bool web_peer_allowed(plat_socket_t s, const char* where) {
    uint32_t uid = 0;
    int rc = plat_socket_peer_uid(s, &uid);
    uint32_t own = plat_own_uid();
    if (rc == 0 && (uid == own || uid == 0)) return true;
    // One line a second at most: a refused user may knock as often as it likes.
    static std::atomic<uint64_t> logged_ms{0};
    static std::atomic<unsigned> unlogged{0};
    uint64_t now = plat_tick_ms();
    uint64_t last = logged_ms.load();
    if ((last == 0 || now - last >= REFUSAL_LOG_EVERY_MS) && logged_ms.compare_exchange_strong(last, now)) {
        unsigned more = unlogged.exchange(0);
        if (rc == 0)
            log_info("%s: refused a connection of user %u (this console serves user %u only; %u more refused)",
                     where, uid, own, more);
        else
            log_info("%s: refused a connection whose user is not known (error %d; %u more refused)", where, rc,
                     more);
    } else {
        unlogged++;
    }
    return false;
}

void web_conn_serve(web_conn* c) {
    c->request_start_ms = plat_tick_ms();
    if (c->held > 0 && ws_ios_recv(c, false) == SERVE_END) return;
    slot_waiting(c, true);
    bool quiet = true;
    bool first = c->held == 0;
    while (c->socket >= 0) {
        // Idle since the last reply, or a request begun: each has its limit.
        // Not looked at right after a reply, which set the idle time's start.
        int64_t limit = c->held > 0 ? int64_t(g_request_ms) : IDLE_MS;
        if ((quiet || c->held > 0) && int64_t(plat_tick_ms() - c->request_start_ms) >= limit) {
            if (c->held == 0) break;
            log_info("WS: request not complete within %u ms", g_request_ms);
            refuse_request(c);
            break;
        }
        // Blocks until bytes come, or the socket's receive time-out. The
        // first bytes are there at the accept; any later receive may wait.
        if (!first) pass_turn();
        first = false;
        int got = web_conn_recv(c);
        if (got == SERVE_END) break;
        quiet = got == SERVE_QUIET;
    }
}

web_conn* web_conn_alloc() {
    web_conn* c = nullptr;
    {
        std::lock_guard<std::mutex> hold(g_pool_lock);
        if (g_free) {
            c = g_free;
            g_free = c->next_free;
        }
    }
    if (!c) {
        c = static_cast<web_conn*>(malloc(sizeof(web_conn)));
        if (!c) return nullptr;
        int n;
        {
            std::lock_guard<std::mutex> hold(g_pool_lock);
            n = ++g_allocated;
        }
        if (log_debug_level > 10) log_debug("Alloc ws #%d", n);
    }
    // The request buffer needs no clearing: only held bytes are ever read.
    memset(c, 0, offsetof(web_conn, request));
    c->socket = -1;
    return c;
}

void web_conn_release(web_conn* c) {
    cgi_vars_free(&c->vars);
    web_buffer_free(&c->status_line);
    web_buffer_free(&c->header);
    web_buffer_free(&c->body);
    close_socket(c);
    std::lock_guard<std::mutex> hold(g_pool_lock);
    c->next_free = g_free;
    g_free = c;
}

void web_server_on_bind_failure(void (*hook)(unsigned port, int error)) { g_bind_failed = hook; }

namespace {
// The address a start could not have, for web_server_retry.
std::mutex g_retry_lock;
std::string g_retry_address;
unsigned g_retry_port = 0;
}  // namespace

int web_server_retry() {
    if (g_listener.load() >= 0) return 0;
    std::lock_guard<std::mutex> hold(g_retry_lock);
    std::string address = g_retry_address;
    return g_retry_port ? web_server_start(address.c_str(), g_retry_port) : 9;
}

int web_server_start(const char* address, unsigned port) {
    if (port == 0) port = WEB_PORT;
    // The port library's standard output is the reply a page is writing.
    core_hooks.web_write = web_current_write;
    plat_socket_t s = plat_socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        log_error("Cannot create web server socket: err=%d", plat_last_error());
        return 9;
    }
    int one = 1;
    plat_setsockopt(s, PLAT_SOL_SOCKET, PLAT_SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    w32_inet_aton(address, &sa.sin_addr.s_addr);
    const char* failure = nullptr;
    int len = sizeof sa;
    if (plat_bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        int e = plat_last_error();
        log_error("Cannot bind web server socket %s:%u %d", address, port, e);
        failure = "bind";
        g_retry_address = address;
        g_retry_port = port;
        if (g_bind_failed) g_bind_failed(port, e);
    } else if (plat_getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        log_error("Cannot get web server socket name: err=%d", plat_last_error());
        failure = "name";
    } else if (plat_setsockopt(s, PLAT_IPPROTO_TCP, PLAT_TCP_DEFER_ACCEPT, &k_defer_s, sizeof k_defer_s),
               plat_setsockopt(s, PLAT_IPPROTO_TCP, PLAT_TCP_NODELAY, &one, sizeof one),
               plat_setsockopt(s, PLAT_SOL_SOCKET, PLAT_SO_RCVTIMEO, &k_receive_ms, sizeof k_receive_ms),
               plat_setsockopt(s, PLAT_SOL_SOCKET, PLAT_SO_SNDTIMEO, &k_send_ms, sizeof k_send_ms),
               plat_listen(s, 10) != 0) {
        log_error("Cannot listen on server socket: err=%d", plat_last_error());
        failure = "listen";
    }
    if (failure) {
        plat_closesocket(s);
        return 9;
    }
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    log_debug("Started Web server on %s:%u", text, unsigned(ntohs(sa.sin_port)));
    g_port = ntohs(sa.sin_port);
    g_listener = s;
    g_threads.stopping = false;
    g_threads.backoff_ms = 0;
    g_turn.holder = 0;
    g_threads.owed = 0;
    {
        std::lock_guard<std::mutex> hold(g_threads.lock);
        if (!g_threads.watch_started) {
            try {
                std::thread(give_way_watch).detach();
                g_threads.watch_started = true;
                g_threads.threads++;
            } catch (...) {
                log_error("Could not start ws thread");
            }
        }
    }
    grow_or_give_way();  // the first thread to accept
    return 0;
}

void web_server_shutdown() {
    plat_socket_t s = g_listener.load();
    if (s >= 0) {
        std::unique_lock<std::mutex> hold(g_threads.lock);
        g_threads.stopping = true;
        {
            std::lock_guard<std::mutex> turn_hold(g_turn.lock);  // no thread between its look and its wait
        }
        g_turn.next.notify_all();
        g_turn.deputy_wake.notify_all();
        g_threads.owed_wake.notify_all();
        // Accepts return at once on a listener shut down; connections end.
        plat_shutdown(s, 2);
        for (auto& sl : g_threads.slots) {
            std::lock_guard<std::mutex> slot_hold(sl->lock);
            if (sl->socket >= 0) plat_shutdown(sl->socket, 2);
        }
        // The number is closed only once no thread can still accept on it;
        // a handler that does not end leaves it open until the process ends.
        if (g_threads.ended.wait_for(hold, std::chrono::milliseconds(STOP_WAIT_MS),
                                     [] { return g_threads.threads == 0; })) {
            plat_closesocket(s);
            g_listener = -1;
            g_threads.slots.clear();
        }
    }
    g_port = 0;
    std::lock_guard<std::mutex> hold(g_pool_lock);
    while (g_free) {
        web_conn* next = g_free->next_free;
        free(g_free);
        g_free = next;
    }
}

void web_server_limits(unsigned max_conns, unsigned request_ms, unsigned thread_idle_ms) {
    if (max_conns) g_conn_max = max_conns;
    if (request_ms) g_request_ms = request_ms;
    if (thread_idle_ms) g_thread_idle_ms = thread_idle_ms;
}

unsigned web_server_port() { return g_port.load(); }
