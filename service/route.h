// IPv4 route changes for the tray: the platform's 14-field route row mapped
// onto the kernel's main table.
//
// Only routes through one of our adapters are accepted, so a caller of the
// service cannot move the machine's other traffic. Routes made here carry
// ROUTE_PROTOCOL, so leftovers show with `ip route show proto 70`, and a
// delete never touches a route someone else made.
#pragma once
#include <cstdint>

// The platform's route row: fourteen 32-bit fields, addresses in network
// order, as it travels between tray and service.
struct MIB_IPFORWARDROW {
    uint32_t dwForwardDest;
    uint32_t dwForwardMask;
    uint32_t dwForwardPolicy;
    uint32_t dwForwardNextHop;
    uint32_t dwForwardIfIndex;
    uint32_t dwForwardType;
    uint32_t dwForwardProto;
    uint32_t dwForwardAge;
    uint32_t dwForwardNextHopAS;
    uint32_t dwForwardMetric1;
    uint32_t dwForwardMetric2;
    uint32_t dwForwardMetric3;
    uint32_t dwForwardMetric4;
    uint32_t dwForwardMetric5;
};
constexpr int ROUTE_ROW_FIELDS = 14;

enum : uint32_t {
    ROUTE_TYPE_DIRECT = 3,    // on the interface's link, no next hop
    ROUTE_TYPE_INDIRECT = 4,  // through the next hop
};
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

int route_create(const MIB_IPFORWARDROW* row);
int route_delete(const MIB_IPFORWARDROW* row);
// Changes the metric of an existing route (same destination, mask, next hop
// and interface): the kernel keys routes by metric, so the old one is
// replaced.
int route_set(const MIB_IPFORWARDROW* row);
// The status for a kernel errno value.
int route_status_from_errno(int e);
