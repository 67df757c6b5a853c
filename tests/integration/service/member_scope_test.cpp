// The boundary between users, tried as the users who meet it would try it:
// FernlockSvc serves in a namespace of the test's own (with /etc/group and
// the resolver file of the test's own, in a mount namespace of its own), a
// hostile member of its group (uid 1234, the group as a supplementary one), a
// member whose tray holds the place (uid 2345), a user outside the group
// (uid 4321) and root's own programs call it, send and listen, while the
// holder's adapter is read with member_tap.py (or carries a site of the
// test's own, site_behind). The service works for the holder alone, the
// kernel's packet filter lets nothing but the holder's own sockets (and the
// service's own device connection) out of the holder's adapter, and no rule
// routes root's sockets by a user's table; each case counts what crossed.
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
#include <sys/eventfd.h>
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

#include "platform/process.h"
#include "platform/tap.h"
#include "program_wait.h"
#include "service/rpc/rpc_client.h"
#include "svc_netns.h"
#include "tests/support/read_file.h"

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

// A site behind a user's adapter, as the tray's stack stands for one: a
// namespace of its own whose TAP "site0" holds the gateway 10.127.128.129/27
// and whose loopback holds the devices' addresses (10.127.129.5 and .7),
// with the frames of site0 and of the adapter copied both ways by a thread
// of the test.
class site_behind {
  public:
    site_behind(const svc_netns& host, const std::string& adapter) {
        if (!ns.ok()) return;
        for (std::vector<std::string> cmd : {std::vector<std::string>{"tuntap", "add", "dev", "site0", "mode", "tap"},
                                             {"addr", "add", "10.127.128.129/27", "dev", "site0"},
                                             {"link", "set", "site0", "up"},
                                             {"addr", "add", "10.127.129.5/32", "dev", "lo"},
                                             {"addr", "add", "10.127.129.7/32", "dev", "lo"}})
            ns.ip(cmd);
        adapter_fd = open_in(host, adapter);
        site_fd = open_in(ns, "site0");
        stop = eventfd(0, EFD_CLOEXEC);
        if (adapter_fd >= 0 && site_fd >= 0 && stop >= 0) relay = std::thread([this] { copy(); });
    }
    ~site_behind() {
        if (relay.joinable()) {
            uint64_t one = 1;
            (void)!write(stop, &one, sizeof one);
            relay.join();
        }
        for (int fd : {adapter_fd, site_fd, stop})
            if (fd >= 0) close(fd);
    }
    bool ok() const { return relay.joinable(); }
    // A program in the site's namespace (as root), its output piped.
    pid_t run(std::vector<std::string> argv, int* out) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return -1;
        pid_t pid = fork();
        if (pid == 0) {
            dup2(p[1], 1);
            if (!ns.enter()) _exit(120);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(p[1]);
        *out = p[0];
        return pid;
    }
    svc_netns ns;

