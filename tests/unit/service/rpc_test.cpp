// The call marshalling, and the server over a real socket in this process.
#include "service/rpc/rpc.h"
#include "service/rpc/rpc_client.h"
#include "service/route.h"
#include "service/rpc_server.h"
#include "service/rpc/wire.h"
#include "service/tray_hold.h"
#include "service/usbip.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<uint8_t> request(uint16_t opnum, const std::vector<uint8_t>& body) {
    rpc_wire_writer w(RPC_HEADER_SIZE + body.size());
    w.bytes("FLRQ", 4);
    w.u16(1);
    w.u16(0);
    w.bytes(RPC_INTERFACE_ID, 16);
    w.u16(opnum);
    w.u16(0);
    w.u32(static_cast<uint32_t>(body.size()));
    w.bytes(body.data(), body.size());
    return w.take();
}

std::vector<uint8_t> argv_body(int32_t argc, std::initializer_list<std::vector<uint8_t>> strings) {
    rpc_wire_writer w(1 << 20);
    w.i32(argc);
    for (auto& s : strings) w.bytes(s.data(), s.size());
    return w.take();
}

std::vector<uint8_t> str(const std::string& s) {
    rpc_wire_writer w(8 + s.size());
    w.u8(1);
    w.u32(static_cast<uint32_t>(s.size()));
    w.bytes(s.data(), s.size());
    return w.take();
}

int count_fds() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d)) n++;
    closedir(d);
    return n;
}

rpc_call tapmgr_call(std::vector<rpc_arg> args) {
    rpc_call c;
    c.opnum = RPC_TAPMGR;
    c.argv = std::move(args);
    return c;
}

class RpcServer : public ::testing::Test {
  protected:
    // The place's watch is there before any descriptor is counted.
    void SetUp() override {
        out = std::tmpfile();
        tray_hold_config hold;
        hold.out = out;
        tray_hold_start(hold);
    }
    void start(rpc_server_config cfg = {}) {
        char tmpl[] = "/tmp/fl-rpc-XXXXXX";
        dir = mkdtemp(tmpl);
        cfg.socket_path = dir + "/Fernlock";
        cfg.out = out;
        cfg.kept = tray_hold_ready;
        ASSERT_EQ(rpc_server_start(cfg, &server), 0);
        client.socket_path = cfg.socket_path;
        holder.socket_path = cfg.socket_path;
    }
    // This process's user takes the tray's place on a connection of its own.
    void hold() {
        rpc_reply r{};
        ASSERT_EQ(rpc_client_call(&holder, tapmgr_call({{true, "tapmgr"}, {true, "hold"}, {true, "@test"}}), &r), 0);
        ASSERT_EQ(r.value, 0);
    }
    void TearDown() override {
        rpc_client_close(&client);
        rpc_server_stop(server);
        rpc_client_close(&holder);
        tray_hold_stop();
        // The route scope's copy of the tables is process-wide: a call that
        // opened it must not leave it to the next test's descriptor count.
        route_watch_stop();
        if (out) std::fclose(out);
        if (!dir.empty()) rmdir(dir.c_str());
    }
    // Raw bytes in, the reply out (kind 9 when none came).
    rpc_reply raw(const std::vector<uint8_t>& bytes, bool half_close = true) {
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", client.socket_path.c_str());
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        rpc_reply r{9, 0};
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
            if (!bytes.empty()) (void)!write(fd, bytes.data(), bytes.size());
            if (half_close) shutdown(fd, SHUT_WR);
            uint8_t buf[RPC_REPLY_SIZE];
            size_t got = 0;
            ssize_t n;
            while (got < sizeof buf && (n = read(fd, buf + got, sizeof buf - got)) > 0) got += static_cast<size_t>(n);
            if (got == sizeof buf) rpc_decode_reply(buf, got, &r);
        }
        close(fd);
        return r;
    }
    std::string dir;
    FILE* out = nullptr;
    rpc_server* server = nullptr;
    rpc_client client, holder;
};

}  // namespace

