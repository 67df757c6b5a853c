/*
 * Judges IPv4 networks offered for routing. route_scope_reserved, route_scope_way_out and
 * route_scope_inside each return a reason to refuse a network, or "" when none applies.
 * route_budget::admit keeps a list of accepted networks within a count limit and an address-space
 * limit. Addresses travel in network byte order and are turned to host order with ntohl only for
 * mask arithmetic. route_scope_connected reads the system's addresses, routes and links through
 * the platform netlink calls and filters them with route_scope_connected_in.
 */
#include "core/route_scope.h"

#include <arpa/inet.h>

#include <unistd.h>

#include <algorithm>

#include "platform/netlink.h"

namespace {

struct reserved_net {
    uint32_t addr;  // host order
    int prefix;
    const char* what;
};
const reserved_net reserved_nets[] = {
    {0x00000000u, 8, "the network 0.0.0.0/8"},
    {0x7f000000u, 8, "the loopback network 127.0.0.0/8"},
    {0xa9fe0000u, 16, "the link-local network 169.254.0.0/16"},
    {0xe0000000u, 3, "multicast, reserved or the limited broadcast (224.0.0.0/3)"},
};

// Prefix 0 gives 0 without a 32-bit shift, which C++ leaves undefined; prefix 24 gives 0xFFFFFF00,
// and prefixes over 32 count as 32.
uint32_t host_mask(int prefix) { return prefix <= 0 ? 0 : ~0u << (32 - std::min(prefix, 32)); }

// Whether n lies in (or is) net.
bool inside(route_net n, route_net net) {
    uint32_t m = host_mask(net.prefix);
    return n.prefix >= net.prefix && (ntohl(n.addr) & m) == (ntohl(net.addr) & m);
}

// Whether two networks share an address: one lies in the other.
bool overlaps(route_net a, route_net b) { return inside(a, b) || inside(b, a); }


bool same(route_net a, route_net b) { return a.prefix == b.prefix && a.addr == b.addr; }

}  // namespace

std::string route_addr_text(uint32_t addr) {
    char a[INET_ADDRSTRLEN];
    // inet_ntop takes the address as stored, in network byte order.
    inet_ntop(AF_INET, &addr, a, sizeof a);
    return a;
}

std::string route_net_text(route_net n) { return route_addr_text(n.addr) + "/" + std::to_string(n.prefix); }

route_net route_net_of(uint32_t addr, int prefix) { return {htonl(ntohl(addr) & host_mask(prefix)), prefix}; }

std::string route_scope_reserved(route_net n) {
    // The width test comes before the table, and for each entry inside is tested before over, so a
    // network equal to a reserved one is reported as inside it.
    if (n.prefix < ROUTE_SCOPE_MIN_PREFIX) return "wider than a /8";
    for (const auto& r : reserved_nets) {
        // The table holds addresses in host order, so each is converted here.
        route_net reserved{htonl(r.addr), r.prefix};
        if (inside(n, reserved)) return std::string("inside ") + r.what;
        if (overlaps(n, reserved)) return std::string("over ") + r.what;
    }
    return {};
}

std::vector<route_net> route_scope_connected_in(const std::vector<plat_link_addr4>& addrs,
                                                const std::vector<plat_route4>& table, int except_ifindex) {
    std::vector<route_net> out;
    for (const auto& a : addrs)
        if (a.index != except_ifindex) out.push_back(route_net_of(a.addr.addr, a.addr.prefix));
    for (const auto& r : table) {
        // Only routes without a gateway, on other interfaces and at least ROUTE_SCOPE_MIN_PREFIX
        // long count as connected; a default route (prefix 0) never does, nor does a route tagged
        // ROUTE_SCOPE_PROTOCOL.
        bool on_link = !r.gateway && r.ifindex != except_ifindex && r.prefix >= ROUTE_SCOPE_MIN_PREFIX;
        if (on_link && r.protocol != ROUTE_SCOPE_PROTOCOL) out.push_back(route_net_of(r.dest, r.prefix));
    }
    return out;
}

