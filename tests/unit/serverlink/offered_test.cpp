// Operations the link offers beyond what its own callers use: the builders
// of opcodes 15, 16/17 and 20, the module helpers (final piece, disabled
// reset, age, heartbeat status), the record reset, the clock and log
// helpers, the keepalive step and the failure report.
#include <gtest/gtest.h>

#include <string>

#include "link_env.h"
#include "link_pair.h"
#include "platform/clock.h"
#include "serverlink/activation.h"

using sltest::Bytes;
using sltest::LinkPair;
using sltest::Msg;

namespace {

// What the channel provider was handed by the dispatcher.
struct provider_seen {
    std::string t1, t2;
    int texts = 0;
    int ack_slot = 0;
    int ack_status = -1;
};
provider_seen g_seen;

int seen_texts(ks_zid_module*, const char* t1, const char* t2, const uint8_t*, size_t) {
    g_seen.t1 = t1;
    g_seen.t2 = t2;
    g_seen.texts++;
    return 0;
}
int seen_ack(ks_zid_module*, int slot, int status, ks_zid_module*) {
    g_seen.ack_slot = slot;
    g_seen.ack_status = status;
    return 0;
}

ks_channel_provider recording_provider() {
    ks_channel_provider p{};
    p.texts = seen_texts;
    p.ack = seen_ack;
    return p;
}

class Offered : public LinkEnv {
 protected:
    LinkPair lp;
    ks_channel_provider provider = recording_provider();
    ks_zid_module* m0 = nullptr;
    void SetUp() override {
        LinkEnv::SetUp();
        g_seen = provider_seen{};
        m0 = ks_zid_register_module(0x9001, 0xf1, "dev-1", &ks_device_agent_ops, &provider, lp.c, nullptr);
        ks_zid_read_params(lp.c, 0);
    }
    // The message in b as the server would send it: header and payload.
    static Msg message(ks_msgbuf& b, long n) {
        const uint8_t* h = b.hdr();
        return Msg{h[0], h[1], h[2], h[3], ks_le16(h + 4), Bytes(b.payload(), b.payload() + n)};
    }
};

// Opcodes 16 and 17: the channel id, then texts whose length byte counts
// itself, found where the header's channel field says; 128 bytes or more
// are refused. What is built, the dispatcher reads back.
TEST_F(Offered, TextMessagesCarryCountedTextsBehindTheChannelId) {
    const std::string t127(127, 'x'), t128(128, 'y');
    const struct {
        uint8_t opcode;
        const char *t1, *t2, *t3;
        long size;  // -1: refused
    } rows[] = {
        {16, "ab", "cde", nullptr, 2 + 3 + 4},
        {17, "", "z", "tail", 2 + 1 + 2 + 5},
        {16, t127.c_str(), "q", nullptr, 2 + 128 + 2},
        {16, t128.c_str(), "q", nullptr, -1},
        {17, "a", "b", t128.c_str(), -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.t1).substr(0, 8) + "/" + row.t2);
        ramlog_clear_all();
        ks_msgbuf b;
        long n = ks_zid_build_texts(&b, row.opcode, 0, 0x8305, row.t1, row.t2, row.t3);
        ASSERT_EQ(n, row.size);
        EXPECT_EQ(logged("Oversize datagram"), row.size < 0);
        if (n < 0) continue;
        Msg m = message(b, n);
        EXPECT_EQ(m.op, row.opcode);
        EXPECT_EQ(m.channel, 2) << "the texts start behind the channel id";
        EXPECT_EQ(ks_le16(m.payload.data()), 0x8305);
        EXPECT_EQ(m.payload[2], strlen(row.t1) + 1);
        lp.send(m);
        ASSERT_EQ(lp.read(), 0);
        EXPECT_EQ(g_seen.t1, row.t1);
        EXPECT_EQ(g_seen.t2, row.t2);
    }
    EXPECT_EQ(g_seen.texts, 3);
}

