// The relay driver's latency probe and its data-tunnel offer against the
// Keystead test server, in the relay tests' namespace (relay_netns_fixture.h),
// with a delay that the test sets on the namespace's loopback.
#include <signal.h>

#include <algorithm>
#include <filesystem>

#include "relay_netns_fixture.h"

namespace {

using namespace relaytest;

class TunnelNetns : public RelayNetns {
 protected:
    void TearDown() override {
        sh("tc qdisc del dev lo root 2>/dev/null");
        RelayNetns::TearDown();
    }

    // A 'T' record carrying the token.
    static Bytes token_record(uint32_t token) {
        return {8, 0, 'T', 0, uint8_t(token), uint8_t(token >> 8), uint8_t(token >> 16), uint8_t(token >> 24)};
    }

    // The session whose first message introduced a tunnel connection.
    static std::shared_ptr<Session> tunnel_session(Server& srv) {
        for (auto& s : srv.sessions())
            for (const auto& m : s->received())
                if (m.opcode == 22 && m.flags == 6) return s;
        return nullptr;
    }

    // Frames through a tunnel in one record format: the offer's bytes, the
    // switch, curl byte-identical over it, and its cut ending the driver.
    void carry(int format, uint32_t token, const char* cipher, TlsMode tls = TlsMode::tls12) {
        Scenario sc = site();
        sc.tls = tls;
        sc.site.tunnel_format = format;
        sc.site.records.insert(sc.site.records.begin(), token_record(token));
        Server& srv = serve(sc);
        Program& p = host(srv);
        live(p);
        ASSERT_NE(p.wait("Data tunnel operational!", 30s), "") << p.output();
        EXPECT_TRUE(p.seen(cipher)) << p.output();
        auto relay = relay_session(srv);
        ASSERT_TRUE(relay);
        Bytes head;
        size_t key = 0;
        for (const auto& m : relay->received())
            if (m.opcode == 22 && m.flags == 0 && m.payload.size() >= 16) {
                head.assign(m.payload.begin(), m.payload.begin() + 16);
                key = m.payload.size() - 16;
            }
        // More key material and the SHA-256 choice only when the driver's
        // own connection runs TLS 1.2.
        bool tls12 = tls == TlsMode::tls12;
        size_t want_key = tls12 ? ((token & 0x20000) ? 96 : 64) : ((token & 0x20000) ? 64 : 48);
        uint8_t flags = uint8_t(((token & 0x20000) ? 1 : 0) | (tls12 && (token & 0x40000) ? 2 : 0));
        EXPECT_EQ(key, want_key);
        EXPECT_EQ(head, (Bytes{uint8_t(tls12 ? 3 : 1), 0, 2, 0, uint8_t(token), uint8_t(token >> 8),
                               uint8_t(token >> 16), uint8_t(token >> 24), 0, 0, uint8_t(want_key + 4), 0, 1,
                               flags, 0, 0}));
        auto tunnel = tunnel_session(srv);
        ASSERT_TRUE(tunnel);

        ASSERT_EQ(sh("head -c " + std::to_string(BIG) + " /dev/urandom > " + dir_ / "big.bin"), 0);
        std::string url = std::string(" http://") + LAN + "/big.bin";
        std::string r = capture("cd " + dir_.path + " && curl -sS --max-time 300 -o got.bin" + url +
                                " && sha256sum <big.bin && sha256sum <got.bin");
        ASSERT_EQ(r.size(), 2 * 68u) << r;
        EXPECT_EQ(r.substr(0, 68), r.substr(68)) << r;
        size_t through = 0, beside = 0;
        for (const auto& m : tunnel->received()) through += m.opcode == 21 && m.flags == 2;
        for (const auto& m : relay->received()) beside += m.opcode == 2;
        EXPECT_GT(through, 0u);  // the opens went through the tunnel
        EXPECT_EQ(beside, 0u);
        // The site found nothing wrong: the driver's own agent and label on
        // its relay connection, no keep-alive on the tunnel.
        EXPECT_EQ(site_problems(srv), "");

        // Cut in the middle of a second fetch: the driver has nothing to
        // fall back to once the tunnel carries its frames, so it reports the
        // loss and ends, and the fetch stops short.
        std::string curl = capture("cd " + dir_.path + " && { curl -s --max-time 300 -o again.bin" + url +
                                   " >/dev/null 2>&1 & echo $!; }");
        pid_t fetch = atoi(curl.c_str());
        ASSERT_GT(fetch, 0) << curl;
        for (int i = 0; i < 6000 && size_of("again.bin") < BIG / 20; i++) usleep(10000);
        size_t mark = p.mark();
        tunnel->reset();
        EXPECT_NE(p.wait("Connection to remote device lost: Data tunnel lost", 30s, mark), "") << p.output();
        ended(p, mark);
        kill(fetch, SIGTERM);
        uintmax_t got = size_of("again.bin");
        EXPECT_GE(got, BIG / 20);
        EXPECT_LT(got, BIG);
    }

    static constexpr uintmax_t BIG = 100000000;

