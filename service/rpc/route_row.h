// The platform's IPv4 route row, shared by the service, which applies it, and
// the tray, which sends it.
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

// Per-user routing: every route the service makes for a user lives in a
// routing table of that user's own, which only that user's own sockets
// consult (a policy rule on the user's uid). The tray reads its routes there.
constexpr uint32_t ROUTE_USER_TABLE_BASE = 0x80000000u;
constexpr int64_t ROUTE_USER_UID_MAX = 0x7fffffff;
inline uint32_t route_user_table(int64_t uid) { return ROUTE_USER_TABLE_BASE | static_cast<uint32_t>(uid); }
// The user whose table it is, or -1 for any other table.
inline int64_t route_table_user(uint32_t table) {
    return table & ROUTE_USER_TABLE_BASE ? static_cast<int64_t>(table & ~ROUTE_USER_TABLE_BASE) : -1;
}
