// The namespace's links, IPv4 addresses and the IPv4 routes that matter to
// the route scope (the main table's unicast routes, every route of the
// users' own tables, the service's throws in the local table) as the service
// knows them: read once, then kept from the kernel's announcements
// (platform/netlink.h) and from the service's own route changes, which it
// notes itself (their announcements never reach it).
//
// Routes and addresses are indexed by network, so a question about a
// network walks its prefixes (at most 25 of them), never the tables: a check
// costs the same whatever their size. Each user's table keeps the budget of
// what it routes.
//
// Not locked: its owner (the route scope, service/route.h) holds one lock
// around every use.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/route_scope.h"
#include "platform/netlink.h"

struct view_link {
    int index = 0;
    std::string name, alias;
    bool up = false;
    bool adapter = false;   // a TAP adapter of ours (by its name)
    bool recorded = false;  // it carries the service's record of whom it was made for
    int64_t owner = -1;     // whom it was made for (the record), -1 no one
    int64_t tun_owner = -1, tun_group = -1;  // as the kernel has them now
};

// What one user's table routes: the distinct networks and the addresses they
// cover, overlaps counted once. Networks nest or are apart, so they are kept
// as a tree of prefixes in which each node knows how many of its addresses
// are covered: a network that comes or goes changes only the nodes on its
// path (at most 33), and every question walks one path, whatever the table
// holds.
class net_budget {
  public:
    size_t count() const { return count_; }
    uint64_t space() const { return nodes_.empty() ? 0 : nodes_[ROOT].covered; }
    bool has(route_net n) const;
    // The addresses n adds to what is covered.
    uint64_t extra(route_net n) const;
    void add(route_net n);
    void remove(route_net n);

  private:
    static constexpr uint32_t ROOT = 0;  // 0.0.0.0/0; no node's child
    struct node {
        uint32_t child[2] = {0, 0};  // by the next address bit; 0 none
        uint32_t routes = 0;         // routes to exactly this network
        uint64_t covered = 0;        // addresses of this network that it or the networks below it cover
    };
    static constexpr int PATH_NODES = 33;  // a /32 lies 32 steps below the root
    // The nodes from the root towards n (a valid network) into path, up to
    // the first missing one: how many there are (n.prefix + 1 when n has its
    // node).
    int walk(route_net n, uint32_t* path) const;
    // The same, making the missing nodes (so all n.prefix + 1 of them).
    void make_path(route_net n, uint32_t* path);
    uint32_t new_node();
    uint64_t covered_by(uint32_t child) const { return child ? nodes_[child].covered : 0; }
    // Each node's covered addresses again, from path[depth] up to the root.
    void settle(const uint32_t* path, int depth);
    std::vector<node> nodes_;
    std::vector<uint32_t> free_;  // nodes no network needs any longer
    size_t count_ = 0;
};

class net_view {
  public:
    net_view() = default;
    net_view(const net_view&) = delete;
    net_view& operator=(const net_view&) = delete;
    ~net_view();

    // Takes in what the kernel announced since the last call (or reads the
    // tables afresh, the first time and after announcements were lost).
    // 0 or an errno value (the copy is then read afresh next time).
    int refresh();
    // The descriptor that becomes readable when there is news (-1 before the
    // first refresh).
    int watch_fd() const { return fd_; }
    // Whether the tables were read (and not forgotten since).
    bool loaded() const { return loaded_; }
    // Forgets everything and closes the socket.
    void reset();
    // Whether connected networks (addresses, on-link routes) may have
    // changed since the last call of this.
    bool take_connected_changed();
    bool connected_changed_pending() const { return connected_changed_; }
    // Before the calling thread changes a route: from now on the watch
    // passes over the route changes this thread makes, which it notes
    // itself (note_route) once made. 0 or an errno value.
    int own_changes_from_here();
    void note_route(const plat_route4& r, bool removed);

    const view_link* link(int index) const;
    const std::map<int, view_link>& links() const { return links_; }
    const std::vector<plat_link_addr4>& addrs() const { return addrs_; }
    // Every route kept, in no particular order.
    void each_route(const std::function<void(const plat_route4&)>& fn) const;
    // The routes kept for one network.
    const std::vector<plat_route4>* routes_of(route_net n) const;

    // The narrowest network among the host's connected ones, as user uid
    // sees them, that holds n: the subnets of the addresses of every link
    // but the users' adapters (of uid's own adapters too) and the main
    // table's on-link routes not made for the product, other than those of
    // interface except. False when none holds it.
    bool connected_holding(route_net n, int64_t uid, int except, route_net* holder) const;
    // A unicast route of another interface than except, in the main table or
    // uid's own table, at least a /8 and not the limited broadcast, that
    // holds n; null when none.
    const plat_route4* route_holding(route_net n, int64_t uid, int except) const;
    // What uid's table routes.
    net_budget& budget(int64_t uid) { return budgets_[uid]; }

  private:
    int load();
    void apply(const plat_net_change& c);
    void put_link(const plat_link_info& l);
    void drop_routes_of(int index);
    void index_route(const plat_route4& r, bool add);
    void index_addr(const plat_link_addr4& a, bool add);
    bool kept(const plat_route4& r) const;
    bool sees(int ifindex, int64_t uid) const;

    int fd_ = -1;
    bool loaded_ = false;
    bool connected_changed_ = true;
    std::vector<uint32_t> ignored_ports_;
    std::map<int, view_link> links_;
    std::vector<plat_link_addr4> addrs_;
    std::unordered_map<uint64_t, std::vector<plat_route4>> routes_;  // by the route's network
    std::unordered_map<uint64_t, std::vector<int>> addr_nets_;        // address subnets: their links
    std::unordered_map<int64_t, net_budget> budgets_;
};