TEST(RpcWire, CallsRoundTripAndMalformedOnesGiveFaults) {
    rpc_call call = tapmgr_call({{true, "tapmgr"}, {false, ""}, {true, "Fernlock Adapter"}});
    auto bytes = rpc_encode_request(call);
    rpc_call back;
    ASSERT_EQ(rpc_decode_request(bytes.data(), bytes.size(), &back), 0);
    ASSERT_EQ(back.argv.size(), 3u);
    EXPECT_FALSE(back.argv[1].present);
    EXPECT_EQ(back.argv[2].text, "Fernlock Adapter");

    rpc_call row;
    row.opnum = RPC_SET_IP_FORWARD_ENTRY;
    row.row.dwForwardMetric5 = 0x01020304;
    bytes = rpc_encode_request(row);
    EXPECT_EQ(bytes.size(), RPC_HEADER_SIZE + 56);
    ASSERT_EQ(rpc_decode_request(bytes.data(), bytes.size(), &back), 0);
    EXPECT_EQ(back.row.dwForwardMetric5, 0x01020304u);

    auto good = request(RPC_TAPMGR, argv_body(1, {str("list")}));
    auto bad_id = good;
    bad_id[8] ^= 1;
    auto bad_major = good;
    bad_major[4] = 2;
    auto bad_magic = good;
    bad_magic[0] = 'X';
    auto with_nul = request(RPC_TAPMGR, argv_body(1, {str(std::string("li\0st", 5))}));
    std::vector<uint8_t> oversized_len = request(RPC_TAPMGR, argv_body(1, {}));
    rpc_wire_writer big(16);
    big.u8(1);
    big.u32(RPC_STRING_MAX + 1);
    struct {
        const char* what;
        std::vector<uint8_t> bytes;
        int32_t fault;
    } cases[] = {
        {"well formed", good, 0},
        {"truncated header", std::vector<uint8_t>(good.begin(), good.begin() + 20), 1783},
        {"truncated body", std::vector<uint8_t>(good.begin(), good.end() - 1), 1783},
        {"wrong interface", bad_id, 1717},
        {"wrong version", bad_major, 1717},
        {"wrong magic", bad_magic, 1783},
        {"opnum 7", request(7, {}), 1745},
        {"opnum 6 without strings", request(RPC_USBIP, {}), 1783},
        {"argc -1", request(RPC_TAPMGR, argv_body(-1, {})), 1783},
        {"argc 1000000", request(RPC_TAPMGR, argv_body(1000000, {})), 1783},
        {"argc above the strings", request(RPC_TAPMGR, argv_body(3, {str("a")})), 1783},
        {"string with a NUL", with_nul, 1783},
        {"string over the limit", request(RPC_TAPMGR, argv_body(1, {big.take()})), 1783},
        {"presence byte 2", request(RPC_TAPMGR, argv_body(1, {{2}})), 1783},
        {"row of 55 bytes", request(RPC_CREATE_IP_FORWARD_ENTRY, std::vector<uint8_t>(55)), 1783},
        {"row of 57 bytes", request(RPC_CREATE_IP_FORWARD_ENTRY, std::vector<uint8_t>(57)), 1783},
        {"bytes after an empty body", request(RPC_LOOPBACK_EXEMPT, {0}), 1783},
    };
    for (auto& c : cases) {
        rpc_call out;
        EXPECT_EQ(rpc_decode_request(c.bytes.data(), c.bytes.size(), &out), c.fault) << c.what;
    }
}

