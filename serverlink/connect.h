// The connection layer: from the configured servers to a connection whose
// records are protected. It opens the TCP connection by one of the direct
// methods (1 the configured port, 2 port 443, 3 port 80 after an HTTP
// upgrade), in the configured order or as parallel attempts of which the
// first to send its hello becomes the thread's 'A' connection, and runs the
// TLS handshake; the session (c->up) is told when the records are protected
// and when records arrive.
//
// The web-proxy rows (4, 5, 8) send a CONNECT to the proxy first and answer
// its authentication requests (proxy_auth.h) before their connect step. Rows
// 7 and 8 carry only the DNS-over-HTTP query (doh.h); the auto connection
// adds the proxies that discovery finds (proxy_discover.h, proxy_pac.h).
#pragma once
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "core/sockets.h"
#include "serverlink/conn.h"

// The 9 method rows.
struct ks_method_row {
    const char* name;
    int via_proxy;  // -1 for Auto
    int port;       // 0: the configured port
};
extern const ks_method_row ks_method_rows[KS_METHOD_ROWS];

// The current connection (per thread): where the link went and how.
struct ks_current {
    char host[256];
    int port;
    int method;
    bool via_proxy;
    char proxy_host[256];
    int proxy_port;
    bool proxy_discovered;  // KS_PROXY_DISCOVERED
    sockaddr_in addr;
};
ks_current* ks_current_conn();

// ---------------------------------------------------------------- one connection

// Resets c for a new connection of the given kind; the configuration stays.
// 0, or 1 when memory is short.
int ks_net_initialize(ks_conn* c, uint32_t kind);
void ks_net_disconnect(ks_conn* c);
// The event loop found the thread's server connection lost (a record's
// callback reported it): disconnects it; 1 when it was active (the loop then
// logs "ks connection lost"), else 0.
int ks_net_link_lost();
// Whether the calling thread's last socket call would have blocked (10035
// or 10036).
inline bool ks_net_would_block() { return ios_would_block(); }
// Lets the last messages of a graceful link leave, then disconnects.
void ks_net_terminate(ks_conn* c);
// Fills the method order from the configured method, port and proxy; its length.
int ks_zid_method_order(ks_conn* c);
// Connects to the current server by the first method of the order.
int ks_zid_start_method(ks_conn* c);
int ks_net_connect_lan(ks_conn* c, const char* host, int port);
// After a failure (result non-zero), the next server and then the next
// method; with 0, the connect step of the method just connected.
int ks_zid_next_method(ks_conn* c, int result);
// What the socket brought: the connect step of a connection not yet
// started, else the session's records; KS_PENDING when they took it to its
// hello (the first reply is awaited).
int ks_zid_transport_dispatch(ks_conn* c);
// Sends bytes outside records (the upgrade request).
int ks_zid_send_raw(ks_conn* c, const void* bytes, size_t len);

// Connect steps: the row's own (CONNECT for a proxy row, the upgrade, the
// DNS query, or the TLS handshake), and the one a proxy row runs once its
// tunnel is open.
int ks_net_connect_step(ks_conn* c, int method);
int ks_net_tunnel_step(ks_conn* c);
// The DNS query on a connected query connection, and its answer: 0 while it
// goes on, KS_PENDING once the table is taken, else the failure's code.
int ks_doh_send_query(ks_conn* c);
int ks_doh_reply_read(ks_conn* c);
int ks_zid_start_tls(ks_conn* c);
// One handshake record: 0 go on, else the failure's code.
int ks_zid_tls_step(ks_conn* c, uint8_t* hdr, uint8_t* body);
int ks_zid_start_upgrade(ks_conn* c);
// Reads the upgrade answer: 0 while incomplete or done, non-zero on failure.
int ks_zid_upgrade_reply(ks_conn* c);
int ks_zid_handshake_error(ks_conn* c, int code, int http_status = 0);
// The proxy rows' preamble: CONNECT (with an authorization and its stage,
// or none and the plain stage) to the target of c; the request again with
// the pending authorization; the proxy's answers. 0 or a failure's code.
int proxy_connect_request(ks_conn* c, const char* authorization, uint8_t stage);
int ks_proxy_resume(ks_conn* c);
int ks_zid_proxy_reply(ks_conn* c);
// A new socket to the proxy after it closed the connection during
// authentication (an attempt: the same address, its connect pending; the
// thread's connection: connected). 0, or 1 ("Failed reconnect to %s:%u").
int ks_net_reconnect(ks_conn* c);

// ---------------------------------------------------------------- parallel attempts

// Starts the auto connection's attempts: 0, KS_INCOMPLETE (no name resolved)
// or KS_REFUSED (nothing could be started).
int ks_net_connect(ks_conn* c);
int ks_net_attempt_next(ks_conn* c, int count, bool launch_more);
void ks_net_attempts_drop();
// What a web proxy may carry in the attempts.
enum : uint8_t {
    KS_PROXY_CARRIES_TLS = 1,      // CONNECT to port 443
    KS_PROXY_CARRIES_UPGRADE = 2,  // CONNECT to port 80
    // Named by a PAC file, not by the user: it gets no Basic credentials,
    // never becomes the ProxyAddress setting, and may not be this machine.
    KS_PROXY_DISCOVERED = 4,
};
// Adds "host[:port]" (port 8080 when not given) to this thread's proxy
// list for the next attempts; a proxy already listed or not resolvable is
// left out, and so is a discovered one on this machine (loopback or an
// address of its own). 1 once the list of 10 is full, else 0.
// The account given with a proxy is replaced by that of the stored web-proxy
// setup whose address matches it (ks_proxy_account).
int ks_net_proxy_add(const char* text, const char* user, const char* pass, uint8_t flags);
// The account for the proxy host:port: the stored web-proxy setup's whose
// address matches (the program's store, through its hook), else user and
// pass as given (the configured ProxyUser and ProxyPass). True when a stored
// setup gave it.
bool ks_proxy_account(const char* host, int port, const char* user, const char* pass, char* out_user,
                      size_t user_size, char* out_pass, size_t pass_size);
// Drops and frees every attempt (the thread's end).
void ks_net_release();
// Ends a running proxy discovery (a PAC fetch): at the end of a connection
// and after a failure, so none outlives the connection it was for.
void ks_net_discovery_free();
int ks_net_attempt_count();
// After each loop pass: deadlines, extra launches, freeing failed attempts.
// False once every attempt has failed.
bool ks_net_attempts_service();

// ---------------------------------------------------------------- names

int ks_net_resolve(const char* name, uint32_t* out, int n, int server_index);
// The process-wide cache: 20 names of up to 10 addresses.
int ks_net_dns_cache_find(const char* name, uint32_t* out, int n);
void ks_net_dns_cache_add(const char* name, const uint32_t* addrs, int n);
void ks_net_dns_cache_clear();
// Looks host up in the fallback table text: -1 without a table, 0 with no
// entry (out empty), else the target's length (a leading '*' marks a wildcard).
int ks_net_fallback_parse(const char* table, const char* host, char* out, size_t size, bool* wildcard);
// Dotted text of an address (one of four per-thread buffers).
const char* ks_ip_text(uint32_t addr);
