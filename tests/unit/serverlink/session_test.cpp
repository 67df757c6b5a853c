// Session opening: hello, first reply, hello reply, login and login reply.
#include <gtest/gtest.h>

#include <memory>

#include "crypto/hash.h"
#include "link_env.h"
#include "link_pair.h"
#include "serverlink/activation.h"
#include "serverlink/connect.h"
#include "serverlink/doh.h"
#include "serverlink/statusline.h"

using sltest::Bytes;
using sltest::LinkPair;
using sltest::Msg;

namespace {

class Session : public LinkEnv {
 protected:
    std::unique_ptr<LinkPair> lp = std::make_unique<LinkPair>();
    ks_zid_module* m0 = nullptr;
    void SetUp() override {
        LinkEnv::SetUp();
        m0 = agent(lp->c);
        ASSERT_TRUE(m0);
        lp->c->session.state = KS_ST_TCP;
        ks_zid_read_params(lp->c, 0);
    }
    // A fresh link (a refusal closes the old one).
    void renew() {
        lp = std::make_unique<LinkPair>();
        m0->conn = lp->c;
    }
    // The hello's woven name, read as the server does.
    static std::string woven_name(const Bytes& p) {
        std::string s;
        for (int i = 0; i < 64; i++) {
            char ch = char(p[size_t(131 - 2 * i)] ^ p[size_t(130 - 2 * i)] ^ 0xa6);
            if (!ch) return s;
            s += ch;
        }
        return "<unterminated>";
    }
    Msg hello() {
        EXPECT_EQ(ks_zid_send_hello(lp->c), 0);
        auto m = lp->next();
        EXPECT_TRUE(m);
        return m ? *m : Msg{};
    }
    // First reply with the given code, k and flags; returns what the client sent.
    std::vector<Msg> first_reply(uint8_t code, uint8_t k, uint8_t flags, Bytes payload) {
        lp->send(Msg{0, code, k, flags, 0x0500, std::move(payload)});
        lp->read();
        return lp->drain();
    }
};

TEST_F(Session, HelloCarriesIdsNameAndFlags) {
    Msg h = hello();
    EXPECT_EQ(h.op, 0);
    EXPECT_EQ(h.status, 7);
    EXPECT_EQ(h.flags, 2);
    ASSERT_EQ(h.payload.size(), 168u);
    const Bytes& p = h.payload;
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 4), (Bytes{0x01, 0x90, 0xf1, 0x00}));
    EXPECT_EQ(woven_name(p), "dev-1");
    EXPECT_EQ(p[132], 7);
    EXPECT_EQ(p[133], 2);
    EXPECT_EQ(Bytes(p.begin() + 134, p.begin() + 138), Bytes(p.begin(), p.begin() + 4));
    EXPECT_EQ(p[138], 0xc4 | 0x08 | 0x10);  // agent connection, type of service not positive
    EXPECT_EQ(Bytes(p.begin() + 164, p.end()), Bytes(4, 0));
    EXPECT_EQ(Bytes(lp->c->session.value, lp->c->session.value + 32), Bytes(p.begin() + 41, p.begin() + 73));
    EXPECT_EQ(lp->c->session.state, KS_ST_HELLO);
    EXPECT_EQ(lp->c->session.reply_deadline, 60);
}

TEST_F(Session, ModuleNamesAreBoundedForTheHello) {
    std::string longest(63, 'n');
    ks_zid_module* m = ks_zid_register_module(1, 2, longest.c_str(), &ks_device_agent_ops, nullptr, lp->c, nullptr);
    ASSERT_TRUE(m);
    EXPECT_FALSE(ks_zid_register_module(1, 2, std::string(64, 'n').c_str(), &ks_device_agent_ops, nullptr, lp->c,
                                        nullptr));
    // The longest name still leaves the ids in place.
    memcpy(m0->name, m->name, sizeof m0->name);
    Msg h = hello();
    EXPECT_EQ(woven_name(h.payload), longest);
    EXPECT_EQ(Bytes(h.payload.begin(), h.payload.begin() + 4), (Bytes{0x01, 0x90, 0xf1, 0x00}));
    // A third registration fills the table, a fourth is refused.
    EXPECT_TRUE(ks_zid_register_module(1, 2, "x", &ks_device_agent_ops, nullptr, lp->c, nullptr));
    EXPECT_FALSE(ks_zid_register_module(1, 2, "y", &ks_device_agent_ops, nullptr, lp->c, nullptr));
    EXPECT_TRUE(logged("TOO MANY SUB MODULES"));
}

