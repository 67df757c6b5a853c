// FernlockSvc as a program: started inside a namespace made for the test,
// driven over its socket, stopped with -stop, SIGTERM and through its
// supervisor under a stand-in for the service manager.
#include <arpa/inet.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "service/rpc/rpc_client.h"
#include "tests/support/tray_place.h"
#include "service/service.h"
#include "program_wait.h"
#include "svc_netns.h"

namespace {

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class ServiceProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!ns.ok()) GTEST_SKIP() << "no network namespace (needs root and iproute2)";
        char tmpl[] = "/tmp/fl-svcprog-XXXXXX";
        dir = mkdtemp(tmpl);
        run_dir = dir + "/run";
    }
    void TearDown() override {
        for (pid_t p : pids) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
    }
    // The program inside the namespace with the given arguments and extra
    // environment; standard error to <dir>/<log>.
    // as_user, when given, runs in the child last before the program starts.
    pid_t spawn(std::vector<std::string> args, const std::string& log, std::vector<std::string> env = {},
                const std::function<bool()>& as_user = nullptr) {
        pid_t pid = fork();
        if (pid == 0) {
            setenv("FL_RUN_DIR", run_dir.c_str(), 1);
            setenv("FL_MACHINE_REGISTRY_ROOT", (dir + "/machine").c_str(), 1);  // not the machine's store
            for (auto& e : env) putenv(const_cast<char*>(e.c_str()));
            if (!ns.enter()) _exit(126);
            FILE* f = std::fopen((dir + "/" + log).c_str(), "w");
            dup2(fileno(f), 2);
            if (as_user && !as_user()) _exit(125);
            std::vector<char*> argv = {const_cast<char*>(program.c_str())};
            for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        pids.push_back(pid);
        return pid;
    }
    int run(std::vector<std::string> args, std::vector<std::string> env = {}) {
        pid_t pid = spawn(std::move(args), "run.log", std::move(env));
        pids.pop_back();
        return wait_exit(pid);
    }
    int32_t call(const rpc_call& c) {
        rpc_reply r{};
        int32_t e = rpc_client_call(&client, c, &r);
        return e ? -e : (r.kind == RPC_REPLY_FAULT ? -r.value : r.value);
    }
    int32_t tapmgr(std::vector<std::string> words) {
        rpc_call c;
        c.opnum = RPC_TAPMGR;
        c.argv.push_back({true, "tapmgr"});
        for (auto& w : words) c.argv.push_back({true, w});
        return call(c);
    }
    void forget(pid_t pid) { pids.erase(std::remove(pids.begin(), pids.end(), pid), pids.end()); }

    svc_netns ns;
    std::string dir, run_dir;
    std::string program = FERNLOCKSVC;  // the build's, or a copy beside helpers of the test's
    std::vector<pid_t> pids;
    rpc_client client;
};

}  // namespace

