// The relay engine end to end, in a network namespace the test process
// enters (relay_netns_fixture.h).
#include "relay_netns_fixture.h"

#include <poll.h>

#include <algorithm>
#include "tests/support/read_file.h"

namespace {

using namespace relaytest;

TEST_F(RelayNetns, TrafficCrossesTheRelaysAndTheStopFrameEndsTheDriver) {
    Scenario sc = site();
    // The routed subnet's router, and an address where nobody answers.
    sc.site.router = addr("10.127.129.1");
    sc.site.absent_hosts = {addr("10.127.129.66")};
    Server& srv = serve(sc);
    Program& p = host(srv);
    live(p);
    // The browser's commands reach the driver and its answers come back.
    EXPECT_NE(p.wait("driver answer C: 1", 30s), "") << p.output();
    EXPECT_NE(p.wait("driver answer D: site.hall :: plc-7", 5s), "") << p.output();
    EXPECT_NE(capture("ip route").find("10.127.128.140 via 10.127.128.129 dev fltap0"), std::string::npos)
        << capture("ip route");
    EXPECT_TRUE(p.seen("alias + 10.127.128.140"));

    // The relay's address is the stack's alias: it answers ARP itself.
    if (!sh("command -v arping >/dev/null")) {
        EXPECT_EQ(sh("arping -c 1 -w 5 -I fltap0 " + std::string(LAN) + " >/dev/null"), 0);
    }

    ASSERT_EQ(sh("head -c 100000000 /dev/urandom > " + dir_ / "big.bin"), 0);
    std::string r = capture("cd " + dir_.path + " && curl -sS --max-time 300 -o got.bin http://" + std::string(LAN) +
                            "/big.bin && sha256sum big.bin got.bin | awk '{print $1}' | uniq | wc -l");
    EXPECT_EQ(r, "1\n") << "the 100 MB file differs: " << r;

    // A program that stops reading holds back only its own connection: the
    // driver goes on serving the others while the site keeps sending.
    ASSERT_EQ(sh("echo small > " + dir_ / "small.txt"), 0);
    r = capture("cd " + dir_.path + " && python3 -c \"import socket,subprocess,time\n"
                "s=socket.create_connection(('" + std::string(LAN) + "',80))\n"
                "s.sendall(b'GET /big.bin HTTP/1.0\\r\\n\\r\\n')\ntime.sleep(3)\n"
                "print('curl', subprocess.call(['curl','-sS','--max-time','20','-o','small.got','http://" +
                std::string(LAN) + "/small.txt']))\ns.close()\"");
    EXPECT_EQ(r, "curl 0\n") << r;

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
    // The stack answers its aliases itself; a routed subnet's pings go to the
    // site, whose answer carries its own TTL; the errors of the site's router
    // reach the pinger as its own; the subnet's directed broadcast goes as a
    // broadcast, which its hosts (the router) answer from their own address.
    const struct {
        const char* args;
        const char* seen;
    } pings[] = {{LAN, "ttl=255"},
                 {"10.127.129.5", "ttl=61"},
                 {"10.127.129.66", "From 10.127.129.1 icmp_seq=1 Destination Host Unreachable"},
                 {"-t 1 10.127.129.5", "From 10.127.129.1 icmp_seq=1 Time to live exceeded"},
                 {"-b 10.127.129.255", "bytes from 10.127.129.1: icmp_seq=1 ttl=61"}};
    for (const auto& c : pings) {
        r = capture(std::string("ping -c 2 -i 0.3 -W 3 ") + c.args);
        EXPECT_NE(r.find(c.seen), std::string::npos) << c.args << ": " << r;
    }

    size_t mark = p.mark();
    stop_frame(srv, p, "Disconnected by Administrator", mark);
    if (!sh("command -v arping >/dev/null")) {
        EXPECT_NE(sh("arping -c 1 -w 2 -I fltap0 " + std::string(LAN) + " >/dev/null"), 0) << "the alias stayed";
    }
}

// The TAP going away leaves the driver on its server connection with the
// adapter error set (the kernel takes the TAP's routes along); the stop frame
// then ends it with that error logged.
TEST_F(RelayNetns, TheTapVanishingIsLoggedWhenTheDriverEnds) {
    Server& srv = serve(site());
    Program& p = host(srv);
    live(p);
    size_t mark = p.mark();
    ASSERT_EQ(sh("ip link del fltap0"), 0);
    EXPECT_NE(p.wait("error opening tap device", 20s, mark), "") << p.output();
    EXPECT_EQ(capture("ip route").find("10.127.128.140"), std::string::npos);
    EXPECT_FALSE(p.seen("relay driver ended", mark));
    stop_frame(srv, p, "Fernlock Service or Adapter Error - Disconnect may be incomplete", mark);
}

// A server relay: the site asks for a connection to a server on the PC,
// which sees it come from the relay's source address, a stack alias while
// the driver runs.
TEST_F(RelayNetns, AServerRelayDeliversAConnectionFromTheSiteToALocalServer) {
    Scenario sc = site();
    RelayRecordSpec server = server_relay(4, 0x2001, "192.168.1.51", "10.127.128.151");
    server.ranges = {{9100, 9100}};
    sc.site.records.push_back(relay_list_record(server));
    Server& srv = serve(sc);
    ASSERT_EQ(sh("echo served by the PC > " + dir_ / "served.txt"), 0);
    devices_.push_back(std::make_unique<Program>(std::vector<std::string>{
        "/usr/bin/python3", "-m", "http.server", "9100", "--bind", "10.127.128.130", "-d", dir_.path}));
    // A loaded machine may start python after the site's request would come:
    // the PC would then refuse the relayed connection.
    auto until = Clock::now() + 60s;
    while (capture("ss -Hltn 'sport = :9100'").empty() && Clock::now() < until) usleep(50000);
    ASSERT_NE(capture("ss -Hltn 'sport = :9100'"), "") << devices_.back()->output();
    Program& p = host(srv);
    live(p);
    // The stack learns the PC's MAC from what the PC sends it (a DHCP lease
    // in real life); here a ping of the gateway does.
    ASSERT_EQ(sh("ping -c 1 -W 3 10.127.128.129 >/dev/null"), 0);
    auto s = relay_session(srv);
    ASSERT_TRUE(s);
    // Request id, relay id, destination 10.127.128.130:9100, source 10.127.128.151:40000.
    const Bytes request = {'R', 'Q', '0', '1', 0x01, 0x20, 0, 0, 8, 1, 0x23, 0x8c, 10, 127, 128, 130,
                           8,   1,   0x9c, 0x40, 10, 127, 128, 151};
    ASSERT_TRUE(s->send_frame(12, 0, 0, request));
    auto answer = s->wait_message([](const Message& m) { return m.opcode == 12; }, 20s);
    ASSERT_TRUE(answer) << p.output();
    EXPECT_EQ(answer->status, 0);
    EXPECT_EQ(answer->payload, Bytes(request.begin(), request.begin() + 4));
    const std::string get = "GET /served.txt HTTP/1.0\r\n\r\n";
    ASSERT_TRUE(s->send_frame(0, 0, answer->channel, Bytes(get.begin(), get.end())));
    std::string got;
    for (int i = 0; i < 400 && got.find("served by the PC") == std::string::npos; i++) {
        usleep(50000);
        Bytes d = s->relay_server_data(answer->channel);
        got.assign(d.begin(), d.end());
    }
    EXPECT_NE(got.find(" 200 "), std::string::npos) << got;
    EXPECT_NE(got.find("served by the PC"), std::string::npos) << got;
    // http.server logs a request after answering it.
    EXPECT_NE(devices_.back()->wait("10.127.128.151", 10s), "") << devices_.back()->output();
    EXPECT_TRUE(p.seen("Add IP Alias 10.127.128.151"));
}

int udp_socket(const char* bind_to, uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = addr(bind_to);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << bind_to << ":" << port;
    return fd;
}

// Datagrams outside the slots: a server UDP relay's datagram from the site
// reaches the PC from the relay's address, to the PC or as a broadcast; a
// broadcast from the PC reaches the site only on a broadcast relay's ports.
TEST_F(RelayNetns, ServerUdpRelaysAndBroadcastRelays) {
    Scenario sc = site();
    RelayRecordSpec server = server_relay(5, 0x2005, "192.168.1.52", "10.127.128.152", true);
    RelayRecordSpec bc;
    bc.key = 6;
    bc.id = 0x1006;
    bc.udp = true;
    bc.flags = 0x100;
    bc.given = addr("192.168.1.60");
    bc.lan = addr("10.127.128.142");
    bc.ranges = {{47808, 47808}};
    sc.site.records.push_back(relay_list_record(server));
    sc.site.records.push_back(relay_list_record(bc));
    Server& srv = serve(sc);
    Program& p = host(srv);
    live(p);
    EXPECT_NE(p.wait("route + 255.255.255.255/32", 5s), "") << p.output();
    ASSERT_EQ(sh("ping -c 1 -W 3 10.127.128.129 >/dev/null"), 0);
    auto s = relay_session(srv);
    ASSERT_TRUE(s);

    const struct {
        uint8_t flags;
        uint16_t port;
        const char* bind_to;
    } to_pc[] = {{0x00, 9200, "10.127.128.130"}, {0x05, 9201, "0.0.0.0"}};
    for (const auto& c : to_pc) {
        int fd = udp_socket(c.bind_to, c.port);
        // Byte 0, flags, length, relay id, data, source 192.168.1.99:40000,
        // destination 10.1.1.1:port.
        const Bytes frame = {0, c.flags, 5, 0, 0x05, 0x20, 0, 0, 'h', 'e', 'l', 'l', 'o', 8, 1, 0x9c, 0x40,
                             192, 168, 1, 99, 8, 1, uint8_t(c.port >> 8), uint8_t(c.port), 10, 1, 1, 1};
        ASSERT_TRUE(s->send_frame(4, 0, 0, frame));
        pollfd pf{fd, POLLIN, 0};
        EXPECT_EQ(poll(&pf, 1, 20000), 1) << int(c.flags) << "\n" << p.output();
        char buf[64];
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
        EXPECT_EQ(std::string(buf, size_t(std::max<ssize_t>(n, 0))), "hello") << int(c.flags);
        EXPECT_EQ(from.sin_addr.s_addr, addr("10.127.128.152"));
        EXPECT_EQ(ntohs(from.sin_port), 40000);
        close(fd);
    }

    // The uncovered port goes first: had it passed, its slot would open first.
    int fd = udp_socket("10.127.128.130", 0);
    for (uint16_t port : {47809, 47808}) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = INADDR_BROADCAST;
        EXPECT_EQ(sendto(fd, "who", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 3) << errno;
    }
    close(fd);
    auto open = s->wait_message([](const Message& m) { return m.opcode == 6; }, 20s);
    ASSERT_TRUE(open) << p.output();
    ASSERT_EQ(open->payload.size(), 12u);
    EXPECT_EQ(open->payload[6] << 8 | open->payload[7], 47808);
    auto datagram = s->wait_message([](const Message& m) { return m.opcode == 4; }, 20s);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->status, 0x80);
    EXPECT_FALSE(p.seen("No relay for datagram target 255.255.255.255:47809"));

