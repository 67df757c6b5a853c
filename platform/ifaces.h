// The machine's IPv4 interfaces as an adapter list, and a watch on address
// changes.
//
// An interface is listed once per IPv4 address it holds, in the kernel's
// order; `physical` tells whether a device stands behind it (a
// /sys/class/net/<name>/device link), which is how virtual interfaces (bridges,
// veth, tun/tap, loopback) are told apart here. The gateway is the interface's
// default route of the main table, 0 when it has none.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct plat_iface {
    std::string name;
    uint32_t addr;     // network order
    uint32_t mask;     // network order
    uint32_t gateway;  // network order, 0: none
    uint8_t hw[8];
    int hw_len;
    int arp_type;  // ARPHRD_* of the link (1 Ethernet, 512 PPP, 772 loopback, ...)
    bool physical;
};

// 0, or an errno value.
int plat_iface_list(std::vector<plat_iface>* out);

// A socket that receives the kernel's IPv4 address changes: the descriptor,
// or -1 with errno set. Non-blocking and close-on-exec.
int plat_addr_watch_open();
// 1 when at least one change arrived since the last call (all are read), else 0.
int plat_addr_watch_poll(int fd);
void plat_addr_watch_close(int fd);
