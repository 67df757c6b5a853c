#include "service/route.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <thread>

#include "platform/local_socket.h"
#include "platform/packet_filter.h"
#include "platform/resolver.h"
#include "platform/wait.h"
#include "service/adapter.h"
#include "service/net_view.h"
#include "service/tray_hold.h"
#include "service/user_rules.h"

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
constexpr int BROADCAST_MAX_PREFIX = 30;  // a /31 and a /32 have no network or broadcast address

// Prefix length of a contiguous mask (network order), or -1.
int prefix_of(uint32_t mask_net) {
    uint32_t m = ntohl(mask_net);
    int n = __builtin_popcount(m);
    uint32_t expect = n ? ~0u << (32 - n) : 0;
    return m == expect ? n : -1;
}

bool limited_broadcast(const plat_route4& r) { return r.dest == ALL_ONES && r.prefix == 32; }
uint32_t broadcast_of(route_net n) { return n.addr | htonl(n.prefix ? ~0u >> n.prefix : ALL_ONES); }
// Whether two networks share an address: then one holds the other.
bool overlaps(route_net a, route_net b) {
    return a.prefix <= b.prefix ? route_scope_covers(a, b.addr) : route_scope_covers(b, a.addr);
}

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
    // What the packet filter guards now, as last put in place.
    plat_guard guarded;
    bool guard_known = false;
    std::string guard_failure;  // the last failure logged, so that it is logged once
};
scope_state g_scope;

int denied(std::string* why, const std::string& cause) {
    *why = cause;
    return ROUTE_ACCESS_DENIED;
}

// The copy brought up to date; with the lock held. A copy read afresh
// brings the rules as they are with it.
int fresh_view() {
    bool was_loaded = g_scope.view.loaded();
    int e = g_scope.view.refresh();
    if (!was_loaded && e == 0) user_rules_load();
    // A change of the host's networks read here (by a caller's check, or
    // during a withdrawal) no longer wakes the watch through its socket.
    if (g_scope.view.connected_changed_pending() && g_scope.heard != PLAT_INVALID_HANDLE)
        plat_event_set(g_scope.heard);
    return e;
}

// One route change of the service's, taken into the copy at once (its
// announcement never reaches the watch). 0 or an errno value.
int change_route(plat_route_op op, const plat_route4& r) {
    g_scope.view.own_changes_from_here();
    int e = plat_route_change(op, &r);
    if (e == 0) g_scope.view.note_route(r, op == PLAT_ROUTE_DELETE);
    return e;
}

std::string link_name(int index) {
    const view_link* l = g_scope.view.link(index);
    return l ? l->name : "interface " + std::to_string(index);
}

// The table routes through an adapter go to: its user's, or the main table
// for an adapter made for no user.
uint32_t table_of(const view_link& l) { return l.owner >= 0 ? route_user_table(l.owner) : PLAT_TABLE_MAIN; }

