// Ping targets probed by TCP connect on the server link's tick.
#include "relay/ping_targets.h"

#include <arpa/inet.h>

#include "core/log.h"
#include "core/sockets.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "relay/frame.h"

namespace {

// Applied as socket options for both send and receive on each probe socket.
constexpr int PROBE_TIMEOUT_MS = 5000;  // send and receive

const char* target_text(const ping_target* p, char* buf) { return ipv4_text(p->addr, buf); }

int on_connect_end(ios_sock* rec, int error) {
    auto* p = reinterpret_cast<ping_target*>(rec);
    // Unregisters before reporting, so the target's record is free for the next probe.
    ios_unregister(rec);
    ping_set_result(p, error == 0);
    return 0;
}

// Linear search by id; null once the target has been purged.
ping_target* find_target(ping_table* t, uint32_t id) {
    for (auto& p : t->targets)
        if (p->id == id) return p.get();
    return nullptr;
}

// A reachable target whose check is due: any callback's "still fine" spares
// the probe.
bool still_fine(ping_target* p) {
    // Asks each live callback with PING_ASK; the first true ends the search.
    for (size_t i = 0; i < p->callbacks.size(); i++) {
        ping_callback c = p->callbacks[i];
        if (!c.removed && c.fn(c.user, PING_ASK, 1)) return true;
    }
    return false;
}

}  // namespace

// Targets are shared by address and port. Each call adds a callback, duplicates included. A target
// whose callbacks are all marked removed but not yet purged is revived here.
uint32_t ping_target_register(ping_table* t, uint32_t addr, uint16_t port, ping_check_fn fn, void* user) {
    ping_target* p = nullptr;
    for (auto& q : t->targets)
        if (q->addr == addr && q->port == port) p = q.get();
    if (!p) {
        t->targets.push_back(std::make_unique<ping_target>());
        p = t->targets.back().get();
        p->table = t;
        p->addr = addr;
        p->port = port;
        p->id = t->next_id++;
    }
    p->callbacks.push_back({fn, user, false});
    return p->id;
}

// Only marks matching callbacks, so removal is safe during callbacks. An unknown id is ignored.
// ping_tick's purge does the erasing.
void ping_target_unregister(ping_table* t, uint32_t id, ping_check_fn fn, void* user) {
    if (ping_target* p = find_target(t, id))
        for (auto& c : p->callbacks)
            if (c.fn == fn && c.user == user) c.removed = true;
}

// A true result means no callbacks remain and any pending connect is unregistered. The caller then
// erases the target.
bool ping_target_purge(ping_target* p) {
    std::erase_if(p->callbacks, [](const ping_callback& c) { return c.removed; });
    if (!p->callbacks.empty()) return false;
    log_info("Perform unregister ping target [%d:%p] #%u", int(p->ios.socket), static_cast<void*>(p), p->id);
    if (p->probing) ios_unregister(&p->ios);
    p->probing = false;
    return true;
}

void ping_tick(ping_table* t, uint64_t seconds) {
    t->now = seconds;
    // By index: a callback may register further targets.
    for (size_t i = 0; i < t->targets.size();) {
        ping_target* p = t->targets[i].get();
        if (ping_target_purge(p)) {
            // Erasing shifts the next target into slot i, so i is not advanced.
            t->targets.erase(t->targets.begin() + long(i));
            continue;
        }
        i++;
        // A zero address is never probed, and a pending connect is waited out.
        if (!p->addr || p->probing) continue;
        // A target not up (unknown or down) is probed on every tick.
        if (p->state != PING_UP) {
            ping_probe(p);
            continue;
        }
        if (seconds < p->next_check) continue;
        // A callback's "still fine" postpones the next check by PING_RECHECK_SECONDS without
        // connecting.
        if (still_fine(p)) p->next_check = seconds + PING_RECHECK_SECONDS;
        else ping_probe(p);
    }
}

void ping_probe(ping_target* p) {
    char a[INET_ADDRSTRLEN];
    // Logged only for a target with no result yet.
    if (p->state == PING_UNKNOWN) log_info("Ping %s:%u", target_text(p, a), ntohs(p->port));
    plat_socket_t s = w32_socket(AF_INET, SOCK_STREAM, 0);
    // A socket that cannot be made counts as unreachable.
    if (s < 0) {
        ping_set_result(p, 0);
        return;
    }
    w32_setsockopt(s, PLAT_SOL_SOCKET, PLAT_SO_SNDTIMEO, &PROBE_TIMEOUT_MS, sizeof PROBE_TIMEOUT_MS);
    w32_setsockopt(s, PLAT_SOL_SOCKET, PLAT_SO_RCVTIMEO, &PROBE_TIMEOUT_MS, sizeof PROBE_TIMEOUT_MS);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = p->port;
    sin.sin_addr.s_addr = p->addr;
    int err = ios_connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    // A connect still in progress is finished by on_connect_end through the event loop. An
    // immediate success or other error is reported now.
    if (err && ios_would_block()) {
        p->probing = true;
        ios_init(&p->ios, on_connect_end, nullptr, nullptr);
        ios_register(&p->ios, s, IOS_CONNECTING);
        return;
    }
    w32_closesocket(s);
    ping_set_result(p, err == 0);
}

void ping_set_result(ping_target* p, int reachable) {
    p->probing = false;
    uint8_t state = reachable ? PING_UP : PING_DOWN;
    // Reachable targets are rechecked after PING_RECHECK_SECONDS. Unreachable ones get 0, which
    // ping_tick never waits on.
    p->next_check = reachable ? p->table->now + PING_RECHECK_SECONDS : 0;
    char a[INET_ADDRSTRLEN];
    if (state != p->logged)
        log_info("%sing response from %s:%u", reachable ? "P" : "No p", target_text(p, a), ntohs(p->port));
    p->logged = state;
    // Callbacks hear of a result only when the state changes.
    if (state == p->state) return;
    p->state = state;
    // By index and by copy: a callback may register more.
    for (size_t i = 0; i < p->callbacks.size();) {
        ping_callback c = p->callbacks[i];
        // A callback that returns true is dropped at once. i stays put because the next callback
        // moves into its slot.
        if (c.removed || !c.fn(c.user, PING_TOLD, reachable)) {
            i++;
            continue;
        }
        log_info("Remove ping target [%d:%p:%p] #%u", int(i), static_cast<void*>(p), c.user, p->id);
        p->callbacks.erase(p->callbacks.begin() + long(i));
    }
}

ping_table* ping_thread_table() {
    // One table per thread, built on first use.
    thread_local ping_table table;
    return &table;
}

void relay_ping_tick() {
    ping_table* t = ping_thread_table();
    // Milliseconds become whole seconds. An empty table skips the tick.
    if (!t->targets.empty()) ping_tick(t, plat_tick_ms() / 1000);
}