TEST_F(ServiceProgram, ServesAllProceduresAndStopsOnRequest) {
    pid_t server = spawn({}, "server.log");
    client.socket_path = run_dir + "/Fernlock";
    ASSERT_TRUE(eventually([&] { return exists(client.socket_path); }));
    EXPECT_EQ(run({}), 183);  // a second server leaves at once, saying so: it did not serve
    EXPECT_EQ(slurp(dir + "/run.log"), "FernlockSvc: a server runs already; this start ends\n");

    // The service works for the tray that holds the place: this process
    // holds it on a connection of its own for the calls below.
    EXPECT_EQ(tapmgr({"create", "Fernlock Adapter"}), 5);
    rpc_client holder{client.socket_path};
    ASSERT_TRUE(hold_tray_place(&holder, "@test"));
    EXPECT_EQ(tapmgr({"create", "Fernlock Adapter"}), 0);
    EXPECT_EQ(tapmgr({"create", "Fernlock Adapter"}), 183);
    EXPECT_EQ(tapmgr({"list"}), 0);
    EXPECT_EQ(tapmgr({"disable", "Fernlock Adapter"}), 0);
    EXPECT_EQ(tapmgr({"enable", "Fernlock Adapter"}), 0);
    std::string link = ns.ip({"-d", "-o", "link", "show"});
    ASSERT_NE(link.find("alias Fernlock Adapter"), std::string::npos) << link;
    size_t colon = link.find(": fl");
    std::string dev = link.substr(colon + 2, 15);
    int index = std::atoi(ns.ip({"-o", "link", "show", "dev", dev}).c_str());

    rpc_call route;
    route.opnum = RPC_CREATE_IP_FORWARD_ENTRY;
    route.row = {inet_addr("198.51.100.0"), inet_addr("255.255.255.0"), 0, inet_addr("10.127.128.129"),
                 static_cast<uint32_t>(index), 4, 3, 0, 0, 1, ~0u, ~0u, ~0u, ~0u};
    EXPECT_EQ(call(route), 0);
    EXPECT_NE(ns.user_routes(0).find("198.51.100.0/24 via 10.127.128.129 dev " + dev), std::string::npos);
    route.opnum = RPC_SET_IP_FORWARD_ENTRY;
    route.row.dwForwardMetric1 = 5;
    EXPECT_EQ(call(route), 0);
    EXPECT_NE(ns.user_routes(0).find("metric 5"), std::string::npos);
    route.opnum = RPC_DELETE_IP_FORWARD_ENTRY;
    EXPECT_EQ(call(route), 0);
    EXPECT_EQ(ns.service_routes(), "");
    EXPECT_EQ(call(route), 1168);  // the kernel has no such route
    route.opnum = RPC_CREATE_IP_FORWARD_ENTRY;
    route.row.dwForwardIfIndex = 9999;  // no such device
    EXPECT_EQ(call(route), 1168);

    rpc_call setupc;
    setupc.opnum = RPC_SETUPC;
    setupc.argv = {{true, "setupc"}, {true, "list"}};
    EXPECT_EQ(call(setupc), 0);  // the port pair's setup tool beside the program
    setupc.argv = {{true, "com0com"}, {true, "remove 0"}};
    EXPECT_EQ(call(setupc), 87);  // a command it does not know
    rpc_call exempt;
    exempt.opnum = RPC_LOOPBACK_EXEMPT;
    EXPECT_EQ(call(exempt), 0);
    EXPECT_EQ(tapmgr({"remove", "Fernlock Adapter"}), 0);
    rpc_client_close(&client);
    rpc_client_close(&holder);
    // The hold's end is withdrawn before the stop, so its lines come first.
    EXPECT_TRUE(eventually([&] { return slurp(dir + "/server.log").find("withdrawn for uid 0") != std::string::npos; }));

    EXPECT_EQ(run({"-STOP"}), 0);
    EXPECT_EQ(slurp(dir + "/run.log"), "FernlockSvc: the server stopped\n");
    forget(server);
    EXPECT_EQ(wait_exit(server), 0);
    std::string log = slurp(dir + "/server.log");
    EXPECT_NE(log.find("Name: Fernlock Adapter\nGUID: {"), std::string::npos) << log;
    EXPECT_NE(log.find("RPC listening; awaiting stop event\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Stop event; shutting down RPC\nWaiting for outstanding requests to complete... Done. Bye!\n"),
              std::string::npos)
        << log;
    EXPECT_FALSE(exists(run_dir + "/Fernlock"));
    EXPECT_FALSE(exists(run_dir + "/FernlockSvc@@Service.evt"));
    EXPECT_EQ(run({"-stop"}), 0);  // nobody to stop: nothing is left behind
    EXPECT_EQ(slurp(dir + "/run.log"), "FernlockSvc: no server runs; nothing to stop\n");
    EXPECT_FALSE(exists(run_dir + "/FernlockSvc@@Service.evt"));
}

