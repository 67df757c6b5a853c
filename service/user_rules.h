// The policy rules of per-user routing: which lookups consult a user's own
// table (service/rpc/route_row.h), kept in step with the users and adapters
// the service serves.
//
// For each user with an adapter:
// - priority USER_RULE_HOST_FIRST: the user's own sockets ("iif lo") look in
//   the main table first, passing over its default route and anything wider
//   than a /8, so that the host's own networks keep their traffic as the
//   longest match would keep it in one table;
// - priority USER_RULE_OWN: then in the user's table.
// For each of a user's adapters, what arrives on it is looked up in its
// user's table (priority USER_RULE_OWN), where the adapter's address is
// local. For a device the service itself reaches for a user (the USB/IP
// attach), root's own sockets to that address look in the user's table. For
// each address of a user's adapter, the kernel's reverse-path check of what
// arrives for that address (a lookup of the host's own, as root, from the
// address) finds the user's table too, so that replies from the devices pass
// a strict check as a loose one.
// Nothing else consults a user's table: not another user's sockets, nor
// forwarded traffic (whose lookups come from another interface).
//
// Every rule carries the product's protocol number ("proto 70" in `ip
// rule`), by which a restart finds them again. Not locked: the route scope
// holds its lock around every call.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t USER_RULE_HOST_FIRST = 31000;
constexpr uint32_t USER_RULE_OWN = 31001;
// Results below a /8 from the main table are passed over.
constexpr int USER_RULE_SUPPRESS = 7;

// Reads the rules the service left (a restart) and forgets the rest.
int user_rules_load();
// The user's two rules, made once. 0 or an errno value.
int user_rules_ensure(int64_t uid);
int user_rules_drop(int64_t uid);
// The rule of one adapter of the user's.
int user_rules_adapter(const std::string& ifname, int64_t uid);
int user_rules_adapter_drop(const std::string& ifname);
// Root's own sockets to that address (network order) reach it through the
// user's table while on. 0 or an errno value.
int user_rules_device(int64_t uid, uint32_t addr, bool on);
// The reverse-path check for an address (network order) of the user's
// adapter, while on.
int user_rules_address(int64_t uid, uint32_t addr, bool on);
// The adapters (their names) with rules, for a reconciliation.
std::vector<std::string> user_rules_adapters();
struct user_device_rule {
    int64_t uid;
    uint32_t addr;
};
std::vector<user_device_rule> user_rules_devices();
std::vector<user_device_rule> user_rules_addresses();
