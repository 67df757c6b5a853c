// The browser-access proxy's records, shared by its files (server-link
// thread only).
#pragma once
#include <cstdint>

#include "core/loop.h"
#include "core/sendq.h"
#include "serverlink/modules.h"
#include "webconsole/access_proxy.h"
#include "webconsole/webchan_io.h"

enum : int { PROXY_ATTACHED = 1, PROXY_REFUSED = 2, PROXY_ACCEPTED = 3 };
enum : uint8_t { PROXY_CONN_FREE = 0, PROXY_CONN_OPEN = 2, PROXY_CONN_WAITING = 5 };

// A local port (heap; list newest first).
struct proxy_port {
    ios_sock rec;  // first: the loop hands this record back
    proxy_port* next;
    uint8_t target[32];       // the target's address record
    char label[32];           // local address and port
    uint32_t target_address;  // network order
    uint16_t target_port;     // network order
    uint32_t local_address;   // network order
    uint16_t local_port;      // network order
    bool marked;              // asked for by a viewer: idles out sooner
    bool full;                // out of the wait set until a slot frees
    int idle;                 // seconds
};

struct proxy_conn {
    ios_sock rec;  // first
    int index;
    uint8_t state;
    proxy_port* port;
    char client[32];
    uint32_t number;
    uint64_t start_ms;
    int idle;  // seconds
    webchan_count sent;      // to the channel
    webchan_count received;  // from it
    proxy_conn* next_free;
    // What the link's records of one read brought for this browser, sent in
    // one piece once the read's records are handled (proxy_flush_gathered).
    ios_txq_node* gathered;
    size_t gathered_len;
};

struct proxy_traffic {
    webchan_count sent;
    webchan_count received;
};

struct proxy_state {
    int state;
    ks_zid_module* module;
    char* name_copy;
    proxy_port* ports;
    proxy_conn conns[PROXY_SLOTS];
    proxy_conn* free;
    uint32_t counter;
    uint64_t opened, refused, failures, auth_failures;
    proxy_traffic totals;
    uint64_t start_ms;
    char last_error[128];
    uint32_t gathering;  // bit per slot holding gathered bytes
};

// The calling thread's proxy, null when not started.
proxy_state* proxy_current();
// Frees a local port and clears every slot's link to it.
void proxy_free_port(proxy_state* p, proxy_port* port);
// Closes a slot's socket and returns it to the free list; harmless on a free
// slot or one out of range. Full ports wait for connections again.
void proxy_close_slot(proxy_state* p, int slot);
// Ends a slot's channel towards the server, then closes the slot.
void proxy_end_channel(proxy_state* p, proxy_conn* c);
// Local ports closed and freed; mode above 0 also closes every slot's
// socket; mode below 0 stops there; 0 and 1 then free the proxy, 0 first
// ending the channels and closing the module.
void nppx_teardown(int mode);
// A port request (IPC type 9): whether it is answered, and the answer.
bool proxy_serve_request(const uint8_t* data, size_t len, uint8_t answer[PROXY_ANSWER_SIZE]);
// IPC type 9 handler: serves the request and answers the sender (type 137).
void nppx_alloc_np_port(const void* data, size_t len);
// IPC type 4 handler: a letter and a connection number act on that
// connection ('C' ends it, unanswered); without a payload, one line per
// connection in use, in NUL-ended pieces (type 132).
void nppx_get_status(const void* data, size_t len);
// Answers the last sender with a listing (lines ending in '\n') in NUL-ended
// pieces of whole lines, at most PROXY_STATUS_PIECE bytes each.
void proxy_status_answer(const char* text, size_t len);
// A slot's tick (every PROXY_TICK_SECONDS): ends the channel once idle for
// PROXY_IDLE_LIMIT.
void nppx_conn_tick(ios_sock* rec);
// The agent's info text (at least 2,048 bytes of room, else 6).
int nppx_status_text(ks_zid_module* m, char* out, size_t* size);
