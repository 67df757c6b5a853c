// Web-proxy discovery: the sources of the user's settings and the PAC scan.
#include "serverlink/proxy_discover.h"

#include "core/log.h"
#include "core/port.h"
#include "platform/process.h"
#include "serverlink/connect.h"
#include "serverlink/proxy_pac.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

constexpr const char INTERNET_SETTINGS[] = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr size_t VALUE_MAX = 1024;

std::string registry_value(const char* name) {
    char out[VALUE_MAX];
    std::string path = std::string(INTERNET_SETTINGS) + "\\" + name;
    registry_read_path(path.c_str(), out, sizeof out);
    return out;
}

void add_proxy(proxy_sources* out, const std::string& address, uint8_t flags) {
    if (!address.empty()) out->proxies.push_back({address, "", "", flags});
}

bool add_pac(proxy_sources* out, const std::string& url, unsigned flag) {
    if (url.empty()) return false;
    out->pac_urls.push_back(url);
    out->started |= flag;
    return true;
}

// The ';'-separated fields of the DefaultConnectionSettings text after its
// three flag characters.
std::vector<std::string> fields(const std::string& text) {
    std::vector<std::string> f;
    for (size_t pos = text.find(';'); pos != std::string::npos;) {
        size_t end = text.find(';', pos + 1);
        f.push_back(text.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1));
        pos = end;
    }
    f.resize(3);
    return f;
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = char(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::string percent_decode(const std::string& t) {
    std::string out;
    for (size_t i = 0; i < t.size(); i++) {
        if (t[i] == '%' && i + 2 < t.size() && hex(t[i + 1]) >= 0 && hex(t[i + 2]) >= 0) {
            out += char(hex(t[i + 1]) * 16 + hex(t[i + 2]));
            i += 2;
        } else {
            out += t[i];
        }
    }
    return out;
}

const char* env_either(proxy_env_fn env, const char* lower, const char* upper) {
    const char* v = env(lower);
    if (!v || !*v) v = upper ? env(upper) : nullptr;
    return v && *v ? v : nullptr;
}

bool pac_entry_end(char c) { return c == '"' || c == '\'' || c == ';' || c == ' ' || c == '\t'; }

}  // namespace

void proxy_discover_settings(const char* setting, proxy_sources* out) {
    if (setting && setting[0] != '#' && strchr(setting, '/')) add_pac(out, setting, PROXY_SOURCE_SETTING_PAC);
    std::string connection = registry_value("Connections\\DefaultConnectionSettings");
    if (connection.size() >= 3) {
        std::vector<std::string> f = fields(connection);
        if (connection[0] == 'm') add_proxy(out, f[0], KS_PROXY_CARRIES_TLS | KS_PROXY_CARRIES_UPGRADE);
        // Either of the connection's PAC URLs ends the search.
        if (connection[1] == 'w' && !out->started && add_pac(out, f[1], PROXY_SOURCE_CONNECTION_PAC)) return;
        if (connection[2] == 'w' && !out->started && add_pac(out, f[2], PROXY_SOURCE_CONNECTION_PAC2)) return;
    }
    if (atoi(registry_value("ProxyEnable").c_str()) > 0)
        add_proxy(out, registry_value("ProxyServer"), KS_PROXY_CARRIES_TLS | KS_PROXY_CARRIES_UPGRADE);
    if (!out->started) add_pac(out, registry_value("AutoConfigURL"), PROXY_SOURCE_AUTOCONFIG);
}

bool proxy_no_proxy_match(const char* list, const char* server) {
    if (!list || !server) return false;
    size_t slen = strlen(server);
    for (const char* p = list; *p;) {
        size_t n = strcspn(p, ", \t");
        std::string e(p, n);
        p += n;
        p += strspn(p, ", \t");
        if (e == "*") return true;
        if (!e.empty() && e[0] == '.') e.erase(0, 1);
        if (e.empty() || e.size() > slen) continue;
        const char* tail = server + slen - e.size();
        if (strcasecmp(tail, e.c_str()) == 0 && (tail == server || tail[-1] == '.')) return true;
    }
    return false;
}

