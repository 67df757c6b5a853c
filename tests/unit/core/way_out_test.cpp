// The server connections' addresses in use: one per connection, each listed
// once, and every change told.
#include "core/way_out.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

TEST(WayOut, ListsEachAddressOnceAndTellsEveryChange) {
    static int told = 0;
    way_out_set_notify([](void*) { told++; }, nullptr);
    int a = 0, b = 0, c = 0;  // three connections
    uint32_t server = inet_addr("198.51.100.20"), proxy = inet_addr("192.0.2.8");
    uint64_t g0 = 0, g = 0;
    way_out_list(&g0);
    way_out_add(&a, server);
    way_out_add(&b, server);  // a second connection to the same server changes nothing
    way_out_add(&c, proxy);
    EXPECT_EQ(way_out_list(&g), (std::vector<uint32_t>{proxy, server}));  // by their network-order value
    EXPECT_EQ(g, g0 + 2);
    EXPECT_EQ(told, 2);
    way_out_remove(&a);  // b still talks to the server
    EXPECT_EQ(way_out_list().size(), 2u);
    way_out_remove(&b);
    way_out_remove(&b);  // a connection closed twice
    EXPECT_EQ(way_out_list(&g), (std::vector<uint32_t>{proxy}));
    EXPECT_EQ(g, g0 + 3);
    EXPECT_EQ(told, 3);
    way_out_remove(&c);
    way_out_set_notify(nullptr, nullptr);
    EXPECT_TRUE(way_out_list().empty());
}
