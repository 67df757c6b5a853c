// Relays: the services of the activated site that the relay driver makes
// reachable. A device relay maps a remote address (or subnet) and port ranges
// into the virtual LAN; a server relay lets the site open connections to the
// local host. The site sends them as relay-list records in type-8 frames; this
// module parses them into `relay_record`s kept in four lists, builds the range
// lists that answer "which relay serves this destination", applies the relays
// to the virtual LAN (aliases, routes and UDP ranges through hooks) and makes
// the relay table texts.
//
// Ownership: a `relay_set` owns its records; it lives in the driver's state
// and dies with it. Everything here runs on the driver thread.
//
// The COM-port, USB/IP and layer-2 items are parsed and kept here; the
// driver hands them to the desktop host (zez_attach_hooks).
//
// The browser-access proxy that relay services switch on is the web
// console's (webconsole/session_events.cpp).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/route_scope.h"
#include "relay/stack/stack.h"

// Relay kinds and protocols.
enum : uint8_t { RELAY_DEVICE = 1, RELAY_SERVER = 2 };
enum : uint16_t { RELAY_TCP = 0, RELAY_UDP = 1 };
enum : uint8_t { RELAY_SUB_NONE = 0, RELAY_SUB_CODESYS = 1, RELAY_SUB_SBUS = 2 };

// Wire flags.
enum : uint16_t { RELAY_WF_BROADCAST = 0x100, RELAY_WF_FTP = 0x200, RELAY_WF_SYN_BACKLOG = 0x800 };

// State bits.
enum : uint32_t {
    RELAY_ROUTED = 0x001,
    RELAY_BC_ROUTED = 0x002,
    RELAY_LOCAL = 0x004,
    RELAY_ACTIVE = 0x008,
    RELAY_BUSY = 0x010,
    RELAY_VERBOSE = 0x020,
    RELAY_IS_SERVER = 0x040,
    RELAY_COM = 0x080,
    RELAY_USBIP = 0x100,
    RELAY_L2 = 0x200,
    RELAY_SUBNET = 0x400,
    RELAY_REFUSED = 0x800,  // its route is outside the route policy: it stays down
};

constexpr int RELAY_FTP_PORTS = 32;
constexpr uint8_t RELAY_NO_OWNER = 255;

struct relay_range {
    uint16_t low;
    uint16_t high;
};

struct relay_counters {
    uint32_t opened = 0;
    uint32_t failed = 0;
    uint32_t packets_sent = 0;
    uint32_t packets_received = 0;
    uint64_t bytes_sent = 0;
    uint64_t bytes_received = 0;
};

struct relay_record {
    uint32_t lan_addr = 0;    // network order
    uint32_t given_addr = 0;  // network order
    uint32_t broadcast = 0;   // subnet relays: ~netmask | LAN address
    uint32_t netmask = 0;     // network order
    uint8_t kind = 0;
    uint8_t addr_type = 0;
    uint8_t prefix = 32;
    uint32_t relay_id = 0;
    uint16_t key = 0;
    uint16_t wire_flags = 0;
    uint16_t value_a = 0;
    uint16_t protocol = 0;
    uint16_t conn_limit = 0;
    uint16_t open_channels = 0;  // "UP"
    uint16_t second_count = 0;
    uint8_t owner = RELAY_NO_OWNER;
    uint8_t bc_prefix = 0;
    uint32_t bc_alias = 0;
    uint32_t client_mask = 0;
    uint32_t state = 0;
    uint8_t sub_protocol = 0;
    relay_record* ftp_link = nullptr;
    std::vector<uint16_t> ftp_ports;  // newest last, at most 32
    uint16_t display = 0;
    uint16_t service_type = 0;
    std::string name1, name2, name3;
    std::string url_scheme, url_rest;
    uint16_t url_port = 0;
    relay_counters count;
    std::vector<relay_range> ranges;
    // Datapath: opens waiting for the site's answer, and SYNs parked while the
    // relay is at its connection limit (wire flag 0x800).
    uint16_t pending_opens = 0;
    std::vector<syn_info> syn_backlog;

    bool active() const { return state & RELAY_ACTIVE; }
    bool verbose() const { return state & RELAY_VERBOSE; }
};