TEST_F(RpcServer, ProceduresAnswerOverTheSocket) {
    start();
    hold();
    rpc_reply r{};
    ASSERT_EQ(rpc_client_call(&client, tapmgr_call({{true, "tapmgr"}, {true, "nonsense"}}), &r), 0);
    EXPECT_EQ(r.kind, RPC_REPLY_RESULT);
    EXPECT_EQ(r.value, 87);
    // An absent string is refused before any procedure sees it.
    ASSERT_EQ(rpc_client_call(&client, tapmgr_call({{true, "tapmgr"}, {false, ""}}), &r), 0);
    EXPECT_EQ(r.value, 87);
    rpc_call setupc;
    setupc.opnum = RPC_SETUPC;
    setupc.argv = {{false, ""}};
    ASSERT_EQ(rpc_client_call(&client, setupc, &r), 0);
    EXPECT_EQ(r.value, 87);
    setupc.argv = {{true, "setupc"}, {true, "list"}};
    ASSERT_EQ(rpc_client_call(&client, setupc, &r), 0);
    EXPECT_EQ(r.value, 2);  // no setup tool in the server's tool folder
    rpc_call exempt;
    exempt.opnum = RPC_LOOPBACK_EXEMPT;
    ASSERT_EQ(rpc_client_call(&client, exempt, &r), 0);
    EXPECT_EQ(r.kind, RPC_REPLY_RESULT);
    EXPECT_EQ(r.value, 0);
    rpc_call route;
    route.opnum = RPC_DELETE_IP_FORWARD_ENTRY;
    route.row.dwForwardMask = 0x00ff00ff;  // not contiguous
    route.row.dwForwardType = 3;
    ASSERT_EQ(rpc_client_call(&client, route, &r), 0);
    EXPECT_EQ(r.value, 87);
}

TEST_F(RpcServer, MalformedCallsGetFaultsAndTheServerKeepsServing) {
    rpc_server_config cfg;
    cfg.call_timeout_ms = 200;
    start(cfg);
    auto good = request(RPC_LOOPBACK_EXEMPT, {});
    struct {
        const char* what;
        std::vector<uint8_t> bytes;
        bool half_close;
        uint32_t kind;
        int32_t value;
    } cases[] = {
        {"nothing at all", {}, true, 9, 0},
        {"truncated header", std::vector<uint8_t>(good.begin(), good.begin() + 10), true, 1, 1783},
        {"header, then silence", std::vector<uint8_t>(good.begin(), good.begin() + 10), false, 1, 1783},
        {"body length over the limit", [] {
             auto b = request(RPC_TAPMGR, {});
             b[28] = 0xff, b[29] = 0xff, b[30] = 0xff, b[31] = 0x7f;
             return b;
         }(), true, 1, 1783},
        {"body shorter than announced", [] {
             auto b = request(RPC_TAPMGR, argv_body(0, {}));
             b.pop_back();
             return b;
         }(), true, 1, 1783},
        {"opnum 7", request(7, {}), true, 1, 1745},
        {"argc 1000000", request(RPC_TAPMGR, argv_body(1000000, {})), true, 1, 1783},
        {"well formed", good, true, 0, 0},
    };
    for (auto& c : cases) {
        rpc_reply r = raw(c.bytes, c.half_close);
        EXPECT_EQ(r.kind, c.kind) << c.what;
        EXPECT_EQ(r.value, c.value) << c.what;
    }
}

TEST_F(RpcServer, CallersOfOtherUsersAreRefused) {
    rpc_server_config cfg;
    cfg.allow_root = false;
    cfg.allowed_uid = 4242;
    start(cfg);
    rpc_call exempt;
    exempt.opnum = RPC_LOOPBACK_EXEMPT;
    rpc_reply r{};
    ASSERT_EQ(rpc_client_call(&client, exempt, &r), 0);
    EXPECT_EQ(r.kind, RPC_REPLY_FAULT);
    EXPECT_EQ(r.value, 5);
}

namespace {
// A call (procedure 5 unless told) from a child process running as uid with
// the given groups: 5 for fault 5, 6 for another fault, else the result; 99
// when it could not call.
int call_as(const std::string& path, uid_t uid, gid_t gid, std::vector<gid_t> groups,
            uint16_t opnum = RPC_LOOPBACK_EXEMPT) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(98);
        rpc_client c{path};
        rpc_call call;
        call.opnum = opnum;
        if (opnum == RPC_TAPMGR) call.argv = {{true, "tapmgr"}, {true, "list"}};
        rpc_reply r{};
        if (rpc_client_call(&c, call, &r) != 0) _exit(99);
        _exit(r.kind == RPC_REPLY_FAULT ? (r.value == 5 ? 5 : 6) : r.value);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 97;
}

std::string text_of(FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char b[512];
    for (size_t n; (n = std::fread(b, 1, sizeof b, f)) > 0;) s.append(b, n);
    return s;
}
}  // namespace

