// Relay-list records of type-8 frames: 'V' version, 'T' tunnel token, 'D'
// and 'S' relays, 'C' names and 'U' URLs. Every field is read through a
// reader bounded by its record, so a record that claims more than it holds is
// dropped whole instead of being read past its end.
#include <arpa/inet.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/helpers.h"
#include "core/log.h"
#include "relay/frame.h"
#include "relay/relays.h"

namespace {

// Record tags.
enum : uint8_t { TAG_C = 'C', TAG_D = 'D', TAG_S = 'S', TAG_T = 'T', TAG_U = 'U', TAG_V = 'V' };

// Option bits E of a 'D'/'S' record.
enum : uint8_t { E_ACTIVE = 0x01, E_VERBOSE = 0x02, E_OWNED = 0x04, E_COM = 0x10, E_USBIP = 0x20, E_L2 = 0x40 };

// Counted from the record's start: two length bytes, the tag and a pad byte, then the key, id,
// four 16-bit fields and six single bytes end at offset 24, and the skip of 8 in read_relay_record
// brings the reader to 32.
constexpr size_t RELAY_FIXED = 32;  // fixed part of a 'D'/'S' record
// A USB/IP item's name is cut to this many bytes.
constexpr size_t USBIP_NAME_MAX = 31;

// A null pointer gives an empty string rather than being read.
std::string as_text(const uint8_t* p, size_t n) { return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string(); }

// A name field padded to 4 x (len / 4 + 1) bytes with its length byte; empty
// when it does not fit what is left.
bool padded_text(wire_reader& r, std::string* out) {
    if (r.left() == 0) return false;
    size_t n = r.data[r.pos];
    // For example, n = 5 gives 8 bytes: the length byte, five of text and two of padding. n = 3
    // fills exactly 4, and n = 4 already needs 8. The field is always at least n + 1 bytes.
    size_t field = 4 * (n / 4 + 1);
    // This is checked before the length byte is taken, so a false return leaves the reader and
    // *out untouched.
    if (1 + n > r.left()) return false;
    r.u8();
    *out = as_text(r.bytes(n), n);
    // Padding cut short by the record's end is skipped only as far as it goes, so a last name
    // without its full padding still counts.
    r.skip(std::min(field - 1 - n, r.left()));
    return true;
}

// Sub-records of the attach items, in the order COM, USB/IP, layer 2.
bool read_items(wire_reader& r, uint8_t e, std::vector<relay_item>* items) {
    // Each bit present in E adds one sub-record. min_len counts the sub-record's own length byte,
    // so a COM item needs its six setting bytes.
    static const struct {
        uint8_t bit;
        uint8_t kind;
        uint8_t min_len;
    } subs[] = {{E_COM, RELAY_ITEM_COM, 7}, {E_USBIP, RELAY_ITEM_USBIP, 1}, {E_L2, RELAY_ITEM_L2, 1}};
    for (const auto& s : subs) {
        if (!(e & s.bit)) continue;
        // len includes this length byte, hence sub(len - 1) for the body. A missing length, or one
        // under the minimum, drops the whole record.
        size_t len = r.u8();
        if (!r.ok || len < s.min_len) return false;
        // relay_list_records relies on sub taking its bytes out of the parent reader, so the next
        // sub-record begins right after this body.
        wire_reader body = r.sub(len - 1);
        if (!body.ok) return false;
        relay_item it{};
        it.kind = s.kind;
        if (s.kind == RELAY_ITEM_COM) {
            // min_len 7 guarantees the body holds these six bytes; a body of seven or more (len >=
            // 8) supplies a seventh setting.
            memcpy(it.settings, body.bytes(6), 6);
            if (len >= 8) it.settings[6] = body.u8();
        } else {
            it.text = as_text(body.data, body.size);
            if (s.kind == RELAY_ITEM_USBIP && it.text.size() > USBIP_NAME_MAX) it.text.resize(USBIP_NAME_MAX);
            // atoi reads leading digits only, so text that does not start with a number gives 0.
            if (s.kind == RELAY_ITEM_L2) it.number = atoi(it.text.c_str());
        }
        items->push_back(std::move(it));
    }
    // With none of the three bits set, no bytes are read and the record goes on.
    return true;
}

void set_addresses(relay_record* rel, uint32_t given, uint32_t lan, uint8_t prefix) {
    rel->given_addr = given;
    rel->lan_addr = lan ? lan : given;
    rel->prefix = prefix;
    rel->netmask = ip_prefix_to_mask(prefix);
    if (prefix != 32) {
        rel->given_addr &= rel->netmask;
        rel->lan_addr &= rel->netmask;
        rel->broadcast = ~rel->netmask | rel->lan_addr;
        rel->state |= RELAY_SUBNET;
    }
    // bc_prefix is taken from the record only for relays that are not owned, so an owned broadcast
    // relay gets no alias from here.
    if ((rel->wire_flags & RELAY_WF_BROADCAST) && rel->bc_prefix)
        rel->bc_alias = ~ip_prefix_to_mask(rel->bc_prefix) | rel->lan_addr;
}

// The part of a 'D'/'S' record behind its fixed fields; false: drop it.
bool read_relay_tail(wire_reader& r, const relay_set* set, uint8_t e, relay_record* rel,
                     std::vector<relay_item>* items, size_t nranges) {
    // Item sub-records come first after the fixed part, then the addresses, the ranges, the two
    // 16-bit fields and the names, in that order.
    if (!read_items(r, e, items)) return false;
    // Address type 1 carries ten bytes: the given and lan addresses, the prefix and a pad byte.
    // Other types read no addresses here.
    if (rel->addr_type == 1) {
        uint32_t given = r.raw32(), lan = r.raw32();
        uint8_t prefix = r.u8();
        r.skip(1);
        if (!r.ok || prefix > 32) return false;
        set_addresses(rel, given, lan, prefix);
    }
    // Ranges are read without a check each. A short record is caught by the single r.ok test after
    // the two trailing fields, which drops the whole relay.
    for (size_t i = 0; i < nranges; i++) {
        relay_range g;
        g.low = r.le16();
        g.high = r.le16();
        rel->ranges.push_back(g);
    }
    rel->display = r.le16();
    rel->service_type = r.le16();
    if (!r.ok) return false;
    // The names are optional: a relay whose names stop early is still kept with what was read.
    // name3 and the URL follow only while the set's version is 0.
    if (!padded_text(r, &rel->name1) || !padded_text(r, &rel->name2)) return true;
    if (set->version != 0 || !padded_text(r, &rel->name3)) return true;
    std::string url;
    // Only TCP relays take a URL here, split at its first colon; a URL without a colon sets
    // neither part.
    if (rel->protocol == RELAY_TCP && padded_text(r, &url)) {
        size_t colon = url.find(':');
        if (colon != std::string::npos) {
            rel->url_scheme = url.substr(0, colon);
            rel->url_rest = url.substr(colon + 1);
        }
    }
    return true;
}

// Declared ahead so that read_relay can wrap it in the allocation guard.
std::unique_ptr<relay_record> read_relay_record(wire_reader& r, relay_set* set, uint8_t tag,
                                                std::vector<relay_item>* items);

// A relay that cannot be allocated is left out; the list goes on.
std::unique_ptr<relay_record> read_relay(wire_reader& r, relay_set* set, uint8_t tag,
                                         std::vector<relay_item>* items) {
    // make_unique and the vector pushes can throw bad_alloc. Turning it into nullptr makes the
    // record count as dropped in relay_list_records.
    try {
        return read_relay_record(r, set, tag, items);
    } catch (const std::bad_alloc&) {
        log_at_level(4, "Cannot allocate memory for relay");
        return nullptr;
    }
}

std::unique_ptr<relay_record> read_relay_record(wire_reader& r, relay_set* set, uint8_t tag,
                                                std::vector<relay_item>* items) {
    auto rel = std::make_unique<relay_record>();
    rel->kind = tag == TAG_D ? RELAY_DEVICE : RELAY_SERVER;
    r.skip(1);
    rel->key = r.le16();
    rel->relay_id = r.le32();
    rel->protocol = r.le16();
    rel->conn_limit = r.le16();
    rel->wire_flags = r.le16();
    rel->value_a = r.le16();
    size_t nranges = r.u8();
    rel->addr_type = r.u8();
    r.skip(1);
    uint8_t e = r.u8();
    uint8_t owner_or_prefix = r.u8();
    rel->sub_protocol = r.u8();
    r.skip(RELAY_FIXED - 24);
    // One check covers every fixed-field read above, so a record shorter than 32 bytes is dropped
    // here.
    if (!r.ok) return nullptr;
    // Protocols above UDP pass this test and are refused later by relay_add, which logs them.
    if (rel->protocol <= RELAY_UDP && rel->sub_protocol > 3) return nullptr;
    if (e & E_ACTIVE) rel->state |= RELAY_ACTIVE;
    if (e & E_VERBOSE) rel->state |= RELAY_VERBOSE;
    // The same byte is the owner of an owned relay and otherwise, for a broadcast relay, the
    // prefix of its broadcast alias.
    if (e & E_OWNED) {
        rel->state |= RELAY_BUSY;
        rel->owner = owner_or_prefix;
    } else if (rel->wire_flags & RELAY_WF_BROADCAST) {
        rel->bc_prefix = owner_or_prefix;
    }
    if (e & E_COM) rel->state |= RELAY_COM;
    if (e & E_USBIP) rel->state |= RELAY_USBIP;
    if (e & E_L2) rel->state |= RELAY_L2;
    if (rel->kind == RELAY_SERVER) rel->state |= RELAY_IS_SERVER;
    if (!read_relay_tail(r, set, e, rel.get(), items, nranges)) return nullptr;
    return rel;
}

// Links a parsed relay into its list; false when its protocol is refused.
bool relay_add(relay_set* set, std::unique_ptr<relay_record> rel) {
    // A refused relay is freed when rel goes out of scope, and record_relay then discards its
    // items.
    if (rel->protocol > RELAY_UDP) {
        if (rel->kind == RELAY_DEVICE) log_at_level(4, "Unsupported device relay protocol: %d", rel->protocol);
        else log_at_level(4, "Unsupported server relay protocol: %d", rel->protocol);
        return false;
    }
    // The index comes from protocol and kind: UDP adds 2 and a server adds 1, so a UDP server
    // relay goes to list 3.
    int list = (rel->protocol == RELAY_UDP ? 2 : 0) + (rel->kind == RELAY_SERVER ? 1 : 0);
    auto& l = set->lists[list];
    // A device relay flagged for FTP is linked from the front TCP server relay, the newest one,
    // when that server is also FTP-flagged. Server relays arriving after this device are not
    // linked.
    if (list == RELAY_LIST_DEVICE_TCP && (rel->wire_flags & RELAY_WF_FTP)) {
        auto& servers = set->lists[RELAY_LIST_SERVER_TCP];
        if (!servers.empty() && (servers.front()->wire_flags & RELAY_WF_FTP)) {
            servers.front()->ftp_link = rel.get();
            if (rel->verbose())
                log_info("ftp server relay %lu -> client relay %lu", (unsigned long)servers.front()->relay_id,
                         (unsigned long)rel->relay_id);
        }
    }
    // Inserting at the front keeps each list newest first, which relay_by_id and url_target's
    // fallback choices depend on.
    l.insert(l.begin(), std::move(rel));
    return true;
}

constexpr uint32_t PAGE_RELAY_ID = 0x18000;

// Only the device relay with key 0, this id and exactly one range counts, and only when that range
// starts at port 80 or 443.
void note_page(relay_set* set, const relay_record* rel) {
    if (rel->kind != RELAY_DEVICE || rel->key != 0 || rel->relay_id != PAGE_RELAY_ID || rel->ranges.size() != 1)
        return;
    uint16_t port = rel->ranges[0].low;
    if (port == 80 || port == 443) set->pages.emplace_back(port, rel->lan_addr);
}

// Items of server relays are discarded. Each item takes the relay's lan address, its last range's
// low port in network order (0 without ranges) and name2.
void take_items(relay_set* set, const relay_record* rel, std::vector<relay_item>& items) {
    if (rel->kind != RELAY_DEVICE) return;
    for (auto& it : items) {
        it.lan_addr = rel->lan_addr;
        it.port = rel->ranges.empty() ? 0 : htons(rel->ranges.back().low);
        it.name = rel->name2;
        set->items.push_back(std::move(it));
    }
}

bool record_relay(relay_set* set, wire_reader& r, uint8_t tag) {
    std::vector<relay_item> items;
    auto rel = read_relay(r, set, tag, &items);
    if (!rel) return false;
    // The raw pointer is taken before ownership moves into the set, which keeps the relay alive
    // for the two calls after.
    relay_record* raw = rel.get();
    if (!relay_add(set, std::move(rel))) return false;
    take_items(set, raw, items);
    note_page(set, raw);
    return true;
}

// After the tag come a pad byte, the 16-bit key and a text. The name goes to every device relay
// with that key, so it must follow their 'D' records. An unknown key changes nothing yet still
// counts as taken.
bool record_name(relay_set* set, wire_reader& r) {
    r.skip(1);
    uint16_t key = r.le16();
    size_t n;
    const uint8_t* p = r.text(&n);
    if (!r.ok) return false;
    for (int l : {RELAY_LIST_DEVICE_TCP, RELAY_LIST_DEVICE_UDP})
        for (auto& rel : set->lists[l])
            if (rel->key == key) rel->name3 = as_text(p, n);
    return true;
}

// A pad byte comes first, then the token as a 32-bit little-endian value; a short record keeps the
// old token.
bool record_token(relay_set* set, wire_reader& r) {
    r.skip(1);
    uint32_t token = r.le32();
    if (r.ok) set->token = token;
    return r.ok;
}

// There is no pad byte here. The version decides whether later 'D'/'S' records read name3 and a
// URL, so it affects only records after it.
bool record_version(relay_set* set, wire_reader& r) {
    uint8_t version = r.u8();
    uint32_t capability = r.le32();
    if (!r.ok) return false;
    set->version = version;
    set->capability = capability;
    log_info("Wardbox protocol version %d (%lx)", version, (unsigned long)capability);
    return true;
}

// Both bounds are inclusive.
bool holds_port(const relay_record* rel, uint16_t port) {
    for (const auto& g : rel->ranges)
        if (port >= g.low && port <= g.high) return true;
    return false;
}

// The device relay that a 'U' record's URL belongs to (see relay_list_records).
relay_record* url_target(relay_set* set, uint16_t key, uint16_t port) {
    // Candidates are indexed by whether they have ranges and by protocol. A relay that already has
    // a URL scheme is passed over, and one whose ranges hold the port wins at once.
    relay_record* cand[2][2] = {};  // [with ranges][tcp, udp]
    for (int l : {RELAY_LIST_DEVICE_TCP, RELAY_LIST_DEVICE_UDP}) {
        int u = l == RELAY_LIST_DEVICE_UDP;
        for (auto& rel : set->lists[l]) {
            if (rel->key != key || !rel->url_scheme.empty()) continue;
            if (holds_port(rel.get(), port)) return rel.get();
            int w = !rel->ranges.empty();
            // Last one of the TCP list, first one of the UDP list.
            if (!u || !cand[w][u]) cand[w][u] = rel.get();
        }
    }
    // The fallback order puts relays without ranges first, and TCP before UDP. Because lists are
    // newest first, TCP keeps its oldest relay and UDP its newest.
    for (int w : {0, 1})
        for (int u : {0, 1})
            if (cand[w][u]) return cand[w][u];
    return nullptr;
}

// After the tag come a pad byte, the key, the port, then the scheme and the rest as texts. A URL
// with no matching relay is still counted as taken.
bool record_url(relay_set* set, wire_reader& r) {
    r.skip(1);
    uint16_t key = r.le16(), port = r.le16();
    size_t ns, nr;
    const uint8_t* scheme = r.text(&ns);
    const uint8_t* rest = r.text(&nr);
    if (!r.ok) return false;
    relay_record* rel = url_target(set, key, port);
    if (!rel) return true;
    rel->url_scheme = as_text(scheme, ns);
    rel->url_rest = as_text(rest, nr);
    rel->url_port = port;
    return true;
}

}  // namespace