// The scope of a network to go into one of our adapters (the lock held, the
// copy fresh): the first cause that refuses it, or empty. skip_subnet_of:
// an interface whose address's subnet is being replaced, so not counted.
std::string scope_refusal(route_net n, int ifindex, int skip_subnet_of) {
    const view_link* l = g_scope.view.link(ifindex);
    int64_t owner = l ? l->owner : -1;
    std::string why = route_scope_reserved(n);
    route_net holder;
    if (why.empty() && g_scope.view.connected_holding(n, owner, ifindex, &holder))
        why = "inside the connected network " + route_net_text(holder);
    if (why.empty())
        if (const plat_route4* r = g_scope.view.route_holding(n, owner, ifindex))
            why = "it lies inside " + route_net_text(route_net_of(r->dest, r->prefix)) + ", routed through " +
                  link_name(r->ifindex);
    if (why.empty()) {
        auto it = g_scope.servers.find(owner);
        why = route_scope_way_out(n, plat_resolver_addresses(),
                                  it == g_scope.servers.end() ? std::vector<uint32_t>{} : it->second);
    }
    if (!why.empty() || owner < 0) return why;
    net_budget& budget = g_scope.view.budget(owner);
    if (budget.has(n)) return {};
    // The subnets of the address being replaced leave as the new one comes.
    net_budget without;
    net_budget* b = &budget;
    if (skip_subnet_of) {
        std::set<uint64_t> replaced;
        for (const auto& a : g_scope.view.addrs())
            if (a.index == skip_subnet_of) replaced.insert(uint64_t(a.addr.prefix) << 32 | ntohl(a.addr.addr));
        g_scope.view.each_route([&](const plat_route4& r) {
            bool subnet = r.ifindex == skip_subnet_of && r.source &&
                          replaced.count(uint64_t(r.prefix) << 32 | ntohl(r.source));
            if (route_table_user(r.table) == owner && r.type == PLAT_ROUTE_UNICAST && !limited_broadcast(r) && !subnet)
                without.add(route_net_of(r.dest, r.prefix));
        });
        b = &without;
    }
    std::string holder_text = "the adapters of uid " + std::to_string(owner);
    if (b->count() >= ROUTE_SCOPE_COUNT_MAX)
        return std::to_string(b->count()) + " networks are routed into " + holder_text + " already (at most " +
               std::to_string(ROUTE_SCOPE_COUNT_MAX) + ")";
    uint64_t space = b->space() + b->extra(n);
    if (space > ROUTE_SCOPE_SPACE_MAX)
        return "it would route " + std::to_string(space) + " addresses into " + holder_text + " (at most " +
               std::to_string(ROUTE_SCOPE_SPACE_MAX) + ")";
    return {};
}

// What an adapter's network must keep clear of, in either direction (the
// lock held, the copy fresh): an address of any other link (another user's
// adapter's too) inside it, its network and broadcast addresses included
// (the throws that hide them would take them from everyone); a connected
// network of the host (an address's subnet on a link not an adapter, an
// on-link route of the main table) that overlaps it. Empty, or the cause.
std::string overlap_refusal(route_net net, int ifindex) {
    for (const auto& a : g_scope.view.addrs()) {
        if (a.index == ifindex) continue;
        if (route_scope_covers(net, a.addr.addr))
            return "it holds " + route_addr_text(a.addr.addr) + ", an address of " + link_name(a.index);
        const view_link* l = g_scope.view.link(a.index);
        route_net theirs = route_net_of(a.addr.addr, a.addr.prefix);
        if (!(l && l->adapter) && overlaps(theirs, net))
            return "it overlaps the connected network " + route_net_text(theirs) + " of " + link_name(a.index);
    }
    std::string why;
    g_scope.view.each_route([&](const plat_route4& r) {
        route_net theirs = route_net_of(r.dest, r.prefix);
        if (why.empty() && r.table == PLAT_TABLE_MAIN && r.type == PLAT_ROUTE_UNICAST && !r.gateway &&
            r.ifindex != ifindex && r.protocol != ROUTE_PROTOCOL && !limited_broadcast(r) && overlaps(theirs, net))
            why = "it overlaps the network " + route_net_text(theirs) + " on " + link_name(r.ifindex);
    });
    return why;
}

// The limited broadcast as the adapter's own direct route: the tray's
// broadcast redirect, on one adapter of the table.
std::string broadcast_refusal(const plat_route4& r) {
    const auto* here = g_scope.view.routes_of({ALL_ONES, 32});
    if (here)
        for (const auto& have : *here)
            if (have.table == r.table && have.ifindex != r.ifindex && have.type == PLAT_ROUTE_UNICAST)
                return "the limited broadcast is redirected into " + link_name(have.ifindex) + " already";
    return {};
}