// A member of the group is accepted through a supplementary group as well as
// its primary one; anyone else gets 5, and the log names its uid and the
// procedure it called, once per caller and procedure.
TEST_F(RpcServer, GroupMembersAreAcceptedThroughAnyOfTheirGroups) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (other users)";
    rpc_server_config cfg;
    cfg.allowed_gid = 4300;
    cfg.socket_mode = 0666;  // the server's own check is what is tested here
    start(cfg);
    chmod(dir.c_str(), 0755);
    EXPECT_EQ(call_as(client.socket_path, 4301, 4300, {}), 0);             // primary group
    EXPECT_EQ(call_as(client.socket_path, 4302, 100, {100, 4300}), 0);     // supplementary only
    for (uint16_t opnum : {RPC_LOOPBACK_EXEMPT, RPC_TAPMGR, RPC_LOOPBACK_EXEMPT, RPC_TAPMGR})
        EXPECT_EQ(call_as(client.socket_path, 4303, 100, {100, 4299}, opnum), 5);  // not a member
    std::string log = text_of(out);
    auto lines_with = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) n++;
        return n;
    };
    EXPECT_EQ(lines_with("refused a caller: uid 4303 "), 2u) << log;
    EXPECT_EQ(lines_with(") calling rpc_LoopbackExempt is not in the group \"fernlock\"\n"), 1u) << log;
    EXPECT_EQ(lines_with(") calling rpc_tapmgr is not in the group \"fernlock\"\n"), 1u) << log;
    EXPECT_EQ(log.find("uid 4302"), std::string::npos) << log;
}

// Callers that send their request a byte at a time lose their slot when the
// call's time is up, however often a byte comes: a call that waited behind
// them is served.
TEST_F(RpcServer, SlowCallersNeverHoldEveryWorker) {
    rpc_server_config cfg;
    cfg.workers = 3;
    cfg.call_timeout_ms = 1500;
    start(cfg);
    auto good = request(RPC_LOOPBACK_EXEMPT, {});
    std::atomic<int> faulted_early{0};
    std::vector<std::thread> slow;
    for (int i = 0; i < 3; i++) {
        slow.emplace_back([&] {
            sockaddr_un sa{};
            sa.sun_family = AF_UNIX;
            std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", client.socket_path.c_str());
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
            // One byte every 250 ms: the whole header would take 8 s.
            for (size_t b = 0; b < good.size(); b++) {
                if (send(fd, &good[b], 1, MSG_NOSIGNAL) != 1) break;
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 250) == 1) {
                    if (b + 1 < good.size()) faulted_early++;
                    break;
                }
            }
            close(fd);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A call behind the three that hold every worker.
    rpc_call exempt;
    exempt.opnum = RPC_LOOPBACK_EXEMPT;
    rpc_reply r{};
    if (geteuid() == 0) {
        ASSERT_EQ(rpc_client_call(&client, exempt, &r), 0);
        EXPECT_EQ(r.kind, RPC_REPLY_RESULT);
    }
    for (auto& t : slow) t.join();
    EXPECT_EQ(faulted_early.load(), 3);  // each was cut off (or turned away) before its request was whole
}

// One user (not root) holds at most all workers but one: its next connection
// is turned away at once with 1723, and the last worker stays for others.
TEST_F(RpcServer, OneUserNeverHoldsEveryWorker) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (another user)";
    rpc_server_config cfg;
    cfg.workers = 3;
    cfg.allowed_uid = 4310;
    cfg.socket_mode = 0666;
    start(cfg);
    chmod(dir.c_str(), 0755);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(4310) != 0 || setuid(4310) != 0) _exit(98);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", client.socket_path.c_str());
        int fds[3];
        for (int& fd : fds) {
            fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) _exit(99);
            usleep(100000);  // taken by a worker before the next comes
        }
        uint8_t buf[RPC_REPLY_SIZE];
        size_t got = 0;
        for (ssize_t n; got < sizeof buf && (n = read(fds[2], buf + got, sizeof buf - got)) > 0;) got += n;
        rpc_reply r{};
        bool busy = got == sizeof buf && rpc_decode_reply(buf, got, &r) && r.kind == RPC_REPLY_FAULT &&
                    r.value == RPC_S_SERVER_TOO_BUSY;
        (void)!write(ready[1], "x", 1);
        usleep(1000000);  // the first two still hold their workers meanwhile
        _exit(busy ? 0 : 1);
    }
    close(ready[1]);
    char x;
    ASSERT_EQ(read(ready[0], &x, 1), 1);
    close(ready[0]);
    rpc_call exempt;
    exempt.opnum = RPC_LOOPBACK_EXEMPT;
    rpc_reply r{};
    ASSERT_EQ(rpc_client_call(&client, exempt, &r), 0);  // the worker left over
    EXPECT_EQ(r.kind, RPC_REPLY_RESULT);
    rpc_client_close(&client);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// Callers outside the group that connect and say nothing are refused at