int relay_list_records(relay_set* set, const uint8_t* payload, size_t len) {
    wire_reader all(payload, len);
    int taken = 0;
    // Each record starts with its 16-bit little-endian length, which counts those two bytes and
    // the tag: bytes 0c 00 give a 12-byte record.
    while (all.left() >= 2) {
        size_t rec_len = size_t(all.data[all.pos] | all.data[all.pos + 1] << 8);
        // A zero length would never advance and an overlong one cannot be bounded, so either ends
        // the pass and the bytes after it are ignored.
        if (rec_len == 0 || rec_len > all.left()) break;
        // sub takes the record's bytes out of all, so the next pass starts at the next record
        // whether or not this one parses.
        wire_reader r = all.sub(rec_len);
        r.skip(2);
        uint8_t tag = r.u8();
        // A record too short for its tag is skipped without being counted or logged.
        if (!r.ok) continue;
        bool ok = true;
        switch (tag) {
        case TAG_D:
        case TAG_S: ok = record_relay(set, r, tag); break;
        case TAG_C: ok = record_name(set, r); break;
        case TAG_T: ok = record_token(set, r); break;
        case TAG_U: ok = record_url(set, r); break;
        case TAG_V: ok = record_version(set, r); break;
        default: continue;  // unknown tags are skipped
        }
        if (ok) taken++;
        else log_debug("relay list: record '%c' of %zu bytes dropped", tag, rec_len);
    }
    // This is the count of records accepted; dropped and unknown ones are not included.
    return taken;
}