    size_t mark = p.mark();
    stop_frame(srv, p, "Disconnected by Administrator", mark);
    EXPECT_TRUE(p.seen("route - 255.255.255.255/32", mark));
    EXPECT_EQ(capture("ip route").find("255.255.255.255"), std::string::npos) << capture("ip route");
}


// The activation ends before its relays are live: the browser session hears
// of it once, with the code (and texts) the site gave, and the driver ends.
static void reported_once(Program& p, const std::string& report) {
    EXPECT_NE(p.wait(report, 30s), "") << p.output();
    EXPECT_NE(p.wait("session event 7: relay driver ended", 20s), "");
    std::string out = p.output();
    EXPECT_EQ(count_of(out, "session event 5: activation report"), 1u) << out;
    EXPECT_EQ(count_of(out, "Fernlock Activate:"), 1u) << out;
    EXPECT_EQ(capture("ip route").find("10.127.128.140"), std::string::npos);
}

TEST_F(RelayNetns, ARefusedSessionEndsTheDriverWithItsReason) {
    Scenario sc = site();
    sc.site.session_status = 3;
    Server& srv = serve(sc);
    Program& p = host(srv);
    reported_once(p, "activation report 9 [session refused] [by the site]");
    // The reason of a refused relay list: no list will come.
    EXPECT_TRUE(p.seen("TERMINATE 2 (1)")) << p.output();
}

