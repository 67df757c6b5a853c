// Relays into the virtual LAN and back out.
#include "relay/apply.h"

#include <arpa/inet.h>

#include <algorithm>

#include "platform/errors.h"
#include "core/device.h"
#include "core/host.h"
#include "core/ioloop.h"
#include "core/ipv4.h"
#include "core/record.h"
#include "core/log.h"
#include "core/sockets.h"
#include "core/way_out.h"
#include "platform/resolver.h"
#include "relay/datapath.h"

namespace {

// Queue numbers handed to the stack glue: 0 carries UDP datagrams to relayed addresses
// (register_range, set_consumer) and 2 the intercepted SYNs (set_consumer only).
constexpr int QUEUE_UDP = 0;
constexpr int QUEUE_SYN = 2;
constexpr uint32_t ALL_ONES = 0xffffffffu;
// Kinds passed to vlan_remote_add and vlan_remote_remove; vlan_kind picks one from RELAY_LOCAL, so
// removal must see the same flag the add saw.
constexpr int VLAN_ALIAS_AND_ROUTE = 0;
constexpr int VLAN_ROUTE_ONLY = 2;

bool any_active(const zez_state* z, int list) {
    for (const auto& r : z->relays.lists[list])
        if (r->active()) return true;
    return false;
}

// relay_unapply clears only RELAY_ROUTED and RELAY_BC_ROUTED, so RELAY_LOCAL and with it this kind
// stay the same between apply and unapply.
int vlan_kind(const relay_record* r) { return (r->state & RELAY_LOCAL) ? VLAN_ALIAS_AND_ROUTE : VLAN_ROUTE_ONLY; }

// Routes of a UDP broadcast relay: its directed broadcast alias (when it has
// one and is no subnet relay), then 255.255.255.255.
struct bc_routes {
    bool alias = false;
    bool any = false;
};

// Why a network may not become a route into the virtual LAN, or empty.
std::string route_refusal(const relay_set& set, route_net n) {
    // The three checks run in order and the first non-empty reason wins: reserved networks, then
    // networks inside a connected one, then the resolvers' and way-out servers' addresses.
    std::string why = route_scope_reserved(n);
    if (why.empty()) why = route_scope_inside(n, set.connected);
    return why.empty() ? route_scope_way_out(n, set.resolvers, set.servers) : why;
}

bc_routes broadcast_routes(const zez_state* z, const relay_record* r) {
    bc_routes out;
    // A relay without the broadcast flag, or a host without a route_add hook, gets no broadcast
    // route at all.
    if (!(r->wire_flags & RELAY_WF_BROADCAST) || !core_hooks.vlan.route_add) return out;
    bool alias_in_scope = r->bc_alias == ALL_ONES || route_refusal(z->relays, {r->bc_alias, 32}).empty();
    if (r->bc_alias && !(r->state & RELAY_SUBNET) && alias_in_scope)
        out.alias = core_hooks.vlan.route_add(r->bc_alias, ALL_ONES) == 0;
    out.any = core_hooks.vlan.route_add(ALL_ONES, ALL_ONES) == 0 || out.alias;
    return out;
}

// A relay that names no port ranges is served on every port, 0 to 65535.
std::vector<relay_range> ranges_or_all(const relay_record* r) {
    return r->ranges.empty() ? std::vector<relay_range>{{0, 0xffff}} : r->ranges;
}

void register_ranges(zez_state* z, const relay_record* r, bool alias_routed) {
    uint32_t first = r->lan_addr, last = htonl(ntohl(r->lan_addr) | ~ntohl(r->netmask));
    for (const auto& g : ranges_or_all(r)) {
        z->stack->register_range(QUEUE_UDP, first, last, g.low, g.high);
        if (alias_routed) z->stack->register_range(QUEUE_UDP, r->bc_alias, r->bc_alias, g.low, g.high);
    }
}

// The ports on which broadcasts reach the broadcast relays.
struct port_map {
    // One flag per UDP port, 0 to 65535, set by mark for every broadcast relay of the list.
    std::vector<bool> marked = std::vector<bool>(65536);

