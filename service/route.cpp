#include "service/route.h"

#include <arpa/inet.h>
#include <cerrno>
#include <mutex>
#include <vector>

#include "core/route_scope.h"
#include "platform/netlink.h"
#include "service/adapter.h"

namespace {

struct errno_status {
    int err;
    int status;
};
const errno_status route_errors[] = {
    {EEXIST, ROUTE_ALREADY_EXISTS}, {ESRCH, ROUTE_NOT_FOUND},      {ENOENT, ROUTE_NOT_FOUND},
    {ENODEV, ROUTE_NOT_FOUND},      {EINVAL, ROUTE_INVALID_PARAMETER}, {ERANGE, ROUTE_INVALID_PARAMETER},
    {EPERM, ROUTE_ACCESS_DENIED},   {EACCES, ROUTE_ACCESS_DENIED}, {ENETUNREACH, ROUTE_NETWORK_UNREACHABLE},
};

// Prefix length of a contiguous mask (network order), or -1.
int prefix_of(uint32_t mask_net) {
    uint32_t m = ntohl(mask_net);
    int n = __builtin_popcount(m);
    uint32_t expect = n ? ~0u << (32 - n) : 0;
    return m == expect ? n : -1;
}

constexpr uint32_t ALL_ONES = 0xffffffffu;

// Creates and changes run one at a time, so that two callers never both fit
// into what one adapter has left.
std::mutex scope_lock;

int denied(std::string* why, const char* cause) {
    *why = cause;
    return ROUTE_ACCESS_DENIED;
}

// Checks a row and turns it into a kernel route. 0 or a status (with its
// cause when refused).
int to_route(const MIB_IPFORWARDROW* row, long caller_uid, plat_route4* out, std::string* why) {
    int prefix = prefix_of(row->dwForwardMask);
    if (prefix < 0 || (row->dwForwardDest & ~row->dwForwardMask)) return ROUTE_INVALID_PARAMETER;
    if (prefix < ROUTE_MIN_PREFIX) return denied(why, "wider than a /8");
    bool via = row->dwForwardType == ROUTE_TYPE_INDIRECT;
    if (!via && row->dwForwardType != ROUTE_TYPE_DIRECT) return ROUTE_INVALID_PARAMETER;
    if (via && !row->dwForwardNextHop) return ROUTE_INVALID_PARAMETER;
    if (row->dwForwardIfIndex == 0 || row->dwForwardIfIndex > 0x7fffffff) return ROUTE_NOT_FOUND;
    int index = static_cast<int>(row->dwForwardIfIndex);
    plat_link_info link;
    int rc = plat_link_by_index(index, &link);
    if (rc) return route_status_from_errno(rc);
    fl_guid guid;
    if (!link.tap || !adapter_guid_of_ifname(link.name.c_str(), &guid)) return denied(why, "not an adapter of ours");
    if (!adapter_may_change_ifname(link.name.c_str(), caller_uid)) return denied(why, "another user's adapter");
    *out = plat_route4{row->dwForwardDest, static_cast<uint8_t>(prefix), via ? row->dwForwardNextHop : 0u, index,
                       row->dwForwardMetric1, ROUTE_PROTOCOL};
    return ROUTE_OK;
}

// The networks routed into the interface now, but the limited broadcast.
route_budget budget_of(int ifindex) {
    route_budget b;
    std::vector<plat_route4> table;
    if (plat_route_list(&table) != 0) return b;
    for (const auto& r : table)
        if (r.ifindex == ifindex && !(r.dest == ALL_ONES && r.prefix == 32)) b.nets.push_back({r.dest, r.prefix});
    return b;
}

// A new route's scope (core/route_scope.h). The limited broadcast is taken
// only as the adapter's own direct route: the tray's broadcast redirect.
int in_scope(const plat_route4& r, std::string* why) {
    if (r.dest == ALL_ONES && r.prefix == 32 && !r.gateway) return ROUTE_OK;
    route_net n{r.dest, r.prefix};
    *why = route_scope_reserved(n);
    if (why->empty()) *why = route_scope_inside(n, route_scope_connected(r.ifindex));
    if (why->empty()) {
        // The route itself may be there already (a change of its metric).
        route_budget b = budget_of(r.ifindex);
        *why = b.admit(n);
    }
    return why->empty() ? ROUTE_OK : ROUTE_ACCESS_DENIED;
}

// Checks the row, then the scope of a route to make. 0 or a status.
int to_new_route(const MIB_IPFORWARDROW* row, long caller_uid, plat_route4* out, std::string* why) {
    int st = to_route(row, caller_uid, out, why);
    return st ? st : in_scope(*out, why);
}

}  // namespace

int route_status_from_errno(int e) {
    if (e == 0) return ROUTE_OK;
    for (auto& m : route_errors)
        if (m.err == e) return m.status;
    return ROUTE_FUNCTION_FAILED;
}

int route_create(const MIB_IPFORWARDROW* row, long caller_uid, std::string* why) {
    std::string ignored;
    std::lock_guard<std::mutex> hold(scope_lock);
    plat_route4 r;
    if (int st = to_new_route(row, caller_uid, &r, why ? why : &ignored)) return st;
    return route_status_from_errno(plat_route_change(PLAT_ROUTE_ADD, &r));
}

int route_delete(const MIB_IPFORWARDROW* row, long caller_uid, std::string* why) {
    std::string ignored;
    plat_route4 r;
    if (int st = to_route(row, caller_uid, &r, why ? why : &ignored)) return st;
    return route_status_from_errno(plat_route_change(PLAT_ROUTE_DELETE, &r));
}

int route_set(const MIB_IPFORWARDROW* row, long caller_uid, std::string* why) {
    std::string ignored;
    std::lock_guard<std::mutex> hold(scope_lock);
    plat_route4 want;
    if (int st = to_new_route(row, caller_uid, &want, why ? why : &ignored)) return st;
    std::vector<plat_route4> table;
    if (int e = plat_route_list(&table)) return route_status_from_errno(e);
    for (auto& r : table) {
        if (r.dest != want.dest || r.prefix != want.prefix || r.gateway != want.gateway ||
            r.ifindex != want.ifindex || r.protocol != ROUTE_PROTOCOL)
            continue;
        if (r.metric == want.metric) return ROUTE_OK;
        if (int e = plat_route_change(PLAT_ROUTE_DELETE, &r)) return route_status_from_errno(e);
        int e = plat_route_change(PLAT_ROUTE_ADD, &want);
        if (e) plat_route_change(PLAT_ROUTE_ADD, &r);  // put the old one back
        return route_status_from_errno(e);
    }
    return ROUTE_NOT_FOUND;
}
