// The authorised link: dispatch of server messages, command blocks and the
// tick.
#include <gtest/gtest.h>

#include "link_env.h"
#include "link_pair.h"

using sltest::Bytes;
using sltest::LinkPair;
using sltest::Msg;

namespace {

class Dispatch : public LinkEnv {
 protected:
    LinkPair lp;
    ks_zid_module* m0 = nullptr;
    void SetUp() override {
        LinkEnv::SetUp();
        m0 = agent(lp.c);
        ks_zid_read_params(lp.c, 0);
    }
    std::vector<Msg> exchange(const Msg& m) {
        lp.send(m);
        EXPECT_EQ(lp.read(), 0);
        return lp.drain();
    }
    // One command block piece: flags, then total and id (first) or id.
    static Msg piece(uint8_t flags, uint32_t id, const Bytes& body, uint32_t total = 0) {
        Bytes p{flags};
        if (flags & 1) {
            for (int i = 0; i < 4; i++) p.push_back(uint8_t(total >> (8 * i)));
        }
        for (int i = 0; i < 4; i++) p.push_back(uint8_t(id >> (8 * i)));
        p.push_back(0);
        p.insert(p.end(), body.begin(), body.end());
        return Msg{8, 0, 0, 0, 0, p};
    }
    static Bytes block(uint8_t kind, const std::string& name, const Bytes& data = {}, uint8_t flags = 0) {
        Bytes b(4 + name.size() + 1 + data.size());
        b[0] = kind;
        b[1] = flags;
        b[2] = uint8_t((name.size() + 1) >> 8);
        b[3] = uint8_t(name.size() + 1);
        memcpy(&b[4], name.data(), name.size());
        if (!data.empty()) memcpy(&b[5 + name.size()], data.data(), data.size());
        return b;
    }
};

TEST_F(Dispatch, KeepaliveEchoedOnlyWhenAsked) {
    auto out = exchange(Msg{5, 0, 1, 0, 0, {}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].op, 5);
    EXPECT_EQ(out[0].flags, 0);
    EXPECT_TRUE(out[0].payload.empty());
    EXPECT_TRUE(exchange(Msg{5, 0, 0, 0, 0, {}}).empty());
}

TEST_F(Dispatch, UnknownOpcodesAndBadModules) {
    for (uint8_t op : {6, 13, 19, 25, 255}) {
        auto out = exchange(Msg{op, 0, 0, 0, 0, {1, 2}});
        ASSERT_EQ(out.size(), 1u) << int(op);
        EXPECT_EQ(out[0].op, 10);
        EXPECT_EQ(out[0].status, 243);
    }
    for (uint8_t mod : {1, 3, 200, 255}) {
        auto out = exchange(Msg{5, 0, 1, mod, 0, {}});
        ASSERT_EQ(out.size(), 1u) << int(mod);
        EXPECT_EQ(out[0].status, 241);
        EXPECT_EQ(out[0].module, mod);
    }
    EXPECT_TRUE(logged("unknown opcode"));
    EXPECT_TRUE(logged("Bad module index #3/5"));
    // The relay driver's own messages are known and ignored: no answer.
    for (uint8_t op : {20, 21, 23, 24}) EXPECT_TRUE(exchange(Msg{op, 0, 0, 0, 0, {1, 2}}).empty()) << int(op);
}

TEST_F(Dispatch, KeyMessages) {
    // Ignored: wrong sizes and modes.
    for (auto [size, mode] : {std::pair{31, 0}, {33, 4}, {34, 2}}) {
        Bytes p(size_t(size), 0x11);
        if (size >= 33) p[32] = uint8_t(mode);
        EXPECT_TRUE(exchange(Msg{7, 0, 0, 0, 0, p}).empty()) << size;
    }
    // Taken: 32 bytes are AES-128 (first 16), 33 with mode 3 AES-256; the
    // confirmation already travels under the new key.
    for (auto [size, mode] : {std::pair{32, 2}, {33, 3}}) {
        Bytes key(32, uint8_t(0x20 + size));
        Bytes p = key;
        if (size == 33) p.push_back(uint8_t(mode));
        lp.send(Msg{7, 0, 0, 0, 0, p});
        EXPECT_EQ(lp.read(), 0);
        lp.rekey(mode == 2 ? Bytes(key.begin(), key.begin() + 16) : key);
        auto m = lp.next();
        ASSERT_TRUE(m) << size;
        EXPECT_EQ(m->op, 7);
        EXPECT_TRUE(m->payload.empty());
    }
}

TEST_F(Dispatch, NoticesAndPeriod) {
    auto out = exchange(Msg{10, 0, 0, 0, 0, {5, 1, 30, 0, 0, 0}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].op, 5);
    EXPECT_EQ(out[0].flags, 0) << "a keepalive without answer request";
    EXPECT_EQ(lp.c->heartbeat_period, 30);
    exchange(Msg{10, 0, 0, 0, 0, {1}});
    EXPECT_TRUE(logged("Approved by Keystead Administrator"));
    exchange(Msg{10, 0, 0, 0, 0, {6, 1}});
    EXPECT_TRUE(logged("Unrecognized Keystead Domain Token: '****'"));
    // Short and oversized notices do nothing harmful.
    exchange(Msg{10, 0, 0, 0, 0, {5, 3, 9, 0xff, 0xff, 'x'}});
    exchange(Msg{10, 0, 0, 0, 0, {5}});
    exchange(Msg{10, 0, 0, 0, 0, {}});
    lp.send(Msg{10, 0, 0, 0, 0, {3}});
    EXPECT_EQ(lp.read(), KS_BARRED);
    EXPECT_TRUE(logged("Remote Management disabled by Administrator"));
    EXPECT_EQ(ks_link()->barred, 1);
}

TEST_F(Dispatch, CommandBlocks) {
    // Read of an unknown name: output, then completion.
    auto out = exchange(piece(3, 1, block(1, "NONE"), 9));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].op, 9);
    EXPECT_EQ(std::string(out[0].payload.begin(), out[0].payload.end()), "No such file");
    EXPECT_EQ(out[1].op, 9);
    EXPECT_TRUE(out[1].payload.empty());
    // A piece without the first flag while nothing is open is ignored.
    EXPECT_TRUE(exchange(piece(2, 2, {1, 2, 3})).empty());
    // Unknown kind, and a name that does not fit: status 174.
    for (const Bytes& b : {block(9, "X"), Bytes{1, 0, 0, 200, 'A', 0}, Bytes{1, 0, 0, 2, 'A', 'B'}}) {
        out = exchange(piece(3, 3, b));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].op, 10);
        EXPECT_EQ(out[0].status, 174);
    }
    EXPECT_TRUE(logged("command error: unknown"));
    EXPECT_TRUE(logged("command error: bad format"));
    // A second first piece during a write aborts it: status 175.
    out = exchange(piece(1, 4, block(2, "LOGO", {1, 2})));
    EXPECT_TRUE(out.empty());
    out = exchange(piece(1, 5, block(2, "LOGO")));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].status, 175);
    EXPECT_TRUE(logged("command error: bad state"));
    EXPECT_EQ(ks_transfer_count(), 0);
    // Writes need permission.
    ks_link()->permission = 0;
    out = exchange(piece(3, 6, block(2, "CONFIG", {'x'})));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].status, 174);
}

