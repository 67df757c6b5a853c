// Latency and bandwidth probes of the relay driver (type-11 frames).
//
// Latency: the driver sends its counter (op 2); the site answers op 1 with a
// counter, and each side appends its own counter and sends the chain back
// (op 1) until it holds more than 40 bytes. The driver then keeps the chain
// in the status file "latency", averages the two round trips between its own
// stamps at offsets 0 and 32 and, before any bandwidth result, chooses a
// first rate from that average. A chain the driver starts with op 2 is
// completed by the site; the site's op 2 and the browser's 'L' (op 1) give
// chains that the driver completes.
//
// Bandwidth: `bw_pump` (the tunnel throttle's callback) sends op 3 with the
// counter and the tunnel's byte count; the echoed answer gives a round trip
// and, with the previous sample, the bytes the tunnel moved in it. The rate
// and its multiplier (0: no throttle) go to "bwtest" (two u64).
//
// Counters are nanoseconds of the monotonic clock (PROBE_FREQUENCY a
// second), little-endian, as the browser session reads "latency".
#pragma once
#include <cstddef>
#include <cstdint>

struct zez_state;

constexpr uint64_t PROBE_FREQUENCY = 1000000000;
constexpr size_t PROBE_CHAIN_MAX = 40;  // a longer chain is complete
constexpr int PROBE_MIN_VERSION = 4;

// Probe frame ops.
enum : uint8_t { PROBE_ECHO = 1, PROBE_START = 2, PROBE_PUMP = 3 };

// First rates (bytes a second) by the average round trip.
constexpr uint64_t PROBE_RATE_FAST = 0x100000;  // under 10 ms
constexpr uint64_t PROBE_RATE_MID = 0x40000;    // under 50 ms
constexpr uint64_t PROBE_RATE_SLOW = 0x20000;

struct probe_state {
    uint64_t (*counter)() = nullptr;  // null: the monotonic clock in ns
    // Browser event 7 (new results); null: none posted.
    void (*results_changed)(zez_state* z) = nullptr;
    int pump_outstanding = -1;  // -1 until the first latency result
    uint64_t rate = 0;
    uint64_t multiplier = 0;
    bool have_sample = false;
    uint64_t last_bytes = 0;
    uint32_t last_rtt_ms = 0;
    uint64_t last_answer_at = 0;  // the counter when the last pump answer came
    uint64_t last_avg_us = 0;  // the last latency average
    // The tunnel's send side once it carries the frames; null: no throttle.
    const struct probe_tunnel_ops* tunnel = nullptr;
};

// What the pump needs of the tunnel's socket.
struct probe_tunnel_ops {
    uint64_t (*sent)(zez_state* z);  // bytes sent so far
    // Output queued, or the budget of this period used up, or output
    // backed up since the last answer (asking starts the next interval).
    bool (*busy)(zez_state* z);
    // Raises the budget to at least this many sent bytes (a probe leaves).
    void (*reserve)(zez_state* z, uint64_t budget);
    // Bytes a second (0: none), with bw_pump called when the queue drains.
    void (*throttle)(zez_state* z, uint64_t rate);
};

uint64_t probe_counter(const zez_state* z);
// A status-folder file of the browser's view of the driver, written
// under its name with "_" added and moved over it; a failure leaves nothing
// (false).
bool relay_status_write(const zez_state* z, const char* name, const void* data, size_t len);
// Starts a latency measurement (op 2) when the site speaks version 4 or
// later; the browser's 'L' sends op 1 instead (user = true).
void latency_probe(zez_state* z, bool user = false);
// A type-11 frame from the site.
void probe_frame(zez_state* z, uint8_t op, const uint8_t* payload, size_t len);
// The average round trip in microseconds of a complete chain.
uint64_t latency_average_us(const uint8_t* chain, size_t len);
// The throttle's pump: one op-3 probe unless one is outstanding.
void bw_pump(zez_state* z);
// The browser's throughput test: arg '0' turns the throttle off, anything
// else on; a change restarts from the slow rate.
void probe_throughput_test(zez_state* z, char arg);
