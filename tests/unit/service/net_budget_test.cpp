// A user's table's budget: the addresses its networks cover, overlaps
// counted once, kept as networks come and go.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "service/net_view.h"

namespace {

route_net net(const char* addr, int prefix) { return route_net_of(inet_addr(addr), prefix); }

}  // namespace

TEST(NetBudget, CountsOverlapsOnceAsNetworksComeAndGo) {
    net_budget b;
    struct step {
        bool add;
        const char* addr;
        int prefix;
        uint64_t extra_before;  // what it adds (for an add), asked before it is taken in
        uint64_t space_after;
        size_t count_after;
    } steps[] = {
        {true, "10.0.0.0", 24, 256, 256, 1},
        {true, "10.0.0.128", 25, 0, 256, 2},      // inside the /24: nothing more
        {true, "10.0.1.0", 24, 256, 512, 3},      // beside it
        {true, "10.0.0.0", 16, 65536 - 512, 65536, 4},  // around both
        {true, "10.0.0.0", 24, 0, 65536, 4},      // the same network again: counted once
        {false, "10.0.0.0", 16, 0, 512, 3},       // the /16 goes: the rest is counted again
        {false, "10.0.0.0", 24, 0, 512, 3},       // one of the two /24 routes goes: it stays
        {false, "10.0.0.0", 24, 0, 128 + 256, 2}, // the /25 still covers 128 of it
    };
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
        const step& s = steps[i];
        route_net n = net(s.addr, s.prefix);
        if (s.add) {
            EXPECT_EQ(b.extra(n), s.extra_before) << "step " << i;
            b.add(n);
        } else {
            b.remove(n);
        }
        EXPECT_EQ(b.space(), s.space_after) << "step " << i;
        EXPECT_EQ(b.count(), s.count_after) << "step " << i;
    }
    // The last step leaves 10.0.0.128/25 and 10.0.1.0/24.
    EXPECT_TRUE(b.has(net("10.0.0.128", 25)));
    EXPECT_FALSE(b.has(net("10.0.0.0", 24)));
    // A network holding a covered piece adds what is not covered, however the
    // pieces fall.
    EXPECT_EQ(b.extra(net("10.0.0.0", 23)), 512u - 384u);
    EXPECT_EQ(b.extra(net("10.0.1.128", 25)), 0u);
    EXPECT_EQ(b.extra(net("192.168.0.0", 16)), 65536u);
}
