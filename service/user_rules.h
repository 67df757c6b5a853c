// The policy rules of per-user routing: which lookups consult a user's own
// table (service/rpc/route_row.h), kept in step with the users and adapters
// the service serves.
//
// For each user with an adapter:
// - priority USER_RULE_HOST_FIRST: the user's own sockets ("iif lo") look in
//   the main table first, passing over its default route and anything wider
//   than a /8, so that the host's own networks keep their traffic as the
//   longest match would keep it in one table;
// - priority USER_RULE_OWN: then in the user's table;
// - priority USER_RULE_OWN: lookups carrying the user's mark (the table's
//   number) look in the user's table: the service's own connection to a
//   device of the user's (the USB/IP attach), which alone of root's sockets
//   carries it, and the kernel's reverse-path check of what arrives on the
//   user's adapters, which the packet filter marks so (platform/
//   packet_filter.h), so that replies from the devices pass a strict check
//   as a loose one.
// For each of a user's adapters, what arrives on it is looked up in its
// user's table (priority USER_RULE_OWN), where the adapter's address is
// local.
// Nothing else consults a user's table: not another user's sockets, not
// root's, nor forwarded traffic (whose lookups come from another interface).
//
// Every rule carries the product's protocol number ("proto 70" in `ip
// rule`), by which a restart finds them again; a rule of that number in no
// shape made here (an earlier version's) is taken away then. Not locked: the
// route scope holds its lock around every call.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t USER_RULE_HOST_FIRST = 31000;
constexpr uint32_t USER_RULE_OWN = 31001;
// Results below a /8 from the main table are passed over.
constexpr int USER_RULE_SUPPRESS = 7;

// Reads the rules the service left (a restart), taking away those of no
// shape made here.
int user_rules_load();
// The user's three rules, made once. 0 or an errno value.
int user_rules_ensure(int64_t uid);
int user_rules_drop(int64_t uid);
// The rule of one adapter of the user's.
int user_rules_adapter(const std::string& ifname, int64_t uid);
int user_rules_adapter_drop(const std::string& ifname);
// The users and adapters (their names) with rules, for a reconciliation.
std::vector<int64_t> user_rules_users();
std::vector<std::string> user_rules_adapters();