// Opcodes 16 and 17 with a status (byte 1) only tell the provider (slot -3,
// the status); texts that do not lie whole in the payload are "Received bad
// datagram", and the provider gets nothing.
TEST_F(Offered, TextMessagesWithAStatusOrMalformed) {
    const struct {
        uint8_t opcode, status;
        uint16_t offset;
        Bytes payload;
        bool bad;
    } rows[] = {
        {16, 7, 2, {1, 0, 3, 'a', 'b', 2, 'c'}, false},
        {17, 1, 0, {}, false},
        {16, 0, 9, {1, 0, 3, 'a', 'b', 2, 'c'}, true},
        {17, 0, 2, {1, 0, 3, 'a', 'b', 0}, true},
        {16, 0, 2, {1, 0, 3, 'a', 'b', 4, 'c'}, true},
        {17, 0, 2, {1, 0, 3, 'a', 'b'}, true},
        {16, 0, 2, {1, 0, 0}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.payload) + " at " + std::to_string(row.offset));
        ramlog_clear_all();
        g_seen = provider_seen{};
        lp.send(Msg{row.opcode, row.status, 0, 0, row.offset, row.payload});
        ASSERT_EQ(lp.read(), 0);
        EXPECT_TRUE(lp.drain().empty());
        EXPECT_EQ(g_seen.texts, 0);
        EXPECT_EQ(g_seen.ack_slot, row.status ? -3 : 0);
        EXPECT_EQ(g_seen.ack_status, row.status ? row.status : -1);
        EXPECT_EQ(logged("Received bad datagram"), row.bad);
    }
}

// Opcode 15: channel and status in the header, the stored bytes as payload;
// the dispatcher keeps them and tells the provider (slot -2).
TEST_F(Offered, StoredMessageCarriesChannelStatusAndBytes) {
    const uint8_t data[] = {9, 8, 7, 6, 5};
    ks_msgbuf b;
    long n = ks_zid_build_stored(&b, 0, 0x8107, 3, data, sizeof data);
    ASSERT_EQ(n, long(sizeof data));
    Msg m = message(b, n);
    EXPECT_EQ(m.op, 15);
    EXPECT_EQ(m.status, 3);
    EXPECT_EQ(m.channel, 0x8107);
    lp.send(m);
    ASSERT_EQ(lp.read(), 0);
    EXPECT_EQ(ks_link()->stored_channel, 0x8107);
    ASSERT_EQ(ks_link()->stored_length, sizeof data);
    EXPECT_EQ(memcmp(ks_link()->stored_payload, data, sizeof data), 0);
    EXPECT_EQ(g_seen.ack_slot, -2);
    EXPECT_EQ(g_seen.ack_status, 3);
    Bytes big(KS_MSG_PAYLOAD + 1);
    EXPECT_EQ(ks_zid_build_stored(&b, 0, 1, 0, big.data(), big.size()), -1);
}

// Opcode 20: only authorised (else 7) and only with link flag 4 (else 12);
// a 9-byte head (uptime, value, text length, name length), text, name.
TEST_F(Offered, UptimeNoteNeedsTheLinkAndTheServersOffer) {
    const std::string long_name(256, 'n');
    const struct {
        uint8_t state;
        uint32_t flags;
        const char* name;
        int result;
    } rows[] = {
        {KS_ST_LOGIN_LAST, 4, "nm", KS_NOT_READY},
        {KS_ST_AUTHORISED, 0, "nm", KS_NOT_OFFERED},
        {KS_ST_AUTHORISED, 4, long_name.c_str(), KS_BAD_ARG},
        {KS_ST_AUTHORISED, 4, "nm", 0},
    };
    for (const auto& row : rows) {
        lp.c->session.state = row.state;
        ks_link()->link_flags = row.flags;
        uint64_t before = ks_zid_uptime();
        EXPECT_EQ(ks_zid_send_uptime_note(lp.c, 0x1234, "hello", row.name), row.result);
        auto out = lp.drain();
        if (row.result) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        const Bytes& p = out[0].payload;
        EXPECT_EQ(out[0].op, 20);
        ASSERT_EQ(p.size(), 9u + 5 + 2);
        EXPECT_GE(ks_le32(p.data()), uint32_t(before));
        EXPECT_EQ(ks_le16(&p[4]), 0x1234);
        EXPECT_EQ(ks_le16(&p[6]), 5);
        EXPECT_EQ(p[8], 2);
        EXPECT_EQ(std::string(p.begin() + 9, p.end()), "hellonm");
    }
}

// A completion carries byte 2 = 1 once the final-piece flag is set.
TEST_F(Offered, FinalPieceFlagMarksCompletions) {
    const Msg read{8, 0, 0, 0, 0, {3, 9, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 5, 'N', 'O', 'N', 'E', 0}};
    for (bool on : {false, true}) {
        ks_zid_set_final_piece(m0, on);
        lp.send(read);
        ASSERT_EQ(lp.read(), 0);
        auto out = lp.drain();
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[1].op, 9);
        EXPECT_TRUE(out[1].payload.empty());
        EXPECT_EQ(out[1].flags, on ? 1 : 0);
    }
}

