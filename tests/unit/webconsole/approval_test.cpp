// Connection parameters, the connect event's data, account keys and the
// approval question's language and expansion.
#include "webconsole/approval.h"
#include "core/conf.h"
#include "webconsole/proxy_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "tests/support/temp_dir.h"

namespace {

conn_params sample() {
    conn_params p{};
    strcpy(p.server, "127.0.0.1");
    p.account = 0x1a2b;
    strcpy(p.account_name, "anna@example.com");
    p.kind = 'K';
    p.device = 0x77;
    strcpy(p.token, "tok\tx");  // a tab inside a field must not survive as one
    strcpy(p.name, "Lab");
    strcpy(p.domain, "dom");
    return p;
}

TEST(ConnParams, RoundTripAndRefusals) {
    conn_params p = sample();
    strcpy(p.token, "token-1");
    std::string text = conn_params_encode(p, 0x5c);
    EXPECT_EQ(text.find_first_not_of("FL1abcdefghijklmnop"), std::string::npos);
    conn_params q;
    ASSERT_TRUE(conn_params_parse(&q, text.c_str()));
    EXPECT_STREQ(q.server, "127.0.0.1");
    EXPECT_EQ(q.account, 0x1a2bu);
    EXPECT_STREQ(q.account_name, "anna@example.com");
    EXPECT_EQ(q.kind, 'K');
    EXPECT_EQ(q.device, 0x77u);
    EXPECT_STREQ(q.token, "token-1");
    EXPECT_EQ(q.token_len, 7u);
    std::string damaged = text;
    damaged[10] = damaged[10] == 'a' ? 'b' : 'a';
    const std::string refused[] = {damaged, text.substr(0, text.size() - 2), "FL1", "FL2" + text.substr(3),
                                   text + "zz", ""};
    for (const std::string& t : refused) EXPECT_FALSE(conn_params_parse(&q, t.c_str())) << t;
    // A field tab splits the payload into too many fields.
    EXPECT_FALSE(conn_params_parse(&q, conn_params_encode(sample(), 3).c_str()));
}

TEST(AccountKey, LettersFromTheDigest) {
    // python3: h = sha1(pack('<I', 0x1a2b) + b'srv' + pack('<I', 0x1a2b))
    char key[41];
    ASSERT_EQ(account_key(key, "srv", 0x1a2b), 40u);
    EXPECT_STREQ(key, "edcifpdaeipjepgpjkdhjjkagagankhiliigefhk");
}

TEST(Popup, LanguageById) {
    struct {
        unsigned id;
        const char* code;
    } cases[] = {{0x0407, "de"}, {0x0807, "de"}, {0x0c04, "zh-hk"}, {0x0404, "zh-hk"}, {0x0804, "zh-cn"},
                 {0x1004, "zh-cn"}, {0x0406, "da"}, {0x041f, "tr"}, {0x041d, "en"}, {0, "en"}};
    for (const auto& c : cases) EXPECT_STREQ(popup_language_for_id(c.id), c.code) << std::hex << c.id;
}

TEST(Popup, Expansion) {
    const char* args[] = {"Setup", "srv", "10.0.0.1:3128", "", "secret"};
    EXPECT_EQ(popup_expand("%1 on %2\n%?4 User: %4\n%?5 Pass: %5\nend", args, 5),
              "Setup on srv\n Pass: secret\nend");
    const char* ctl[] = {"a\x01" "b"};
    EXPECT_EQ(popup_expand("[%1][%2]", ctl, 1), "[a?b][]");
}

}  // namespace

namespace {

// The connect event carries the current web-proxy setup after a ':'.
TEST(ConnectEvent, CarriesTheCurrentSetup) {
    proxy_current setup{"127.0.0.1:3128", "bob", "S1", "v7"};
    proxy_current value_only{"", "", "", "v7"};
    struct {
        const proxy_current* setup;
        std::string tail;
    } cases[] = {
        {nullptr, "cp1"},
        {&setup, "cp1:v7\t127.0.0.1:3128\tbob\tS1"},
        {&value_only, "cp1:v7\t\t\t"},
    };
    for (const auto& c : cases) {
        std::string ev = connect_event_data(0x01020304, 5, "cp1", c.setup);
        ASSERT_EQ(ev.size(), 8 + c.tail.size() + 1);
        EXPECT_EQ(ev.substr(0, 8), std::string("\x04\x03\x02\x01\x05\0\0\0", 8));
        EXPECT_EQ(ev.substr(8, c.tail.size()), c.tail);
        EXPECT_EQ(ev.back(), '\0');
    }
}

// The server link takes the parameter text apart from the setup after ':'
// and connects through the setup's proxy; a setup without an address leaves
// the configured proxy alone.
TEST(ConnectEvent, LinkUsesTheSetupsProxy) {
    temp_dir dir;
    setenv("FL_REGISTRY_ROOT", (dir / "reg").c_str(), 1);
    conf_init(nullptr);
    struct {
        std::string data;
        std::string params;
        std::string setup;
        const char* proxy;
        const char* user;
        const char* pass;
    } cases[] = {
        {std::string("cp1\0", 4), "cp1", "", "hint:1", "old", ""},
        {std::string("cp1:v7\t\t\t\0", 10), "cp1", "v7\t\t\t", "hint:1", "old", ""},
        // The setup's account comes from the store by address (proxy_setup_get);
        // the settings keep none of it, so no stored form lands in ProxyPass.
        {std::string("cp1:v7\t127.0.0.1:3128\tbob\tS1\0", 29), "cp1", "v7\t127.0.0.1:3128\tbob\tS1", "127.0.0.1:3128",
         "", ""},
        {"cp1:v7\t127.0.0.1:3129", "cp1", "v7\t127.0.0.1:3129", "127.0.0.1:3129", "", ""},
    };
    for (const auto& c : cases) {
        conf_set(CONF_PROXYADDRESS, "hint:1");
        conf_set(CONF_PROXYUSER, "old");
        conf_set(CONF_PROXYPASS, "");
        std::string setup;
        EXPECT_EQ(connect_event_split(c.data, &setup), c.params);
        EXPECT_EQ(setup, c.setup);
        connect_proxy_apply(setup);
        EXPECT_STREQ(conf_get(CONF_PROXYADDRESS), c.proxy) << c.data;
        EXPECT_STREQ(conf_get(CONF_PROXYUSER), c.user) << c.data;
        EXPECT_STREQ(conf_get(CONF_PROXYPASS), c.pass) << c.data;
    }
    unsetenv("FL_REGISTRY_ROOT");
}

}  // namespace

