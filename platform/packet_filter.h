// The product's own table in the kernel's packet filter (nf_tables, "table
// inet fernlock" in `nft list ruleset`), through the system's libnftables,
// loaded when first needed: the guard of the adapters the service made for
// users. Routing rules cannot keep a socket bound to an interface
// (SO_BINDTODEVICE, IP_UNICAST_IF, a multicast interface) out of it; the
// packet filter sees every packet that leaves, whatever chose its way.
//
// For each guarded adapter:
// - what leaves through it goes only when a socket of its user sent it, or
//   a socket carrying the adapter's mark (the service's own connection to a
//   device of that user's); everything else is dropped, packets without a
//   socket included;
// - nothing is forwarded into it or out of it;
// - what arrives on it carries the adapter's mark while the kernel routes
//   it (its reverse-path check then finds the user's table through the
//   mark's rule), and no mark once it reaches a socket;
// - what the kernel sends itself from one of its addresses, without a socket
//   of its own (the acknowledgements of a connection in time-wait, a reset
//   for a closed port), carries the mark and so leaves through the user's
//   table, as the user's own sockets' packets do; a packet of any socket
//   keeps its own way.
//
// Results are errno values (0 success); *why, when given, receives what went
// wrong in words (the library's own message, or its absence).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct plat_guarded_adapter {
    int ifindex;
    uint32_t uid;   // whose sockets may send out of it
    uint32_t mark;  // the mark of the service's own connections for that user
    bool operator==(const plat_guarded_adapter&) const = default;
};

// An address of a guarded adapter (network order), with its user's mark.
struct plat_guarded_address {
    uint32_t addr;
    uint32_t mark;
    bool operator==(const plat_guarded_address&) const = default;
};
struct plat_guard {
    std::vector<plat_guarded_adapter> adapters;
    std::vector<plat_guarded_address> addresses;
    bool operator==(const plat_guard&) const = default;
};

// The table, made afresh in one transaction, guards exactly these adapters
// and addresses: anything it held before goes in the same step, so no
// packet ever meets a half-made table.
int plat_filter_guard(const plat_guard& guard, std::string* why = nullptr);
// Takes the table away (nothing there is fine).
int plat_filter_remove(std::string* why = nullptr);
// The table's text as the filter would be given it (tests read what it says).
std::string plat_filter_text(const plat_guard& guard);