// The site answers the session with a frame in place of the relay list.
static Scenario list_refused(Scenario sc, uint8_t type, uint8_t op) {
    sc.site.list_refusal_type = type;
    sc.site.list_refusal_op = op;
    return sc;
}

TEST_F(RelayNetns, ARelayListErrorIsReportedOnce) {
    reported_once(host(serve(list_refused(site(), 8, 5))), "activation report 7");
}

TEST_F(RelayNetns, TheSitesStopNoticeIsReportedOnce) {
    reported_once(host(serve(list_refused(site(), 13, 3))), "activation report 9");
}

// The service that sets the relays' routes is down: the relays cannot be
// set up, and the browser session is told it is the service.
TEST_F(RelayNetns, AServiceFailureIsReportedAsSuch) {
    Server& srv = serve(site());
    Program& p = host(srv, {"FL_HOST_SERVICE_DOWN=1"});
    EXPECT_NE(p.wait("Fernlock Service or Adapter Error - Connection setup may be incomplete", 30s), "") << p.output();
    reported_once(p, "activation report 27");
}

// Each driver's relay connection carries its own number: a browser that
// connects again gets the next.
TEST_F(RelayNetns, EachDriversConnectionCarriesItsNumber) {
    Server& srv = serve(site());
    Program& p = host(srv, {"FL_HOST_REACTIVATE=1"});
    live(p);
    EXPECT_TRUE(p.seen("Fernlock connection #1: ")) << p.output();
    auto s = relay_session(srv);
    ASSERT_TRUE(s);
    size_t mark = p.mark();
    ASSERT_TRUE(s->send_frame(9, 1, 0));
    EXPECT_NE(p.wait("Fernlock connection #2: ", 30s, mark), "") << p.output();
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
    Scenario sc = site(300);
    // The site answers the burst's opens only once 256 have come, so every
    // connection is half-open in the stack at the same time.
    sc.site.hold_opens = 256;
    Server& srv = serve(sc);
    Program& p = host(srv);
    live(p);
    const int idle = open_fds(p.pid());
    ASSERT_EQ(sh("head -c 100000 /dev/urandom > " + dir_ / "small.bin"), 0);
    std::string url = "http://" + std::string(LAN) + "/small.bin";
    // 256 at once: the driver and its server connection stay alive.
    std::string r = capture("cd " + dir_.path + " && seq 256 | xargs -P 256 -I{} curl -s --max-time 60 -o /dev/null "
                            "-w '%{http_code} %{exitcode}\\n' " + url + " | sort | uniq -c");
    EXPECT_NE(r.find("256 200 0"), std::string::npos) << r;
    EXPECT_FALSE(p.seen("relay driver ended"));
    // None of them was dropped while half-open: every channel the site
    // opened carried its request. (On a slow machine an open the site held
    // past two ticks is closed and the PC's next SYN opens it again; that
    // channel was never opened at the site.)
    auto s = relay_session(srv);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->relay_silent_closes(), 0u);

    // This test's own host: other tests may run relay_host at the same time.
    pid_t pid = p.pid();
    ASSERT_GT(pid, 0);
    // Swept channels go within two ticks; a slow machine gets longer.
    auto settled = [&](int limit) {
        int n = open_fds(pid);
        for (int i = 0; i < 60 && n > limit; i++, n = open_fds(pid)) usleep(1000000);
        return n;
    };
    // The burst's channels are swept within two ticks: waited for, up to
    // where the driver stood before the burst.
    for (auto until = Clock::now() + 30s; Clock::now() < until && open_fds(pid) > idle;) usleep(50000);
    int before = open_fds(pid);
    // The test server runs in this process: the channels its device ended go too.
    int server_before = open_fds(getpid());
    r = capture("for i in $(seq 500); do curl -s --max-time 10 -o /dev/null -w '%{http_code}\\n' " + url +
                "; done | sort | uniq -c");
    EXPECT_NE(r.find("500 200"), std::string::npos) << r;
    EXPECT_LE(settled(before), before) << p.output();
    EXPECT_LE(open_fds(getpid()), server_before + 2);
}

}  // namespace