    void mark(const relay_record* r) {
        // The loop variable is 32 bits wide so that a range ending at 0xffff still ends; a 16-bit
        // counter would wrap to 0.
        for (const auto& g : ranges_or_all(r))
            for (uint32_t p = g.low; p <= g.high; p++) marked[p] = true;
    }
    // The runs of marked ports, in order.
    std::vector<relay_range> runs() const {
        std::vector<relay_range> out;
        // Adjacent marked ports join one run: ports 500, 501, 502 and 600 give the runs 500-502
        // and 600-600.
        for (uint32_t p = 0; p < marked.size(); p++) {
            if (!marked[p]) continue;
            if (!out.empty() && out.back().high + 1u == p) out.back().high = uint16_t(p);
            else out.push_back({uint16_t(p), uint16_t(p)});
        }
        return out;
    }
};

void register_broadcasts(zez_state* z, const port_map& ports) {
    // Each run is registered for exactly two single addresses, the LAN broadcast and
    // 255.255.255.255.
    for (const auto& g : ports.runs())
        for (uint32_t a : {z->relays.lan_broadcast, ALL_ONES}) z->stack->register_range(QUEUE_UDP, a, a, g.low, g.high);
}

int open_listener(zez_state* z) {
    // On any failure the socket is closed and z->listener left untouched; the result is 1 or 0.
    plat_socket_t s = w32_socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        log_error("Failed to create tcp server socket (%d)", plat_last_error());
        return 0;
    }
    int rcvbuf = 65536;
    w32_setsockopt(s, PLAT_SOL_SOCKET, PLAT_SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    // The port is left zero so the system picks one; getsockname then reads the chosen port back
    // into sin.
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof sin;
    if (w32_bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
        w32_getsockname(s, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
        log_error("Failed to bind tcp listener (%d)", plat_last_error());
        w32_closesocket(s);
        return 0;
    }
    if (w32_listen(s, 128) != 0) {
        log_error("Cannot listen on tcp server socket (%d)", plat_last_error());
        w32_closesocket(s);
        return 0;
    }
    z->listener = s;
    z->listener_port = sin.sin_port;
    log_info("TCP redirect socket 127.0.0.1:%u", ntohs(sin.sin_port));
    stack_addr target{AF_INET, sin.sin_port, htonl(INADDR_LOOPBACK)};
    z->stack->set_redirect(&target);
    return 1;
}

// A relay whose network lies in the virtual LAN itself is served by the
// stack there and becomes no route.
bool in_vlan(const relay_set& set, const relay_record* r) {
    uint32_t m = set.vlan_mask;
    return (r->lan_addr & m) == (set.vlan_addr & m) && ntohl(ip_prefix_to_mask(r->prefix)) >= ntohl(m);
}

// Takes a relay out of service: its route is outside the scope.
void refuse(relay_record* r, const std::string& why) {
    char a[INET_ADDRSTRLEN];
    log_at_level(4, "Relay %lu %s/%d refused: %s", (unsigned long)r->relay_id, ipv4_text(r->lan_addr, a), r->prefix,
                 why.c_str());
    // The relay loses RELAY_ACTIVE and keeps the cause as RELAY_REFUSED.
    r->state = (r->state & ~RELAY_ACTIVE) | RELAY_REFUSED;
}

}  // namespace

void relay_route_scope(zez_state* z) {
    // The connected networks, resolvers and way-out servers are refreshed first, because
    // route_refusal reads them from the set.
    relay_set& set = z->relays;
    set.connected = route_scope_connected(0);
    set.resolvers = plat_resolver_addresses();
    set.servers = way_out_list();
    std::vector<relay_record*> routed;
    for (int l : {RELAY_LIST_DEVICE_TCP, RELAY_LIST_DEVICE_UDP}) {
        for (auto& rp : set.lists[l]) {
            relay_record* r = rp.get();
            // Inactive relays and relays inside the virtual LAN are neither checked nor counted
            // against the budget.
            if (!r->active() || in_vlan(set, r)) continue;
            std::string why = route_refusal(set, {r->lan_addr, r->prefix});
            if (why.empty()) routed.push_back(r);
            else refuse(r, why);
        }
    }
    // Narrowest first: the site's hosts and subnets go in before any wide
    // block, whatever the order of the list.
    std::stable_sort(routed.begin(), routed.end(),
                     [](const relay_record* a, const relay_record* b) { return a->prefix > b->prefix; });
    route_budget budget;
    int refused = 0;
    for (relay_record* r : routed) {
        // admit returns an empty reason and keeps the network in budget.nets when it still fits
        // the bound; otherwise it returns the reason and the relay is refused.
        std::string why = budget.admit({r->lan_addr, r->prefix});
        if (why.empty()) continue;
        refuse(r, why);
        refused++;
    }
    if (refused)
        log_at_level(4, "Relay list: %d networks over the adapter's bound refused, %zu routed (%llu addresses)",
                     refused, budget.nets.size(), (unsigned long long)route_scope_space(budget.nets));
}

// Each active relay of the list is marked local or not, routed into the virtual LAN, given
// broadcast routes when UDP, logged, and for UDP has its port ranges registered. Broadcast ports
// are collected across the whole list and registered once at the end.
void relay_apply(zez_state* z, int list, bool udp) {
    bool any_bc = false;
    port_map ports;
    for (auto& rp : z->relays.lists[list]) {
        relay_record* r = rp.get();
        if (!r->active()) continue;
        // When the relay address lies in the virtual LAN's network, a /32 relay counts as local;
        // relay lists of a version below 2 make every relay local.
        bool lan_side = (r->lan_addr & z->relays.vlan_mask) == (z->relays.vlan_addr & z->relays.vlan_mask);
        if (z->relays.version < 2 || (r->prefix == 32 && lan_side)) r->state |= RELAY_LOCAL;
        // RELAY_ROUTED is set only on success, so relay_unapply removes only routes that were
        // added.
        if (vlan_remote_add(r->lan_addr, r->prefix, vlan_kind(r))) r->state |= RELAY_ROUTED;
        bc_routes bc = udp ? broadcast_routes(z, r) : bc_routes{};
        if (bc.any) {
            r->state |= RELAY_BC_ROUTED;
            any_bc = true;
        }
        char a[INET_ADDRSTRLEN], b[INET_ADDRSTRLEN];
        log_info("Relay %lu %s/%d nr=%d fl=%04x/%d bc=%d(%s) ca=%d cb=%d", (unsigned long)r->relay_id,
                 ipv4_text(r->lan_addr, a), r->prefix, int(r->ranges.size()), r->wire_flags, r->sub_protocol,
                 r->bc_prefix, ipv4_text(r->bc_alias, b), (r->state & RELAY_ROUTED) ? 1 : 0,
                 (r->state & RELAY_BC_ROUTED) ? 1 : 0);
        // TCP relays need no stack ranges; their SYNs reach the driver through the SYN queue.
        if (!udp) continue;
        register_ranges(z, r, bc.alias);
        if (r->wire_flags & RELAY_WF_BROADCAST) ports.mark(r);
    }
    if (!udp) return;
    if (any_bc) register_broadcasts(z, ports);
    else z->relays.lan_broadcast = 0;
}

void relay_unapply(zez_state* z, int list, bool udp) {
    // The queue's consumer is detached first, so the stack raises no more events for this list
    // while its routes go.
    z->stack->set_consumer(udp ? QUEUE_UDP : QUEUE_SYN, STACK_NO_HANDLE);
    bool all_ones_gone = false;
    for (auto& rp : z->relays.lists[list]) {
        relay_record* r = rp.get();
        if (r->state & RELAY_ROUTED) vlan_remote_remove(r->lan_addr, r->prefix, vlan_kind(r));
        if ((r->state & RELAY_BC_ROUTED) && core_hooks.vlan.route_delete) {
            if (r->bc_alias && !(r->state & RELAY_SUBNET)) core_hooks.vlan.route_delete(r->bc_alias, ALL_ONES);
            if (!all_ones_gone) core_hooks.vlan.route_delete(ALL_ONES, ALL_ONES);
            all_ones_gone = true;
        }
        // With both flags cleared, a second unapply of the same list removes no route again.
        r->state &= ~(RELAY_ROUTED | RELAY_BC_ROUTED);
    }
}

int relay_redirect_listen(zez_state* z) {
    z->relays.vlan_addr = z->gateway;
    z->relays.lan_broadcast = z->gateway | ~z->relays.vlan_mask;
    z->stack->set_consumer(QUEUE_UDP, z->udp_event);
    z->stack->set_consumer(QUEUE_SYN, z->syn_event);
    // The scope runs before the lists are applied, so a refused relay never gets a route.
    relay_route_scope(z);
    range_list_build(&z->relays);
    if (any_active(z, RELAY_LIST_DEVICE_TCP)) {
        // A listener is opened only when some TCP relay is active; its failure returns 0 before
        // any UDP relay is applied.
        if (!open_listener(z)) return 0;
        relay_apply(z, RELAY_LIST_DEVICE_TCP, false);
    }
    if (any_active(z, RELAY_LIST_DEVICE_UDP)) relay_apply(z, RELAY_LIST_DEVICE_UDP, true);
    // Whatever was applied stays in place when this returns 0.
    if (service_error.load() || adapter_error.load()) {
        log_error("Fernlock Service or Adapter Error - Connection setup may be incomplete");
        return 0;
    }
    return 1;
}

void relay_lan_release(zez_state* z) {
    // Pending SYNs are answered first, and the redirect target is cleared before the listener it
    // points at is closed.
    for (const auto& r : z->relays.lists[RELAY_LIST_DEVICE_TCP]) relay_close_channels(z, r.get());
    z->stack->set_redirect(nullptr);
    relay_unapply(z, RELAY_LIST_DEVICE_TCP, false);
    relay_unapply(z, RELAY_LIST_DEVICE_UDP, true);
    if (z->listener != PLAT_INVALID_SOCKET) w32_closesocket(z->listener);
    z->listener = PLAT_INVALID_SOCKET;
    z->listener_port = 0;
}

int relay_poll_step() {
    constexpr int64_t POLL_STEP_US = 1000000;
    uint32_t signals = 0;
    ios_poll(POLL_STEP_US, &signals);
    device_record* rec = core_record();
    // The host's poll result, or 0 when there is no device record or it has no poll hook.
    return rec && rec->net.poll ? rec->net.poll() : 0;
}
