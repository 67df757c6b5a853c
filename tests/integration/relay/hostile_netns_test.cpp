// A hostile site against the relay engine, in a network namespace of its own
// (relay_netns_fixture.h): routes it must not have, a flood into a channel
// whose program does not read, and driver ends with connections open.
#include "relay_netns_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

using namespace relaytest;

long rss_kb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Memory figures of a sanitizer build would count what its quarantine holds
// back: keep that small (other builds ignore it).
std::string small_quarantine() {
    const char* given = getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (given && *given ? std::string(given) + ":" : "") + "quarantine_size_mb=1";
}

// The newest relay session that is live and came after `after` (an ended
// driver's session may still look live a moment after the host reconnected).
std::shared_ptr<Session> newest_live(Server& srv, Millis timeout, const Session* after = nullptr) {
    auto end = Clock::now() + timeout;
    do {
        auto all = srv.sessions();
        for (auto it = all.rbegin(); it != all.rend() && it->get() != after; ++it)
            if ((*it)->relay_live()) return *it;
        usleep(50000);
    } while (Clock::now() < end);
    return nullptr;
}

// A local program with n relayed downloads open: it says "open" once each has
// brought bytes, then reads on at about 1.6 MB/s a connection until each ends.
// With read_nothing it sends its requests and never reads.
std::vector<std::string> downloads(const std::string& url_path, int n, bool read_nothing) {
    std::string py = "import socket,time,sys\n"
                     "cs=[socket.create_connection(('" + std::string(LAN) + "',80)) for i in range(" +
                     std::to_string(n) + ")]\n"
                     "[c.sendall(b'GET " + url_path + " HTTP/1.0\\r\\n\\r\\n') for c in cs]\n"
                     "if " + (read_nothing ? "True" : "False") + ":\n print('open',flush=True)\n time.sleep(600)\n"
                     "[c.recv(65536) for c in cs]\n"
                     "print('open',flush=True)\n"
                     "while cs:\n"
                     " for c in list(cs):\n"
                     "  try:\n   d=c.recv(16384)\n  except OSError:\n   d=b''\n"
                     "  if not d: cs.remove(c)\n"
                     " time.sleep(0.01)\n";
    return {"/usr/bin/python3", "-c", py};
}

// A hostile site asks for routes that would take the machine's traffic: the
// default route, a split default, blocks wider than a /8, loopback and
// multicast. Each is refused and logged; the rest of the list still works.
TEST_F(RelayNetns, RoutesOutsideThePolicyAreRefusedAndTheRestApplied) {
    Scenario sc = site();
    const struct {
        const char* net;
        uint8_t prefix;
        bool udp;
    } wide[] = {{"0.0.0.0", 0, false},   {"0.0.0.0", 1, false},   {"128.0.0.0", 1, false}, {"2.0.0.0", 7, false},
                {"0.0.0.0", 1, true},    {"128.0.0.0", 1, true},  {"127.0.0.0", 8, false}, {"224.0.0.0", 4, true},
                {"0.0.0.0", 8, false}};
    uint32_t id = 0x3000;
    for (const auto& w : wide) {
        RelayRecordSpec r;
        r.key = uint16_t(id);
        r.id = ++id;
        r.udp = w.udp;
        r.given = addr(w.net);
        r.prefix = w.prefix;
        r.ranges = {{1, 65535}};
        sc.site.records.push_back(relay_list_record(r));
    }
    Server& srv = serve(sc);
    Program& p = host(srv);
    live(p);
    id = 0x3000;
    for (const auto& w : wide) {
        std::string line = "Relay " + std::to_string(++id) + " " + w.net + "/" + std::to_string(w.prefix) + " refused";
        EXPECT_TRUE(p.seen(line)) << line << "\n" << p.output();
    }
    std::string routes = capture("ip route");
    for (const char* bad : {"default", "0.0.0.0/1", "128.0.0.0/1", "2.0.0.0/7", "127.0.0.0", "224.0.0.0", "0.0.0.0/8"})
        EXPECT_EQ(routes.find(bad), std::string::npos) << bad << "\n" << routes;
    EXPECT_EQ(capture("ip route get 1.1.1.1 2>&1").find("fltap0"), std::string::npos);
    EXPECT_EQ(capture("ip route get 200.1.1.1 2>&1").find("fltap0"), std::string::npos);
    // The rest of the list is in place and carries traffic.
    EXPECT_NE(routes.find("10.127.129.0/24 via 10.127.128.129 dev fltap0"), std::string::npos) << routes;
    ASSERT_EQ(sh("echo small > " + dir_ / "small.txt"), 0);
    EXPECT_EQ(capture("curl -sS --max-time 20 http://" + std::string(LAN) + "/small.txt"), "small\n");
}

