// The service's "open" where /dev/net/tun is root's alone (a 0600 node, as
// where no udev runs, bound over it for the service and every user's
// program here): FernlockSvc serves in a namespace of the test's own, the
// user whose tray holds the machine's place (uid 2345, a process that holds
// it) and another member of the group (uid 1234) call it, and tapcord runs as
// the holder's user. What crosses an adapter is watched, and sent, from a
// packet socket on it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tap.h"
#include "program_wait.h"
#include "service/adapter.h"
#include "service/rpc/rpc_client.h"
#include "svc_netns.h"
#include "tests/support/child_tools.h"

namespace {

constexpr uid_t HOLDER = 2345;  // whose tray holds the machine's place
constexpr uid_t MEMBER = 1234;  // another member of the group
constexpr gid_t GROUP = 47391;
// The member's adapter is the one a tray keeps when its hold ends; the
// holder's is another of its own.
constexpr char TRAY_ADAPTER[] = "Holder Adapter";
constexpr char MEMBERS_ADAPTER[] = "Fernlock Adapter";
constexpr uint16_t TEST_ETHERTYPE = 0x88b5;  // IEEE's local experimental type
constexpr size_t FRAME_SIZE = 60;
constexpr size_t FRAME_MARK = 26;  // the bytes that tell one test frame from another
constexpr int WAIT_MS = 10000;
constexpr int RESEND_MS = 500;

bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// A broadcast frame of the test's own type, told apart by its mark.
std::vector<uint8_t> test_frame(char mark) {
    std::vector<uint8_t> f(FRAME_SIZE, 0);
    std::memset(f.data(), 0xff, 6);
    f[6] = 0x02;
    f[11] = 0x01;
    f[12] = TEST_ETHERTYPE >> 8;
    f[13] = TEST_ETHERTYPE & 0xff;
    std::snprintf(reinterpret_cast<char*>(f.data()) + 14, FRAME_MARK - 14, "fernlock %c", mark);
    return f;
}

bool is_frame(const uint8_t* p, size_t n, char mark) {
    return n >= FRAME_MARK && std::memcmp(p, test_frame(mark).data(), FRAME_MARK) == 0;
}

// Until a frame with the mark arrives on fd, read by read_one (its length,
// or below 0 when nothing more comes); false after ms.
bool frame_arrives(int fd, char mark, const std::function<long(uint8_t*, size_t)>& read_one, int ms = WAIT_MS) {
    for (int waited = 0; waited < ms; waited += 50) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        uint8_t buf[2048];
        long n = read_one(buf, sizeof buf);
        if (n > 0 && is_frame(buf, size_t(n), mark)) return true;
    }
    return false;
}

// A member (or not) of the service's group in a child.
bool become(uid_t uid) {
    gid_t groups[] = {GROUP};
    return setgroups(1, groups) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0;
}

rpc_call tapmgr_call(const std::vector<std::string>& words) {
    rpc_call c;
    c.opnum = RPC_TAPMGR;
    c.argv.push_back({true, "tapmgr"});
    for (auto& w : words) c.argv.push_back({true, w});
    return c;
}

// A program of a user's, its standard output read line by line.
struct user_process {
    pid_t pid = -1;
    int out = -1;
    std::string pending;
    // The next line without its newline; "" at the end or after ms.
    std::string line(int ms = WAIT_MS) {
        for (int waited = 0;;) {
            size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                std::string l = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return l;
            }
            pollfd p{out, POLLIN, 0};
            char buf[4096];
            if (waited >= ms) return "";
            if (poll(&p, 1, 50) != 1) {
                waited += 50;
                continue;
            }
            ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0) return "";
            pending.append(buf, size_t(n));
        }
    }
};

class AdapterHandover : public ::testing::Test {
  protected:
    void SetUp() override {
        if (getuid() != 0 || !ns.ok()) GTEST_SKIP() << "needs root and network namespaces";
        char tmpl[] = "/tmp/fl-handover-XXXXXX";
        dir = mkdtemp(tmpl);
        chmod(dir.c_str(), 0755);
        run_dir = dir + "/run";
        socket_path = run_dir + "/Fernlock";
        std::ofstream(dir + "/group") << "root:x:0:\nfernlock:x:" << GROUP << ":\n";
        std::string tun = dir + "/tun";
        ASSERT_EQ(mknod(tun.c_str(), S_IFCHR | 0600, makedev(10, 200)), 0);
        ASSERT_EQ(chmod(tun.c_str(), 0600), 0);
        start_service();
        // The member's tray held the place before the holder's: its adapter
        // stays when its hold ends (the service serves no one else while a
        // tray holds the place).
        pid_t members_tray = hold(MEMBER);
        members_tap = adapter(MEMBER, MEMBERS_ADAPTER);
        kill(members_tray, SIGKILL);
        ASSERT_TRUE(eventually([&] { return has(log(), "withdrawn for uid " + std::to_string(MEMBER)); })) << log();
        hold(HOLDER);
        tray_tap = adapter(HOLDER, TRAY_ADAPTER);
        ASSERT_NE(tray_tap, "");
        ASSERT_NE(members_tap, "");
    }
    void TearDown() override {
        for (pid_t p : pids) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        for (int fd : fds) close(fd);
        if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
    }
    std::string log() const { return slurp(dir + "/service.log"); }

