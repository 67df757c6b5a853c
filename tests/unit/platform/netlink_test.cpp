// Rules, routes of other tables and the adapters' owner records, each
// against the kernel in a network namespace of the test's own (root only).
#include "platform/netlink.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "platform/tap.h"
#include "platform/wait.h"

namespace {

constexpr uint32_t TABLE = 0x80000000u + 1000;
constexpr uint8_t PROTO = 70;

// Runs fn on a thread in a fresh network namespace (its own netlink sockets
// with it); false when there is none to be had.
bool in_new_namespace(const std::function<void()>& fn) {
    bool entered = false;
    std::thread t([&] {
        if (unshare(CLONE_NEWNET) != 0) return;
        entered = true;
        fn();
    });
    t.join();
    return entered;
}

class PlatformNetlink : public ::testing::Test {
  protected:
    void SetUp() override {
        if (getuid() != 0) GTEST_SKIP() << "needs root";
    }
    void run(const std::function<void()>& fn) {
        if (!in_new_namespace(fn)) GTEST_SKIP() << "no network namespace";
    }
};

// A TAP "fltest0" made for uid 1000, up; its index.
int make_tap() {
    if (plat_tap_create_persistent("fltest0", 1000) != 0) return 0;
    plat_link_info l;
    if (plat_link_get("fltest0", &l) != 0) return 0;
    plat_link_set_up(l.index, true);
    return l.index;
}

}  // namespace

TEST_F(PlatformNetlink, RulesAreMadeReadAndDeletedWithEveryField) {
    run([] {
        plat_rule4 by_user;
        by_user.priority = 31000;
        by_user.table = TABLE;
        by_user.iif = "lo";
        by_user.uid_first = by_user.uid_last = 1000;
        by_user.suppress_prefix = 7;
        by_user.protocol = PROTO;
        plat_rule4 to_device = by_user;
        to_device.uid_first = to_device.uid_last = 0;
        to_device.suppress_prefix = -1;
        to_device.dest = inet_addr("10.127.128.140");
        to_device.dest_prefix = 32;
        ASSERT_EQ(plat_rule_change(true, by_user), 0);
        ASSERT_EQ(plat_rule_change(true, to_device), 0);
        EXPECT_EQ(plat_rule_change(true, by_user), EEXIST);
        std::vector<plat_rule4> rules;
        ASSERT_EQ(plat_rule_list(PROTO, &rules), 0);
        ASSERT_EQ(rules.size(), 2u);
        for (const auto& r : rules) {
            EXPECT_EQ(r.table, TABLE);
            EXPECT_EQ(r.priority, 31000u);
            EXPECT_EQ(r.iif, "lo");
        }
        EXPECT_EQ(rules[0].uid_first + rules[1].uid_first, 1000);
        const plat_rule4& dev = rules[0].dest_prefix ? rules[0] : rules[1];
        const plat_rule4& user = rules[0].dest_prefix ? rules[1] : rules[0];
        EXPECT_EQ(dev.dest, inet_addr("10.127.128.140"));
        EXPECT_EQ(dev.suppress_prefix, -1);
        EXPECT_EQ(user.suppress_prefix, 7);
        EXPECT_EQ(plat_rule_change(false, to_device), 0);
        ASSERT_EQ(plat_rule_list(PROTO, &rules), 0);
        EXPECT_EQ(rules.size(), 1u);
        constexpr uint8_t KERNEL = 2;
        ASSERT_EQ(plat_rule_list(KERNEL, &rules), 0);
        EXPECT_EQ(rules.size(), 3u);  // the kernel's own: local, main, default
    });
}

