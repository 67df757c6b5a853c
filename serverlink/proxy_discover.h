// Web-proxy discovery for the auto connection: the proxies the user's
// settings name, in this order:
//   1. the proxy setting itself when it holds a PAC URL;
//   2. the Internet Settings values of our registry store
//      (DefaultConnectionSettings: a manual proxy, then its PAC URLs;
//      ProxyEnable with ProxyServer; AutoConfigURL);
//   3. the Linux user's environment, read as curl reads it: https_proxy
//      (either case, lower case first) carries TLS, http_proxy (lower case
//      only: a CGI program's HTTP_PROXY comes from a request header) carries
//      TLS over HTTP; no_proxy (either case) names the servers that go
//      direct ("*", or host suffixes at a dot, a leading dot ignored).
// A PAC file is not run: its text is scanned for the quoted "PROXY host:port"
// entries it may return (pac_scan), in order.
//
// Not done: the HKEY_USERS scan for domain accounts, SOCKS and https://
// proxies, address ranges in no_proxy.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct proxy_found {
    std::string address;  // host:port or host
    std::string user, password;
    uint8_t flags;  // KS_PROXY_CARRIES_*
};
struct proxy_sources {
    std::vector<proxy_found> proxies;
    std::vector<std::string> pac_urls;  // to fetch, in order
    unsigned started = 0;               // the sources' flags ("WPAD Started: %02x")
};
enum : unsigned {
    PROXY_SOURCE_SETTING_PAC = 0x01,
    PROXY_SOURCE_CONNECTION_PAC = 0x10,
    PROXY_SOURCE_CONNECTION_PAC2 = 0x20,
    PROXY_SOURCE_AUTOCONFIG = 0x80,
    PROXY_SOURCE_ENVIRONMENT = 0x100,
};

// An environment lookup (getenv in the program, a table in tests).
using proxy_env_fn = const char* (*)(const char* name);

// Takes one discovered proxy ("host[:port]", its account, KS_PROXY_CARRIES_*
// flags); non-zero when the list is full, which ends discovery.
using proxy_add_fn = int (*)(const char* proxy, const char* user, const char* password, uint8_t flags);
// Discovery for a connection to `server` with the proxy setting: the proxies
// the settings and the environment name go to add at once; the PAC files
// they name are fetched on this thread's loop (proxy_pac.h), their entries
// going to pac_add. Returns the started sources' flags (logged
// "WPAD Started: %02x").
unsigned proxy_discover(const char* setting, const char* server, proxy_add_fn add, int (*pac_add)(const char*));

// Steps 1 and 2: the setting and the registry store's values.
void proxy_discover_settings(const char* setting, proxy_sources* out);
// Step 3, for a connection to `server`.
void proxy_discover_environment(const char* server, proxy_env_fn env, proxy_sources* out);
// True when no_proxy's list sends `server` direct.
bool proxy_no_proxy_match(const char* list, const char* server);
// A proxy URL of the environment ("http://user:pass@host:port/", the scheme
// optional, %XX in user and password): false for other schemes or no host.
bool proxy_url_parse(const char* url, proxy_found* out);
// The "PROXY " entries of a PAC text, in order (at most `max`).
std::vector<std::string> pac_scan(const char* text, size_t len, size_t max);