// A command block for a module without the command-block marker ends the
// link (result 4) and is answered with nothing.
TEST_F(Dispatch, CommandBlocksToAModuleWithoutMarker) {
    static ks_agent_ops no_marker = ks_device_agent_ops;
    no_marker.command_marker = nullptr;
    ks_zid_module* m1 = ks_zid_register_module(0x9001, 0xf2, "dev-2", &no_marker, nullptr, lp.c, nullptr);
    ASSERT_TRUE(m1);
    Msg m = piece(3, 7, block(1, "SYSLOG"), 9);
    m.module = uint8_t(m1->index);
    lp.send(m);
    EXPECT_EQ(lp.read(), KS_REFUSED);
    EXPECT_TRUE(lp.drain().empty());
}

// A channel open in UI mode 1: the request text reaches the provider with
// the thread's current channel set to the one being opened; the open reply
// carries value c.
TEST_F(Dispatch, ChannelOpenInUiModeOneSetsTheCurrentChannel) {
    static uint16_t current_at_open;
    static std::string asked;
    static ks_channel_provider pv{};
    pv.open_mode1 = [](ks_zid_module*, const char* request, int* slot, int* vc, int* vd) {
        current_at_open = ks_zid_current_channel();
        asked = request;
        *slot = 2;
        *vc = 20;
        *vd = 0;
        return 0;
    };
    ks_zid_module* m1 = ks_zid_register_module(0x9001, 0xf2, "dev-2", &ks_device_agent_ops, &pv, lp.c, nullptr);
    ASSERT_TRUE(m1);
    lp.c->ui_mode = 1;
    ks_zid_set_current_channel(0);
    auto out = exchange(Msg{2, 0, 0, uint8_t(m1->index), 0x0502, {4, 'h', 't', 't', 'p'}});
    EXPECT_EQ(asked, "http");
    EXPECT_EQ(current_at_open, 0x0502);
    EXPECT_EQ(m1->channels[2], 0x0502);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].op, 2);
    EXPECT_EQ(out[0].flags & 1, 1);
    EXPECT_EQ(out[0].payload, (Bytes{20, 0}));
}

