/*
 * Builds the adapter list from two passes over one getifaddrs snapshot. The first pass collects
 * each link-layer (AF_PACKET) entry's hardware address and ARP type by name. The second emits one
 * plat_iface per IPv4 address and joins in those facts, a gateway from plat_route_list and a sysfs
 * device check. The address watch is a non-blocking route netlink socket joined to IPv4 address
 * events; callers open it, poll it to drain it and learn of changes, then close it.
 */
#include "platform/ifaces.h"

#include "platform/netlink.h"

#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct link_facts {
    std::string name;
    uint8_t hw[8];
    int hw_len;
    int arp_type;
};

bool has_device(const std::string& name) {
    std::string path = "/sys/class/net/" + name + "/device";
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

int plat_iface_list(std::vector<plat_iface>* out) {
    out->clear();
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return errno;
    std::vector<link_facts> links;
    for (ifaddrs* a = all; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
        const sockaddr_ll* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        link_facts f{a->ifa_name, {}, 0, ll->sll_hatype};
        // At most 8 address bytes are kept: a 6-byte Ethernet address keeps hw_len 6, and a longer
        // one is cut to 8.
        f.hw_len = ll->sll_halen > sizeof f.hw ? int(sizeof f.hw) : ll->sll_halen;
        memcpy(f.hw, ll->sll_addr, size_t(f.hw_len));
        links.push_back(f);
    }
    std::vector<plat_route4> routes;
    plat_route_list(&routes);
    for (ifaddrs* a = all; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        plat_iface i{};
        i.name = a->ifa_name;
        i.addr = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
        if (a->ifa_netmask) i.mask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr;
        // There is no break, so among several link entries of one name the last wins. With none,
        // hw, hw_len and arp_type stay zero.
        for (const link_facts& f : links)
            if (f.name == i.name) {
                memcpy(i.hw, f.hw, sizeof i.hw);
                i.hw_len = f.hw_len;
                i.arp_type = f.arp_type;
            }
        int index = int(if_nametoindex(a->ifa_name));
        // The first route with prefix and dest 0 on this interface index and a nonzero gateway
        // supplies it. Otherwise gateway stays 0.
        for (const plat_route4& r : routes)
            if (r.prefix == 0 && r.dest == 0 && r.ifindex == index && r.gateway) {
                i.gateway = r.gateway;
                break;
            }
        i.physical = has_device(i.name);
        out->push_back(i);
    }
    freeifaddrs(all);
    return 0;
}

int plat_addr_watch_open() {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_IPV4_IFADDR;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Drains the queue without blocking. The loop ends on the first read that yields nothing, EAGAIN
// included, and returns 1 if any read succeeded or overran.
int plat_addr_watch_poll(int fd) {
    int changed = 0;
    char buf[4096];
    // Only that something arrived matters; an overrun (ENOBUFS) also means a change.
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            changed = 1;
            continue;
        }
        if (n < 0 && errno == ENOBUFS) {
            changed = 1;
            continue;
        }
        break;
    }
    return changed;
}

void plat_addr_watch_close(int fd) {
    if (fd >= 0) close(fd);
}
