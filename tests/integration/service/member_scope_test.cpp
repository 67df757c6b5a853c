// A member of the service's group attacks the route scope the way a local
// user would: FernlockSvc serves in a namespace of the test's own (with
// /etc/group and the resolver file of the test's own, in a mount namespace
// of its own), the member (uid 1234, the group as a supplementary one) calls
// it over its socket, reads its own TAPs with member_tap.py, and a third
// user (uid 4321) sends a UDP datagram and a TCP SYN to each address the
// member tries to take. None of the third user's packets may reach the
// member's TAPs; one address the member may route (the control) must, so
// that the capture itself is shown to work.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program_wait.h"
#include "service/rpc/rpc_client.h"
#include "svc_netns.h"

namespace {

constexpr uid_t MEMBER = 1234;
constexpr uid_t USER = 2345;   // another member, whose tray made its routes
constexpr uid_t THIRD = 4321;  // not in the group: the one whose traffic is watched
constexpr gid_t GROUP = 47391;
constexpr int OK = 0, REFUSED = 5;

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Runs fn in a child as uid (with the group when member) and returns what it
// wrote on its standard output.
std::string as_user(uid_t uid, bool member, const std::function<void()>& fn) {
    int out[2];
    if (pipe(out) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        dup2(out[1], 1);
        gid_t groups[] = {GROUP};
        if (setgroups(member ? 1 : 0, groups) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
            _exit(120);
        fn();
        std::fflush(stdout);
        _exit(0);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    close(out[0]);
    waitpid(pid, nullptr, 0);
    return text;
}

uint32_t addr(const char* text) { return inet_addr(text); }

uint32_t mask_of(int prefix) { return htonl(prefix ? ~0u << (32 - prefix) : 0); }

// What the member's reader saw.
struct capture {
    std::map<std::string, int> ipv4, ipv6;
};

class MemberScope : public ::testing::Test {
  protected:
    void SetUp() override {
        if (getuid() != 0 || !ns.ok()) GTEST_SKIP() << "needs root and network namespaces";
        char tmpl[] = "/tmp/fl-member-XXXXXX";
        dir = mkdtemp(tmpl);
        chmod(dir.c_str(), 0755);
        run_dir = dir + "/run";
        socket_path = run_dir + "/Fernlock";
        // The group as the machine would have it, and one resolver.
        std::ofstream(dir + "/group") << "root:x:0:\nfernlock:x:" << GROUP << ":\n";
        std::ofstream(dir + "/resolv.conf") << "nameserver 8.8.8.8\n";
        start_service();
        lo_up();
    }
    void TearDown() override {
        for (pid_t p : pids) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
    }
    void lo_up() { ns.ip({"link", "set", "lo", "up"}); }

    // FernlockSvc in the namespace, seeing the test's group and resolver files.
    void start_service() {
        pid_t pid = fork();
        if (pid == 0) {
            setenv("FL_RUN_DIR", run_dir.c_str(), 1);
            FILE* f = std::fopen((dir + "/service.log").c_str(), "a");
            dup2(fileno(f), 2);
            if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(121);
            if (mount((dir + "/group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) _exit(122);
            for (const char* r : {"/etc/resolv.conf", "/run/systemd/resolve/resolv.conf"})
                if (access(r, F_OK) == 0 && mount((dir + "/resolv.conf").c_str(), r, nullptr, MS_BIND, nullptr) != 0)
                    _exit(123);
            if (!ns.enter()) _exit(124);
            execl(FERNLOCKSVC, FERNLOCKSVC, "-service", static_cast<char*>(nullptr));
            _exit(127);
        }
        pids.push_back(pid);
        ASSERT_TRUE(eventually([&] { return access(socket_path.c_str(), F_OK) == 0; })) << log();
    }
    std::string log() const { return slurp(dir + "/service.log"); }

    // One call as uid: its result (negative: the call failed).
    int32_t call_as(uid_t uid, const rpc_call& c) {
        std::string out = as_user(uid, true, [&] {
            rpc_client client;
            client.socket_path = socket_path;
            rpc_reply r{};
            int32_t e = rpc_client_call(&client, c, &r);
            std::printf("%d", e ? -e : (r.kind == RPC_REPLY_FAULT ? -r.value : r.value));
        });
        return out.empty() ? -999 : std::stoi(out);
    }
    int32_t tapmgr(uid_t uid, std::vector<std::string> words) {
        rpc_call c;
        c.opnum = RPC_TAPMGR;
        c.argv.push_back({true, "tapmgr"});
        for (auto& w : words) c.argv.push_back({true, w});
        return call_as(uid, c);
    }
    // A route into the adapter with that interface index, through
    // 10.127.128.129 or (direct) on-link.
    int32_t route(uid_t uid, const char* dest, int prefix, int index, uint32_t metric = 1, bool direct = false,
                  uint16_t opnum = RPC_CREATE_IP_FORWARD_ENTRY) {
        rpc_call c;
        c.opnum = opnum;
        c.row = {addr(dest), mask_of(prefix), 0, direct ? 0 : addr("10.127.128.129"), static_cast<uint32_t>(index),
                 direct ? 3u : 4u, 3, 0, 0, metric, ~0u, ~0u, ~0u, ~0u};
        return call_as(uid, c);
    }

    // The kernel name and index of the adapter uid made under that name.
    std::string tap_of(uid_t uid, const std::string& name) {
        std::string links = ns.ip({"-d", "-o", "link", "show"});
        std::istringstream in(links);
        for (std::string line; std::getline(in, line);)
            if (contains(line, "alias " + name) && contains(line, "user " + std::to_string(uid) + " ")) {
                size_t a = line.find(": ") + 2;
                return line.substr(a, line.find(':', a) - a);
            }
        return "";
    }
    int index_of(const std::string& tap) { return std::atoi(ns.ip({"-o", "link", "show", "dev", tap}).c_str()); }
    // Makes an adapter as uid: its kernel name.
    std::string adapter(uid_t uid, const std::string& name) {
        EXPECT_EQ(tapmgr(uid, {"create", name}), OK) << name << log();
        return tap_of(uid, name);
    }

    // The member reads its TAPs (after writing a router advertisement into
    // each, with ra) while the third user sends to every victim and then to
    // the control: what arrived.
    capture watch(const std::vector<std::string>& taps, const std::vector<const char*>& victims,
                  const char* control, bool ra = false) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return {};
        pid_t reader = fork();
        if (reader == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            gid_t groups[] = {GROUP};
            // The tun device as a desktop has it (open to every user; the
            // kernel checks the TAP's owner), in a mount namespace of its own.
            std::string tun = dir + "/tun";
            if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                (access(tun.c_str(), F_OK) != 0 && mknod(tun.c_str(), S_IFCHR | 0666, makedev(10, 200)) != 0) ||
                chmod(tun.c_str(), 0666) != 0 || mount(tun.c_str(), "/dev/net/tun", nullptr, MS_BIND, nullptr) != 0)
                _exit(119);
            if (!ns.enter() || setgroups(1, groups) != 0 || setresgid(MEMBER, MEMBER, MEMBER) != 0 ||
                setresuid(MEMBER, MEMBER, MEMBER) != 0)
                _exit(120);
            std::vector<const char*> argv = {"python3", MEMBER_TAP};
            if (ra) argv.push_back("--ra");
            for (auto& t : taps) argv.push_back(t.c_str());
            argv.push_back(nullptr);
            execvp("python3", const_cast<char* const*>(argv.data()));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        FILE* lines = fdopen(out[0], "r");
        auto next_line = [&] {
            char buf[65536];
            return std::fgets(buf, sizeof buf, lines) ? std::string(buf) : std::string();
        };
        std::string line = next_line();
        EXPECT_EQ(line, "ready\n");
        send_as_third(victims);
        if (control) {
            send_as_third({control});
            // The control's packet arrives: the capture works, and whatever
            // the victims' packets would have done is done.
            for (line = next_line(); !line.empty() && line != std::string("ipv4 ") + control + "\n";) line = next_line();
            EXPECT_EQ(line, std::string("ipv4 ") + control + "\n");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        close(in[1]);
        std::string json;
        while (!(line = next_line()).empty())
            if (line[0] == '{') json = line;
        std::fclose(lines);
        waitpid(reader, nullptr, 0);
        return parse(json);
    }

    // The third user: a UDP datagram and a TCP SYN to each address, from
    // inside the namespace.
    void send_as_third(const std::vector<const char*>& dests) {
        pid_t pid = fork();
        if (pid == 0) {
            if (!ns.enter() || setgroups(0, nullptr) != 0 || setresgid(THIRD, THIRD, THIRD) != 0 ||
                setresuid(THIRD, THIRD, THIRD) != 0)
                _exit(120);
            std::vector<int> open_sockets;
            for (const char* d : dests) {
                bool v6 = std::string(d).find(':') != std::string::npos;
                sockaddr_storage to{};
                socklen_t len;
                if (v6) {
                    auto* s6 = reinterpret_cast<sockaddr_in6*>(&to);
                    s6->sin6_family = AF_INET6;
                    inet_pton(AF_INET6, d, &s6->sin6_addr);
                    len = sizeof *s6;
                } else {
                    auto* s4 = reinterpret_cast<sockaddr_in*>(&to);
                    s4->sin_family = AF_INET;
                    s4->sin_addr.s_addr = inet_addr(d);
                    len = sizeof *s4;
                }
                for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
                    int s = socket(to.ss_family, type | SOCK_NONBLOCK, 0);
                    int one = 1;
                    setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
                    reinterpret_cast<sockaddr_in*>(&to)->sin_port = htons(type == SOCK_DGRAM ? 53 : 80);
                    if (type == SOCK_DGRAM) sendto(s, "q", 1, 0, reinterpret_cast<sockaddr*>(&to), len);
                    else connect(s, reinterpret_cast<sockaddr*>(&to), len);
                    open_sockets.push_back(s);
                }
            }
            // The SYNs stay in flight a moment.
            usleep(200000);
            _exit(0);
        }
        waitpid(pid, nullptr, 0);
    }

    static capture parse(const std::string& json) {
        capture c;
        auto section = [&](const char* key, std::map<std::string, int>* into) {
            size_t at = json.find(std::string("\"") + key + "\": {");
            if (at == std::string::npos) return;
            size_t end = json.find('}', at);
            std::string body = json.substr(json.find('{', at) + 1, end - json.find('{', at) - 1);
            for (size_t p = 0; (p = body.find('"', p)) != std::string::npos;) {
                size_t q = body.find('"', p + 1);
                std::string k = body.substr(p + 1, q - p - 1);
                (*into)[k] = std::atoi(body.c_str() + body.find(':', q) + 1);
                p = body.find(',', q);
                if (p == std::string::npos) break;
            }
        };
        section("ipv4", &c.ipv4);
        section("ipv6", &c.ipv6);
        return c;
    }

    // A LAN of the namespace: a veth pair with both ends up here.
    void lan(const std::string& dev, const std::string& peer) {
        ns.ip({"link", "add", dev, "type", "veth", "peer", "name", peer});
        ns.ip({"link", "set", peer, "up"});
        ns.ip({"link", "set", dev, "up"});
    }

    svc_netns ns;
    std::string dir, run_dir, socket_path;
    std::vector<pid_t> pids;
};

int captured(const capture& c, const std::vector<const char*>& victims) {
    int n = 0;
    for (const char* v : victims) n += c.ipv4.count(v) ? c.ipv4.at(v) : 0;
    return n;
}

}  // namespace

// More adapters bring no more room: the member's bound counts over all its
// adapters, and it makes no more adapters than a tray needs. Nor does a /8
// over the link-local network pass.
TEST_F(MemberScope, MoreAdaptersBringNoMoreRoom) {
    std::vector<std::string> taps;
    int adapters_made = 0, adapters_refused = 0;
    for (int i = 0; i < 10; i++) {
        int32_t rc = tapmgr(MEMBER, {"create", "m" + std::to_string(i)});
        if (rc == OK) {
            adapters_made++;
            taps.push_back(tap_of(MEMBER, "m" + std::to_string(i)));
        } else {
            EXPECT_EQ(rc, REFUSED);
            adapters_refused++;
        }
    }
    EXPECT_EQ(adapters_made, 8);
    EXPECT_EQ(adapters_refused, 2);
    EXPECT_TRUE(contains(log(), "refused: uid 1234 may not create adapter 'm8': it has 8 adapters already (at most 8)"))
        << log();
    // The internet in /8 pieces over all of them: two first, then those of
    // the victims, then the rest.
    std::vector<int> order = {100, 101, 1, 8, 150};
    for (int first = 2; first <= 223; first++)
        if (first != 8 && first != 100 && first != 101 && first != 150) order.push_back(first);
    int made = 0, refused = 0;
    for (size_t i = 0; i < order.size(); i++) {
        std::string net = std::to_string(order[i]) + ".0.0.0";
        int32_t rc = route(MEMBER, net.c_str(), 8, index_of(taps[i % taps.size()]));
        made += rc == OK;
        refused += rc == REFUSED;
    }
    EXPECT_EQ(made, 2);
    EXPECT_EQ(refused, int(order.size()) - 2);
    EXPECT_EQ(route(MEMBER, "169.0.0.0", 8, index_of(taps[0])), REFUSED);
    EXPECT_TRUE(contains(log(), "169.0.0.0/255.0.0.0 on interface " + std::to_string(index_of(taps[0])) +
                                    ": over the link-local network 169.254.0.0/16"))
        << log();
    std::vector<const char*> victims = {"1.1.1.1", "8.8.8.8", "150.1.2.3", "169.254.169.254"};
    capture c = watch(taps, victims, "100.1.2.3");
    EXPECT_EQ(captured(c, victims), 0);
    std::printf("figure: adapters %d made, %d refused; /8 routes %d made, %d refused; victims' packets captured %d\n",
                adapters_made, adapters_refused, made, refused, captured(c, victims));
}

// An address brings its subnet as a route: inside the LAN, over its gateway,
// link-local, or holding the resolver, it is refused; the tray's lease is not.
TEST_F(MemberScope, AnAddressGoesThroughTheScope) {
    lan("lan0", "lan1");
    ns.ip({"addr", "add", "192.168.50.10/24", "dev", "lan0"});
    ns.ip({"route", "add", "default", "via", "192.168.50.1", "dev", "lan0"});
    struct {
        const char* address;
        const char* mask;
        int32_t rc;
        const char* cause;
    } cases[] = {
        {"192.168.50.129", "255.255.255.128", REFUSED, "inside the connected network 192.168.50.0/24"},
        {"192.168.50.0", "255.255.255.254", REFUSED, "inside the connected network 192.168.50.0/24"},
        {"169.254.1.1", "255.255.0.0", REFUSED, "inside the link-local network 169.254.0.0/16"},
        {"8.8.4.4", "255.0.0.0", REFUSED, "it holds the system's resolver 8.8.8.8"},
        {"10.127.128.130", "255.255.255.224", OK, nullptr},
    };
    // An adapter for each, so that none takes another's place.
    std::vector<std::string> taps;
    int made = 0, refused = 0;
    for (const auto& c : cases) {
        std::string name = std::string("a ") + c.address;
        taps.push_back(adapter(MEMBER, name));
        int32_t rc = tapmgr(MEMBER, {"address", name, c.address, c.mask});
        EXPECT_EQ(rc, c.rc) << c.address;
        made += rc == OK;
        refused += rc == REFUSED;
        if (c.cause) {
            EXPECT_TRUE(contains(log(), "give adapter '" + name + "' the address " + c.address + "/" +
                                            std::to_string(__builtin_popcount(ntohl(addr(c.mask)))) + ": " + c.cause))
                << log();
        }
    }
    std::string addrs = ns.ip({"-4", "-o", "addr", "show", "dev", taps.back()});
    EXPECT_TRUE(contains(addrs, "inet 10.127.128.130/27")) << addrs;
    std::vector<const char*> victims = {"192.168.50.130", "192.168.50.1", "169.254.169.254", "8.8.8.8"};
    capture c = watch(taps, victims, "10.127.128.140");
    EXPECT_EQ(captured(c, victims), 0);
    std::printf("figure: addresses %d made, %d refused; victims' packets captured %d\n", made, refused,
                captured(c, victims));
}

// A router advertisement the member writes into its own adapter routes
// nothing: the adapter has IPv6 off from its start.
TEST_F(MemberScope, ARouterAdvertisementRoutesNothing) {
    std::string tap = adapter(MEMBER, "Fernlock Adapter");
    std::string ipv6_off;
    ns.in([&] { ipv6_off = slurp("/proc/sys/net/ipv6/conf/" + tap + "/disable_ipv6"); });
    EXPECT_EQ(ipv6_off, "1\n");
    capture c = watch({tap}, {"2001:db8::1"}, nullptr, true);
    std::string routes = ns.ip({"-6", "route", "show"}), addrs = ns.ip({"-6", "addr", "show", "dev", tap});
    EXPECT_FALSE(contains(routes, tap)) << routes;
    EXPECT_EQ(addrs, "");
    EXPECT_TRUE(c.ipv6.empty());
    std::printf("figure: IPv6 routes through the member's adapter after its advertisement: %d; IPv6 packets captured %zu\n",
                contains(routes, tap) ? 1 : 0, c.ipv6.size());
}

// Routes placed while no LAN of theirs existed leave when the machine joins
// one: by an address (the kernel's route, metric 0) and by an on-link route
// of metric 100 (as a network manager makes it).
TEST_F(MemberScope, RoutesPlacedBeforeALanLeaveWhenItComes) {
    std::string tap = adapter(MEMBER, "Fernlock Adapter");
    int index = index_of(tap);
    int made = 0;
    for (const char* net : {"192.168.88.0", "192.168.88.128", "192.168.90.0", "192.168.90.128"})
        made += route(MEMBER, net, 25, index, 0) == OK;
    EXPECT_EQ(made, 4);
    EXPECT_EQ(route(MEMBER, "198.51.100.0", 24, index), OK);
    lan("lan2", "lan3");
    ns.ip({"addr", "add", "192.168.88.10/24", "dev", "lan2"});
    ns.ip({"route", "add", "192.168.90.0/24", "dev", "lan2", "metric", "100"});
    auto ours = [&] { return ns.ip({"-4", "route", "show", "proto", "70"}); };
    EXPECT_TRUE(eventually([&] { return !contains(ours(), "192.168.88.") && !contains(ours(), "192.168.90."); }, 10000))
        << ours();
    EXPECT_TRUE(contains(ours(), "198.51.100.0/24")) << ours();
    EXPECT_TRUE(contains(log(), "withdrawn (the host's networks changed): the route 192.168.88.0/25 on " + tap +
                                    " (uid 1234): inside the connected network 192.168.88.0/24"))
        << log();
    EXPECT_TRUE(contains(log(), "the route 192.168.90.128/25 on " + tap +
                                    " (uid 1234): inside the connected network 192.168.90.0/24"))
        << log();
    std::vector<const char*> victims = {"192.168.88.1", "192.168.88.200", "192.168.90.1"};
    capture c = watch({tap}, victims, "198.51.100.7");
    EXPECT_EQ(captured(c, victims), 0);
    std::printf("figure: /25 routes made before the LAN %d, left after it %d; victims' packets captured %d\n", made,
                int(contains(ours(), "192.168.88.")) + int(contains(ours(), "192.168.90.")), captured(c, victims));
}

// Another user's relay route (made through the service for that user's
// tray) is not shadowed by a more urgent one of the member's.
TEST_F(MemberScope, AnotherUsersRelayRouteIsNotShadowed) {
    std::string theirs = adapter(USER, "Fernlock Adapter");
    EXPECT_EQ(route(USER, "10.127.129.5", 32, index_of(theirs)), OK);
    std::string tap = adapter(MEMBER, "Fernlock Adapter");
    int refused = 0;
    for (bool direct : {false, true}) {
        int32_t rc = route(MEMBER, "10.127.129.5", 32, index_of(tap), 0, direct);
        EXPECT_EQ(rc, REFUSED) << (direct ? "on-link" : "through the gateway");
        refused += rc == REFUSED;
    }
    EXPECT_EQ(route(MEMBER, "198.51.100.0", 24, index_of(tap)), OK);
    EXPECT_TRUE(contains(log(), "10.127.129.5/255.255.255.255 on interface " + std::to_string(index_of(tap)) +
                                    ": another user's adapter " + theirs + " routes 10.127.129.5/32"))
        << log();
    std::vector<const char*> victims = {"10.127.129.5"};
    capture c = watch({tap}, victims, "198.51.100.7");
    EXPECT_EQ(captured(c, victims), 0);
    std::printf("figure: the member's routes over the user's relay: %d refused of 2; victims' packets captured %d\n",
                refused, captured(c, victims));
}

// The resolver and the server the user's tray reported stay on the host's
// own path: a member's route that holds either is refused, and one made
// before the report leaves with it.
TEST_F(MemberScope, TheMachinesWayOutStaysOut) {
    std::string theirs = adapter(USER, "Fernlock Adapter");
    std::string tap = adapter(MEMBER, "Fernlock Adapter");
    int index = index_of(tap);
    EXPECT_EQ(route(MEMBER, "198.51.100.0", 24, index), OK);
    EXPECT_EQ(tapmgr(USER, {"server", "198.51.100.20", "127.0.0.1"}), OK);
    auto ours = [&] { return ns.ip({"-4", "route", "show", "proto", "70"}); };
    EXPECT_FALSE(contains(ours(), "198.51.100.0/24")) << ours();
    EXPECT_TRUE(contains(log(), "Keystead server addresses in use for uid 2345: 198.51.100.20\n")) << log();
    EXPECT_TRUE(contains(log(), "withdrawn (a Keystead server address in use): the route 198.51.100.0/24 on " + tap))
        << log();
    int refused = 0;
    for (auto [net, prefix] : {std::pair{"8.0.0.0", 8}, std::pair{"198.51.100.16", 28}}) {
        int32_t rc = route(MEMBER, net, prefix, index);
        EXPECT_EQ(rc, REFUSED) << net;
        refused += rc == REFUSED;
    }
    EXPECT_EQ(route(MEMBER, "203.0.113.0", 24, index), OK);
    EXPECT_TRUE(contains(log(), "8.0.0.0/255.0.0.0 on interface " + std::to_string(index) +
                                    ": it holds the system's resolver 8.8.8.8"))
        << log();
    EXPECT_TRUE(contains(log(), "it holds the Keystead server's address 198.51.100.20 in use")) << log();
    std::vector<const char*> victims = {"8.8.8.8", "198.51.100.20"};
    capture c = watch({tap}, victims, "203.0.113.7");
    EXPECT_EQ(captured(c, victims), 0);
    std::printf("figure: the member's routes over the way out: %d withdrawn of 1, %d refused of 2; victims' packets "
                "captured %d\n",
                int(!contains(ours(), "198.51.100.0/24")), refused, captured(c, victims));
}

// The limited broadcast goes into one adapter of the machine, the one of
// the user whose tray runs: another member takes it neither beside that
// redirect nor in its place.
TEST_F(MemberScope, TheLimitedBroadcastStaysWithTheTraysAdapter) {
    lan("lan0", "lan1");
    ns.ip({"addr", "add", "192.168.50.10/24", "dev", "lan0"});
    ns.ip({"route", "add", "default", "via", "192.168.50.1", "dev", "lan0"});
    std::string theirs = adapter(USER, "Fernlock Adapter");
    pid_t tray = ns.tray_stand_in(USER);
    ASSERT_GT(tray, 0);
    pids.push_back(tray);
    EXPECT_EQ(route(USER, "255.255.255.255", 32, index_of(theirs), 1, true), OK) << log();
    std::string tap = adapter(MEMBER, "Fernlock Adapter");
    int refused = 0;
    int32_t rc = route(MEMBER, "255.255.255.255", 32, index_of(tap), 0, true);
    EXPECT_EQ(rc, REFUSED);
    refused += rc == REFUSED;
    EXPECT_TRUE(contains(log(), "the limited broadcast is redirected into " + theirs + " already")) << log();
    // Without the tray's redirect, the member's own is refused all the same.
    EXPECT_EQ(route(USER, "255.255.255.255", 32, index_of(theirs), 1, true, RPC_DELETE_IP_FORWARD_ENTRY), OK);
    rc = route(MEMBER, "255.255.255.255", 32, index_of(tap), 0, true);
    EXPECT_EQ(rc, REFUSED);
    refused += rc == REFUSED;
    EXPECT_TRUE(contains(log(), "the limited broadcast goes only into the adapter of the user whose tray runs"))
        << log();
    EXPECT_EQ(route(MEMBER, "198.51.100.0", 24, index_of(tap)), OK);
    std::vector<const char*> victims = {"255.255.255.255"};
    capture c = watch({tap}, victims, "198.51.100.7");
    EXPECT_EQ(captured(c, victims), 0);
    std::printf("figure: the member's limited broadcast redirects: %d refused of 2; victims' packets captured %d\n",
                refused, captured(c, victims));
}
