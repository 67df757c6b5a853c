// IPv4 routes and adapter addresses for the tray's users: the platform's
// 14-field route row mapped onto per-user routing tables, and the route
// scope every route and address of the service is held to.
//
// Per-user routing: a route the service makes for a user goes into that
// user's own table (service/rpc/route_row.h), which only the user's own
// sockets consult (service/user_rules.h); an address it gives one of the
// user's adapters is local for that user alone: the kernel's route for it in
// the machine-wide local table is preceded by a throw, which sends every
// lookup on, and the user's table holds the address as local, its subnet
// and its broadcast. So another user's traffic, and forwarded traffic, never
// meet a user's routes or addresses, whatever the user routes. Adapters made
// for no user (root's own tools) route through the main table, as root asks.
//
// Whose an adapter is comes from the service's own record on it
// (platform/netlink.h), never from the TAP's owner; an adapter whose TAP
// owner or group is changed away from that record (through a descriptor of
// it) is removed, with a log line.
//
// Only routes through an adapter of ours that the caller may change are
// accepted (status 5 otherwise, with its cause), and a route or address is
// made only inside the route scope of core/route_scope.h, which keeps a
// hostile site from the user's own traffic:
// - not over a reserved network, not wider than a /8;
// - not equal to or inside a network the host is connected to (the users'
//   adapters aside, the user's own other adapters counted), nor inside one
//   that another interface routes in the main table or the user's table;
// - not holding the user's way out: the system's resolvers and the Keystead
//   server's addresses that user's tray reported (route_servers_set);
// - within one budget per user's table (ROUTE_SCOPE_SPACE_MAX addresses,
//   ROUTE_SCOPE_COUNT_MAX networks, ROUTE_SAME_NETWORK_MAX routes to one
//   network);
// - the limited broadcast 255.255.255.255/32 only as an adapter's own direct
//   route (the tray's broadcast redirect), on one adapter of the table.
// A user makes at most ROUTE_ADAPTERS_PER_USER adapters
// (route_adapter_check).
//
// The scope reads the tables from the service's copy of them
// (service/net_view.h). While the watch runs (route_watch_start), a change
// of the host's own networks withdraws, with a log line, every route and
// address of ours that now lies inside one of them. Refusals and withdrawals
// also reach the user's tray (service/tray_hold.h).
//
// Routes made here carry ROUTE_PROTOCOL (`ip route show table all proto
// 70`), and a delete never touches a route someone else made.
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
// 128.0.0.0/1), which would take the user's whole traffic.
constexpr int ROUTE_MIN_PREFIX = ROUTE_SCOPE_MIN_PREFIX;
// Routes to one network in one user's table (other metrics or next hops):
// with the budget's networks, the bound of the routes a user may make.
constexpr size_t ROUTE_SAME_NETWORK_MAX = 4;
// Adapters one user may have: the tray's own and its layer-2 attaches.
constexpr int ROUTE_ADAPTERS_PER_USER = 8;
// Keystead server addresses one user may report.
constexpr size_t ROUTE_SERVERS_MAX = 16;

// caller_uid: the user asking, root as anyone else, only through an adapter
// made for it (negative: the service's own tools, any adapter of ours). why,
// when given,
// receives the cause of a refusal (status 5).
int route_create(const MIB_IPFORWARDROW* row, long caller_uid = -1, std::string* why = nullptr);
// A delete is never refused for its scope: taking a route away gives the
// traffic back to the host's own path.
int route_delete(const MIB_IPFORWARDROW* row, long caller_uid = -1, std::string* why = nullptr);
// Changes the metric of an existing route (same destination, mask, next hop
// and interface): the kernel keys routes by metric, so the old one is
// replaced.
int route_set(const MIB_IPFORWARDROW* row, long caller_uid = -1, std::string* why = nullptr);
// The status for a kernel errno value.
int route_status_from_errno(int e);

// Adapters and addresses are checked and changed under the scope's lock, so
// that two callers never both fit into what is left.
std::unique_lock<std::mutex> route_scope_hold();
// With the lock held: whether the user (negative: none, root's own tools)
// may make one more adapter. 0, or 5 with the cause.
int route_adapter_check(long owner_uid, std::string* why);
// With the lock held, once an adapter was made for the user: its settings,
// the rules that route what arrives on it by the user's table, and the
// packet filter's guard (platform/packet_filter.h), all before anything can
// use it. 0 or a status (why: the filter's words when it failed).
int route_adapter_made(int ifindex, long owner_uid, std::string* why);
// With the lock held: gives the adapter the address (network order) with its
// prefix, in place of the addresses it has, when the scope allows it: what a
// DHCP client of the system would do. 0, 5 with the cause, or another status.
int route_address_set(int ifindex, uint32_t address, int prefix, std::string* why);

// The addresses of the Keystead server that the user's tray uses now
// (network order; at most ROUTE_SERVERS_MAX, replacing what the user
// reported before; addresses on reserved networks are passed over). That
// user's routes and addresses that hold one of them are withdrawn; nobody
// else's. Log lines go to out, and only a change of the list is logged. 0, or
// 87 for too many.
int route_servers_set(long uid, const std::vector<uint32_t>& servers, FILE* out);

// The user's tray ended (or no tray claimed the user's place after a
// restart): every route and address made for the user is withdrawn, its
// routing rules, and every adapter made for the user but the one named keep,
// which stays without its address (and guarded). Log lines go to out.
void route_user_withdraw(long uid, const std::string& keep, FILE* out);
// The users that have rules, routes or adapter addresses of the service's.
std::vector<long> route_users_with_state();

// Why the service's own connection to a device (network order) for a user
// may not be made: a reserved address, one inside a network the host is
// connected to, an address of the host; empty when it may.
std::string route_device_refusal(uint32_t addr);

// Follows the kernel's announcements on a thread of its own until
// route_watch_stop, withdrawing what a change of the host's networks put out
// of scope, and adapters whose TAP owner changed; log lines go to out. Every
// adapter gets IPv6 off first, adapters of an earlier version (without the
// service's record) are removed, and the rules are brought in step with the
// adapters.
void route_watch_start(FILE* out);
// Ends the watch and drops the copy of the tables with its socket and what
// it knew of the rules (a later check reads them afresh, in the namespace of
// the thread that makes it).
void route_watch_stop();