TEST_F(Session, AcceptedReplyGetsProofAndLogin) {
    conf_set(CONF_SERIAL2, "s2-text");
    Msg h = hello();
    Bytes sv(h.payload.begin() + 41, h.payload.begin() + 73);
    Bytes sv2(36);
    for (size_t i = 0; i < sv2.size(); i++) sv2[i] = uint8_t(0x40 + i);
    uint8_t k = 30;
    auto sent = first_reply(0, k, 0x04, sv2);
    ASSERT_EQ(sent.size(), 2u);
    const Msg& reply = sent[0];
    Bytes head = sltest::encode(reply);
    EXPECT_EQ(reply.op, 0);
    EXPECT_EQ(reply.status, k);
    for (int i = 0; i < 4; i++) {
        size_t at = size_t(k + i) % 32;
        EXPECT_EQ(head[size_t(5 - i)], sv[at] ^ sv2[at]) << i;
    }
    ASSERT_EQ(reply.payload.size(), 34u);
    EXPECT_EQ(reply.payload[0], 4);
    EXPECT_EQ(reply.payload[1], 32);
    uint8_t d[32];
    sha256_ctx s;
    sha256_init(&s);
    sha256_update(&s, "dev-1s2-text", 12);
    sha256_final(d, &s);
    EXPECT_EQ(Bytes(reply.payload.begin() + 2, reply.payload.end()), Bytes(d, d + 32));

    // The login: time, name, counts, period, filler to a 32-byte boundary, texts.
    const Msg& login = sent[1];
    EXPECT_EQ(login.op, 1);
    EXPECT_EQ(login.status, 2);
    Bytes b = sltest::encode(login);
    size_t pos = 8;
    EXPECT_GE(ks_le32(&b[pos]), 946684800u);
    pos += 4;
    ASSERT_EQ(b[pos], 5);
    EXPECT_EQ(std::string(b.begin() + long(pos) + 1, b.begin() + long(pos) + 6), "dev-1");
    pos += 6;
    EXPECT_EQ(b[pos + 1], 0);
    EXPECT_EQ(b[pos + 2], 16);
    EXPECT_EQ(ks_le16(&b[pos + 3]), 180);
    pos += 5;
    for (; pos % 32; pos++) EXPECT_EQ(b[pos], uint8_t(pos ^ ((b[pos - 1] + b[pos - 2]) & 0xff))) << pos;
    ASSERT_EQ(b[pos], 7);
    EXPECT_EQ(std::string(b.begin() + long(pos) + 1, b.begin() + long(pos) + 8), "token-1");
    pos += 8;
    ASSERT_EQ(b[pos], 8);
    EXPECT_EQ(std::string(b.begin() + long(pos) + 1, b.end()), "Bench []");  // no display name here
    EXPECT_EQ(lp->c->session.state, 14);
    EXPECT_EQ(lp->c->ui_mode, 1);
    EXPECT_EQ(lp->c->protocol_level, 5);
    EXPECT_EQ(Bytes(lp->c->session.value, lp->c->session.value + 32), Bytes(sv2.begin(), sv2.begin() + 32));
}