TEST_F(Dispatch, DataLeavesInPiecesInOrder) {
    Bytes data(2 * 4064 + 1872);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 31);
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(ks_zid_send_data(m0, data.data(), long(data.size())), 0);
        auto out = lp.drain();
        ASSERT_EQ(out.size(), 3u);
        Bytes joined;
        for (const Msg& m : out) {
            EXPECT_EQ(m.op, 9);
            EXPECT_LE(m.payload.size(), 4064u);
            joined.insert(joined.end(), m.payload.begin(), m.payload.end());
        }
        EXPECT_EQ(joined, data);
    }
    EXPECT_EQ(ks_zid_send_data(m0, data.data(), 0), 0);
    EXPECT_TRUE(lp.drain().empty());
}

TEST_F(Dispatch, RebootForcesLogoutAfterCompletion) {
    auto out = exchange(piece(3, 7, block(3, "REBOOT")));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].op, 9);
    EXPECT_TRUE(logged("Keystead server forced disconnect & logout."));
}

class Tick : public Dispatch {};

TEST_F(Tick, KeepaliveAfterAFullPeriodAndNoResponse) {
    lp.c->heartbeat_period = 20;
    lp.c->session.send_idle = 20;
    m0->heartbeat = 0;
    EXPECT_EQ(ks_zid_tick(lp.c, 10), 0);
    EXPECT_EQ(ks_zid_tick(lp.c, 10), 0);
    EXPECT_TRUE(lp.drain().empty());
    EXPECT_EQ(ks_zid_tick(lp.c, 10), 0);
    auto out = lp.drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].op, 5);
    EXPECT_EQ(out[0].flags, 1);
    EXPECT_EQ(lp.c->session.reply_deadline, 20);
    EXPECT_EQ(ks_zid_tick(lp.c, 10), 0);
    EXPECT_EQ(ks_zid_tick(lp.c, 10), KS_NO_RESPONSE);
    EXPECT_TRUE(logged("No response from Keystead"));
}

// A wanted heartbeat waits until the server has sent the module a command
// block (offering the command marker is not enough), then leaves at the tick.
TEST_F(Tick, HeartbeatWaitsForTheFirstCommandBlock) {
    m0->heartbeat = 1;
    EXPECT_EQ(ks_zid_tick(lp.c, 10), 0);
    for (const Msg& m : lp.drain()) EXPECT_NE(m.op, 8) << "a heartbeat before any command block";
    EXPECT_EQ(m0->heartbeat, 1);
    EXPECT_EQ(exchange(piece(3, 1, block(1, "NONE"), 9)).size(), 2u);  // "No such file", completion
    EXPECT_EQ(ks_zid_tick(lp.c, 10), 0);
    auto out = lp.drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].op, 8);
    EXPECT_EQ(out[0].payload.at(0), 1);
    EXPECT_EQ(m0->heartbeat, 0);
}

TEST_F(Tick, HeartbeatItems) {
    exchange(piece(3, 1, block(1, "NONE"), 9));
    m0->heartbeat = 1;
    EXPECT_EQ(ks_zid_tick(lp.c, 10), 0);
    auto out = lp.drain();
    ASSERT_EQ(out.size(), 1u);
    const Bytes& p = out[0].payload;
    ASSERT_GT(p.size(), 11u);
    EXPECT_EQ(p[0], 1);
    EXPECT_EQ(p[1], 5);
    size_t pos = 11;
    std::string tags, entry;
    while (pos + 1 < p.size() && p[pos]) {
        tags += std::to_string(p[pos]) + " ";
        if (p[pos] == 3) entry.assign(reinterpret_cast<const char*>(&p[pos + 2]), p[pos + 1]);
        pos += 2 + p[pos + 1];
    }
    EXPECT_EQ(tags, "3 7 8 9 ");
    EXPECT_EQ(entry, "qapg:w2164_26094");
    ASSERT_LE(pos + 3, p.size());
    size_t n = ks_le16(&p[pos + 1]);
    EXPECT_EQ(pos + 3 + n, p.size());
    std::string info(p.begin() + long(pos) + 3, p.end());
    EXPECT_NE(info.find("ksip=127.0.0.1:1\n"), std::string::npos);
    EXPECT_NE(info.find("uptime="), std::string::npos);
    EXPECT_EQ(m0->heartbeat, 0);
}

TEST_F(Tick, ForcedLogoutStateBelongsToOneConnection) {
    ks_link()->forced_logout = 2;
    m0->heartbeat = 1;
    EXPECT_EQ(ks_zid_tick(lp.c, 10), 0);
    EXPECT_TRUE(lp.drain().empty()) << "nothing happens while a logout is pending";
    conf_set(CONF_SERVER, "");
    EXPECT_EQ(ks_zid_connect(lp.c, KS_KIND_A, false), KS_INCOMPLETE);
    EXPECT_EQ(ks_link()->forced_logout, 0);
}

}  // namespace
