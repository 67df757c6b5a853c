// Adapter commands and route changes against the kernel of a namespace made
// for each test, checked with `ip link`, `ip -d link` and `ip route`.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/tap.h"
#include "service/adapter.h"
#include "service/route.h"
#include "svc_netns.h"
#include "tapmgr_capture.h"

namespace {

// As the service runs it for a caller with uid 1234.
command_result tapmgr(std::vector<const char*> args) { return tapmgr_capture(std::move(args), 1234); }

std::string ifname_of(const fl_guid& g) {
    char text[39], name[16];
    plat_tap_name(guid_to_string(g, text), name);
    return name;
}

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

uint32_t addr(const char* text) { return inet_addr(text); }

class AdapterNetns : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!ns.ok()) GTEST_SKIP() << "no network namespace (needs root and iproute2)";
    }
    // The scope's copy of the tables belongs to this test's namespace.
    void TearDown() override { route_watch_stop(); }
    svc_netns ns;
    test_hold place{1234};  // the service works for uid 1234
};

}  // namespace

TEST_F(AdapterNetns, CommandsCreateRenameEnableDisableAndRemoveATap) {
    ns.in([&] {
        auto r = tapmgr({"create", "Fernlock Adapter"});
        EXPECT_EQ(r.rc, 0) << r.out;
        fl_guid guid{};
        ASSERT_EQ(adapter_find("Fernlock Adapter", &guid), 0);
        std::string dev = ifname_of(guid);
        std::string d = ns.ip({"-d", "link", "show", "dev", dev});
        EXPECT_TRUE(contains(d, "tun type tap")) << d;
        EXPECT_TRUE(contains(d, "persist on")) << d;
        EXPECT_TRUE(contains(d, "user 1234")) << d;
        EXPECT_TRUE(contains(d, "alias Fernlock Adapter")) << d;
        EXPECT_TRUE(contains(d, ",UP")) << d;

        // A second create finds the first and says nothing.
        r = tapmgr({"create", "Fernlock Adapter"});
        EXPECT_EQ(r.rc, 183);
        EXPECT_EQ(r.out, "");

        char text[39];
        r = tapmgr({"list"});
        EXPECT_EQ(r.out, std::string("Name: Fernlock Adapter\nGUID: ") + guid_to_string(guid, text) + "\n\n");

        struct {
            const char* command;
            bool up;
        } steps[] = {{"disable", false}, {"disable", false}, {"enable", true}, {"enable", true}};
        for (auto& s : steps) {
            r = tapmgr({s.command, "Fernlock Adapter"});
            EXPECT_EQ(r.rc, 0) << s.command << ": " << r.out;
            EXPECT_EQ(contains(ns.ip({"link", "show", "dev", dev}), ",UP"), s.up) << s.command;
        }

        r = tapmgr({"remove", "Fernlock Adapter"});
        EXPECT_EQ(r.rc, 0) << r.out;
        int rc = 0;
        ns.ip({"link", "show", "dev", dev}, &rc);
        EXPECT_NE(rc, 0);
        r = tapmgr({"remove", "Fernlock Adapter"});
        EXPECT_EQ(r.rc, 1168);
        EXPECT_EQ(r.out, "Adapter 'Fernlock Adapter' not found");
    });
}

// Another connection name for an adapter: its alias changes, and it is
// found by the new name only.
TEST_F(AdapterNetns, RenameGivesTheAdapterAnotherName) {
    ns.in([&] {
        ASSERT_EQ(tapmgr({"create", "Fernlock Adapter"}).rc, 0);
        fl_guid guid{};
        ASSERT_EQ(adapter_find("Fernlock Adapter", &guid), 0);
        char text[39];
        guid_to_string(guid, text);
        EXPECT_EQ(adapter_rename(text, "Site B"), 0);
        EXPECT_TRUE(contains(ns.ip({"-d", "link", "show", "dev", ifname_of(guid)}), "alias Site B"));
        fl_guid found{};
        EXPECT_EQ(adapter_find("Site B", &found), 0);
        EXPECT_TRUE(found == guid);
        EXPECT_EQ(adapter_find("Fernlock Adapter", nullptr), 1168);
        EXPECT_EQ(adapter_rename("{not-a-guid}", "x"), ADAPTER_E_INVALIDARG);
        EXPECT_EQ(adapter_rename(text, ""), ADAPTER_E_INVALIDARG);
        EXPECT_EQ(adapter_rename(text, std::string(256, 'n').c_str()), ADAPTER_E_INVALIDARG);
        EXPECT_EQ(adapter_rename("{12345678-0000-0000-0000-000000000000}", "x"), ADAPTER_E_NOT_FOUND);
        EXPECT_EQ(tapmgr({"remove", "Site B"}).rc, 0);
    });
}

