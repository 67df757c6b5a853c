/*
 * Rewrites IPv4 addresses, networks, aliases and port or type ranges, written by hand, in place as
 * canonical text, and gives names for protocols and services. Each normalizer parses the input,
 * checks it, formats the result and copies it back only when it fits in size; otherwise the input
 * is left as it was. A failure returns -1 and leaves a message in a per-thread buffer that
 * ip_normalize_error returns. Protocol and service names share one per-thread buffer, so the next
 * call on the same thread overwrites a name returned earlier.
 */
#include "core/netnames.h"

#include "core/ipv4.h"
#include "core/port.h"
#include "platform/net.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int PROTO_ICMP = 1, PROTO_TCP = 6, PROTO_UDP = 17;
constexpr int ICMP_TYPES = 256;
constexpr int PORT_MAX = 65535;

thread_local char t_name[64];
thread_local char t_error[160];

int fail(const char* kind, const char* input) {
    snprintf(t_error, sizeof t_error, "invalid %s: %s", kind, input);
    return -1;
}

// "a.b.c.d" with an optional "/n", "/mask" or " mask": the address and the
// prefix (-1 when none was given). False when any part is malformed.
bool parse_address(const char* text, uint32_t* addr, int* prefix) {
    std::string s = text;
    size_t cut = s.find_first_of("/ ");
    std::string a = s.substr(0, cut), rest = cut == std::string::npos ? "" : s.substr(cut + 1);
    while (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    // Only full dotted quads: short forms would read "10.1" as 10.0.0.1.
    int dots = 0;
    for (char c : a) {
        if (c == '.') dots++;
        else if (!isdigit(static_cast<unsigned char>(c))) return false;
    }
    in_addr v{};
    if (dots != 3 || !plat_inet_aton(a.c_str(), &v)) return false;
    *addr = v.s_addr;
    *prefix = -1;
    if (cut == std::string::npos) return true;
    if (rest.empty()) return false;
    if (rest.find('.') != std::string::npos) {
        *prefix = ip_mask_text_to_prefix(rest.c_str());
        return *prefix >= 0;
    }
    char* end = nullptr;
    long n = strtol(rest.c_str(), &end, 10);
    // strtol must use up the rest: "24x", an empty number, and values outside 0..32 fail.
    if (*end || end == rest.c_str() || n < 0 || n > 32) return false;
    *prefix = int(n);
    return true;
}

int write_out(char* text, size_t size, uint32_t addr, int prefix, const char* kind, const std::string& input) {
    char out[32];
    // No prefix, or a prefix of 32, prints the bare address.
    if (prefix < 0 || prefix == 32) snprintf(out, sizeof out, "%s", ip_ntoa(addr));
    else snprintf(out, sizeof out, "%s/%d", ip_ntoa(addr), prefix);
    // The size check includes the terminating NUL.
    if (strlen(out) + 1 > size) return fail(kind, input.c_str());
    memcpy(text, out, strlen(out) + 1);
    return 0;
}

int normalize(char* text, size_t size, const char* kind, bool mask_required, bool clear_host) {
    std::string input = text;
    uint32_t addr;
    int prefix;
    if (!parse_address(text, &addr, &prefix) || (mask_required && prefix < 0)) return fail(kind, input.c_str());
    if (clear_host) addr &= ip_prefix_to_mask(prefix);
    if (mask_required && prefix == 32) {
        char out[32];
        snprintf(out, sizeof out, "%s/32", ip_ntoa(addr));
        if (strlen(out) + 1 > size) return fail(kind, input.c_str());
        memcpy(text, out, strlen(out) + 1);
        return 0;
    }
    return write_out(text, size, addr, prefix, kind, input);
}

bool parse_port(const std::string& s, int* out) {
    // Accepts up to five digits only; the range is the caller's check, so "99999" passes here and
    // fails there.
    if (s.empty() || s.size() > 5) return false;
    for (char c : s)
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    *out = atoi(s.c_str());
    return true;
}

}  // namespace

const char* ip_proto_name(int proto) {
    switch (proto) {
    case PROTO_ICMP: return "icmp";
    case PROTO_TCP: return "tcp";
    case PROTO_UDP: return "udp";
    default: break;
    }
    // Other protocols are looked up in the platform's database, and fall back to the decimal
    // number.
    if (!plat_protocol_name(proto, t_name, sizeof t_name)) snprintf(t_name, sizeof t_name, "%d", proto);
    return t_name;
}

const char* ip_service_name(int port, int proto) {
    // Only ICMP, TCP and UDP get service names; any other protocol, or an unknown port, yields
    // null.
    if (proto != PROTO_ICMP && proto != PROTO_TCP && proto != PROTO_UDP) return nullptr;
    return plat_service_name(port, ip_proto_name(proto), t_name, sizeof t_name) ? t_name : nullptr;
}

int ip_normalize_host(char* text, size_t size) { return normalize(text, size, "address", false, false); }
int ip_normalize_network(char* text, size_t size) { return normalize(text, size, "network", true, true); }
int ip_normalize_alias(char* text, size_t size) { return normalize(text, size, "IP alias", true, false); }

int ip_append_host_prefix(char* text, size_t size) {
    size_t n = strlen(text);
    if (n < 2 || strcmp(text + n - 2, ".0") != 0 || strchr(text, '/')) return 0;
    // n + 4 counts "/32" and its NUL.
    if (n + 4 > size) return fail("address", text);
    memcpy(text + n, "/32", 4);
    return 0;
}

int ip_normalize_port_range(char* text, size_t size, int proto) {
    std::string input = text;
    const char* kind = proto == PROTO_ICMP ? "type" : "port";
    int low = -1, high = -1;
    // "-" and ":" both split a range, and the result always uses "-", e.g. "1000:2000" becomes
    // "1000-2000".
    size_t sep = input.find_first_of("-:");
    if (sep == std::string::npos) {
        if (!parse_port(input, &low)) {
            // A service name, in the protocol's database.
            if (proto == PROTO_ICMP) return fail(kind, input.c_str());
            low = plat_service_port(input.c_str(), proto == PROTO_UDP ? "udp" : "tcp");
            if (low < 0) return fail(kind, input.c_str());
        }
        high = low;
    } else if (proto == PROTO_ICMP || !parse_port(input.substr(0, sep), &low) ||
               !parse_port(input.substr(sep + 1), &high)) {
        return fail(kind, input.c_str());
    }
    if (proto == PROTO_ICMP) {
        // An ICMP type is 0..255; digits only, so it cannot be negative.
        if (low >= ICMP_TYPES) return fail(kind, input.c_str());
    } else if (low < 1 || high > PORT_MAX || low > high) {
        return fail(kind, input.c_str());
    }
    char out[32];
    if (low == high) snprintf(out, sizeof out, "%d", low);
    else snprintf(out, sizeof out, "%d-%d", low, high);
    if (strlen(out) + 1 > size) return fail(kind, input.c_str());
    memcpy(text, out, strlen(out) + 1);
    return 0;
}

const char* ip_normalize_error() { return t_error; }