bool proxy_url_parse(const char* url, proxy_found* out) {
    *out = proxy_found{};
    std::string u = url ? url : "";
    size_t scheme = u.find("://");
    if (scheme != std::string::npos) {
        if (strncasecmp(u.c_str(), "http://", 7) != 0) return false;
        u.erase(0, scheme + 3);
    }
    u = u.substr(0, u.find_first_of("/?#"));
    size_t at = u.rfind('@');
    if (at != std::string::npos) {
        std::string cred = u.substr(0, at);
        size_t colon = cred.find(':');
        out->user = percent_decode(cred.substr(0, colon));
        if (colon != std::string::npos) out->password = percent_decode(cred.substr(colon + 1));
        u.erase(0, at + 1);
    }
    if (u.empty() || u[0] == ':' || u.find_first_of(" \t\r\n") != std::string::npos) return false;
    out->address = u;
    return true;
}

void proxy_discover_environment(const char* server, proxy_env_fn env, proxy_sources* out) {
    if (proxy_no_proxy_match(env_either(env, "no_proxy", "NO_PROXY"), server)) return;
    proxy_found tls, upgrade;
    bool has_tls = proxy_url_parse(env_either(env, "https_proxy", "HTTPS_PROXY"), &tls);
    bool has_upgrade = proxy_url_parse(env_either(env, "http_proxy", nullptr), &upgrade);
    if (has_tls && has_upgrade && tls.address == upgrade.address && tls.user == upgrade.user) {
        has_upgrade = false;
        tls.flags = KS_PROXY_CARRIES_TLS | KS_PROXY_CARRIES_UPGRADE;
    } else {
        tls.flags = KS_PROXY_CARRIES_TLS;
        upgrade.flags = KS_PROXY_CARRIES_UPGRADE;
    }
    if (has_tls) out->proxies.push_back(tls);
    if (has_upgrade) out->proxies.push_back(upgrade);
    if (has_tls || has_upgrade) out->started |= PROXY_SOURCE_ENVIRONMENT;
}

std::vector<std::string> pac_scan(const char* text, size_t len, size_t max) {
    std::vector<std::string> found;
    static const char KEY[] = "PROXY ";
    constexpr size_t KEYLEN = sizeof KEY - 1;
    bool quoted = false;
    for (size_t i = 0; i < len && found.size() < max; i++) {
        char c = text[i];
        if (c == '"' || c == '\'') {
            quoted = !quoted;
            continue;
        }
        // An entry inside a quoted return value, at its start or after a ';'.
        if (!quoted || len - i < KEYLEN || memcmp(text + i, KEY, KEYLEN) != 0) continue;
        size_t back = i;
        while (back > 0 && (text[back - 1] == ' ' || text[back - 1] == '\t')) back--;
        if (back > 0 && text[back - 1] != ';' && text[back - 1] != '"' && text[back - 1] != '\'') continue;
        size_t start = i + KEYLEN;
        while (start < len && text[start] == ' ') start++;
        size_t end = start;
        while (end < len && !pac_entry_end(text[end]) && text[end] != '\n' && text[end] != '\r') end++;
        if (end > start) found.emplace_back(text + start, end - start);
        i = end - 1;
    }
    return found;
}

unsigned proxy_discover(const char* setting, const char* server, proxy_add_fn add, int (*pac_add)(const char*)) {
    proxy_sources found;
    proxy_discover_settings(setting, &found);
    proxy_discover_environment(server, plat_env, &found);
    log_info("WPAD Started: %02x", found.started);
    // The proxies named outright join the list first; PAC files after them.
    for (const proxy_found& p : found.proxies)
        if (add(p.address.c_str(), p.user.c_str(), p.password.c_str(), p.flags)) return found.started;
    if (!found.pac_urls.empty()) proxy_pac_fetch(found.pac_urls, pac_add, false);
    return found.started;
}