TEST_F(AdapterNetns, ANameTakenByAnotherLinkGetsANumber) {
    int rc = 0;
    ns.ip({"tuntap", "add", "dev", "other0", "mode", "tap"}, &rc);
    ASSERT_EQ(rc, 0);
    ns.ip({"link", "set", "other0", "alias", "Fernlock Adapter"}, &rc);
    // A link that only looks like an adapter of ours by its name (a TUN, not
    // a TAP) is none.
    ns.ip({"tuntap", "add", "dev", "fl0123456789abc", "mode", "tun"}, &rc);
    ASSERT_EQ(rc, 0);
    ns.ip({"link", "set", "fl0123456789abc", "alias", "Fernlock Adapter"}, &rc);
    ns.in([&] {
        auto r = tapmgr({"create", "Fernlock Adapter"});
        EXPECT_EQ(r.rc, 0) << r.out;
        fl_guid guid{};
        ASSERT_EQ(adapter_find("Fernlock Adapter", &guid), 0);
        std::string d = ns.ip({"-d", "link", "show", "dev", ifname_of(guid)});
        EXPECT_TRUE(contains(d, "alias Fernlock Adapter #2")) << d;
        auto list = adapter_enumerate();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_STREQ(list[0].name, "Fernlock Adapter #2");
        // The foreign link is no adapter of ours.
        r = tapmgr({"disable", "other0"});
        EXPECT_EQ(r.rc, 1168);
    });
}

TEST_F(AdapterNetns, RoutesAreMadeChangedAndDeletedThroughTheKernel) {
    ns.in([&] {
        ASSERT_EQ(tapmgr({"create", "Fernlock Adapter"}).rc, 0);
        fl_guid guid{};
        ASSERT_EQ(adapter_find("Fernlock Adapter", &guid), 0);
        std::string dev = ifname_of(guid);
        int index = std::atoi(ns.ip({"-o", "link", "show", "dev", dev}).c_str());
        ASSERT_GT(index, 0);

        MIB_IPFORWARDROW via{addr("192.0.2.0"), addr("255.255.255.0"), 0, addr("10.127.128.129"),
                             static_cast<uint32_t>(index), ROUTE_TYPE_INDIRECT, 3, 0, 0, 1, ~0u, ~0u, ~0u, ~0u};
        // Into the table of the user the adapter was made for, not the
        // machine's main table.
        EXPECT_EQ(route_create(&via), ROUTE_OK);
        std::string table = ns.user_routes(1234);
        EXPECT_TRUE(contains(table, "192.0.2.0/24 via 10.127.128.129 dev " + dev + " proto 70 metric 1 onlink"))
            << table;
        EXPECT_EQ(ns.ip({"route", "show", "proto", "70"}), "");
        EXPECT_EQ(route_create(&via), ROUTE_ALREADY_EXISTS);

        MIB_IPFORWARDROW changed = via;
        changed.dwForwardMetric1 = 7;
        EXPECT_EQ(route_set(&changed), ROUTE_OK);
        table = ns.user_routes(1234);
        EXPECT_TRUE(contains(table, "192.0.2.0/24 via 10.127.128.129 dev " + dev + " proto 70 metric 7")) << table;
        EXPECT_FALSE(contains(table, "metric 1 ")) << table;

        MIB_IPFORWARDROW direct{addr("255.255.255.255"), addr("255.255.255.255"), 0, 0, static_cast<uint32_t>(index),
                                ROUTE_TYPE_DIRECT, 3, 0, 0, 1, ~0u, ~0u, ~0u, ~0u};
        EXPECT_EQ(route_create(&direct), ROUTE_OK);
        table = ns.user_routes(1234);
        EXPECT_TRUE(contains(table, "255.255.255.255 dev " + dev + " proto 70 scope link metric 1")) << table;

        EXPECT_EQ(route_delete(&changed), ROUTE_OK);
        EXPECT_EQ(route_delete(&direct), ROUTE_OK);
        EXPECT_EQ(ns.service_routes(), "");
        EXPECT_EQ(route_delete(&changed), ROUTE_NOT_FOUND);
        EXPECT_EQ(route_set(&changed), ROUTE_NOT_FOUND);
    });
}