// An attach item of a device relay (COM port, USB/IP device, layer-2 segment).
enum : uint8_t { RELAY_ITEM_COM = 0, RELAY_ITEM_USBIP = 1, RELAY_ITEM_L2 = 2 };
struct relay_item {
    uint8_t kind;
    uint32_t lan_addr;  // network order
    uint16_t port;      // low port of the relay's last range, network order
    std::string name;
    std::string text;         // USB/IP: bus id
    uint8_t settings[7] = {};  // COM: six settings and the time-out (10 ms units)
    int number = 0;            // layer 2: segment id
};

// Entry of a range list: which relay serves first..last (host order) on low..high.
struct range_entry {
    uint32_t first;
    uint32_t last;
    uint16_t low;
    uint16_t high;
    relay_record* relay;
};

// List indexes.
enum : int { RELAY_LIST_DEVICE_TCP = 0, RELAY_LIST_SERVER_TCP = 1, RELAY_LIST_DEVICE_UDP = 2, RELAY_LIST_SERVER_UDP = 3 };

struct relay_set {
    // Each list holds its newest relay first.
    std::vector<std::unique_ptr<relay_record>> lists[4];
    std::vector<range_entry> tcp_ranges, udp_ranges;
    std::vector<relay_item> items;
    uint8_t version = 0;      // remote protocol version ('V')
    uint32_t capability = 0;  // 'V'
    uint32_t token = 0;       // 'T': data-tunnel token
    // The relay connection's number for the log: the driver's own number
    // until the site's list frames give theirs (their channel field).
    uint16_t connection = 0;
    uint32_t lan_broadcast = 0;  // network order; 0 when no broadcast route exists
    uint32_t vlan_addr = 0;      // virtual LAN (gateway) and its mask, network order
    uint32_t vlan_mask = 0;
    // The host's connected networks when the list was applied: no relay's
    // route may lie in one (core/route_scope.h).
    std::vector<route_net> connected;
    // The machine's way out when the list was applied (the system's
    // resolvers, the server connections' addresses): no relay's route holds
    // one of them.
    std::vector<uint32_t> resolvers, servers;
    // The device's own web page (key 0, relay 0x18000, one range of port 80
    // or 443): port and LAN address (network order) as the records named
    // them, for the browser until the driver has told it.
    std::vector<std::pair<uint16_t, uint32_t>> pages;
};

// Parses the records of one type-8 payload into the set. Records end at the
// first one of length 0 or one longer than what is left; a record whose
// fields do not fit its length is dropped. Returns the records taken.
int relay_list_records(relay_set* set, const uint8_t* payload, size_t len);

// Every relay of the four lists; the ranges of all of them.
std::vector<relay_record*> relay_all(const relay_set* set);
relay_record* relay_by_id(const relay_set* set, int list, uint32_t relay_id);

// Builds both range lists from the active and inactive relays of the device lists.
void range_list_build(relay_set* set);
// The active relay serving the destination (network order), or null. A
// matching FTP data port is taken out of its relay's list.
relay_record* relay_find_target(relay_set* set, bool udp, uint32_t addr, uint16_t port);

// Relays sorted for the table: by key (keys differing in bit 15), name 2, key,
// URL scheme descending, kind and protocol.
std::vector<relay_record*> relay_table_build(const relay_set* set);

// The address in the site's space that a LAN destination maps to: the
// relay's given address with the destination's host bits.
uint32_t relay_map_to_site(const relay_record* r, uint32_t lan_dst);

// The summary for the browser on each tick: "t;active;open;opened;failed;..."
std::string relay_status_notice(const relay_set* set);
// An active relay's use: "UP:n", "UP:n(m)" or "IDLE", then its six counters
// each behind sep (the traffic ones with ',' every three digits).
std::string relay_activity(const relay_record* r, char sep);
// An inactive relay: "FREE" (busy, no owner), "BUSY" (busy, owned) or "DOWN".
const char* relay_inactive_word(const relay_record* r);
// The ';'-separated relay table (the 'U' command), whole, and in pieces of
// at most max bytes that end between entries (an entry longer than max is a
// piece of its own).
std::string relay_table_separated(const relay_set* set);
std::vector<std::string> relay_table_pieces(const relay_set* set, size_t max);
