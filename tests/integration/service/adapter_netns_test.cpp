// Adapter commands and route changes against the kernel of a namespace made
// for each test, checked with `ip link`, `ip -d link` and `ip route`.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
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
    svc_netns ns;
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
        EXPECT_EQ(route_create(&via), ROUTE_OK);
        std::string table = ns.ip({"route", "show"});
        EXPECT_TRUE(contains(table, "192.0.2.0/24 via 10.127.128.129 dev " + dev + " proto 70 metric 1 onlink"))
            << table;
        EXPECT_EQ(route_create(&via), ROUTE_ALREADY_EXISTS);

        MIB_IPFORWARDROW changed = via;
        changed.dwForwardMetric1 = 7;
        EXPECT_EQ(route_set(&changed), ROUTE_OK);
        table = ns.ip({"route", "show"});
        EXPECT_TRUE(contains(table, "192.0.2.0/24 via 10.127.128.129 dev " + dev + " proto 70 metric 7")) << table;
        EXPECT_FALSE(contains(table, "metric 1 ")) << table;

        MIB_IPFORWARDROW direct{addr("255.255.255.255"), addr("255.255.255.255"), 0, 0, static_cast<uint32_t>(index),
                                ROUTE_TYPE_DIRECT, 3, 0, 0, 1, ~0u, ~0u, ~0u, ~0u};
        EXPECT_EQ(route_create(&direct), ROUTE_OK);
        table = ns.ip({"route", "show"});
        EXPECT_TRUE(contains(table, "255.255.255.255 dev " + dev + " proto 70 scope link metric 1")) << table;

        EXPECT_EQ(route_delete(&changed), ROUTE_OK);
        EXPECT_EQ(route_delete(&direct), ROUTE_OK);
        EXPECT_EQ(ns.ip({"route", "show", "proto", "70"}), "");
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
        EXPECT_EQ(ns.ip({"route", "show", "proto", "70"}), "");
    });
}

// One user's adapter is that user's: another member of the group can neither
// disable, enable, remove nor route through it; its owner and root can.
TEST_F(AdapterNetns, OnlyTheOwnerOrRootChangesAnAdapter) {
    ns.in([&] {
        ASSERT_EQ(tapmgr({"create", "Fernlock Adapter"}).rc, 0);  // made for uid 1234
        fl_guid guid{};
        ASSERT_EQ(adapter_find("Fernlock Adapter", &guid), 0);
        uint32_t index = std::atoi(ns.ip({"-o", "link", "show", "dev", ifname_of(guid)}).c_str());
        MIB_IPFORWARDROW via{addr("192.0.2.0"), addr("255.255.255.0"), 0, addr("10.127.128.129"), index, 4, 3,
                             0, 0, 1, ~0u, ~0u, ~0u, ~0u};
        for (const char* cmd : {"disable", "enable", "remove"}) {
            command_result r = tapmgr_capture({cmd, "Fernlock Adapter"}, 4321);
            EXPECT_EQ(r.rc, 5) << cmd;
            EXPECT_NE(r.out.find("refused: uid 4321 may not"), std::string::npos) << r.out;
        }
        EXPECT_EQ(tapmgr_capture({"bcmasq", "Fernlock Adapter", "10.127.128.130"}, 4321).rc, 5);
        EXPECT_EQ(route_create(&via, 4321), ROUTE_ACCESS_DENIED);
        EXPECT_EQ(ns.ip({"route", "show", "proto", "70"}), "");
        EXPECT_EQ(route_create(&via, 1234), ROUTE_OK);
        EXPECT_EQ(route_delete(&via, 4321), ROUTE_ACCESS_DENIED);
        EXPECT_EQ(route_delete(&via, 0), ROUTE_OK);
        EXPECT_EQ(tapmgr({"disable", "Fernlock Adapter"}).rc, 0);
        EXPECT_EQ(tapmgr_capture({"enable", "Fernlock Adapter"}, 0).rc, 0);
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
        EXPECT_TRUE(contains(ns.ip({"route", "show", "dev", dev}), "10.127.128.128/27")) << ns.ip({"route"});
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