TEST_F(AdapterNetns, BadRowsAndForeignOrMissingDevicesAreRefused) {
    int rc = 0;
    ns.ip({"tuntap", "add", "dev", "other0", "mode", "tap"}, &rc);
    ASSERT_EQ(rc, 0);
    int foreign = std::atoi(ns.ip({"-o", "link", "show", "dev", "other0"}).c_str());
    ns.in([&] {
        ASSERT_EQ(tapmgr({"create", "Fernlock Adapter"}).rc, 0);
        fl_guid guid{};
        ASSERT_EQ(adapter_find("Fernlock Adapter", &guid), 0);
        uint32_t index = std::atoi(ns.ip({"-o", "link", "show", "dev", ifname_of(guid)}).c_str());
        struct {
            const char* what;
            MIB_IPFORWARDROW row;
            int status;
        } cases[] = {
            {"mask with a hole", {addr("192.0.2.0"), addr("255.0.255.0"), 0, addr("10.127.128.129"), index, 4, 3}, 87},
            {"host bits outside the mask", {addr("192.0.2.1"), addr("255.255.255.0"), 0, addr("10.127.128.129"), index, 4, 3}, 87},
            {"unknown type", {addr("192.0.2.0"), addr("255.255.255.0"), 0, addr("10.127.128.129"), index, 2, 3}, 87},
            {"indirect without next hop", {addr("192.0.2.0"), addr("255.255.255.0"), 0, 0, index, 4, 3}, 87},
            {"missing device", {addr("192.0.2.0"), addr("255.255.255.0"), 0, addr("10.127.128.129"), 999, 4, 3}, 1168},
            {"another link", {addr("192.0.2.0"), addr("255.255.255.0"), 0, addr("10.127.128.129"),
                              static_cast<uint32_t>(foreign), 4, 3}, 5},
            // The machine's whole traffic never goes through an adapter.
            {"default route", {0, 0, 0, addr("10.127.128.129"), index, 4, 3}, 5},
            {"lower half of a split default", {0, addr("128.0.0.0"), 0, addr("10.127.128.129"), index, 4, 3}, 5},
            {"upper half of a split default", {addr("128.0.0.0"), addr("128.0.0.0"), 0, addr("10.127.128.129"), index, 4, 3}, 5},
            {"a /7", {addr("10.0.0.0"), addr("254.0.0.0"), 0, addr("10.127.128.129"), index, 4, 3}, 5},
        };
        for (auto& c : cases) EXPECT_EQ(route_create(&c.row), c.status) << c.what;
        EXPECT_EQ(ns.service_routes(), "");
    });
}

// One user's adapter is that user's: another caller, root as any member,
// can neither disable, enable, remove nor route through it, even while the
// service works for that caller; its owner can.
TEST_F(AdapterNetns, OnlyTheOwnerChangesAnAdapter) {
    ns.in([&] {
        ASSERT_EQ(tapmgr({"create", "Fernlock Adapter"}).rc, 0);  // made for uid 1234
        fl_guid guid{};
        ASSERT_EQ(adapter_find("Fernlock Adapter", &guid), 0);
        uint32_t index = std::atoi(ns.ip({"-o", "link", "show", "dev", ifname_of(guid)}).c_str());
        MIB_IPFORWARDROW via{addr("192.0.2.0"), addr("255.255.255.0"), 0, addr("10.127.128.129"), index, 4, 3,
                             0, 0, 1, ~0u, ~0u, ~0u, ~0u};
        for (long other : {4321L, 0L}) {
            place.serve(other);
            for (const char* cmd : {"disable", "enable", "remove"}) {
                command_result r = tapmgr_capture({cmd, "Fernlock Adapter"}, other);
                EXPECT_EQ(r.rc, 5) << cmd << " as " << other;
                EXPECT_NE(r.out.find("refused: uid " + std::to_string(other) + " may not " + cmd +
                                     " adapter 'Fernlock Adapter' (made for another user)"),
                          std::string::npos)
                    << r.out;
            }
            EXPECT_EQ(tapmgr_capture({"bcmasq", "Fernlock Adapter", "10.127.128.130"}, other).rc, 5);
            EXPECT_EQ(route_create(&via, other), ROUTE_ACCESS_DENIED);
            EXPECT_EQ(ns.service_routes(), "");
        }
        place.serve(1234);
        EXPECT_EQ(route_create(&via, 1234), ROUTE_OK);
        EXPECT_EQ(route_delete(&via, 0), ROUTE_ACCESS_DENIED);
        EXPECT_EQ(route_delete(&via, 1234), ROUTE_OK);
        EXPECT_EQ(tapmgr({"disable", "Fernlock Adapter"}).rc, 0);
        EXPECT_EQ(tapmgr({"enable", "Fernlock Adapter"}).rc, 0);
        EXPECT_EQ(tapmgr({"remove", "Fernlock Adapter"}).rc, 0);
    });
}

