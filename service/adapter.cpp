/*
 * Manages adapters as persistent TAP links whose kernel names carry a GUID. Each adapter is found,
 * checked for its owner, created, renamed, brought up or down, or removed through the platform
 * netlink and tap calls. kernel_name turns a GUID into the TAP name, and adapter_guid_of_ifname
 * reads the GUID back, rejecting any name whose round trip differs. Most operations first look the
 * link up through find_link. Ownership is the uid recorded on the link (made_for), and failures
 * write a formatted message into the caller's optional error text and return ADAPTER_FAILED.
 */
#include "service/adapter.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

#include "platform/netlink.h"
#include "platform/random.h"
#include "platform/tap.h"

// Follows the 13 digits of a kernel name so that together they make the 32 hex digits of a GUID
// (13 + 19 = 32).
const char ADAPTER_GUID_TAIL[] = "0000000000000000000";

namespace {

// Highest k that free_name tries in "name #k"; when every suffix up to it is taken, creation
// fails.
constexpr int NAME_SUFFIX_MAX = 100;
// Longest connection name in bytes that adapter_create and adapter_rename accept.
constexpr size_t ALIAS_MAX = 255;
// How many random kernel names adapter_create tries while TAP creation keeps returning its retry
// code.
constexpr int CREATE_ATTEMPTS = 8;

// Value of one hex digit of either case, else -1, which guid_from_string takes as failure,
// including for the terminating NUL.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The format attribute lets the compiler check each call's arguments against its printf format.
int fail(adapter_error_text* err, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Writes the message only when err is given, truncated to the text's size by vsnprintf, and always
// returns ADAPTER_FAILED so callers can return it directly.
int fail(adapter_error_text* err, const char* fmt, ...) {
    if (err) {
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(err->text, sizeof err->text, fmt, ap);
        va_end(ap);
    }
    return ADAPTER_FAILED;
}

// Empties the message, so a successful call leaves no stale text from an earlier one.
void ok(adapter_error_text* err) {
    if (err) err->text[0] = 0;
}

// Formats the GUID as braced text and asks plat_tap_name for the interface name; false when it
// yields none.
bool kernel_name(const fl_guid& guid, char name[16]) {
    char text[39];
    return plat_tap_name(guid_to_string(guid, text), name);
}

}  // namespace

// A negative uid passes without any lookup. Otherwise the link must be readable, a TAP, and
// recorded as made for exactly this uid, so root (0) gets only links made for 0.
bool adapter_may_change_ifname(const char* ifname, long caller_uid) {
    if (caller_uid < 0) return true;
    plat_link_info link;
    return plat_link_get(ifname, &link) == 0 && link.tap && link.made_for == caller_uid;
}

// A negative uid is answered before any name is computed, so the service may change even a GUID
// that has no kernel name.
bool adapter_may_change(const fl_guid& guid, long caller_uid) {
    char name[16];
    return caller_uid < 0 || (kernel_name(guid, name) && adapter_may_change_ifname(name, caller_uid));
}

// Only "fl" plus 13 characters qualifies. Those 13 characters and the 19-digit tail are split
// 8-4-4-4-12 into braced GUID text, parsed, and formatted again. Upper-case or non-hex characters
// make the re-formatted text differ, so false is returned, although *out has been written.
bool adapter_guid_of_ifname(const char* ifname, fl_guid* out) {
    if (std::strlen(ifname) != 15 || std::strncmp(ifname, "fl", 2) != 0) return false;
    char digits[33];
    // 13 + 19 = 32 digits plus NUL fill the 33 bytes.
    std::snprintf(digits, sizeof digits, "%s%s", ifname + 2, ADAPTER_GUID_TAIL);
    char text[39];
    std::snprintf(text, sizeof text, "{%.8s-%.4s-%.4s-%.4s-%.12s}", digits, digits + 8, digits + 12, digits + 16,
                  digits + 20);
    *out = guid_from_string(text);
    // guid_to_string writes lower case, so only names already in lower case survive this
    // comparison.
    char back[39];
    return std::strcmp(text, guid_to_string(*out, back)) == 0;
}

namespace {

// Fills guid with the decoded GUID whenever the name decodes, even for a link that is not a TAP.
bool is_adapter(const plat_link_info& link, fl_guid* guid) {
    return link.tap && adapter_guid_of_ifname(link.name.c_str(), guid);
}

// Whether an adapter's link is the user's: made for that user, as the
// service recorded it (for root also one made for no one). A negative uid
// (the service itself) has them all.
bool belongs(const plat_link_info& link, long uid) {
    return uid < 0 || link.made_for == uid || (uid == 0 && link.made_for == PLAT_OWNER_NO_ONE);
}

// A name is taken by any link that has it, but another user's adapter: each
// user's adapters have names of their own, so no one takes another's.
bool name_taken(const std::vector<plat_link_info>& links, const std::string& name, long owner_uid) {
    for (auto& l : links) {
        fl_guid g;
        if (is_adapter(l, &g) && !belongs(l, owner_uid)) continue;
        // The kernel name counts too, so a connection name equal to any link's interface name is
        // taken.
        if (l.alias == name || l.name == name) return true;
    }
    return false;
}

// The connection name to give a new adapter: the name, else "name #2" ...
std::string free_name(const std::vector<plat_link_info>& links, const char* name, long owner_uid) {
    // Example: with "LAN" and "LAN #2" taken, this returns "LAN #3". It returns empty when all
    // suffixes up to NAME_SUFFIX_MAX are taken.
    if (!name_taken(links, name, owner_uid)) return name;
    for (int k = 2; k <= NAME_SUFFIX_MAX; k++) {
        std::string candidate = std::string(name) + " #" + std::to_string(k);
        if (!name_taken(links, candidate, owner_uid)) return candidate;
    }
    return {};
}

// The first adapter of the user named exactly so, else the first named
// "name #<n>".
bool find_named(const std::vector<plat_link_info>& links, const char* name, long uid, fl_guid* out) {
    // Matched as a prefix, so any alias starting "name #" counts, whatever follows. The exact pass
    // runs over all links first, so an exact match late in the list wins over an earlier numbered
    // one.
    std::string numbered = std::string(name) + " #";
    for (bool exact : {true, false}) {
        for (auto& l : links) {
            fl_guid g;
            if (l.alias.empty() || !is_adapter(l, &g) || !belongs(l, uid)) continue;
            if (exact ? l.alias == name : l.alias.compare(0, numbered.size(), numbered) == 0) {
                // out may be null when the caller only needs to know whether such an adapter
                // exists.
                if (out) *out = g;
                return true;
            }
        }
    }
    return false;
}

// The adapter's link, or a message naming what is missing.
int find_link(const fl_guid& guid, plat_link_info* link, adapter_error_text* err) {
    // Tells apart four cases: no kernel name for the GUID ([1]), no such link ([2]), any other
    // netlink error code, and a link that exists but is not a TAP.
    char name[16];
    char text[39];
    guid_to_string(guid, text);
    if (!kernel_name(guid, name)) return fail(err, "Host interface network is not found (%s) [1]", text);
    int rc = plat_link_get(name, link);
    if (rc == ENODEV) return fail(err, "Host interface network is not found (%s) [2]", text);
    if (rc) return fail(err, "RTM_GETLINK failed (0x%08X)", static_cast<unsigned>(rc));
    if (!link->tap) return fail(err, "Host Interface Network driver not found (0x%08X)", static_cast<unsigned>(ENODEV));
    return ADAPTER_OK;
}

// Drops the link's IPv4 addresses (the routes they brought go with the
// last).
int clear_addresses(int index) {
    // Deletes addresses one by one and stops at the first failure, returning its code. When
    // listing fails, nothing is deleted.
    std::vector<plat_addr4> have;
    int rc = plat_addr_list(index, &have);
    for (auto& a : have)
        if (rc == 0) rc = plat_addr_change(false, index, a);
    return rc;
}

int set_up(const fl_guid& guid, bool up, adapter_error_text* err) {
    plat_link_info link;
    if (find_link(guid, &link, err)) return ADAPTER_FAILED;
    // An adapter that goes down gives up the lease it was given.
    if (!up) clear_addresses(link.index);
    // The product carries IPv4 only: an adapter whose IPv6 stays on could
    // take a router's announcement written into it.
    if (up)
        if (int rc = plat_link_ipv6_off(link.name.c_str()))
            return fail(err, "Failed to turn IPv6 off (0x%08X)", static_cast<unsigned>(rc));
    // Reached after the address and IPv6 steps, so enabling an adapter that is up still turns IPv6
    // off, and disabling one that is down still clears its addresses.
    if (link.up == up) {
        ok(err);
        return ADAPTER_OK;
    }
    int rc = plat_link_set_up(link.index, up);
    if (rc) return fail(err, "RTM_NEWLINK (%s) failed (0x%08X)", up ? "up" : "down", static_cast<unsigned>(rc));
    ok(err);
    return ADAPTER_OK;
}

// Seven random bytes give 14 nibbles, of which the first 13 become the name's digits. Returns -1
// when randomness fails or the name does not decode back.
int new_guid(fl_guid* guid, char name[16]) {
    uint8_t rnd[7];
    if (!plat_random_bytes(rnd, sizeof rnd)) return -1;
    static const char hex[] = "0123456789abcdef";
    char ifname[16] = "fl";
    // Byte i/2, high nibble for even i: a byte 0x3c gives '3' then 'c'.
    for (int i = 0; i < 13; i++) ifname[2 + i] = hex[(rnd[i / 2] >> (i % 2 ? 0 : 4)) & 15];
    ifname[15] = 0;
    return adapter_guid_of_ifname(ifname, guid) && kernel_name(*guid, name) ? 0 : -1;
}

}  // namespace

// Reads '{', then five hex groups of 8, 4, 4, 4 and 12 digits joined by '-', two digits per byte
// in written order, then '}' and the end of the text. Any deviation, and a null text, gives all
// zeros.
fl_guid guid_from_string(const char* text) {
    static const int group[] = {8, 4, 4, 4, 12};
    fl_guid g{};
    const char* p = text;
    if (!p || *p++ != '{') return fl_guid{};
    size_t byte = 0;
    for (int gi = 0; gi < 5; gi++) {
        if (gi && *p++ != '-') return fl_guid{};
        for (int i = 0; i < group[gi]; i += 2) {
            int hi = hex_value(p[0]);
            // The low digit is read only when the high one is valid, so a NUL at p[0] stops the
            // read there.
            int lo = hi < 0 ? -1 : hex_value(p[1]);
            if (lo < 0) return fl_guid{};
            g.b[byte++] = static_cast<uint8_t>(hi << 4 | lo);
            p += 2;
        }
    }
    if (p[0] != '}' || p[1] != 0) return fl_guid{};
    return g;
}

// Writes 38 characters plus NUL; out needs 39 bytes.
const char* guid_to_string(const fl_guid& g, char* out) {
    std::snprintf(out, 39, "{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.b[0], g.b[1],
                  g.b[2], g.b[3], g.b[4], g.b[5], g.b[6], g.b[7], g.b[8], g.b[9], g.b[10], g.b[11], g.b[12], g.b[13],
                  g.b[14], g.b[15]);
    return out;
}

// The text must already be in this file's lower-case braced form, since an upper-case GUID fails
// the strcmp. The link named from it must then exist, be a TAP, and decode back to the same bytes.
// Returns 1 or 0.
int adapter_is_ours(const char* guid_text) {
    fl_guid g = guid_from_string(guid_text);
    char text[39];
    if (std::strcmp(guid_to_string(g, text), guid_text) != 0) return 0;
    plat_link_info link;
    fl_guid back;
    char name[16];
    return kernel_name(g, name) && plat_link_get(name, &link) == 0 && is_adapter(link, &back) &&
           std::memcmp(&back, &g, sizeof g) == 0;
}

std::vector<adapter_entry> adapter_enumerate() {
    std::vector<adapter_entry> out;
    std::vector<plat_link_info> links;
    // A failed listing yields an empty list, the same as having no adapters.
    if (plat_link_list(&links)) return out;
    for (auto& l : links) {
        adapter_entry e{};
        char text[39];
        // An adapter without a connection name is skipped, like one whose
        // name cannot be read.
        if (l.alias.empty() || !adapter_guid_of_ifname(l.name.c_str(), &e.guid) ||
            !adapter_is_ours(guid_to_string(e.guid, text)))
            continue;
        // Aliases longer than the entry's 256 characters are truncated.
        std::snprintf(e.name, sizeof e.name, "%s", l.alias.c_str());
        out.push_back(e);
    }
    return out;
}

// A negative uid with own_only searches every adapter, since belongs admits all links for it.
int adapter_find(const char* name, fl_guid* out) { return adapter_find_for(name, -1, true, out); }

// The caller's own adapters are searched first, exact name then numbered. Only when own_only is
// false are all adapters searched again. A failed link listing reads as not found.
int adapter_find_for(const char* name, long caller_uid, bool own_only, fl_guid* out) {
    std::vector<plat_link_info> links;
    if (plat_link_list(&links) != 0) return ADAPTER_NOT_FOUND;
    if (find_named(links, name, caller_uid, out)) return ADAPTER_OK;
    return !own_only && find_named(links, name, -1, out) ? ADAPTER_OK : ADAPTER_NOT_FOUND;
}

// Validates the name, picks a free alias, and creates a TAP under a fresh random name. It then
// looks the link up, records its owner, sets the alias, turns IPv6 off and brings the link up. Any
// failure after creation removes the TAP again.
int adapter_create(const char* name, long owner_uid, fl_guid* out, adapter_error_text* err) {
    if (!*name || std::strlen(name) > ALIAS_MAX)
        return fail(err, "Failed to set interface name (ret=0x%08X, name length %zu)", static_cast<unsigned>(EINVAL),
                    std::strlen(name));
    std::vector<plat_link_info> links;
    int rc = plat_link_list(&links);
    if (rc) return fail(err, "RTM_GETLINK failed (0x%08X)", static_cast<unsigned>(rc));
    std::string alias = free_name(links, name, owner_uid);
    if (alias.empty() || alias.size() > ALIAS_MAX)
        return fail(err, "Failed to set interface name (ret=0x%08X, name '%s')", 0x80070034u, name);
    fl_guid guid{};
    char ifname[16];
    // Seeded with the retry code so the loop runs at least once.
    rc = 183;
    for (int i = 0; i < CREATE_ATTEMPTS && rc == 183; i++) {
        if (new_guid(&guid, ifname)) return fail(err, "Random GUID failed (0x%08X)", static_cast<unsigned>(EIO));
        rc = plat_tap_create_persistent(ifname, owner_uid);
    }
    // After CREATE_ATTEMPTS retries, the retry code itself ends up reported here.
    if (rc) return fail(err, "TUNSETIFF failed (0x%08X)", static_cast<unsigned>(rc));
    plat_link_info link;
    char text[39];
    guid_to_string(guid, text);
    rc = plat_link_get(ifname, &link);
    // Whom it was made for, where no holder of its descriptor can change it.
    if (rc == 0) rc = plat_link_record_owner(link.index, ifname, owner_uid >= 0 ? owner_uid : PLAT_OWNER_NO_ONE);
    // The connection name, given as any adapter's is (its result an HRESULT).
    if (rc == 0) rc = static_cast<int>(adapter_rename(text, alias.c_str()));
    if (rc == 0 && (rc = plat_link_ipv6_off(ifname)) != 0) {
        fail(err, "Failed to turn IPv6 off (0x%08X)", static_cast<unsigned>(rc));
        plat_tap_remove(ifname);
        return ADAPTER_FAILED;
    }
    // Uses the index from plat_link_get; reached only when every earlier step returned 0.
    if (rc == 0) rc = plat_link_set_up(link.index, true);
    // A failure to get the link, record its owner, rename it or bring it up ends here with one
    // message, and the TAP is removed.
    if (rc) {
        fail(err, "Failed to set interface name (ret=0x%08X, pCfgGuidString='%s', cbSize=%d)",
             static_cast<unsigned>(rc), text, 78);
        plat_tap_remove(ifname);
        return ADAPTER_FAILED;
    }
    if (out) *out = guid;
    ok(err);
    return ADAPTER_OK;
}

// Deletes the link by index without checking any owner.
int adapter_remove(const fl_guid& guid, adapter_error_text* err) {
    plat_link_info link;
    if (find_link(guid, &link, err)) return ADAPTER_FAILED;
    int rc = plat_link_delete(link.index);
    if (rc) return fail(err, "RTM_DELLINK failed (0x%08X)", static_cast<unsigned>(rc));
    ok(err);
    return ADAPTER_OK;
}

int32_t adapter_rename(const char* guid_text, const char* name) {
    fl_guid guid = guid_from_string(guid_text);
    // Malformed text parses to all zeros and is rejected here. guid_from_string accepts upper-case
    // digits, so unlike adapter_is_ours, this accepts an upper-case GUID.
    if (guid == fl_guid{} || !*name || std::strlen(name) > ALIAS_MAX) return ADAPTER_E_INVALIDARG;
    plat_link_info link;
    if (find_link(guid, &link, nullptr)) return ADAPTER_E_NOT_FOUND;
    return plat_link_set_alias(link.index, name) == 0 ? 0 : ADAPTER_E_FAIL;
}

int adapter_enable(const fl_guid& guid, adapter_error_text* err) { return set_up(guid, true, err); }

// Returns 0 for a GUID with no kernel name, no such link, or a link that is not a TAP.
int adapter_index(const fl_guid& guid) {
    char name[16];
    plat_link_info link;
    if (!kernel_name(guid, name) || plat_link_get(name, &link) != 0 || !link.tap) return 0;
    return link.index;
}

int adapter_disable(const fl_guid& guid, adapter_error_text* err) { return set_up(guid, false, err); }

int adapter_set_bcmasq(const fl_guid& guid, uint32_t, adapter_error_text* err) {
    // Linux TAPs behave as the newer drivers: nothing to set once the device
    // is there.
    plat_link_info link;
    // The address argument is unused; only whether the TAP exists decides the result, with this
    // call's own message.
    if (find_link(guid, &link, nullptr)) {
        char text[39];
        return fail(err, "Could not open host interface device %s (0x%08X)", guid_to_string(guid, text),
                    static_cast<unsigned>(ENODEV));
    }
    ok(err);
    return ADAPTER_OK;
}
