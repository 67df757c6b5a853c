// The relay driver's latency probe and its data-tunnel offer against the
// Keystead test server, in the relay tests' namespace (relay_netns_fixture.h),
// with a delay that the test sets on the namespace's loopback.
#include "relay_netns_fixture.h"

namespace {

using namespace relaytest;

class TunnelNetns : public RelayNetns {
 protected:
    void TearDown() override {
        sh("tc qdisc del dev lo root 2>/dev/null");
        RelayNetns::TearDown();
    }

    std::string file(const char* name) {
        std::ifstream in(dir_ / name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

uint64_t le64(const std::string& s, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | uint8_t(s[at + size_t(i)]);
    return v;
}

// 6 ms each way on the loopback between the relay host and the server (or,
// where the kernel has no netem, the server answering 12 ms late): the
// latency chain's five round trips average 12 ms, which gives the middle
// first rate. The site refuses the tunnel, and is never asked again.
TEST_F(TunnelNetns, LatencyFollowsTheDelayAndARefusedTunnelIsNotAskedAgain) {
    Scenario sc = site();
    if (sh("tc qdisc add dev lo root netem delay 6ms 2>/dev/null")) sc.site.probe_delay_ms = 12;
    // A 'T' record: the token (AES-256) that lets the driver offer a tunnel.
    Bytes token = {8, 0, 'T', 0, 0x00, 0x00, 0x02, 0x00};
    sc.site.records.insert(sc.site.records.begin(), token);
    Server& srv = serve(sc);
    Program& p = host(srv);
    live(p);
    std::string line = p.wait("Avg. latency: ", 60s);
    ASSERT_NE(line, "") << p.output();
    double ms = atof(line.substr(line.find("Avg. latency: ") + 14).c_str());
    EXPECT_NEAR(ms, 12.0, 1.2) << line;
    EXPECT_TRUE(p.seen("Setup data tunnel."));
    EXPECT_TRUE(p.seen("Keystead does not support data tunnels"));

    std::string chain = file("latency");
    ASSERT_EQ(chain.size(), 48u);
    for (size_t i = 8; i < 48; i += 8) {
        double step = double(le64(chain, i) - le64(chain, i - 8)) / 1e6;
        EXPECT_NEAR(step, 12.0, 1.2) << i;
    }
    std::string bw = file("bwtest");
    ASSERT_EQ(bw.size(), 16u);
    EXPECT_EQ(le64(bw, 0), 0x40000u);

    size_t offers = 0;
    for (auto& s : srv.sessions())
        for (const auto& m : s->received())
            if (m.opcode == 22 && m.flags == 0 && m.payload.size() >= 16 + 64) offers++;
    EXPECT_EQ(offers, 1u);
}

}  // namespace