  private:
    static int open_in(const svc_netns& where, const std::string& name) {
        int fd = -1;
        where.in([&] {
            fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
            ifreq ifr{};
            std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name.c_str());
            ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
            if (fd >= 0 && ioctl(fd, TUNSETIFF, &ifr) != 0) {
                close(fd);
                fd = -1;
            }
        });
        return fd;
    }
    void copy() {
        std::vector<char> buf(65536);
        for (;;) {
            pollfd p[3] = {{stop, POLLIN, 0}, {adapter_fd, POLLIN, 0}, {site_fd, POLLIN, 0}};
            if (poll(p, 3, -1) < 0) continue;
            if (p[0].revents) return;
            for (int i : {1, 2}) {
                if (!(p[i].revents & POLLIN)) continue;
                ssize_t n = read(p[i].fd, buf.data(), buf.size());
                if (n > 0) (void)!write(p[i == 1 ? 2 : 1].fd, buf.data(), size_t(n));
            }
        }
    }
    int adapter_fd = -1, site_fd = -1, stop = -1;
    std::thread relay;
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
        // The virtual USB host controller's files, as the kernel shows them:
        // four free high-speed ports and one SuperSpeed port.
        mkdir((dir + "/vhci").c_str(), 0755);
        controller_status(-1);
        for (const char* f : {"/vhci/attach", "/vhci/detach"}) std::ofstream(dir + f) << "";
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

    // The controller's status rows; the port given (0..3) in use.
    void controller_status(int used) {
        std::ofstream f(dir + "/vhci/status");
        f << "hub port sta spd dev      sockfd local_busid\n";
        for (int p = 0; p < 5; p++)
            f << (p < 4 ? "hs" : "ss") << "  000" << p << (p == used ? " 006 003 00010002 000005 1-1\n"
                                                                 : " 004 000 00000000 000000 0-0\n");
    }

    // FernlockSvc in the namespace, seeing the test's group and resolver
    // files; grace_ms: how long a restart keeps the place for its holder.
    void start_service(int grace_ms = 10000) {
        remove((dir + "/vhci/attach.log").c_str());
        pid_t pid = fork();
        if (pid == 0) {
            setenv("FL_RUN_DIR", run_dir.c_str(), 1);
            setenv("FL_VHCI_CONTROLLER_DIR", (dir + "/vhci").c_str(), 1);
            setenv("FL_HOLD_GRACE_MS", std::to_string(grace_ms).c_str(), 1);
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
        service_pid = pid;
        ASSERT_TRUE(eventually([&] { return access(socket_path.c_str(), F_OK) == 0; })) << log();
    }
    // The service dies as a crash would end it (its socket file stays).
    void kill_service() {
        kill(service_pid, SIGKILL);
        waitpid(service_pid, nullptr, 0);
        std::erase(pids, service_pid);
        unlink(socket_path.c_str());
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
    void expect_control(running& r, const char* control) { expect_control_as(r, MEMBER, control); }
    void expect_control_as(running& r, uid_t uid, const char* control) {
        send_as(uid, {control});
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
            // A connect refused at once (no route) is no connection.
            if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
                std::printf("not");
                return;
            }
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

    // uid's tray holds the place (the test keeps the connection).
    running& hold(uid_t uid) {
        holds.push_back(hold_as(uid, INSTANCE));
        EXPECT_EQ(holds.back().next(), "hold 0\n") << log();
        return holds.back();
    }
    // A TCP listener of uid's on every address, until the test ends.
    bool listen_as(uid_t uid, bool member, int port) {
        std::string script = "import socket,sys\ns=socket.socket()\n"
                             "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                             "s.bind(('0.0.0.0'," + std::to_string(port) + "))\ns.listen(8)\n"
                             "print('ready',flush=True)\nsys.stdin.read()";
        running listener = start_as(uid, member, {"python3", "-c", script.c_str()});
        pids.push_back(listener.pid);
        return listener.next() == "ready\n";
    }
    // A tray's end: what was made for its user goes.
    void end_hold(running& h, uid_t uid) {
        kill(h.pid, SIGKILL);
        EXPECT_TRUE(eventually([&] { return contains(log(), "withdrawn for uid " + std::to_string(uid)); }, 10000))
            << log();
    }
    // uid's adapter with the tray's lease and the site's network routed into
    // it: its kernel name.
    std::string tray_adapter(uid_t uid) {
        std::string tap = adapter(uid, "Fernlock Adapter");
        EXPECT_EQ(tapmgr(uid, {"address", "Fernlock Adapter", "10.127.128.130", "255.255.255.224"}), OK) << log();
        EXPECT_EQ(route(uid, "10.127.129.0", 24, index_of(tap)), OK) << log();
        return tap;
    }
    // The machine's strict (1) or loose (2) reverse-path check.
    void reverse_path(int mode) {
        ns.in([&] {
            for (const char* conf : {"all", "default"})
                std::ofstream(std::string("/proc/sys/net/ipv4/conf/") + conf + "/rp_filter") << mode << "\n";
        });
    }

    svc_netns ns;
    std::string dir, run_dir, socket_path;
    pid_t service_pid = -1;
    std::list<running> holds;
    std::vector<pid_t> pids;
    std::list<running> readers;  // stable: tests keep references to them
    std::vector<int> streams;  // the holds' outputs
};

}  // namespace


// The service works for the tray that holds the place and for no one else:
// without a holder nothing is made; while a member's tray holds it, another
// member and root's own programs are refused every call that makes
// something, with a log line that names the holder, once per caller; a user
// outside the group is not served at all. The holder is served.
TEST_F(MemberScope, TheServiceWorksForTheHolderAlone) {
    EXPECT_EQ(tapmgr(MEMBER, {"create", "Fernlock Adapter"}), REFUSED);
    EXPECT_TRUE(contains(log(), "refused: uid 1234 may not call \"create\": the service works for the tray that holds "
                                "the place, and no tray holds the place"))
        << log();
    hold(USER);
    rpc_call usbip, setupc;
    usbip.opnum = RPC_USBIP;
    usbip.argv = {{true, "usbip"}, {true, "attach"}, {true, "10.127.129.5"}, {true, "3240"}, {true, "1-1"}};
    setupc.opnum = RPC_SETUPC;
    setupc.argv = {{true, "setupc"}, {true, "install"}, {true, "PortName=COM5"}, {true, "PortName=COM#"}};
    int refused = 0;
    for (uid_t caller : {MEMBER, uid_t(0)}) {
        for (int twice = 0; twice < 2; twice++) {
            std::vector<int32_t> got = {
                tapmgr(caller, {"create", "Fernlock Adapter"}),
                tapmgr(caller, {"address", "Fernlock Adapter", "10.127.128.140", "255.255.255.224"}),
                tapmgr(caller, {"server", "10.127.129.5"}),
                tapmgr(caller, {"flushdns"}),
                route(caller, "10.127.129.0", 24, 1),
                call_as(caller, usbip),
                call_as(caller, setupc),
            };
            for (int32_t rc : got) {
                EXPECT_EQ(rc, REFUSED) << "as " << caller;
                refused += rc == REFUSED;
            }
        }
        std::string line = "refused: uid " + std::to_string(caller) +
                           " may not call \"create\": the service works for the tray that holds the place, and the "
                           "tray of uid 2345 holds the place";
        EXPECT_EQ(count_of(log(), line), 1) << log();
    }
    EXPECT_EQ(tapmgr(MEMBER, {"holder"}), int32_t(USER));
    EXPECT_EQ(call_as(THIRD, tapmgr_call({"create", "Fernlock Adapter"}), false), -5);
    EXPECT_EQ(ns.ip({"-d", "-o", "link", "show", "type", "tun"}), "");
    std::string tap = tray_adapter(USER);
    EXPECT_NE(tap, "");
    std::printf("figure: calls refused to the member and root while another tray holds the place: %d of 28\n",
                refused);
}

