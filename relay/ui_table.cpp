// The browser's relay table ('W', 'w'): one text per group of relays that
// share a key, and with 'W' one line per relay of the group and an end marker.
#include <arpa/inet.h>

#include <cstdio>

#include "core/strings.h"
#include "relay/relays.h"
#include "relay/ui_command.h"
#include "relay/zez_state.h"

namespace {

// The address is in network order, as inet_ntop expects.
std::string addr_text(uint32_t addr) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr, buf, sizeof buf);
    return buf;
}

// A server relay's address: this computer's name when known, else its
// address in the virtual LAN.
std::string server_text(const zez_state* z) { return z->host_name.empty() ? addr_text(z->host_addr) : z->host_name; }

// A device relay's LAN address, or this computer's for a server relay.
std::string local_text(const zez_state* z, const relay_record* r) {
    return r->kind == RELAY_SERVER ? server_text(z) : addr_text(r->lan_addr);
}

// Only device relays with a prefix below 32 get a suffix: prefix 24 gives "/24", while 32 or a
// server relay gives "".
std::string prefix_suffix(const relay_record* r) {
    return r->kind == RELAY_DEVICE && r->prefix < 32 ? "/" + std::to_string(r->prefix) : "";
}

// A stored type other than 16 passes through unchanged. Type 16 is replaced from the state flags,
// checked in order USBIP, then L2, then COM, and it stays 16 when none is set.
unsigned service_type(const relay_record* r) {
    if (r->service_type != 16) return r->service_type;
    return r->state & RELAY_USBIP ? 18 : r->state & RELAY_L2 ? 19 : r->state & RELAY_COM ? 9 : 16;
}

const other_client* owner_of(const zez_state* z, const relay_record* r) {
    // An owner index past the table or a slot not in use counts as no owner, so callers never
    // dereference a stale client.
    if (r->owner >= ZEZ_OTHER_CLIENTS || !z->clients[r->owner].used) return nullptr;
    return &z->clients[r->owner];
}

// A busy relay reads 'b' when some client mask is set and 'x' otherwise. A relay that is not busy
// reads 'u' or 'd' by whether it is active.
char group_state(const relay_record* r) {
    if (r->state & RELAY_BUSY) return r->client_mask ? 'b' : 'x';
    return r->active() ? 'u' : 'd';
}

// Tab-separated fields: state letter, display in hex, service type, name2 (or name1 when name2 is
// empty), name3, address with prefix, an empty field, then owner user and host or two empty
// fields. Every field ends in a tab, so the tail appended by the caller becomes the last field.
std::string group_head(const zez_state* z, const relay_record* r) {
    char buf[64];
    snprintf(buf, sizeof buf, "%c\t%x\t%u\t", group_state(r), r->display, service_type(r));
    std::string out = buf;
    out += (r->name2.empty() ? r->name1 : r->name2) + "\t" + r->name3 + "\t";
    out += local_text(z, r) + prefix_suffix(r) + "\t\t";
    const other_client* o = owner_of(z, r);
    out += o ? o->user + "\t" + o->host + "\t" : "\t\t";
    return out;
}

// Single ports stay bare and spans use a dash, joined by commas. For example, {80-80, 8000-8010}
// gives "80,8000-8010".
std::string ranges_joined(const relay_record* r) {
    std::string out;
    for (const relay_range& g : r->ranges) {
        if (!out.empty()) out += ',';
        out += std::to_string(g.low);
        if (g.high != g.low) out += "-" + std::to_string(g.high);
    }
    return out;
}

std::string ranges_text(const relay_record* r) {
    // No ranges, or one range covering 0 to 65535, both show as "*".
    if (r->ranges.empty() || (r->ranges.size() == 1 && r->ranges[0].low == 0 && r->ranges[0].high == 65535))
        return "*";
    return ranges_joined(r);
}

std::string relay_line(const zez_state* z, const relay_record* r) {
    // '<' marks a server relay and '>' any other kind. The fields that follow are the local
    // address, the given address, the protocol ("tcp", "udp" or "[n]" for another number) and the
    // ranges.
    std::string out = r->kind == RELAY_SERVER ? "<\t" : ">\t";
    out += local_text(z, r) + prefix_suffix(r) + "\t" + addr_text(r->given_addr) + prefix_suffix(r) + "\t";
    out += r->protocol == RELAY_TCP ? "tcp" : r->protocol == RELAY_UDP ? "udp" : "[" + std::to_string(r->protocol) + "]";
    return out + "\t" + ranges_text(r);
}

