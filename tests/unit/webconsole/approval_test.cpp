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
