// A complete relay list in the virtual LAN: aliases, routes, UDP ranges,
// the redirect listener; and all of it gone again at release.
#include <algorithm>

#include <sys/socket.h>
#include <unistd.h>

#include "core/device.h"
#include "core/host.h"
#include "core/ioloop.h"
#include "core/record.h"
#include "relay/datapath.h"
#include "relay/apply.h"
#include "relay/dispatch.h"
#include "tests/unit/relay/relay_fixture.h"

namespace {

// The hooks installed in SetUp are lambdas that capture nothing, so they record into this
// file-level vector; SetUp clears it before each test, and tests clear it again before release so
// only release's calls are compared.
std::vector<std::string> vlan_calls;

// inet_ntoa returns text in a shared static buffer, so it is copied into the returned string at
// once; the argument is taken in network byte order as an in_addr holds it.
std::string dotted(uint32_t a) {
    in_addr x{a};
    return inet_ntoa(x);
}

// Swaps the host's VLAN hooks for recorders after the base SetUp has run, and TearDown puts the
// saved hooks back so later tests see the real ones.
class apply : public relay_test {
 protected:
    host_vlan_hooks saved{};
    void SetUp() override {
        relay_test::SetUp();
        saved = core_hooks.vlan;
        vlan_calls.clear();
        core_hooks.vlan = {};
        // The comma operator records the call and then yields 0, so every hook reports success and
        // no test takes a failure path.
        core_hooks.vlan.add_alias = [](uint32_t a) { return vlan_calls.push_back("alias+ " + dotted(a)), 0; };
        core_hooks.vlan.del_alias = [](uint32_t a) { return vlan_calls.push_back("alias- " + dotted(a)), 0; };
        core_hooks.vlan.route_add = [](uint32_t a, uint32_t m) {
            return vlan_calls.push_back("route+ " + dotted(a) + "/" + dotted(m)), 0;
        };
        core_hooks.vlan.route_delete = [](uint32_t a, uint32_t m) {
            return vlan_calls.push_back("route- " + dotted(a) + "/" + dotted(m)), 0;
        };
        // A /27 mask; for the 10.127.128.x addresses used here the block is .128 to .159, which is
        // why .159 appears as the LAN's broadcast address in the broadcast test.
        z.relays.vlan_mask = ip4("255.255.255.224");
        z.syn_event = 7;
        z.udp_event = 8;
    }
    void TearDown() override { core_hooks.vlan = saved; }
};

TEST_F(apply, relays_enter_the_lan_and_leave_it) {
    relay_spec web;
    relay_spec subnet;
    subnet.id = 2;
    subnet.key = 2;
    subnet.given = "10.127.128.144";
    subnet.lan = nullptr;
    subnet.prefix = 28;
    relay_spec udp;
    udp.id = 3;
    udp.key = 3;
    udp.protocol = RELAY_UDP;
    udp.lan = "10.127.128.141";
    udp.ranges = {{5000, 5001}};
    relay_spec down;
    down.id = 4;
    down.key = 4;
    down.lan = "10.127.128.142";
    down.e = 0;
    load(join({version_record(4), relay_record_bytes(web), relay_record_bytes(subnet), relay_record_bytes(udp),
               relay_record_bytes(down)}));
    ASSERT_EQ(relay_redirect_listen(&z), 1);
    EXPECT_NE(z.listener, PLAT_INVALID_SOCKET);
    EXPECT_EQ(glue.redirect.addr, ip4("127.0.0.1"));
    EXPECT_EQ(glue.redirect.port, z.listener_port);
    EXPECT_EQ(glue.consumers, (std::vector<std::pair<int, stack_handle>>{{0, 8}, {2, 7}}));
    EXPECT_EQ(vlan_calls, (std::vector<std::string>{
                              "route+ 10.127.128.144/255.255.255.240",
                              "alias+ 10.127.128.140",
                              "route+ 10.127.128.140/255.255.255.255",
                              "alias+ 10.127.128.141",
                              "route+ 10.127.128.141/255.255.255.255",
                          }));
    ASSERT_EQ(glue.ranges.size(), 1u);
    EXPECT_EQ(glue.ranges[0].first, ip4("10.127.128.141"));
    EXPECT_EQ(glue.ranges[0].low, 5000);
    EXPECT_EQ(glue.ranges[0].high, 5001);

    vlan_calls.clear();
    glue.consumers.clear();
    // Release is checked against the state the listen left: the listener closed, the redirect port
    // zeroed, and the consumers unset in the reverse order of their setting.
    relay_lan_release(&z);
    EXPECT_EQ(z.listener, PLAT_INVALID_SOCKET);
    EXPECT_EQ(glue.redirect.port, 0);
    EXPECT_EQ(glue.consumers, (std::vector<std::pair<int, stack_handle>>{{2, STACK_NO_HANDLE}, {0, STACK_NO_HANDLE}}));
    EXPECT_EQ(vlan_calls.size(), 5u);
    // Every relay in every list must have both routed flags cleared, not only the relays that were
    // given routes.
    for (auto& r : relay_all(&z.relays)) EXPECT_EQ(r->state & (RELAY_ROUTED | RELAY_BC_ROUTED), 0u);
}

// A relay whose network is outside the route policy gets no route, and the
// site's "relay up" does not bring it back.
TEST_F(apply, relays_outside_the_route_policy_stay_down) {
    relay_spec wide;
    wide.id = 0x6001;
    wide.key = 6;
    wide.lan = "0.0.0.0";
    wide.prefix = 1;
    relay_spec web;
    load(join({version_record(4), relay_record_bytes(wide), relay_record_bytes(web)}));
    ASSERT_EQ(relay_redirect_listen(&z), 1);
    // Only the default relay's alias and route are recorded; the wide relay adds nothing.
    EXPECT_EQ(vlan_calls, (std::vector<std::string>{"alias+ 10.127.128.140", "route+ 10.127.128.140/255.255.255.255"}));
    relay_record* r = relay_by_id(&z.relays, RELAY_LIST_DEVICE_TCP, 0x6001);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->active());
    zez_frame up;
    up.type = ZEZ_T_CONTROL;
    up.op = ZEZ_CTL_RELAY_UP;
    // Channel 6 matches the wide relay's key, so the "relay up" is aimed at it.
    up.channel = 6;
    zez_dispatch(&z, up, nullptr);
    EXPECT_FALSE(r->active());
    EXPECT_EQ(relay_find_target(&z.relays, false, ip4("10.127.128.129"), 80), nullptr);
}

