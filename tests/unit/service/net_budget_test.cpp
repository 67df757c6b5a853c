// A user's table's budget: the addresses its networks cover, overlaps
// counted once, kept as networks come and go.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "service/net_view.h"

namespace {

route_net net(const char* addr, int prefix) { return route_net_of(inet_addr(addr), prefix); }

bool holds(route_net outer, uint32_t addr_host) {
    uint32_t mask = outer.prefix ? ~0u << (32 - outer.prefix) : 0;
    return (addr_host & mask) == ntohl(outer.addr);
}

// The addresses of universe that the networks cover, counted one by one.
uint64_t counted_one_by_one(const std::vector<route_net>& nets, route_net universe) {
    uint64_t covered = 0, first = ntohl(universe.addr), size = uint64_t(1) << (32 - universe.prefix);
    for (uint64_t a = first; a < first + size; a++)
        covered += std::any_of(nets.begin(), nets.end(),
                               [&](route_net n) { return holds(n, static_cast<uint32_t>(a)); });
    return covered;
}

// The budget kept through every step says what one built afresh from the
// routes left says (added in another order), and covers what counting the
// addresses one by one finds; probes: networks to ask about.
void expect_as_built_afresh(const net_budget& kept, std::vector<route_net> left, route_net universe,
                            const std::vector<route_net>& probes, const std::string& where) {
    net_budget fresh;
    std::reverse(left.begin(), left.end());
    for (route_net n : left) fresh.add(n);
    EXPECT_EQ(kept.space(), fresh.space()) << where;
    EXPECT_EQ(kept.space(), counted_one_by_one(left, universe)) << where;
    EXPECT_EQ(kept.count(), fresh.count()) << where;
    for (route_net p : probes) {
        EXPECT_EQ(kept.has(p), fresh.has(p)) << where << ", " << route_net_text(p);
        EXPECT_EQ(kept.extra(p), fresh.extra(p)) << where << ", " << route_net_text(p);
    }
}

void take_one(std::vector<route_net>* left, route_net n) {
    auto it = std::find_if(left->begin(), left->end(),
                           [&](route_net l) { return l.addr == n.addr && l.prefix == n.prefix; });
    if (it != left->end()) left->erase(it);
}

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
        {true, "10.0.0.0", 22, 1024 - 384, 1024, 3},  // around what is left
        {false, "10.0.0.128", 25, 0, 1024, 2},    // inside the /22: nothing less
        {false, "10.0.2.0", 24, 0, 1024, 2},      // never there: nothing changes
        {false, "10.0.0.0", 22, 0, 256, 1},       // the /24 inside it is left
        {true, "10.0.3.255", 32, 1, 257, 2},      // one address far inside where the /22 was
        {false, "10.0.1.0", 24, 0, 1, 1},
        {false, "10.0.3.255", 32, 0, 0, 0},       // nothing left
        {true, "10.0.0.0", 16, 65536, 65536, 1},  // and a network again after that
    };
    std::vector<route_net> left, probes;
    for (const step& s : steps) probes.push_back(net(s.addr, s.prefix));
    probes.push_back(net("10.0.0.0", 23));
    probes.push_back(net("10.0.1.128", 25));
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
        const step& s = steps[i];
        route_net n = net(s.addr, s.prefix);
        if (s.add) {
            EXPECT_EQ(b.extra(n), s.extra_before) << "step " << i;
            b.add(n);
            left.push_back(n);
        } else {
            b.remove(n);
            take_one(&left, n);
        }
        EXPECT_EQ(b.space(), s.space_after) << "step " << i;
        EXPECT_EQ(b.count(), s.count_after) << "step " << i;
        expect_as_built_afresh(b, left, net("10.0.0.0", 16), probes, "step " + std::to_string(i));
        // After step 7 only 10.0.0.128/25 and 10.0.1.0/24 are left.
        if (i != 7) continue;
        EXPECT_TRUE(b.has(net("10.0.0.128", 25)));
        EXPECT_FALSE(b.has(net("10.0.0.0", 24)));
        // A network holding a covered piece adds what is not covered, however
        // the pieces fall.
        EXPECT_EQ(b.extra(net("10.0.0.0", 23)), 512u - 384u);
        EXPECT_EQ(b.extra(net("10.0.1.128", 25)), 0u);
        EXPECT_EQ(b.extra(net("192.168.0.0", 16)), 65536u);
    }
}

// Any sequence of routes coming and going (the same network more than once
// among them, networks nested many deep, removals of what is not there)
// leaves the budget a budget built afresh of what is left would be.
TEST(NetBudget, AfterAnySequenceEqualsOneBuiltAfreshOfWhatIsLeft) {
    const route_net universe = net("10.0.0.0", 22);
    std::mt19937 random(7);  // a fixed sequence, the same on every run
    std::vector<route_net> pool;
    for (int i = 0; i < 24; i++) {
        int prefix = 22 + static_cast<int>(random() % 11);
        pool.push_back(route_net_of(htonl(ntohl(universe.addr) | (random() & 1023)), prefix));
    }
    net_budget b;
    std::vector<route_net> left;
    for (int i = 0; i < 400; i++) {
        route_net n = pool[random() % pool.size()];
        // Adds a little more often than removes, so that the table grows and
        // shrinks again.
        if (random() % 5 < 3) {
            b.add(n);
            left.push_back(n);
        } else {
            if (random() % 2 && !left.empty()) n = left[random() % left.size()];
            b.remove(n);
            take_one(&left, n);
        }
        expect_as_built_afresh(b, left, universe, pool, "step " + std::to_string(i) + " (" + route_net_text(n) + ")");
        if (testing::Test::HasFailure()) return;
    }
}