namespace {

using namespace relaytest;

// The link's heartbeat tells the server of the driver at once: its user= and
// device= lines come with the relays going live and leave with the driver's
// end, each without waiting for the link's next tick.
TEST_F(RelayNetns, TheLinksHeartbeatFollowsTheDriverAtOnce) {
    // Heartbeats follow command blocks: the server reads once, as soon as
    // the link has logged in (before any activation).
    Scenario sc = site();
    sc.after_login.insert(sc.after_login.begin(), "read=SYSLOG");
    Server& srv = serve(sc);
    Program& p = host(srv);
    auto link = srv.wait_authorised(20s);
    ASSERT_TRUE(link);
    auto beat_with = [&](bool lines) {
        return link->wait_message(
            [&](const Message& m) {
                auto h = parse_heartbeat(m);
                return h && (h->info.find("user=") != std::string::npos) == lines;
            },
            // Well under the link's 10-s tick, so a heartbeat that waited
            // for the tick does not pass.
            5s);
    };
    live(p);
    auto on = beat_with(true);
    ASSERT_TRUE(on) << p.output();
    EXPECT_NE(parse_heartbeat(*on)->info.find("device=plc-7\n"), std::string::npos) << parse_heartbeat(*on)->info;
    size_t mark = p.mark();
    stop_frame(srv, p, "Disconnected by Administrator", mark);
    EXPECT_TRUE(beat_with(false)) << p.output();
}

}  // namespace