// The budget counts networks: routes to one network (other metrics, other
// next hops) are bounded too, so that a table never holds more than
// ROUTE_SAME_NETWORK_MAX times the networks it may route (the lock held, the
// copy fresh). Empty, or the cause.
std::string alike_refusal(const plat_route4& r) {
    const auto* here = g_scope.view.routes_of({r.dest, r.prefix});
    size_t alike = 0;
    if (here)
        for (const auto& have : *here)
            if (have.table == r.table && have.type == PLAT_ROUTE_UNICAST) alike++;
    if (alike < ROUTE_SAME_NETWORK_MAX) return {};
    return std::to_string(alike) + " routes to " + route_net_text({r.dest, r.prefix}) + " are made already (at most " +
           std::to_string(ROUTE_SAME_NETWORK_MAX) + ")";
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
    if (!link->adapter || !link->recorded) return denied(why, "not an adapter of ours");
    if (caller_uid >= 0 && link->owner != caller_uid) return denied(why, "another user's adapter");
    *out = plat_route4{row->dwForwardDest, static_cast<uint8_t>(prefix), via ? row->dwForwardNextHop : 0u, index,
                       row->dwForwardMetric1, ROUTE_PROTOCOL};
    out->table = table_of(*link);
    return ROUTE_OK;
}

// The rules a user's table needs before anything goes into it.
int rules_for(const view_link& l) {
    if (l.owner < 0) return 0;
    if (int e = user_rules_ensure(l.owner)) return e;
    return user_rules_adapter(l.name, l.owner);
}

// Checks the row, then the scope of a route to make. 0 or a status.
int to_new_route(const MIB_IPFORWARDROW* row, long caller_uid, plat_route4* out, std::string* why) {
    if (int e = fresh_view()) return route_status_from_errno(e);
    if (int st = to_route(row, caller_uid, out, why)) return st;
    bool redirect = limited_broadcast(*out) && !out->gateway;
    *why = redirect ? broadcast_refusal(*out) : scope_refusal({out->dest, out->prefix}, out->ifindex, 0);
    if (!why->empty()) return ROUTE_ACCESS_DENIED;
    return route_status_from_errno(rules_for(*g_scope.view.link(out->ifindex)));
}

// The addresses kept out of the machine-wide local table for one address of
// a user's adapter: the address and, for a subnet with room for them, its
// network and broadcast addresses (which the kernel makes local or
// broadcast for every lookup).
std::vector<uint32_t> hidden_for(const plat_link_addr4& a) {
    std::vector<uint32_t> out = {a.addr.addr};
    if (a.addr.prefix <= BROADCAST_MAX_PREFIX) {
        route_net net = route_net_of(a.addr.addr, a.addr.prefix);
        out.push_back(net.addr);
        out.push_back(broadcast_of(net));
    }
    return out;
}

plat_route4 throw_for(uint32_t addr) {
    plat_route4 t{addr, 32, 0, 0, 0, ROUTE_PROTOCOL};
    t.table = PLAT_TABLE_LOCAL;
    t.type = PLAT_ROUTE_THROW;
    return t;
}

// Throws where a user's adapter has an address, before the kernel's own
// entries; none where none has it any more (the lock held, the copy fresh).
void hide_addresses() {
    std::set<uint32_t> want;
    for (const auto& a : g_scope.view.addrs()) {
        const view_link* l = g_scope.view.link(a.index);
        if (!l || !l->adapter || l->owner < 0) continue;
        for (uint32_t h : hidden_for(a)) want.insert(h);
    }
    std::vector<plat_route4> gone;
    g_scope.view.each_route([&](const plat_route4& r) {
        if (r.table == PLAT_TABLE_LOCAL && r.type == PLAT_ROUTE_THROW && !want.erase(r.dest)) gone.push_back(r);
    });
    for (uint32_t h : want) change_route(PLAT_ROUTE_ADD_FIRST, throw_for(h));
    for (const auto& r : gone) change_route(PLAT_ROUTE_DELETE, r);
}

