// The local web server: HTTP/1.0 and 1.1 on 127.0.0.1 only.
//
// A pool of connection threads serves the listener: one idle thread at a
// time waits in accept (the others wait for that turn), and the thread that
// accepts a connection serves it from its first request to its end, keeping
// the turn until it would wait for the client. It reads requests into a
// bounded buffer, runs the handler of the first matching row of the URL
// table and writes the reply (status line and headers gathered with the
// body in one send; with "Connection: close" when the request asked for it):
// chunked to HTTP/1.1 clients that send a User-Agent, else with a
// Content-Length. Connections are kept for further requests, pipelined ones
// included. A WebSocket upgrade on "fl" hands the socket to the WSS thread
// and frees the connection's thread for the next connection. When the last
// idle thread takes a connection another starts, up to the cap; threads
// beyond a base of two end once they have been idle for 30 s.
//
// Bounds: at most web_server_limits' max_conns connections are served at
// once; at the cap a new connection makes the one that has waited longest
// for its next request bytes give way (so connections that hold a slot
// without sending cannot keep a page or the portal's WebSocket out), and so
// does one whose reply has waited in send for a second (a client that does
// not read cannot either). A
// request's header and body must arrive within request_ms of its first byte
// (else 400 and close); an idle connection ends after 120 s; a reply that
// the client does not read for 30 s ends the connection. An accept that fails
// for want of descriptors or memory makes 16 waiting connections give way and
// rests the thread, 50 ms doubling up to 1 s.
//
// Served only to this process's user: a connection whose peer socket belongs
// to another user (root aside), or whose owner cannot be told, is closed
// before anything is read from it.
//
// Refused: methods other than GET and POST, requests over 30,720 bytes, and
// any request whose Host header does not name 127.0.0.1 or localhost with the
// server's port (a foreign host name pointed at the loopback address).
#pragma once
#include "platform/net.h"
#include "webconsole/cgi.h"
#include "webconsole/http_request.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <ctime>

constexpr unsigned WEB_PORT = 11445;

// Output states of a reply.
enum : int {
    WEB_OUT_IDLE = 0,
    WEB_OUT_STATUS = 1,     // status line queued
    WEB_OUT_BUFFERED = 2,   // body kept for a Content-Length reply
    WEB_OUT_CHUNKED = 3,
    WEB_OUT_FINISHING = 4,
    WEB_OUT_UPGRADE = 5,    // a 101 reply: headers end the reply
};

// Handler results.
enum : int {
    WEB_PAGE = 0,
    WEB_UPGRADED = 2,
    WEB_TEXT = 3,    // a plain-text reply; the connection closes
    WEB_CLOSE = 4,
    WEB_FATAL = 5,   // the process exits with 157
};

struct web_buffer {
    char* data;
    size_t used;
    size_t size;
};
// Grows to the next multiple of 4,096 above what is needed; false (buffer
// unchanged) when memory is short.
bool web_buffer_append(web_buffer* b, const void* data, size_t len);
void web_buffer_free(web_buffer* b);

struct web_conn {
    plat_socket_t socket;  // -1 once closed or handed over
    int out_state;
    int minor;
    int status;
    bool no_chunk;
    bool status_sent;
    bool write_failed;
    unsigned port;         // the server's port, for the Host and Origin checks
    size_t held;
    uint64_t request_start_ms;  // the first byte of the request being read arrived
    void* slot;            // the pool's record of the serving thread (null outside the pool)
    web_conn* next_free;
    web_buffer status_line;
    web_buffer header;
    web_buffer body;
    http_request req;
    cgi_var* vars;
    bool is_post;
    bool has_origin;
    char origin[256];      // the portal the bridge page named at the upgrade (empty: none)
    char request[HTTP_REQUEST_MAX + 1];  // one byte for the terminating NUL
};

// A row of the URL table. match: 0 the whole rest of the path equals name;
// n > 0 its first n characters do; -1 anything.
using web_handler_fn = int (*)(web_conn* c, char* rest, void* user);
struct web_handler {
    const char* name;
    int match;
    web_handler_fn fn;
    void* user;
};
extern const web_handler web_handlers[];
// The row that serves path (without its leading '/'), and the rest after the
// matched prefix; null when none matches.
const web_handler* web_handler_find(const char* path, const char** rest);

// 0, or 9 when the listener cannot be set up. Port 0 means 11445.
int web_server_start(const char* address, unsigned port);
// Told when the listener cannot have its address (error: the Winsock number,
// WSAEADDRINUSE when another program holds the port). Set before the start.
void web_server_on_bind_failure(void (*hook)(unsigned port, int error));
// Binds again after a start that could not have its address (same address
// and port; the hook above is told again on failure): 0 once the server
// listens (also when it already did), 9 while it cannot. The host drives it,
// from the thread it chooses, until the server shuts down.
int web_server_retry();
void web_server_shutdown();
// Before web_server_start: the most connections served at once (default 256),
// the time a request may take to arrive (default 10,000 ms) and the time a
// thread beyond the pool's base may be idle before it ends (default
// 30,000 ms); 0 keeps one.
void web_server_limits(unsigned max_conns, unsigned request_ms, unsigned thread_idle_ms = 0);

// Whether the local peer of an accepted socket may be served: its socket
// belongs to this process's user or to root. A refusal is logged (naming
// where, at most once a second).
bool web_peer_allowed(plat_socket_t s, const char* where);

// The bound port (0 while not started).
unsigned web_server_port();

// Serves the bytes already held and those that arrive on c's socket until the
// connection ends (the body of a connection thread; also used by the fuzz
// target with a socket pair).
void web_conn_serve(web_conn* c);
// Around the sends of a reply: while it sends, a connection may give way at
// the cap once its send deadline has passed.
void web_conn_sending(web_conn* c, bool sending);
web_conn* web_conn_alloc();
void web_conn_release(web_conn* c);

// Reply output of the calling handler (formatted text is cut at 15,999 bytes).
int web_printf(web_conn* c, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int web_vprintf(web_conn* c, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
// Standard output is the calling thread's current reply; any other stream is
// written as the standard library does.
int web_fputc(int ch, FILE* stream);
int web_fputs(const char* text, FILE* stream);
// len -1: NUL-terminated.
int web_page_write(web_conn* c, const void* data, long len);
// The reply the calling thread is writing (the port library's standard output:
// core_hooks.web_write); the previous one is returned so callers can nest.
web_conn* web_current_set(web_conn* c);
size_t web_current_write(const char* data, size_t len);
void web_status_line(web_conn* c, int code);
void web_page_done(web_conn* c);
void web_file_headers(web_conn* c, unsigned mime, const char* last_modified);
// 1 when the request's If-Modified-Since equals text (the 304 is queued).
int web_not_modified(web_conn* c, const char* text, size_t len);
size_t web_http_date(char* buf, size_t size, time_t t);

// Whether a request may save settings: one the program makes of its own
// pages (web_request_inside_set, on the calling thread), else while the
// setting SaveOK is not 0.
bool web_save_allowed();
void web_request_inside_set(bool inside);
// The environment as the page code sees it: REMOTE_ADDR is always
// "127.0.0.1", HTTP_USER_AGENT is never set, anything else is the process's.
const char* cgi_getenv(const char* name);