// A process that still runs (a zombie has ended).
bool running(long pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// A setup tool that runs past the bound the call gives it (here 300 ms) is
// not waited for beyond it: the call answers 259 (still running when the
// wait ran out), and the tool is ended with the program it started, rather
// than left running as root.
TEST_F(ServiceProgram, ASetupToolPastItsBoundIsEndedAndTheCallAnswers259) {
    ASSERT_EQ(mkdir((dir + "/svc").c_str(), 0755), 0);
    program = dir + "/svc/FernlockSvc";
    ASSERT_EQ(std::system(("cp " + std::string(FERNLOCKSVC) + " " + program).c_str()), 0);
    std::ofstream(dir + "/svc/setupc") << "#!/bin/sh\necho $$ > " + dir + "/tool.pid\nsleep 600 &\necho $! > " + dir +
                                              "/sleep.pid\nwait\n";
    ASSERT_EQ(chmod((dir + "/svc/setupc").c_str(), 0755), 0);
    spawn({"-service"}, "server.log", {"FL_SETUPC_WAIT_MS=300"});
    client.socket_path = run_dir + "/Fernlock";
    ASSERT_TRUE(eventually([&] { return exists(client.socket_path); }));
    rpc_client holder{client.socket_path};
    ASSERT_TRUE(hold_tray_place(&holder, "@test"));
    rpc_call setupc;
    setupc.opnum = RPC_SETUPC;
    setupc.argv = {{true, "com0com"}, {true, "update"}};
    EXPECT_EQ(call(setupc), 259);
    rpc_client_close(&holder);
    long tool = std::atol(slurp(dir + "/tool.pid").c_str()), sleeper = std::atol(slurp(dir + "/sleep.pid").c_str());
    ASSERT_GT(tool, 0);
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(eventually([&] { return !running(tool) && !running(sleeper); }, 5000))
        << "the tool " << (running(tool) ? "runs" : "ended") << ", what it started "
        << (running(sleeper) ? "runs" : "ended");
    for (long p : {tool, sleeper}) kill(static_cast<pid_t>(p), SIGKILL);
}

TEST_F(ServiceProgram, TerminateSignalStopsTheServer) {
    pid_t server = spawn({"-service"}, "server.log");
    ASSERT_TRUE(eventually([&] { return exists(run_dir + "/Fernlock"); }));
    kill(server, SIGTERM);
    forget(server);
    EXPECT_EQ(wait_exit(server), 0);
    EXPECT_FALSE(exists(run_dir + "/Fernlock"));
    EXPECT_FALSE(exists(run_dir + "/FernlockSvc@@Service.evt"));
    EXPECT_EQ(slurp(dir + "/server.log"), "");  // -service prints nothing
}

// A start whose socket cannot be set up says which step failed, with the
// server's status (the errno) and the Win32-style last error, ends with the
// status and leaves nothing in the runtime folder: the endpoint's name held
// by a server that answers (bind), the group's socket made by a user outside
// the group (its set-up), and a folder in the socket's place (listening
// under its name).
TEST_F(ServiceProgram, AFailedStartNamesTheStepThatFailed) {
    const uid_t user = 4398;
    const gid_t group = 4399;
    std::string groups_file = dir + "/group";
    std::ofstream(groups_file) << "root:x:0:\nfernlock:x:" << group << ":\n";
    // The user outside the group that the machine has (a group file of the
    // child's own mount namespace), in a runtime folder of its own.
    auto outsider = [&] {
        return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount(groups_file.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) == 0 && setgroups(0, nullptr) == 0 &&
               setgid(user) == 0 && setuid(user) == 0;
    };
    int holder = -1;
    struct {
        const char* what;
        std::function<void()> arrange;
        bool as_outsider;
        int exit_code;
        const char* line;
    } cases[] = {
        {"a server answers at the name",
         [&] {
             holder = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un sa{};
             sa.sun_family = AF_UNIX;
             std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s/Fernlock", run_dir.c_str());
             ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
             ASSERT_EQ(listen(holder, 1), 0);
         },
         false, EADDRINUSE, "Could not bind ncalrpc protocol: 08x00000062/0x00002740\n"},
        {"a user outside the group", [&] { ASSERT_EQ(chown(run_dir.c_str(), user, user), 0); }, true, EPERM,
         "Could not register RPC if: 08x00000001/0x0000271d\n"},
        {"a folder in the socket's place", [&] { ASSERT_EQ(mkdir((run_dir + "/Fernlock").c_str(), 0755), 0); }, false,
         EADDRINUSE, "Could not listen for RPC: 08x00000062/0x00002740\n"},
    };
    chmod(dir.c_str(), 0755);
    for (auto& c : cases) {
        std::system(("rm -rf " + run_dir).c_str());
        ASSERT_EQ(mkdir(run_dir.c_str(), 0755), 0);
        c.arrange();
        auto before = std::count_if(std::filesystem::directory_iterator(run_dir), {}, [](auto&) { return true; });
        pid_t pid = spawn({}, "server.log", {}, c.as_outsider ? std::function<bool()>(outsider) : nullptr);
        forget(pid);
        EXPECT_EQ(wait_exit(pid), c.exit_code) << c.what;
        std::string log = slurp(dir + "/server.log");
        EXPECT_NE(log.find(c.line), std::string::npos) << c.what << ": " << log;
        EXPECT_EQ(log.find("RPC listening"), std::string::npos) << c.what << ": " << log;
        auto after = std::count_if(std::filesystem::directory_iterator(run_dir), {}, [](auto&) { return true; });
        EXPECT_EQ(after, before) << c.what << ": the failed start left files";
        if (holder >= 0) close(holder), holder = -1;
    }
}

// A member's calls one after the other are all answered, each on a fresh
// connection and on one kept for all, while three more of its connections
// stay open (a tray's own). The service and the member share one CPU, as on
// a busy machine: the worker of the last connection often has not yet seen
// it end when the next one comes, and such a connection took one of the
// user's slots (1723 for the fresh call).
TEST_F(ServiceProgram, AMembersCallsOneAfterAnotherAreAllAnswered) {
    const uid_t member = 4396;
    const gid_t group = 4397;
    std::string groups_file = dir + "/group";
    std::ofstream(groups_file) << "root:x:0:\nfernlock:x:" << group << ":\n";
    cpu_set_t allowed, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &one);
            break;
        }
    chmod(dir.c_str(), 0755);
    spawn({"-service"}, "server.log", {}, [&] {
        return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount(groups_file.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) == 0 &&
               sched_setaffinity(0, sizeof one, &one) == 0;
    });
    std::string socket_path = run_dir + "/Fernlock";
    ASSERT_TRUE(eventually([&] { return exists(socket_path); }));
    // The member's exit code: how many calls failed (at most 100).
    pid_t caller = fork();
    if (caller == 0) {
        gid_t groups[] = {group};
        if (setgroups(1, groups) != 0 || setgid(member) != 0 || setuid(member) != 0 ||
            sched_setaffinity(0, sizeof one, &one) != 0)
            _exit(120);
        rpc_call list;
        list.opnum = RPC_TAPMGR;
        list.argv = {{true, "tapmgr"}, {true, "list"}};
        auto answered = [&](rpc_client* c) {
            rpc_reply r{};
            return rpc_client_call(c, list, &r) == 0 && r.kind == RPC_REPLY_RESULT && r.value == 0;
        };
        rpc_client open_ones[3] = {{socket_path}, {socket_path}, {socket_path}};
        for (auto& c : open_ones)
            if (!answered(&c)) _exit(121);
        rpc_client kept{socket_path};
        int failed_fresh = 0, failed_kept = 0;
        for (int i = 0; i < 300; i++) {
            rpc_client fresh{socket_path};
            failed_fresh += !answered(&fresh);
            rpc_client_close(&fresh);
        }
        for (int i = 0; i < 300; i++) failed_kept += !answered(&kept);
        if (failed_fresh + failed_kept)
            std::fprintf(stderr, "failed: %d of 300 fresh, %d of 300 kept\n", failed_fresh, failed_kept);
        _exit(std::min(failed_fresh + failed_kept, 100));
    }
    EXPECT_EQ(wait_exit(caller, 60000), 0) << slurp(dir + "/server.log");
}