// The routes an address of a user's adapter brings into the user's table:
// the address itself as local, its subnet and its broadcast.
std::vector<plat_route4> own_routes_of(const plat_link_addr4& a, uint32_t table) {
    plat_route4 local{a.addr.addr, 32, 0, a.index, 0, ROUTE_PROTOCOL};
    local.table = table;
    local.type = PLAT_ROUTE_LOCAL;
    local.source = a.addr.addr;
    std::vector<plat_route4> out = {local};
    if (a.addr.prefix < 32) {
        route_net net = route_net_of(a.addr.addr, a.addr.prefix);
        plat_route4 subnet{net.addr, static_cast<uint8_t>(net.prefix), 0, a.index, 0, ROUTE_PROTOCOL};
        subnet.table = table;
        subnet.source = a.addr.addr;
        out.push_back(subnet);
        if (a.addr.prefix <= BROADCAST_MAX_PREFIX) {
            plat_route4 b{broadcast_of(net), 32, 0, a.index, 0, ROUTE_PROTOCOL};
            b.table = table;
            b.type = PLAT_ROUTE_BROADCAST;
            b.source = a.addr.addr;
            out.push_back(b);
        }
    }
    return out;
}

// Takes one address of an adapter away, with what it brought.
void drop_address(const plat_link_addr4& a) {
    const view_link* l = g_scope.view.link(a.index);
    if (l && l->owner >= 0)
        for (const auto& r : own_routes_of(a, route_user_table(l->owner))) change_route(PLAT_ROUTE_DELETE, r);
    plat_addr_change(false, a.index, a.addr);
}

void notify(FILE* out, long uid, const std::string& line) {
    std::fprintf(out, "%s%s\n", plat_journal_prefix(PLAT_LOG_WARNING), line.c_str());
    if (uid >= 0) tray_hold_notice(uid, line);
}

// Takes back routes of ours and adapter addresses that hold what the tests
// name (an address: its own test, given one), each with a log line (the lock
// held, the copy fresh). The routes an address brings go with the address.
template <typename Cause, typename AddressCause>
void withdraw(FILE* out, const char* reason, Cause cause, AddressCause address_cause) {
    std::vector<plat_route4> routes;
    std::vector<plat_link_addr4> addrs;
    g_scope.view.each_route([&](const plat_route4& r) {
        const view_link* l = g_scope.view.link(r.ifindex);
        if (!l || !l->adapter || r.protocol != ROUTE_PROTOCOL || r.type != PLAT_ROUTE_UNICAST ||
            limited_broadcast(r) || r.source || r.table == PLAT_TABLE_LOCAL)
            return;
        std::string why = cause(route_net_of(r.dest, r.prefix), *l);
        if (why.empty()) return;
        routes.push_back(r);
        notify(out, l->owner,
               std::string("withdrawn (") + reason + "): the route " + route_net_text(route_net_of(r.dest, r.prefix)) +
                   " on " + l->name + " (uid " + std::to_string(l->owner) + "): " + why);
    });
    for (const auto& a : g_scope.view.addrs()) {
        const view_link* l = g_scope.view.link(a.index);
        if (!l || !l->adapter) continue;
        std::string why = address_cause(a, *l);
        if (why.empty()) continue;
        addrs.push_back(a);
        notify(out, l->owner,
               std::string("withdrawn (") + reason + "): the address " + route_addr_text(a.addr.addr) + "/" +
                   std::to_string(a.addr.prefix) + " of " + l->name + " (uid " + std::to_string(l->owner) + "): " + why);
    }
    for (auto& r : routes) change_route(PLAT_ROUTE_DELETE, r);
    for (auto& a : addrs) drop_address(a);
    std::fflush(out);
    if (!routes.empty() || !addrs.empty()) {
        fresh_view();
        hide_addresses();
    }
}

template <typename Cause>
void withdraw(FILE* out, const char* reason, Cause cause) {
    withdraw(out, reason, cause,
             [&](const plat_link_addr4& a, const view_link& l) {
                 return cause(route_net_of(a.addr.addr, a.addr.prefix), l);
             });
}

// After a change of the host's networks: a route that now lies inside a
// connected network (as its user sees them), and an address whose network
// now overlaps what the host holds, leave the adapters.
void withdraw_inside_connected() {
    auto inside = [](route_net n, const view_link& l) {
        route_net holder;
        if (!g_scope.view.connected_holding(n, l.owner, l.index, &holder)) return std::string();
        return "inside the connected network " + route_net_text(holder);
    };
    withdraw(g_scope.out, "the host's networks changed", inside, [&](const plat_link_addr4& a, const view_link& l) {
        std::string why = inside(route_net_of(a.addr.addr, a.addr.prefix), l);
        return why.empty() && l.owner >= 0 ? overlap_refusal(route_net_of(a.addr.addr, a.addr.prefix), l.index) : why;
    });
}

