// The route manager against the real service: the kernel's table follows the
// tray's route list, leftovers through the gateway are purged, and a service
// that went away and came back gets the routes rebuilt.
#include <arpa/inet.h>
#include <unistd.h>

#include "platform/netlink.h"
#include "tray/routes.h"
#include "tray_fixture.h"

namespace {

uint32_t addr(const char* text) { return inet_addr(text); }

class RouteSync : public TrayNamespace {
  protected:
    void SetUp() override {
        TrayNamespace::SetUp();
        if (IsSkipped()) return;
        start_service();
        list.lan_addr = addr("10.127.128.129");
        list.lan_mask = addr("255.255.255.224");
        svc_client_init(&svc, &shared, socket_path);
        svc.out = svc.err = std::fopen((dir + "/tray.log").c_str(), "w");
        // The tray's place first, as the tray takes it at its start.
        ASSERT_EQ(svc_hold_take(&svc, &hold, "@route-sync"), 0);
        m.dns_flush = [](void* c) { ++*static_cast<int*>(c); };
        m.dns_ctx = &flushes;
    }
    void TearDown() override {
        if (svc.err) std::fclose(svc.err);
        svc_client_close(&svc);
        svc_hold_release(&hold);
        TrayNamespace::TearDown();
    }
    void sync() {
        ns.in([&] { route_sync(&m, htonl(TRAY_GATEWAY), false); });
    }
    std::string adapter() const {
        int idx = 0;
        ns.in([&] { idx = tray_adapter_index(TRAY_ADAPTER_NAME); });
        plat_link_info link;
        std::string name;
        ns.in([&] { name = plat_link_by_index(idx, &link) == 0 ? link.name : ""; });
        return name;
    }