    // In a child: the namespace, and a mount namespace of its own with the
    // test's group and /dev/net/tun root's alone.
    bool enter_machine() const {
        return unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount((dir + "/group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) == 0 &&
               mount((dir + "/tun").c_str(), "/dev/net/tun", nullptr, MS_BIND, nullptr) == 0 && ns.enter();
    }
    void start_service() {
        pid_t pid = fork();
        if (pid == 0) {
            setenv("FL_RUN_DIR", run_dir.c_str(), 1);
            FILE* f = std::fopen((dir + "/service.log").c_str(), "a");
            dup2(fileno(f), 2);
            if (!enter_machine()) _exit(121);
            execl(FERNLOCKSVC, FERNLOCKSVC, "-service", static_cast<char*>(nullptr));
            _exit(127);
        }
        pids.push_back(pid);
        ASSERT_TRUE(eventually([&] { return access(socket_path.c_str(), F_OK) == 0; })) << log();
    }
    // body runs as uid (a member of the group) in the test's machine; what it
    // prints comes to the test.
    user_process start_as(uid_t uid, const std::function<void()>& body) {
        user_process p;
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return p;
        p.pid = fork();
        if (p.pid == 0) {
            dup2(out[1], 1);
            if (!enter_machine() || !become(uid)) _exit(120);
            body();
            std::fflush(stdout);
            _exit(0);
        }
        close(out[1]);
        p.out = out[0];
        pids.push_back(p.pid);
        fds.push_back(p.out);
        return p;
    }
    int32_t call_as(uid_t uid, const rpc_call& call) {
        user_process p = start_as(uid, [&] {
            rpc_client c{socket_path};
            rpc_reply r{};
            int32_t e = rpc_client_call(&c, call, &r);
            std::printf("%d\n", e ? -e : r.kind == RPC_REPLY_FAULT ? -r.value : r.value);
        });
        std::string l = p.line();
        return l.empty() ? -999 : std::stoi(l);
    }
    // uid's tray: it holds the place until it is killed or the test ends.
    pid_t hold(uid_t uid) {
        user_process p = start_as(uid, [&] {
            rpc_client c{socket_path};
            rpc_reply r{};
            int32_t e = rpc_client_call(&c, tapmgr_call({"hold", "@Fernlock:/opt/fernlock/bin/Fernlock.vmx"}), &r);
            std::printf("hold %d\n", e ? -e : r.value);
            std::fflush(stdout);
            pause();
        });
        EXPECT_EQ(p.line(), "hold 0") << log();
        return p.pid;
    }
    // Makes an adapter as uid: its kernel name.
    std::string adapter(uid_t uid, const std::string& name) {
        EXPECT_EQ(call_as(uid, tapmgr_call({"create", name})), 0) << log();
        std::istringstream links(ns.ip({"-d", "-o", "link", "show"}));
        for (std::string l; std::getline(links, l);) {
            size_t a = l.find(": ") + 2;
            std::string dev = l.substr(a, l.find(':', a) - a);
            if (has(l + "\\", "alias " + name + "\\") && has(l, "altname " + dev + ".u" + std::to_string(uid)))
                return dev;
        }
        return "";
    }
    // A packet socket in the namespace on the adapter, for the test's frames.
    int packet_socket(const std::string& ifname) {
        int s = -1;
        ns.in([&] {
            s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(TEST_ETHERTYPE));
            sockaddr_ll a{};
            a.sll_family = AF_PACKET;
            a.sll_protocol = htons(TEST_ETHERTYPE);
            a.sll_ifindex = int(if_nametoindex(ifname.c_str()));
            if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                close(s);
                s = -1;
            }
        });
        if (s >= 0) fds.push_back(s);
        return s;
    }
    bool packet_arrives(int s, char mark) {
        return frame_arrives(s, mark, [s](uint8_t* b, size_t n) { return long(recv(s, b, n, 0)); });
    }
    void packet_send(int s, char mark) {
        auto f = test_frame(mark);
        EXPECT_EQ(send(s, f.data(), f.size(), 0), ssize_t(f.size()));
    }

