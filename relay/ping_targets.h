// Ping targets: addresses whose reachability the server link's loop checks by
// TCP connect, on behalf of callbacks registered for them. The loop's tick
// (every 10 s) probes a target that is not known to be reachable; one that is
// reachable is first asked about through its callbacks (any "still fine"
// answer puts the next check 60 s off), else probed again. A change of
// reachability is told to every callback; a callback that answers non-zero is
// dropped. Callbacks unregistered go at the next tick, and a target with none
// left goes with them.
//
// Everything runs on the thread whose loop the probes' sockets wait in. This
// program registers no targets, so the server link's table stays empty and
// its tick does nothing.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "core/ioloop.h"

enum : uint8_t { PING_DOWN = 0, PING_UP = 1, PING_UNKNOWN = 255 };
// Why a callback is called: PING_ASK, whether a reachable target is still
// fine without a probe (non-zero: yes); PING_TOLD, the target's reachability
// changed to `reachable` (non-zero: drop this callback).
enum : int { PING_ASK = 0, PING_TOLD = 1 };
using ping_check_fn = int (*)(void* user, int why, int reachable);

constexpr uint32_t PING_RECHECK_SECONDS = 60;

struct ping_table;

struct ping_callback {
    ping_check_fn fn;
    void* user;
    bool removed;  // unregistered; goes at the next tick
};

struct ping_target {
    ios_sock ios{};  // first: the probe's connecting socket waits in the loop
    ping_table* table = nullptr;
    uint32_t addr = 0;  // network order
    uint16_t port = 0;  // network order
    uint8_t state = PING_UNKNOWN;
    uint8_t logged = PING_UNKNOWN;  // the state last logged
    uint64_t next_check = 0;        // seconds
    uint32_t id = 0;
    bool probing = false;
    std::vector<ping_callback> callbacks;
};

struct ping_table {
    std::vector<std::unique_ptr<ping_target>> targets;
    uint64_t now = 0;  // seconds, as of the last tick
    uint32_t next_id = 1;
};

// Adds a callback for addr:port (network order); a new address and port get
// a target of their own. Returns the target's id.
uint32_t ping_target_register(ping_table* t, uint32_t addr, uint16_t port, ping_check_fn fn, void* user);
// The callback goes at the next tick.
void ping_target_unregister(ping_table* t, uint32_t id, ping_check_fn fn, void* user);
// One pass over the targets at `seconds` (the caller's clock).
void ping_tick(ping_table* t, uint64_t seconds);
// A TCP connect to the target; its result goes to ping_set_result, at once
// or when the loop reports the connect's end.
void ping_probe(ping_target* p);
void ping_set_result(ping_target* p, int reachable);
// Drops the callbacks unregistered since the last tick; true when none is
// left, the target's probe is released and the target may go.
bool ping_target_purge(ping_target* p);

// The server link's tick hook: the calling thread's table on the platform's
// clock.
ping_table* ping_thread_table();
void relay_ping_tick();