// Only a disabled module other than module 0 goes back to new.
TEST_F(Offered, DisabledModulesResetToNew) {
    ks_zid_module* m1 = ks_zid_register_module(0x9001, 0xf2, "dev-2", &ks_device_agent_ops, nullptr, lp.c, nullptr);
    ASSERT_TRUE(m1);
    const struct {
        ks_zid_module* m;
        uint8_t state;
        int result;
        uint8_t after;
    } rows[] = {
        {m1, KS_MOD_DISABLED, 0, KS_MOD_NEW},
        {m1, KS_MOD_ACCEPTED, 1, KS_MOD_ACCEPTED},
        {m1, KS_MOD_REJECTED, 1, KS_MOD_REJECTED},
        {m0, KS_MOD_DISABLED, 1, KS_MOD_DISABLED},
    };
    for (const auto& row : rows) {
        row.m->state = row.state;
        EXPECT_EQ(ks_zid_module_reset(row.m), row.result);
        EXPECT_EQ(row.m->state, row.after);
    }
}

TEST_F(Offered, ModuleAgeHeartbeatStatusAndUptime) {
    m0->registered_ms = plat_tick_ms() - 1500;
    uint64_t age = ks_zid_module_age(m0);
    EXPECT_GE(age, 1500u);
    EXPECT_LT(age, 60000u);

    ks_link()->heartbeat_status = 0x42;
    uint32_t status = 0;
    EXPECT_EQ(ks_zid_heartbeat_status(m0, &status), 0);
    EXPECT_EQ(status, 0x42u);
    EXPECT_FALSE(logged("Cannot get heartbeat status"));
    EXPECT_EQ(ks_zid_heartbeat_status(m0, nullptr), 1);
    EXPECT_TRUE(logged("Cannot get heartbeat status"));

    uint64_t a = ks_zid_uptime();
    plat_sleep_ms(20);
    EXPECT_GE(ks_zid_uptime(), a + 20);
}

// A custom loop time-out is taken as given; a negative one is refused and
// changes nothing.
TEST_F(Offered, LoopTimeOut) {
    const struct {
        long ms;
        int result;
        int64_t after;
    } rows[] = {{250, 0, 250}, {-1, 1, 250}, {-7, 1, 250}, {0, 0, 0}};
    for (const auto& row : rows) {
        EXPECT_EQ(ks_zid_set_loop_timeout(row.ms), row.result) << row.ms;
        EXPECT_EQ(ks_link()->loop_timeout_ms, row.after) << row.ms;
    }
}

// The text goes to the log as it stands (no format of its own).
TEST_F(Offered, LogHelpersKeepTheText) {
    ks_zid_log_error("error 100% %s");
    ks_zid_log_debug("debug %d");
    EXPECT_TRUE(logged("error 100% %s"));
    EXPECT_TRUE(logged("debug %d"));
}

// The relay driver's reset of its record: thread values and the whole
// connection back to their start.
TEST_F(Offered, ResetRecordClearsTheThreadAndTheConnection) {
    ks_link()->barred = 2;
    ks_link()->heartbeat_status = 7;
    lp.c->session.reply_deadline = 30;
    lp.c->session.send_idle = 5;
    lp.c->heartbeat_period = 30;
    ASSERT_GT(lp.c->cfg.server_count, 0);
    ks_zid_reset_record(lp.c);
    EXPECT_EQ(ks_link()->barred, 0);
    EXPECT_EQ(ks_link()->heartbeat_status, 0u);
    EXPECT_EQ(lp.c->session.state, KS_ST_IDLE);
    EXPECT_EQ(lp.c->session.reply_deadline, 0);
    EXPECT_EQ(lp.c->session.send_idle, 0);
    EXPECT_EQ(lp.c->heartbeat_period, KS_DEFAULT_PERIOD);
    EXPECT_EQ(lp.c->cfg.server_count, 0);
    for (int i = 0; i < KS_MODULES; i++) EXPECT_EQ(lp.c->modules[i].ops, nullptr);
    ks_link()->barred = 1;
    ks_zid_reset_record(nullptr);
    EXPECT_EQ(ks_link()->barred, 0);
}