#include "core/port.h"
#include "webconsole/wss_session.h"

#include <fstream>
#include <sstream>

namespace {

// The configured server's portal is https at the server's name and port
// (443 when it names none), http too on a loopback name; scheme, host and
// port compare exactly, and a session without a portal is never one.
TEST(PortalAcceptance, SchemeHostAndPortExactly) {
    temp_dir dir;
    setenv("FL_REGISTRY_ROOT", (dir / "reg").c_str(), 1);
    conf_init(nullptr);
    path_set_config_dir(dir.path.c_str(), nullptr, 0);
    struct {
        const char* server;
        const char* origin;
        bool accepted;
    } cases[] = {
        {"ks.example.com", "https://ks.example.com", true},
        {"ks.example.com", "https://ks.example.com:443", true},
        {"ks.example.com", "https://KS.example.com", true},
        {"ks.example.com", "https://ks.example.com:8443", false},
        {"ks.example.com", "http://ks.example.com", false},
        {"ks.example.com", "https://ks.example.com.evil.test", false},
        {"ks.example.com:8443", "https://ks.example.com:8443", true},
        {"ks.example.com:8443", "https://ks.example.com", false},
        {"10.1.1.1 ks.example.com", "https://ks.example.com", true},
        {"127.0.0.1:11444", "http://127.0.0.1:11444", true},
        {"127.0.0.1:11444", "https://127.0.0.1:11444", true},
        {"127.0.0.1:11444", "http://127.0.0.1:18080", false},
        {"127.0.0.1:11444", "http://127.0.0.1", false},
        {"127.0.0.1", "http://127.0.0.1", false},
        {"127.0.0.1", "https://127.0.0.1", true},
        {"ks.example.com", "", false},
    };
    for (const auto& c : cases) {
        conf_set(CONF_SERVER, c.server);
        EXPECT_EQ(portal_origin_accepted(c.origin), c.accepted) << c.server << " " << c.origin;
    }
    conf_set(CONF_DISABLEAUTH, "2");
    EXPECT_TRUE(portal_origin_accepted("https://any.example"));
    EXPECT_FALSE(portal_origin_accepted(""));
    conf_set(CONF_DISABLEAUTH, "0");
    unsetenv("FL_REGISTRY_ROOT");
}

// The approval question names the page that asks whenever it is not the
// configured server's portal; the server's own portal is asked the question
// it always was. A session without a portal is refused unasked.
TEST(PortalAcceptance, TheQuestionNamesAnotherPage) {
    temp_dir dir;
    setenv("FL_REGISTRY_ROOT", (dir / "reg").c_str(), 1);
    conf_init(nullptr);
    path_set_config_dir(dir.path.c_str(), nullptr, 0);
    conf_set(CONF_SERVER, "ks.example.com");
    conf_set(CONF_LANGUAGE, "en");
    setenv("FL_POPUP_RECORD", (dir / "asked").c_str(), 1);
    const char* plain = "The Keystead account \"anna\" on \"ks.example.com\" wants to use the Fernlock Client for "
                        "remote connection services.\n\nDo you allow this account to use the Fernlock Client?";
    struct {
        const char* portal;
        bool asked;
        const char* named;  // the page the question names, null for none
    } cases[] = {
        {"https://ks.example.com", true, nullptr},
        {"https://evil.example", true, "https://evil.example"},
        {"https://ks.example.com:8443", true, "https://ks.example.com:8443"},
        {"", false, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string answers = dir / ("answers" + std::to_string(n++));
        std::ofstream(answers) << "no\n";
        setenv("FL_POPUP_ANSWERS", answers.c_str(), 1);
        std::remove((dir / "asked").c_str());
        wss_session s{};
        s.rec.socket = -1;
        s.owner.account = 0x1a2b;
        snprintf(s.owner.server, sizeof s.owner.server, "ks.example.com");
        snprintf(s.portal, sizeof s.portal, "%s", c.portal);
        s.portal_accepted = c.portal[0] && portal_origin_accepted(c.portal);
        EXPECT_EQ(account_approve(&s, "anna", 'K'), 0);
        std::stringstream asked;
        asked << std::ifstream(dir / "asked").rdbuf();
        std::string text = asked.str();
        EXPECT_EQ(!text.empty(), c.asked) << c.portal;
        if (!c.asked) continue;
        if (c.named) {
            EXPECT_NE(text.find("The request comes from the web page \"" + std::string(c.named) +
                                "\", which is not the portal of this server."),
                      std::string::npos)
                << text;
        } else {
            // The record writes line breaks as "\n".
            std::string want = plain;
            for (size_t at; (at = want.find('\n')) != std::string::npos;) want.replace(at, 1, "\\n");
            EXPECT_NE(text.find(want), std::string::npos) << text;
        }
    }
    unsetenv("FL_POPUP_ANSWERS");
    unsetenv("FL_POPUP_RECORD");
    unsetenv("FL_REGISTRY_ROOT");
}

}  // namespace
