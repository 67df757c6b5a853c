// IPv4 route changes for the tray: the platform's 14-field route row mapped
// onto the kernel's main table.
//
// Only routes through one of our adapters that the caller may change are
// accepted (status 5 otherwise, with its cause), and a route is made or
// changed only inside the route scope of core/route_scope.h, for every
// caller, root too: so no caller of the service moves the machine's other
// traffic. The one exception is the limited broadcast 255.255.255.255/32 as
// an adapter's own direct route (the tray's broadcast redirect). Routes made
// here carry ROUTE_PROTOCOL, so leftovers show with `ip route show proto 70`,
// and a delete never touches a route someone else made.
#pragma once
#include <cstdint>
#include <string>

#include "core/route_scope.h"
#include "service/rpc/route_row.h"

constexpr uint8_t ROUTE_PROTOCOL = ROUTE_SCOPE_PROTOCOL;

// Statuses, as the route functions of the platform report them.
enum : int {
    ROUTE_OK = 0,
    ROUTE_ACCESS_DENIED = 5,
    ROUTE_INVALID_PARAMETER = 87,
    ROUTE_NOT_FOUND = 1168,
    ROUTE_NETWORK_UNREACHABLE = 1231,
    ROUTE_FUNCTION_FAILED = 1627,
    ROUTE_ALREADY_EXISTS = 5010,
};

// The shortest prefix a route may have: a caller may steer remote networks
// through an adapter, never the default route or a split of it (0.0.0.0/1 and
// 128.0.0.0/1), which would take the machine's whole traffic.
constexpr int ROUTE_MIN_PREFIX = ROUTE_SCOPE_MIN_PREFIX;

// caller_uid: the user asking (0 or negative: root, any adapter of ours;
// another user only through an adapter it may change, service/adapter.h).
// why, when given, receives the cause of a refusal (status 5).
int route_create(const MIB_IPFORWARDROW* row, long caller_uid = 0, std::string* why = nullptr);
// A delete is never refused for its scope: taking a route away gives the
// traffic back to the host's own path.
int route_delete(const MIB_IPFORWARDROW* row, long caller_uid = 0, std::string* why = nullptr);
// Changes the metric of an existing route (same destination, mask, next hop
// and interface): the kernel keys routes by metric, so the old one is
// replaced.
int route_set(const MIB_IPFORWARDROW* row, long caller_uid = 0, std::string* why = nullptr);
// The status for a kernel errno value.
int route_status_from_errno(int e);