TEST_F(ServiceProgram, SupervisorReportsToTheServiceManagerAndStopsOnTerminate) {
    std::string notify = dir + "/notify";
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", notify.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    std::string env = "NOTIFY_SOCKET=" + notify;
    pid_t supervisor = spawn({}, "supervisor.log", {env});
    std::string seen;
    auto receive = [&](const std::string& what) {
        return eventually([&] {
            char buf[512];
            ssize_t n = recv(sock, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) seen.append(buf, static_cast<size_t>(n)).append("|");
            return seen.find(what) != std::string::npos;
        });
    };
    EXPECT_TRUE(receive("READY=1")) << seen;
    EXPECT_TRUE(exists(run_dir + "/Fernlock")) << "ready before its socket answers";
    kill(supervisor, SIGTERM);
    EXPECT_TRUE(receive("STOPPING=1")) << seen;
    forget(supervisor);
    EXPECT_EQ(wait_exit(supervisor), 0);
    EXPECT_FALSE(exists(run_dir + "/Fernlock"));
    close(sock);
}

// From a build tree, which has no packaged unit (the installed programs'
// -install is in tests/integration/deploy).
TEST_F(ServiceProgram, InstallWritesAUnitTheServiceManagerAcceptsAndRemoveDeletesIt) {
    std::string root = "FL_INSTALL_ROOT=" + dir + "/root";
    std::string unit = dir + "/root/etc/systemd/system/FernlockSvc.service";
    EXPECT_EQ(run({"-install"}, {root}), 0);
    struct stat st {};
    ASSERT_EQ(stat(unit.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);  // the service manager's files are readable by all
    std::string text = slurp(unit);
    for (const char* line : {"ExecStart=" FERNLOCKSVC "\n", "Type=notify\n", "CapabilityBoundingSet=CAP_NET_ADMIN\n",
                             "Group=fernlock\n", "RuntimeDirectoryMode=0755\n", "StateDirectory=fernlock\n",
                             "DeviceAllow=/dev/net/tun rw\n", "ProtectSystem=strict\n", "NoNewPrivileges=yes\n",
                             "Description=Fernlock Service - Controls secure access to remote Wardbox Agents\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    if (access("/usr/bin/systemd-analyze", X_OK) == 0) {
        std::string cmd = "systemd-analyze verify '" + unit + "' >" + dir + "/verify.log 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << slurp(dir + "/verify.log");
    }
    EXPECT_EQ(run({"-removeall"}, {root}), 0);
    EXPECT_FALSE(exists(unit));
}

namespace {

// Whether the service starts automatically is the service manager's answer
// for its unit, asked on the system bus: here a stand-in for the manager on
// a bus of the test's own, in each state it documents; without a manager on
// the bus, no.
TEST(ServiceAutoStart, FollowsTheUnitFileState) {
    if (access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "needs dbus-daemon";
    char tmpl[] = "/tmp/fl-autostart-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string bus = dir + "/bus";
    auto start = [&](std::vector<std::string> argv, const std::string& log) {
        pid_t pid = fork();
        if (pid == 0) {
            FILE* f = std::fopen((dir + "/" + log).c_str(), "w");
            dup2(fileno(f), 1);
            dup2(fileno(f), 2);
            std::vector<char*> a;
            for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
            a.push_back(nullptr);
            execv(a[0], a.data());
            _exit(127);
        }
        return pid;
    };
    // The bus prints its address once it listens; its socket's file comes
    // a moment before that.
    pid_t daemon = start({"/usr/bin/dbus-daemon", "--config-file=" SYSTEM_BUS_CONF, "--nofork", "--print-address=1",
                          "--address=unix:path=" + bus},
                         "bus.log");
    ASSERT_TRUE(eventually([&] { return slurp(dir + "/bus.log").find('\n') != std::string::npos; }, 20000))
        << slurp(dir + "/bus.log");
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + bus).c_str(), 1);
    EXPECT_FALSE(service_is_auto_start());  // nobody serves the manager's name
    const std::pair<const char*, bool> states[] = {
        {"enabled", true}, {"enabled-runtime", true}, {"disabled", false}, {"static", false}, {"masked", false}};
    for (auto& [state, automatic] : states) {
        const std::string log = dir + "/manager-" + state + ".log";
        pid_t manager = start({SYSTEMD1_PEER, state}, log.substr(dir.size() + 1));
        ASSERT_TRUE(eventually([&] { return slurp(log).find("ready") != std::string::npos; }, 20000)) << slurp(log);
        EXPECT_EQ(service_is_auto_start(), automatic) << state << " " << slurp(log);
        EXPECT_NE(slurp(log).find("GetUnitFileState FernlockSvc.service\n"), std::string::npos) << slurp(log);
        kill(manager, SIGTERM);
        EXPECT_EQ(wait_exit(manager), 0);
    }
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace
