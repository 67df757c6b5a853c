// The route list and the service-call guard, without a service.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "relay/stack/stack.h"
#include "tray/routes.h"

namespace {

uint32_t addr(const char* text) { return inet_addr(text); }

struct counted_list : vm_route_list {
    int kicks = 0;
    counted_list() {
        lan_addr = addr("10.127.128.129");  // the LAN's defaults: its gateway
        lan_mask = addr("255.255.255.224");
        kick = [](void* c) { static_cast<counted_list*>(c)->kicks++; };
        kick_ctx = this;
    }
};

TEST(VmRouteList, AddRefusesTheLanAndDuplicates) {
    struct row {
        const char* address;
        int prefix;
        int added;
    };
    const row rows[] = {
        {"10.127.128.140", 32, 0},  // inside the LAN (its gateway address is not its network)
        {"10.127.128.128", 27, 0},  // the LAN itself
        {"10.127.0.0", 16, 1},      // shorter than the LAN: a network of its own
        {"192.0.2.0", 24, 1},
        {"192.0.2.0", 24, 0},  // already listed
    };
    counted_list list;
    int kicks = 0;
    for (auto& r : rows) {
        EXPECT_EQ(vm_route_add(&list, addr(r.address), r.prefix), r.added) << r.address << "/" << r.prefix;
        kicks += r.added;
        EXPECT_EQ(list.kicks, kicks) << r.address;
    }
}

TEST(VmRouteList, SortedByAddressThenMaskAndDeleteKicksOnlyWhenFound) {
    counted_list list;
    vm_route_add(&list, addr("192.0.2.7"), 32);
    vm_route_add(&list, addr("192.0.2.0"), 32);
    vm_route_add(&list, addr("192.0.2.0"), 24);
    vm_route_add(&list, addr("10.1.0.0"), 16);
    auto snap = vm_route_snapshot(&list);
    ASSERT_EQ(snap.size(), 4u);
    EXPECT_EQ(snap[0], (route_entry{addr("10.1.0.0"), addr("255.255.0.0")}));
    EXPECT_EQ(snap[1], (route_entry{addr("192.0.2.0"), addr("255.255.255.0")}));
    EXPECT_EQ(snap[2], (route_entry{addr("192.0.2.0"), addr("255.255.255.255")}));
    EXPECT_EQ(snap[3], (route_entry{addr("192.0.2.7"), addr("255.255.255.255")}));
    int kicks = list.kicks;
    vm_route_delete(&list, addr("192.0.2.0"), 25);  // not listed
    EXPECT_EQ(list.kicks, kicks);
    vm_route_delete(&list, addr("192.0.2.0"), 24);
    EXPECT_EQ(list.kicks, kicks + 1);
    EXPECT_EQ(vm_route_snapshot(&list).size(), 3u);
}

TEST(ServiceClient, NoServiceIsAnExceptionThatMarksTheServiceDown) {
    tray_shared shared;
    int refreshes = 0;
    shared.post_refresh = [](void* c) { ++*static_cast<int*>(c); };
    shared.refresh_ctx = &refreshes;
    shared.routes_stale = false;
    svc_client c;
    svc_client_init(&c, &shared, "/nonexistent/Fernlock");
    char* text = nullptr;
    size_t len = 0;
    c.err = open_memstream(&text, &len);
    MIB_IPFORWARDROW row{};
    EXPECT_EQ(svc_route_create(&c, row), 1722);
    EXPECT_EQ(svc_route_delete(&c, row), 1722);
    std::fclose(c.err);
    EXPECT_EQ(std::string(text), "rpc_CreateIpForwardEntry exception 0x6ba\nrpc_DeleteIpForwardEntry exception 0x6ba\n");
    std::free(text);
    EXPECT_TRUE(shared.service_down);
    EXPECT_TRUE(shared.routes_stale);
    EXPECT_EQ(service_error.load(), 1);  // the relay driver reports it as the service's
    EXPECT_EQ(refreshes, 1);  // only the change of state is shown
    service_error = 0;
}

// The port pair's set-up calls the service on a connection of its own; when
// that finds no service, the tray shows it as for its own calls, without a
// line (the set-up's own error box says what failed).
TEST(ServiceClient, ACallElsewhereThatFindsNoServiceMarksItDown) {
    tray_shared shared;
    int refreshes = 0;
    shared.post_refresh = [](void* c) { ++*static_cast<int*>(c); };
    shared.refresh_ctx = &refreshes;
    svc_client c;
    svc_client_init(&c, &shared, "/nonexistent/Fernlock");
    char* text = nullptr;
    size_t len = 0;
    c.err = open_memstream(&text, &len);
    svc_unreachable(&c);
    std::fclose(c.err);
    EXPECT_EQ(std::string(text), "");
    std::free(text);
    EXPECT_TRUE(shared.service_down);
    EXPECT_EQ(refreshes, 1);
    service_error = 0;
}

// While the service is away every synchronisation repeats "enable": it is
// said once per state of the service, not at every try.
TEST(ServiceClient, AnAdapterCommandIsAnnouncedOncePerServiceState) {
    tray_shared shared;
    svc_client c;
    svc_client_init(&c, &shared, "/nonexistent/Fernlock");
    char* text = nullptr;
    size_t len = 0;
    c.out = open_memstream(&text, &len);
    c.err = nullptr;
    for (int i = 0; i < 10; i++) adapter_command(&c, "enable");
    adapter_command(&c, "disable");
    shared.service_down = false;  // a later call got through
    adapter_command(&c, "disable");
    std::fclose(c.out);
    EXPECT_EQ(std::string(text), "Fernlock Adapter: enable\nFernlock Adapter: disable\nFernlock Adapter: disable\n");
    std::free(text);
}

TEST(TrayUpMarker, QuerySetsAndDeleteRemoves) {
    char tmpl[] = "/tmp/fl-trayup-XXXXXX";
    std::string root = mkdtemp(tmpl);
    setenv("FL_REGISTRY_ROOT", root.c_str(), 1);
    plat_reg_key* key = nullptr;
    ASSERT_EQ(plat_reg_open(PLAT_HKCU, "Software\\Quorvel\\V7310", PLAT_REG_CREATE | PLAT_REG_WRITE, &key), 0);
    plat_reg_close(key);
    EXPECT_EQ(tray_up_marker(false), 0);
    EXPECT_EQ(tray_up_marker(false), 1);  // a run that did not end normally
    EXPECT_EQ(tray_up_marker(true), 0);
    EXPECT_EQ(tray_up_marker(false), 0);
    unsetenv("FL_REGISTRY_ROOT");
    std::system(("rm -rf " + root).c_str());
}

// A first start: nothing stored yet, not even the key.
TEST(TrayUpMarker, AFirstStartWithAnEmptyStoreSetsIt) {
    char tmpl[] = "/tmp/fl-trayup-XXXXXX";
    std::string root = mkdtemp(tmpl);
    setenv("FL_REGISTRY_ROOT", root.c_str(), 1);
    EXPECT_EQ(tray_up_marker(false), 0);
    uint32_t type = 0;
    std::vector<uint8_t> data;
    EXPECT_EQ(plat_reg_get_value(PLAT_HKCU, "Software\\Quorvel\\V7310", "TrayUp", &type, &data), 0);
    EXPECT_EQ(type, static_cast<uint32_t>(PLAT_REG_DWORD));
    EXPECT_EQ(tray_up_marker(false), 1);
    EXPECT_EQ(tray_up_marker(true), 0);
    unsetenv("FL_REGISTRY_ROOT");
    std::system(("rm -rf " + root).c_str());
}

}  // namespace