TEST_F(Session, FirstReplyOutcomes) {
    struct Case {
        uint8_t code;
        uint8_t flags;
        size_t size;
        Bytes trailer;
        const char* text;  // null: accepted
    } cases[] = {
        {0, 0x04, 35, {}, "Bad KS response!"},
        {0, 0x44, 36, {1, 2, 3}, nullptr},
        {0, 0x44, 36, {}, nullptr},
        {3, 0x04, 36, {}, "Bad KS response!"},
        {7, 0x04, 36, {}, "Disabled by Keystead administrator!"},
        {8, 0x04, 36, {}, "Keystead locked down for maintenance!"},
        {9, 0x04, 36, {}, "Keystead reject!"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(int(k.code));
        ramlog_clear_all();
        ks_link()->barred = 0;
        lp->c->session.state = KS_ST_TCP;
        hello();
        Bytes p(k.size, 1);
        if (k.flags & 0x40) {
            p.insert(p.end(), k.trailer.begin(), k.trailer.end());
            p.push_back(uint8_t(k.trailer.size()));
            p.push_back(0);
        }
        lp->send(Msg{0, k.code, 3, k.flags, 0x0300, p});
        int r = lp->read();
        if (!k.text) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(lp->c->session.state, 14);
            lp->drain();
            continue;
        }
        EXPECT_EQ(r, KS_BARRED);
        EXPECT_TRUE(logged(k.text));
        EXPECT_TRUE(logged("Keystead Connection Rejected"));
        EXPECT_EQ(lp->c->session.state, KS_ST_REJECTED);
        EXPECT_EQ(ks_link()->barred, 1);
        // Rejection closes the link: rebuild it for the next case.
        renew();
    }
}

TEST_F(Session, BusyReplyResendsTheHelloAfterItsDelay) {
    hello();
    lp->send(Msg{0, 2, 20, 0x04, 0, Bytes(36, 0)});
    EXPECT_EQ(lp->read(), 0);
    EXPECT_TRUE(logged("Keystead temporarily busy"));
    EXPECT_EQ(lp->c->session.state, KS_ST_TCP);
    // What the server says meanwhile is opened (and dropped), keeping the chain.
    lp->send(Msg{5, 0, 1, 0, 0, {}});
    EXPECT_EQ(lp->read(), 0);
    EXPECT_EQ(ks_zid_tick(lp->c, 10), 0);
    EXPECT_TRUE(lp->drain().empty());
    EXPECT_EQ(ks_zid_tick(lp->c, 10), 0);
    auto again = lp->drain();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].status, 7);
    EXPECT_EQ(lp->c->session.state, KS_ST_HELLO);
    // Without a busy answer the hello is never repeated.
    lp->send(Msg{0, 0, 0, 0x04, 0, Bytes(36, 0)});
    EXPECT_EQ(lp->read(), 0);
    auto login = lp->drain();
    ASSERT_EQ(login.size(), 2u);
    EXPECT_EQ(login[1].op, 1);
    for (int i = 0; i < 3; i++) ks_zid_tick(lp->c, 10);
    for (const Msg& m : lp->drain()) EXPECT_FALSE(m.op == 0 && m.status == 7);
}

class LoginReply : public Session {
 protected:
    void SetUp() override {
        Session::SetUp();
        hello();
        first_reply(0, 0, 0x04, Bytes(36, 0));
        ks_link()->setup_deadline = 60;
    }
};

TEST_F(LoginReply, ConnectedReadsIdAndDomainAndClearsTheSetupDeadline) {
    Bytes p{0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 4, 'd', 'o', 'm', '1'};
    lp->send(Msg{1, 0, 0, 0x01, 0, p});
    EXPECT_EQ(lp->read(), 0);
    EXPECT_EQ(lp->c->session.state, KS_ST_AUTHORISED);
    EXPECT_TRUE(logged("Appliance ID: 12345678@dom1"));
    EXPECT_TRUE(logged("Keystead Connected"));
    EXPECT_TRUE(logged("Relay Services authorized"));
    EXPECT_EQ(ks_link()->setup_deadline, 0u);
    EXPECT_EQ(ks_link()->link_flags & (1 | 8 | 0x20), 1u | 8 | 0x20);
    EXPECT_EQ(m0->heartbeat, 1);
    EXPECT_EQ(ks_activation_state(), KS_ACT_IDLE);  // the link is up: an activation may start
}

// Without a description callback (the server-link thread's connection) the
// relay-driver state goes idle once the link is authorised; with one, the
// callback gets the description instead.
TEST_F(LoginReply, RelayDriverStateGoesIdleWithoutADescriptionCallback) {
    zez_reset();
    ASSERT_NE(ks_activation_state(), KS_ACT_IDLE);
    lp->send(Msg{1, 0, 0, 0, 0, {}});
    EXPECT_EQ(lp->read(), 0);
    EXPECT_EQ(lp->c->session.state, KS_ST_AUTHORISED);
    EXPECT_EQ(ks_activation_state(), KS_ACT_IDLE);
}

