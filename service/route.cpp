#include "service/route.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <thread>

#include "platform/local_socket.h"
#include "platform/resolver.h"
#include "platform/wait.h"
#include "service/net_view.h"
#include "service/rpc/rpc.h"

namespace {

struct errno_status {
    int err;
    int status;
};
const errno_status route_errors[] = {
    {EEXIST, ROUTE_ALREADY_EXISTS}, {ESRCH, ROUTE_NOT_FOUND},      {ENOENT, ROUTE_NOT_FOUND},
    {ENODEV, ROUTE_NOT_FOUND},      {EINVAL, ROUTE_INVALID_PARAMETER}, {ERANGE, ROUTE_INVALID_PARAMETER},
    {EPERM, ROUTE_ACCESS_DENIED},   {EACCES, ROUTE_ACCESS_DENIED}, {ENETUNREACH, ROUTE_NETWORK_UNREACHABLE},
};

constexpr uint32_t ALL_ONES = 0xffffffffu;
constexpr uint8_t KERNEL_PROTOCOL = 2;  // routes the kernel makes for an address

// Prefix length of a contiguous mask (network order), or -1.
int prefix_of(uint32_t mask_net) {
    uint32_t m = ntohl(mask_net);
    int n = __builtin_popcount(m);
    uint32_t expect = n ? ~0u << (32 - n) : 0;
    return m == expect ? n : -1;
}

bool limited_broadcast(const plat_route4& r) { return r.dest == ALL_ONES && r.prefix == 32; }

// Everything the scope keeps: the tables' copy and what the trays reported,
// under one lock, so that checks and changes run one at a time.
struct scope_state {
    std::mutex lock;
    net_view view;
    std::map<long, std::vector<uint32_t>> servers;  // per reporting user
    std::thread watcher;
    plat_handle stop = PLAT_INVALID_HANDLE;
    plat_handle heard = PLAT_INVALID_HANDLE;  // a change was read off the watch's socket
    FILE* out = stderr;
};
scope_state g_scope;

int denied(std::string* why, const std::string& cause) {
    *why = cause;
    return ROUTE_ACCESS_DENIED;
}

// The copy brought up to date; with the lock held.
int fresh_view() {
    int e = g_scope.view.refresh();
    // A change of the host's networks read here (by a caller's check, or
    // during a withdrawal) no longer wakes the watch through its socket.
    if (g_scope.view.connected_changed_pending() && g_scope.heard != PLAT_INVALID_HANDLE)
        plat_event_set(g_scope.heard);
    return e;
}

std::vector<uint32_t> reported_servers() {
    std::vector<uint32_t> all;
    for (const auto& [uid, addrs] : g_scope.servers) all.insert(all.end(), addrs.begin(), addrs.end());
    return all;
}

std::string link_name(int index) {
    const view_link* l = g_scope.view.link(index);
    return l ? l->name : "interface " + std::to_string(index);
}

// Why n may not go into the interface because another one has it: it lies
// inside (or is) a network the other routes.
std::string taken_by_another(route_net n, int ifindex) {
    const view_link* mine = g_scope.view.link(ifindex);
    for (const auto& r : g_scope.view.routes()) {
        if (r.ifindex == ifindex || r.prefix < ROUTE_MIN_PREFIX || limited_broadcast(r)) continue;
        route_net held = route_net_of(r.dest, r.prefix);
        if (!route_scope_net_inside(n, held)) continue;
        const view_link* other = g_scope.view.link(r.ifindex);
        if (other && other->adapter && mine && other->owner != mine->owner)
            return "another user's adapter " + other->name + " routes " + route_net_text(held);
        return "it lies inside " + route_net_text(held) + ", routed through " + link_name(r.ifindex);
    }
    return {};
}

// The networks routed into the adapters of one user (but the limited
// broadcast, and with skip_kernel_of the subnets of that interface's
// addresses, which a new address replaces).
route_budget budget_of(int64_t owner, int skip_kernel_of) {
    route_budget b;
    b.holder = owner < 0 ? "the adapters made for no user" : "the adapters of uid " + std::to_string(owner);
    // The user's adapters, looked up once: a route is then one compare each.
    std::vector<int> theirs;
    for (const auto& [index, l] : g_scope.view.links())
        if (l.adapter && l.owner == owner) theirs.push_back(index);
    for (const auto& r : g_scope.view.routes()) {
        if (std::find(theirs.begin(), theirs.end(), r.ifindex) == theirs.end() || limited_broadcast(r)) continue;
        if (r.ifindex == skip_kernel_of && r.protocol == KERNEL_PROTOCOL && !r.gateway) continue;
        b.nets.push_back(route_net_of(r.dest, r.prefix));
    }
    return b;
}

// The scope of a network to go into one of our adapters (the lock held, the
// copy fresh): the first cause that refuses it, or empty.
std::string scope_refusal(route_net n, int ifindex, int skip_kernel_of) {
    std::string why = route_scope_reserved(n);
    if (why.empty())
        why = route_scope_inside(
            n, route_scope_connected_in(g_scope.view.addrs(), g_scope.view.routes(), ifindex));
    if (why.empty()) why = taken_by_another(n, ifindex);
    if (why.empty()) why = route_scope_way_out(n, plat_resolver_addresses(), reported_servers());
    if (why.empty()) {
        const view_link* l = g_scope.view.link(ifindex);
        route_budget b = budget_of(l ? l->owner : -1, skip_kernel_of);
        why = b.admit(n);
    }
    return why;
}

// The limited broadcast as the adapter's own direct route: the tray's
// broadcast redirect, which one adapter of the machine may hold, and for a
// user only the adapter of the user whose tray runs (it holds the tray's
// instance socket, service/rpc/rpc.h); root's own tools aside.
std::string broadcast_refusal(const plat_route4& r, long caller_uid) {
    for (const auto& have : g_scope.view.routes())
        if (limited_broadcast(have) && have.ifindex != r.ifindex)
            return "the limited broadcast is redirected into " + link_name(have.ifindex) + " already";
    if (caller_uid <= 0) return {};
    const view_link* l = g_scope.view.link(r.ifindex);
    std::string tray_prefix = std::string("@") + TRAY_INSTANCE_PREFIX;
    for (const auto& tray : plat_local_abstract_listeners(tray_prefix.c_str()))
        if (l && l->owner >= 0 && tray.uid == uint32_t(l->owner)) return {};
    return "the limited broadcast goes only into the adapter of the user whose tray runs";
}

// Checks a row and turns it into a kernel route (the lock held, the copy
// fresh). 0 or a status (with its cause when refused).
int to_route(const MIB_IPFORWARDROW* row, long caller_uid, plat_route4* out, std::string* why) {
    int prefix = prefix_of(row->dwForwardMask);
    if (prefix < 0 || (row->dwForwardDest & ~row->dwForwardMask)) return ROUTE_INVALID_PARAMETER;
    if (prefix < ROUTE_MIN_PREFIX) return denied(why, "wider than a /8");
    bool via = row->dwForwardType == ROUTE_TYPE_INDIRECT;
    if (!via && row->dwForwardType != ROUTE_TYPE_DIRECT) return ROUTE_INVALID_PARAMETER;
    if (via && !row->dwForwardNextHop) return ROUTE_INVALID_PARAMETER;
    if (row->dwForwardIfIndex == 0 || row->dwForwardIfIndex > 0x7fffffff) return ROUTE_NOT_FOUND;
    int index = static_cast<int>(row->dwForwardIfIndex);
    const view_link* link = g_scope.view.link(index);
    if (!link) return ROUTE_NOT_FOUND;
    if (!link->adapter) return denied(why, "not an adapter of ours");
    if (caller_uid > 0 && link->owner != caller_uid && link->owner >= 0) return denied(why, "another user's adapter");
    *out = plat_route4{row->dwForwardDest, static_cast<uint8_t>(prefix), via ? row->dwForwardNextHop : 0u, index,
                       row->dwForwardMetric1, ROUTE_PROTOCOL};
    return ROUTE_OK;
}

// Checks the row, then the scope of a route to make. 0 or a status.
int to_new_route(const MIB_IPFORWARDROW* row, long caller_uid, plat_route4* out, std::string* why) {
    if (int e = fresh_view()) return route_status_from_errno(e);
    if (int st = to_route(row, caller_uid, out, why)) return st;
    bool redirect = limited_broadcast(*out) && !out->gateway;
    *why = redirect ? broadcast_refusal(*out, caller_uid) : scope_refusal({out->dest, out->prefix}, out->ifindex, 0);
    return why->empty() ? ROUTE_OK : ROUTE_ACCESS_DENIED;
}

// Takes back routes of ours and adapter addresses that hold what the test
// names, each with a log line (the lock held, the copy fresh).
template <typename Cause>
void withdraw(FILE* out, const char* reason, Cause cause) {
    std::vector<plat_route4> routes;
    std::vector<plat_link_addr4> addrs;
    for (const auto& r : g_scope.view.routes()) {
        const view_link* l = g_scope.view.link(r.ifindex);
        if (!l || !l->adapter || r.protocol != ROUTE_PROTOCOL || limited_broadcast(r)) continue;
        std::string why = cause(route_net_of(r.dest, r.prefix), r.ifindex);
        if (why.empty()) continue;
        routes.push_back(r);
        std::fprintf(out, "%swithdrawn (%s): the route %s on %s (uid %lld): %s\n",
                     plat_journal_prefix(PLAT_LOG_WARNING), reason, route_net_text(route_net_of(r.dest, r.prefix)).c_str(),
                     l->name.c_str(), static_cast<long long>(l->owner), why.c_str());
    }
    for (const auto& a : g_scope.view.addrs()) {
        const view_link* l = g_scope.view.link(a.index);
        if (!l || !l->adapter) continue;
        std::string why = cause(route_net_of(a.addr.addr, a.addr.prefix), a.index);
        if (why.empty()) continue;
        addrs.push_back(a);
        std::fprintf(out, "%swithdrawn (%s): the address %s/%d of %s (uid %lld): %s\n",
                     plat_journal_prefix(PLAT_LOG_WARNING), reason, route_addr_text(a.addr.addr).c_str(),
                     a.addr.prefix, l->name.c_str(), static_cast<long long>(l->owner), why.c_str());
    }
    for (auto& r : routes) plat_route_change(PLAT_ROUTE_DELETE, &r);
    for (auto& a : addrs) plat_addr_change(false, a.index, a.addr);
    std::fflush(out);
    if (!routes.empty() || !addrs.empty()) fresh_view();
}

// After a change of the host's networks: what now lies inside a connected
// network leaves the adapters.
void withdraw_inside_connected() {
    withdraw(g_scope.out, "the host's networks changed", [](route_net n, int ifindex) {
        return route_scope_inside(n, route_scope_connected_in(g_scope.view.addrs(), g_scope.view.routes(), ifindex));
    });
}

void watch_loop() {
    for (;;) {
        int fd;
        {
            std::lock_guard<std::mutex> hold(g_scope.lock);
            fresh_view();
            while (g_scope.view.take_connected_changed()) withdraw_inside_connected();
            fd = g_scope.view.watch_fd();
        }
        plat_wait_item items[3] = {{g_scope.stop, 0, 0, 0}, {g_scope.heard, 0, 0, 0}, {fd, PLAT_WAIT_READ, 0, 0}};
        // Without a socket (a failed read is retried), look again in a second.
        int n = plat_wait(items, fd >= 0 ? 3 : 2, fd >= 0 ? -1 : 1000);
        if (n < 0 || items[0].got) return;
    }
}

void adapters_ipv6_off() {
    for (const auto& [index, l] : g_scope.view.links()) {
        if (!l.adapter) continue;
        if (int e = plat_link_ipv6_off(l.name.c_str()))
            std::fprintf(g_scope.out, "%sIPv6 stays on for %s (errno %d)\n", plat_journal_prefix(PLAT_LOG_WARNING),
                         l.name.c_str(), e);
    }
}

}  // namespace