std::string url_line(const zez_state* z, const relay_record* r) {
    // The fourth field is the first range's low port, or 0 when there are no ranges.
    unsigned low = r->ranges.empty() ? 0 : r->ranges[0].low;
    return r->url_scheme + "\t" + local_text(z, r) + "\t" + std::to_string(r->url_port) + "\t" + std::to_string(low) +
           "\t" + r->url_rest + "\t" + std::to_string(r->key);
}

// The group's closing status; empty when a quiet active group is left out.
std::string group_tail(const std::vector<const relay_record*>& group, bool all) {
    // The first relay's active state decides for the whole group. An inactive group gets only its
    // inactive word, whatever all is.
    const relay_record* first = group.front();
    if (!first->active()) return relay_inactive_word(first);
    relay_counters sum;
    unsigned long up = 0, second = 0;
    for (const relay_record* r : group) {
        up += r->open_channels;
        second += r->second_count;
        sum.opened += r->count.opened;
        sum.failed += r->count.failed;
        sum.packets_sent += r->count.packets_sent;
        sum.packets_received += r->count.packets_received;
        sum.bytes_sent += r->count.bytes_sent;
        sum.bytes_received += r->count.bytes_received;
    }
    // With 'w' (all false), an active group with no open channels, no opens and no packets either
    // way yields "" and the caller leaves it out.
    if (!all && up == 0 && sum.opened == 0 && sum.packets_sent == 0 && sum.packets_received == 0) return "";
    char buf[200];
    // For example, up 2 with second 1 gives "UP:2(1)", up 3 with second 0 gives "UP:3", and both 0
    // give "IDLE".
    int n = second ? snprintf(buf, sizeof buf, "UP:%lu(%lu)", up, second)
            : up   ? snprintf(buf, sizeof buf, "UP:%lu", up)
                   : snprintf(buf, sizeof buf, "IDLE");
    // The counters are written after the n characters of the head: opened and failed, then packets
    // and bytes, both sent and received, through str_thousands.
    snprintf(buf + n, sizeof buf - size_t(n), ";%lu;%lu;%s;%s;%s;%s", (unsigned long)sum.opened,
             (unsigned long)sum.failed, str_thousands(sum.packets_sent), str_thousands(sum.packets_received),
             str_thousands(sum.bytes_sent), str_thousands(sum.bytes_received));
    return buf;
}

// True only for these exact pairs. "https" with 443 is a default, but "http" with 443 is not.
bool default_port(const std::string& scheme, unsigned port) {
    static const struct {
        unsigned port;
        const char* scheme;
    } defaults[] = {{80, "http"}, {443, "https"}, {3389, "rdp"}};
    for (const auto& d : defaults)
        if (d.port == port && scheme == d.scheme) return true;
    return false;
}

std::string url_text(const relay_record* r, const std::string& address) {
    // url_port wins when set. Otherwise the first range's low port is used, or 0 with no ranges.
    unsigned port = r->url_port ? r->url_port : r->ranges.empty() ? 0 : r->ranges[0].low;
    // A default port leaves its field empty. For example, "https" on 443 gives
    // "https/<address>//<rest>".
    return r->url_scheme + "/" + address + "/" + (default_port(r->url_scheme, port) ? "" : std::to_string(port)) +
           "/" + r->url_rest;
}

char status_letter(const relay_record* r, const other_client* owner) {
    // An owner gives 'B' even on a relay that is not flagged busy, because it is checked first.
    if (owner) return 'B';
    if (r->state & RELAY_BUSY) return 'b';
    return r->active() ? 'u' : 'd';
}

// Names, and who holds the relay exclusively, on the first line of a key.
std::string names_text(const relay_record* r, const other_client* owner, bool first) {
    // A line after a key's first still fills the two name fields, but leaves them empty.
    if (!first) return "\t";
    std::string out = (r->name2.empty() ? r->name1 : r->name2) + "\t" + r->name3;
    // The exclusive-use note joins the names after a 0x01 byte, and only when the relay is both
    // busy and owned.
    if ((r->state & RELAY_BUSY) && owner) out += "\x01" "Exclusive use by " + owner->user + " at " + owner->host;
    return out;
}