// once (one of them is listened to briefly, for the log): two such users
// with three silent connections each never keep a member's call waiting.
TEST_F(RpcServer, SilentOutsidersNeverHoldTheWorkers) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (other users)";
    rpc_server_config cfg;
    cfg.workers = 3;
    cfg.call_timeout_ms = 60000;  // a silent member would hold its worker that long
    cfg.allowed_uid = 4310;
    cfg.socket_mode = 0666;
    start(cfg);
    chmod(dir.c_str(), 0755);
    int ready[2], hold[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(hold), 0);
    std::vector<pid_t> outsiders;
    for (uid_t uid : {4398u, 4399u}) {
        pid_t pid = fork();
        if (pid == 0) {
            close(hold[1]);
            if (setgid(uid) != 0 || setuid(uid) != 0) _exit(98);
            sockaddr_un sa{};
            sa.sun_family = AF_UNIX;
            std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", client.socket_path.c_str());
            for (int i = 0; i < 3; i++) {
                int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) _exit(99);
            }
            (void)!write(ready[1], "x", 1);
            char c;
            (void)!read(hold[0], &c, 1);  // silent until the test lets go
            _exit(0);
        }
        outsiders.push_back(pid);
    }
    close(ready[1]);
    close(hold[0]);
    char x;
    for (size_t i = 0; i < outsiders.size(); i++) ASSERT_EQ(read(ready[0], &x, 1), 1);
    close(ready[0]);
    // The member's call is answered while the outsiders still hold their
    // six connections open.
    std::atomic<bool> answered{false};
    std::thread member([&] {
        EXPECT_EQ(call_as(client.socket_path, 4310, 4310, {}), 0);
        answered = true;
    });
    bool in_time = false;
    for (int i = 0; i < 3000 && !(in_time = answered.load()); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(in_time) << "the member's call waited behind silent outsiders";
    close(hold[1]);
    member.join();
    for (pid_t pid : outsiders) waitpid(pid, nullptr, 0);
    EXPECT_NE(text_of(out).find("refused a caller: uid 4398"), std::string::npos) << text_of(out);
}