// Adapters whose TAP owner or group a holder of their descriptor changed
// away from the service's record go: whoever holds the descriptor is not
// whom the adapter was made for.
void remove_given_away() {
    std::vector<view_link> gone;
    for (const auto& [index, l] : g_scope.view.links()) {
        if (!l.adapter || !l.recorded) continue;
        if (l.tun_owner != l.owner || l.tun_group != -1) gone.push_back(l);
    }
    for (const auto& l : gone) {
        std::fprintf(g_scope.out,
                     "%swithdrawn: the adapter %s '%s' (uid %lld): its TAP now belongs to uid %lld, group %lld "
                     "(changed through its descriptor)\n",
                     plat_journal_prefix(PLAT_LOG_WARNING), l.name.c_str(), l.alias.c_str(),
                     static_cast<long long>(l.owner), static_cast<long long>(l.tun_owner),
                     static_cast<long long>(l.tun_group));
        plat_link_delete(l.index);
    }
    std::fflush(g_scope.out);
}

// Only the user the service works for (the holder of the tray's place) has
// rules, for each adapter of its own; the rules of adapters that are gone,
// and of everyone else, go (the lock held, the copy fresh).
void rules_in_step() {
    long served = tray_hold_holder();
    std::set<std::string> present;
    for (const auto& [index, l] : g_scope.view.links())
        if (l.adapter && l.recorded && l.owner >= 0 && l.owner == served) {
            present.insert(l.name);
            rules_for(l);
        }
    for (const auto& name : user_rules_adapters())
        if (!present.count(name)) user_rules_adapter_drop(name);
    for (int64_t uid : user_rules_users())
        if (uid != served) user_rules_drop(uid);
}

// The packet filter guards every adapter made for a user, whoever is served
// now, and the addresses they have, and nothing else (the lock held, the
// copy fresh); the filter is given a new table only when that changed. 0, or
// an errno value with its cause.
int guard_in_step(std::string* why) {
    plat_guard want;
    for (const auto& [index, l] : g_scope.view.links())
        if (l.adapter && l.recorded && l.owner >= 0)
            want.adapters.push_back({index, static_cast<uint32_t>(l.owner), route_user_table(l.owner)});
    for (const auto& a : g_scope.view.addrs())
        if (const view_link* l = g_scope.view.link(a.index); l && l->adapter && l->recorded && l->owner >= 0)
            want.addresses.push_back({a.addr.addr, route_user_table(l->owner)});
    if (g_scope.guard_known && want == g_scope.guarded) return 0;
    if (int e = plat_filter_guard(want, why)) return e;
    g_scope.guarded = want;
    g_scope.guard_known = true;
    return 0;
}

// The same from the watch: a failure is logged once until it changes.
void guard_watched() {
    std::string why;
    if (guard_in_step(&why) == 0) why.clear();
    if (why == g_scope.guard_failure) return;
    g_scope.guard_failure = why;
    if (!why.empty())
        std::fprintf(g_scope.out, "%sthe packet filter does not guard the adapters: %s\n",
                     plat_journal_prefix(PLAT_LOG_ERR), why.c_str());
    else
        std::fprintf(g_scope.out, "the packet filter guards the adapters again\n");
    std::fflush(g_scope.out);
}

// The holder's tray tries again what was refused: a network that left may
// have taken the cause with it.
void tell_networks_changed() { tray_hold_notice(tray_hold_holder(), RPC_NOTICE_NETWORKS_CHANGED); }

