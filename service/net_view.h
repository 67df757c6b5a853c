// The namespace's links, IPv4 addresses and main-table IPv4 routes as the
// service knows them: read once, then kept from the kernel's announcements
// (platform/netlink.h), so that checking a route costs no reading of the
// tables, whatever their size.
//
// Not locked: its owner (the route scope, service/route.h) holds one lock
// around every use.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/netlink.h"

struct view_link {
    int index = 0;
    std::string name;
    bool up = false;
    bool adapter = false;  // a TAP adapter made by the service
    int64_t owner = -1;    // the adapter's user, -1 none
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
    // Forgets everything and closes the socket.
    void reset();
    // Whether connected networks (addresses, on-link routes) may have
    // changed since the last call of this.
    bool take_connected_changed();
    bool connected_changed_pending() const { return connected_changed_; }

    const view_link* link(int index) const;
    const std::map<int, view_link>& links() const { return links_; }
    const std::vector<plat_link_addr4>& addrs() const { return addrs_; }
    const std::vector<plat_route4>& routes() const { return routes_; }

  private:
    int load();
    void apply(const plat_net_change& c);
    void put_link(const plat_link_info& l);
    void drop_routes_of(int index);

    int fd_ = -1;
    bool loaded_ = false;
    bool connected_changed_ = true;
    std::map<int, view_link> links_;
    std::vector<plat_link_addr4> addrs_;
    std::vector<plat_route4> routes_;
};
