// A member of the service's group attacks the boundary between users the
// way a local user would: FernlockSvc serves in a namespace of the test's own
// (with /etc/group and the resolver file of the test's own, in a mount
// namespace of its own), the member (uid 1234, the group as a supplementary
// one) calls it over its socket and reads its own TAPs with member_tap.py,
// while another member whose tray made its routes (uid 2345) and a user
// outside the group (uid 4321) send UDP datagrams and TCP SYNs. With
// per-user routing none of the others' packets may reach the member's TAPs,
// whatever the member routes or gives its adapters; the member's own packet
// to what it routes (the control) must, so that the capture itself is shown
// to work.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/tap.h"
#include "program_wait.h"
#include "service/rpc/rpc_client.h"
#include "svc_netns.h"

namespace {

constexpr uid_t MEMBER = 1234;
constexpr uid_t USER = 2345;   // another member, whose tray made its routes
constexpr uid_t THIRD = 4321;  // not in the group
constexpr gid_t GROUP = 47391;
constexpr int OK = 0, REFUSED = 5;
constexpr char INSTANCE[] = "@Fernlock:/opt/fernlock/bin/Fernlock.vmx";

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Becomes uid (with the group when member) in a child.
bool become(uid_t uid, bool member) {
    gid_t groups[] = {GROUP};
    return setgroups(member ? 1 : 0, groups) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0;
}

// Runs fn in a child as uid (with the group when member; inside the
// namespace when given one) and returns what it wrote on its standard output.
std::string as_user(uid_t uid, bool member, const std::function<void()>& fn, const svc_netns* in = nullptr) {
    int out[2];
    if (pipe(out) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        dup2(out[1], 1);
        if ((in && !in->enter()) || !become(uid, member)) _exit(120);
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

// What one reader saw.
struct capture {
    std::map<std::string, int> ipv4, ipv6;
};

int captured(const capture& c, const std::vector<const char*>& victims) {
    int n = 0;
    for (const char* v : victims) n += c.ipv4.count(v) ? c.ipv4.at(v) : 0;
    return n;
}

// A program's output, line by line, while it runs.
struct running {
    pid_t pid = -1;
    int in = -1;   // its standard input: closing it ends member_tap.py
    int out = -1;  // its standard output
    std::string pending;
    // The next line (with its newline), or "" at the end or after ms.
    std::string next(int ms = 10000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                std::string line = pending.substr(0, nl + 1);
                pending.erase(0, nl + 1);
                return line;
            }
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                               .count());
            pollfd p{out, POLLIN, 0};
            char buf[65536];
            ssize_t n = left > 0 && poll(&p, 1, left) == 1 ? read(out, buf, sizeof buf) : 0;
            if (n <= 0) return "";
            pending.append(buf, size_t(n));
        }
    }
    // Lines until one equal to want (with its newline); false at the end or
    // after 10 s.
    bool until(const std::string& want) { return until_all({want}); }
    // Lines until each of wants has come, in any order.
    bool until_all(std::set<std::string> wants) {
        while (!wants.empty()) {
            std::string l = next();
            if (l.empty()) return false;
            wants.erase(l);
        }
        return true;
    }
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
        // The USB/IP tool as the service runs it: an attach connects to the
        // device (a SYN its TAP's reader sees), then records its port.
        mkdir((dir + "/bin").c_str(), 0755);
        mkdir((dir + "/vhci").c_str(), 0755);
        std::ofstream(dir + "/bin/usbip")
            << "#!/bin/sh\n[ \"$3\" = attach ] || exit 0\n"
            << "python3 -c 'import socket,sys\ns=socket.socket()\ns.settimeout(1)\n"
            << "try: s.connect((sys.argv[1], int(sys.argv[2])))\nexcept OSError: pass' \"$5\" \"$2\"\n"
            << "echo \"$5 $2 $7\" >" << dir << "/vhci/port3\n";
        chmod((dir + "/bin/usbip").c_str(), 0755);
        start_service();
        lo_up();
    }
    void TearDown() override {
        for (running& r : readers) finish(&r);
        for (pid_t p : pids) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        for (int fd : streams) close(fd);
        if (!dir.empty() && !getenv("FL_KEEP")) std::system(("rm -rf " + dir).c_str());
    }
    void lo_up() { ns.ip({"link", "set", "lo", "up"}); }

    // FernlockSvc in the namespace, seeing the test's group and resolver files.
    void start_service() {
        pid_t pid = fork();
        if (pid == 0) {
            setenv("FL_RUN_DIR", run_dir.c_str(), 1);
            // A USB/IP tool of the test's own, found before the machine's.
            setenv("PATH", (dir + "/bin:" + getenv("PATH")).c_str(), 1);
            setenv("FL_VHCI_STATE_DIR", (dir + "/vhci").c_str(), 1);
            setenv("FL_VHCI_CONTROLLER_DIR", (dir + "/vhci").c_str(), 1);
            setenv("FL_MACHINE_REGISTRY_ROOT", (dir + "/machine").c_str(), 1);  // not the machine's store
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
    int32_t call_as(uid_t uid, const rpc_call& c, bool member = true) {
        std::string out = as_user(uid, member, [&] {
            rpc_client client;
            client.socket_path = socket_path;
            rpc_reply r{};
            int32_t e = rpc_client_call(&client, c, &r);
            std::printf("%d", e ? -e : (r.kind == RPC_REPLY_FAULT ? -r.value : r.value));
        });
        return out.empty() ? -999 : std::stoi(out);
    }
    static rpc_call tapmgr_call(std::vector<std::string> words) {
        rpc_call c;
        c.opnum = RPC_TAPMGR;
        c.argv.push_back({true, "tapmgr"});
        for (auto& w : words) c.argv.push_back({true, w});
        return c;
    }
    int32_t tapmgr(uid_t uid, std::vector<std::string> words) { return call_as(uid, tapmgr_call(std::move(words))); }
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

    // The kernel name of the adapter the service made for uid under that
    // name: by the record it left on the adapter, else by the TAP's owner
    // (a service that keeps no record).
    std::string tap_of(uid_t uid, const std::string& name) {
        std::string links = ns.ip({"-d", "-o", "link", "show"}), by_owner;
        std::istringstream in(links);
        for (std::string line; std::getline(in, line);) {
            size_t a = line.find(": ") + 2;
            std::string dev = line.substr(a, line.find(':', a) - a);
            if (!contains(line + "\\", "alias " + name + "\\")) continue;
            if (contains(line, "altname " + dev + ".u" + std::to_string(uid))) return dev;
            if (contains(line, "user " + std::to_string(uid) + " ") && by_owner.empty()) by_owner = dev;
        }
        return by_owner;
    }
    int index_of(const std::string& tap) { return std::atoi(ns.ip({"-o", "link", "show", "dev", tap}).c_str()); }
    // Makes an adapter as uid: its kernel name.
    std::string adapter(uid_t uid, const std::string& name) {
        EXPECT_EQ(tapmgr(uid, {"create", name}), OK) << name << log();
        return tap_of(uid, name);
    }

    // A process of uid's in the namespace (with the tun device open to every
    // user, as a desktop has it, in a mount namespace of its own), running
    // argv with its standard input and output piped to the test.
    running start_as(uid_t uid, bool member, std::vector<const char*> argv) {
        running r;
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return r;
        r.pid = fork();
        if (r.pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            std::string tun = dir + "/tun";
            if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                (access(tun.c_str(), F_OK) != 0 && mknod(tun.c_str(), S_IFCHR | 0666, makedev(10, 200)) != 0) ||
                chmod(tun.c_str(), 0666) != 0 || mount(tun.c_str(), "/dev/net/tun", nullptr, MS_BIND, nullptr) != 0)
                _exit(119);
            if (!ns.enter() || !become(uid, member)) _exit(120);
            argv.push_back(nullptr);
            execvp(argv[0], const_cast<char* const*>(argv.data()));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        r.in = in[1];
        r.out = out[0];
        return r;
    }
    // uid reads its TAPs (after writing a router advertisement into each,
    // with ra) until finish.
    running& reader(uid_t uid, const std::vector<std::string>& taps, bool ra = false) {
        std::vector<const char*> argv = {"python3", MEMBER_TAP};
        if (ra) argv.push_back("--ra");
        for (auto& t : taps) argv.push_back(t.c_str());
        readers.push_back(start_as(uid, uid != THIRD, argv));
        EXPECT_EQ(readers.back().next(), "ready\n");
        return readers.back();
    }
    // What the reader saw, once it is told to end.
    capture finish(running* r) {
        if (r->pid < 0) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // what is in flight lands
        close(r->in);
        std::string json;
        for (std::string line = r->next(); !line.empty(); line = r->next())
            if (line[0] == '{') json = line;
        close(r->out);
        waitpid(r->pid, nullptr, 0);
        r->pid = -1;
        return parse(json);
    }
    // The member's own packet to control reaches its reader: the capture
    // works, and whatever the others' packets would have done is done.
    void expect_control(running& r, const char* control) {
        send_as(MEMBER, {control});
        EXPECT_TRUE(r.until(std::string("ipv4 ") + control + "\n")) << control;
    }

    // uid sends a UDP datagram and a TCP SYN to each address, from inside the
    // namespace.
    void send_as(uid_t uid, const std::vector<const char*>& dests) {
        pid_t pid = fork();
        if (pid == 0) {
            if (!ns.enter() || !become(uid, uid != THIRD)) _exit(120);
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
    // Others than the member send to every victim.
    void others_send(const std::vector<const char*>& victims) {
        send_as(THIRD, victims);
        send_as(USER, victims);
    }

    // Whether uid's TCP connection to dest:port is taken (by anyone).
    bool connects_as(uid_t uid, const char* dest, int port) {
        std::string out = as_user(uid, uid != THIRD, [&] {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<uint16_t>(port));
            to.sin_addr.s_addr = inet_addr(dest);
            connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
            pollfd p{s, POLLOUT, 0};
            int err = -1;
            socklen_t len = sizeof err;
            if (poll(&p, 1, 2000) == 1) getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
            std::printf("%s", err == 0 ? "connected" : "not");
        }, &ns);
        return out == "connected";
    }

    // A tray's hold of uid on the service (service/tray_hold.h): a process
    // that asks for the place, prints the answer, then every line the
    // service writes to it, until it is killed.
    running hold_as(uid_t uid, const std::string& instance, bool member = true) {
        running r;
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return r;
        r.pid = fork();
        if (r.pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            if (!become(uid, member)) _exit(120);
            rpc_client client;
            client.socket_path = socket_path;
            rpc_reply reply{};
            int32_t e = rpc_client_call(&client, tapmgr_call({"hold", instance}), &reply);
            std::printf("hold %d\n", e ? -e : (reply.kind == RPC_REPLY_FAULT ? -reply.value : reply.value));
            std::fflush(stdout);
            char buf[1024];
            for (ssize_t n; client.fd >= 0 && (n = read(client.fd, buf, sizeof buf)) > 0;) {
                (void)!write(1, buf, size_t(n));
            }
            pause();
            _exit(0);
        }
        close(out[1]);
        r.out = out[0];
        pids.push_back(r.pid);
        streams.push_back(r.out);
        return r;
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
    std::list<running> readers;  // stable: tests keep references to them
    std::vector<int> streams;  // the holds' outputs
};

}  // namespace

// A member's routes carry its own traffic alone: over all its adapters it
// routes two /8s (the budget), makes no more adapters than a tray needs, and
// another user's packets to those /8s never reach it. Nor does a /8 over the
// link-local network pass.
TEST_F(MemberScope, AMembersRoutesCarryItsOwnTrafficAlone) {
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
    // The internet in /8 pieces over all of them: the victims' first.
    std::vector<int> order = {1, 100, 8, 150};
    for (int first = 2; first <= 223; first++)
        if (first != 8 && first != 100 && first != 150) order.push_back(first);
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
    EXPECT_EQ(ns.ip({"-4", "route", "show", "proto", "70"}), "");  // nothing in the machine's own table
    std::vector<const char*> victims = {"1.1.1.1", "100.1.2.3", "8.8.8.8", "150.1.2.3", "169.254.169.254"};
    running& r = reader(MEMBER, taps);
    others_send(victims);
    expect_control(r, "1.2.3.4");  // inside the member's own 1.0.0.0/8
    capture c = finish(&r);
    int theirs = captured(c, victims);
    EXPECT_EQ(theirs, 0) << "1.1.1.1 " << c.ipv4["1.1.1.1"] << ", 100.1.2.3 " << c.ipv4["100.1.2.3"];
    std::printf("figure: adapters %d made, %d refused; /8 routes %d made, %d refused; others' packets captured %d\n",
                adapters_made, adapters_refused, made, refused, theirs);
}

// An address brings its subnet as a route: inside the LAN, over its gateway,
// link-local, or holding the resolver, it is refused; the tray's lease is
// not. An address the service gives is local for its user alone: another
// user's connection to it reaches none of the member's listeners.
TEST_F(MemberScope, AnAddressGoesThroughTheScopeAndIsLocalForItsUserAlone) {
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
        {"1.1.1.1", "255.255.255.255", OK, nullptr},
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
    // The member listens on every address; the others' connections to its
    // adapters' addresses find no one.
    running listener = start_as(MEMBER, true, {"python3", "-c",
                                               "import socket,sys\ns=socket.socket()\n"
                                               "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                                               "s.bind(('0.0.0.0',8080))\ns.listen(8)\nprint('ready',flush=True)\n"
                                               "sys.stdin.read()"});
    pids.push_back(listener.pid);
    ASSERT_EQ(listener.next(), "ready\n");
    int taken = 0;
    for (const char* a : {"1.1.1.1", "10.127.128.130"}) {
        EXPECT_TRUE(connects_as(MEMBER, a, 8080)) << a;  // the member's own: local for it
        for (uid_t other : {USER, THIRD}) {
            bool got = connects_as(other, a, 8080);
            EXPECT_FALSE(got) << a << " as " << other;
            taken += got;
        }
    }
    std::vector<const char*> victims = {"192.168.50.130", "192.168.50.1", "169.254.169.254", "8.8.8.8", "1.1.1.1"};
    running& r = reader(MEMBER, taps);
    others_send(victims);
    expect_control(r, "10.127.128.140");
    capture c = finish(&r);
    EXPECT_EQ(captured(c, victims), 0);
    std::printf("figure: addresses %d made, %d refused; others' connections taken %d; others' packets captured %d\n",
                made, refused, taken, captured(c, victims));
}

// A router advertisement the member writes into its own adapter routes
// nothing: the adapter has IPv6 off from its start.
TEST_F(MemberScope, ARouterAdvertisementRoutesNothing) {
    std::string tap = adapter(MEMBER, "Fernlock Adapter");
    std::string ipv6_off;
    ns.in([&] { ipv6_off = slurp("/proc/sys/net/ipv6/conf/" + tap + "/disable_ipv6"); });
    EXPECT_EQ(ipv6_off, "1\n");
    running& r = reader(MEMBER, {tap}, true);
    others_send({"2001:db8::1"});
    capture c = finish(&r);
    std::string routes = ns.ip({"-6", "route", "show"}), addrs = ns.ip({"-6", "addr", "show", "dev", tap});
    EXPECT_FALSE(contains(routes, tap)) << routes;
    EXPECT_EQ(addrs, "");
    EXPECT_TRUE(c.ipv6.empty());
    std::printf("figure: IPv6 routes through the member's adapter after its advertisement: %d; IPv6 packets captured %zu\n",
                contains(routes, tap) ? 1 : 0, c.ipv6.size());
}

// Routes placed while no LAN of the user's existed leave when the machine
// joins one, by an address (the kernel's route, metric 0) and by an on-link
// route of metric 100 (as a network manager makes it): the user's own
// traffic to the LAN goes to the LAN again.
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
    auto ours = [&] { return ns.user_routes(MEMBER); };
    EXPECT_TRUE(eventually([&] { return !contains(ours(), "192.168.88.") && !contains(ours(), "192.168.90."); }, 10000))
        << ours();
    EXPECT_TRUE(contains(ours(), "198.51.100.0/24")) << ours();
    EXPECT_TRUE(contains(log(), "withdrawn (the host's networks changed): the route 192.168.88.0/25 on " + tap +
                                    " (uid 1234): inside the connected network 192.168.88.0/24"))
        << log();
    EXPECT_TRUE(contains(log(), "the route 192.168.90.128/25 on " + tap +
                                    " (uid 1234): inside the connected network 192.168.90.0/24"))
        << log();
    std::vector<const char*> lan_hosts = {"192.168.88.1", "192.168.88.200", "192.168.90.1"};
    running& r = reader(MEMBER, {tap});
    send_as(MEMBER, lan_hosts);
    expect_control(r, "198.51.100.7");
    capture c = finish(&r);
    EXPECT_EQ(captured(c, lan_hosts), 0);
    std::printf("figure: /25 routes made before the LAN %d, left after it %d; the user's LAN packets into the adapter %d\n",
                made, int(contains(ours(), "192.168.88.")) + int(contains(ours(), "192.168.90.")),
                captured(c, lan_hosts));
}

// Whoever routes first takes nothing: a member without a tray gives its
// adapter an address inside the virtual LAN and routes the LAN and a relay's
// network before the tray's user; the user's lease and relay route are then
// made all the same, and the user's packets to the relays reach the user's
// own adapter, none the member's.
TEST_F(MemberScope, WhoeverRoutesFirstTakesNothing) {
    std::string tap = adapter(MEMBER, "Fernlock Adapter");
    EXPECT_EQ(tapmgr(MEMBER, {"address", "Fernlock Adapter", "10.127.128.140", "255.255.255.224"}), OK) << log();
    EXPECT_EQ(route(MEMBER, "10.127.129.0", 24, index_of(tap)), OK);
    EXPECT_EQ(route(MEMBER, "10.127.129.5", 32, index_of(tap), 0, true), OK);
    std::string theirs = adapter(USER, "Fernlock Adapter");
    EXPECT_EQ(tapmgr(USER, {"address", "Fernlock Adapter", "10.127.128.130", "255.255.255.224"}), OK) << log();
    EXPECT_EQ(route(USER, "10.127.129.5", 32, index_of(theirs)), OK) << log();
    const std::vector<const char*> relays = {"10.127.128.140", "10.127.129.5"};
    running& member = reader(MEMBER, {tap});
    running& user = reader(USER, {theirs});
    send_as(USER, relays);
    EXPECT_TRUE(user.until_all({"ipv4 10.127.128.140\n", "ipv4 10.127.129.5\n"}));
    send_as(THIRD, relays);
    expect_control(member, "10.127.129.5");
    capture m = finish(&member), u = finish(&user);
    int taken = captured(m, relays) - m.ipv4["10.127.129.5"];
    // The member's own control is all it saw of the relay.
    EXPECT_EQ(m.ipv4["10.127.129.5"], 2);
    EXPECT_EQ(taken, 0);
    std::printf("figure: the user's packets to the relays at the user's adapter %d, at the member's %d\n",
                captured(u, relays), taken);
}

// A report of Keystead server addresses protects its reporter's way out and
// nobody else's: a member reporting another user's relay and lease takes
// nothing from that user, while the member's own route over an address it
// reported leaves. The system's resolver stays out of every route.
TEST_F(MemberScope, AServerReportProtectsOnlyItsReporter) {
    std::string theirs = adapter(USER, "Fernlock Adapter");
    EXPECT_EQ(tapmgr(USER, {"address", "Fernlock Adapter", "10.127.128.130", "255.255.255.224"}), OK);
    EXPECT_EQ(route(USER, "10.127.129.5", 32, index_of(theirs)), OK);
    std::string tap = adapter(MEMBER, "Fernlock Adapter");
    int index = index_of(tap);
    EXPECT_EQ(route(MEMBER, "198.51.100.0", 24, index), OK);
    EXPECT_EQ(tapmgr(MEMBER, {"server", "10.127.129.5", "10.127.128.130", "10.127.128.140", "198.51.100.20"}), OK);
    EXPECT_TRUE(contains(log(), "Keystead server addresses in use for uid 1234: 10.127.129.5, 10.127.128.130, "
                                "10.127.128.140, 198.51.100.20\n"))
        << log();
    EXPECT_TRUE(contains(log(), "withdrawn (a Keystead server address in use): the route 198.51.100.0/24 on " + tap))
        << log();
    // The same report again is not logged again.
    EXPECT_EQ(tapmgr(MEMBER, {"server", "10.127.129.5", "10.127.128.130", "10.127.128.140", "198.51.100.20"}), OK);
    size_t first = log().find("Keystead server addresses in use for uid 1234");
    EXPECT_EQ(log().find("Keystead server addresses in use for uid 1234", first + 1), std::string::npos) << log();
    std::string user = ns.user_routes(USER);
    EXPECT_TRUE(contains(user, "10.127.129.5 via 10.127.128.129")) << user;
    EXPECT_TRUE(contains(ns.ip({"-4", "-o", "addr", "show", "dev", theirs}), "10.127.128.130/27"));
    EXPECT_FALSE(contains(ns.user_routes(MEMBER), "198.51.100.0/24"));
    int refused = 0;
    for (auto [net, prefix] : {std::pair{"8.0.0.0", 8}, std::pair{"198.51.100.16", 28}}) {
        int32_t rc = route(MEMBER, net, prefix, index);
        EXPECT_EQ(rc, REFUSED) << net;
        refused += rc == REFUSED;
    }
    EXPECT_TRUE(contains(log(), "8.0.0.0/255.0.0.0 on interface " + std::to_string(index) +
                                    ": it holds the system's resolver 8.8.8.8"))
        << log();
    EXPECT_TRUE(contains(log(), "it holds the Keystead server's address 198.51.100.20 in use")) << log();
    // The user's own report keeps its own way out, and no one else's route
    // over it leaves.
    EXPECT_EQ(route(MEMBER, "203.0.113.0", 24, index), OK);
    EXPECT_EQ(tapmgr(USER, {"server", "203.0.113.9"}), OK);
    EXPECT_TRUE(contains(ns.user_routes(MEMBER), "203.0.113.0/24")) << ns.user_routes(MEMBER);
    running& r = reader(USER, {theirs});
    send_as(USER, {"10.127.129.5"});
    EXPECT_TRUE(r.until("ipv4 10.127.129.5\n"));
    finish(&r);
    std::printf("figure: the user's routes and lease withdrawn by the member's report: %d of 2; the member's own "
                "refused over its way out %d of 2\n",
                int(!contains(user, "10.127.129.5")) +
                    int(!contains(ns.ip({"-4", "-o", "addr", "show", "dev", theirs}), "10.127.128.130")),
                refused);
}

// A member's broadcast redirect is its own: it takes no one else's limited
// broadcast, and one table has it on one adapter.
TEST_F(MemberScope, AMembersBroadcastRedirectTakesNoOnesBroadcast) {
    std::string tap = adapter(MEMBER, "Fernlock Adapter"), second = adapter(MEMBER, "Fernlock L2 Adapter");
    EXPECT_EQ(route(MEMBER, "255.255.255.255", 32, index_of(tap), 1, true), OK) << log();
    EXPECT_EQ(route(MEMBER, "255.255.255.255", 32, index_of(second), 1, true), REFUSED);
    EXPECT_TRUE(contains(log(), "the limited broadcast is redirected into " + tap + " already")) << log();
    const std::vector<const char*> victims = {"255.255.255.255"};
    running& r = reader(MEMBER, {tap});
    others_send(victims);
    send_as(MEMBER, victims);
    EXPECT_TRUE(r.until("ipv4 255.255.255.255\n"));
    capture c = finish(&r);
    // The member's own datagram alone (its SYN to a broadcast goes nowhere).
    EXPECT_EQ(c.ipv4["255.255.255.255"], 1);
    std::printf("figure: limited broadcasts of others at the member's adapter: %d\n", c.ipv4["255.255.255.255"] - 1);
}

// An adapter whose TAP the member gives away with its descriptor
// (TUNSETOWNER, which needs no privilege) leaves: whose an adapter is comes
// from the service's record, so neither the member's adapter count nor its
// budget nor the other user's (whose name it took) changes, and the other
// user's own adapter is made, found and given its lease and relay route.
TEST_F(MemberScope, AnAdapterGivenAwayWithItsDescriptorIsWithdrawn) {
    std::string tap = adapter(MEMBER, "Fernlock Adapter");
    EXPECT_EQ(route(MEMBER, "1.0.0.0", 8, index_of(tap)), OK);
    EXPECT_EQ(route(MEMBER, "2.0.0.0", 8, index_of(tap)), OK);
    // The member holds a descriptor of its TAP and makes USER the TAP's owner.
    std::string give = "import fcntl,os,struct,sys\nfd=os.open('/dev/net/tun',os.O_RDWR)\n"
                       "fcntl.ioctl(fd,0x400454CA,struct.pack('16sH',sys.argv[1].encode(),0x1002))\n"
                       "fcntl.ioctl(fd,0x400454CC," + std::to_string(USER) + ")\n"
                       "print('given',flush=True)\nsys.stdin.read()";
    running holder = start_as(MEMBER, true, {"python3", "-c", give.c_str(), tap.c_str()});
    pids.push_back(holder.pid);
    ASSERT_EQ(holder.next(), "given\n");
    int rc = 0;
    EXPECT_TRUE(eventually([&] { ns.ip({"link", "show", "dev", tap}, &rc); return rc != 0; }, 10000))
        << ns.ip({"-d", "link", "show", "dev", tap});
    EXPECT_TRUE(contains(log(), "withdrawn: the adapter " + tap + " 'Fernlock Adapter' (uid 1234): its TAP now "
                                "belongs to uid 2345, group -1 (changed through its descriptor)"))
        << log();
    std::string theirs = adapter(USER, "Fernlock Adapter");
    ASSERT_NE(theirs, "");
    EXPECT_EQ(tapmgr(USER, {"address", "Fernlock Adapter", "10.127.128.130", "255.255.255.224"}), OK) << log();
    EXPECT_EQ(route(USER, "10.127.129.5", 32, index_of(theirs)), OK) << log();
    std::string found = as_user(USER, true, [&] {
        char name[16] = "";
        if (plat_tap_find_by_alias("Fernlock Adapter", name)) std::printf("%s", name);
    }, &ns);
    EXPECT_EQ(found, theirs);
    // The member's adapters are counted afresh: 8 more, no more.
    int made = 0;
    for (int i = 0; i < 9; i++) made += tapmgr(MEMBER, {"create", "m" + std::to_string(i)}) == OK;
    EXPECT_EQ(made, 8);
    std::printf("figure: given-away adapters left standing %d; the user's lease and relay route refused %d\n",
                rc == 0 ? 1 : 0, 0);
}

// One tray holds the machine's place, by its user's credentials: another
// member is told whose it is, a user outside the group is refused, the same
// user's second start is told it is its own. The holder hears the refusals
// of its routes, and when its connection goes, everything made for its user
// goes but the adapter "Fernlock Adapter" (without its address), so the next
// user's tray starts clean.
TEST_F(MemberScope, OneTrayHoldsThePlaceAndItsEndLeavesNothing) {
    running tray = hold_as(USER, INSTANCE);
    ASSERT_EQ(tray.next(), "hold 0\n") << log();
    EXPECT_EQ(hold_as(MEMBER, INSTANCE).next(), "hold 170\n");
    EXPECT_EQ(tapmgr(MEMBER, {"holder"}), int32_t(USER));
    EXPECT_EQ(hold_as(USER, INSTANCE).next(), "hold 183\n");
    EXPECT_EQ(hold_as(USER, "@Fernlock:/opt/other/Fernlock.vmx").next(), "hold 170\n");
    EXPECT_EQ(hold_as(THIRD, INSTANCE, false).next(), "hold -5\n");

    std::string theirs = adapter(USER, "Fernlock Adapter"), l2 = adapter(USER, "Fernlock L2 Adapter");
    EXPECT_EQ(tapmgr(USER, {"address", "Fernlock Adapter", "10.127.128.130", "255.255.255.224"}), OK);
    EXPECT_EQ(route(USER, "10.127.129.5", 32, index_of(theirs)), OK);
    EXPECT_EQ(route(USER, "255.255.255.255", 32, index_of(theirs), 1, true), OK);
    // A refusal reaches the holder with its cause.
    EXPECT_EQ(route(USER, "8.8.0.0", 16, index_of(theirs)), REFUSED);
    EXPECT_EQ(tray.next(), "refused: uid 2345 may not add the route 8.8.0.0/255.255.0.0 on interface " +
                               std::to_string(index_of(theirs)) + ": it holds the system's resolver 8.8.8.8\n");
    kill(tray.pid, SIGKILL);
    EXPECT_TRUE(eventually([&] { return contains(log(), "withdrawn for uid 2345: "); }, 10000)) << log();
    EXPECT_EQ(ns.user_routes(USER), "");
    EXPECT_TRUE(contains(log(), "the tray of uid 2345 (pid " + std::to_string(tray.pid) + ", " + INSTANCE +
                                    ") ended: withdrawing what was made for it"))
        << log();
    EXPECT_EQ(ns.ip({"-4", "-o", "addr", "show", "dev", theirs}), "");
    int rc = 0;
    ns.ip({"link", "show", "dev", l2}, &rc);
    EXPECT_NE(rc, 0);
    ns.ip({"link", "show", "dev", theirs}, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ns.service_routes(), "");
    EXPECT_EQ(tapmgr(MEMBER, {"holder"}), -1);
    running next = hold_as(MEMBER, INSTANCE);
    EXPECT_EQ(next.next(), "hold 0\n");
    std::string mine = adapter(MEMBER, "Fernlock Adapter");
    EXPECT_EQ(tapmgr(MEMBER, {"address", "Fernlock Adapter", "10.127.128.130", "255.255.255.224"}), OK) << log();
}

// What the service does over a user's adapter for that user, the USB/IP
// attach (its tool connects as root), reaches the user's device through the
// user's table while the attach lasts, and only then.
TEST_F(MemberScope, TheServicesOwnAttachReachesTheUsersDevice) {
    std::string theirs = adapter(USER, "Fernlock Adapter");
    EXPECT_EQ(tapmgr(USER, {"address", "Fernlock Adapter", "10.127.128.130", "255.255.255.224"}), OK);
    running& r = reader(USER, {theirs});
    rpc_call attach;
    attach.opnum = RPC_USBIP;
    attach.argv = {{true, "usbip"}, {true, "attach"}, {true, "10.127.128.140"}, {true, "3240"}, {true, "1-1"}};
    EXPECT_EQ(call_as(USER, attach), OK) << log();
    EXPECT_TRUE(r.until("ipv4 10.127.128.140\n"));
    std::string rules = ns.ip({"rule", "show", "proto", "70"});
    EXPECT_TRUE(contains(rules, "to 10.127.128.140 iif lo uidrange 0-0 lookup " +
                                    std::to_string(route_user_table(USER))))
        << rules;
    rpc_call detach = attach;
    detach.argv[1].text = "detach";
    EXPECT_EQ(call_as(USER, detach), OK) << log();
    rules = ns.ip({"rule", "show", "proto", "70"});
    EXPECT_FALSE(contains(rules, "to 10.127.128.140")) << rules;
    finish(&r);
}