// The keepalive step has no state condition: once the send idle countdown
// runs out, a keepalive goes whenever the records are protected, and never
// before that (it would land in the handshake's bytes).
TEST_F(Offered, KeepaliveWheneverTheRecordsAreProtected) {
    const struct {
        uint8_t state;
        bool keyed;
        bool sent;
    } rows[] = {
        {KS_ST_AUTHORISED, true, true},
        {KS_ST_LOGIN, true, true},
        {KS_ST_HELLO, true, true},
        {KS_ST_TLS, false, false},
        {KS_ST_TCP, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(int(row.state));
        lp.c->session.state = row.state;
        lp.c->session.reply_deadline = 0;
        lp.c->t.keyed = row.keyed;
        lp.c->session.send_idle = 5;
        m0->heartbeat = 0;
        EXPECT_EQ(ks_zid_tick(lp.c, 10), 0);
        lp.c->t.keyed = true;
        auto out = lp.drain();
        ASSERT_EQ(out.size(), row.sent ? 1u : 0u);
        if (row.sent) {
            EXPECT_EQ(out[0].op, 5);
            EXPECT_EQ(out[0].flags, 1);
        }
    }
}

// Event 2 goes to the connection's callback, else module 0's agent; when
// neither takes it, the failure is logged.
TEST_F(Offered, FailureIsLoggedWhenNobodyTakesTheEvent) {
    static int by_callback = 0, by_agent = 0;
    static ks_agent_ops counting = ks_device_agent_ops;
    counting.event = [](ks_zid_module*, int code, const void*, size_t) { by_agent = code; };
    const struct {
        bool callback;
        bool agent;
        bool logged_line;
    } rows[] = {{true, true, false}, {false, true, false}, {false, false, true}};
    for (const auto& row : rows) {
        ramlog_clear_all();
        by_callback = by_agent = 0;
        ks_event_fn cb = [](ks_conn*, int code, const void*, size_t) { by_callback = code; };
        lp.c->event_cb = row.callback ? cb : nullptr;
        m0->ops = row.agent ? &counting : nullptr;
        ks_zid_report_failure(lp.c);
        EXPECT_EQ(by_callback, row.callback ? KS_EV_FAILED : 0);
        EXPECT_EQ(by_agent, row.agent && !row.callback ? KS_EV_FAILED : 0);
        EXPECT_EQ(logged("Cannot connect to Keystead"), row.logged_line);
    }
    lp.c->event_cb = nullptr;
    m0->ops = &ks_device_agent_ops;
}

// Channels a module opens: ids slot | sequence << 8, the module's own
// sequence running 128..255 and wrapping to 128; the request's payload is
// value c, value d, flags with bit 0, then the counted strings as given.
TEST_F(Offered, ChannelsAModuleOpensCountTheirOwnSequence) {
    ks_zid_module* m1 = ks_zid_register_module(0x9001, 0xf2, "dev-2", &ks_device_agent_ops, nullptr, lp.c, nullptr);
    ASSERT_TRUE(m1);
    const uint8_t s1[] = {4, 'a', 'b', 'c'}, s2[] = {2, 'z'};
    ASSERT_EQ(ks_zid_open_channel(m0, 3, s1, s2, 0x10, 0x1234, 0x5678), 0);
    auto out = lp.drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].op, 14);
    EXPECT_EQ(out[0].channel, 0x8003);
    EXPECT_EQ(out[0].payload, (Bytes{0x34, 0x12, 0x78, 0x56, 0x11, 0, 4, 'a', 'b', 'c', 2, 'z'}));
    EXPECT_EQ(m0->channels[3], 0x8003);
    EXPECT_EQ(ks_zid_current_channel(), 0x8003);  // the thread's current channel
    // The other module starts its own count.
    ASSERT_EQ(ks_zid_open_channel(m1, 0, s2, nullptr, 0, 0, 0), 0);
    EXPECT_EQ(m1->channels[0], 0x8000);
    EXPECT_EQ(ks_zid_current_channel(), 0x8000);
    for (int i = 0; i < 127; i++) ASSERT_EQ(ks_zid_open_channel(m0, 4, s2, nullptr, 0, 0, 0), 0);
    EXPECT_EQ(m0->channels[4], 0xff04);
    ASSERT_EQ(ks_zid_open_channel(m0, 4, s2, nullptr, 0, 0, 0), 0);
    EXPECT_EQ(m0->channels[4], 0x8004) << "after 255 the sequence starts again at 128";
    lp.drain();
    const uint8_t too_long[] = {128};
    EXPECT_EQ(ks_zid_open_channel(m0, 5, too_long, nullptr, 0, 0, 0), KS_BAD_ARG);
    EXPECT_TRUE(lp.drain().empty());
}

}  // namespace