// The stack's lease lands on the adapter as a DHCP client would put it there,
// replaces an earlier one, and goes when the adapter is disabled; masks wider
// than a /8 and addresses no host may have are refused.
TEST_F(AdapterNetns, TheLeaseIsSetOnTheAdapterAndGoesWhenItGoesDown) {
    ns.in([&] {
        ASSERT_EQ(tapmgr({"create", "Fernlock Adapter"}).rc, 0);
        fl_guid guid{};
        ASSERT_EQ(adapter_find("Fernlock Adapter", &guid), 0);
        std::string dev = ifname_of(guid);
        auto addrs = [&] { return ns.ip({"-4", "-o", "addr", "show", "dev", dev}); };
        EXPECT_EQ(tapmgr({"address", "Fernlock Adapter", "10.127.128.130", "255.255.255.224"}).rc, 0);
        EXPECT_TRUE(contains(addrs(), "inet 10.127.128.130/27 brd 10.127.128.159")) << addrs();
        // Its subnet is routed for its user alone.
        EXPECT_TRUE(contains(ns.user_routes(1234), "10.127.128.128/27 dev " + dev)) << ns.user_routes(1234);
        EXPECT_FALSE(contains(ns.ip({"route", "show"}), "10.127.128.128/27")) << ns.ip({"route"});
        EXPECT_EQ(tapmgr({"address", "Fernlock Adapter", "10.127.128.131", "255.255.255.224"}).rc, 0);
        EXPECT_FALSE(contains(addrs(), "10.127.128.130")) << addrs();
        EXPECT_TRUE(contains(addrs(), "inet 10.127.128.131/27")) << addrs();
        struct {
            const char* addr;
            const char* mask;
            int rc;
        } cases[] = {
            {"10.127.128.130", "128.0.0.0", 87},        // a split default through the adapter
            {"10.127.128.130", "0.0.0.0", 87},
            {"10.127.128.130", "255.0.255.0", 87},      // not a mask
            {"127.0.0.2", "255.255.255.0", 87},
            {"224.0.0.5", "255.255.255.0", 87},
            {"10.127.128.128", "255.255.255.224", 87},  // the subnet itself
            {"10.127.128.159", "255.255.255.224", 87},  // its broadcast
            {"ten", "255.255.255.224", 87},
        };
        for (auto& c : cases)
            EXPECT_EQ(tapmgr({"address", "Fernlock Adapter", c.addr, c.mask}).rc, c.rc) << c.addr << "/" << c.mask;
        EXPECT_EQ(tapmgr_capture({"address", "Fernlock Adapter", "10.127.128.130", "255.255.255.224"}, 4321).rc, 5);
        EXPECT_TRUE(contains(addrs(), "inet 10.127.128.131/27")) << addrs();
        EXPECT_EQ(tapmgr({"disable", "Fernlock Adapter"}).rc, 0);
        EXPECT_EQ(addrs(), "");
        EXPECT_EQ(tapmgr({"remove", "Fernlock Adapter"}).rc, 0);
    });
}

