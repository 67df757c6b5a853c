// IPv4 route changes for the tray: the platform's 14-field route row mapped
// onto the kernel's main table.
//
// Only routes through one of our adapters, of at least ROUTE_MIN_PREFIX bits,
// are accepted (status 5 otherwise), so a caller of the service cannot move
// the machine's other traffic. Routes made here carry
// ROUTE_PROTOCOL, so leftovers show with `ip route show proto 70`, and a
// delete never touches a route someone else made.
#pragma once
#include <cstdint>

#include "service/rpc/route_row.h"

constexpr uint8_t ROUTE_PROTOCOL = 70;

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
constexpr int ROUTE_MIN_PREFIX = 8;

// caller_uid: the user asking (0 or negative: root, any adapter of ours;
// another user only through an adapter it may change, service/adapter.h).
int route_create(const MIB_IPFORWARDROW* row, long caller_uid = 0);
int route_delete(const MIB_IPFORWARDROW* row, long caller_uid = 0);
// Changes the metric of an existing route (same destination, mask, next hop
// and interface): the kernel keys routes by metric, so the old one is
// replaced.
int route_set(const MIB_IPFORWARDROW* row, long caller_uid = 0);
// The status for a kernel errno value.
int route_status_from_errno(int e);
