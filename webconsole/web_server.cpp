// Listener, connection threads and the request dispatcher.
#include "webconsole/web.h"

#include "core/hooks.h"
#include "core/log.h"
#include "core/sockets.h"
#include "core/device.h"
#include "core/ioloop.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/wait.h"
#include "webconsole/websocket.h"
#include "webconsole/wss.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

namespace {

// Outcome of serving what is held.
enum { SERVE_WAIT = 0, SERVE_END = 1 };

std::mutex g_pool_lock;
web_conn* g_free = nullptr;
int g_allocated = 0;
std::atomic<plat_socket_t> g_listener{-1};
std::atomic<unsigned> g_port{0};
ios_sock g_listener_rec;
uint32_t g_listener_thread = 0;  // the thread whose loop holds the listener
void (*g_bind_failed)(unsigned port, int error) = nullptr;  // the program that hosts the console wants to know

void reply_error(web_conn* c, int code) {
    web_status_line(c, code);
    web_page_done(c);
}

void close_socket(web_conn* c) {
    if (c->socket >= 0) plat_closesocket(c->socket);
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
    if (log_debug_level > 5) log_debug("WS: %.*s", int(q.line.len), c->request + q.line.at);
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
        result = row->fn(c, const_cast<char*>(rest), row->user);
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
int serve_held(web_conn* c, bool closed) {
    for (;;) {
        if (c->held == 0) return closed ? SERVE_END : SERVE_WAIT;
        c->request[c->held] = 0;
        int rc = http_parse(c->request, c->held, closed, &c->req);
        if (rc == HTTP_NEED_MORE && c->held < HTTP_REQUEST_MAX) return SERVE_WAIT;
        if (rc != HTTP_COMPLETE) {
            c->minor = 1;
            c->no_chunk = true;
            reply_error(c, 400);
            return SERVE_END;
        }
        size_t total = c->req.total;
        if (dispatch(c) == SERVE_END) return SERVE_END;
        // A pipelined request already received moves to the front.
        memmove(c->request, c->request + total, c->held - total);
        c->held -= total;
    }
}

// One receive; SERVE_END when the connection is over.
int receive(web_conn* c) {
    int n = plat_recv(c->socket, c->request + c->held, int(HTTP_REQUEST_MAX - c->held), 0);
    if (log_debug_level > 10 && n > 0) log_debug("ws_ios_recv: %d %.*s", n, n, c->request + c->held);
    if (n < 0) {
        if (ios_would_block(plat_last_error())) return SERVE_WAIT;
        if (c->held == 0) return SERVE_END;
        if (log_debug_level > 10) log_debug("ws_ios_recv: drop %d", int(c->held));
        reply_error(c, 400);
        return SERVE_END;
    }
    c->held += size_t(n);
    return serve_held(c, n == 0);
}

void conn_thread(web_conn* c) {
    web_conn_serve(c);
    if (log_debug_level > 10) log_debug("End ws thread %x", unsigned(plat_thread_id()));
    web_conn_release(c);
}

int on_accept(ios_sock* rec, int) {
    plat_socket_t listener = rec->socket;
    sockaddr_in peer{};
    int len = sizeof peer;
    plat_socket_t s = plat_accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
    if (s < 0) {
        if (!ios_would_block(plat_last_error())) log_error("server socket accept failed: err=%d", plat_last_error());
        return 0;
    }
    log_debug("WS: New connection");
    plat_linger lg{1, 2};
    plat_setsockopt(s, PLAT_SOL_SOCKET, PLAT_SO_LINGER, &lg, sizeof lg);
    int one = 1;
    plat_setsockopt(s, PLAT_IPPROTO_TCP, PLAT_TCP_NODELAY, &one, sizeof one);
    unsigned long blocking = 0;
    plat_ioctlsocket(s, PLAT_FIONBIO, &blocking);
    web_conn* c = web_conn_alloc();
    if (!c) {
        plat_closesocket(s);
        return 0;
    }
    c->socket = s;
    c->port = g_port.load();
    try {
        std::thread(conn_thread, c).detach();
    } catch (...) {
        log_error("Could not start ws thread");
        web_conn_release(c);
    }
    return 0;
}

}  // namespace

void web_conn_serve(web_conn* c) {
    if (c->held > 0 && serve_held(c, false) == SERVE_END) return;
    while (c->socket >= 0) {
        plat_wait_item item{c->socket, PLAT_WAIT_READ, 0, 0};
        int w = plat_wait(&item, 1, 10000);
        if (w < 0) break;
        if (w == 0) continue;  // an idle connection keeps its thread
        if (receive(c) == SERVE_END) break;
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

int web_server_start(const char* address, unsigned port) {
    if (port == 0) port = WEB_PORT;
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
    unsigned long non_blocking = 1;
    int len = sizeof sa;
    if (plat_bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        int e = plat_last_error();
        log_error("Cannot bind web server socket %s:%u %d", address, port, e);
        failure = "bind";
        if (g_bind_failed) g_bind_failed(port, e);
    } else if (plat_getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        log_error("Cannot get web server socket name: err=%d", plat_last_error());
        failure = "name";
    } else if (plat_ioctlsocket(s, PLAT_FIONBIO, &non_blocking), plat_listen(s, 10) != 0) {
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
    ios_init(&g_listener_rec, on_accept, nullptr, nullptr);
    ios_register(&g_listener_rec, s, IOS_READER);
    g_listener_thread = plat_thread_id();
    return 0;
}

void web_server_shutdown() {
    plat_socket_t s = g_listener.exchange(-1);
    if (s >= 0) {
        // Only the listener's own thread may take it out of its loop; at the
        // process's end from another thread, closing the socket is enough.
        if (g_listener_thread == plat_thread_id()) {
            g_listener_rec.socket = -1;  // closed here, not by the loop
            ios_unregister(&g_listener_rec);
        }
        plat_closesocket(s);
    }
    g_port = 0;
    std::lock_guard<std::mutex> hold(g_pool_lock);
    while (g_free) {
        web_conn* next = g_free->next_free;
        free(g_free);
        g_free = next;
    }
}

unsigned web_server_port() { return g_port.load(); }