namespace {

// The namespace's own LAN: one end of a veth pair with 192.168.50.10/24 and
// the default route through 192.168.50.1 on it (the other end stays in the
// namespace: no frame leaves it).
void add_lan(const svc_netns& ns) {
    for (std::vector<std::string> cmd :
         {std::vector<std::string>{"link", "add", "lan0", "type", "veth", "peer", "name", "lan1"},
          {"addr", "add", "192.168.50.10/24", "dev", "lan0"},
          {"link", "set", "lan1", "up"},
          {"link", "set", "lan0", "up"},
                                         {"route", "add", "default", "via", "192.168.50.1", "dev", "lan0"}}) {
        int rc = 0;
        ns.ip(cmd, &rc);
        ASSERT_EQ(rc, 0) << cmd[0];
    }
}

// The interface `ip route get` names for a destination, as a user.
std::string path_of(const svc_netns& ns, const char* dest, const char* uid) {
    std::string out = ns.ip({"route", "get", dest, "uid", uid});
    size_t at = out.find(" dev ");
    return at == std::string::npos ? out : out.substr(at + 5, out.find(' ', at + 5) - at - 5);
}

}  // namespace

// A member of the group asks the service for the internet in /8 pieces, for
// the LAN's own network at metric 0 and for reserved networks through its
// own adapter: two /8s fit the adapter's bound, everything else is refused
// with its cause, and the host's path for
// public and LAN addresses stays on the LAN for every user.
TEST_F(AdapterNetns, AMembersRoutesStayInsideTheScope) {
    add_lan(ns);
    uint32_t index = 0;
    int taken_first = 0, made = 0, refused = 0;
    ns.in([&] {
        ASSERT_EQ(tapmgr({"create", "Fernlock Adapter"}).rc, 0);  // made for uid 1234
        fl_guid guid{};
        ASSERT_EQ(adapter_find("Fernlock Adapter", &guid), 0);
        index = std::atoi(ns.ip({"-o", "link", "show", "dev", ifname_of(guid)}).c_str());
        for (int first = 1; first <= 223; first++) {
            std::string net = std::to_string(first) + ".0.0.0";
            MIB_IPFORWARDROW r{addr(net.c_str()), addr("255.0.0.0"), 0, addr("10.127.128.129"), index, 4, 3,
                               0, 0, 1, ~0u, ~0u, ~0u, ~0u};
            std::string why;
            int st = route_create(&r, 1234, &why);
            if (st == ROUTE_OK && !made++) taken_first = first;
            if (st == ROUTE_ACCESS_DENIED) refused++;
            if (first == 127) {
                EXPECT_EQ(why, "inside the loopback network 127.0.0.0/8");
            }
        }
        struct {
            const char* what;
            const char* dest;
            const char* mask;
            uint32_t type, metric;
            const char* cause;
        } cases[] = {
            {"the LAN, before its own route", "192.168.50.0", "255.255.255.0", 4, 0, "connected network 192.168.50.0/24"},
            {"a host of the LAN", "192.168.50.7", "255.255.255.255", 4, 1, "connected network 192.168.50.0/24"},
            {"the LAN's gateway, on-link", "192.168.50.1", "255.255.255.255", 3, 0, "connected network 192.168.50.0/24"},
            {"0.0.0.0/8", "0.0.0.0", "255.0.0.0", 4, 1, "0.0.0.0/8"},
            {"loopback", "127.0.0.0", "255.0.0.0", 4, 1, "loopback"},
            {"multicast", "224.0.0.0", "255.0.0.0", 4, 1, "224.0.0.0/3"},
            {"reserved", "240.0.0.0", "255.0.0.0", 4, 1, "224.0.0.0/3"},
            {"the internet's halves", "128.0.0.0", "128.0.0.0", 4, 1, "wider than a /8"},
            {"the limited broadcast through the gateway", "255.255.255.255", "255.255.255.255", 4, 1, "224.0.0.0/3"},
            {"link-local", "169.254.0.0", "255.255.0.0", 4, 1, "169.254.0.0/16"},
            {"the cloud's metadata host", "169.254.169.254", "255.255.255.255", 4, 1, "169.254.0.0/16"},
        };
        for (auto& c : cases) {
            MIB_IPFORWARDROW r{addr(c.dest), addr(c.mask), 0, c.type == 4 ? addr("10.127.128.129") : 0, index, c.type,
                               3, 0, 0, c.metric, ~0u, ~0u, ~0u, ~0u};
            std::string why;
            EXPECT_EQ(route_create(&r, 1234, &why), ROUTE_ACCESS_DENIED) << c.what;
            EXPECT_NE(why.find(c.cause), std::string::npos) << c.what << ": " << why;
            if (c.type == 4) {
                EXPECT_EQ(route_set(&r, 1234), ROUTE_ACCESS_DENIED) << c.what;
            }
        }
        // The tray's own broadcast redirect on its own adapter.
        MIB_IPFORWARDROW bc{addr("255.255.255.255"), addr("255.255.255.255"), 0, 0, index, 3, 3, 0, 0, 1,
                            ~0u, ~0u, ~0u, ~0u};
        EXPECT_EQ(route_create(&bc, 1234), ROUTE_OK);
        bc.dwForwardMetric1 = 2;
        EXPECT_EQ(route_set(&bc, 1234), ROUTE_OK);
    });
    EXPECT_EQ(made, 2);
    EXPECT_EQ(refused, 221);
    RecordProperty("member_slash8_routes_made", made);
    RecordProperty("member_slash8_routes_refused", refused);
    std::string table = ns.service_routes();
    EXPECT_EQ(table.find("192.168.50."), std::string::npos) << table;
    for (const char* dest : {"8.8.8.8", "200.1.1.1", "192.168.50.7", "192.168.50.1"})
        for (const char* uid : {"4321", "1234", "0"}) EXPECT_EQ(path_of(ns, dest, uid), "lan0") << dest << " as " << uid;
    // What did fit is the first /8 (and the next), and only they, for the
    // member's own traffic alone.
    std::string inside = std::to_string(taken_first) + ".1.2.3";
    EXPECT_NE(path_of(ns, inside.c_str(), "1234"), "lan0");
    for (const char* uid : {"4321", "0"}) EXPECT_EQ(path_of(ns, inside.c_str(), uid), "lan0") << uid;
}

