// Names: resolving a server's name, the process-wide DNS cache, and the
// fallback table's lookup (the table itself comes from doh.h).
#include <netdb.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "core/log.h"
#include "core/sockets.h"
#include "serverlink/connect.h"
#include "serverlink/doh.h"

namespace {

// Turns a server name into IPv4 addresses. A dotted address is used as it is; otherwise a
// process-wide cache of up to 20 names is checked before the system resolver, and each resolver
// answer is added to the cache. On a fallback pass, a server's name (not a proxy's) is first
// swapped for its target in the fallback table. Table lines look like ?host=target, and the target
// may start with '*'. One lock guards every cache read, add and clear.
constexpr int MAX_ADDRS = 10;
constexpr int CACHE_NAMES = 20;

// Relay threads run the same connect code, so the cache has a lock.
struct dns_entry {
    // Holds up to 64 characters plus the terminator; ks_net_dns_cache_add refuses longer names, so
    // a stored name is never cut short.
    char name[65];
    uint32_t addrs[MAX_ADDRS];
    int count;
};
struct dns_cache {
    std::mutex mu;
    dns_entry entries[CACHE_NAMES];
    int count;
};
dns_cache g_dns;

}  // namespace

// Four thread-local buffers are used in turn, so up to four results can appear in one log call; a
// fifth call reuses the first buffer. The bytes are printed in memory order, so a network-order
// address prints as a.b.c.d.
const char* ks_ip_text(uint32_t a) {
    static thread_local char buf[4][20];
    static thread_local int i = 0;
    char* b = buf[i++ & 3];
    const auto* p = reinterpret_cast<const uint8_t*>(&a);
    snprintf(b, 20, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
    return b;
}

// Takes the first entry whose name matches, ignoring case. Copies at most n of its addresses and
// returns how many; an unknown name gives 0.
int ks_net_dns_cache_find(const char* name, uint32_t* out, int n) {
    std::lock_guard<std::mutex> g(g_dns.mu);
    for (int i = 0; i < g_dns.count; i++) {
        if (strcasecmp(g_dns.entries[i].name, name) != 0) continue;
        int k = g_dns.entries[i].count < n ? g_dns.entries[i].count : n;
        memcpy(out, g_dns.entries[i].addrs, sizeof(uint32_t) * size_t(k));
        return k;
    }
    return 0;
}

void ks_net_dns_cache_add(const char* name, const uint32_t* addrs, int n) {
    if (strlen(name) > 64 || n <= 0) return;
    std::lock_guard<std::mutex> g(g_dns.mu);
    // A full cache takes no more names until ks_net_dns_cache_clear empties it; single entries are
    // never replaced.
    if (g_dns.count >= CACHE_NAMES) return;
    dns_entry& e = g_dns.entries[g_dns.count++];
    snprintf(e.name, sizeof e.name, "%s", name);
    // Keeps at most MAX_ADDRS addresses: 14 results store 10.
    e.count = n < MAX_ADDRS ? n : MAX_ADDRS;
    memcpy(e.addrs, addrs, sizeof(uint32_t) * size_t(e.count));
}

void ks_net_dns_cache_clear() {
    std::lock_guard<std::mutex> g(g_dns.mu);
    g_dns.count = 0;
}

// Returns -1 without a table, 0 when no line matches, otherwise the length of the target copied to
// out.
int ks_net_fallback_parse(const char* table, const char* host, char* out, size_t size, bool* wildcard) {
    if (size) out[0] = 0;
    if (wildcard) *wildcard = false;
    if (!table) return -1;
    size_t hl = strlen(host);
    for (const char* line = table; *line;) {
        const char* end = strchr(line, '\n');
        size_t ll = end ? size_t(end - line) : strlen(line);
        // Only lines starting with '?' are entries. The host must equal the whole key between '?'
        // and the first '=': ?srv=alt matches srv but not sr.
        if (ll > 1 && line[0] == '?') {
            const char* eq = static_cast<const char*>(memchr(line, '=', ll));
            if (eq && size_t(eq - line - 1) == hl && strncasecmp(line + 1, host, hl) == 0) {
                const char* t = eq + 1;
                const char* stop = line + ll;
                if (t < stop && *t == '*') {
                    if (wildcard) *wildcard = true;
                    t++;
                }
                size_t k = 0;
                // Copies lowercased letters, digits, '-' and '.' until the line ends, out is full
                // (one byte is kept for the terminator) or another character appears. For example,
                // =*Alt.Net-1 x gives alt.net-1 and sets *wildcard.
                while (t < stop && k + 1 < size &&
                       (isalnum(static_cast<unsigned char>(*t)) || *t == '-' || *t == '.'))
                    out[k++] = char(tolower(static_cast<unsigned char>(*t++)));
                if (size) out[k] = 0;
                return int(k);
            }
        }
        if (!end) break;
        line = end + 1;
    }
    return 0;
}

int ks_net_resolve(const char* name, uint32_t* out, int n, int server_index) {
    // A server's name (not a proxy's) is looked up in the fallback table on
    // the passes that use it.
    char target[256];
    if (server_index >= 0 && ks_net_fallback_pass() &&
        ks_net_fallback_parse(ks_net_fallback_table(), name, target, sizeof target, nullptr) > 0) {
        log_info("Try fallback %s for address %s", target, name);
        name = target;
    }
    uint32_t a;
    if (w32_inet_aton(name, &a)) {
        out[0] = a;
        return 1;
    }
    int k = ks_net_dns_cache_find(name, out, n);
    if (k > 0) return k;
    hostent* h = w32_gethostbyname(name);
    if (!h || !h->h_addr_list) {
        log_at_level(4, "Unknown hostname: %s", name);
        return 0;
    }
    // Copies up to n addresses of 4 bytes each from the resolver's list, then caches what was
    // copied.
    for (k = 0; k < n && h->h_addr_list[k]; k++) memcpy(&out[k], h->h_addr_list[k], 4);
    ks_net_dns_cache_add(name, out, k);
    return k;
}