void watch_loop() {
    for (;;) {
        int fd;
        {
            std::lock_guard<std::mutex> hold(g_scope.lock);
            fresh_view();
            bool changed = false;
            while (g_scope.view.take_connected_changed()) {
                changed = true;
                withdraw_inside_connected();
                remove_given_away();
                rules_in_step();
                guard_watched();
                hide_addresses();
            }
            if (changed) tell_networks_changed();
            fd = g_scope.view.watch_fd();
        }
        plat_wait_item items[3] = {{g_scope.stop, 0, 0, 0}, {g_scope.heard, 0, 0, 0}, {fd, PLAT_WAIT_READ, 0, 0}};
        // Without a socket (a failed read is retried), look again in a second.
        int n = plat_wait(items, fd >= 0 ? 3 : 2, fd >= 0 ? -1 : 1000);
        if (n < 0 || items[0].got) return;
    }
}

// An adapter's own settings: IPv6 off (the product carries IPv4 only) and
// the mark of what arrives on it counted in its reverse-path check. 0 or an
// errno value, with a log line.
int link_settings(const view_link& l) {
    int e = plat_link_ipv6_off(l.name.c_str());
    if (e) std::fprintf(g_scope.out, "%sIPv6 stays on for %s (errno %d)\n", plat_journal_prefix(PLAT_LOG_WARNING),
                        l.name.c_str(), e);
    int m = plat_link_source_mark(l.name.c_str());
    if (m) std::fprintf(g_scope.out, "%sthe reverse-path check of %s does not see its mark (errno %d)\n",
                        plat_journal_prefix(PLAT_LOG_WARNING), l.name.c_str(), m);
    return e ? e : m;
}

// At the start: every adapter's settings, adapters of an earlier version
// (no record of whom they were made for) removed, and the rules read back.
void adapters_at_start() {
    std::vector<int> legacy;
    for (const auto& [index, l] : g_scope.view.links()) {
        if (!l.adapter) continue;
        if (!l.recorded) {
            legacy.push_back(index);
            std::fprintf(g_scope.out, "%sremoved: the adapter %s '%s' carries no record of whom it was made for\n",
                         plat_journal_prefix(PLAT_LOG_WARNING), l.name.c_str(), l.alias.c_str());
            continue;
        }
        link_settings(l);
    }
    for (int index : legacy) plat_link_delete(index);
    std::fflush(g_scope.out);
    fresh_view();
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
    std::string* cause = why ? why : &ignored;
    if (int st = to_new_route(row, caller_uid, &r, cause)) return st;
    *cause = alike_refusal(r);
    if (!cause->empty()) return ROUTE_ACCESS_DENIED;
    return route_status_from_errno(change_route(PLAT_ROUTE_ADD, r));
}

int route_delete(const MIB_IPFORWARDROW* row, long caller_uid, std::string* why) {
    std::string ignored;
    std::lock_guard<std::mutex> hold(g_scope.lock);
    if (int e = fresh_view()) return route_status_from_errno(e);
    plat_route4 r;
    if (int st = to_route(row, caller_uid, &r, why ? why : &ignored)) return st;
    return route_status_from_errno(change_route(PLAT_ROUTE_DELETE, r));
}

int route_set(const MIB_IPFORWARDROW* row, long caller_uid, std::string* why) {
    std::string ignored;
    std::lock_guard<std::mutex> hold(g_scope.lock);
    plat_route4 want;
    if (int st = to_new_route(row, caller_uid, &want, why ? why : &ignored)) return st;
    const auto* here = g_scope.view.routes_of({want.dest, want.prefix});
    if (!here) return ROUTE_NOT_FOUND;
    for (auto r : *here) {
        if (r.gateway != want.gateway || r.ifindex != want.ifindex || r.table != want.table ||
            r.type != want.type || r.protocol != ROUTE_PROTOCOL)
            continue;
        if (r.metric == want.metric) return ROUTE_OK;
        if (int e = change_route(PLAT_ROUTE_DELETE, r)) return route_status_from_errno(e);
        int e = change_route(PLAT_ROUTE_ADD, want);
        if (e) change_route(PLAT_ROUTE_ADD, r);  // put the old one back
        return route_status_from_errno(e);
    }
    return ROUTE_NOT_FOUND;
}