TEST_F(LoginReply, DomainLengthIsBounded) {
    Bytes p{1, 0, 0, 0, 0, 0, 0, 0, 200, 'a', 'b'};
    lp->send(Msg{1, 0, 0, 0, 0, p});
    EXPECT_EQ(lp->read(), 0);
    EXPECT_TRUE(logged("Appliance ID: 1@ab"));
}

TEST_F(LoginReply, RefusalsBar) {
    struct Case {
        uint8_t code;
        int barred;
        const char* text;
    } cases[] = {
        {4, 1, "serial number blocked"},
        {0x14, 2, "serial number blocked"},
        {3, 1, "does not support this Fernlock version"},
        {5, 1, "Keystead Connection Failed"},
        {6, 1, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(int(k.code));
        ramlog_clear_all();
        renew();
        ks_link()->barred = 0;
        hello();
        first_reply(0, 0, 0x04, Bytes(36, 0));
        lp->send(Msg{1, k.code, 0, 0, 0, {}});
        EXPECT_EQ(lp->read(), KS_BARRED);
        EXPECT_EQ(lp->c->session.state, KS_ST_REJECTED);
        EXPECT_EQ(ks_link()->barred, k.barred);
        if (k.text) {
            EXPECT_TRUE(logged(k.text));
        }
    }
}

// A login that fails (code 5, codes above 8, and codes 1 and 8 without their
// 32-byte key after the last kind of login) is reported as a failed
// connection: its log line, the status letter 'f' and the DNS service asked
// for other names. Other refusals are not.
TEST_F(LoginReply, FailedLoginsAreReported) {
    statusline_install_core_hooks();
    const struct {
        uint8_t code;
        size_t payload;
        bool failed;
    } rows[] = {
        {5, 0, true}, {1, 0, true}, {1, 31, true}, {8, 0, true}, {8, 33, true},
        {9, 0, true}, {15, 4, true}, {6, 0, false}, {7, 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.code) + "/" + std::to_string(row.payload));
        ramlog_clear_all();
        ks_net_fallback_clear();
        status_line_set("127.0.0.1", 11444, "LAN");
        renew();
        ks_link()->barred = 0;
        hello();
        first_reply(0, 0, 0x04, Bytes(36, 0));
        ASSERT_EQ(lp->c->session.state, KS_ST_LOGIN_LAST);
        lp->send(Msg{1, row.code, 0, 0, 0, Bytes(row.payload, 0x5c)});
        EXPECT_EQ(lp->read(), KS_BARRED);
        EXPECT_EQ(lp->c->session.state, KS_ST_REJECTED);
        EXPECT_EQ(ks_link()->barred, 1);
        EXPECT_EQ(logged("Keystead Connection Failed"), row.failed);
        EXPECT_EQ(logged("DNS query "), row.failed);
        char line[STATUS_LINE_SIZE];
        status_line_copy(line, sizeof line);
        EXPECT_EQ(std::string(line).substr(2, 2), row.failed ? "-f" : "??");
    }
    ks_net_fallback_clear();
}

TEST_F(LoginReply, KeyCodeSwitchesTheRecordKey) {
    Bytes key(32);
    for (size_t i = 0; i < 32; i++) key[i] = uint8_t(0xa0 + i);
    Bytes p(32);
    for (size_t i = 0; i < 32; i++) p[i] = key[i] ^ lp->c->session.value[i];
    lp->send(Msg{1, 1, 0, 0, 0, p});
    EXPECT_EQ(lp->read(), 0);
    EXPECT_EQ(lp->c->session.state, KS_ST_AUTHORISED);
    // The confirmation already travels under the new key (AES-128, first 16 bytes).
    lp->rekey(Bytes(key.begin(), key.begin() + 16));
    auto m = lp->next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->op, 7);
    EXPECT_TRUE(m->payload.empty());
    uint8_t slot[34] = {};
    conf_get_copy(CONF_CKEY, slot);
    EXPECT_EQ(Bytes(slot, slot + 16), Bytes(key.begin(), key.begin() + 16));
}

