// Range lists (which relay serves a destination), the sorted relay table and
// the summary texts built from it.
#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <new>

#include "core/helpers.h"
#include "core/log.h"
#include "relay/relays.h"

namespace {

// Compared against network-order addresses; all ones reads the same in either byte order.
const uint32_t ALL_ONES = 0xffffffffu;

// There is one entry per port range of each relay, spanning the relay's whole address block. A
// relay without ranges covers ports 0 to 65535.
std::vector<range_entry> build_ranges(const std::vector<std::unique_ptr<relay_record>>& list) {
    std::vector<range_entry> out;
    for (const auto& rel : list) {
        uint32_t first = ntohl(rel->lan_addr);
        uint32_t last = first | ~ntohl(rel->netmask);
        if (rel->ranges.empty()) out.push_back({first, last, 0, 0xffff, rel.get()});
        for (const auto& g : rel->ranges) out.push_back({first, last, g.low, g.high, rel.get()});
    }
    // Narrow entries win over wide ones: smaller port span, then smaller
    // address span, then lower first address, then lower low port.
    std::stable_sort(out.begin(), out.end(), [](const range_entry& a, const range_entry& b) {
        uint32_t pa = a.high - a.low, pb = b.high - b.low;
        if (pa != pb) return pa < pb;
        uint32_t aa = a.last - a.first, ab = b.last - b.first;
        if (aa != ab) return aa < ab;
        if (a.first != b.first) return a.first < b.first;
        return a.low < b.low;
    });
    // stable_sort keeps tied entries in list order, newest relay first.
    return out;
}

// Only relays flagged for broadcast qualify. A lan_broadcast or bc_alias of 0 is never matched.
bool is_broadcast_to(const relay_set* set, const relay_record* rel, uint32_t addr) {
    if (!(rel->wire_flags & RELAY_WF_BROADCAST)) return false;
    return addr == ALL_ONES || (set->lan_broadcast && addr == set->lan_broadcast) ||
           (rel->bc_alias && addr == rel->bc_alias);
}

// A stored FTP data port equal to port, newest first: taken out (the last
// port moves into its place).
bool take_ftp_port(relay_record* rel, uint16_t port) {
    // Swapping in the last port removes in constant time but reorders the rest. Each stored port
    // answers one look-up only.
    auto& p = rel->ftp_ports;
    for (size_t i = p.size(); i-- > 0;) {
        if (p[i] != port) continue;
        if (rel->verbose())
            log_info("FTP.%lu open port %d (%d)", (unsigned long)rel->relay_id, port, int(p.size()) - 1);
        p[i] = p.back();
        p.pop_back();
        return true;
    }
    return false;
}

// Putting the kind in the high part keeps every 16-bit protocol from reaching the next kind's
// values.
int sort_class(const relay_record* r) { return r->kind * 65536 + r->protocol; }

bool table_before(const relay_record* a, const relay_record* b) {
    // Keys that differ in bit 15 are ordered by key alone, so every key below 0x8000 comes before
    // every key with that bit set, whatever the names.
    if ((a->key ^ b->key) & 0x8000) return a->key < b->key;
    const std::string& na = a->name2;
    const std::string& nb = b->name2;
    if (na != nb) return na < nb;
    if (a->key != b->key) return a->key < b->key;
    // The order is descending, so a relay with a URL scheme precedes one without, given the same
    // name and key.
    if (a->url_scheme != b->url_scheme) return a->url_scheme > b->url_scheme;
    return sort_class(a) < sort_class(b);
}

}  // namespace

std::vector<relay_record*> relay_all(const relay_set* set) {
    std::vector<relay_record*> out;
    for (const auto& l : set->lists)
        for (const auto& rel : l) out.push_back(rel.get());
    return out;
}

// Lists are newest first, so among duplicate ids the latest added is found.
relay_record* relay_by_id(const relay_set* set, int list, uint32_t relay_id) {
    for (const auto& rel : set->lists[list])
        if (rel->relay_id == relay_id) return rel.get();
    return nullptr;
}

// Entries point at relays in the device lists as they stand when this runs; server lists are not
// indexed.
void range_list_build(relay_set* set) {
    try {
        set->tcp_ranges = build_ranges(set->lists[RELAY_LIST_DEVICE_TCP]);
        set->udp_ranges = build_ranges(set->lists[RELAY_LIST_DEVICE_UDP]);
    } catch (const std::bad_alloc&) {
        // No list: no look-up succeeds.
        log_error("Failed to allocate range list");
        set->tcp_ranges.clear();
        set->udp_ranges.clear();
    }
}

