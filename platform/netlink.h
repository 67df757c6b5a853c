// Links and IPv4 routes through rtnetlink.
//
// Each thread keeps one netlink socket for its requests, opened on first use
// and closed when the thread ends, so a request costs one send and one
// receive. Requests are built by a bounded message writer and answers read by
// a reader that knows the end of what was received; no length from an answer
// is used before it is compared with that end.
//
// Results are errno values (0 success) so that each caller maps them to its
// own convention; the service maps them to the statuses of its procedures.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct plat_link_info {
    int index;
    bool up;
    bool tap;        // a tun/tap device in TAP mode
    bool persist;    // a TAP that outlives its descriptors
    int64_t owner;   // the TAP's owner uid, -1 when none
    std::string name;
    std::string alias;
};

// Every link of the namespace, in the kernel's order.
int plat_link_list(std::vector<plat_link_info>* out);
// One link by name; ENODEV when there is none.
int plat_link_get(const char* name, plat_link_info* out);
// One link by index; ENODEV when there is none.
int plat_link_by_index(int index, plat_link_info* out);
int plat_link_set_up(int index, bool up);
// The alias (at most 255 bytes; an empty text removes it).
int plat_link_set_alias(int index, const char* alias);
int plat_link_delete(int index);

// One IPv4 route of the main table. Addresses in network order.
struct plat_route4 {
    uint32_t dest;
    uint8_t prefix;
    uint32_t gateway;   // 0: on-link (link scope)
    int ifindex;
    uint32_t metric;
    uint8_t protocol;
};

enum plat_route_op { PLAT_ROUTE_ADD, PLAT_ROUTE_DELETE };
// Add refuses an existing route (EEXIST); delete matches every given field.
// Gateways are taken as on-link, so a route never depends on an address being
// on the interface yet.
int plat_route_change(plat_route_op op, const plat_route4* route);
// The IPv4 routes of the main table.
int plat_route_list(std::vector<plat_route4>* out);

// One IPv4 address of a link (network order) with its prefix length.
struct plat_addr4 {
    uint32_t addr;
    uint8_t prefix;
};
// The link's IPv4 addresses.
int plat_addr_list(int index, std::vector<plat_addr4>* out);
// Every link's IPv4 addresses, in one request.
struct plat_link_addr4 {
    int index;
    plat_addr4 addr;
};
int plat_addr_list_all(std::vector<plat_link_addr4>* out);
// Adds (replacing one of the same address) or deletes one address of a link.
int plat_addr_change(bool add, int index, const plat_addr4& a);

// Changes of links, IPv4 addresses and main-table IPv4 routes as the kernel
// announces them, so that a watcher keeps its own copy of the tables instead
// of reading them again for every question.
struct plat_net_change {
    enum kind_t { LINK, ADDR, ROUTE } kind = LINK;
    bool removed = false;
    plat_link_info link{};
    plat_link_addr4 addr{};
    plat_route4 route{};
};
// A socket (non-blocking) that hears every such change of the namespace from
// the moment it is open. 0 with *fd, or an errno value.
int plat_net_watch_open(int* fd);
// Hands every change queued on the socket to on_change, without waiting.
// 0; ENOBUFS when changes were lost (the tables must be read afresh); another
// errno value when the socket failed. Wait for more with the platform's
// descriptor wait (platform/wait.h).
int plat_net_watch_read(int fd, const std::function<void(const plat_net_change&)>& on_change);
void plat_net_watch_close(int fd);

// Turns IPv6 off on a link (its disable_ipv6 setting): nothing written into
// it then makes an IPv6 address or route. 0 (also where the kernel has no
// IPv6), or an errno value.
int plat_link_ipv6_off(const char* name);