int route_adapter_check(long owner_uid, std::string* why) {
    if (owner_uid < 0) return ROUTE_OK;
    if (owner_uid > ROUTE_USER_UID_MAX) return denied(why, "its uid is beyond the range of per-user tables");
    if (int e = fresh_view()) return route_status_from_errno(e);
    int have = 0;
    for (const auto& [index, l] : g_scope.view.links())
        if (l.adapter && l.owner == owner_uid) have++;
    if (have < ROUTE_ADAPTERS_PER_USER) return ROUTE_OK;
    return denied(why, "it has " + std::to_string(have) + " adapters already (at most " +
                           std::to_string(ROUTE_ADAPTERS_PER_USER) + ")");
}

int route_adapter_made(int ifindex, long owner_uid, std::string* why) {
    if (int e = fresh_view()) return route_status_from_errno(e);
    const view_link* l = g_scope.view.link(ifindex);
    if (!l) return ROUTE_NOT_FOUND;
    if (owner_uid < 0) return ROUTE_OK;
    link_settings(*l);
    if (int e = rules_for(*l)) return route_status_from_errno(e);
    // Guarded before anything can use it.
    return route_status_from_errno(guard_in_step(why));
}

int route_address_set(int ifindex, uint32_t address, int prefix, std::string* why) {
    if (int e = fresh_view()) return route_status_from_errno(e);
    const view_link* l = g_scope.view.link(ifindex);
    if (!l || !l->adapter) return ROUTE_NOT_FOUND;
    // The address itself, then the subnet it brings (a /31 is one).
    route_net host = route_net_of(address, 32), subnet = route_net_of(address, prefix);
    *why = scope_refusal(host, ifindex, ifindex);
    if (why->empty() && prefix < 32) *why = scope_refusal(subnet, ifindex, ifindex);
    if (why->empty() && l->owner >= 0) *why = overlap_refusal(subnet, ifindex);
    if (!why->empty()) return ROUTE_ACCESS_DENIED;
    plat_link_addr4 want{ifindex, {address, static_cast<uint8_t>(prefix)}};
    std::vector<plat_link_addr4> old;
    for (const auto& a : g_scope.view.addrs())
        if (a.index == ifindex && !(a.addr.addr == address && a.addr.prefix == prefix)) old.push_back(a);
    int64_t owner = l->owner;
    if (owner >= 0) {
        if (int e = rules_for(*l)) return route_status_from_errno(e);
        // Hidden from every lookup before the kernel makes them local.
        for (uint32_t h : hidden_for(want)) {
            int e = change_route(PLAT_ROUTE_ADD_FIRST, throw_for(h));
            if (e && e != EEXIST) return route_status_from_errno(e);
        }
    }
    // The others go first: an address added beside one of the same subnet
    // would be its secondary and go with it.
    for (const auto& a : old) drop_address(a);
    int e = plat_addr_change(true, ifindex, want.addr, owner >= 0);
    if (e == 0 && owner >= 0)
        for (const auto& r : own_routes_of(want, route_user_table(owner))) {
            int made = change_route(PLAT_ROUTE_ADD, r);
            if (made && made != EEXIST) e = made;
        }
    fresh_view();
    hide_addresses();
    guard_watched();
    return route_status_from_errno(e);
}

int route_servers_set(long uid, const std::vector<uint32_t>& reported, FILE* out) {
    if (reported.size() > ROUTE_SERVERS_MAX) return ROUTE_INVALID_PARAMETER;
    // A server on a reserved network (loopback) can never be routed anyway.
    std::vector<uint32_t> servers;
    for (uint32_t a : reported)
        if (route_scope_reserved({a, 32}).empty()) servers.push_back(a);
    std::lock_guard<std::mutex> hold(g_scope.lock);
    auto before = g_scope.servers.find(uid);
    bool changed = before == g_scope.servers.end() ? !servers.empty() : before->second != servers;
    if (servers.empty()) g_scope.servers.erase(uid);
    else g_scope.servers[uid] = servers;
    if (!changed) return ROUTE_OK;
    std::string list;
    for (uint32_t a : servers) list += (list.empty() ? "" : ", ") + route_addr_text(a);
    std::fprintf(out, "Keystead server addresses in use for uid %ld: %s\n", uid, list.empty() ? "none" : list.c_str());
    std::fflush(out);
    // Only the reporter's own routes and addresses: a report about servers
    // protects the reporter's way out, and touches nobody else's.
    if (fresh_view() == 0 && !servers.empty())
        withdraw(out, "a Keystead server address in use", [&](route_net n, const view_link& l) {
            return l.owner == uid ? route_scope_way_out(n, {}, servers) : std::string();
        });
    return ROUTE_OK;
}