// Entries run narrow first, and the first hit decides: an inactive relay returns null instead of
// letting a wider entry answer.
relay_record* relay_find_target(relay_set* set, bool udp, uint32_t addr, uint16_t port) {
    uint32_t host = ntohl(addr);
    for (const auto& e : udp ? set->udp_ranges : set->tcp_ranges) {
        relay_record* rel = e.relay;
        // A broadcast to the relay passes the address test whatever its range.
        if (!is_broadcast_to(set, rel, addr) && (host < e.first || host > e.last)) continue;
        // A stored FTP data port is tested first and taken out even when the port range alone
        // would match. It also matches outside the ranges.
        bool hit = (!rel->ftp_ports.empty() && take_ftp_port(rel, port)) || (port >= e.low && port <= e.high);
        if (!hit) continue;
        return rel->active() ? rel : nullptr;
    }
    return nullptr;
}

uint32_t relay_map_to_site(const relay_record* r, uint32_t lan_dst) {
    return (lan_dst & ~r->netmask) | r->given_addr;
}

std::vector<relay_record*> relay_table_build(const relay_set* set) {
    std::vector<relay_record*> all = relay_all(set);
    std::stable_sort(all.begin(), all.end(), table_before);
    return all;
}

std::string relay_status_notice(const relay_set* set) {
    unsigned long active = 0, open = 0, opened = 0, failed = 0;
    unsigned long long ps = 0, pr = 0, bs = 0, br = 0;
    for (const relay_record* r : relay_all(set)) {
        if (r->active()) active++;
        // Open channels are counted only for active relays and server relays; the other counters
        // cover all relays.
        if (r->active() || r->kind == RELAY_SERVER) open += r->open_channels;
        opened += r->count.opened;
        failed += r->count.failed;
        ps += r->count.packets_sent;
        pr += r->count.packets_received;
        bs += r->count.bytes_sent;
        br += r->count.bytes_received;
    }
    char buf[256];
    snprintf(buf, sizeof buf, "t;%lu;%lu;%lu;%lu;%s;%s;%s;%s", active, open, opened, failed, str_thousands(ps),
             str_thousands(pr), str_thousands(bs), str_thousands(br));
    return buf;
}

// A relay without the busy bit is DOWN; a busy one is FREE when it has no owner, else BUSY.
const char* relay_inactive_word(const relay_record* r) {
    if (!(r->state & RELAY_BUSY)) return "DOWN";
    return r->owner == RELAY_NO_OWNER ? "FREE" : "BUSY";
}

std::string relay_activity(const relay_record* r, char sep) {
    char up[32] = "IDLE";
    // For example, 3 open channels with second_count 1 give "UP:3(1)"; with no open channels the
    // word stays "IDLE".
    if (r->open_channels && r->second_count) snprintf(up, sizeof up, "UP:%d(%d)", r->open_channels, r->second_count);
    else if (r->open_channels) snprintf(up, sizeof up, "UP:%d", r->open_channels);
    char buf[256];
    snprintf(buf, sizeof buf, "%s%c%lu%c%lu%c%s%c%s%c%s%c%s", up, sep, (unsigned long)r->count.opened, sep,
             (unsigned long)r->count.failed, sep, str_thousands(r->count.packets_sent), sep,
             str_thousands(r->count.packets_received), sep, str_thousands(r->count.bytes_sent), sep,
             str_thousands(r->count.bytes_received));
    return buf;
}

std::vector<std::string> relay_table_pieces(const relay_set* set, size_t max) {
    std::vector<std::string> out(1);
    for (const relay_record* r : relay_table_build(set)) {
        std::string entry =
            r->active() ? relay_activity(r, ';') + ";" : std::string(relay_inactive_word(r)) + ";;;;;;;";
        // A new piece starts only when the current one has text, so an entry longer than max still
        // goes out alone. The result always holds at least one string.
        if (!out.back().empty() && out.back().size() + entry.size() > max) out.emplace_back();
        out.back() += entry;
    }
    return out;
}

// With no size limit, every entry lands in the single first piece.
std::string relay_table_separated(const relay_set* set) { return relay_table_pieces(set, SIZE_MAX)[0]; }
