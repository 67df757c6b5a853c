#include "tray/routes.h"

#include <algorithm>
#include <arpa/inet.h>
#include <unistd.h>

#include "core/ipv4.h"
#include "core/log.h"
#include "core/port.h"
#include "core/way_out.h"
#include "platform/netlink.h"
#include "platform/registry.h"
#include "platform/tap.h"

namespace {

constexpr uint32_t ALL_ONES = 0xffffffffu;
constexpr uint32_t ROUTE_PROTO_NETMGMT = 3;
constexpr int32_t ROUTE_STATUS_NOT_FOUND = 1168;
constexpr int32_t ROUTE_STATUS_REFUSED = 5;
constexpr char STORE_KEY[] = "Software\\Quorvel\\V7310";
constexpr char TRAY_UP[] = "TrayUp";

bool listed(const std::vector<route_entry>& sorted, const route_entry& e) {
    return std::binary_search(sorted.begin(), sorted.end(), e, vm_route_compare);
}

void kick(vm_route_list* list) {
    if (list->kick) list->kick(list->kick_ctx);
}

// The system resolver's cache, flushed by the service (only root may): a
// machine without a caching resolver has nothing to flush, said once.
void dns_flush_cache(route_manager* m) {
    int32_t rc = rpc_tapmgr_call(m->svc, {"tapmgr", "flushdns"});
    if (rc == 0) log_debug("DNS cache flushed");
    else if (rc == ROUTE_STATUS_NOT_FOUND && !m->no_resolver_told) log_info("DNS cache not flushed: no caching resolver runs");
    else if (rc != ROUTE_STATUS_NOT_FOUND) log_error("DNS cache flush failed (%d)", rc);
    m->no_resolver_told = rc == ROUTE_STATUS_NOT_FOUND;
}

void flush_dns(route_manager* m) {
    if (m->dns_flush) m->dns_flush(m->dns_ctx);
    else dns_flush_cache(m);
}

// Linux keeps no interface metric: the rows get the lowest one.
void route_if_metric(route_manager* m) {
    m->work.dwForwardMetric1 = 1;
    m->broadcast.dwForwardMetric1 = 1;
    m->work.dwForwardMetric2 = m->work.dwForwardMetric3 = ALL_ONES;
    m->work.dwForwardMetric4 = m->work.dwForwardMetric5 = ALL_ONES;
}

// The kernel keeps no broadcast row per interface: where the system had
// none to change (1168), the row is made.
int32_t route_redirect_set(route_manager* m) {
    int32_t rc = svc_route_set(m->svc, m->broadcast);
    return rc == ROUTE_STATUS_NOT_FOUND ? svc_route_create(m->svc, m->broadcast) : rc;
}

// Back to the metric the system's own row had; a row the system did not
// have before is removed.
void route_redirect_restore(route_manager* m) {
    if (!m->first_broadcast_metric) {
        svc_route_delete(m->svc, m->broadcast);
        return;
    }
    m->broadcast.dwForwardMetric1 = m->first_broadcast_metric;
    svc_route_set(m->svc, m->broadcast);
    m->broadcast.dwForwardMetric1 = 1;
}

void route_delete(route_manager* m, const route_entry& e) {
    if (e.address == ALL_ONES && e.mask == ALL_ONES) return route_redirect_restore(m);
    m->work.dwForwardDest = e.address;
    m->work.dwForwardMask = e.mask;
    svc_route_delete(m->svc, m->work);
}

void ensure_adapter(route_manager* m, bool disable_first) {
    if (!tray_adapter_index(TRAY_ADAPTER_NAME)) adapter_command(m->svc, "create");
    if (disable_first) adapter_command(m->svc, "disable");
    adapter_command(m->svc, "enable");
}

void set_gateway(route_manager* m, uint32_t gateway) {
    route_clear_all(m);
    uint32_t index = static_cast<uint32_t>(tray_adapter_index(TRAY_ADAPTER_NAME));
    m->work.dwForwardIfIndex = index;
    m->work.dwForwardNextHop = gateway;
    m->work.dwForwardMask = ALL_ONES;
    m->work.dwForwardType = ROUTE_TYPE_INDIRECT;
    m->work.dwForwardProto = ROUTE_PROTO_NETMGMT;
    m->broadcast.dwForwardIfIndex = index;
}

// The routes this user's lookups meet: the main table's and the user's own
// table's, where the service puts the user's routes.
bool seen_by_user(const plat_route4& r, uint32_t own_table) {
    return r.type == PLAT_ROUTE_UNICAST && (r.table == PLAT_TABLE_MAIN || r.table == own_table);
}

// The system's routes as {next hop/32} and {destination/mask} entries,
// sorted; with purge, every route through the gateway is deleted instead.
std::vector<route_entry> present_routes(route_manager* m, bool purge, bool* metric_done) {
    std::vector<plat_route4> table;
    std::vector<route_entry> present;
    if (plat_route_list_all(&table) != 0) return present;
    uint32_t own = route_user_table(::geteuid());
    for (auto& r : table) {
        if (!seen_by_user(r, own)) continue;
        route_entry dest{r.dest, ip_prefix_to_mask(r.prefix)};
        bool on_adapter = static_cast<uint32_t>(r.ifindex) == m->work.dwForwardIfIndex;
        if (dest.address == ALL_ONES && dest.mask == ALL_ONES && on_adapter) {
            m->adapter_address = r.gateway;
            // Only the system's own row, as found before our first change.
            if (!m->broadcast_seen) m->first_broadcast_metric = r.metric;
        } else if (purge && r.gateway == m->work.dwForwardNextHop) {
            if (!*metric_done) route_if_metric(m);
            *metric_done = true;
            route_delete(m, dest);
        } else {
            if (r.gateway) present.push_back({r.gateway, ALL_ONES});
            present.push_back(dest);
        }
    }
    m->broadcast_seen = true;
    std::sort(present.begin(), present.end(), vm_route_compare);
    return present;
}

// Adds a listed entry: true when it is now in the system through us. A
// refusal of the service's is counted for the sync's outcome.
bool add_route(route_manager* m, const route_entry& e) {
    int32_t rc;
    if (e.address == ALL_ONES && e.mask == ALL_ONES) {
        rc = route_redirect_set(m);
    } else {
        m->work.dwForwardDest = e.address;
        m->work.dwForwardMask = e.mask;
        rc = svc_route_create(m->svc, m->work);
    }
    if (rc == ROUTE_STATUS_REFUSED) m->refused++;
    return rc == 0;
}

}  // namespace

