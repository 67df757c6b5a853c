// Latency chains and the bandwidth pump.
#include "relay/probe.h"

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "core/file_helpers.h"
#include "core/log.h"
#include "relay/zez_state.h"

namespace {

constexpr size_t STAMP = 8;
constexpr size_t LAST_OWN_STAMP = 32;   // offset of this side's last stamp in a complete chain
constexpr uint64_t CHAIN_ROUND_TRIPS = 2;  // between this side's first and last stamp
constexpr size_t PUMP_PAYLOAD = 16;
constexpr uint64_t PUMP_BUDGET_SLACK = 111;  // room for the probe's own record
constexpr uint32_t PUMP_LONG_RTT_MS = 2000;
constexpr uint32_t PUMP_RTT_GROWTH_MS = 100;
constexpr uint64_t PUMP_SHARE = 950;  // of the bytes a millisecond, per mille of a second

uint64_t le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
    return v;
}

void put_le64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}

uint64_t monotonic_ns() {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Milliseconds from one counter reading to a later one, at least 1.
uint32_t elapsed_ms(uint64_t from, uint64_t to) {
    uint64_t ms = to > from ? (to - from) * 1000 / PROBE_FREQUENCY : 0;
    return ms < 1 ? 1 : ms > UINT32_MAX ? UINT32_MAX : uint32_t(ms);
}

void write_bwtest(const zez_state* z) {
    uint8_t b[16];
    put_le64(b, z->probe.rate);
    put_le64(b + 8, z->probe.multiplier);
    relay_status_write(z, "bwtest", b, sizeof b);
}

void results_changed(zez_state* z) {
    if (z->probe.results_changed) z->probe.results_changed(z);
}

void throttle(zez_state* z, uint64_t rate) {
    if (z->probe.tunnel) z->probe.tunnel->throttle(z, rate);
}

void send_counter(zez_state* z, uint8_t op) {
    uint8_t p[STAMP];
    put_le64(p, probe_counter(z));
    zez_send_frame(&z->tx, ZEZ_T_PROBE, op, 0, p, sizeof p);
}

uint64_t first_rate(uint64_t avg_us) {
    if (avg_us < 10000) return PROBE_RATE_FAST;
    if (avg_us < 50000) return PROBE_RATE_MID;
    return PROBE_RATE_SLOW;
}

void chain_complete(zez_state* z, const uint8_t* p, size_t len) {
    probe_state& ps = z->probe;
    relay_status_write(z, "latency", p, len);
    uint64_t us = latency_average_us(p, len);
    ps.last_avg_us = us;
    if (ps.pump_outstanding < 0) {
        ps.rate = first_rate(us);
        ps.pump_outstanding = 0;
        ps.have_sample = false;
        throttle(z, ps.rate * ps.multiplier);
        write_bwtest(z);
    }
    auto ms = (unsigned long long)(us / 1000), frac = (unsigned long long)(us % 1000);
    if (z->tx.on_tunnel)
        log_info("Avg. latency: %llu.%03llu ms. BW: %llu", ms, frac, (unsigned long long)(ps.multiplier * ps.rate));
    else
        log_info("Avg. latency: %llu.%03llu ms.", ms, frac);
    results_changed(z);
}

void on_echo(zez_state* z, const uint8_t* p, size_t len) {
    if (len > PROBE_CHAIN_MAX) return chain_complete(z, p, len);
    uint8_t chain[PROBE_CHAIN_MAX + STAMP];
    std::copy(p, p + len, chain);
    put_le64(chain + len, probe_counter(z));
    zez_send_frame(&z->tx, ZEZ_T_PROBE, PROBE_ECHO, 0, chain, len + STAMP);
}

// What the previous sample and this answer say of the rate: true with *u set.
// The bytes between two probes are those the tunnel sent while the first was
// out and until the second left. A probe that waited longer for the link
// than it waited to be sent found the link busy all along: those bytes
// crossed it in the time between the two answers. Otherwise the link had
// room, and the bytes over the round trip let the rate climb.
bool pump_estimate(zez_state* z, uint64_t bytes, uint32_t rtt, uint32_t spacing, uint64_t* u, bool* again) {
    probe_state& ps = z->probe;
    if (!ps.tunnel || !ps.tunnel->busy(z)) return false;
    if (rtt > PUMP_LONG_RTT_MS) {
        *u = ps.rate * 3 / 4;
        *again = true;
        return true;
    }
    uint64_t moved = bytes > ps.last_bytes ? bytes - ps.last_bytes : 0;
    uint32_t held = spacing > rtt ? spacing - rtt : 0;  // from the last answer to this probe's send
    *u = moved * PUMP_SHARE / (held <= rtt ? spacing : rtt);
    return *u < ps.rate || (ps.last_rtt_ms < PUMP_LONG_RTT_MS && rtt < ps.last_rtt_ms + PUMP_RTT_GROWTH_MS);
}

void on_pump_answer(zez_state* z, const uint8_t* p, size_t len) {
    if (len < PUMP_PAYLOAD) return;
    probe_state& ps = z->probe;
    ps.pump_outstanding = 0;
    uint64_t sent_at = le64(p), bytes = le64(p + STAMP), now = probe_counter(z);
    uint32_t rtt = elapsed_ms(sent_at, now), spacing = elapsed_ms(ps.last_answer_at, now);
    ps.last_answer_at = now;
    if (!ps.have_sample) {
        ps.have_sample = true;
        ps.last_bytes = bytes;
        ps.last_rtt_ms = rtt;
        return bw_pump(z);
    }
    uint64_t u = 0;
    bool again = false;
    bool estimated = pump_estimate(z, bytes, rtt, spacing < rtt ? rtt : spacing, &u, &again);
    auto moved = (unsigned long long)(bytes > ps.last_bytes ? bytes - ps.last_bytes : 0);
    ps.last_bytes = bytes;
    ps.last_rtt_ms = rtt;
    if (!estimated) {
        log_info("BW (%llu/%u.%03u) %llu !", moved, rtt / 1000, rtt % 1000, (unsigned long long)ps.rate);
        return;
    }
    uint64_t next = u < 2 * ps.rate ? u : 2 * ps.rate;
    log_info("BW (%llu/%u.%03u) %llu -> %llu", moved, rtt / 1000, rtt % 1000, (unsigned long long)ps.rate,
             (unsigned long long)next);
    ps.rate = next;
    throttle(z, ps.rate * ps.multiplier);
    write_bwtest(z);
    results_changed(z);
    if (again) bw_pump(z);
}

}  // namespace

