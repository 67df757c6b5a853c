// Web-proxy discovery: each source by table, the order of the sources, and
// the PAC scan's answers for a table of PAC texts.
#include "serverlink/proxy_discover.h"

#include "platform/registry.h"
#include "serverlink/connect.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

namespace {

// Each proxy is written as address/user/password/flags followed by a space, then each PAC URL as
// pac:URL.
std::string show(const proxy_sources& s) {
    std::string out;
    for (const proxy_found& p : s.proxies)
        out += p.address + "/" + p.user + "/" + p.password + "/" + std::to_string(p.flags) + " ";
    for (const std::string& u : s.pac_urls) out += "pac:" + u + " ";
    return out;
}

std::map<std::string, std::string> g_env;
// This looks names up in g_env and returns null for absent ones, so each case sets its own
// environment without touching the process's.
const char* table_env(const char* name) {
    auto it = g_env.find(name);
    return it == g_env.end() ? nullptr : it->second.c_str();
}

TEST(ProxyDiscover, Environment) {
    struct {
        std::map<std::string, std::string> env;
        const char* server;
        const char* want;
    } cases[] = {
        {{}, "ks.test", ""},
        {{{"https_proxy", "http://px:3128"}}, "ks.test", "px:3128///1 "},
        {{{"HTTPS_PROXY", "px:3128/"}}, "ks.test", "px:3128///1 "},
        {{{"https_proxy", "http://low:1"}, {"HTTPS_PROXY", "http://up:2"}}, "ks.test", "low:1///1 "},
        // Upper-case HTTP_PROXY is never read (it may come from a request header).
        {{{"HTTP_PROXY", "http://up:2"}}, "ks.test", ""},
        {{{"http_proxy", "http://a%40b:p%3Aw@px:80"}}, "ks.test", "px:80/a@b/p:w/2 "},
        {{{"https_proxy", "http://u:p@px:3128"}, {"http_proxy", "http://u:p@px:3128"}}, "ks.test",
         "px:3128/u/p/3 "},
        {{{"https_proxy", "http://px:1"}, {"http_proxy", "http://other:2"}}, "ks.test", "px:1///1 other:2///2 "},
        {{{"https_proxy", "socks5://px:1"}}, "ks.test", ""},
        {{{"https_proxy", "http://px:1"}, {"no_proxy", "example.org, .test"}}, "ks.test", ""},
        {{{"https_proxy", "http://px:1"}, {"NO_PROXY", "*"}}, "ks.test", ""},
        {{{"https_proxy", "http://px:1"}, {"no_proxy", "s.test"}}, "ks.test", "px:1///1 "},
        {{{"https_proxy", "http://px:1"}, {"no_proxy", "KS.TEST"}}, "ks.test", ""},
    };
    for (const auto& c : cases) {
        g_env = c.env;
        proxy_sources s;
        proxy_discover_environment(c.server, table_env, &s);
        EXPECT_EQ(show(s), c.want) << (c.env.empty() ? "" : c.env.begin()->second);
    }
}

class Registry : public ::testing::Test {
  protected:
    temp_dir dir;
    // The variable is set before each test and removed after it, so the registry calls here work
    // against the fixture's temporary directory.
    void SetUp() override { setenv("FL_REGISTRY_ROOT", dir.path.c_str(), 1); }
    void TearDown() override { unsetenv("FL_REGISTRY_ROOT"); }
    void put(const char* name, uint32_t type, const std::string& data, const char* sub = "") {
        std::string key = std::string("Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings") + sub;
        plat_reg_key* k = nullptr;
        ASSERT_EQ(plat_reg_open(PLAT_HKCU, key, PLAT_REG_READ | PLAT_REG_WRITE | PLAT_REG_CREATE, &k), 0);
        ASSERT_EQ(plat_reg_set(k, name, type, data.data(), uint32_t(data.size())), 0);
        plat_reg_close(k);
    }
    static std::string le32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
    // ASCII text becomes UTF-16LE, with no terminator.
    static std::string u16(const std::string& s) {
        std::string out;
        for (char c : s) out += std::string{c, 0};
        return out;
    }
    void connection(uint32_t flags, const char* proxy, const char* pac, const char* more) {
        // Each string in the blob carries a 32-bit little-endian length before its bytes; the
        // bypass list is always "<local>".
        auto text = [](const std::string& s) { return le32(uint32_t(s.size())) + s; };
        put("DefaultConnectionSettings", PLAT_REG_BINARY,
            le32(70) + le32(3) + le32(flags) + text(proxy) + text("<local>") + text(pac) + le32(*more ? 4 : 0) +
                text(more),
            "\\Connections");
    }
};

TEST_F(Registry, SourcesInOrder) {
    proxy_sources s;
    proxy_discover_settings("", &s);
    EXPECT_EQ(show(s), "");
    put("ProxyEnable", PLAT_REG_DWORD, le32(1));
    put("ProxyServer", PLAT_REG_SZ, u16("reg:8080"));
    put("AutoConfigURL", PLAT_REG_SZ, u16("http://wpad/auto.pac"));
    s = {};
    proxy_discover_settings("", &s);
    // ProxyEnable and ProxyServer give reg:8080, and AutoConfigURL gives the PAC URL, which is
    // reported as the started source.
    EXPECT_EQ(show(s), "reg:8080///3 pac:http://wpad/auto.pac ");
    EXPECT_EQ(s.started, unsigned(PROXY_SOURCE_AUTOCONFIG));
    // The setting's URL comes first and keeps the others' PAC from starting.
    s = {};
    proxy_discover_settings("http://set/p.pac", &s);
    EXPECT_EQ(show(s), "reg:8080///3 pac:http://set/p.pac ");
    // The connection's manual proxy, then its PAC URL, which ends the search.
    connection(2 | 4, "manual:3128", "http://conn/x.pac", "http://more/y.pac");
    s = {};
    proxy_discover_settings("", &s);
    EXPECT_EQ(show(s), "manual:3128///3 pac:http://more/y.pac ");
    EXPECT_EQ(s.started, unsigned(PROXY_SOURCE_CONNECTION_PAC));
    put("ProxyEnable", PLAT_REG_DWORD, le32(0));
    connection(2, "manual:3128", "", "");
    s = {};
    // With ProxyEnable 0, reg:8080 is gone but the connection's manual proxy stays. A setting that
    // starts with '#' is not used, so AutoConfigURL comes back.
    proxy_discover_settings("#http://off/x.pac", &s);
    EXPECT_EQ(show(s), "manual:3128///3 pac:http://wpad/auto.pac ");
}

TEST(PacScan, Answers) {
    struct {
        const char* pac;
        const char* want;
    } cases[] = {
        {"function FindProxyForURL(u,h){return \"PROXY 127.0.0.1:3128; PROXY 127.0.0.1:3129\";}",
         "127.0.0.1:3128|127.0.0.1:3129|"},
        {"function FindProxyForURL(u,h){ if (isPlainHostName(h)) return 'DIRECT'; return 'PROXY a:1;DIRECT'; }",
         "a:1|"},
        {"return \"DIRECT\";", ""},
        {"// PROXY b:2 in a comment\nreturn \"PROXY c:3\";", "c:3|"},
        {"return \"SOCKS s:1; PROXY d:4\";", "d:4|"},
        {"return \"XPROXY e:5\";", ""},
        {"return \"PROXY ", ""},
        {"return \"PROXY f:6", "f:6|"},
    };
    for (const auto& c : cases) {
        std::string got;
        // At most 10 proxies are taken. DIRECT, SOCKS entries, comments and XPROXY give nothing; a
        // PROXY with no address gives nothing, while an unterminated string still gives f:6.
        for (const std::string& p : pac_scan(c.pac, strlen(c.pac), 10)) got += p + "|";
        EXPECT_EQ(got, c.want) << c.pac;
    }
    const char many[] = "'PROXY a:1; PROXY b:2; PROXY c:3'";
    // The limit of 2 stops the scan before the third PROXY.
    EXPECT_EQ(pac_scan(many, strlen(many), 2).size(), 2u);
}

}  // namespace
