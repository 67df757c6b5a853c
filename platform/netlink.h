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

// Who an adapter was made for, as the privileged process that made it
// recorded it on the link: an alternative name "<name>.u<uid>" (or
// "<name>.n": made for no user), which only a process with the network
// administration capability can give or take. Unlike the TAP's owner, which
// any holder of the TAP's descriptor may change, it says who the adapter was
// made for.
constexpr int64_t PLAT_OWNER_UNRECORDED = -1;
constexpr int64_t PLAT_OWNER_NO_ONE = -2;

struct plat_link_info {
    int index;
    bool up;
    bool tap;        // a tun/tap device in TAP mode
    bool persist;    // a TAP that outlives its descriptors
    int64_t owner;   // the TAP's owner uid, -1 when none
    std::string name;
    std::string alias;
    int64_t group = -1;                              // the TAP's group, -1 when none
    int64_t made_for = PLAT_OWNER_UNRECORDED;        // the recorded owner (above)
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
// Records on the link whom it was made for (uid >= 0, or PLAT_OWNER_NO_ONE).
int plat_link_record_owner(int index, const char* name, int64_t uid);

constexpr uint32_t PLAT_TABLE_MAIN = 254;
constexpr uint32_t PLAT_TABLE_LOCAL = 255;
// The kinds of route the layer reads and makes.
enum plat_route_type : uint8_t {
    PLAT_ROUTE_UNICAST = 1,    // RTN_UNICAST
    PLAT_ROUTE_LOCAL = 2,      // an address of this host
    PLAT_ROUTE_BROADCAST = 3,  // a broadcast address of a link
    PLAT_ROUTE_THROW = 9,      // the lookup goes on with the next rule
};

// One IPv4 route. Addresses in network order.
struct plat_route4 {
    uint32_t dest;
    uint8_t prefix;
    uint32_t gateway;   // 0: on-link (link scope)
    int ifindex;
    uint32_t metric;
    uint8_t protocol;
    uint32_t table = PLAT_TABLE_MAIN;
    uint8_t type = PLAT_ROUTE_UNICAST;
    uint32_t source = 0;  // the preferred source address, 0 none
};

// ADD refuses an existing route (EEXIST); ADD_FIRST puts the route before
// the others of the same destination and metric, where lookups meet it
// first (EEXIST when the same route is there). DELETE matches every given
// field. Gateways are taken as on-link, so a route never depends on an
// address being on the interface yet.
enum plat_route_op { PLAT_ROUTE_ADD, PLAT_ROUTE_DELETE, PLAT_ROUTE_ADD_FIRST };
int plat_route_change(plat_route_op op, const plat_route4* route);
// The IPv4 unicast routes of the main table.
int plat_route_list(std::vector<plat_route4>* out);
// The IPv4 routes of the four types above, of every table, in one dump.
int plat_route_list_all(std::vector<plat_route4>* out);

// One IPv4 policy rule, as the layer makes and reads them: lookups from
// interface iif (or "lo": the host's own sockets) and of users in
// [uid_first, uid_last], from source/source_prefix to dest/dest_prefix, go
// to table; a result of suppress_prefix bits or fewer is passed over (-1:
// none).
struct plat_rule4 {
    uint32_t priority = 0;
    uint32_t table = 0;
    std::string iif;                    // empty: any
    int64_t uid_first = -1, uid_last = -1;  // -1: any user
    uint32_t dest = 0;                  // network order
    uint8_t dest_prefix = 0;            // 0: any destination
    uint32_t source = 0;                // network order
    uint8_t source_prefix = 0;          // 0: any source
    int suppress_prefix = -1;
    uint8_t protocol = 0;
    uint32_t fwmark = 0;                // 0: any mark; else exactly this one
};
// Add refuses an identical rule (EEXIST); delete matches every given field.
int plat_rule_change(bool add, const plat_rule4& rule);
// The namespace's IPv4 rules made with that protocol.
int plat_rule_list(uint8_t protocol, std::vector<plat_rule4>* out);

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
// With no_prefix_route the kernel makes no route for the address's subnet.
int plat_addr_change(bool add, int index, const plat_addr4& a, bool no_prefix_route = false);

// Changes of links, IPv4 addresses and IPv4 routes (of every table, of the
// types above) as the kernel announces them, so that a watcher keeps its own copy of the tables instead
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
// The port of the calling thread's request socket, which every change made
// through this layer on this thread comes from (0 when it cannot be opened).
uint32_t plat_net_request_port();
// Route changes made from these ports no longer reach the watch socket (the
// kernel drops them before they are queued); the list replaces the last one.
int plat_net_watch_ignore(int fd, const std::vector<uint32_t>& ports);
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
// Lets the mark of what arrives on a link count in the kernel's reverse-path
// check of it (its src_valid_mark setting). 0 or an errno value.
int plat_link_source_mark(const char* name);