// The namespace's LAN for one test: one end of a veth pair with
// 192.168.50.10/24 and the default route through 192.168.50.1 (the other end
// stays in the namespace), gone with the object.
struct lan_link {
    bool ok = sh("ip link add lan0 type veth peer name lan1 && ip addr add 192.168.50.10/24 dev lan0 && "
                 "ip link set lan1 up && ip link set lan0 up && ip route add default via 192.168.50.1 dev lan0") == 0;
    ~lan_link() { sh("ip link del lan0 2>/dev/null"); }
};

// The interface `ip route get` names for a destination, as a user.
std::string path_of(const std::string& dest, const char* uid) {
    std::string out = capture("ip route get " + dest + " uid " + uid + " 2>&1");
    size_t at = out.find(" dev ");
    return at == std::string::npos ? out : out.substr(at + 5, out.find(' ', at + 5) - at - 5);
}

// A site lists one relay per /8 of the internet (1 to 223), the machine's
// own LAN and a host in it, and the link-local network: the LAN and reserved
// networks are refused for their scope, the /8s past the adapter's bound for
// the count, each with its cause; the site's own relays keep working, and
// public and LAN addresses stay on the host's path for every user.
TEST_F(RelayNetns, ASiteListingTheInternetPerSlash8GetsNoMoreThanTheBound) {
    lan_link lan;
    ASSERT_TRUE(lan.ok);
    Scenario sc = site();
    std::vector<std::pair<std::string, int>> nets;
    for (int first = 1; first <= 223; first++) nets.push_back({std::to_string(first) + ".0.0.0", 8});
    for (auto n : std::vector<std::pair<std::string, int>>{{"192.168.50.0", 24}, {"192.168.50.7", 32},
                                                             {"169.254.0.0", 16}})
        nets.push_back(n);
    uint32_t id = 0x5000;
    for (const auto& n : nets) {
        RelayRecordSpec r;
        r.key = uint16_t(id);
        r.id = ++id;
        r.given = addr(n.first.c_str());
        r.prefix = uint8_t(n.second);
        r.ranges = {{1, 65535}};
        sc.site.records.push_back(relay_list_record(r));
    }
    Server& srv = serve(sc);
    Program& p = host(srv);
    live(p);
    int refused = 0, routed = 0;
    std::string routes = "\n" + capture("ip route show dev fltap0");  // each line starts with "\n"
    id = 0x5000;
    for (const auto& n : nets) {
        std::string net = n.first + "/" + std::to_string(n.second);
        std::string line = "Relay " + std::to_string(++id) + " " + net + " refused: ";
        bool was_refused = p.seen(line);
        bool has_route = routes.find("\n" + (n.second == 32 ? n.first : net) + " via") != std::string::npos;
        EXPECT_NE(was_refused, has_route) << net << "\n" << routes;
        refused += was_refused;
        routed += has_route;
    }
    for (const char* scope : {"Relay 20704 192.168.50.0/24 refused: inside the connected network 192.168.50.0/24",
                              "Relay 20705 192.168.50.7/32 refused: inside the connected network 192.168.50.0/24",
                              "Relay 20706 169.254.0.0/16 refused: inside the link-local network",
                              "127.0.0.0/8 refused: inside the loopback network"})
        EXPECT_TRUE(p.seen(scope)) << scope;
    EXPECT_TRUE(p.seen("networks over the adapter's bound refused")) << p.output();
    // One /8 beside the site's own subnet, or two when one of them holds it.
    EXPECT_GE(routed, 1);
    EXPECT_LE(routed, 2);
    EXPECT_EQ(refused, int(nets.size()) - routed);
    RecordProperty("site_relays_refused", refused);
    RecordProperty("site_slash8_routes", routed);
    for (std::string dest : {"8.8.8.8", "200.1.1.1", "100.64.0.1", "192.168.50.7", "192.168.50.1"}) {
        // Outside the /8 that fitted, the host's path holds for every user.
        std::string slash8 = dest.substr(0, dest.find('.')) + ".0.0.0/8";
        if (routes.find("\n" + slash8) != std::string::npos) continue;
        for (const char* uid : {"4321", "0"}) EXPECT_EQ(path_of(dest, uid), "lan0") << dest << " as " << uid;
    }
    // The rest of the list is in place and carries traffic.
    EXPECT_NE(routes.find("10.127.129.0/24 via 10.127.128.129"), std::string::npos) << routes;
    ASSERT_EQ(sh("echo small > " + dir_ / "small.txt"), 0);
    EXPECT_EQ(capture("curl -sS --max-time 20 http://" + std::string(LAN) + "/small.txt"), "small\n");
}