// Address, prefix, ports, protocol and where the relay leads.
std::string where_text(const zez_state* z, const relay_record* r, bool first) {
    const bool server = r->kind == RELAY_SERVER;
    // A server relay always shows this computer, while a device relay shows its LAN address only
    // on its key's first line. The arrows are HTML-escaped because the text is shown in the
    // browser.
    std::string out = server ? server_text(z) : first ? addr_text(r->lan_addr) : "";
    if (first && !server && r->prefix != 32) out += "/" + std::to_string(r->prefix);
    if (!r->ranges.empty()) out += ":" + ranges_joined(r);
    if (r->protocol == RELAY_UDP) out += " (udp)";
    // A server relay shows its given address only on the first line. A device relay shows it
    // whenever it differs from its LAN address.
    if (server ? first : r->given_addr != r->lan_addr)
        out += std::string(server ? " &lt;-- " : " --&gt; ") + addr_text(r->given_addr);
    return out;
}

}  // namespace

std::string relay_status_line(const zez_state* z, const relay_record* r, bool first) {
    const other_client* owner = owner_of(z, r);
    char head[64];
    // Three letters lead the line: 's' or 'd' for the kind, the status letter, then 's' only on a
    // key's first line with a client mask set (else 'x'). Key, display and service type follow.
    snprintf(head, sizeof head, "%c%c%c%u\t%u\t%u\t", r->kind == RELAY_SERVER ? 's' : 'd', status_letter(r, owner),
             first && r->client_mask ? 's' : 'x', r->key, r->display, service_type(r));
    std::string out = head;
    // The URL field stays empty for a relay without a scheme, an inactive relay, or one held by
    // another client.
    if (!r->url_scheme.empty() && r->active() && !owner)
        out += url_text(r, r->kind == RELAY_SERVER ? server_text(z) : addr_text(r->lan_addr));
    out += "\t" + names_text(r, owner, first) + "\t" + where_text(z, r, first) + "\t";
    out += r->active() ? relay_activity(r, '\t') : relay_inactive_word(r);
    return out + "\n";
}

std::string relay_status_lines(const zez_state* z) {
    std::string out;
    const relay_record* prev = nullptr;
    for (const relay_record* r : relay_table_build(&z->relays)) {
        // A line counts as first whenever its key differs from the previous relay's, so names
        // appear once per run of relays sharing a key.
        out += relay_status_line(z, r, !prev || prev->key != r->key);
        prev = r;
    }
    return out;
}

std::vector<std::string> relay_table_send(const zez_state* z, std::string_view command) {
    // "<7>W" finds '>' at 2, so the letter is at 3 and the prefix is "<7>". A plain "W" gives
    // position 0 and an empty prefix. For "<7" with no '>', npos + 1 wraps to 0, and the next line
    // returns nothing.
    size_t letter_at = command.empty() || command[0] != '<' ? 0 : command.find('>') + 1;
    if (letter_at == 0 && !command.empty() && command[0] == '<') return {};
    // "<7>" has nothing after the prefix, so it also returns nothing.
    if (letter_at >= command.size()) return {};
    const std::string prefix(command.substr(0, letter_at));
    const char letter = command[letter_at];
    const bool all = letter == 'W';
    std::vector<std::vector<const relay_record*>> groups;
    for (const relay_record* r : relay_table_build(&z->relays)) {
        // A new group starts whenever the key changes from the previous relay's.
        if (groups.empty() || groups.back().front()->key != r->key) groups.emplace_back();
        groups.back().push_back(r);
    }
    std::vector<std::string> out;
    int number = 0;
    for (const auto& group : groups) {
        number++;
        // Groups are numbered from 1, since 0 is used by the end marker.
        std::string text = prefix + letter + std::to_string(number) + ";";
        if (all) text += group_head(z, group.front());
        // With 'W', each relay's 'Z' line (and a 'z' URL line when it has one) goes out before its
        // group's text. Each is headed "<group>;<index>\t", for example "<7>Z2;0\t".
        for (size_t i = 0; all && i < group.size(); i++) {
            const relay_record* r = group[i];
            std::string head = std::to_string(number) + ";" + std::to_string(i) + "\t";
            out.push_back(prefix + "Z" + head + relay_line(z, r));
            if (!r->url_scheme.empty() && r->active() && !owner_of(z, r)) out.push_back(prefix + "z" + head + url_line(z, r));
        }
        std::string tail = group_tail(group, all);
        // The group's text is sent only when its tail is not empty.
        if (!tail.empty()) out.push_back(text + tail);
    }
    // Only 'W' sends the end marker.
    if (all) out.push_back(prefix + letter + "0;");
    return out;
}
