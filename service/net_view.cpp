/*
 * Keeps an in-memory copy of the host's links, IPv4 addresses and kept routes, loaded once from
 * netlink and then updated from a watch socket's change messages. From it, it answers which
 * connected network or route covers a given network for a user. Routes are bucketed by network
 * key, addresses map each network to link indexes, and each user table's counted routes feed a
 * net_budget trie that tracks how many addresses those networks cover. refresh loads on first use
 * or after an error, else applies queued changes. connected_changed_ is raised by link, address
 * and connected-route changes until take_connected_changed reads it.
 */
#include "service/net_view.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>

#include "service/adapter.h"
#include "service/rpc/route_row.h"

namespace {

// The limited broadcast address, 255.255.255.255.
constexpr uint32_t ALL_ONES = 0xffffffffu;

// Addresses in a network: /24 gives 256, and /0 gives 2^32, which needs 64 bits.
uint64_t size_of(int prefix) { return uint64_t(1) << (32 - prefix); }
uint64_t first_of(route_net n) { return ntohl(n.addr); }
uint64_t key_of(route_net n) { return uint64_t(n.prefix) << 32 | first_of(n); }
// A prefix length a route can have (the tree's depth).
bool valid(route_net n) { return n.prefix >= 0 && n.prefix <= 32; }
// The address bit that leads from n's node at depth to the next one.
int bit_at(route_net n, int depth) { return (ntohl(n.addr) >> (31 - depth)) & 1; }
route_net net_of(const plat_route4& r) { return route_net_of(r.dest, r.prefix); }

// protocol is not compared, so routes differing only in it count as the same.
bool same_route(const plat_route4& a, const plat_route4& b) {
    return a.dest == b.dest && a.prefix == b.prefix && a.gateway == b.gateway && a.ifindex == b.ifindex &&
           a.metric == b.metric && a.table == b.table && a.type == b.type;
}

bool same_addr(const plat_link_addr4& a, const plat_link_addr4& b) {
    return a.index == b.index && a.addr.addr == b.addr.addr && a.addr.prefix == b.addr.prefix;
}

bool limited_broadcast(const plat_route4& r) { return r.dest == ALL_ONES && r.prefix == 32; }

// The routes of a user's table that its budget counts.
bool counted(const plat_route4& r) {
    return route_table_user(r.table) >= 0 && r.type == PLAT_ROUTE_UNICAST && !limited_broadcast(r);
}

}  // namespace

// True only when the node for exactly n exists and holds a route; a network merely covered by a
// wider one gives false.
bool net_budget::has(route_net n) const {
    uint32_t path[PATH_NODES];
    return valid(n) && walk(n, path) == n.prefix + 1 && nodes_[path[n.prefix]].routes > 0;
}

uint64_t net_budget::extra(route_net n) const {
    if (!valid(n)) return 0;
    uint32_t path[PATH_NODES];
    int found = walk(n, path);
    for (int d = 0; d < found; d++)
        if (nodes_[path[d]].routes) return 0;  // inside a network covered already
    if (found != n.prefix + 1) return size_of(n.prefix);
    return size_of(n.prefix) - nodes_[path[n.prefix]].covered;
}

// Repeated adds of one network only raise its route count. Only the first one counts a network and
// recomputes coverage up the path, so each add needs a matching remove.
void net_budget::add(route_net n) {
    if (!valid(n)) return;
    uint32_t path[PATH_NODES];
    make_path(n, path);
    if (nodes_[path[n.prefix]].routes++ > 0) return;
    count_++;
    settle(path, n.prefix);
}

// A network not in the trie, or with no routes, is ignored. Only the removal of its last route
// uncounts it.
void net_budget::remove(route_net n) {
    uint32_t path[PATH_NODES];
    if (!valid(n) || walk(n, path) != n.prefix + 1) return;
    node& gone = nodes_[path[n.prefix]];
    if (gone.routes == 0 || --gone.routes > 0) return;
    count_--;
    // The nodes that lead to no network any longer go with it.
    int d = n.prefix;
    // Walks up from n, freeing each node left with no routes and no children, and stops at the
    // root. Coverage is then recomputed from the deepest node that stays.
    for (; d > 0; d--) {
        const node& x = nodes_[path[d]];
        if (x.routes || x.child[0] || x.child[1]) break;
        free_.push_back(path[d]);
        nodes_[path[d - 1]].child[bit_at(n, d - 1)] = 0;
    }
    settle(path, d);
}