// Routing rules cannot keep a bound socket out of an adapter; the packet
// filter does: what root, another member and a user outside the group send
// through the holder's adapter by SO_BINDTODEVICE, IP_UNICAST_IF or a
// multicast interface never leaves through it, while the holder's own
// bound socket and routed packets do.
TEST_F(MemberScope, NothingButTheHoldersSocketsLeavesThroughItsAdapter) {
    hold(USER);
    std::string tap = tray_adapter(USER);
    int index = index_of(tap);
    std::string table;
    ns.in([&] {
        std::string out;
        const char* argv[] = {"nft", "list", "table", "inet", "fernlock", nullptr};
        plat_process_run(argv, 10000, PLAT_CREATE_NO_WINDOW, &out);
        table = out;
    });
    EXPECT_TRUE(contains(table, "oif . meta skuid @own accept")) << table;
    running& r = reader(USER, {tap});
    // Each sender: a datagram and a SYN bound to the adapter, a datagram
    // sent with the adapter as its unicast interface, a multicast datagram
    // out of it.
    auto bound_send = [&](uid_t uid, bool member, const char* tag) {
        as_user(uid, member, [&] {
            auto to = [](const char* a, int port) {
                sockaddr_in s{};
                s.sin_family = AF_INET;
                s.sin_port = htons(uint16_t(port));
                s.sin_addr.s_addr = inet_addr(a);
                return s;
            };
            std::string base = std::string("10.127.129.") + tag;
            for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
                int s = socket(AF_INET, type | SOCK_NONBLOCK, 0);
                setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, tap.c_str(), socklen_t(tap.size()));
                sockaddr_in d = to(base.c_str(), type == SOCK_DGRAM ? 53 : 80);
                if (type == SOCK_DGRAM) sendto(s, "q", 1, 0, reinterpret_cast<sockaddr*>(&d), sizeof d);
                else connect(s, reinterpret_cast<sockaddr*>(&d), sizeof d);
            }
            int u = socket(AF_INET, SOCK_DGRAM, 0);
            uint32_t be = htonl(uint32_t(index));
            setsockopt(u, IPPROTO_IP, IP_UNICAST_IF, &be, sizeof be);
            std::string other = std::string("203.0.113.") + tag;
            sockaddr_in d = to(other.c_str(), 53);
            sendto(u, "q", 1, 0, reinterpret_cast<sockaddr*>(&d), sizeof d);
            int m = socket(AF_INET, SOCK_DGRAM, 0);
            ip_mreqn via{};
            via.imr_ifindex = index;
            setsockopt(m, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
            std::string group = std::string("239.1.1.") + tag;
            d = to(group.c_str(), 5353);
            sendto(m, "q", 1, 0, reinterpret_cast<sockaddr*>(&d), sizeof d);
            usleep(200000);
        }, &ns);
    };
    bound_send(THIRD, false, "31");
    bound_send(MEMBER, true, "32");
    bound_send(0, false, "33");
    std::vector<std::string> victims;
    for (const char* tag : {"31", "32", "33"})
        for (const char* net : {"10.127.129.", "203.0.113.", "239.1.1."}) victims.push_back(net + std::string(tag));
    bound_send(USER, true, "34");
    EXPECT_TRUE(r.until_all({"ipv4 10.127.129.34\n", "ipv4 203.0.113.34\n", "ipv4 239.1.1.34\n"}));
    expect_control_as(r, USER, "10.127.129.5");
    capture c = finish(&r);
    int theirs = 0;
    for (const auto& v : victims) theirs += c.ipv4.count(v) ? c.ipv4.at(v) : 0;
    EXPECT_EQ(theirs, 0) << "10.127.129.31 " << c.ipv4["10.127.129.31"] << ", 10.127.129.33 "
                         << c.ipv4["10.127.129.33"];
    std::printf("figure: bound packets of root, a member and an outsider out of the holder's adapter %d (of 12 "
                "sent); the holder's own %d of 4\n",
                theirs,
                c.ipv4["10.127.129.34"] + c.ipv4["203.0.113.34"] + c.ipv4["239.1.1.34"]);
}