int route_status_from_errno(int e) {
    if (e == 0) return ROUTE_OK;
    for (auto& m : route_errors)
        if (m.err == e) return m.status;
    return ROUTE_FUNCTION_FAILED;
}

std::unique_lock<std::mutex> route_scope_hold() { return std::unique_lock<std::mutex>(g_scope.lock); }

int route_create(const MIB_IPFORWARDROW* row, long caller_uid, std::string* why) {
    std::string ignored;
    std::lock_guard<std::mutex> hold(g_scope.lock);
    plat_route4 r;
    if (int st = to_new_route(row, caller_uid, &r, why ? why : &ignored)) return st;
    return route_status_from_errno(plat_route_change(PLAT_ROUTE_ADD, &r));
}

int route_delete(const MIB_IPFORWARDROW* row, long caller_uid, std::string* why) {
    std::string ignored;
    std::lock_guard<std::mutex> hold(g_scope.lock);
    if (int e = fresh_view()) return route_status_from_errno(e);
    plat_route4 r;
    if (int st = to_route(row, caller_uid, &r, why ? why : &ignored)) return st;
    return route_status_from_errno(plat_route_change(PLAT_ROUTE_DELETE, &r));
}

int route_set(const MIB_IPFORWARDROW* row, long caller_uid, std::string* why) {
    std::string ignored;
    std::lock_guard<std::mutex> hold(g_scope.lock);
    plat_route4 want;
    if (int st = to_new_route(row, caller_uid, &want, why ? why : &ignored)) return st;
    for (auto r : g_scope.view.routes()) {
        if (r.dest != want.dest || r.prefix != want.prefix || r.gateway != want.gateway ||
            r.ifindex != want.ifindex || r.protocol != ROUTE_PROTOCOL)
            continue;
        if (r.metric == want.metric) return ROUTE_OK;
        if (int e = plat_route_change(PLAT_ROUTE_DELETE, &r)) return route_status_from_errno(e);
        int e = plat_route_change(PLAT_ROUTE_ADD, &want);
        if (e) plat_route_change(PLAT_ROUTE_ADD, &r);  // put the old one back
        return route_status_from_errno(e);
    }
    return ROUTE_NOT_FOUND;
}

