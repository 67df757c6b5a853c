// The relay engine's namespace fixture, shared by the relay and tunnel
// tests: the test process enters a network namespace of its own; the relay
// host runs the stack on a TAP, the server link and the relay driver; the
// Keystead test server's relay side carries the frames to real programs on
// the namespace's loopback (an HTTP server, a UDP echo) and answers pings.
// Nothing leaves the namespace.
#pragma once
#include <dirent.h>

#include <fstream>

#include "link_fixture.h"
#include "tests/support/capture.h"

namespace relaytest {

using namespace linktest;

constexpr uint32_t DEVICE = 0x4711;
const char* const LAN = "10.127.128.140";
constexpr uint16_t HTTP_PORT = 8082, ECHO_PORT = 7007, DEAD_PORT = 8099, SINK_PORT = 8083;

inline uint32_t addr(const char* t) { return inet_addr(t); }

inline int sh(const std::string& cmd) { return system(cmd.c_str()); }

inline int open_fds(pid_t pid) {
    int n = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') n++;
        closedir(d);
    }
    return n;
}

class RelayNetns : public Link {
 protected:
    static void SetUpTestSuite() {
        std::string why;
        if (!enter_netns(&why)) {
            skip_ = why;
            return;
        }
        Link::SetUpTestSuite();
    }

    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        for (const char* tool : {"curl", "ping", "python3"})
            if (sh(std::string("command -v ") + tool + " >/dev/null")) GTEST_SKIP() << tool << " is not installed";
        ASSERT_EQ(sh("ip tuntap add dev fltap0 mode tap && ip link set fltap0 up && "
                     "ip addr add 10.127.128.130/27 dev fltap0"),
                  0);
        // The HTTP device takes a burst of connections (its module's listen
        // backlog is 5).
        devices_.push_back(std::make_unique<Program>(std::vector<std::string>{
            "/usr/bin/python3", "-c",
            "import functools,http.server as h\nh.ThreadingHTTPServer.request_queue_size=1024\n"
            "h.ThreadingHTTPServer(('127.0.0.1'," + std::to_string(HTTP_PORT) + "),functools.partial("
            "h.SimpleHTTPRequestHandler,directory='" + dir_.path + "')).serve_forever()"}));
        devices_.push_back(std::make_unique<Program>(std::vector<std::string>{
            "/usr/bin/python3", "-c",
            "import socket\ns=socket.socket(2,2)\ns.bind(('127.0.0.1'," + std::to_string(ECHO_PORT) +
                "))\nprint('echo up',flush=True)\nwhile True:\n d,a=s.recvfrom(65535)\n s.sendto(d[:5000] if "
                "len(d)==10000 else d,a)"}));
        for (int i = 0; i < 100 && sh("curl -s -o /dev/null http://127.0.0.1:" + std::to_string(HTTP_PORT) + "/"); i++)
            usleep(50000);
    }

    void TearDown() override {
        if (host_) {
            int st = host_->stop();
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
            EXPECT_FALSE(host_->seen("Sanitizer"));
            EXPECT_FALSE(host_->seen("runtime error"));
            if (HasFailure()) std::cerr << "--- relay_host:\n" << host_->output();
        }
        host_.reset();
        devices_.clear();
        Link::TearDown();
        sh("ip link del fltap0 2>/dev/null");
    }

    // The site: a TCP relay for the HTTP server (port 80), a dead port (82)
    // and a sink a test may start (83), a UDP relay for the echo (port 7).
    Scenario site(uint16_t limit = 16) {
        Scenario sc = scenario();
        RelaySite& s = sc.site;
        s.device_id = DEVICE;
        RelayRecordSpec tcp;
        tcp.key = 1;
        tcp.id = 0x1001;
        tcp.given = addr("192.168.1.17");
        tcp.lan = addr(LAN);
        tcp.limit = limit;
        tcp.ranges = {{80, 80}, {82, 83}};
        RelayRecordSpec udp = tcp;
        udp.key = 2;
        udp.id = 0x1002;
        udp.udp = true;
        udp.ranges = {{7, 7}};
        // A subnet outside the virtual LAN: routed only, so the stack leaves
        // its pings to the relays.
        RelayRecordSpec net = tcp;
        net.key = 3;
        net.id = 0x1003;
        net.given = addr("192.168.2.0");
        net.lan = addr("10.127.129.0");
        net.prefix = 24;
        s.records = {relay_list_record(tcp), relay_list_record(udp), relay_list_record(net)};
        s.endpoints = {{tcp.given, 80, HTTP_PORT, false}, {tcp.given, 82, DEAD_PORT, false},
                       {tcp.given, 83, SINK_PORT, false},
                       {tcp.given, 7, ECHO_PORT, true}};
        return sc;
    }

    // A server relay: the site's connections or datagrams come from lan.
    static RelayRecordSpec server_relay(uint16_t key, uint32_t id, const char* given, const char* lan,
                                        bool udp = false) {
        RelayRecordSpec r;
        r.tag = 'S';
        r.key = key;
        r.id = id;
        r.udp = udp;
        r.given = addr(given);
        r.lan = addr(lan);
        return r;
    }

    Program& host(Server& srv, const std::vector<std::string>& env = {}) {
        std::vector<std::string> argv{RELAY_HOST, "-D107", "-C", dir_.path, "-S", dir_.path, "--server",
                                      method1(srv), "--domain", "token-1", "--name", "Bench", "--tap", "fltap0",
                                      "--device", "4711"};
        std::vector<std::string> e = env;
        e.push_back("FL_REGISTRY_ROOT=" + dir_ / "registry");
        host_ = std::make_unique<Program>(argv, e);
        return *host_;
    }

    std::shared_ptr<Session> relay_session(Server& srv) {
        for (int i = 0; i < 200; i++) {
            for (auto& s : srv.sessions())
                if (s->relay_live()) return s;
            usleep(50000);
        }
        return nullptr;
    }

    void live(Program& p) {
        ASSERT_NE(p.wait("activation report 0", 30s), "") << p.output();
        ASSERT_NE(p.wait("route + 10.127.128.140/32", 5s), "");
    }

    // The driver is gone and took its routes and aliases with it.
    void ended(Program& p, size_t from) {
        EXPECT_NE(p.wait("session event 7: relay driver ended", 20s, from), "");
        EXPECT_TRUE(p.seen("route - 10.127.128.140/32", from));
        EXPECT_TRUE(p.seen("alias - 10.127.128.140", from));
        std::string routes = capture("ip route");
        EXPECT_EQ(routes.find("10.127.128.140"), std::string::npos) << routes;
        EXPECT_EQ(routes.find("10.127.129.0"), std::string::npos) << routes;
    }

    // The site's stop frame ends the driver: the line it logs, "sagdisc.code"
    // and the driver gone.
    void stop_frame(Server& srv, Program& p, const std::string& line, size_t mark) {
        auto s = relay_session(srv);
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->send_frame(9, 1, 0));
        EXPECT_NE(p.wait(line, 10s, mark), "");
        ended(p, mark);
        std::ifstream code(dir_ / "sagdisc.code");
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(code)), std::istreambuf_iterator<char>()), "1\n");
    }

    static inline std::string skip_;
    std::unique_ptr<Program> host_;
    std::vector<std::unique_ptr<Program>> devices_;
};

}  // namespace relaytest