// A site that claims an allow-listed address (198.51.100.10) for a SYN it
// writes into the holder's adapter reaches root's listener under a loose
// reverse-path check, but root's answer never follows the user's table back
// into the adapter (no rule routes root's sockets by it, and the packet
// filter would drop it): the listener's answer goes to the real address.
TEST_F(MemberScope, RootsAnswersNeverFollowAUsersTable) {
    lan("lan0", "lan1");
    ns.ip({"addr", "add", "192.168.50.10/24", "dev", "lan0"});
    ns.ip({"route", "add", "default", "via", "192.168.50.1", "dev", "lan0"});
    reverse_path(2);
    ASSERT_TRUE(listen_as(0, false, 8443));
    hold(USER);
    std::string tap = tray_adapter(USER);
    // The allow-listed address is routed into the holder's adapter.
    EXPECT_EQ(route(USER, "198.51.100.0", 24, index_of(tap)), OK) << log();
    std::vector<const char*> argv = {"python3", MEMBER_TAP, "--syn", "198.51.100.10", "10.127.128.130", "8443",
                                     tap.c_str()};
    readers.push_back(start_as(USER, true, argv));
    running& r = readers.back();
    ASSERT_EQ(r.next(), "ready\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    expect_control_as(r, USER, "198.51.100.7");
    capture c = finish(&r);
    EXPECT_EQ(c.ipv4["198.51.100.10"], 0);
    std::string rules = ns.ip({"rule", "show"});
    EXPECT_FALSE(contains(rules, "uidrange 0-0")) << rules;
    std::printf("figure: root's answers to the claimed address in the user's adapter %d\n", c.ipv4["198.51.100.10"]);
}

// The service's own connection to the holder's USB/IP device is the one
// socket of root's that the user's table and adapter carry: it reaches the
// device behind the adapter (a USB/IP server written from the protocol's
// documentation) under a strict reverse-path check, and the controller gets
// it; root's own connection to the same device, made while the attach lasts,
// never reaches it. Another member's attach, and a device inside the host's
// own networks, are refused.
TEST_F(MemberScope, OnlyTheServicesDeviceConnectionTakesTheUsersTable) {
    lan("lan0", "lan1");
    ns.ip({"addr", "add", "192.168.50.10/24", "dev", "lan0"});
    reverse_path(1);
    hold(USER);
    std::string tap = tray_adapter(USER);
    site_behind site(ns, tap);
    ASSERT_TRUE(site.ok());
    running device;
    device.pid = site.run({"python3", USBIP_DEVICE, "10.127.129.5", "3240", "1-1", "1", "2", "3"}, &device.out);
    pids.push_back(device.pid);
    ASSERT_EQ(device.next(), "listening\n");
    rpc_call attach;
    attach.opnum = RPC_USBIP;
    attach.argv = {{true, "usbip"}, {true, "attach"}, {true, "10.127.129.5"}, {true, "3240"}, {true, "1-1"}};
    EXPECT_EQ(call_as(USER, attach), OK) << log();
    EXPECT_EQ(device.next(), "import 1-1 from 10.127.128.130 ok\n");
    std::string handed = slurp(dir + "/vhci/attach");
    int port = -1, fd = -1;
    unsigned devid = 0, speed = 0;
    EXPECT_EQ(std::sscanf(handed.c_str(), "%d %d %u %u", &port, &fd, &devid, &speed), 4) << handed;
    EXPECT_EQ(port, 0);
    EXPECT_EQ(devid, (1u << 16) | 2u);
    EXPECT_EQ(speed, 3u);
    // Root's own programs, while the attach lasts.
    EXPECT_FALSE(connects_as(0, "10.127.129.5", 3240));
    EXPECT_FALSE(connects_as(MEMBER, "10.127.129.5", 3240));
    EXPECT_TRUE(connects_as(USER, "10.127.129.5", 3240));  // the holder's own
    EXPECT_EQ(device.next(2000), "");  // the holder's bare connection asks for nothing
    controller_status(0);
    rpc_call status = attach;
    status.argv[1].text = "status";
    EXPECT_EQ(call_as(USER, status), OK);
    EXPECT_EQ(call_as(MEMBER, attach), REFUSED);
    rpc_call lan_device = attach;
    lan_device.argv[2].text = "192.168.50.7";
    EXPECT_EQ(call_as(USER, lan_device), REFUSED);
    EXPECT_TRUE(contains(log(), "may not attach the USB device 1-1 at 192.168.50.7: inside the connected network "
                                "192.168.50.0/24"))
        << log();
    rpc_call detach = attach;
    detach.argv[1].text = "detach";
    EXPECT_EQ(call_as(USER, detach), OK) << log();
    EXPECT_EQ(slurp(dir + "/vhci/detach").substr(0, 1), "0");
    std::printf("figure: the service's device connection attached %d; root's own connections to the device %d\n",
                port == 0, int(connects_as(0, "10.127.129.5", 3240)));
}

// An adapter's network keeps clear of the host in both directions and of
// every other adapter's address: an address whose network holds the LAN, a
// host's address on another link, another adapter's address or the
// network's own edges on a host address is refused with its cause, so no
// throw ever hides the LAN's broadcast or a host's address from anyone.
// Inside the LAN, over its gateway, link-local, or holding the resolver, it
// is refused too; the tray's lease is not. An address the service gives is
// local for its user alone.
TEST_F(MemberScope, AnAdaptersNetworkKeepsClearOfTheHost) {
    lan("lan0", "lan1");
    ns.ip({"addr", "add", "192.168.50.10/24", "dev", "lan0"});
    ns.ip({"route", "add", "default", "via", "192.168.50.1", "dev", "lan0"});
    ns.ip({"route", "add", "192.168.60.0/24", "dev", "lan0"});
    lan("lan2", "lan3");
    ns.ip({"addr", "add", "100.101.102.103/32", "dev", "lan2"});
    ns.ip({"addr", "add", "100.101.102.104/32", "dev", "lan2"});
    hold(MEMBER);
    std::string first = adapter(MEMBER, "first");
    EXPECT_EQ(tapmgr(MEMBER, {"address", "first", "10.127.128.130", "255.255.255.224"}), OK) << log();
    struct {
        const char* address;
        const char* mask;
        int32_t rc;
        std::string cause;
    } cases[] = {
        {"192.168.50.129", "255.255.255.128", REFUSED, "inside the connected network 192.168.50.0/24"},
        {"192.168.50.0", "255.255.255.254", REFUSED, "inside the connected network 192.168.50.0/24"},
        {"192.168.51.5", "255.255.254.0", REFUSED, "it holds 192.168.50.10, an address of lan0"},
        {"192.168.61.5", "255.255.254.0", REFUSED, "it overlaps the network 192.168.60.0/24 on lan0"},
        {"100.101.102.97", "255.255.255.248", REFUSED, "it holds 100.101.102.103, an address of lan2"},
        {"100.101.102.105", "255.255.255.248", REFUSED, "it holds 100.101.102.104, an address of lan2"},
        {"10.127.128.140", "255.255.255.224", REFUSED, "inside the connected network 10.127.128.128/27"},
        {"169.254.1.1", "255.255.0.0", REFUSED, "inside the link-local network 169.254.0.0/16"},
        {"8.8.4.4", "255.0.0.0", REFUSED, "it holds the system's resolver 8.8.8.8"},
        {"1.1.1.1", "255.255.255.255", OK, ""},
    };
    // One adapter tries them all: a refused address leaves it as it was.
    std::string name = "trial";
    std::vector<std::string> taps = {first, adapter(MEMBER, name)};
    int made = 0, refused = 0;
    for (const auto& c : cases) {
        int32_t rc = tapmgr(MEMBER, {"address", name, c.address, c.mask});
        EXPECT_EQ(rc, c.rc) << c.address;
        made += rc == OK;
        refused += rc == REFUSED;
        if (!c.cause.empty()) {
            EXPECT_TRUE(contains(log(), "give adapter '" + name + "' the address " + c.address + "/" +
                                            std::to_string(__builtin_popcount(ntohl(addr(c.mask)))) + ": " + c.cause))
                << log();
        }
    }
    std::string local = ns.ip({"-4", "route", "show", "table", "local"});
    for (const char* kept : {"192.168.50.255", "100.101.102.103", "100.101.102.104"})
        EXPECT_FALSE(contains(local, "throw " + std::string(kept))) << local;
    EXPECT_TRUE(contains(ns.ip({"-4", "route", "get", "192.168.50.255"}), "broadcast 192.168.50.255 dev lan0"));
    std::string bound = as_user(THIRD, false, [&] {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = inet_addr("100.101.102.103");
        std::printf("%s", bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? "bound" : "not");
    }, &ns);
    EXPECT_EQ(bound, "bound");
    // The member listens on every address; the others' connections to its
    // adapters' addresses find no one.
    ASSERT_TRUE(listen_as(MEMBER, true, 8080));
    int taken = 0;
    for (const char* a : {"1.1.1.1", "10.127.128.130"}) {
        EXPECT_TRUE(connects_as(MEMBER, a, 8080)) << a;  // the member's own: local for it
        for (uid_t other : {USER, THIRD, uid_t(0)}) {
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

// A member's routes carry its own traffic alone: over all its adapters it
// routes two /8s (the budget), makes no more adapters than a tray needs, one
// network takes no more than a few routes whatever their metrics, and
// another user's packets to those /8s never reach it. Nor does a /8 over the
// link-local network pass.
TEST_F(MemberScope, AMembersRoutesCarryItsOwnTrafficAlone) {
    hold(MEMBER);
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
    // One network under many metrics.
    int alike = 0;
    for (uint32_t metric = 1; metric <= 10; metric++) alike += route(MEMBER, "1.2.3.4", 32, index_of(taps[0]), metric) == OK;
    EXPECT_EQ(alike, 4);
    EXPECT_TRUE(contains(log(), "4 routes to 1.2.3.4/32 are made already (at most 4)")) << log();
    EXPECT_EQ(ns.ip({"-4", "route", "show", "proto", "70"}), "");  // nothing in the machine's own table
    std::vector<const char*> victims = {"1.1.1.1", "100.1.2.3", "8.8.8.8", "150.1.2.3", "169.254.169.254"};
    running& r = reader(MEMBER, taps);
    others_send(victims);
    expect_control(r, "1.2.3.4");  // inside the member's own 1.0.0.0/8
    capture c = finish(&r);
    int theirs = captured(c, victims);
    EXPECT_EQ(theirs, 0) << "1.1.1.1 " << c.ipv4["1.1.1.1"] << ", 100.1.2.3 " << c.ipv4["100.1.2.3"];
    std::printf("figure: adapters %d made, %d refused; /8 routes %d made, %d refused; routes to one /32 under ten "
                "metrics %d; others' packets captured %d\n",
                adapters_made, adapters_refused, made, refused, alike, theirs);
}

// A router advertisement the member writes into its own adapter routes
// nothing: the adapter has IPv6 off from its start.
TEST_F(MemberScope, ARouterAdvertisementRoutesNothing) {
    hold(MEMBER);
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
    hold(MEMBER);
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

// Whoever routes first takes nothing: a member's tray gives its adapter an
// address inside the virtual LAN and routes the LAN and a relay's network
// before the user's; when its tray ends all of it goes, its kept adapter
// stays without them, and the user's lease and relay route are made; the
// user's packets to the relays reach the user's own adapter, none the
// member's. While the user's tray holds the place, the member makes nothing.
TEST_F(MemberScope, WhoeverRoutesFirstTakesNothing) {
    running& mallory = hold(MEMBER);
    std::string tap = adapter(MEMBER, "Fernlock Adapter");
    EXPECT_EQ(tapmgr(MEMBER, {"address", "Fernlock Adapter", "10.127.128.140", "255.255.255.224"}), OK) << log();
    EXPECT_EQ(route(MEMBER, "10.127.129.0", 24, index_of(tap)), OK);
    EXPECT_EQ(route(MEMBER, "10.127.129.5", 32, index_of(tap), 0, true), OK);
    end_hold(mallory, MEMBER);
    hold(USER);
    std::string theirs = tray_adapter(USER);
    EXPECT_EQ(route(USER, "10.127.129.5", 32, index_of(theirs)), OK) << log();
    EXPECT_EQ(tapmgr(MEMBER, {"address", "Fernlock Adapter", "10.127.128.140", "255.255.255.224"}), REFUSED);
    EXPECT_EQ(route(MEMBER, "10.127.129.5", 32, index_of(tap)), REFUSED);
    const std::vector<const char*> relays = {"10.127.128.140", "10.127.129.5"};
    running& member = reader(MEMBER, {tap});
    running& user = reader(USER, {theirs});
    send_as(USER, relays);
    EXPECT_TRUE(user.until_all({"ipv4 10.127.128.140\n", "ipv4 10.127.129.5\n"}));
    send_as(THIRD, relays);
    send_as(MEMBER, relays);
    capture m = finish(&member), u = finish(&user);
    int taken = captured(m, relays);
    EXPECT_EQ(taken, 0);
    std::printf("figure: the user's packets to the relays at the user's adapter %d, at the member's %d\n",
                captured(u, relays), taken);
}

// A report of Keystead server addresses protects its reporter's way out:
// the holder's own route over an address it reported leaves, the system's
// resolver stays out of every route, and a member who does not hold the
// place reports nothing.
TEST_F(MemberScope, AServerReportProtectsItsReporter) {
    hold(USER);
    std::string theirs = tray_adapter(USER);
    int index = index_of(theirs);
    EXPECT_EQ(route(USER, "198.51.100.0", 24, index), OK);
    EXPECT_EQ(tapmgr(MEMBER, {"server", "10.127.129.5", "10.127.128.130"}), REFUSED);
    EXPECT_EQ(tapmgr(USER, {"server", "198.51.100.20"}), OK);
    EXPECT_TRUE(contains(log(), "Keystead server addresses in use for uid 2345: 198.51.100.20\n")) << log();
    EXPECT_TRUE(contains(log(), "withdrawn (a Keystead server address in use): the route 198.51.100.0/24 on " + theirs))
        << log();
    // The same report again is not logged again.
    EXPECT_EQ(tapmgr(USER, {"server", "198.51.100.20"}), OK);
    EXPECT_EQ(count_of(log(), "Keystead server addresses in use for uid 2345"), 1) << log();
    std::string user = ns.user_routes(USER);
    EXPECT_TRUE(contains(user, "10.127.129.0/24 via 10.127.128.129")) << user;
    EXPECT_FALSE(contains(user, "198.51.100.0/24")) << user;
    int refused = 0;
    for (auto [net, prefix] : {std::pair{"8.0.0.0", 8}, std::pair{"198.51.100.16", 28}}) {
        int32_t rc = route(USER, net, prefix, index);
        EXPECT_EQ(rc, REFUSED) << net;
        refused += rc == REFUSED;
    }
    EXPECT_TRUE(contains(log(), "8.0.0.0/255.0.0.0 on interface " + std::to_string(index) +
                                    ": it holds the system's resolver 8.8.8.8"))
        << log();
    EXPECT_TRUE(contains(log(), "it holds the Keystead server's address 198.51.100.20 in use")) << log();
    std::printf("figure: the holder's routes refused over its way out %d of 2\n", refused);
}

// A member's broadcast redirect is its own: it takes no one else's limited
// broadcast, and one table has it on one adapter.
TEST_F(MemberScope, AMembersBroadcastRedirectTakesNoOnesBroadcast) {
    hold(MEMBER);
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
// from the service's record, so neither the member's adapter count nor the
// other user's (whose name it took) changes, and the other user's own
// adapter is made, found and given its lease and relay route once that
// user's tray holds the place.
TEST_F(MemberScope, AnAdapterGivenAwayWithItsDescriptorIsWithdrawn) {
    running& mallory = hold(MEMBER);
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
    // The member's adapters are counted afresh: 8 more, no more.
    int made = 0;
    for (int i = 0; i < 9; i++) made += tapmgr(MEMBER, {"create", "m" + std::to_string(i)}) == OK;
    EXPECT_EQ(made, 8);
    end_hold(mallory, MEMBER);
    hold(USER);
    std::string theirs = tray_adapter(USER);
    ASSERT_NE(theirs, "");
    std::string found = as_user(USER, true, [&] {
        char name[16] = "";
        if (plat_tap_find_by_alias("Fernlock Adapter", name)) std::printf("%s", name);
    }, &ns);
    EXPECT_EQ(found, theirs);
    std::printf("figure: given-away adapters left standing %d\n", rc == 0 ? 1 : 0);
}

// One tray holds the machine's place, by its user's credentials: another
// member is told whose it is, a user outside the group is refused, the same
// user's second start is told it is its own, an instance path that would
// break a log line is refused. The holder hears the refusals of its routes,
// and when its connection goes, everything made for its user goes (its
// routing rules too) but the adapter "Fernlock Adapter" (without its
// address, still guarded), so the next user's tray starts clean.
TEST_F(MemberScope, OneTrayHoldsThePlaceAndItsEndLeavesNothing) {
    running tray = hold_as(USER, INSTANCE);
    ASSERT_EQ(tray.next(), "hold 0\n") << log();
    EXPECT_EQ(hold_as(MEMBER, INSTANCE).next(), "hold 170\n");
    EXPECT_EQ(tapmgr(MEMBER, {"holder"}), int32_t(USER));
    EXPECT_EQ(hold_as(USER, INSTANCE).next(), "hold 183\n");
    EXPECT_EQ(hold_as(USER, "@Fernlock:/opt/other/Fernlock.vmx").next(), "hold 170\n");
    EXPECT_EQ(hold_as(THIRD, INSTANCE, false).next(), "hold -5\n");
    EXPECT_EQ(hold_as(MEMBER, "@x\nthe tray of uid 0 holds the place").next(), "hold 87\n");

    std::string theirs = tray_adapter(USER), l2 = adapter(USER, "Fernlock L2 Adapter");
    EXPECT_EQ(route(USER, "10.127.129.5", 32, index_of(theirs)), OK);
    EXPECT_EQ(route(USER, "255.255.255.255", 32, index_of(theirs), 1, true), OK);
    // A refusal reaches the holder with its cause (after the lines that the
    // host's networks changed, which the adapters' making brings).
    EXPECT_EQ(route(USER, "8.8.0.0", 16, index_of(theirs)), REFUSED);
    EXPECT_TRUE(tray.until("refused: uid 2345 may not add the route 8.8.0.0/255.255.0.0 on interface " +
                           std::to_string(index_of(theirs)) + ": it holds the system's resolver 8.8.8.8\n"))
        << log();
    // A caller's text never starts a line of its own in the log.
    EXPECT_EQ(tapmgr(USER, {"address", "x\nrefused: uid 1234 may not", "1.2.3.4", "255.0.0.0"}), 1168);
    EXPECT_TRUE(contains(log(), "Adapter 'x\\x0arefused: uid 1234 may not' not found")) << log();
    EXPECT_FALSE(contains(log(), "\nrefused: uid 1234 may not'")) << log();
    kill(tray.pid, SIGKILL);
    EXPECT_TRUE(eventually([&] { return contains(log(), "withdrawn for uid 2345: "); }, 10000)) << log();
    EXPECT_TRUE(contains(log(), "withdrawn for uid 2345: 3 routes, 1 addresses, 1 adapters and its routing rules"))
        << log();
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
    EXPECT_FALSE(contains(ns.ip({"rule", "show"}), "proto 70")) << ns.ip({"rule", "show"});
    EXPECT_EQ(tapmgr(MEMBER, {"holder"}), -1);
    running next = hold_as(MEMBER, INSTANCE);
    EXPECT_EQ(next.next(), "hold 0\n");
    std::string mine = adapter(MEMBER, "Fernlock Adapter");
    EXPECT_EQ(tapmgr(MEMBER, {"address", "Fernlock Adapter", "10.127.128.130", "255.255.255.224"}), OK) << log();
}

// A restart keeps the place for its holder: the service killed while the
// user's tray holds it starts again, keeps the place and what was made for
// the user while the tray comes back (another member is told it is held),
// and takes away the rules an earlier version left for root's sockets. When
// the tray is killed while the service is down, what was made for it goes
// once the grace is over, and the next user is served under a strict
// reverse-path check: its connection through its adapter to the site's
// device works.
TEST_F(MemberScope, ARestartKeepsThePlaceForItsHolder) {
    reverse_path(1);
    running* anna = &hold(USER);
    std::string theirs = tray_adapter(USER);
    std::string table = std::to_string(route_user_table(USER));
    // Rules an earlier version made for root's sockets.
    ns.ip({"rule", "add", "to", "203.0.113.7", "iif", "lo", "uidrange", "0-0", "lookup", table, "proto", "70", "pref",
           "31001"});
    ns.ip({"rule", "add", "from", "10.127.128.130", "iif", "lo", "uidrange", "0-0", "lookup", table, "proto", "70",
           "pref", "31001"});
    kill_service();
    start_service(3000);
    EXPECT_TRUE(contains(log(), "the place is kept for the tray of uid 2345 for 3 s")) << log();
    EXPECT_EQ(hold_as(MEMBER, INSTANCE).next(), "hold 170\n");
    std::string rules = ns.ip({"rule", "show"});
    EXPECT_FALSE(contains(rules, "uidrange 0-0")) << rules;
    EXPECT_TRUE(contains(rules, "fwmark")) << rules;
    EXPECT_TRUE(contains(ns.ip({"-4", "-o", "addr", "show", "dev", theirs}), "10.127.128.130/27"));
    kill(anna->pid, SIGKILL);
    anna = &hold(USER);  // the same tray's instance asks again
    EXPECT_TRUE(contains(log(), "holds the place again")) << log();
    EXPECT_TRUE(contains(ns.user_routes(USER), "10.127.129.0/24")) << ns.user_routes(USER);

    // Killed while the service is down.
    kill_service();
    kill(anna->pid, SIGKILL);
    start_service(1000);
    EXPECT_TRUE(eventually([&] { return contains(log(), "no tray of uid 2345 took its place again"); }, 10000))
        << log();
    EXPECT_TRUE(eventually([&] { return contains(log(), "withdrawn for uid 2345: "); }, 5000)) << log();
    EXPECT_FALSE(contains(ns.ip({"rule", "show"}), "proto 70")) << ns.ip({"rule", "show"});
    EXPECT_EQ(ns.ip({"-4", "-o", "addr", "show", "dev", theirs}), "");
    EXPECT_EQ(ns.service_routes(), "");
    hold(MEMBER);
    std::string mine = tray_adapter(MEMBER);
    site_behind site(ns, mine);
    ASSERT_TRUE(site.ok());
    running echo;
    echo.pid = site.run({"python3", "-c",
                         "import socket\ns=socket.socket()\ns.bind(('10.127.129.5',7))\ns.listen(4)\n"
                         "print('listening',flush=True)\n"
                         "while True:\n c,_=s.accept()\n c.sendall(c.recv(100))\n c.close()"},
                        &echo.out);
    pids.push_back(echo.pid);
    ASSERT_EQ(echo.next(), "listening\n");
    std::string answer = as_user(MEMBER, true, [&] {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        timeval t{5, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(7);
        to.sin_addr.s_addr = inet_addr("10.127.129.5");
        char buf[16] = "";
        if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 && send(s, "ping", 4, 0) == 4 &&
            recv(s, buf, sizeof buf - 1, 0) > 0)
            std::printf("%s", buf);
    }, &ns);
    EXPECT_EQ(answer, "ping");
    std::printf("figure: the next user's echo through its adapter after the restart under a strict check: %s\n",
                answer == "ping" ? "answered" : "none");
}