    svc_netns ns;
    std::string dir, run_dir, socket_path, tray_tap, members_tap;
    std::vector<pid_t> pids;
    std::vector<int> fds;
};

}  // namespace

// The holder is handed its own adapter, with or without the offloads, and
// frames go through the descriptor both ways; another user's adapter, a name
// no adapter has, and a member that does not hold the place get nothing,
// and the journal says why.
TEST_F(AdapterHandover, TheHolderIsHandedItsOwnAdapterAndNoOneElseIs) {
    struct {
        uid_t uid;
        const char* name;
        bool offload;
        int32_t status;
        std::string journal;
    } cases[] = {
        {HOLDER, TRAY_ADAPTER, false, 0, ") was handed the adapter " + tray_tap + " 'Holder Adapter'\n"},
        {HOLDER, TRAY_ADAPTER, true, 0, ") was handed the adapter " + tray_tap + " 'Holder Adapter' with offloads\n"},
        {HOLDER, MEMBERS_ADAPTER, false, 5,
         "refused: uid 2345 may not open adapter 'Fernlock Adapter': it is recorded as made for uid 1234\n"},
        {HOLDER, "No Such Adapter", false, 1168,
         "refused: uid 2345 may not open adapter 'No Such Adapter': there is no adapter of that name\n"},
        {MEMBER, MEMBERS_ADAPTER, false, 5,
         "refused: uid 1234 may not call \"open\": the service works for the tray that holds the place, and the tray "
         "of uid 2345 holds the place\n"},
    };
    int handed = 0, refused = 0;
    for (const auto& c : cases) {
        std::string tap = c.uid == HOLDER && c.name == std::string(TRAY_ADAPTER) ? tray_tap : members_tap;
        int s = packet_socket(tap);
        ASSERT_GE(s, 0);
        // The user's side: the descriptor, frame A into the adapter, and
        // frame B from it.
        user_process user = start_as(c.uid, [&] {
            rpc_client client{socket_path};
            rpc_reply r{};
            int fd = -1;
            std::vector<std::string> words = {"open", c.name};
            if (c.offload) words.push_back("offload");
            int32_t e = rpc_client_call_passed(&client, tapmgr_call(words), &r, &fd);
            std::printf("status %d %s\n", e ? -e : r.value, fd >= 0 ? "passed" : "nothing passed");
            if (fd < 0) return;
            std::printf("%s\n", plat_tap_descriptor_is(fd, tap.c_str(), c.offload) ? "its adapter" : "another");
            std::fflush(stdout);
            int err = 0;
            plat_tap_set_carrier(fd, true, &err);
            plat_tap_meta meta{};
            auto a = test_frame('A');
            if (c.offload) plat_tap_write_meta(fd, &meta, a.data(), a.size(), &err);
            else plat_tap_write(fd, a.data(), a.size(), &err);
            bool b = frame_arrives(fd, 'B', [&](uint8_t* buf, size_t n) {
                return c.offload ? plat_tap_read_meta(fd, &meta, buf, n, &err) : plat_tap_read(fd, buf, n, &err);
            });
            std::printf("%s\n", b ? "read B" : "no B");
        });
        std::string status = user.line();
        if (c.status != 0) {
            EXPECT_EQ(status, "status " + std::to_string(c.status) + " nothing passed") << c.name;
            refused++;
        } else {
            EXPECT_EQ(status, "status 0 passed") << c.name << log();
            EXPECT_EQ(user.line(), "its adapter");
            EXPECT_TRUE(packet_arrives(s, 'A')) << c.name;
            // Sent until it is read: the kernel lets frames out of an
            // adapter only a moment after its carrier came on.
            std::string read;
            for (int i = 0; i < WAIT_MS / RESEND_MS && read.empty(); i++) {
                packet_send(s, 'B');
                read = user.line(RESEND_MS);
            }
            EXPECT_EQ(read, "read B") << c.name;
            handed++;
        }
        EXPECT_TRUE(has(log(), c.journal)) << log();
        EXPECT_EQ(wait_exit(user.pid), 0);
    }
    std::printf("figure: descriptors handed %d of 2, refused %d of 3\n", handed, refused);
}