int route_address_check(int ifindex, uint32_t address, int prefix, std::string* why) {
    if (int e = fresh_view()) return route_status_from_errno(e);
    // The address itself, then the subnet it brings (a /31 is one).
    route_net host = route_net_of(address, 32), subnet = route_net_of(address, prefix);
    *why = scope_refusal(host, ifindex, ifindex);
    if (why->empty() && prefix < 32) *why = scope_refusal(subnet, ifindex, ifindex);
    return why->empty() ? ROUTE_OK : ROUTE_ACCESS_DENIED;
}

int route_adapter_check(long owner_uid, std::string* why) {
    if (owner_uid < 0) return ROUTE_OK;
    if (int e = fresh_view()) return route_status_from_errno(e);
    int have = 0;
    for (const auto& [index, l] : g_scope.view.links())
        if (l.adapter && l.owner == owner_uid) have++;
    if (have < ROUTE_ADAPTERS_PER_USER) return ROUTE_OK;
    return denied(why, "it has " + std::to_string(have) + " adapters already (at most " +
                           std::to_string(ROUTE_ADAPTERS_PER_USER) + ")");
}

int route_servers_set(long uid, const std::vector<uint32_t>& reported, FILE* out) {
    if (reported.size() > ROUTE_SERVERS_MAX) return ROUTE_INVALID_PARAMETER;
    // A server on a reserved network (loopback) can never be routed anyway.
    std::vector<uint32_t> servers;
    for (uint32_t a : reported)
        if (route_scope_reserved({a, 32}).empty()) servers.push_back(a);
    std::lock_guard<std::mutex> hold(g_scope.lock);
    if (servers.empty()) g_scope.servers.erase(uid);
    else g_scope.servers[uid] = servers;
    std::string list;
    for (uint32_t a : servers) list += (list.empty() ? "" : ", ") + route_addr_text(a);
    std::fprintf(out, "Keystead server addresses in use for uid %ld: %s\n", uid, list.empty() ? "none" : list.c_str());
    std::fflush(out);
    if (fresh_view() == 0 && !servers.empty())
        withdraw(out, "a Keystead server address in use",
                 [&](route_net n, int) { return route_scope_way_out(n, {}, servers); });
    return ROUTE_OK;
}

void route_watch_start(FILE* out) {
    std::lock_guard<std::mutex> hold(g_scope.lock);
    if (g_scope.watcher.joinable()) return;
    g_scope.out = out;
    g_scope.stop = plat_event_create(true, false);
    g_scope.heard = plat_event_create(false, false);
    if (fresh_view() == 0) adapters_ipv6_off();
    g_scope.watcher = std::thread(watch_loop);
}

void route_watch_stop() {
    if (g_scope.watcher.joinable()) {
        plat_event_set(g_scope.stop);
        g_scope.watcher.join();
        plat_handle_close(g_scope.stop);
        g_scope.stop = PLAT_INVALID_HANDLE;
        std::lock_guard<std::mutex> hold(g_scope.lock);
        plat_handle_close(g_scope.heard);
        g_scope.heard = PLAT_INVALID_HANDLE;
    }
    std::lock_guard<std::mutex> hold(g_scope.lock);
    g_scope.view.reset();
}