bool vm_route_compare(const route_entry& a, const route_entry& b) {
    if (a.address != b.address) return ntohl(a.address) < ntohl(b.address);
    return ntohl(a.mask) < ntohl(b.mask);
}

int vm_route_add(vm_route_list* list, uint32_t address, int prefix) {
    route_entry e{address, ip_prefix_to_mask(prefix)};
    {
        std::lock_guard<std::mutex> hold(list->lock);
        if (list->read_lan) list->read_lan(&list->lan_addr, &list->lan_mask);
        // Inside the virtual LAN: both sides masked alike, so the LAN's own
        // gateway address still names the whole LAN.
        bool in_lan = (address & list->lan_mask) == (list->lan_addr & list->lan_mask);
        if (in_lan && ntohl(e.mask) >= ntohl(list->lan_mask)) return 0;
        auto at = std::lower_bound(list->entries.begin(), list->entries.end(), e, vm_route_compare);
        if (at != list->entries.end() && *at == e) return 0;
        list->entries.insert(at, e);
    }
    log_debug("Add VM Route %s/%d", ip_ntoa(address), prefix);
    kick(list);
    return 1;
}

void vm_route_delete(vm_route_list* list, uint32_t address, int prefix) {
    route_entry e{address, ip_prefix_to_mask(prefix)};
    {
        std::lock_guard<std::mutex> hold(list->lock);
        auto at = std::lower_bound(list->entries.begin(), list->entries.end(), e, vm_route_compare);
        if (at == list->entries.end() || !(*at == e)) return;
        list->entries.erase(at);
    }
    log_debug("Delete VM Route %s/%d", ip_ntoa(address), prefix);
    kick(list);
}

