// The authorised link: dispatch of server messages, command blocks and the
// tick.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "link_env.h"
#include "link_pair.h"
#include "serverlink/connect.h"

using sltest::Bytes;
using sltest::LinkPair;
using sltest::Msg;

// The host's changed-since-backup flag, which nothing in this program sets:
// this test program is linked with the host's two calls wrapped
// (tests/CMakeLists.txt), and a test sets the flag here (-1: the host's own).
std::atomic<int> g_fake_backup_flag{-1};
extern "C" int __real__Z20conf_backup_flag_getv();
extern "C" void __real__Z22conf_backup_flag_clearv();
extern "C" int __wrap__Z20conf_backup_flag_getv() {
    int v = g_fake_backup_flag;
    return v < 0 ? __real__Z20conf_backup_flag_getv() : v;
}
extern "C" void __wrap__Z22conf_backup_flag_clearv() {
    if (g_fake_backup_flag >= 0) g_fake_backup_flag = 0;
    else __real__Z22conf_backup_flag_clearv();
}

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

// A reconnect order shuts the connection down and connects again; the new
// connection has its 60 seconds to reach the server, as one the thread
// starts does.
TEST_F(Dispatch, ReconnectOrderGivesTheNewConnectionItsSetupTime) {
    ks_link()->seconds = 500;
    ks_link()->setup_deadline = 0;
    lp.send(Msg{11, 0, 0, 0, 0, {}});
    lp.read();
    ks_net_attempts_drop();
    ks_net_discovery_free();
    EXPECT_TRUE(logged("Reconnect to Keystead"));
    EXPECT_TRUE(logged("Shutdown KS connection"));
    EXPECT_TRUE(logged("Initiate KS connection"));
    EXPECT_EQ(ks_link()->setup_deadline, 560u);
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

// ---------------------------------------------------------------- heartbeats and notices in detail

namespace {

// What the test providers and agents below were handed, and what they answer.
struct hooks_seen {
    std::vector<int> full;  // the full-report flag of each UI-group round (index 0)
    int group_calls = 0;
    std::string cookie;
    int cookie_calls = 0;
    int open_flags = -1, open_value = -1;
};
hooks_seen g_hooks;
int g_result = 0;  // what the hook under test answers

// Groups: 0 nine strings, 1 an empty first string, 2 skipped, 3 no string,
// 4 two strings, 5 the end.
int five_groups(ks_zid_module*, int index, const char* out[9], int full) {
    static const char* nine[9] = {"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9"};
    static const char* two[2] = {"b1", "b2"};
    g_hooks.group_calls++;
    if (index == 0) g_hooks.full.push_back(full);
    switch (index) {
    case 0: std::copy(nine, nine + 9, out); return 0;
    case 1: out[0] = ""; out[1] = "x"; return 0;
    case 2: out[0] = "skipped"; return 5;
    case 3: return 0;
    case 4: std::copy(two, two + 2, out); return 0;
    default: return 4;
    }
}

class Beats : public Dispatch {
 protected:
    ks_channel_provider pv{};
    ks_agent_ops ops = ks_device_agent_ops;
    void SetUp() override {
        Dispatch::SetUp();
        g_hooks = hooks_seen{};
        g_result = 0;
        m0->ops = &ops;
        m0->provider = &pv;
        // Heartbeats wait for the server's first command block.
        EXPECT_EQ(exchange(piece(3, 1, block(1, "NONE"), 9)).size(), 2u);
    }
    void TearDown() override {
        g_fake_backup_flag = -1;
        Dispatch::TearDown();
    }
    // The heartbeat a wanted one makes at the next tick, read by the test
    // server's parser.
    std::optional<keystead::Heartbeat> beat() {
        m0->heartbeat = KS_BEAT_WANTED;
        EXPECT_EQ(ks_zid_modules_tick(lp.c), 0);
        std::optional<keystead::Heartbeat> h;
        for (const Msg& m : lp.drain())
            if (m.op == 8 && !m.payload.empty() && m.payload[0] == 1) h = keystead::parse_heartbeat(sltest::to_peer(m));
        return h;
    }
    static std::vector<std::string> items(const keystead::Heartbeat& h, uint8_t tag) {
        std::vector<std::string> out;
        for (const auto& [t, v] : h.items)
            if (t == tag) out.push_back(v);
        return out;
    }
    static std::string counted(std::initializer_list<const char*> texts) {
        std::string s;
        for (const char* t : texts) s += char(strlen(t)) + std::string(t);
        return s;
    }
};

// UI groups (UI mode 1): at most 6 strings up to protocol level 4, 9 above;
// a group whose first string is empty or missing is left out, one the
// provider skips too; asking ends at the provider's end.
TEST_F(Beats, UiGroupsByProtocolLevel) {
    pv.ui_group = five_groups;
    const std::string nine = counted({"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9"});
    const std::string six = counted({"a1", "a2", "a3", "a4", "a5", "a6"});
    const std::string two = counted({"b1", "b2"});
    const struct {
        uint8_t level;
        std::vector<std::string> groups;
    } rows[] = {{3, {six, two}}, {4, {six, two}}, {5, {nine, two}}};
    for (const auto& row : rows) {
        SCOPED_TRACE(int(row.level));
        lp.c->protocol_level = row.level;
        g_hooks.group_calls = 0;
        auto h = beat();
        ASSERT_TRUE(h);
        EXPECT_EQ(items(*h, 11), row.groups);
        EXPECT_EQ(g_hooks.group_calls, 6);
    }
}

// The provider is told that a full report is due on the first heartbeat and
// then once its module has ticked 8640 times since the last one.
TEST_F(Beats, FullReportEvery8640Ticks) {
    pv.ui_group = five_groups;
    ASSERT_TRUE(beat());
    for (int i = 0; i < 8638; i++) ASSERT_EQ(ks_zid_modules_tick(lp.c), 0);
    EXPECT_TRUE(lp.drain().empty());
    ASSERT_TRUE(beat());  // the 8639th tick
    ASSERT_TRUE(beat());  // the 8640th
    ASSERT_TRUE(beat());
    EXPECT_EQ(g_hooks.full, (std::vector<int>{1, 0, 1, 0}));
}

// A group that would not fit the heartbeat's 8170 bytes (or its item's 255)
// is dropped with a log line and ends the groups; the heartbeat still goes.
// A provider that skips every index is not asked for ever.
TEST_F(Beats, OversizedAndEndlessGroups) {
    static int big_from;  // the first index whose group is too big for an item
    pv.ui_group = [](ks_zid_module*, int index, const char* out[9], int) {
        static char texts[9][40];
        g_hooks.group_calls++;
        if (index >= 100) return 4;
        size_t len = index >= big_from ? 30 : 26;
        for (int k = 0; k < 9; k++) {
            snprintf(texts[k], sizeof texts[k], "g%02d-%0*d", index, int(len - 4), k);
            out[k] = texts[k];
        }
        return 0;
    };
    for (int from : {1, 100}) {
        SCOPED_TRACE(from);
        big_from = from;
        ramlog_clear_all();
        auto h = beat();
        ASSERT_TRUE(h);
        auto groups = items(*h, 11);
        ASSERT_FALSE(groups.empty());
        EXPECT_LT(groups.size(), 100u);
        if (from == 1) {
            EXPECT_EQ(groups.size(), 1u);
        }
        for (size_t i = 0; i < groups.size(); i++) EXPECT_EQ(groups[i].substr(1, 3), "g" + std::string(i < 10 ? "0" : "") + std::to_string(i));
        EXPECT_TRUE(logged("Ignored oversized UI service entry"));
    }
    pv.ui_group = [](ks_zid_module*, int, const char**, int) { return ++g_hooks.group_calls > 100000 ? 4 : 5; };
    g_hooks.group_calls = 0;
    auto h = beat();
    ASSERT_TRUE(h);
    EXPECT_TRUE(items(*h, 11).empty());
    EXPECT_LT(g_hooks.group_calls, 100000) << "the link asked until the provider gave up";
}

// Channel types (UI mode 2): the type with bit 7 for a flagged one, then its
// counted name and value; a type the provider has nothing for is left out.
// Each UI mode has its own items only.
TEST_F(Beats, ChannelTypesInUiModeTwo) {
    static const uint32_t types[] = {2, 7, 9, 255};
    pv.types = types;
    pv.type_info = [](ks_zid_module*, uint32_t type, int* flag, char* name, size_t, char* value, size_t) {
        if (type == 7) return 6;
        *flag = type == 2;
        strcpy(name, type == 2 ? "web" : "");
        strcpy(value, type == 2 ? "80" : "x");
        return 0;
    };
    pv.ui_group = five_groups;
    const struct {
        uint8_t ui_mode;
        std::vector<std::string> types, groups;
    } rows[] = {
        {2, {"\x82" + counted({"web", "80"}), std::string("\x09\x00\x01x", 4)}, {}},
        {1, {}, {counted({"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9"}), counted({"b1", "b2"})}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(int(row.ui_mode));
        lp.c->ui_mode = row.ui_mode;
        auto h = beat();
        ASSERT_TRUE(h);
        EXPECT_EQ(items(*h, 1), row.types);
        EXPECT_EQ(items(*h, 11), row.groups);
    }
}

// Tag 6 carries the agent's text when its description says it has one;
// every UI entry is a tag 3 item (cut to 128 bytes), however many.
TEST_F(Beats, Tag6AndUiEntries) {
    static const ks_agent_desc with6{1, 0}, without6{0, 0};
    ops.tag6_text = [](ks_zid_module*, char* out) {
        strcpy(out, "six");
        return 0;
    };
    static int entries;
    static size_t entry_size;
    ops.ui_entry = [](ks_zid_module*, int index, char* out, size_t* size) {
        if (index >= entries) return 4;
        size_t n = std::min(entry_size, *size);
        memset(out, 'a' + index % 26, n);
        *size = entry_size;
        return 0;
    };
    const struct {
        const ks_agent_desc* desc;
        int entries;
        size_t entry_size;
        std::vector<std::string> tag6;
        size_t entry_items, entry_length;
    } rows[] = {
        {&with6, 100, 3, {"six"}, 100, 3},
        {&without6, 1, 200, {}, 1, 128},
        {nullptr, 0, 3, {}, 0, 0},
    };
    for (const auto& row : rows) {
        ops.desc = row.desc;
        entries = row.entries;
        entry_size = row.entry_size;
        auto h = beat();
        ASSERT_TRUE(h);
        EXPECT_EQ(items(*h, 6), row.tag6);
        auto e = items(*h, 3);
        ASSERT_EQ(e.size(), row.entry_items);
        if (!e.empty()) {
            EXPECT_EQ(e.back().size(), row.entry_length);
        }
        // Tag 6 stands between the UI entries and the agent's text.
        std::string order;
        for (const auto& [t, v] : h->items)
            if (order.empty() || order.back() != char('0' + t)) order += char('0' + t);
        EXPECT_EQ(order, std::string(row.entries ? "3" : "") + (row.tag6.empty() ? "" : "6") + "789");
    }
}

// The agent's value is read at every tick; an error other than "not yet"
// ends the connection.
TEST_F(Beats, ValueHookErrorsEndTheConnection) {
    ops.value = [](ks_zid_module*, uint16_t* out) {
        if (out) *out = 0;
        return g_result;
    };
    for (auto [answer, result] : {std::pair{0, 0}, {KS_NOT_READY, 0}, {KS_BAD_ARG, KS_BAD_ARG}, {1, 1}}) {
        g_result = answer;
        EXPECT_EQ(ks_zid_modules_tick(lp.c), result) << answer;
    }
    g_result = 0;
}

// The agent's value is the changed-since-backup flag; notice 7 asks the
// agent's value hook without a place for the answer, which clears the flag,
// and the changed value sends a heartbeat at the next tick.
TEST_F(Beats, ValueNoticeClearsTheChangedFlag) {
    g_fake_backup_flag = 1;
    auto h = beat();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->value, 1);
    EXPECT_TRUE(exchange(Msg{10, 0, 0, 0, 0, {7}}).empty());
    EXPECT_EQ(g_fake_backup_flag, 0);
    EXPECT_EQ(ks_zid_modules_tick(lp.c), 0);
    auto out = lp.drain();
    ASSERT_EQ(out.size(), 1u);
    auto again = keystead::parse_heartbeat(sltest::to_peer(out[0]));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->value, 0);
}

// Notice 4 (module flags): the module's heartbeat hook is asked once; its
// answer sends the heartbeat at the next tick (positive), keeps it waiting
// (0) or drops it (negative). The flags byte is the module's (modules 1 and
// 2) or the top byte of the link flags (module 0).
TEST_F(Beats, ModuleFlagsNotice) {
    static int hook_calls;
    ops.heartbeat_hook = [](ks_zid_module*, const ks_agent_ops*) {
        hook_calls++;
        return g_result;
    };
    ks_zid_module* m1 = ks_zid_register_module(0x9001, 0xf2, "dev-2", &ops, nullptr, lp.c, nullptr);
    ASSERT_TRUE(m1);
    m1->state = KS_MOD_ACCEPTED;
    m1->up = true;
    Msg first_block = piece(3, 2, block(1, "NONE"), 9);
    first_block.module = 1;
    EXPECT_EQ(exchange(first_block).size(), 2u);
    const struct {
        int answer;
        uint8_t beat_after;
        bool sent;
    } rows[] = {{1, KS_BEAT_HOOK_DONE, true}, {0, KS_BEAT_HOOK_RUNNING, false}, {-1, KS_BEAT_NONE, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.answer);
        g_result = row.answer;
        hook_calls = 0;
        m1->heartbeat = KS_BEAT_NONE;
        EXPECT_TRUE(exchange(Msg{10, 0, 0, 1, 0, {4}}).empty());
        EXPECT_EQ(hook_calls, 1);
        EXPECT_EQ(m1->heartbeat, row.beat_after);
        EXPECT_EQ(ks_zid_modules_tick(lp.c), 0);
        bool sent = false;
        for (const Msg& m : lp.drain()) sent = sent || (m.op == 8 && m.module == 1 && m.payload.at(0) == 1);
        EXPECT_EQ(sent, row.sent);
        EXPECT_EQ(hook_calls, 1) << "the tick asks no hook while one is waiting or done";
    }
    ks_link()->link_flags = 0x21;
    const struct {
        uint8_t module;
        Bytes notice;
        uint8_t module_flag;
        uint32_t link_flags;
    } flags[] = {
        {1, {4, 0x5a}, 0x5a, 0x21},
        {0, {4, 0xa5}, 0x5a, 0xa5000021},
        {1, {4}, 0x5a, 0xa5000021},
    };
    for (const auto& row : flags) {
        exchange(Msg{10, 0, 0, row.module, 0, row.notice});
        EXPECT_EQ(m1->module_flag, row.module_flag);
        EXPECT_EQ(ks_link()->link_flags, row.link_flags);
    }
}

// Notice 5/2: the cookie (length byte, then the bytes) goes to the agent's
// cookie hook when it fits the agent's largest; a refusal, a cookie too long
// or cut short, or an agent without the hook logs "Invalid KS cookie".
TEST_F(Beats, CookieNotice) {
    static const ks_agent_desc desc{0, 8};
    ops.desc = &desc;
    ops.cookie = [](ks_zid_module*, const uint8_t* cookie, size_t len, ks_conn*) {
        g_hooks.cookie.assign(reinterpret_cast<const char*>(cookie), len);
        g_hooks.cookie_calls++;
        return g_result;
    };
    const struct {
        Bytes notice;
        int answer;
        bool hook;
        const char* cookie;
        bool invalid;
    } rows[] = {
        {{5, 2, 3, 'a', 'b', 'c'}, 0, true, "abc", false},
        {{5, 2, 8, '1', '2', '3', '4', '5', '6', '7', '8'}, 0, true, "12345678", false},
        {{5, 2, 3, 'a', 'b', 'c'}, 1, true, "abc", true},
        {{5, 2, 9, '1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0, true, "", true},
        {{5, 2, 5, 'a', 'b'}, 0, true, "", true},
        {{5, 2, 3, 'a', 'b', 'c'}, 0, false, "", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.notice));
        ramlog_clear_all();
        g_hooks = hooks_seen{};
        g_result = row.answer;
        m0->ops = row.hook ? &ops : &ks_device_agent_ops;
        EXPECT_TRUE(exchange(Msg{10, 0, 0, 0, 0, row.notice}).empty());
        EXPECT_EQ(g_hooks.cookie, row.cookie);
        EXPECT_EQ(g_hooks.cookie_calls, row.cookie[0] ? 1 : 0);
        EXPECT_EQ(logged("Invalid KS cookie"), row.invalid);
    }
    m0->ops = &ops;
}

// A channel open in UI mode 2: the provider's open hook gets the flags byte
// [1] and the 16-bit value [2..3] (both 0 in a shorter payload). An accepted
// open is answered with its value, a pending one (13) not at all, a refused
// one by the header with 1 (4), 3 (6) or 2 (others).
TEST_F(Beats, ChannelOpenInUiModeTwo) {
    pv.open_mode2 = [](ks_zid_module*, int flags, int value, int* slot, int* out) {
        g_hooks.open_flags = flags;
        g_hooks.open_value = value;
        *slot = 4;
        *out = 0x77;
        return g_result;
    };
    lp.c->ui_mode = 2;
    const struct {
        Bytes payload;
        int answer;
        int flags, value;
        bool kept;
        int reply;  // -1 none, 0 the open reply, else the refusal's status
    } rows[] = {
        {{9, 0x21, 0x34, 0x12}, 0, 0x21, 0x1234, true, 0},
        {{9, 0x21, 0x34}, 0, 0, 0, true, 0},
        {{9}, KS_PENDING, 0, 0, true, -1},
        {{9, 1, 2, 3}, KS_REFUSED, 1, 0x302, false, 1},
        {{9, 1, 2, 3}, KS_BAD_ARG, 1, 0x302, false, 3},
        {{9, 1, 2, 3}, 5, 1, 0x302, false, 2},
    };
    uint16_t id = 0x0104;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.answer);
        g_result = row.answer;
        m0->channels[4] = 0;
        auto out = exchange(Msg{2, 0, 0, 0, ++id, row.payload});
        EXPECT_EQ(g_hooks.open_flags, row.flags);
        EXPECT_EQ(g_hooks.open_value, row.value);
        EXPECT_EQ(m0->channels[4], row.kept ? id : 0);
        if (row.reply < 0) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].op, 2);
        EXPECT_EQ(out[0].channel, id);
        EXPECT_EQ(out[0].status, row.reply);
        EXPECT_EQ(out[0].flags & 1, row.reply ? 0 : 1);
        EXPECT_EQ(out[0].payload, (row.reply ? Bytes{} : Bytes{0x77, 0}));
    }
    m0->channels[4] = 0;
}

}  // namespace