// Only the user that holds the tray's place is served, root as anyone else:
// without a hold every call that makes something is refused (and logged
// once, naming who holds the place), while the hold itself, the holder's
// name and the listing answer anyone. Then USB/IP's arguments are checked,
// and a device on a reserved network is never connected to.
TEST_F(RpcServer, OnlyTheHolderIsServedAndUsbipChecksItsArguments) {
    start();
    usbip_forget_all();
    auto usbip = [&](std::vector<std::string> words) {
        rpc_call c;
        c.opnum = RPC_USBIP;
        c.argv.push_back({true, "usbip"});
        for (auto& w : words) c.argv.push_back({true, w});
        rpc_reply r{};
        EXPECT_EQ(rpc_client_call(&client, c, &r), 0);
        return r.value;
    };
    auto result = [&](const rpc_call& c) {
        rpc_reply r{};
        EXPECT_EQ(rpc_client_call(&client, c, &r), 0);
        return r.value;
    };
    rpc_call setupc;
    setupc.opnum = RPC_SETUPC;
    setupc.argv = {{true, "setupc"}, {true, "list"}};
    rpc_call route;
    route.opnum = RPC_CREATE_IP_FORWARD_ENTRY;
    struct {
        const char* what;
        rpc_call call;
        int32_t unheld;
    } calls[] = {
        {"usbip", [] { rpc_call c; c.opnum = RPC_USBIP;
                       c.argv = {{true, "usbip"}, {true, "status"}, {true, "192.0.2.7"}, {true, "3240"}, {true, "1-1"}};
                       return c; }(), 5},
        {"setupc", setupc, 5},
        {"route", route, 5},
        {"create", tapmgr_call({{true, "tapmgr"}, {true, "create"}, {true, "x"}}), 5},
        {"address", tapmgr_call({{true, "tapmgr"}, {true, "address"}, {true, "x"}, {true, "1.1.1.1"}, {true, "255.0.0.0"}}), 5},
        {"flushdns", tapmgr_call({{true, "tapmgr"}, {true, "flushdns"}}), 5},
        {"server", tapmgr_call({{true, "tapmgr"}, {true, "server"}}), 5},
        {"holder", tapmgr_call({{true, "tapmgr"}, {true, "holder"}}), -1},
        {"list", tapmgr_call({{true, "tapmgr"}, {true, "list"}}), 0},
    };
    for (auto& c : calls) EXPECT_EQ(result(c.call), c.unheld) << c.what;
    EXPECT_EQ(result(calls[0].call), 5);
    std::string log = text_of(out);
    std::string line = "refused: uid " + std::to_string(getuid()) + " may not attach USB devices: the service works "
                       "for the tray that holds the place, and no tray holds the place";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << "logged once: " << log;
    hold();
    EXPECT_EQ(usbip({"detach", "192.0.2.7", "3240", "1-1.2"}), 1168);  // nothing attached
    EXPECT_EQ(usbip({"status", "192.0.2.7", "3240", "1-1.2"}), 1168);
    EXPECT_EQ(usbip({"attach", "127.0.0.1", "3240", "1-1.2"}), 5);
    EXPECT_NE(text_of(out).find("may not attach the USB device 1-1.2 at 127.0.0.1: inside the loopback network"),
              std::string::npos)
        << text_of(out);
    for (auto bad : std::vector<std::vector<std::string>>{
             {"attach", "-x", "3240", "1-1"}, {"attach", "192.0.2.7", "99999", "1-1"},
             {"attach", "192.0.2.7", "3240", "1-1;x"}, {"attach", "192.0.2.7", "3240", "--help"},
             {"attach", "192.0.2.7 -h", "3240", "1-1"}, {"bind", "192.0.2.7", "3240", "1-1"},
             {"attach", "device.example", "3240", "1-1"}, {"attach", "192.0.2.7", "3240"}})
        EXPECT_EQ(usbip(bad), 87) << bad[1];
}