std::vector<route_entry> vm_route_snapshot(vm_route_list* list) {
    std::lock_guard<std::mutex> hold(list->lock);
    return list->entries;
}

int tray_adapter_index(const char* name) {
    char ifname[16];
    plat_link_info link;
    if (!plat_tap_find_by_alias(name, ifname) || plat_link_get(ifname, &link) != 0) return 0;
    return link.index;
}

void route_clear_all(route_manager* m) {
    for (auto& e : m->added) route_delete(m, e);
    bool had = !m->added.empty();
    m->added.clear();
    if (had) flush_dns(m);
}

namespace {
// The server connections' addresses, told to the service whenever they
// change (and after the service came back), so that no user's route may take
// them into an adapter.
void report_way_out(route_manager* m) {
    uint64_t generation = 0;
    std::vector<uint32_t> addrs = way_out_list(&generation);
    if (generation == m->way_out_told && !m->svc->shared->routes_stale) return;
    std::vector<std::string> argv = {"tapmgr", "server"};
    for (uint32_t a : addrs) argv.push_back(ip_ntoa(a));
    if (rpc_tapmgr_call(m->svc, argv) == 0) m->way_out_told = generation;
}
}  // namespace

void route_sync(route_manager* m, uint32_t gateway, bool disable_first) {
    m->refused = 0;
    ensure_adapter(m, disable_first);
    report_way_out(m);
    if (gateway != m->work.dwForwardNextHop) set_gateway(m, gateway);
    std::vector<route_entry> snapshot = vm_route_snapshot(m->list);
    size_t before = m->added.size();
    std::vector<route_entry> still;
    for (auto& e : m->added) {
        if (listed(snapshot, e)) still.push_back(e);
        else route_delete(m, e);
    }
    m->added = std::move(still);
    bool purge = m->work.dwForwardNextHop && m->svc->shared->routes_stale;
    if (snapshot.empty() && !purge) {
        if (m->added.size() != before) flush_dns(m);  // the last route went
        return;
    }
    bool metric_done = false;
    std::vector<route_entry> present = present_routes(m, purge, &metric_done);
    if (purge) {
        m->added.clear();
        if (!m->svc->shared->service_down) m->svc->shared->routes_stale = false;
        if (snapshot.empty()) return;
    }
    std::vector<route_entry> kept;
    for (auto& e : snapshot) {
        if (listed(m->added, e)) {
            kept.push_back(e);
        } else if (!listed(present, e)) {
            if (!metric_done) route_if_metric(m);
            metric_done = true;
            if (add_route(m, e)) kept.push_back(e);
        }
    }
    bool changed = kept.size() != before;
    m->added = std::move(kept);
    if (changed) flush_dns(m);
}

void route_manager_init(route_manager* m, svc_client* svc, vm_route_list* list, bool disable_first) {
    m->svc = svc;
    m->list = list;
    m->broadcast.dwForwardDest = m->broadcast.dwForwardMask = ALL_ONES;
    m->broadcast.dwForwardType = ROUTE_TYPE_DIRECT;
    m->broadcast.dwForwardProto = ROUTE_PROTO_NETMGMT;
    route_sync(m, 0, disable_first);
}

void route_manager_destroy(route_manager* m) { route_clear_all(m); }

std::vector<route_entry> route_manager_added(const route_manager* m) { return m->added; }

int tray_up_marker(bool remove) {
    plat_reg_key* key = nullptr;
    // A first start finds an empty store: the key is made with the marker.
    uint32_t access = PLAT_REG_READ | PLAT_REG_WRITE | (remove ? 0u : static_cast<uint32_t>(PLAT_REG_CREATE));
    if (plat_reg_open(PLAT_HKCU, STORE_KEY, access, &key) != 0) return 0;
    int found = 0;
    if (remove) {
        plat_reg_delete_value(key, TRAY_UP);
    } else {
        uint32_t type = 0, value = 0, size = sizeof value;
        found = plat_reg_query(key, TRAY_UP, &type, &value, &size) == 0;
        value = 1;
        if (!found) plat_reg_set(key, TRAY_UP, PLAT_REG_DWORD, &value, sizeof value);
    }
    plat_reg_close(key);
    return found;
}
