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
// A port request (IPC type 9): whether it is answered, and the answer.
bool proxy_serve_request(const uint8_t* data, size_t len, uint8_t answer[PROXY_ANSWER_SIZE]);
// The agent's info text (at least 2,048 bytes of room, else 6).
int proxy_status_text(ks_zid_module* m, char* out, size_t* size);