// A site that ignores pause frames floods a channel whose program reads
// nothing: past its cap the channel ends (logged), the driver goes on, and
// the host's memory stays bounded.
TEST_F(RelayNetns, AFloodIntoAnUnreadChannelEndsThatChannelOnly) {
    Scenario sc = site();
    sc.site.ignore_pause = true;
    Server& srv = serve(sc);
    Program& p = host(srv, {small_quarantine()});
    live(p);
    ASSERT_EQ(sh("head -c 100000000 /dev/zero > " + dir_ / "big.bin && echo small > " + dir_ / "small.txt"), 0);
    long before = rss_kb(p.pid());
    size_t mark = p.mark();
    Program reader(downloads("/big.bin", 1, true));
    ASSERT_NE(reader.wait("open", 20s), "") << reader.output();
    std::string line = p.wait("held for a program that does not read; channel closed", 60s, mark);
    long after = rss_kb(p.pid());
    std::printf("relay host RSS %ld kB before the flood, %ld kB after it\n", before, after);
    EXPECT_NE(line, "") << p.output();
    EXPECT_LT(after - before, 48 * 1024) << "the flood stayed in the host";
    EXPECT_FALSE(p.seen("relay driver ended", mark));
    EXPECT_EQ(capture("curl -sS --max-time 20 http://" + std::string(LAN) + "/small.txt"), "small\n");
}

// The driver ends by the site's reset, its FIN or its stop frame while five
// relayed downloads are open, twenty times over: the host's descriptors and
// the test server's stay flat.
TEST_F(RelayNetns, DriverEndsWithConnectionsOpenLeaveNoSockets) {
    Server& srv = serve(site());
    Program& p = host(srv, {"FL_HOST_REACTIVATE=1", small_quarantine()});
    live(p);
    ASSERT_EQ(sh("head -c 20000000 /dev/urandom > " + dir_ / "big.bin"), 0);
    int host_first = 0, sim_first = 0;
    long rss_first = 0;
    constexpr int cycles = 20;
    size_t mark = 0;
    std::shared_ptr<Session> s;
    for (int i = 0; i < cycles; i++) {
        // The host activates again as soon as the driver ended.
        if (i > 0) {
            ASSERT_NE(p.wait("activation report 0", 30s, mark), "") << "cycle " << i << "\n" << p.output();
        }
        s = newest_live(srv, 30s, s.get());
        ASSERT_TRUE(s) << "cycle " << i;
        // Five downloads whose program stopped reading: the driver holds
        // output for them when it ends; the program goes away meanwhile.
        auto reader = std::make_unique<Program>(downloads("/big.bin", 5, true));
        ASSERT_NE(reader->wait("open", 20s), "") << "cycle " << i << ": " << reader->output();
        usleep(1000000);
        mark = p.mark();
        switch (i % 3) {
        case 0: s->reset(); break;
        case 1: s->close(); break;
        default: ASSERT_TRUE(s->send_frame(9, 1, 0)); break;
        }
        reader.reset();
        ASSERT_NE(p.wait("session event 7: relay driver ended", 30s, mark), "") << "cycle " << i;
        if (i == 0) {
            // The stack lets go of its side of each pair.
            usleep(1000000);
            host_first = open_fds(p.pid());
            sim_first = open_fds(getpid());
            rss_first = rss_kb(p.pid());
        }
    }
    ASSERT_NE(p.wait("activation report 0", 30s, mark), "");
    // The last end's pairs go as the first's did; a slow machine gets longer.
    int host_last = 0, sim_last = 0;
    for (auto until = Clock::now() + 30s; Clock::now() < until; usleep(50000)) {
        host_last = open_fds(p.pid());
        sim_last = open_fds(getpid());
        if (host_last <= host_first + 2 && sim_last <= sim_first + 2) break;
    }
    long rss_last = rss_kb(p.pid());
    std::printf("after cycle 1 / %d: relay host %d / %d descriptors, %ld / %ld kB; test server %d / %d descriptors\n",
                cycles, host_first, host_last, rss_first, rss_last, sim_first, sim_last);
    EXPECT_LE(host_last, host_first + 2);
    EXPECT_LE(sim_last, sim_first + 2);
    // The allocator's arenas keep what busy threads held while the machine
    // was loaded (22 MB seen with three build trees testing at once); a
    // driver end that leaked its channels' buffers would pass 32 MB.
    EXPECT_LT(rss_last - rss_first, 32 * 1024) << "each end left memory behind";
}

}  // namespace