    tray_shared shared;
    svc_client svc;
    svc_hold hold;
    vm_route_list list;
    route_manager m;
    int flushes = 0;
};

TEST_F(RouteSync, KernelTableFollowsTheList) {
    ns.in([&] { route_manager_init(&m, &svc, &list, false); });
    std::string dev = adapter();
    ASSERT_FALSE(dev.empty()) << slurp(dir + "/tray.log");  // the first sync had the adapter made
    EXPECT_NE(ns.ip({"link", "show", dev}).find("UP"), std::string::npos);
    // A leftover of an earlier run, and a destination the system routes itself.
    int rc = 0;
    ns.ip({"route", "add", "198.51.100.0/24", "via", "10.127.128.129", "dev", dev, "onlink", "proto", "70",
           "metric", "1", "table", std::to_string(route_user_table(0))}, &rc);
    ASSERT_EQ(rc, 0);
    ns.ip({"route", "add", "203.0.113.0/24", "dev", "lo"}, &rc);
    ASSERT_EQ(rc, 0);

    vm_route_add(&list, addr("192.0.2.0"), 24);
    vm_route_add(&list, addr("192.0.2.7"), 32);
    vm_route_add(&list, addr("203.0.113.0"), 24);
    sync();
    EXPECT_EQ(our_routes(), "192.0.2.0/24 via 10.127.128.129 dev " + dev + " metric 1 onlink \n"
                            "192.0.2.7 via 10.127.128.129 dev " + dev + " metric 1 onlink \n");
    EXPECT_NE(ns.ip({"-4", "route"}).find("203.0.113.0/24 dev lo"), std::string::npos);
    EXPECT_FALSE(shared.routes_stale);
    EXPECT_EQ(flushes, 1);
    // What it added, as its read of the list gives it: not the destination
    // the system routed already.
    EXPECT_EQ(route_manager_added(&m), (std::vector<route_entry>{{addr("192.0.2.0"), addr("255.255.255.0")},
                                                                 {addr("192.0.2.7"), addr("255.255.255.255")}}));

    int before = flushes;
    vm_route_delete(&list, addr("192.0.2.7"), 32);
    sync();
    EXPECT_EQ(our_routes(), "192.0.2.0/24 via 10.127.128.129 dev " + dev + " metric 1 onlink \n");
    vm_route_delete(&list, addr("192.0.2.0"), 24);
    vm_route_delete(&list, addr("203.0.113.0"), 24);
    sync();
    EXPECT_EQ(our_routes(), "");
    EXPECT_EQ(flushes, before + 2);  // the last route going flushes too
    ns.in([&] { route_manager_destroy(&m); });
}

TEST_F(RouteSync, ServiceDownThenBackRebuildsTheRoutesOnce) {
    ns.in([&] { route_manager_init(&m, &svc, &list, false); });
    std::string dev = adapter();
    vm_route_add(&list, addr("192.0.2.0"), 24);
    sync();
    ASSERT_FALSE(our_routes().empty());

    stop_service();
    vm_route_add(&list, addr("192.0.2.9"), 32);
    sync();
    EXPECT_TRUE(shared.service_down);
    EXPECT_TRUE(shared.routes_stale);
    std::fflush(svc.err);
    EXPECT_NE(slurp(dir + "/tray.log").find("rpc_CreateIpForwardEntry exception 0x6ba"), std::string::npos);

    start_service();
    // What the poll thread does while the service is down, on its next wake.
    ns.in([&] {
        route_clear_all(&m);
        route_sync(&m, htonl(TRAY_GATEWAY), false);
    });
    EXPECT_FALSE(shared.service_down);
    EXPECT_FALSE(shared.routes_stale);
    EXPECT_EQ(our_routes(), "192.0.2.0/24 via 10.127.128.129 dev " + dev + " metric 1 onlink \n"
                            "192.0.2.9 via 10.127.128.129 dev " + dev + " metric 1 onlink \n");
    ns.in([&] { route_manager_destroy(&m); });
    EXPECT_EQ(our_routes(), "");
}

// The broadcast redirect: the kernel has no row of its own to change, so the
// row is made once and kept while listed; unlisted, it goes.
TEST_F(RouteSync, BroadcastRedirectIsMadeOnceAndKept) {
    ns.in([&] { route_manager_init(&m, &svc, &list, false); });
    std::string dev = adapter();
    ASSERT_FALSE(dev.empty());
    const route_entry broadcast{addr("255.255.255.255"), addr("255.255.255.255")};
    ASSERT_EQ(vm_route_add(&list, broadcast.address, 32), 1);
    for (int round = 0; round < 2; round++) {
        sync();
        EXPECT_EQ(our_routes(), "255.255.255.255 dev " + dev + " scope link metric 1 \n") << "round " << round;
        EXPECT_EQ(m.added, std::vector<route_entry>{broadcast}) << "round " << round;
    }
    EXPECT_EQ(flushes, 1);  // the second round changed nothing
    vm_route_delete(&list, broadcast.address, 32);
    sync();
    EXPECT_EQ(our_routes(), "");
    ns.in([&] { route_manager_destroy(&m); });
}

// The DNS flush as the tray program has it: through the service (the
// resolver serves root only) to the resolver's manager object on the system
// bus, here a stand-in on a bus of the test's own; with no resolver on the
// bus the service says it skipped the flush.
TEST_F(RouteSync, DnsFlushReachesTheResolverThroughTheService) {
    if (access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "needs dbus-daemon";
    std::string bus_path = dir + "/system_bus";
    // The bus prints its address once it listens; its socket's file comes
    // a moment before that.
    spawn("/usr/bin/dbus-daemon",
          {"--config-file=" SYSTEM_BUS_CONF, "--nofork", "--print-address=1", "--address=unix:path=" + bus_path},
          "bus.log", {}, true);
    ASSERT_TRUE(eventually([&] { return slurp(dir + "/bus.log").find('\n') != std::string::npos; }, 20000))
        << slurp(dir + "/bus.log");
    std::string bus = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + bus_path;
    pid_t resolver = spawn(RESOLVE1_PEER, {}, "resolver.log", {bus}, true);
    ASSERT_TRUE(eventually([&] { return slurp(dir + "/resolver.log").find("ready") != std::string::npos; }, 20000))
        << slurp(dir + "/resolver.log");
    stop_service();
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + bus_path).c_str(), 1);
    start_service();
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    m.dns_flush = nullptr;  // the program's own flush

    ns.in([&] { route_manager_init(&m, &svc, &list, false); });
    vm_route_add(&list, addr("192.0.2.0"), 24);
    sync();
    EXPECT_TRUE(eventually([&] { return slurp(dir + "/resolver.log") == "ready\nFlushCaches uid=0\n"; }))
        << slurp(dir + "/resolver.log");
    vm_route_delete(&list, addr("192.0.2.0"), 24);
    sync();
    EXPECT_TRUE(eventually([&] { return slurp(dir + "/resolver.log") == "ready\nFlushCaches uid=0\nFlushCaches uid=0\n"; }))
        << slurp(dir + "/resolver.log");
    EXPECT_NE(slurp(dir + "/service.log").find("DNS cache flushed"), std::string::npos);

    kill(resolver, SIGTERM);
    EXPECT_EQ(wait_exit(resolver), 0);
    std::erase(pids, resolver);
    vm_route_add(&list, addr("192.0.2.0"), 24);
    sync();
    EXPECT_TRUE(eventually([&] {
        return slurp(dir + "/service.log").find("DNS cache flush skipped: no caching resolver") != std::string::npos;
    })) << slurp(dir + "/service.log");
    EXPECT_EQ(our_routes(), "192.0.2.0/24 via 10.127.128.129 dev " + adapter() + " metric 1 onlink \n");
    ns.in([&] { route_manager_destroy(&m); });
}

}  // namespace
