/*
 * Keeps the kernel's per-user policy rules in step with g_rules, the record of which users and
 * adapters have theirs. Each change goes to the kernel through plat_rule_change first and to the
 * record only after that. ours() recognises a listed rule by rebuilding every shape for the rule's
 * owner and comparing field by field. user_rules_load has to run before the other calls so the
 * record matches the kernel after a restart.
 */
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
    // Users whose three rules from user_shapes are all in place.
    std::set<int64_t> users;
    // Adapter name to the uid whose table its rule points at; each adapter has one owner.
    std::map<std::string, int64_t> adapters;
};
rules_state g_rules;

constexpr char HOST_SOCKETS[] = "lo";

// A rule made or taken away; one there already (or gone already) is fine.
int change(bool add, const plat_rule4& r) {
    int e = plat_rule_change(add, r);
    // Adding and removing become idempotent, so a retry after a partial failure, or a rule found
    // already present after a restart, reports 0.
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

// The user's mark is the number of its table.
plat_rule4 marked(int64_t uid) {
    plat_rule4 r = base(USER_RULE_OWN, uid);
    r.iif = HOST_SOCKETS;
    r.fwmark = route_user_table(uid);
    return r;
}

plat_rule4 adapter_rule(const std::string& ifname, int64_t uid) {
    plat_rule4 r = base(USER_RULE_OWN, uid);
    r.iif = ifname;
    return r;
}

using rule_shape = plat_rule4 (*)(int64_t uid);
const rule_shape user_shapes[] = {host_first, own_table, marked};

bool same(const plat_rule4& a, const plat_rule4& b) {
    return a.priority == b.priority && a.table == b.table && a.iif == b.iif && a.uid_first == b.uid_first &&
           a.uid_last == b.uid_last && a.dest == b.dest && a.dest_prefix == b.dest_prefix && a.source == b.source &&
           a.source_prefix == b.source_prefix && a.suppress_prefix == b.suppress_prefix && a.fwmark == b.fwmark;
}

// Whose rule of ours this is (-1 none), and for which adapter ("" none).
bool ours(const plat_rule4& r, int64_t* uid, std::string* adapter) {
    // The host-first rule points at the main table, so its owner can only come from its uid range;
    // every other shape names the user's own table.
    int64_t owner = r.priority == USER_RULE_HOST_FIRST ? r.uid_first : route_table_user(r.table);
    if (owner < 0) return false;
    for (rule_shape shape : user_shapes)
        if (same(r, shape(owner))) {
            *uid = owner;
            return true;
        }
    // What is left can only be an adapter rule: an iif other than the host sockets and fields
    // exactly as adapter_rule builds them.
    if (r.iif.empty() || r.iif == HOST_SOCKETS || !same(r, adapter_rule(r.iif, owner))) return false;
    *uid = owner;
    *adapter = r.iif;
    return true;
}

}  // namespace

int user_rules_load() {
    g_rules = {};
    std::vector<plat_rule4> rules;
    if (int e = plat_rule_list(ROUTE_SCOPE_PROTOCOL, &rules)) return e;
    for (const auto& r : rules) {
        int64_t uid = -1;
        std::string adapter;
        if (!ours(r, &uid, &adapter)) change(false, r);  // an earlier version's: it routed root's sockets
        else if (adapter.empty()) g_rules.users.insert(uid);
        else g_rules.adapters[adapter] = uid;
    }
    return 0;
}

int user_rules_ensure(int64_t uid) {
    if (g_rules.users.count(uid)) return 0;
    for (rule_shape shape : user_shapes)
        if (int e = change(true, shape(uid))) return e;
    g_rules.users.insert(uid);
    return 0;
}

int user_rules_drop(int64_t uid) {
    int first = 0;
    for (rule_shape shape : user_shapes)
        if (int e = change(false, shape(uid)); e && !first) first = e;
    g_rules.users.erase(uid);
    return first;
}

int user_rules_adapter(const std::string& ifname, int64_t uid) {
    auto it = g_rules.adapters.find(ifname);
    if (it != g_rules.adapters.end() && it->second == uid) return 0;
    // An adapter now serving another user loses that user's rule before the new one is added.
    if (it != g_rules.adapters.end()) user_rules_adapter_drop(ifname);
    if (int e = change(true, adapter_rule(ifname, uid))) return e;
    g_rules.adapters[ifname] = uid;
    return 0;
}

int user_rules_adapter_drop(const std::string& ifname) {
    auto it = g_rules.adapters.find(ifname);
    if (it == g_rules.adapters.end()) return 0;
    int e = change(false, adapter_rule(ifname, it->second));
    // The record forgets the adapter even when removing the rule failed; the error is still
    // returned.
    g_rules.adapters.erase(it);
    return e;
}

std::vector<int64_t> user_rules_users() { return {g_rules.users.begin(), g_rules.users.end()}; }

std::vector<std::string> user_rules_adapters() {
    std::vector<std::string> out;
    for (const auto& [name, uid] : g_rules.adapters) out.push_back(name);
    return out;
}