// Returns how many path entries it filled, one more than the depth reached. That equals n.prefix +
// 1 only when n's own node exists, and is 0 for an empty trie.
int net_budget::walk(route_net n, uint32_t* path) const {
    if (nodes_.empty()) return 0;
    path[0] = ROOT;
    int d = 0;
    for (; d < n.prefix; d++) {
        uint32_t c = nodes_[path[d]].child[bit_at(n, d)];
        if (!c) break;
        path[d + 1] = c;
    }
    return d + 1;
}

// Creates the root on first use and any missing node down to depth n.prefix, so path is always
// full afterwards.
void net_budget::make_path(route_net n, uint32_t* path) {
    if (nodes_.empty()) nodes_.emplace_back();
    path[0] = ROOT;
    for (int d = 0; d < n.prefix; d++) {
        uint32_t c = nodes_[path[d]].child[bit_at(n, d)];
        if (!c) {
            c = new_node();
            nodes_[path[d]].child[bit_at(n, d)] = c;
        }
        path[d + 1] = c;
    }
}

// A child index of 0 means no child. Freed indexes are reused after being reset, else a node is
// appended.
uint32_t net_budget::new_node() {
    if (free_.empty()) {
        nodes_.emplace_back();
        return static_cast<uint32_t>(nodes_.size() - 1);
    }
    uint32_t i = free_.back();
    free_.pop_back();
    nodes_[i] = node{};
    return i;
}

// A node with routes covers its whole network whatever lies below it. Any other node covers the
// sum of its two children, recomputed from depth up to the root.
void net_budget::settle(const uint32_t* path, int depth) {
    for (int d = depth; d >= 0; d--) {
        node& x = nodes_[path[d]];
        x.covered = x.routes ? size_of(d) : covered_by(x.child[0]) + covered_by(x.child[1]);
    }
}

net_view::~net_view() { plat_net_watch_close(fd_); }

// Also forgets the ignored ports and marks the view unloaded, so the next refresh reads everything
// on a new socket. connected_changed_ is raised so that watchers re-check.
void net_view::reset() {
    plat_net_watch_close(fd_);
    fd_ = -1;
    loaded_ = false;
    connected_changed_ = true;
    ignored_ports_.clear();
    links_.clear();
    addrs_.clear();
    routes_.clear();
    addr_nets_.clear();
    budgets_.clear();
}

// Uses the same adapter test as adapter.cpp. Any negative made_for, including no-one, becomes
// owner -1, while recorded only tells whether anything was recorded. Replaces any earlier entry
// for the index.
void net_view::put_link(const plat_link_info& l) {
    view_link v;
    v.index = l.index;
    v.name = l.name;
    v.alias = l.alias;
    v.up = l.up;
    fl_guid guid;
    v.adapter = l.tap && adapter_guid_of_ifname(l.name.c_str(), &guid);
    v.recorded = l.made_for != PLAT_OWNER_UNRECORDED;
    v.owner = l.made_for >= 0 ? l.made_for : -1;
    v.tun_owner = l.owner;
    v.tun_group = l.group;
    links_[l.index] = std::move(v);
}

// Keeps unicast routes of the main table, throw routes of the local table that the scope itself
// made, and every route of a user table.
bool net_view::kept(const plat_route4& r) const {
    if (r.table == PLAT_TABLE_MAIN) return r.type == PLAT_ROUTE_UNICAST;
    if (r.table == PLAT_TABLE_LOCAL) return r.type == PLAT_ROUTE_THROW && r.protocol == ROUTE_SCOPE_PROTOCOL;
    return route_table_user(r.table) >= 0;
}

