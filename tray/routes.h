// The tray's list of remote-device routes and the route manager that keeps
// the kernel's table in line with it through the service.
//
// Any thread changes the list (vm_route_add, vm_route_delete) and kicks the
// poll thread; only the poll thread runs route_sync, which adds a route
// "<dest> via 10.127.128.129" on the adapter for every listed entry the
// system does not route already, and deletes what it added once the entry is
// gone. Addresses and masks are in network order throughout. The system's
// routes it reads are those this user's lookups meet: the main table and
// the user's own table, where the service puts them.
//
// Not done on Linux: an interface metric (routes get metric 1). The kernel
// keeps no per-interface broadcast rows, so the broadcast redirect makes one
// and removes it again.
#pragma once
#include <cstdint>
#include <mutex>
#include <vector>

#include "tray/service_client.h"

struct route_entry {
    uint32_t address;
    uint32_t mask;
    bool operator==(const route_entry&) const = default;
};
// Address, then mask, both compared in host order.
bool vm_route_compare(const route_entry& a, const route_entry& b);

struct vm_route_list {
    std::mutex lock;
    std::vector<route_entry> entries;  // sorted, no duplicates
    uint32_t lan_addr;                 // the virtual LAN, never routed
    uint32_t lan_mask;
    // When set, reads the LAN's address and mask afresh at every add (they
    // are configuration items that change at run time) into the two above.
    void (*read_lan)(uint32_t* addr, uint32_t* mask) = nullptr;
    void (*kick)(void* ctx) = nullptr;  // wakes the poll thread
    void* kick_ctx = nullptr;
};

// 1 when added; 0 inside the virtual LAN or already listed.
int vm_route_add(vm_route_list* list, uint32_t address, int prefix);
void vm_route_delete(vm_route_list* list, uint32_t address, int prefix);
std::vector<route_entry> vm_route_snapshot(vm_route_list* list);

constexpr uint32_t TRAY_GATEWAY = 0x0a7f8081;  // 10.127.128.129, host order
constexpr const char* TRAY_ADAPTER_NAME = RPC_TRAY_ADAPTER_NAME;

struct route_manager {
    svc_client* svc;
    vm_route_list* list;
    MIB_IPFORWARDROW work{};       // every create and delete
    MIB_IPFORWARDROW broadcast{};  // 255.255.255.255/32 on the adapter
    uint32_t first_broadcast_metric = 0;  // 0: the system had no broadcast row of its own
    bool broadcast_seen = false;          // the table was read before any change
    uint32_t adapter_address = 0;
    std::vector<route_entry> added;  // what this manager put into the system
    // Called when the set of added routes changed; null: the system
    // resolver's cache is flushed through the service.
    void (*dns_flush)(void* ctx) = nullptr;
    void* dns_ctx = nullptr;
    bool no_resolver_told = false;  // "no caching resolver" logged once, until one answers
    uint64_t way_out_told = ~0ull;  // the server addresses' count last told to the service
    int refused = 0;                // routes the service refused in the last sync
};

// The adapter's interface index by its connection name, or 0.
int tray_adapter_index(const char* name);

// Binds the manager and runs the first sync (no gateway yet), disabling the
// adapter first when the marker says a previous run did not end normally.
void route_manager_init(route_manager* m, svc_client* svc, vm_route_list* list, bool disable_first);
// Deletes every added route.
void route_manager_destroy(route_manager* m);
void route_sync(route_manager* m, uint32_t gateway, bool disable_first);
// The routes this manager has put into the system (its added-routes list,
// sorted). No caller in the program.
std::vector<route_entry> route_manager_added(const route_manager* m);
void route_clear_all(route_manager* m);

// The "TrayUp" marker of a running tray. Query-and-set: 1 when it was there
// already; delete: removes it and gives 0.
int tray_up_marker(bool remove);
