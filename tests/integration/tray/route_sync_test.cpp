// The route manager against the real service: the kernel's table follows the
// tray's route list, leftovers through the gateway are purged, and a service
// that went away and came back gets the routes rebuilt.
#include <arpa/inet.h>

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
        m.dns_flush = [](void* c) { ++*static_cast<int*>(c); };
        m.dns_ctx = &flushes;
    }
    void TearDown() override {
        if (svc.err) std::fclose(svc.err);
        svc_client_close(&svc);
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
           "metric", "1"}, &rc);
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

}  // namespace