// Written beside the name and moved over it, so a reader never sees half a
// file; made afresh as the user's own (0600), like every file of the data
// folder, and never through a link planted at the passing name.
bool relay_status_write(const zez_state* z, const char* name, const void* data, size_t len) {
    std::string path = z->status_dir + "/" + name, tmp = path + "_";
    std::remove(tmp.c_str());
    bool ok = file_write_bytes(tmp.c_str(), data, len, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC) == 0;
    if (ok && std::rename(tmp.c_str(), path.c_str()) == 0) return true;
    std::remove(tmp.c_str());
    return false;
}

uint64_t probe_counter(const zez_state* z) { return z->probe.counter ? z->probe.counter() : monotonic_ns(); }

void latency_probe(zez_state* z, bool user) {
    if (z->relays.version < PROBE_MIN_VERSION) return;
    send_counter(z, user ? PROBE_ECHO : PROBE_START);
}

// A chain this side completes holds its own stamps at 0, 16 and 32 and the
// site's between them (the site's clock is not ours): the stamps at 0 and 32
// are two round trips apart.
uint64_t latency_average_us(const uint8_t* chain, size_t len) {
    if (len < LAST_OWN_STAMP + STAMP) return 0;
    uint64_t first = le64(chain), last = le64(chain + LAST_OWN_STAMP);
    if (last <= first) return 0;
    return (last - first) * 1000000 / PROBE_FREQUENCY / CHAIN_ROUND_TRIPS;
}

void probe_frame(zez_state* z, uint8_t op, const uint8_t* payload, size_t len) {
    switch (op) {
    case PROBE_START: return send_counter(z, PROBE_ECHO);
    case PROBE_ECHO: return on_echo(z, payload, len);
    case PROBE_PUMP: return on_pump_answer(z, payload, len);
    default: return;
    }
}

void bw_pump(zez_state* z) {
    probe_state& ps = z->probe;
    if (ps.pump_outstanding > 0) return;
    ps.pump_outstanding = 1;
    uint64_t sent = ps.tunnel ? ps.tunnel->sent(z) : 0;
    if (ps.tunnel) ps.tunnel->reserve(z, sent + PUMP_BUDGET_SLACK);
    uint8_t p[PUMP_PAYLOAD];
    put_le64(p, probe_counter(z));
    put_le64(p + STAMP, sent);
    zez_send_frame(&z->tx, ZEZ_T_PROBE, PROBE_PUMP, 0, p, sizeof p);
}

void probe_throughput_test(zez_state* z, char arg) {
    if (z->state != ZEZ_LIVE || !z->tx.on_tunnel) return;
    probe_state& ps = z->probe;
    uint64_t m = arg == '0' ? 0 : 1;
    if (m == ps.multiplier) return;
    ps.multiplier = m;
    ps.rate = PROBE_RATE_SLOW;
    write_bwtest(z);
    results_changed(z);
    throttle(z, ps.multiplier * ps.rate);
}