// A user who may not open the socket (not in its group) is told "access
// denied", as the server tells a caller it does not serve, not "no server".
TEST_F(RpcServer, ASocketTheCallerMayNotOpenGivesAccessDenied) {
    rpc_server_config cfg;
    cfg.socket_mode = 0660;
    start(cfg);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        rpc_client c{client.socket_path};
        rpc_call exempt;
        exempt.opnum = RPC_LOOPBACK_EXEMPT;
        rpc_reply r{};
        _exit(rpc_client_call(&c, exempt, &r) == RPC_FAULT_ACCESS_DENIED ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(RpcServer, NoServerGivesServerUnavailable) {
    rpc_client nobody{"/tmp/fl-no-such-dir/Fernlock"};
    rpc_call exempt;
    exempt.opnum = RPC_LOOPBACK_EXEMPT;
    rpc_reply r{};
    EXPECT_EQ(rpc_client_call(&nobody, exempt, &r), RPC_S_SERVER_UNAVAILABLE);
}

TEST_F(RpcServer, ManyCallsFromConcurrentClientsLeaveNoDescriptorBehind) {
    int before = count_fds();
    start();
    hold();  // the route calls reach the route scope
    constexpr int CLIENTS = 8, CALLS = 10000 / CLIENTS;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < CLIENTS; t++) {
        threads.emplace_back([&, t] {
            rpc_client c{client.socket_path};
            for (int i = 0; i < CALLS; i++) {
                rpc_call call;
                call.opnum = (i + t) % 2 ? RPC_LOOPBACK_EXEMPT : RPC_DELETE_IP_FORWARD_ENTRY;
                call.row.dwForwardMask = 0x00ff00ff;
                rpc_reply r{};
                if (rpc_client_call(&c, call, &r) == 0 && r.kind == RPC_REPLY_RESULT) good++;
                // Some clients reconnect for every call, some keep theirs.
                if (t % 2) rpc_client_close(&c);
            }
            rpc_client_close(&c);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), CLIENTS * CALLS);
    rpc_server_stop(server);
    server = nullptr;
    route_watch_stop();  // as the service does: the route scope's copy of the tables goes too
    rpc_client_close(&holder);
    tray_hold_stop();  // the held connection goes with the place's watch
    std::fclose(out);
    SetUp();  // the log and the watch, as they were counted
    EXPECT_EQ(count_fds(), before);
}

namespace {

// A server of the test's own: it answers one call with value and passes
// count descriptors (copies of one pipe's read end) with the answer.
void answer_passing(const std::string& path, int32_t value, int count, int pipe_read) {
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    std::thread([=] {
        int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        uint8_t request[256];
        (void)!read(c, request, sizeof request);
        uint8_t reply[RPC_REPLY_SIZE];
        rpc_encode_reply(rpc_reply{RPC_REPLY_RESULT, value}, reply);
        std::vector<int> passing(size_t(count), pipe_read);
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)] = {};
        iovec iov{reply, sizeof reply};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        if (count > 0) {
            m.msg_control = control;
            m.msg_controllen = CMSG_SPACE(sizeof(int) * passing.size());
            cmsghdr* h = CMSG_FIRSTHDR(&m);
            h->cmsg_level = SOL_SOCKET;
            h->cmsg_type = SCM_RIGHTS;
            h->cmsg_len = CMSG_LEN(sizeof(int) * passing.size());
            std::memcpy(CMSG_DATA(h), passing.data(), sizeof(int) * passing.size());
        }
        (void)!sendmsg(c, &m, MSG_NOSIGNAL);
        // Until the caller hangs up.
        (void)!read(c, request, sizeof request);
        close(c);
        close(listener);
    }).detach();
}

}  // namespace

// The caller keeps one descriptor, only when it asked for one and the answer
// is a success; every other that comes is closed, so none is left behind.
TEST(RpcClient, KeepsOnlyTheDescriptorItAskedFor) {
    char tmpl[] = "/tmp/fl-rpc-XXXXXX";
    std::string path = std::string(mkdtemp(tmpl)) + "/Fernlock";
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    struct {
        const char* what;
        bool ask;
        int32_t value;
        int count;
        bool kept;
    } cases[] = {
        {"asked, one passed", true, 0, 1, true},
        {"asked, three passed", true, 0, 3, true},
        {"not asked", false, 0, 2, false},
        {"asked, refused", true, 5, 1, false},
        {"asked, none passed", true, 0, 0, false},
    };
    for (const auto& c : cases) {
        int before = count_fds();
        answer_passing(path, c.value, c.count, p[0]);
        rpc_client client{path};
        rpc_call exempt;
        exempt.opnum = RPC_LOOPBACK_EXEMPT;
        rpc_reply r{};
        int passed = -2;
        int32_t rc =
            c.ask ? rpc_client_call_passed(&client, exempt, &r, &passed) : rpc_client_call(&client, exempt, &r);
        EXPECT_EQ(rc, 0) << c.what;
        EXPECT_EQ(r.value, c.value) << c.what;
        rpc_client_close(&client);
        if (c.ask) {
            EXPECT_EQ(passed >= 0, c.kept) << c.what;
        }
        if (c.kept && passed >= 0) {
            // The pipe's own read end: what goes in comes out there.
            ASSERT_EQ(write(p[1], "x", 1), 1);
            char got = 0;
            EXPECT_EQ(read(passed, &got, 1), 1);
            EXPECT_EQ(got, 'x');
            EXPECT_TRUE(fcntl(passed, F_GETFD) & FD_CLOEXEC) << c.what;
            close(passed);
        }
        // The server's side is gone once it saw the hang-up.
        for (int i = 0; i < 200 && count_fds() != before; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(count_fds(), before) << c.what << ": descriptors left behind";
    }
    close(p[0]);
    close(p[1]);
    unlink(path.c_str());
    rmdir(path.substr(0, path.rfind('/')).c_str());
}