// An identical route is removed first, so hearing the same route twice leaves one copy. The budget
// changes only when presence actually flips, that is when had differs from add.
void net_view::index_route(const plat_route4& r, bool add) {
    auto& here = routes_[key_of(net_of(r))];
    auto same = std::find_if(here.begin(), here.end(), [&](const plat_route4& h) { return same_route(h, r); });
    bool had = same != here.end();
    if (had) here.erase(same);
    if (add) here.push_back(r);
    // Empty buckets are erased so routes_of returns null for them.
    if (here.empty()) routes_.erase(key_of(net_of(r)));
    if (!counted(r) || had == add) return;
    net_budget& b = budgets_[route_table_user(r.table)];
    if (add) b.add(net_of(r));
    else b.remove(net_of(r));
}

// Holds one index per address, so a link with two addresses on one network is listed twice, and a
// removal drops one of them.
void net_view::index_addr(const plat_link_addr4& a, bool add) {
    uint64_t key = key_of(route_net_of(a.addr.addr, a.addr.prefix));
    auto& links = addr_nets_[key];
    if (add) links.push_back(a.index);
    else if (auto it = std::find(links.begin(), links.end(), a.index); it != links.end()) links.erase(it);
    if (links.empty()) addr_nets_.erase(key);
}

// IPv4 takes a link's routes away when it goes down or goes, or loses its
// last address, without announcing each.
void net_view::drop_routes_of(int index) {
    // Collected first because index_route changes routes_ while each_route walks it.
    std::vector<plat_route4> gone;
    each_route([&](const plat_route4& r) {
        if (r.ifindex == index) gone.push_back(r);
    });
    for (const auto& r : gone) index_route(r, false);
}

int net_view::load() {
    // Listening first: a change made while the tables are read is heard too
    // (taking it in twice changes nothing).
    if (fd_ < 0) {
        if (int e = plat_net_watch_open(&fd_)) return e;
        // A new socket is told the ignored ports again.
        if (!ignored_ports_.empty()) plat_net_watch_ignore(fd_, ignored_ports_);
    }
    std::vector<plat_link_info> links;
    std::vector<plat_route4> routes;
    if (int e = plat_link_list(&links)) return e;
    if (int e = plat_addr_list_all(&addrs_)) return e;
    if (int e = plat_route_list_all(&routes)) return e;
    links_.clear();
    routes_.clear();
    addr_nets_.clear();
    // Budgets are rebuilt from the routes that follow.
    budgets_.clear();
    for (const auto& l : links) put_link(l);
    for (const auto& a : addrs_) index_addr(a, true);
    for (const auto& r : routes)
        if (kept(r)) index_route(r, true);
    loaded_ = true;
    connected_changed_ = true;
    return 0;
}

void net_view::apply(const plat_net_change& c) {
    switch (c.kind) {
    case plat_net_change::LINK:
        // A link that comes, goes or changes hands is news to the watch too.
        connected_changed_ = true;
        // The link's routes go before the link itself, whether it was removed or only went down.
        if (c.removed || !c.link.up) drop_routes_of(c.link.index);
        if (c.removed) {
            links_.erase(c.link.index);
            std::vector<plat_link_addr4> gone;
            for (const auto& a : addrs_)
                if (a.index == c.link.index) gone.push_back(a);
            for (const auto& a : gone) index_addr(a, false);
            std::erase_if(addrs_, [&](const plat_link_addr4& a) { return a.index == c.link.index; });
        } else {
            put_link(c.link);
        }
        break;
    case plat_net_change::ADDR: {
        // An address heard again replaces its old entry instead of being indexed twice.
        bool had = std::find_if(addrs_.begin(), addrs_.end(),
                                [&](const plat_link_addr4& a) { return same_addr(a, c.addr); }) != addrs_.end();
        std::erase_if(addrs_, [&](const plat_link_addr4& a) { return same_addr(a, c.addr); });
        if (had) index_addr(c.addr, false);
        if (!c.removed) {
            addrs_.push_back(c.addr);
            index_addr(c.addr, true);
        } else if (std::none_of(addrs_.begin(), addrs_.end(),
                                [&](const plat_link_addr4& a) { return a.index == c.addr.index; })) {
            // Only removing a link's last address drops its routes.
            drop_routes_of(c.addr.index);
        }
        connected_changed_ = true;
        break;
    }
    case plat_net_change::ROUTE:
        if (!kept(c.route)) break;
        index_route(c.route, !c.removed);
        // Only a connected route (no gateway) in the main table touches the connected networks.
        if (!c.route.gateway && c.route.table == PLAT_TABLE_MAIN) connected_changed_ = true;
        break;
    }
}