TEST_F(LoginReply, StoredKeyCode) {
    Bytes stored(16);
    for (size_t i = 0; i < 16; i++) stored[i] = uint8_t(0x31 + i);
    ks_zid_store_key(stored.data());
    Bytes key(16);
    for (size_t i = 0; i < 16; i++) key[i] = stored[i] ^ lp->c->session.value[i];
    Bytes p{1, 0, 0, 0, 0, 0, 0, 0};
    lp->send(Msg{1, 2, 0, 0, 0, p});
    EXPECT_EQ(lp->read(), 0);
    EXPECT_EQ(lp->c->session.state, KS_ST_AUTHORISED);
    // Both directions run under the derived key from the next record on.
    lp->rekey(key);
    lp->send(Msg{5, 0, 1, 0, 0, {}});
    EXPECT_EQ(lp->read(), 0);
    auto m = lp->next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->op, 5);
}

// The first reply's flags and byte 5: without flag 0x04 the server has no
// symbolic UI (UI mode 2, protocol level 2 whatever byte 5 says); else the
// level is byte 5, 0 read as 3 and anything above 5 as 5.
TEST_F(Session, UiModeAndProtocolLevelFromTheFirstReply) {
    const struct {
        uint8_t flags, level_byte;
        uint8_t ui_mode, level;
    } rows[] = {
        {0x04, 0, 1, 3}, {0x04, 4, 1, 4}, {0x04, 5, 1, 5}, {0x04, 9, 1, 5}, {0x00, 5, 2, 2}, {0x08, 3, 2, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.flags) + "/" + std::to_string(row.level_byte));
        ramlog_clear_all();
        renew();
        hello();
        lp->send(Msg{0, 0, 0, row.flags, uint16_t(row.level_byte << 8), Bytes(36, 0)});
        EXPECT_EQ(lp->read(), 0);
        lp->drain();
        EXPECT_EQ(lp->c->ui_mode, row.ui_mode);
        EXPECT_EQ(lp->c->protocol_level, row.level);
        EXPECT_EQ(logged("Symbolic UI not supported by proxy"), row.ui_mode == 2);
    }
}

// The connection's description after login: scheme by method, the port for
// "zid", the proxy, " (not default)" when a configured method other than the
// one used won (never for auto connections), nothing for a data tunnel; the
// handshake's pending certificate lock is applied first.
TEST_F(Session, DescriptionForms) {
    const struct {
        int method;
        bool proxy;
        bool auto_connect;
        int configured;
        uint32_t kind;
        const char* text;
    } rows[] = {
        {1, false, false, 0, KS_KIND_A, "zid://ks.test:11444"},
        {2, false, false, 0, KS_KIND_A, "tls://ks.test"},
        {4, true, false, 0, KS_KIND_A, "tls://ks.test via px.test:3128"},
        {3, false, false, 0, KS_KIND_A, "http://ks.test"},
        {5, true, false, 0, KS_KIND_A, "http://ks.test via px.test:3128"},
        {1, true, false, 0, KS_KIND_S, "zid://ks.test:11444 via px.test:3128"},
        {3, false, false, 2, KS_KIND_A, "http://ks.test (not default)"},
        {2, false, false, 2, KS_KIND_A, "tls://ks.test"},
        {3, false, true, 2, KS_KIND_A, "http://ks.test"},
        {2, false, false, 1, KS_KIND_D, ""},
    };
    ks_current* cur = ks_current_conn();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        *cur = ks_current{};
        snprintf(cur->host, sizeof cur->host, "ks.test");
        cur->port = 11444;
        cur->method = row.method;
        cur->via_proxy = row.proxy;
        snprintf(cur->proxy_host, sizeof cur->proxy_host, "px.test");
        cur->proxy_port = 3128;
        lp->c->auto_connect = row.auto_connect;
        lp->c->cfg.method = row.configured;
        lp->c->kind = row.kind;
        char text[600] = "x";
        ks_zid_describe(lp->c, text, sizeof text);
        EXPECT_STREQ(text, row.text);
    }
    lp->c->kind = KS_KIND_A;
    // A certificate the handshake accepted is locked before the description.
    ASSERT_EQ(cert_lock_check(0, 0x493e0, 2, 2), 0);
    uint32_t number = 0;
    int level = 0, kind = 0;
    ASSERT_TRUE(cert_lock_pending(&number, &level, &kind));
    char text[600];
    ks_zid_describe(lp->c, text, sizeof text);
    EXPECT_FALSE(cert_lock_pending(&number, &level, &kind));
    EXPECT_STREQ(conf_get(CONF_KSCERTSERIAL), "300000:2:2");
    *cur = ks_current{};
}

