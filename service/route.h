// IPv4 route changes for the tray: the platform's 14-field route row mapped
// onto the kernel's main table, and the route scope every route, address and
// adapter of the service is held to.
//
// Only routes through one of our adapters that the caller may change are
// accepted (status 5 otherwise, with its cause), and a route is made or
// changed only inside the route scope of core/route_scope.h, for every
// caller, root too, so that no caller of the service moves another user's
// traffic into its adapter:
// - not over a reserved network, not wider than a /8;
// - not equal to or inside a network the host is connected to through
//   another interface, nor inside one that another interface routes (another
//   user's adapter among them);
// - not holding the machine's way out: the system's resolvers and the
//   Keystead server's addresses the tray reported (route_servers_set);
// - within one budget per user over all of that user's adapters
//   (ROUTE_SCOPE_SPACE_MAX addresses, ROUTE_SCOPE_COUNT_MAX networks);
// - the limited broadcast 255.255.255.255/32 only as an adapter's own direct
//   route (the tray's broadcast redirect), on one adapter of the machine, and
//   for a user only on the adapter of the user whose tray runs.
// An adapter's address brings its subnet as a route, so it is held to the
// same scope and budget (route_address_check), and a user makes at most
// ROUTE_ADAPTERS_PER_USER adapters (route_adapter_check).
//
// The scope reads the tables from the service's copy of them
// (service/net_view.h), kept from the kernel's announcements. While the
// watch runs (route_watch_start), a change of the host's own networks
// withdraws, with a log line, every route of ours and every adapter address
// that now lies inside one of them.
//
// Routes made here carry ROUTE_PROTOCOL, so leftovers show with `ip route
// show proto 70`, and a delete never touches a route someone else made.
#pragma once
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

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
// Adapters one user may have: the tray's own and its layer-2 attaches.
constexpr int ROUTE_ADAPTERS_PER_USER = 8;
// Keystead server addresses one user may report.
constexpr size_t ROUTE_SERVERS_MAX = 16;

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

// Addresses and adapters are checked and changed under the scope's lock, so
// that two callers never both fit into what is left.
std::unique_lock<std::mutex> route_scope_hold();
// With the lock held: whether the address (network order) with its prefix
// may be set on the adapter with that interface index, in place of the
// addresses it has. 0, or 5 with the cause.
int route_address_check(int ifindex, uint32_t address, int prefix, std::string* why);
// With the lock held: whether the user (negative: none, root's own tools)
// may make one more adapter. 0, or 5 with the cause.
int route_adapter_check(long owner_uid, std::string* why);

// The addresses of the Keystead server that the user's tray uses now
// (network order; at most ROUTE_SERVERS_MAX, replacing what the user
// reported before; addresses on reserved networks are passed over). Routes
// of ours that hold one of them are withdrawn; log lines go to out. 0, or 87
// for too many.
int route_servers_set(long uid, const std::vector<uint32_t>& servers, FILE* out);

// Follows the kernel's announcements on a thread of its own until
// route_watch_stop, withdrawing what a change of the host's networks put out
// of scope; log lines go to out. IPv6 is turned off on every adapter first.
void route_watch_start(FILE* out);
// Ends the watch and drops the copy of the tables with its socket (a later
// check reads them afresh).
void route_watch_stop();