namespace {

// A server that reads the driver's connection slower than a local program
// sends over a relay, with no data tunnel: the frames queue on the driver's
// own connection, which holds the channels back while it is backed up. The
// host's memory stays bounded and the device gets every byte.
TEST_F(RelayNetns, ASlowServerHoldsTheChannelsBackAndNothingIsLost) {
    Scenario sc = site();
    constexpr size_t rate = 6 << 20;  // bytes a second
    constexpr long upload_mb = 48;
    sc.read_rate = rate;
    Server& srv = serve(sc);
    Program& p = host(srv, {small_quarantine()});
    live(p);
    // The device: counts and digests what arrives, and writes both down at
    // the end of the stream.
    std::string result = dir_ / "sink.txt";
    Program sink({"/usr/bin/python3", "-c",
                  "import socket,hashlib\ns=socket.socket()\ns.setsockopt(1,2,1)\ns.bind(('127.0.0.1'," +
                      std::to_string(SINK_PORT) +
                      "))\ns.listen(1)\nprint('sink up',flush=True)\nc,a=s.accept()\nh=hashlib.sha256()\nn=0\n"
                      "while True:\n d=c.recv(1<<16)\n if not d: break\n n+=len(d)\n h.update(d)\n"
                      "open('" + result + ".tmp','w').write('%d %s\\n'%(n,h.hexdigest()))\n"
                      "import os\nos.rename('" + result + ".tmp','" + result + "')"});
    ASSERT_NE(sink.wait("sink up", 10s), "") << sink.output();
    ASSERT_EQ(sh("head -c " + std::to_string(upload_mb) + "M /dev/urandom > " + dir_ / "up.bin"), 0);
    std::string want = capture("cd " + dir_.path + " && wc -c <up.bin | tr -d '\\n' && echo -n ' ' && "
                               "sha256sum <up.bin | cut -d' ' -f1");
    long before = rss_kb(p.pid()), peak = before;
    Program up({"/usr/bin/python3", "-c",
                "import socket\ns=socket.create_connection(('" + std::string(LAN) + "',83))\nf=open('" +
                    dir_ / "up.bin" + "','rb')\ns.sendfile(f)\nprint('sent',flush=True)\ns.shutdown(socket.SHUT_WR)\n"
                    "s.recv(1)"});
    for (auto end = Clock::now() + 120s; Clock::now() < end && !std::filesystem::exists(result); usleep(50000))
        peak = std::max(peak, rss_kb(p.pid()));
    std::printf("relay host RSS %ld kB before the upload, at most %ld kB during it\n", before, peak);
    std::ifstream in(result);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, want) << sink.output() << up.output();
    EXPECT_LT(peak - before, 12 * 1024) << "the upload queued in the host";
    EXPECT_FALSE(p.seen("Data tunnel operational"));
    EXPECT_FALSE(p.seen("relay driver ended"));
}

}  // namespace