void route_user_withdraw(long uid, const std::string& keep, FILE* out) {
    std::lock_guard<std::mutex> hold(g_scope.lock);
    if (fresh_view() != 0 || uid < 0) return;
    // Counted before the addresses go, which take their subnets' routes.
    uint32_t table = route_user_table(uid);
    size_t routes = 0;
    g_scope.view.each_route([&](const plat_route4& r) {
        if (r.table == table && r.type == PLAT_ROUTE_UNICAST && !r.source) routes++;
    });
    std::vector<view_link> adapters;
    for (const auto& [index, l] : g_scope.view.links())
        if (l.adapter && l.recorded && l.owner == uid) adapters.push_back(l);
    int kept_addresses = 0, removed = 0;
    for (const auto& l : adapters) {
        if (l.alias == keep) {
            for (const auto& a : g_scope.view.addrs())
                if (a.index == l.index) {
                    drop_address(a);
                    kept_addresses++;
                }
            continue;
        }
        plat_link_delete(l.index);
        removed++;
    }
    fresh_view();
    // Whatever is left in the user's table: the routes of the kept adapter.
    std::vector<plat_route4> left;
    g_scope.view.each_route([&](const plat_route4& r) {
        if (r.table == table) left.push_back(r);
    });
    for (const auto& r : left) change_route(PLAT_ROUTE_DELETE, r);
    user_rules_drop(uid);
    g_scope.servers.erase(uid);
    fresh_view();
    rules_in_step();
    guard_watched();
    hide_addresses();
    std::fprintf(out,
                 "withdrawn for uid %ld: %zu routes, %d addresses, %d adapters and its routing rules (its adapter "
                 "'%s' stays, without address, guarded by the packet filter)\n",
                 uid, routes, kept_addresses, removed, plat_journal_text(keep).c_str());
    std::fflush(out);
}

std::vector<long> route_users_with_state() {
    std::lock_guard<std::mutex> hold(g_scope.lock);
    std::set<long> users;
    if (fresh_view() != 0) return {};
    for (int64_t uid : user_rules_users()) users.insert(static_cast<long>(uid));
    for (const auto& a : g_scope.view.addrs())
        if (const view_link* l = g_scope.view.link(a.index); l && l->adapter && l->owner >= 0)
            users.insert(static_cast<long>(l->owner));
    g_scope.view.each_route([&](const plat_route4& r) {
        if (int64_t uid = route_table_user(r.table); uid >= 0) users.insert(static_cast<long>(uid));
    });
    return {users.begin(), users.end()};
}

std::string route_device_refusal(uint32_t addr) {
    std::lock_guard<std::mutex> hold(g_scope.lock);
    if (int e = fresh_view()) return "the tables could not be read (errno " + std::to_string(e) + ")";
    route_net device = route_net_of(addr, 32);
    std::string why = route_scope_reserved(device);
    route_net holder;
    if (why.empty() && g_scope.view.connected_holding(device, -1, 0, &holder))
        why = "inside the connected network " + route_net_text(holder);
    if (why.empty())
        for (const auto& a : g_scope.view.addrs())
            if (a.addr.addr == addr) why = "an address of " + link_name(a.index);
    return why;
}

void route_watch_start(FILE* out) {
    std::lock_guard<std::mutex> hold(g_scope.lock);
    if (g_scope.watcher.joinable()) return;
    g_scope.out = out;
    g_scope.stop = plat_event_create(true, false);
    g_scope.heard = plat_event_create(false, false);
    if (fresh_view() == 0) {
        adapters_at_start();
        rules_in_step();
        guard_watched();
        hide_addresses();
    }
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
