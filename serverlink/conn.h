// A server connection: its transport, where the configuration points it, how
// far its session opening has got, the attempt it may be, and who it belongs
// to. Every layer of the link above the transport works on this record.
//
// The state byte moves only through ks_conn_enter, which logs each change
// with its cause at debug level ("zid: state 11 -> 15 (login accepted)").
//
// Ownership: a connection and everything hanging from it belong to the
// thread that created it; its socket is served by that thread's event loop.
#pragma once
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "serverlink/proxy_http.h"
#include "serverlink/transport.h"

struct ks_conn;
struct ks_zid_module;

// Connection states.
enum : uint8_t {
    KS_ST_IDLE = 0,
    KS_ST_TCP = 1,
    KS_ST_UPGRADE = 9,
    KS_ST_TLS = 10,
    KS_ST_HELLO = 11,
    KS_ST_LOGIN = 12,  // 12..14: login of kind 0..2 sent
    KS_ST_LOGIN_LAST = 14,
    KS_ST_AUTHORISED = 15,
    KS_ST_REJECTED = 17,
    KS_ST_COUNT = 18,
};

// Connection kinds.
enum : uint32_t {
    KS_KIND_A = 1,    // the server-link thread's connection
    KS_KIND_M = 2,    // a parallel attempt
    KS_KIND_S = 16,   // a relay driver's link
    KS_KIND_D = 32,   // a relay driver's data tunnel
    KS_KIND_N = 64,   // a DNS-over-HTTP query
    KS_KIND_OWN_MODULES = 0x800000,
};

// The signal code that asks the link for a heartbeat at once (the host's
// core signal 4).
constexpr int KS_SIGNAL_HEARTBEAT = 27;
constexpr uint32_t KS_SIGNAL_HEARTBEAT_BIT = 1u << KS_SIGNAL_HEARTBEAT;  // in the signal word
// The message (no payload) by which another thread asks the server-link
// thread for a heartbeat at once: the relay driver's user= and device= lines
// came or went. Unlike a bit of the signal word, it wakes the link's wait and
// no other thread's.
constexpr unsigned KS_IPC_HEARTBEAT = 11;

constexpr int KS_DEFAULT_PORT = 11444;
constexpr int KS_DEFAULT_PERIOD = 180;
constexpr int KS_METHOD_ROWS = 9;

// Where the configuration points the connection, and the method order.
struct ks_link_config {
    char servers[2][256];
    int server_count;
    int server_index;
    bool unresolvable[2];
    int port;  // KS_DEFAULT_PORT unless the setting names one
    bool port_given;
    int method;  // configured 0..5
    uint8_t order[KS_METHOD_ROWS];
    int order_count;
    int passes;
    char proxy_host[256];
    int proxy_port;
};

// How far the session opening has got; it moves with the transport when an
// attempt wins.
struct ks_progress {
    uint8_t state;
    int reply_deadline;  // seconds; 0 none
    int send_idle;       // seconds until a keepalive is due
    int hello_retry;     // seconds until the hello goes again; negative: not armed
    uint8_t value[32];   // the session value
};

// The address and method being tried; for a parallel attempt also its race.
struct ks_attempt {
    sockaddr_in addr;
    int method;
    char server[256];
    uint64_t deadline_ms;
    ks_conn* next;
    bool launch_more;
};

// The web proxy a connection goes through and how far its CONNECT has got.
struct ks_proxy_progress {
    char host[256];  // empty: direct
    int port;
    uint32_t addr;
    char user[256];
    char pass[256];
    bool dropping;      // a 407 answer's body is being dropped
    bool reconnecting;  // the proxy closed after its 407: the authorization waits for the new connection
    proxy_drain drain;
    char pending[2048];  // the authorization to send once reconnected
    uint8_t pending_stage;
    bool discovered;       // named by discovery, not by the user: no Basic, no credential notices
    uint64_t deadline_ms;  // the whole preamble's end (monotonic), set by its first CONNECT
};

// What the session does for the connection layer; installed by the session.
struct ks_conn_up {
    // Records (or the end of the stream) wait: read them.
    int (*received)(ks_conn* c);
    // The TLS handshake is done: the records are protected.
    int (*secured)(ks_conn* c);
};

using ks_event_fn = void (*)(ks_conn* c, int code, const void* data, size_t len);

struct ks_conn {
    ks_transport t;  // first
    ks_progress session;
    ks_link_config cfg;
    ks_attempt attempt;
    ks_proxy_progress proxy;
    const ks_conn_up* up;
    uint32_t kind;
    bool auto_connect;
    bool relay;
    ks_zid_module* modules;
    ks_event_fn event_cb;
    void (*describe_cb)(ks_conn* c, const char* text);
    int heartbeat_period;
    uint8_t ui_mode;
    uint8_t protocol_level;
    char last_server[256];
};

ks_conn* ks_conn_new();
void ks_conn_free(ks_conn* c);
// The one place the state changes; cause is logged with it.
void ks_conn_enter(ks_conn* c, uint8_t state, const char* cause);
// Hands a link event (wire.h, KS_EV_*) to the connection's event hook, else
// to module 0's agent; false when neither takes it.
bool ks_zid_event(ks_conn* c, int code, const void* data = nullptr, size_t len = 0);
// Reports that the connection failed (KS_EV_FAILED), logged "Cannot connect
// to Keystead" when nobody takes the event.
void ks_zid_report_failure(ks_conn* c);

// The link's state on the calling thread (the server-link thread, or a relay
// driver's): what the server told it and how the last connection went.
struct ks_link_state {
    int barred;  // 0 normal, 1 rejected, 2 long wait, negative suspended
    uint32_t heartbeat_status;
    uint32_t link_flags;
    uint32_t permission;
    uint8_t option_byte;
    int tos;
    int tos_countdown;
    bool min_delay;
    uint32_t appliance_id;
    char domain[64];
    int64_t loop_timeout_ms;  // custom loop time-out, -1 none
    uint64_t seconds;
    uint64_t setup_deadline;  // seconds counter value; 0 none
    int forced_logout;
    int failures;
    bool suspend_pending;
    bool params_used;  // the stored parameters were refused (certificate lock)
    uint16_t stored_channel;
    uint16_t stored_length;
    uint8_t stored_payload[KS_RX_SIZE];
    int tls_mode;
    int end_result;  // why serving ended the connection
};
ks_link_state* ks_link();
