// The browser-access proxy ("nppx" in the log): local programs (a browser, a
// viewer) reach a device's service at the site through the server. For each
// requested target (IPv4 address and port) it listens on 127.0.0.1 at a
// random port; every connection accepted there becomes a channel that the
// proxy opens on the server-link thread's server connection as module "#NP"
// (service 0x9001, sub-id 0), and the server carries it to the target.
// 20 connection slots; the 21st connection waits in its port's backlog, and a
// full port leaves the wait set until a slot frees.
//
// Threads: port requests come from the WSS thread as messages (IPC type 9)
// and are answered (type 137); status requests (IPC type 4) are answered
// with texts (type 132); everything else runs on the server-link thread,
// which owns the proxy.
//
// The proxy is the server-link thread's own (thread-local): a relay driver's
// thread has no copy of it unless one was started there, and lets go of
// whatever it has with nppx_release as it starts.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int PROXY_SLOTS = 20;
constexpr int PROXY_IDLE_LIMIT = 600;         // seconds, connections and ports
constexpr int PROXY_MARKED_IDLE_LIMIT = 40;   // seconds, ports asked for by a viewer
constexpr int PROXY_TICK_SECONDS = 10;
constexpr unsigned PROXY_IPC_REQUEST = 9;
constexpr unsigned PROXY_IPC_ANSWER = 137;
constexpr int PROXY_ANSWER_WAIT_MS = 5000;
constexpr unsigned PROXY_IPC_STATUS = 4;
constexpr unsigned PROXY_IPC_STATUS_ANSWER = 132;
// Status texts go in pieces of at most this many bytes (each then NUL-ended).
constexpr size_t PROXY_STATUS_PIECE = 3896;

// Request flags.
enum : uint8_t {
    PROXY_OPEN = 0x01,    // else close
    PROXY_MARKED = 0x02,
};

// A port request as it travels (16 bytes; "X" alone closes every port).
// Address and port in network order.
enum : int { PROXY_REQ_BAD = 0, PROXY_REQ_OPEN = 1, PROXY_REQ_CLOSE = 2, PROXY_REQ_CLOSE_ALL = 3 };
struct proxy_request {
    uint8_t flags;
    uint16_t port;
    uint32_t address;
};
constexpr size_t PROXY_REQUEST_SIZE = 16;
constexpr size_t PROXY_ANSWER_SIZE = 8;
// One of PROXY_REQ_*; *out is filled for open and close.
int access_proxy_parse(const uint8_t* data, size_t len, proxy_request* out);
size_t access_proxy_encode(const proxy_request& r, uint8_t out[PROXY_REQUEST_SIZE]);

// From the WSS thread: asks for a local port to a target (address in network
// order, port in host order; marked for viewers). 0 with the local address
// (network order) and port, or -1 when no port was opened.
int access_proxy_open(uint32_t address, uint16_t port, bool marked, uint32_t* local_address,
                      uint16_t* local_port);
void access_proxy_close(uint32_t address, uint16_t port);
void access_proxy_close_all();

// Server-link thread: start when the server enables relay services (needs
// the server's proxy permission), stop when they end or the link goes, tick
// every PROXY_TICK_SECONDS (idle time of connections and ports).
void nppx_start();
void KsWebProxyDeinitialize();
// The calling thread's proxy goes without a word to the server: its ports
// and connections are closed, its message handlers cleared and its state
// freed, but its module stays registered with the connection that owns it.
// Nothing happens on a thread without a proxy.
void nppx_release();
void nppx_tick();

// Module state, for tests: 0 not started, 1 attached, 2 refused by the
// server, 3 accepted.
int access_proxy_state();