int net_view::refresh() {
    if (!loaded_) return load();
    int e = plat_net_watch_read(fd_, [this](const plat_net_change& c) { apply(c); });
    // An overflowed queue means changes were lost, so everything is reloaded at once.
    if (e == ENOBUFS) {
        // What is still queued predates the fresh read: a new socket.
        plat_net_watch_close(fd_);
        fd_ = -1;
        return load();
    }
    if (e) {
        // Read everything afresh next time, on a new socket.
        plat_net_watch_close(fd_);
        fd_ = -1;
        // The error is returned now, and the next refresh calls load.
        loaded_ = false;
    }
    return e;
}

int net_view::own_changes_from_here() {
    // When no port is available the result is EIO. A port already listed is not added twice.
    // Without an open socket the port is kept, and load applies it later.
    uint32_t port = plat_net_request_port();
    if (!port) return EIO;
    if (std::find(ignored_ports_.begin(), ignored_ports_.end(), port) != ignored_ports_.end()) return 0;
    ignored_ports_.push_back(port);
    return fd_ >= 0 ? plat_net_watch_ignore(fd_, ignored_ports_) : 0;
}

void net_view::note_route(const plat_route4& r, bool removed) {
    // Uses the same filter as heard changes.
    if (kept(r)) index_route(r, !removed);
}

bool net_view::take_connected_changed() {
    bool was = connected_changed_;
    connected_changed_ = false;
    return was;
}

const view_link* net_view::link(int index) const {
    auto it = links_.find(index);
    return it == links_.end() ? nullptr : &it->second;
}

void net_view::each_route(const std::function<void(const plat_route4&)>& fn) const {
    for (const auto& [key, routes] : routes_)
        for (const auto& r : routes) fn(r);
}

const std::vector<plat_route4>* net_view::routes_of(route_net n) const {
    auto it = routes_.find(key_of(n));
    return it == routes_.end() ? nullptr : &it->second;
}

// Whether an address of that link counts among the connected networks of
// uid: a link of the host's own, or one of uid's own adapters.
bool net_view::sees(int ifindex, int64_t uid) const {
    const view_link* l = link(ifindex);
    // An unknown link counts as the host's own. An adapter counts only for its recorded owner,
    // never for a negative uid.
    return !l || !l->adapter || (uid >= 0 && l->owner == uid);
}

bool net_view::connected_holding(route_net n, int64_t uid, int except, route_net* holder) const {
    for (int p = ROUTE_SCOPE_MIN_PREFIX; p <= n.prefix; p++) {
        route_net net = route_net_of(n.addr, p);
        uint64_t key = key_of(net);
        if (auto it = addr_nets_.find(key); it != addr_nets_.end())
            for (int index : it->second)
                if (index != except && sees(index, uid)) {
                    *holder = net;
                    return true;
                }
        if (auto it = routes_.find(key); it != routes_.end())
            for (const auto& r : it->second)
                if (r.table == PLAT_TABLE_MAIN && !r.gateway && r.ifindex != except &&
                    r.protocol != ROUTE_SCOPE_PROTOCOL) {
                    *holder = net;
                    return true;
                }
    }
    return false;
}

// Looks in the main table and the uid's own table (main only for a negative uid), widest network
// first. The pointer points into routes_ and stays valid only until the next change.
const plat_route4* net_view::route_holding(route_net n, int64_t uid, int except) const {
    uint32_t own = uid >= 0 ? route_user_table(uid) : PLAT_TABLE_MAIN;
    for (int p = ROUTE_SCOPE_MIN_PREFIX; p <= n.prefix; p++) {
        auto it = routes_.find(key_of(route_net_of(n.addr, p)));
        if (it == routes_.end()) continue;
        for (const auto& r : it->second)
            if ((r.table == PLAT_TABLE_MAIN || r.table == own) && r.type == PLAT_ROUTE_UNICAST && r.ifindex != except &&
                !limited_broadcast(r))
                return &r;
    }
    return nullptr;
}