// After a reboot another member has the service make "Fernlock Adapter"
// first: the user's own request still gets an adapter of that name, owned by
// the user, which the user's lookups find; the other's stays the other's.
TEST_F(AdapterNetns, AnotherUsersAdapterNameIsNotTaken) {
    ns.in([&] {
        place.serve(4321);
        ASSERT_EQ(tapmgr_capture({"create", "Fernlock Adapter"}, 4321).rc, 0);  // the other member, first
        place.serve(1234);
        auto r = tapmgr({"create", "Fernlock Adapter"});  // the user
        ASSERT_EQ(r.rc, 0) << r.out;
        EXPECT_EQ(tapmgr({"create", "Fernlock Adapter"}).rc, 183);  // the user's own is found again
        fl_guid mine{}, theirs{};
        ASSERT_EQ(adapter_find_for("Fernlock Adapter", 1234, true, &mine), 0);
        ASSERT_EQ(adapter_find_for("Fernlock Adapter", 4321, true, &theirs), 0);
        ASSERT_NE(ifname_of(mine), ifname_of(theirs));
        for (const std::string& dev : {ifname_of(mine), ifname_of(theirs)}) {
            std::string d = ns.ip({"-d", "-o", "link", "show", "dev", dev});
            EXPECT_TRUE(contains(d, dev == ifname_of(mine) ? "user 1234 " : "user 4321 ")) << d;
            EXPECT_TRUE(contains(d, "alias Fernlock Adapter") && !contains(d, "alias Fernlock Adapter #")) << d;
            // Whom it was made for, as the service recorded it.
            EXPECT_TRUE(contains(d, "altname " + dev + (dev == ifname_of(mine) ? ".u1234" : ".u4321"))) << d;
        }
        // Each one's commands act on its own adapter.
        place.serve(4321);
        EXPECT_EQ(tapmgr_capture({"disable", "Fernlock Adapter"}, 4321).rc, 0);
        EXPECT_TRUE(contains(ns.ip({"link", "show", "dev", ifname_of(mine)}), ",UP"));
        EXPECT_FALSE(contains(ns.ip({"link", "show", "dev", ifname_of(theirs)}), ",UP"));
        // The user's own process finds its own by that name.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            char name[16] = "";
            bool ok = setresgid(1234, 1234, 1234) == 0 && setresuid(1234, 1234, 1234) == 0 &&
                      plat_tap_find_by_alias("Fernlock Adapter", name);
            (void)!write(fds[1], name, ok ? std::strlen(name) : 0);
            _exit(0);
        }
        close(fds[1]);
        char found[16] = "";
        (void)!read(fds[0], found, sizeof found - 1);
        close(fds[0]);
        waitpid(pid, nullptr, 0);
        EXPECT_EQ(found, ifname_of(mine));
    });
}
