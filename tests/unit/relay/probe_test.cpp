// Latency chains, the first rate, and the bandwidth pump's answers.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "relay/probe.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/relay/relay_fixture.h"

namespace {

uint64_t g_now_ns = 0;
uint64_t fake_counter() { return g_now_ns; }

constexpr uint64_t MS = 1000000;

bytes le64(uint64_t v) {
    bytes b(8);
    for (int i = 0; i < 8; i++) b[size_t(i)] = uint8_t(v >> (8 * i));
    return b;
}

uint64_t read64(const bytes& b, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | b[at + size_t(i)];
    return v;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A complete chain as this side receives it: its own stamps (even places)
// a round trip rtt apart, the site's (odd places) on a clock of its own.
bytes chain(size_t n, uint64_t rtt_ns) {
    bytes b;
    for (size_t i = 0; i < n; i++) {
        bytes s = le64(i % 2 ? 7000000 * MS + i : 1000 * MS + (i / 2) * rtt_ns);
        b.insert(b.end(), s.begin(), s.end());
    }
    return b;
}

struct fake_tunnel {
    bool busy = true;
    uint64_t sent = 0;
    uint64_t budget = 0;
    std::vector<uint64_t> rates;
};
fake_tunnel g_tunnel;

const probe_tunnel_ops fake_tunnel_ops = {
    [](zez_state*) { return g_tunnel.sent; },
    [](zez_state*) { return g_tunnel.busy; },
    [](zez_state*, uint64_t b) { g_tunnel.budget = b; },
    [](zez_state*, uint64_t r) { g_tunnel.rates.push_back(r); },
};

class probe : public relay_test {
 protected:
    temp_dir dir;
    int results = 0;

    void SetUp() override {
        relay_test::SetUp();
        g_now_ns = 5000 * MS;
        g_tunnel = fake_tunnel{};
        z.status_dir = dir.path;
        z.relays.version = 4;
        z.probe.counter = fake_counter;
        z.probe.results_changed = [](zez_state* s) {
            static_cast<probe*>(s->tx.link.ctx)->results++;
        };
    }

    std::string file(const char* name) { return slurp(dir / name); }
};

TEST_F(probe, chains_grow_by_this_sides_counter_until_complete) {
    latency_probe(&z);
    auto out = take(ZEZ_T_PROBE);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].f.op, PROBE_START);
    EXPECT_EQ(out[0].payload, le64(g_now_ns));

    frame_in(ZEZ_T_PROBE, PROBE_START, 0, le64(7));
    out = take(ZEZ_T_PROBE);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].f.op, PROBE_ECHO);
    EXPECT_EQ(out[0].payload, le64(g_now_ns));

    for (size_t len : {0, 5, 8, 32, 40}) {
        bytes in(len, 0xab);
        frame_in(ZEZ_T_PROBE, PROBE_ECHO, 0, in);
        out = take(ZEZ_T_PROBE);
        ASSERT_EQ(out.size(), 1u) << len;
        EXPECT_EQ(out[0].payload.size(), len + 8) << len;
        EXPECT_TRUE(std::equal(in.begin(), in.end(), out[0].payload.begin())) << len;
        EXPECT_EQ(read64(out[0].payload, len), g_now_ns) << len;
    }
    EXPECT_TRUE(file("latency").empty());

    z.relays.version = 3;
    latency_probe(&z);
    EXPECT_TRUE(take().empty());
}

TEST_F(probe, a_complete_chain_is_kept_and_averaged_over_its_round_trips) {
    // The average spans the two round trips between this side's stamps at 0
    // and 32 (the site's between them are on its own clock): a 12 ms path
    // must give the middle rate.
    struct {
        uint64_t rtt_ms;
        uint64_t rate;
    } cases[] = {{5, PROBE_RATE_FAST}, {9, PROBE_RATE_FAST}, {12, PROBE_RATE_MID}, {45, PROBE_RATE_MID},
                 {60, PROBE_RATE_SLOW}};
    for (const auto& c : cases) {
        z.probe.pump_outstanding = -1;
        bytes in = chain(6, c.rtt_ms * MS);
        frame_in(ZEZ_T_PROBE, PROBE_ECHO, 0, in);
        EXPECT_TRUE(take().empty()) << c.rtt_ms;
        EXPECT_EQ(file("latency"), std::string(in.begin(), in.end())) << c.rtt_ms;
        EXPECT_EQ(z.probe.last_avg_us, c.rtt_ms * 1000) << c.rtt_ms;
        bytes bw = join({le64(c.rate), le64(0)});
        EXPECT_EQ(file("bwtest"), std::string(bw.begin(), bw.end())) << c.rtt_ms;
    }
    EXPECT_EQ(results, 5);

    // Once the first rate is set, later chains leave it alone.
    frame_in(ZEZ_T_PROBE, PROBE_ECHO, 0, chain(6, 5 * MS));
    EXPECT_EQ(z.probe.rate, PROBE_RATE_SLOW);
    // Counters that go backwards average to nothing, not to a huge figure.
    bytes back = chain(6, 5 * MS);
    std::swap_ranges(back.begin(), back.begin() + 8, back.begin() + 32);
    frame_in(ZEZ_T_PROBE, PROBE_ECHO, 0, back);
    EXPECT_EQ(z.probe.last_avg_us, 0u);
}