// A throw made first in the local table hides an address the kernel then
// gives its local route, for every lookup; a second one is refused.
TEST_F(PlatformNetlink, AThrowMadeFirstStaysBeforeTheKernelsLocalRoute) {
    run([] {
        int index = make_tap();
        ASSERT_GT(index, 0);
        uint32_t a = inet_addr("10.127.128.130");
        plat_route4 hide{a, 32, 0, 0, 0, PROTO};
        hide.table = PLAT_TABLE_LOCAL;
        hide.type = PLAT_ROUTE_THROW;
        ASSERT_EQ(plat_route_change(PLAT_ROUTE_ADD_FIRST, &hide), 0);
        ASSERT_EQ(plat_addr_change(true, index, {a, 27}, true), 0);
        EXPECT_EQ(plat_route_change(PLAT_ROUTE_ADD_FIRST, &hide), EEXIST);
        std::vector<plat_route4> local;
        ASSERT_EQ(plat_route_list_all(&local), 0);
        int first_for_a = -1;
        for (const auto& r : local)
            if (r.table == PLAT_TABLE_LOCAL && r.dest == a && first_for_a < 0) first_for_a = r.type;
        EXPECT_EQ(first_for_a, PLAT_ROUTE_THROW);
        // No prefix route for the subnet in the main table.
        std::vector<plat_route4> main_table;
        ASSERT_EQ(plat_route_list(&main_table), 0);
        for (const auto& r : main_table) EXPECT_NE(r.ifindex, index);
        // A local route and a subnet route in a table of the user's own.
        plat_route4 own_local{a, 32, 0, index, 0, PROTO};
        own_local.table = TABLE;
        own_local.type = PLAT_ROUTE_LOCAL;
        own_local.source = a;
        plat_route4 subnet{inet_addr("10.127.128.128"), 27, 0, index, 0, PROTO};
        subnet.table = TABLE;
        subnet.source = a;
        ASSERT_EQ(plat_route_change(PLAT_ROUTE_ADD, &own_local), 0);
        ASSERT_EQ(plat_route_change(PLAT_ROUTE_ADD, &subnet), 0);
        std::vector<plat_route4> own;
        ASSERT_EQ(plat_route_list_all(&own), 0);
        std::erase_if(own, [](const plat_route4& r) { return r.table != TABLE; });
        ASSERT_EQ(own.size(), 2u);
        EXPECT_EQ(own[0].table, TABLE);
        EXPECT_EQ(own[0].source, a);
        ASSERT_EQ(plat_route_change(PLAT_ROUTE_DELETE, &hide), 0);
        plat_tap_remove("fltest0");
    });
}

TEST_F(PlatformNetlink, AnOwnerRecordIsReadBackAndNeverTakenFromTheTapsOwner) {
    run([] {
        int index = make_tap();
        ASSERT_GT(index, 0);
        plat_link_info l;
        ASSERT_EQ(plat_link_get("fltest0", &l), 0);
        EXPECT_EQ(l.owner, 1000);
        EXPECT_EQ(l.made_for, PLAT_OWNER_UNRECORDED);
        ASSERT_EQ(plat_link_record_owner(index, "fltest0", 1000), 0);
        ASSERT_EQ(plat_link_get("fltest0", &l), 0);
        EXPECT_EQ(l.made_for, 1000);
        EXPECT_EQ(plat_link_record_owner(index, "fltest0", -7), EINVAL);
        plat_tap_remove("fltest0");
    });
}

// The watch hears a change made from another port, and none made from an
// ignored one.
TEST_F(PlatformNetlink, TheWatchPassesOverChangesFromIgnoredPorts) {
    run([] {
        int index = make_tap();
        ASSERT_GT(index, 0);
        int fd = -1;
        ASSERT_EQ(plat_net_watch_open(&fd), 0);
        ASSERT_EQ(plat_net_watch_ignore(fd, {plat_net_request_port()}), 0);
        plat_route4 mine{inet_addr("198.51.100.0"), 24, 0, index, 0, PROTO};
        ASSERT_EQ(plat_route_change(PLAT_ROUTE_ADD, &mine), 0);
        // From another thread: another request socket, another port.
        plat_route4 theirs{inet_addr("203.0.113.0"), 24, 0, index, 0, PROTO};
        std::thread([&] { plat_route_change(PLAT_ROUTE_ADD, &theirs); }).join();
        plat_wait_item item{fd, PLAT_WAIT_READ, 0, 0};
        ASSERT_EQ(plat_wait(&item, 1, 2000), 1);
        std::vector<uint32_t> heard;
        ASSERT_EQ(plat_net_watch_read(fd, [&](const plat_net_change& c) {
                      if (c.kind == plat_net_change::ROUTE && c.route.protocol == PROTO) heard.push_back(c.route.dest);
                  }),
                  0);
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0], theirs.dest);
        plat_net_watch_close(fd);
        plat_tap_remove("fltest0");
    });
}
