#include "service/net_view.h"

#include <algorithm>
#include <cerrno>

#include "service/adapter.h"

namespace {

bool same_route(const plat_route4& a, const plat_route4& b) {
    return a.dest == b.dest && a.prefix == b.prefix && a.gateway == b.gateway && a.ifindex == b.ifindex &&
           a.metric == b.metric;
}

bool same_addr(const plat_link_addr4& a, const plat_link_addr4& b) {
    return a.index == b.index && a.addr.addr == b.addr.addr && a.addr.prefix == b.addr.prefix;
}

}  // namespace

net_view::~net_view() { plat_net_watch_close(fd_); }

void net_view::reset() {
    plat_net_watch_close(fd_);
    fd_ = -1;
    loaded_ = false;
    connected_changed_ = true;
    links_.clear();
    addrs_.clear();
    routes_.clear();
}

void net_view::put_link(const plat_link_info& l) {
    view_link v;
    v.index = l.index;
    v.name = l.name;
    v.up = l.up;
    fl_guid guid;
    v.adapter = l.tap && adapter_guid_of_ifname(l.name.c_str(), &guid);
    v.owner = l.owner;
    links_[l.index] = std::move(v);
}

// IPv4 takes a link's routes away when it goes down or goes, without
// announcing each.
void net_view::drop_routes_of(int index) {
    std::erase_if(routes_, [index](const plat_route4& r) { return r.ifindex == index; });
}

int net_view::load() {
    // Listening first: a change made while the tables are read is heard too
    // (taking it in twice changes nothing).
    if (fd_ < 0)
        if (int e = plat_net_watch_open(&fd_)) return e;
    std::vector<plat_link_info> links;
    if (int e = plat_link_list(&links)) return e;
    if (int e = plat_addr_list_all(&addrs_)) return e;
    if (int e = plat_route_list(&routes_)) return e;
    links_.clear();
    for (const auto& l : links) put_link(l);
    loaded_ = true;
    connected_changed_ = true;
    return 0;
}

void net_view::apply(const plat_net_change& c) {
    switch (c.kind) {
    case plat_net_change::LINK:
        if (c.removed || !c.link.up) drop_routes_of(c.link.index);
        if (c.removed) {
            links_.erase(c.link.index);
            std::erase_if(addrs_, [&](const plat_link_addr4& a) { return a.index == c.link.index; });
        } else {
            put_link(c.link);
        }
        break;
    case plat_net_change::ADDR:
        std::erase_if(addrs_, [&](const plat_link_addr4& a) { return same_addr(a, c.addr); });
        if (!c.removed) addrs_.push_back(c.addr);
        connected_changed_ = true;
        break;
    case plat_net_change::ROUTE:
        std::erase_if(routes_, [&](const plat_route4& r) { return same_route(r, c.route); });
        if (!c.removed) routes_.push_back(c.route);
        if (!c.route.gateway) connected_changed_ = true;
        break;
    }
}

int net_view::refresh() {
    if (!loaded_) return load();
    int e = plat_net_watch_read(fd_, [this](const plat_net_change& c) { apply(c); });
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
        loaded_ = false;
    }
    return e;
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