std::vector<route_net> route_scope_connected(int except_ifindex) {
    std::vector<plat_link_addr4> addrs;
    std::vector<plat_route4> table;
    std::vector<plat_link_info> links;
    // A listing that fails counts as empty, so the result rests on the lists that did come back.
    if (plat_addr_list_all(&addrs) != 0) addrs.clear();
    if (plat_route_list(&table) != 0) table.clear();
    if (plat_link_list(&links) != 0) links.clear();
    // Another user's adapters carry addresses only that user's lookups meet.
    int64_t me = ::geteuid();
    // An address is dropped only when its link is found and made_for names a user other than this
    // process's effective user; a negative made_for or an unknown link keeps it.
    std::erase_if(addrs, [&](const plat_link_addr4& a) {
        for (const auto& l : links)
            if (l.index == a.index) return l.made_for >= 0 && l.made_for != me;
        return false;
    });
    return route_scope_connected_in(addrs, table, except_ifindex);
}

// The address, taken as a /32 network, must lie inside n.
bool route_scope_covers(route_net n, uint32_t addr) { return inside({addr, 32}, n); }

std::string route_scope_way_out(route_net n, const std::vector<uint32_t>& resolvers,
                                const std::vector<uint32_t>& servers) {
    // Resolvers are checked before servers, and the first address inside n gives the reason.
    for (uint32_t a : resolvers)
        if (route_scope_covers(n, a)) return "it holds the system's resolver " + route_addr_text(a);
    for (uint32_t a : servers)
        if (route_scope_covers(n, a)) return "it holds the Keystead server's address " + route_addr_text(a) + " in use";
    return {};
}

std::string route_scope_inside(route_net n, const std::vector<route_net>& connected) {
    for (const auto& c : connected)
        if (inside(n, c)) return "inside the connected network " + route_net_text(c);
    return {};
}

uint64_t route_scope_space(std::vector<route_net> nets) {
    // Sorted by first address, widest first: a network inside the one before
    // it adds nothing.
    std::sort(nets.begin(), nets.end(), [](route_net a, route_net b) {
        return ntohl(a.addr) != ntohl(b.addr) ? ntohl(a.addr) < ntohl(b.addr) : a.prefix < b.prefix;
    });
    uint64_t total = 0, covered_to = 0;  // one past the last address counted
    for (const auto& n : nets) {
        uint64_t first = ntohl(n.addr) & host_mask(n.prefix);
        uint64_t end = first + (uint64_t(1) << (32 - std::clamp(n.prefix, 0, 32)));
        if (end <= covered_to) continue;
        // Counting from max(first, covered_to) adds only the part past what is already counted.
        total += end - std::max(first, covered_to);
        covered_to = end;
    }
    return total;
}

std::string route_budget::admit(route_net n) {
    // A network already held is accepted without being added again.
    for (const auto& have : nets)
        if (same(have, n)) return {};
    // The count limit is checked before the network is added.
    if (nets.size() >= ROUTE_SCOPE_COUNT_MAX)
        return std::to_string(nets.size()) + " networks are routed into " + holder + " already (at most " +
               std::to_string(ROUTE_SCOPE_COUNT_MAX) + ")";
    nets.push_back(n);
    // The sizes' sum counts overlaps more than once: when even it fits,
    // the exact count (a sort) is not needed.
    uint64_t sum = 0;
    for (const auto& have : nets) sum += uint64_t(1) << (32 - std::clamp(have.prefix, 0, 32));
    if (sum <= ROUTE_SCOPE_SPACE_MAX) return {};
    uint64_t space = route_scope_space(nets);
    if (space <= ROUTE_SCOPE_SPACE_MAX) return {};
    // On refusal the new network is removed, leaving nets as it was before the call.
    nets.pop_back();
    return "it would route " + std::to_string(space) + " addresses into " + holder + " (at most " +
           std::to_string(ROUTE_SCOPE_SPACE_MAX) + ")";
}