// Broadcast relays: routes for their directed broadcast alias and for
// 255.255.255.255; broadcasts are queued only on the ports they serve, and go
// to the site marked as broadcasts.
TEST_F(apply, broadcasts_reach_broadcast_relays_on_their_ports_only) {
    relay_spec a;
    a.id = 0x5001;
    a.protocol = RELAY_UDP;
    a.flags = RELAY_WF_BROADCAST;
    // A /30 around .141 spans .140 to .143, so its directed broadcast alias is .143, the route
    // expected after .141's own.
    a.owner_or_prefix = 30;
    a.lan = "10.127.128.141";
    a.ranges = {{5000, 5001}, {6000, 6000}};
    // b starts as a copy of a (UDP, broadcast flag, address and ranges) and then overrides only
    // the fields set below.
    relay_spec b = a;
    b.id = 0x5002;
    b.key = 2;
    b.owner_or_prefix = 0;  // no directed broadcast alias
    b.lan = "10.127.128.145";
    b.ranges = {{5001, 5003}};
    load(join({version_record(4), relay_record_bytes(a), relay_record_bytes(b)}));
    ASSERT_EQ(relay_redirect_listen(&z), 1);
    EXPECT_EQ(vlan_calls, (std::vector<std::string>{
                              "alias+ 10.127.128.145",
                              "route+ 10.127.128.145/255.255.255.255",
                              "route+ 255.255.255.255/255.255.255.255",
                              "alias+ 10.127.128.141",
                              "route+ 10.127.128.141/255.255.255.255",
                              "route+ 10.127.128.143/255.255.255.255",
                              "route+ 255.255.255.255/255.255.255.255",
                          }));
    std::vector<std::string> broadcast;
    for (const auto& g : glue.ranges) {
        // No UDP range may be bound to 0.0.0.0.
        EXPECT_NE(g.first, 0u) << "a range for 0.0.0.0";
        if (g.first == ip4("10.127.128.159") || g.first == ip4("255.255.255.255"))
            broadcast.push_back(dotted(g.first) + ":" + std::to_string(g.low) + "-" + std::to_string(g.high));
    }
    // a's 5000-5001 and b's 5001-5003 overlap and show up as one range, 5000-5003, on each
    // broadcast address; a's 6000-6000 stays a separate range.
    EXPECT_EQ(broadcast, (std::vector<std::string>{"10.127.128.159:5000-5003", "255.255.255.255:5000-5003",
                                                   "10.127.128.159:6000-6000", "255.255.255.255:6000-6000"}));

    glue.dgram_src = {AF_INET, htons(40000), ip4("10.127.128.130")};
    // Port 6000 lies in a's ranges and 6001 in none, so exactly one of the two datagrams to .159
    // is sent on.
    for (uint16_t port : {6000, 6001}) {
        glue.dgram_dst = {AF_INET, htons(port), ip4("10.127.128.159")};
        glue.datagrams.push_back({1, 2, 3});
        udp_from_lan(&z);
    }
    auto sent = take(ZEZ_T_UDP);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].f.op, ZEZ_UDP_BROADCAST);

    vlan_calls.clear();
    relay_lan_release(&z);
    EXPECT_EQ(std::count(vlan_calls.begin(), vlan_calls.end(), "route- 255.255.255.255/255.255.255.255"), 1);
    EXPECT_EQ(std::count(vlan_calls.begin(), vlan_calls.end(), "route- 10.127.128.143/255.255.255.255"), 1);
}

}  // namespace

namespace {

// The poll step serves the thread's loop, then asks the host's network poll
// hook and gives its answer; without a host it gives 0.
TEST(poll_step, serves_the_loop_then_asks_the_host) {
    // Before any device record is installed there is no host to ask, so the step gives 0.
    EXPECT_EQ(relay_poll_step(), 0);
    // Static, because the captureless callbacks below cannot reach locals.
    static int polls = 0;
    device_record rec{};
    rec.net.poll = [] { return ++polls, 7; };
    core_record_install(&rec);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The byte makes fds[0] readable before registration, so the reader callback runs during the
    // first step.
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    static int served = 0;
    ios_sock rec_io{};
    ios_init(&rec_io, [](ios_sock*, int) { return ++served, 0; }, nullptr, nullptr);
    ios_register(&rec_io, fds[0], IOS_READER);  // ready at once: the step does not wait out its second
    EXPECT_EQ(relay_poll_step(), 7);
    EXPECT_EQ(served, 1);
    EXPECT_EQ(polls, 1);
    ios_unregister(&rec_io);
    close(fds[1]);
    // Uninstalls the record so later tests again run without a host.
    core_record_install(nullptr);
}

}  // namespace
