// The scope of routes into an adapter: reserved networks, networks the host
// is connected to, and one adapter's bound.
#include "core/route_scope.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

route_net net(const char* a, int prefix) { return {inet_addr(a), prefix}; }

TEST(RouteScope, ReservedNetworksAndWideBlocksAreRefused) {
    const struct {
        const char* addr;
        int prefix;
        bool refused;
    } cases[] = {
        {"0.0.0.0", 0, true},       {"0.0.0.0", 1, true},         {"128.0.0.0", 1, true},
        {"10.0.0.0", 7, true},      {"0.0.0.0", 8, true},         {"0.1.2.3", 32, true},
        {"127.0.0.0", 8, true},     {"127.5.0.0", 16, true},      {"169.254.0.0", 16, true},
        {"169.254.7.0", 24, true},  {"224.0.0.0", 4, true},       {"239.1.2.3", 32, true},
        {"240.0.0.0", 4, true},     {"255.255.255.255", 32, true},
        // Over a reserved network: 169.0.0.0/8 holds the cloud's metadata host.
        {"169.0.0.0", 8, true},     {"169.254.0.0", 15, true},    {"169.128.0.0", 9, true},
        {"10.0.0.0", 8, false},     {"169.253.0.0", 16, false},   {"223.255.255.0", 24, false},
        {"169.0.0.0", 9, false},    {"169.255.0.0", 16, false},
        {"1.0.0.0", 8, false},      {"192.0.2.0", 24, false},     {"126.255.255.255", 32, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(!route_scope_reserved(net(c.addr, c.prefix)).empty(), c.refused) << c.addr << "/" << c.prefix;
    EXPECT_EQ(route_scope_reserved(net("127.0.0.0", 8)), "inside the loopback network 127.0.0.0/8");
    EXPECT_EQ(route_scope_reserved(net("169.0.0.0", 8)), "over the link-local network 169.254.0.0/16");
}

TEST(RouteScope, TheMachinesWayOutIsNeverRouted) {
    std::vector<uint32_t> resolvers = {inet_addr("8.8.8.8")}, servers = {inet_addr("198.51.100.20")};
    EXPECT_EQ(route_scope_way_out(net("8.0.0.0", 8), resolvers, servers), "it holds the system's resolver 8.8.8.8");
    EXPECT_EQ(route_scope_way_out(net("198.51.100.16", 28), resolvers, servers),
              "it holds the Keystead server's address 198.51.100.20 in use");
    EXPECT_EQ(route_scope_way_out(net("8.8.4.0", 24), resolvers, servers), "");
    EXPECT_EQ(route_scope_way_out(net("198.51.100.0", 28), resolvers, servers), "");
}

TEST(RouteScope, NetworksEqualToOrInsideAConnectedOneAreRefused) {
    std::vector<route_net> connected = {net("192.168.50.0", 24), net("172.16.0.0", 12)};
    EXPECT_EQ(route_scope_inside(net("192.168.50.0", 24), connected),
              "inside the connected network 192.168.50.0/24");
    EXPECT_FALSE(route_scope_inside(net("192.168.50.7", 32), connected).empty());
    EXPECT_FALSE(route_scope_inside(net("172.20.1.0", 24), connected).empty());
    // Wider than the LAN: the LAN's own route is more specific and keeps it.
    EXPECT_TRUE(route_scope_inside(net("192.168.0.0", 16), connected).empty());
    EXPECT_TRUE(route_scope_inside(net("192.168.51.0", 24), connected).empty());
}

TEST(RouteScope, SpaceCountsOverlapsOnce) {
    EXPECT_EQ(route_scope_space({}), 0u);
    EXPECT_EQ(route_scope_space({net("10.0.0.0", 8), net("10.1.0.0", 16), net("10.1.2.3", 32)}), 1u << 24);
    EXPECT_EQ(route_scope_space({net("10.1.2.3", 32), net("10.0.0.0", 8), net("11.0.0.0", 8)}), 2u << 24);
    EXPECT_EQ(route_scope_space({net("192.0.2.0", 24), net("192.0.2.128", 25), net("198.51.100.1", 32)}), 257u);
}

// One /8 per network of the internet: a site's /8 fits beside its hosts,
// the rest is refused with its cause.
TEST(RouteScope, AnAdapterTakesASitesSlash8ButNotTheInternet) {
    route_budget b;
    EXPECT_EQ(b.admit(net("10.127.129.0", 24)), "");
    EXPECT_EQ(b.admit(net("192.0.2.7", 32)), "");
    int taken = 0, refused = 0;
    for (int first = 1; first <= 223; first++) {
        std::string a = std::to_string(first) + ".0.0.0";
        std::string why = b.admit(net(a.c_str(), 8));
        if (why.empty()) taken++;
        else refused++;
        if (first == 223) {
            EXPECT_NE(why.find("addresses into the adapter (at most 33554432)"), std::string::npos) << why;
        }
    }
    EXPECT_EQ(taken, 1);  // the second /8 would pass the bound with the site's other networks
    EXPECT_EQ(refused, 222);
    EXPECT_LE(route_scope_space(b.nets), ROUTE_SCOPE_SPACE_MAX);
    // A network counted already fits again (a route's metric changed).
    EXPECT_EQ(b.admit(net("1.0.0.0", 8)), "");
    // And the count has its bound too.
    route_budget hosts;
    for (size_t i = 0; i < ROUTE_SCOPE_COUNT_MAX; i++) ASSERT_EQ(hosts.admit({htonl(0x0a000000u + i), 32}), "");
    EXPECT_NE(hosts.admit(net("11.0.0.1", 32)).find("networks are routed into the adapter already"), std::string::npos);
}

}  // namespace