// Clearing a suspend: a suspended link (negative barred value) stays so; a
// barred one is lifted with its connection state; the servers are read anew.
TEST_F(Session, ClearSuspend) {
    const struct {
        int barred;
        int result;
        int barred_after;
        uint8_t state_after;
    } rows[] = {
        {-1, KS_BARRED, -1, KS_ST_REJECTED},
        {1, 0, 0, KS_ST_IDLE},
        {2, 0, 0, KS_ST_IDLE},
        {0, 0, 0, KS_ST_REJECTED},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.barred);
        ks_link()->barred = row.barred;
        lp->c->session.state = KS_ST_REJECTED;
        lp->c->cfg.server_count = 1;
        EXPECT_EQ(ks_zid_clear_suspend(lp->c), row.result);
        EXPECT_EQ(ks_link()->barred, row.barred_after);
        EXPECT_EQ(lp->c->session.state, row.state_after);
        EXPECT_EQ(lp->c->cfg.server_count, row.result ? 1 : 0);
    }
}

// A barred link asks again only whether its parameters changed: unchanged
// it stays barred (9); changed it connects, no longer barred, so that a link
// that then comes up is not sent back to the long wait when it ends. A
// suspended link (negative) stays barred whatever changed.
TEST_F(Session, BarredLinkConnectsOnlyWithNewParameters) {
    const struct {
        int barred;
        const char* server;
        bool connects;
    } rows[] = {
        {1, "127.0.0.1:1", false},
        {2, "127.0.0.1:1", false},
        {1, "127.0.0.1:2", true},
        {-1, "127.0.0.1:3", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.barred) + " " + row.server);
        renew();
        conf_set(CONF_SERVER, "127.0.0.1:1");
        ASSERT_GE(ks_zid_read_params(lp->c, 0), 0);
        conf_set(CONF_SERVER, row.server);
        ks_link()->barred = row.barred;
        int r = ks_zid_connect(lp->c, KS_KIND_A, false);
        ks_net_attempts_drop();
        ks_net_discovery_free();
        EXPECT_EQ(r == KS_BARRED, !row.connects) << r;
        EXPECT_EQ(ks_link()->barred, row.connects ? 0 : row.barred);
        m0->conn = lp->c;
    }
    ks_link()->barred = 0;
}

TEST_F(LoginReply, StoredKeyCodeWithoutAKeyFails) {
    Bytes none(16, 0);
    ks_zid_store_key(none.data());
    lp->send(Msg{1, 2, 0, 0, 0, {}});
    EXPECT_NE(lp->read(), 0);
    EXPECT_NE(lp->c->session.state, KS_ST_AUTHORISED);
}

}  // namespace

// Check mode tells a changed agent name or description apart from the
// connection's own parameters, once per change.
TEST_F(Session, CheckModeReportsChangedNamesOnce) {
    EXPECT_EQ(ks_zid_read_params(lp->c, 1) & KS_PARAMS_NAMES_CHANGED, 0);
    for (auto [item, value] : {std::pair{CONF_DOMAIN, "token-2"}, std::pair{CONF_NAME, "Other"}}) {
        conf_set(item, value);
        EXPECT_EQ(ks_zid_read_params(lp->c, 1) & KS_PARAMS_NAMES_CHANGED, KS_PARAMS_NAMES_CHANGED) << value;
        EXPECT_EQ(ks_zid_read_params(lp->c, 1) & KS_PARAMS_NAMES_CHANGED, 0) << value;
    }
}
