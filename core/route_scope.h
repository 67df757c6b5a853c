// The scope of IPv4 routes into an adapter, kept where routes are made: by
// the service for every caller, and by the relay engine for every site list.
//
// A route into an adapter takes the traffic for its network away from the
// host's own path, for every user of the machine. So:
// - never a network that overlaps a reserved one in any way: 0.0.0.0/8,
//   loopback 127/8, 224/3 (multicast, reserved and the limited broadcast
//   255.255.255.255), link-local 169.254/16 (169.0.0.0/8 holds the cloud's
//   metadata host); nor anything wider than a /8 (the default route, a split
//   default);
// - never a network equal to or inside one the host is connected to (an
//   address's subnet, an on-link route of another interface): it would take
//   that network's traffic from its own link;
// - never a network that holds the machine's own way out: the system's
//   resolvers, the Keystead server's addresses in use;
// - at most ROUTE_SCOPE_SPACE_MAX addresses and ROUTE_SCOPE_COUNT_MAX networks
//   routed into one adapter: a site's /8 fits, many of them (the internet in
//   /8 pieces) do not.
// Every refusal carries its cause for the log; a refused network takes
// nothing from the rest of a list.
//
// Addresses are in network order, with the host bits clear.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/netlink.h"

struct route_net {
    uint32_t addr;
    int prefix;
};
// The network of an address with that prefix (host bits cleared).
route_net route_net_of(uint32_t addr, int prefix);

constexpr int ROUTE_SCOPE_MIN_PREFIX = 8;
// Two /8s' worth: one site network of the widest prefix allowed, and room
// for the rest of the site beside it.
constexpr uint64_t ROUTE_SCOPE_SPACE_MAX = uint64_t(1) << 25;
constexpr size_t ROUTE_SCOPE_COUNT_MAX = 1024;
// The protocol number routes made for the product carry (`ip route show
// proto 70`); they are never taken for a network the host is connected to.
constexpr uint8_t ROUTE_SCOPE_PROTOCOL = 70;

// Empty when the network overlaps no reserved one and is at least a /8; else
// why not.
std::string route_scope_reserved(route_net n);

// The networks the host is connected to, as the calling user's lookups meet
// them, but those of interface except_ifindex (0: none): each IPv4
// address's subnet (but on another user's adapters) and each on-link route of
// the main table of at least a /8 not made for the product.
std::vector<route_net> route_scope_connected(int except_ifindex);
// The same from tables read already.
std::vector<route_net> route_scope_connected_in(const std::vector<plat_link_addr4>& addrs,
                                                const std::vector<plat_route4>& table, int except_ifindex);
// Empty when the network lies in none of them; else which one it is in.
std::string route_scope_inside(route_net n, const std::vector<route_net>& connected);

// Whether the network holds the address.
bool route_scope_covers(route_net n, uint32_t addr);
// Empty when the network holds none of the resolvers' and servers'
// addresses; else which one it holds.
std::string route_scope_way_out(route_net n, const std::vector<uint32_t>& resolvers,
                                const std::vector<uint32_t>& servers);

// The addresses a set of networks covers, overlaps counted once.
uint64_t route_scope_space(std::vector<route_net> nets);

// What one adapter (or one user's adapters) carries, and what more it takes.
struct route_budget {
    std::vector<route_net> nets;
    std::string holder = "the adapter";  // named in the refusals
    // Empty when n fits (it is then counted; a network counted already fits
    // again); else why not.
    std::string admit(route_net n);
};

// Dotted network with its prefix, and a dotted address, for the messages.
std::string route_net_text(route_net n);
std::string route_addr_text(uint32_t addr);
