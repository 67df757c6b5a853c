// The relay engine end to end, in a network namespace the test process
// enters (relay_netns_fixture.h).
#include "relay_netns_fixture.h"

namespace {

using namespace relaytest;

TEST_F(RelayNetns, TrafficCrossesTheRelaysAndTheStopFrameEndsTheDriver) {
    Server& srv = serve(site());
    Program& p = host(srv);
    live(p);
    EXPECT_NE(capture("ip route").find("10.127.128.140 via 10.127.128.129 dev fltap0"), std::string::npos)
        << capture("ip route");
    EXPECT_TRUE(p.seen("alias + 10.127.128.140"));

    ASSERT_EQ(sh("head -c 10000000 /dev/urandom > " + dir_ / "big.bin"), 0);
    std::string r = capture("cd " + dir_.path + " && curl -sS --max-time 120 -o got.bin http://" + std::string(LAN) +
                            "/big.bin && cmp big.bin got.bin && echo SAME");
    EXPECT_NE(r.find("SAME"), std::string::npos) << r;

    // A refused open and a port outside every relay fail at once.
    for (const char* port : {"82", "81"}) {
        auto t0 = Clock::now();
        EXPECT_NE(sh("curl -s -o /dev/null --max-time 10 http://" + std::string(LAN) + ":" + port + "/"), 0) << port;
        EXPECT_LT(Clock::now() - t0, 3s) << port;
    }

    r = capture("python3 -c \"import socket\ns=socket.socket(2,2)\ns.settimeout(5)\n"
                "s.sendto(b'x'*10000,('" + std::string(LAN) + "',7))\nprint('GOT',len(s.recv(65535)))\"");
    EXPECT_NE(r.find("GOT 5000"), std::string::npos) << r;

    EXPECT_NE(capture("ip route").find("10.127.129.0/24 via 10.127.128.129 dev fltap0"), std::string::npos);
    r = capture("ping -c 2 -i 0.3 -W 3 10.127.129.5");
    EXPECT_NE(r.find("ttl=61"), std::string::npos) << r;

    size_t mark = p.mark();
    auto s = relay_session(srv);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->send_frame(9, 1, 0));
    EXPECT_NE(p.wait("Disconnected by Administrator", 10s, mark), "");
    ended(p, mark);
    std::ifstream code(dir_ / "sagdisc.code");
    std::string text((std::istreambuf_iterator<char>(code)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "1\n");
}

TEST_F(RelayNetns, ARefusedSessionEndsTheDriverWithItsReason) {
    Scenario sc = site();
    sc.site.session_status = 3;
    Server& srv = serve(sc);
    Program& p = host(srv);
    EXPECT_NE(p.wait("activation report 9", 30s), "") << p.output();
    EXPECT_NE(p.wait("session event 7: relay driver ended", 20s), "");
    EXPECT_EQ(capture("ip route").find("10.127.128.140"), std::string::npos);
}

TEST_F(RelayNetns, AnAnswerForAnotherDeviceStartsNoDriver) {
    Scenario sc = site();
    sc.site.foreign_id = true;
    Server& srv = serve(sc);
    Program& p = host(srv);
    EXPECT_NE(p.wait("activation report 5", 30s), "") << p.output();
    EXPECT_FALSE(p.seen("Started ZEZ driver"));
}

TEST_F(RelayNetns, SilenceEndsTheDriver) {
    Scenario sc = site();
    sc.site.liveness_seconds = 0;
    Server& srv = serve(sc);
    Program& p = host(srv, {"FL_RELAY_SILENCE=10"});
    live(p);
    size_t mark = p.mark();
    EXPECT_NE(p.wait("Connection to remote device lost: Connection keep-alive timeout", 30s, mark), "");
    ended(p, mark);
}

TEST_F(RelayNetns, ManyConnectionsAtOnceAndOpenCloseCyclesLeakNothing) {
    Server& srv = serve(site(300));
    Program& p = host(srv);
    live(p);
    ASSERT_EQ(sh("head -c 100000 /dev/urandom > " + dir_ / "small.bin"), 0);
    std::string url = "http://" + std::string(LAN) + "/small.bin";
    // 256 at once: the driver and its server connection stay alive.
    std::string r = capture("cd " + dir_.path + " && seq 256 | xargs -P 256 -I{} curl -s --max-time 60 -o /dev/null "
                            "-w '%{http_code} %{exitcode}\\n' " + url + " | sort | uniq -c");
    EXPECT_NE(r.find("256 200 0"), std::string::npos) << r;
    EXPECT_FALSE(p.seen("relay driver ended"));

    // This test's own host: other tests may run relay_host at the same time.
    pid_t pid = p.pid();
    ASSERT_GT(pid, 0);
    // Swept channels go within two ticks; a slow machine gets longer.
    auto settled = [&](int limit) {
        int n = open_fds(pid);
        for (int i = 0; i < 60 && n > limit; i++, n = open_fds(pid)) usleep(1000000);
        return n;
    };
    usleep(12000000);
    int before = open_fds(pid);
    r = capture("for i in $(seq 500); do curl -s --max-time 10 -o /dev/null -w '%{http_code}\\n' " + url +
                "; done | sort | uniq -c");
    EXPECT_NE(r.find("500 200"), std::string::npos) << r;
    EXPECT_LE(settled(before), before) << p.output();
}

}  // namespace