// The results are the user's own (0600) under any umask, and a link
// planted at the passing name is replaced, not written through.
TEST_F(probe, result_files_are_the_users_own) {
    mode_t old = umask(022);
    std::string victim = dir / "victim";
    ASSERT_EQ(symlink(victim.c_str(), (dir / "latency_").c_str()), 0);
    frame_in(ZEZ_T_PROBE, PROBE_ECHO, 0, chain(6, 12 * MS));
    umask(old);
    for (const char* name : {"latency", "bwtest"}) {
        struct stat st {};
        ASSERT_EQ(lstat((dir / name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    EXPECT_EQ(file("latency").size(), 48u);
    EXPECT_NE(access(victim.c_str(), F_OK), 0);
}

TEST_F(probe, the_pump_follows_the_tunnels_answers) {
    z.probe.tunnel = &fake_tunnel_ops;
    frame_in(ZEZ_T_PROBE, PROBE_ECHO, 0, chain(6, 12 * MS));
    ASSERT_EQ(z.probe.rate, PROBE_RATE_MID);
    probe_throughput_test(&z, '1');  // not on the tunnel: nothing changes
    EXPECT_EQ(z.probe.multiplier, 0u);
    z.state = ZEZ_LIVE;
    z.tx.on_tunnel = true;
    z.tx.tunnel = z.tx.link;
    probe_throughput_test(&z, '1');
    EXPECT_EQ(z.probe.multiplier, 1u);
    EXPECT_EQ(z.probe.rate, PROBE_RATE_SLOW);
    z.probe.rate = 1000000;

    auto pump = [&](uint64_t sent) {
        g_tunnel.sent = sent;
        bw_pump(&z);
        auto out = take(ZEZ_T_EXTENDED);
        EXPECT_EQ(out.size(), 1u);
        if (out.empty()) return bytes{};
        EXPECT_EQ(out[0].f.ext, ZEZ_T_PROBE);
        EXPECT_EQ(read64(out[0].payload, 8), sent);
        EXPECT_EQ(g_tunnel.budget, sent + 111);
        bw_pump(&z);  // one outstanding at a time
        EXPECT_TRUE(take().empty());
        return out[0].payload;
    };
    auto answer = [&](const bytes& p, uint64_t rtt_ms) {
        g_now_ns = read64(p, 0) + rtt_ms * MS;
        frame_in(ZEZ_T_PROBE, PROBE_PUMP, 0, p);
    };

    // The first answer is only a sample, and the next probe follows.
    answer(pump(100000), 100);
    auto out = take(ZEZ_T_EXTENDED);
    ASSERT_EQ(out.size(), 1u);
    // 95,000 bytes in 100 ms: 902,500 bytes a second, under the rate.
    bytes p = out[0].payload;
    p = join({bytes(p.begin(), p.begin() + 8), le64(195000)});
    answer(p, 100);
    EXPECT_EQ(z.probe.rate, 902500u);
    EXPECT_EQ(g_tunnel.rates.back(), 902500u);

    // A round trip over two seconds lowers the rate to three quarters and
    // probes again at once.
    answer(pump(300000), 2500);
    EXPECT_EQ(z.probe.rate, 902500u * 3 / 4);
    EXPECT_EQ(take(ZEZ_T_EXTENDED).size(), 1u);

    // Short answers are ignored; an idle tunnel gives no estimate.
    z.probe.pump_outstanding = 0;
    p = pump(400000);
    frame_in(ZEZ_T_PROBE, PROBE_PUMP, 0, bytes(p.begin(), p.begin() + 15));
    EXPECT_EQ(z.probe.pump_outstanding, 1);
    g_tunnel.busy = false;
    uint64_t before = z.probe.rate;
    answer(p, 1);
    EXPECT_EQ(z.probe.rate, before);
    EXPECT_TRUE(take().empty());

    // A probe that waited longer for the link than it waited to be sent: the
    // bytes between the two probes crossed the link between their answers,
    // here 2,750,000 bytes in 50 + 500 ms.
    g_tunnel.busy = true;
    answer(pump(1000000), 500);
    z.probe.rate = 10000000;
    g_now_ns += 50 * MS;
    answer(pump(3750000), 500);
    EXPECT_EQ(z.probe.rate, 4750000u);
}

}  // namespace