    // What the site found wrong on any connection. The hello's connection
    // flag differs between the link's and the driver's connections, which
    // one scenario does not expect at once: those lines are left out.
    static std::string site_problems(Server& srv) {
        std::string all;
        for (auto& s : srv.sessions())
            for (const std::string& p : s->problems())
                if (p.rfind("hello ", 0) != 0) all += p + "\n";
        return all;
    }

    uintmax_t size_of(const char* name) {
        std::error_code ec;
        uintmax_t n = std::filesystem::file_size(dir_ / name, ec);
        return ec ? 0 : n;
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

// 15 ms each way on the loopback between the relay host and the server (or,
// where the kernel has no netem, the server answering 30 ms late): the
// latency chain's round trips average 30 ms, which gives the middle
// first rate. The site measures the driver's chain first, then
// asks for one (op 2). The site refuses the tunnel, and is never asked again.
TEST_F(TunnelNetns, LatencyFollowsTheDelayAndARefusedTunnelIsNotAskedAgain) {
    Scenario sc = site();
    if (sh("tc qdisc add dev lo root netem delay 15ms 2>/dev/null")) sc.site.probe_delay_ms = 30;
    // A 'T' record: the token (AES-256) that lets the driver offer a tunnel.
    Bytes token = {8, 0, 'T', 0, 0x00, 0x00, 0x02, 0x00};
    sc.site.records.insert(sc.site.records.begin(), token);
    Server& srv = serve(sc);
    Program& p = host(srv);
    live(p);
    std::string line = p.wait("Avg. latency: ", 60s);
    ASSERT_NE(line, "") << p.output();
    double ms = atof(line.substr(line.find("Avg. latency: ") + 14).c_str());
    EXPECT_TRUE(p.seen("Setup data tunnel."));
    EXPECT_TRUE(p.seen("Keystead does not support data tunnels"));

    std::string chain = file("latency");
    ASSERT_EQ(chain.size(), 48u);
    // The driver's own stamps (0, 16, 32; the site's lie between them on a
    // clock of its own): every round trip waited for the delay; a loaded
    // machine may add to one.
    for (size_t i = 16; i <= 32; i += 16) EXPECT_GE(double(le64(chain, i) - le64(chain, i - 16)) / 1e6, 29.9) << i;
    // The average logged is the chain's own, and stays in the middle rate's
    // band (10 to 50 ms) whatever a loaded machine adds.
    EXPECT_NEAR(ms, double(le64(chain, 32) - le64(chain, 0)) / 2 / 1e6, 0.002) << line;
    EXPECT_GE(ms, 29.9) << line;
    EXPECT_LT(ms, 50.0) << line;
    std::string bw = file("bwtest");
    ASSERT_EQ(bw.size(), 16u);
    EXPECT_EQ(le64(bw, 0), 0x40000u);

    size_t offers = 0;
    for (auto& s : srv.sessions())
        for (const auto& m : s->received())
            if (m.opcode == 22 && m.flags == 0 && m.payload.size() >= 16 + 64) offers++;
    EXPECT_EQ(offers, 1u);
}

// The browser's throughput test runs on the tunnel only: once the tunnel
// carries the frames, 'T' turns the pump on from the slow rate.
TEST_F(TunnelNetns, TheBrowsersThroughputTestTurnsThePumpOnOverTheTunnel) {
    Scenario sc = site();
    sc.site.tunnel_format = 2;
    sc.site.records.insert(sc.site.records.begin(), token_record(0x60000));
    Server& srv = serve(sc);
    Program& p = host(srv, {"FL_HOST_THROUGHPUT_TEST=1"});
    live(p);
    ASSERT_NE(p.wait("Data tunnel operational!", 30s), "") << p.output();
    ASSERT_NE(p.wait("throughput test on", 30s), "") << p.output();
    std::string bw = file("bwtest");
    ASSERT_EQ(bw.size(), 16u);
    EXPECT_EQ(le64(bw, 8), 1u);
}

// The link from the relay host to the server carries at most the rate the
// test sets (loopback traffic towards the server's port only, so the site's
// side of the relay runs free), while a program on the host's side sends as
// fast as it can to a sink behind the relay. The browser's throughput test
// climbs from the slow first rate and then keeps to what the link carries:
// the pump keeps 95 % of what it measures, which is within 10 % of the rate.
TEST_F(TunnelNetns, TheThroughputTestSettlesOnTheRateTheLinkCarries) {
    constexpr double RATE = 40e6 / 8;  // bytes a second
    Scenario sc = site();
    sc.site.tunnel_format = 2;
    sc.site.records.insert(sc.site.records.begin(), token_record(0x11));
    Server& srv = serve(sc);
    ASSERT_EQ(sh("tc qdisc add dev lo root handle 1: htb default 2 && "
                 "tc class add dev lo parent 1: classid 1:1 htb rate 40mbit ceil 40mbit burst 256k && "
                 "tc class add dev lo parent 1: classid 1:2 htb rate 100gbit && "
                 "tc filter add dev lo parent 1: protocol ip u32 match ip dport " + std::to_string(srv.port(1)) +
                 " 0xffff flowid 1:1 2>/dev/null"),
              0);
    devices_.push_back(std::make_unique<Program>(std::vector<std::string>{
        "/usr/bin/python3", "-c",
        "import socket,threading\nl=socket.create_server(('127.0.0.1'," + std::to_string(DEAD_PORT) +
            "))\ndef eat(c):\n while c.recv(1<<20): pass\nwhile True:\n c,a=l.accept()\n "
            "threading.Thread(target=eat,args=(c,),daemon=True).start()"}));
    Program& p = host(srv, {"FL_HOST_THROUGHPUT_TEST=1"});
    live(p);
    ASSERT_NE(p.wait("Data tunnel operational!", 30s), "") << p.output();
    // A greedy sender (not paced by its congestion control), of 512 MB at
    // most, should the relay host hold what it reads.
    devices_.push_back(std::make_unique<Program>(std::vector<std::string>{
        "/usr/bin/python3", "-c",
        std::string("import socket,time\ns=socket.socket()\n"
                    "s.setsockopt(socket.IPPROTO_TCP,socket.TCP_CONGESTION,b'cubic')\ns.connect(('") +
            LAN + "',82))\nb=bytes(1<<16)\nfor i in range(8192): s.sendall(b)\ntime.sleep(3600)"}));
    ASSERT_NE(p.wait("throughput test on", 30s), "") << p.output();
    // Every estimate goes to "bwtest"; the last of twenty have settled. A
    // sanitizer build's relay host may feed the tunnel slowly for a while,
    // and the pump waits for a busy tunnel to go on.
    std::vector<uint64_t> rates;
    for (auto until = Clock::now() + 240s; Clock::now() < until && rates.size() < 20; usleep(20000)) {
        std::string bw = file("bwtest");
        if (bw.size() == 16 && (rates.empty() || le64(bw, 0) != rates.back())) rates.push_back(le64(bw, 0));
    }
    ASSERT_EQ(rates.size(), 20u) << p.output();
    // The settled estimates sit within 10 % of the rate; one of them may dip
    // further when the host fed the tunnel late in its interval (seen at
    // 10.3 % in the sanitizer build), never by a fifth.
    std::vector<uint64_t> settled(rates.begin() + 12, rates.end());
    for (size_t i = 0; i < settled.size(); i++) EXPECT_NEAR(double(settled[i]), RATE, RATE / 5) << i + 12;
    std::nth_element(settled.begin(), settled.begin() + settled.size() / 2, settled.end());
    EXPECT_NEAR(double(settled[settled.size() / 2]), RATE, RATE / 10);
}

TEST_F(TunnelNetns, FramesCrossATunnelOfTls12RecordsAndItsCutEndsTheDriver) {
    carry(2, 0x60000, "Data Tunnel cipher: TLS1.2 AES256/SHA256");
}

// The handshake gave TLS 1.0 (the link's own records), yet the site asks
// for TLS 1.2 records in the tunnel.
TEST_F(TunnelNetns, FramesCrossATunnelOfTls12RecordsOverAConnectionInTheTls10Mode) {
    carry(2, 0x20000, "Data Tunnel cipher: TLS1.2 AES256/SHA", TlsMode::tls10);
}

// Once the tunnel carries the frames, keep-alives on the driver's server
// connection show it alive; when the server stops answering them the driver
// ends, though the tunnel still brings the site's frames.
TEST_F(TunnelNetns, ASilentServerConnectionEndsTheDriverAfterTheSwitch) {
    Scenario sc = site();
    sc.site.tunnel_format = 0;
    sc.site.liveness_seconds = 10;
    sc.site.records.insert(sc.site.records.begin(), token_record(0x11));
    Server& srv = serve(sc);
    Program& p = host(srv);
    live(p);
    ASSERT_NE(p.wait("Data tunnel operational!", 30s), "") << p.output();
    auto relay = relay_session(srv);
    ASSERT_TRUE(relay);
    for (int i = 0; i < 400 && relay->relay_keepalives() < 2; i++) usleep(100000);
    ASSERT_GE(relay->relay_keepalives(), 2u) << p.output();
    size_t mark = p.mark();
    relay->set_relay_keepalive_silent(true);
    auto silent = Clock::now();
    EXPECT_NE(p.wait("Connection to remote device lost: Data tunnel lost", 90s, mark), "") << p.output();
    // Twelve ticks after the last answer: about 60 s from here.
    std::printf("data tunnel lost %.1f s after the site stopped answering keep-alives\n",
                std::chrono::duration<double>(Clock::now() - silent).count());
    EXPECT_FALSE(p.seen("Connection keep-alive timeout", mark));
    ended(p, mark);
    EXPECT_EQ(site_problems(srv), "");
}

TEST_F(TunnelNetns, FramesCrossATunnelOfTheLinksOwnRecordsAndItsCutEndsTheDriver) {
    carry(0, 0x11, "Data Tunnel cipher: TLS1.0 AES128/SHA");
}

}  // namespace
