// The browser-access proxy without a server: port requests as they travel,
// requests before the server accepted the module, and idle ports under a
// tick driven by the test.
#include "webconsole/access_proxy.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "serverlink/conn.h"
#include "webconsole/access_proxy_internal.h"

namespace {

struct parse_case {
    std::vector<uint8_t> bytes;
    int kind;
    uint8_t flags;
};

TEST(AccessProxyRequest, ParsesWhatTheWssSends) {
    const uint8_t open[16] = {1, 0, 0x1f, 0x90, 10, 0, 0, 5};
    const parse_case cases[] = {
        {{'X'}, PROXY_REQ_CLOSE_ALL, 0},
        {{open, open + 16}, PROXY_REQ_OPEN, 1},
        {{3, 0, 0x1f, 0x90, 10, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0}, PROXY_REQ_OPEN, 3},
        {{2, 0, 0x1f, 0x90, 10, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0}, PROXY_REQ_CLOSE, 2},
        {{open, open + 15}, PROXY_REQ_BAD, 0},
        {{'Y'}, PROXY_REQ_BAD, 0},
        {{}, PROXY_REQ_BAD, 0},
    };
    for (const parse_case& c : cases) {
        proxy_request r = {};
        ASSERT_EQ(access_proxy_parse(c.bytes.data(), c.bytes.size(), &r), c.kind);
        if (c.kind != PROXY_REQ_OPEN && c.kind != PROXY_REQ_CLOSE) continue;
        EXPECT_EQ(r.flags, c.flags);
        EXPECT_EQ(ntohs(r.port), 8080);
        EXPECT_EQ(r.address, inet_addr("10.0.0.5"));
        uint8_t again[PROXY_REQUEST_SIZE];
        access_proxy_encode(r, again);
        EXPECT_EQ(memcmp(again, c.bytes.data(), PROXY_REQUEST_SIZE), 0);
    }
}

bool connects(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
    close(fd);
    return ok;
}

struct AccessProxy : testing::Test {
    void SetUp() override {
        ks_link()->link_flags = 2;
        access_proxy_start();
        ASSERT_EQ(access_proxy_state(), PROXY_ATTACHED);
    }
    void TearDown() override {
        access_proxy_stop();
        ks_link()->link_flags = 0;
    }
    void accept_module(int code) {
        ks_zid_module* m = proxy_current()->module;
        m->provider->ack(m, -1, code, nullptr);
    }
    // The local port of an open request; 0 when the answer is zeros.
    uint16_t open_port(uint8_t flags, uint16_t target_port) {
        proxy_request r = {uint8_t(PROXY_OPEN | flags), htons(target_port), inet_addr("10.0.0.5")};
        uint8_t req[PROXY_REQUEST_SIZE], answer[PROXY_ANSWER_SIZE];
        access_proxy_encode(r, req);
        EXPECT_TRUE(proxy_serve_request(req, sizeof req, answer));
        uint16_t port;
        memcpy(&port, answer + 4, 2);
        uint32_t addr;
        memcpy(&addr, answer, 4);
        EXPECT_EQ(addr, port ? htonl(INADDR_LOOPBACK) : 0u);
        return ntohs(port);
    }
};

TEST_F(AccessProxy, RequestsBeforeTheServerAcceptedAreAnsweredWithZeros) {
    EXPECT_EQ(open_port(0, 80), 0);
    accept_module(4);
    EXPECT_EQ(access_proxy_state(), PROXY_REFUSED);
    EXPECT_EQ(open_port(0, 80), 0);
    accept_module(0);
    EXPECT_EQ(access_proxy_state(), PROXY_ACCEPTED);
    EXPECT_NE(open_port(0, 80), 0);
}

TEST_F(AccessProxy, MarkedPortsIdleOutAfter40SecondsOthersAfter600) {
    accept_module(0);
    uint16_t marked = open_port(PROXY_MARKED, 5900), plain = open_port(0, 80);
    ASSERT_TRUE(marked && plain);
    int seconds = 0;
    auto run_until = [&](int until) {
        for (; seconds < until; seconds += PROXY_TICK_SECONDS) access_proxy_tick();
    };
    run_until(PROXY_MARKED_IDLE_LIMIT - PROXY_TICK_SECONDS);
    EXPECT_TRUE(connects(marked));
    run_until(PROXY_MARKED_IDLE_LIMIT);
    EXPECT_FALSE(connects(marked));
    run_until(PROXY_IDLE_LIMIT - PROXY_TICK_SECONDS);
    EXPECT_TRUE(connects(plain));
    run_until(PROXY_IDLE_LIMIT);
    EXPECT_FALSE(connects(plain));
}

// What the module tells the server: the device's name, "NP Proxy", the
// texts that let it take part in heartbeats, its identity as the one UI
// entry, and its status.
TEST_F(AccessProxy, TheModuleAnnouncesItselfAndTakesPartInHeartbeats) {
    ks_zid_module* m = proxy_current()->module;
    const ks_agent_ops* ops = m->ops;
    char text[256] = "";
    ASSERT_TRUE(ops->description);
    EXPECT_EQ(ops->description(m, text), 0);
    EXPECT_STREQ(text, "NP Proxy");
    ASSERT_TRUE(ops->name);
    EXPECT_STREQ(ops->command_marker, "1");
    EXPECT_STREQ(ops->heartbeat_text, "1");
    ASSERT_TRUE(ops->ui_entry);
    char entry[64];
    size_t size = sizeof entry;
    EXPECT_EQ(ops->ui_entry(m, 0, entry, &size), 0);
    EXPECT_EQ(std::string(entry, size), "qapg:w2164_26094");
    size = sizeof entry;
    EXPECT_EQ(ops->ui_entry(m, 1, entry, &size), KS_REFUSED);
    uint16_t value = 7;
    ASSERT_TRUE(ops->value);
    EXPECT_EQ(ops->value(m, &value), 0);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(ops->value(m, nullptr), 0);  // the server's value notice
    EXPECT_EQ(ops->after_action(m), 0);
    char info[2048];
    size = sizeof info;
    EXPECT_EQ(ops->info(m, info, &size), 0);
    EXPECT_EQ(std::string(info, size).rfind("product=NP Proxy Relay\nuptime=", 0), 0u);
    EXPECT_EQ(ops->read(m, "x", 0), KS_REFUSED);
}

TEST_F(AccessProxy, SlotsOutsideTheTableAreRefused) {
    ks_zid_module* m = proxy_current()->module;
    const uint8_t byte = 'x';
    for (int slot : {-2, -100, PROXY_SLOTS, 255}) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(m->provider->ack(m, slot, 0, nullptr), slot < 0 ? 0 : KS_REFUSED);
        EXPECT_EQ(m->provider->control(m, slot, 1, nullptr), KS_REFUSED);
        EXPECT_EQ(m->provider->deliver(m, slot, &byte, 1), KS_REFUSED);
        m->provider->close(m, slot);
    }
    // A free slot waits for no acknowledgement.
    EXPECT_EQ(m->provider->ack(m, 0, 0, nullptr), KS_REFUSED);
}

}  // namespace
