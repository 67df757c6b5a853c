#include "service/user_rules.h"

#include <cerrno>
#include <map>
#include <set>

#include "core/route_scope.h"
#include "platform/netlink.h"
#include "service/rpc/route_row.h"

namespace {

// What the service has in place, as it made it (or found it at its start).
struct rules_state {
    std::set<int64_t> users;
    std::map<std::string, int64_t> adapters;
    std::set<std::pair<int64_t, uint32_t>> devices;
    std::set<std::pair<int64_t, uint32_t>> addresses;
};
rules_state g_rules;

constexpr char HOST_SOCKETS[] = "lo";

// A rule made or taken away; one there already (or gone already) is fine.
int change(bool add, const plat_rule4& r) {
    int e = plat_rule_change(add, r);
    return (add && e == EEXIST) || (!add && e == ENOENT) ? 0 : e;
}

plat_rule4 base(uint32_t priority, int64_t uid) {
    plat_rule4 r;
    r.priority = priority;
    r.table = route_user_table(uid);
    r.protocol = ROUTE_SCOPE_PROTOCOL;
    return r;
}

plat_rule4 host_first(int64_t uid) {
    plat_rule4 r = base(USER_RULE_HOST_FIRST, uid);
    r.table = PLAT_TABLE_MAIN;
    r.iif = HOST_SOCKETS;
    r.uid_first = r.uid_last = uid;
    r.suppress_prefix = USER_RULE_SUPPRESS;
    return r;
}

plat_rule4 own_table(int64_t uid) {
    plat_rule4 r = base(USER_RULE_OWN, uid);
    r.iif = HOST_SOCKETS;
    r.uid_first = r.uid_last = uid;
    return r;
}

plat_rule4 adapter_rule(const std::string& ifname, int64_t uid) {
    plat_rule4 r = base(USER_RULE_OWN, uid);
    r.iif = ifname;
    return r;
}

// Root's own lookups to (or from) one address in the user's table: the
// service's own connection to a device, the reverse-path check of a reply.
plat_rule4 root_rule(int64_t uid, uint32_t addr, bool to) {
    plat_rule4 r = own_table(uid);
    r.uid_first = r.uid_last = 0;
    (to ? r.dest : r.source) = addr;
    (to ? r.dest_prefix : r.source_prefix) = 32;
    return r;
}

// A rule of a set kept in step: made or taken away once.
int keep(std::set<std::pair<int64_t, uint32_t>>* have, const plat_rule4& rule, int64_t uid, uint32_t addr, bool on) {
    bool there = have->count({uid, addr}) != 0;
    if (there == on) return 0;
    if (int e = change(on, rule)) return e;
    if (on) have->insert({uid, addr});
    else have->erase({uid, addr});
    return 0;
}

std::vector<user_device_rule> listed(const std::set<std::pair<int64_t, uint32_t>>& have) {
    std::vector<user_device_rule> out;
    for (const auto& [uid, addr] : have) out.push_back({uid, addr});
    return out;
}

}  // namespace

int user_rules_load() {
    g_rules = {};
    std::vector<plat_rule4> rules;
    if (int e = plat_rule_list(ROUTE_SCOPE_PROTOCOL, &rules)) return e;
    for (const auto& r : rules) {
        int64_t owner = route_table_user(r.table);
        if (r.priority == USER_RULE_HOST_FIRST && r.uid_first >= 0) g_rules.users.insert(r.uid_first);
        if (r.priority != USER_RULE_OWN || owner < 0) continue;
        if (r.iif != HOST_SOCKETS) g_rules.adapters[r.iif] = owner;
        else if (r.dest_prefix == 32 && r.uid_first == 0) g_rules.devices.insert({owner, r.dest});
        else if (r.source_prefix == 32 && r.uid_first == 0) g_rules.addresses.insert({owner, r.source});
    }
    return 0;
}

int user_rules_ensure(int64_t uid) {
    if (g_rules.users.count(uid)) return 0;
    if (int e = change(true, host_first(uid))) return e;
    if (int e = change(true, own_table(uid))) return e;
    g_rules.users.insert(uid);
    return 0;
}

int user_rules_drop(int64_t uid) {
    int e = change(false, own_table(uid));
    int e2 = change(false, host_first(uid));
    g_rules.users.erase(uid);
    return e ? e : e2;
}

int user_rules_adapter(const std::string& ifname, int64_t uid) {
    auto it = g_rules.adapters.find(ifname);
    if (it != g_rules.adapters.end() && it->second == uid) return 0;
    if (it != g_rules.adapters.end()) user_rules_adapter_drop(ifname);
    if (int e = change(true, adapter_rule(ifname, uid))) return e;
    g_rules.adapters[ifname] = uid;
    return 0;
}

int user_rules_adapter_drop(const std::string& ifname) {
    auto it = g_rules.adapters.find(ifname);
    if (it == g_rules.adapters.end()) return 0;
    int e = change(false, adapter_rule(ifname, it->second));
    g_rules.adapters.erase(it);
    return e;
}

int user_rules_device(int64_t uid, uint32_t addr, bool on) {
    return keep(&g_rules.devices, root_rule(uid, addr, true), uid, addr, on);
}

int user_rules_address(int64_t uid, uint32_t addr, bool on) {
    return keep(&g_rules.addresses, root_rule(uid, addr, false), uid, addr, on);
}

std::vector<std::string> user_rules_adapters() {
    std::vector<std::string> out;
    for (const auto& [name, uid] : g_rules.adapters) out.push_back(name);
    return out;
}


std::vector<user_device_rule> user_rules_devices() { return listed(g_rules.devices); }

std::vector<user_device_rule> user_rules_addresses() { return listed(g_rules.addresses); }