// The holder of a handed descriptor may give the TAP away (TUNSETOWNER needs
// no privilege): the service removes the adapter, as for any descriptor.
TEST_F(AdapterHandover, AnAdapterGivenAwayThroughAHandedDescriptorIsRemoved) {
    user_process user = start_as(HOLDER, [&] {
        rpc_client client{socket_path};
        rpc_reply r{};
        int fd = -1;
        rpc_client_call_passed(&client, tapmgr_call({"open", TRAY_ADAPTER}), &r, &fd);
        std::printf("%s\n", fd >= 0 && ioctl(fd, TUNSETOWNER, static_cast<unsigned long>(MEMBER)) == 0 ? "given"
                                                                                                     : "not given");
        std::fflush(stdout);
        pause();
    });
    ASSERT_EQ(user.line(), "given") << log();
    int rc = 0;
    EXPECT_TRUE(eventually([&] { ns.ip({"link", "show", "dev", tray_tap}, &rc); return rc != 0; }, WAIT_MS))
        << ns.ip({"-d", "link", "show", "dev", tray_tap});
    EXPECT_TRUE(has(log(), "withdrawn: the adapter " + tray_tap + " 'Holder Adapter' (uid 2345): its TAP now "
                           "belongs to uid 1234, group -1 (changed through its descriptor)"))
        << log();
}

// tapcord run by the holder's user joins the user's adapter to its peer: the
// service hands it the adapter, and frames go both ways.
TEST_F(AdapterHandover, TheHoldersTapcordForwardsItsAdapter) {
    int listener = -1, port = 0;
    ns.in([&] { listener = child_tools::loopback_socket(&port, 1); });
    ASSERT_GE(listener, 0);
    fds.push_back(listener);
    fl_guid guid;
    ASSERT_TRUE(adapter_guid_of_ifname(tray_tap.c_str(), &guid));
    char guid_text[39];
    guid_to_string(guid, guid_text);
    // The user's own runtime folder, where the service's socket is reached
    // and tapcord's stop event lives.
    std::string own = dir + "/own";
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    ASSERT_EQ(chown(own.c_str(), HOLDER, HOLDER), 0);
    ASSERT_EQ(symlink(socket_path.c_str(), (own + "/Fernlock").c_str()), 0);
    std::string peer = "127.0.0.1:" + std::to_string(port);
    std::string tapcord_log = own + "/tapcord.log";
    start_as(HOLDER, [&] {
        setenv("FL_RUN_DIR", own.c_str(), 1);
        int log = open(tapcord_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (log < 0 || dup2(log, 2) < 0) return;
        execl(TAPCORD_BIN, TAPCORD_BIN, "-a", peer.c_str(), guid_text, static_cast<char*>(nullptr));
    });
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, WAIT_MS), 1) << slurp(tapcord_log) << log();
    int stream = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(stream, 0);
    fds.push_back(stream);
    int s = packet_socket(tray_tap);
    ASSERT_GE(s, 0);
    // The peer's frame B reaches the adapter (tapcord sets the carrier on
    // once it has the device: the frame is sent until it arrives).
    auto b = test_frame('B');
    std::vector<uint8_t> framed(2 + b.size());
    framed[0] = uint8_t(b.size() >> 8);
    framed[1] = uint8_t(b.size());
    std::memcpy(framed.data() + 2, b.data(), b.size());
    bool arrived = false;
    for (int i = 0; i < WAIT_MS / RESEND_MS && !arrived; i++) {
        ASSERT_EQ(send(stream, framed.data(), framed.size(), MSG_NOSIGNAL), ssize_t(framed.size()));
        arrived = frame_arrives(s, 'B', [s](uint8_t* buf, size_t n) { return long(recv(s, buf, n, 0)); }, RESEND_MS);
    }
    EXPECT_TRUE(arrived) << slurp(tapcord_log);
    // The adapter's frame A reaches the peer behind its length (sent until
    // it does, as the carrier lets frames out only a moment after it came on).
    auto framed_read = [stream](uint8_t* buf, size_t n) {
        uint8_t length[2];
        if (recv(stream, length, 2, MSG_WAITALL) != 2) return -1L;
        size_t len = size_t(length[0]) << 8 | length[1];
        return len <= n && recv(stream, buf, len, MSG_WAITALL) == ssize_t(len) ? long(len) : -1L;
    };
    arrived = false;
    for (int i = 0; i < WAIT_MS / RESEND_MS && !arrived; i++) {
        packet_send(s, 'A');
        arrived = frame_arrives(stream, 'A', framed_read, RESEND_MS);
    }
    EXPECT_TRUE(arrived) << slurp(tapcord_log);
    EXPECT_TRUE(has(log(), ") was handed the adapter " + tray_tap + " 'Holder Adapter'")) << log();
    EXPECT_FALSE(has(slurp(tapcord_log), "tap device open")) << slurp(tapcord_log);
}
