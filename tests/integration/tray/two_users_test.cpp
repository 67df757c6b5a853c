// Two people on one machine, as they meet the tray: members of the group
// "fernlock" (anna and bert, each running FernlockTray as themselves, the
// group a supplementary one), a member who never runs a tray (mallory) and a
// user outside the group (stranger), with FernlockSvc, keystead-sim's site
// and the portal page in Chromium in a namespace of the test's own. The
// users' files (passwd, group) are the test's, bound in for its programs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>

#include <functional>

#include "main_road.h"
#include "service/rpc/rpc_client.h"

namespace {

constexpr long ANNA = 2001, BERT = 2002, MALLORY = 1234, STRANGER = 4321;
constexpr gid_t GROUP = 47391;

class TwoUsers : public MainRoad {
  protected:
    void before_service() override {
        if (geteuid() != 0) return;
        std::ofstream(dir + "/passwd") << "root:x:0:0:root:/root:/bin/sh\n"
                                       << "anna:x:2001:2001::" << dir << "/anna:/bin/sh\n"
                                       << "bert:x:2002:2002::" << dir << "/bert:/bin/sh\n"
                                       << "mallory:x:1234:1234::/nonexistent:/bin/sh\n"
                                       << "stranger:x:4321:4321::/nonexistent:/bin/sh\n";
        std::ofstream(dir + "/group") << "root:x:0:\nfernlock:x:" << GROUP << ":anna,bert,mallory\n";
        bound_files = {{dir + "/passwd", "/etc/passwd"}, {dir + "/group", "/etc/group"}};
        bind_tun(0600);
        service_gid = GROUP;
        chmod(dir.c_str(), 0711);
    }
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root (users of their own)";
        MainRoad::SetUp();
    }

    std::string home(long uid) const { return dir + "/" + std::to_string(uid); }
    std::string log_of(long uid) const { return slurp(dir + "/tray-" + std::to_string(uid) + ".log"); }
    // The user's tray, answering its questions with answer.
    pid_t start_user_tray(long uid, const std::string& answer = "yes\n", const std::vector<std::string>& args = {}) {
        std::string h = home(uid);
        mkdir(h.c_str(), 0700);
        EXPECT_EQ(chown(h.c_str(), uid_t(uid), gid_t(uid)), 0);
        std::ofstream(h + "/answers") << answer;
        EXPECT_EQ(chown((h + "/answers").c_str(), uid_t(uid), gid_t(uid)), 0);
        std::vector<std::string> env = {std::string("FL_WEB_PORT=") + WEB_PORT, "FL_REGISTRY_ROOT=" + h + "/reg",
                                        "HOME=" + h, "XDG_CONFIG_HOME=" + h + "/config", "XDG_RUNTIME_DIR=" + h,
                                        "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent",
                                        "FL_POPUP_ANSWERS=" + h + "/answers", "FL_POPUP_RECORD=" + h + "/asked"};
        return spawn(FERNLOCKTRAY, args, "tray-" + std::to_string(uid) + ".log", env, false, uid);
    }
    // The kernel name of the adapter the service made for uid under the
    // tray's name: by the record the service left on it, else by the TAP's
    // owner (a service that keeps no record).
    std::string adapter_of(long uid) {
        std::istringstream links(ns.ip({"-d", "-o", "link"}));
        std::string by_owner;
        for (std::string l; std::getline(links, l);) {
            size_t a = l.find(": ") + 2;
            std::string dev = l.substr(a, l.find(':', a) - a);
            if ((l + "\\").find("alias Fernlock Adapter\\") == std::string::npos) continue;
            if (l.find("altname " + dev + ".u" + std::to_string(uid)) != std::string::npos) return dev;
            if (l.find("user " + std::to_string(uid) + " ") != std::string::npos && by_owner.empty()) by_owner = dev;
        }
        return by_owner;
    }
    bool lease_of(long uid) {
        return eventually([&] {
            std::string dev = adapter_of(uid);
            return !dev.empty() &&
                   ns.ip({"-4", "addr", "show", "dev", dev}).find("10.127.128.130/27") != std::string::npos;
        }, 30000);
    }
    bool console_up() {
        return eventually([&] {
            return in_ns("curl -s -o /dev/null http://127.0.0.1:" + std::string(WEB_PORT) + "/ && echo UP")
                       .find("UP") != std::string::npos;
        }, 30000);
    }
    // The last tooltip uid's tray showed.
    std::string tooltip_of(long uid) {
        std::string log = log_of(uid);
        size_t at = log.rfind("tray: tooltip \"");
        return at == std::string::npos ? "" : log.substr(at + 6, log.find("\"\n", at) + 1 - at - 6);
    }
    // The device's page through a relay, fetched by a program of uid's.
    bool fetch_as(long uid, const char* relay, int seconds = 60) {
        std::string got = home(uid) + "/got";
        std::string r = in_ns("setpriv --reuid " + std::to_string(uid) + " --regid " + std::to_string(uid) +
                              " --clear-groups curl -sS --max-time " + std::to_string(seconds) + " -o " + got +
                              " http://" + relay + "/page.bin && cmp " + dir + "/device/page.bin " + got +
                              " && echo SAME");
        unlink(got.c_str());
        return r.find("SAME") != std::string::npos;
    }
    // The portal connects whichever tray serves the console, and the
    // device connection comes up in uid's tray.
    void connect_portal(long uid) {
        std::string page = drive_portal();
        EXPECT_NE(page.find("\"error\":\"\""), std::string::npos) << page;
        ASSERT_TRUE(eventually([&] { return log_of(uid).find("tooltip \"Fernlock Connected\"") != std::string::npos; },
                               60000))
            << log_of(uid) << slurp(dir + "/sim.log");
    }
    // One call as uid (a member): its result, negative for a fault.
    int32_t call_as(long uid, const rpc_call& call) {
        int out[2];
        if (pipe(out) != 0) return -1;
        pid_t pid = fork();
        if (pid == 0) {
            gid_t groups[] = {GROUP};
            if (setgroups(1, groups) != 0 || setresgid(gid_t(uid), gid_t(uid), gid_t(uid)) != 0 ||
                setresuid(uid_t(uid), uid_t(uid), uid_t(uid)) != 0)
                _exit(120);
            rpc_client c{socket_path};
            rpc_reply r{};
            int32_t e = rpc_client_call(&c, call, &r);
            dprintf(out[1], "%d", e ? -e : r.kind == RPC_REPLY_FAULT ? -r.value : r.value);
            _exit(0);
        }
        close(out[1]);
        char buf[32] = "";
        ssize_t n = read(out[0], buf, sizeof buf - 1);
        close(out[0]);
        waitpid(pid, nullptr, 0);
        return n > 0 ? std::atoi(buf) : -999;
    }
    int32_t tapmgr_as(long uid, std::vector<std::string> words) {
        rpc_call call;
        call.opnum = RPC_TAPMGR;
        call.argv.push_back({true, "tapmgr"});
        for (auto& w : words) call.argv.push_back({true, w});
        return call_as(uid, call);
    }
    int32_t route_as(long uid, const char* dest, const char* mask, int index) {
        rpc_call call;
        call.opnum = RPC_CREATE_IP_FORWARD_ENTRY;
        call.row = {inet_addr(dest), inet_addr(mask), 0, inet_addr("10.127.128.129"), uint32_t(index), 4, 3, 0, 0,
                    1, ~0u, ~0u, ~0u, ~0u};
        return call_as(uid, call);
    }
};

}  // namespace

// A user switch: anna's tray is connected and fetches the device's page,
// ends (-exit), and what the service made for anna goes with it; bert's tray
// then gets its lease, connects and fetches the same page. Before, anna's
// adapter kept its address, bert's lease was refused and bert's tooltip said
// "Fernlock Connected" while the device was unreachable. The machine checks
// the reverse path strictly, as some distributions set it.
TEST_F(TwoUsers, TheNextUsersTrayConnectsAfterASwitch) {
    ASSERT_EQ(in_ns("sysctl -qw net.ipv4.conf.all.rp_filter=1 net.ipv4.conf.default.rp_filter=1 && echo SET"),
              "SET\n");
    start_site();
    pid_t anna = start_user_tray(ANNA);
    ASSERT_TRUE(console_up()) << log_of(ANNA);
    ASSERT_TRUE(lease_of(ANNA)) << ns.ip({"addr"}) << log_of(ANNA);
    ASSERT_NO_FATAL_FAILURE(connect_portal(ANNA));
    for (const char* relay : RELAYS) EXPECT_TRUE(fetch_as(ANNA, relay)) << relay;
    // Her routes are hers alone: root's programs do not reach the device.
    EXPECT_FALSE(fetch_as(0, RELAYS[1], 3));
    pid_t leaving = start_user_tray(ANNA, "yes\n", {"-exit"});
    EXPECT_EQ(wait_exit(leaving, 70000), 0) << log_of(ANNA);
    EXPECT_EQ(wait_exit(anna, 20000), 0) << log_of(ANNA);
    std::erase(pids, anna);
    std::erase(pids, leaving);
    EXPECT_TRUE(eventually([&] { return slurp(dir + "/service.log").find("withdrawn for uid 2001") != std::string::npos; }))
        << slurp(dir + "/service.log");
    EXPECT_EQ(ns.user_routes(ANNA), "");
    EXPECT_EQ(ns.ip({"-4", "addr", "show", "dev", adapter_of(ANNA)}), "");

    pid_t bert = start_user_tray(BERT);
    ASSERT_TRUE(console_up()) << log_of(BERT);
    ASSERT_TRUE(lease_of(BERT)) << ns.ip({"addr"}) << log_of(BERT) << slurp(dir + "/service.log");
    ASSERT_NO_FATAL_FAILURE(connect_portal(BERT));
    int fetched = 0;
    for (const char* relay : RELAYS) fetched += fetch_as(BERT, relay);
    EXPECT_EQ(fetched, 2);
    EXPECT_EQ(slurp(dir + "/service.log").find("refused: uid 2002"), std::string::npos) << slurp(dir + "/service.log");
    std::printf("figure: after the switch bert's tray fetched %d of 2 device pages\n", fetched);
    kill(bert, SIGTERM);
    EXPECT_EQ(wait_exit(bert), 0);
    std::erase(pids, bert);
}

// While anna's tray runs, bert's start is told whose Fernlock runs, in the
// conflict box and on its error stream; Cancel ends it with 170, and anna's
// tray stays alone with its adapter.
TEST_F(TwoUsers, ASecondUsersTrayIsToldWhoseFernlockRuns) {
    pid_t anna = start_user_tray(ANNA);
    ASSERT_TRUE(console_up()) << log_of(ANNA);
    pid_t bert = start_user_tray(BERT, "no\n");
    EXPECT_EQ(wait_exit(bert, 20000), 170) << log_of(BERT);
    std::erase(pids, bert);
    std::string asked = slurp(home(BERT) + "/asked");
    EXPECT_NE(asked.find("Conflicting application\tAnother Fernlock is already running."), std::string::npos) << asked;
    EXPECT_NE(asked.find("Please shut down the Fernlock of anna first, then press Retry."), std::string::npos) << asked;
    EXPECT_NE(log_of(BERT).find("the Fernlock of anna runs on this machine"), std::string::npos) << log_of(BERT);
    EXPECT_EQ(adapter_of(BERT), "");
    EXPECT_EQ(waitpid(anna, nullptr, WNOHANG), 0);
}

// A user outside the group listening on the tray's instance name blocks no
// tray: anna's tray starts, serves the console and gets its lease. Before,
// every start met the conflict box.
TEST_F(TwoUsers, AStrangerOnTheInstanceNameBlocksNoTray) {
    std::string folder = FERNLOCKTRAY;
    folder = folder.substr(0, folder.rfind('/'));
    std::string name = "\\0Fernlock:" + folder + "/Fernlock.vmx";
    pid_t squatter = spawn("/usr/bin/python3",
                           {"-c", "import socket,time\ns=socket.socket(socket.AF_UNIX)\ns.bind('" + name +
                                      "')\ns.listen(8)\nprint('listening',flush=True)\n"
                                      "while True: c,_=s.accept(); time.sleep(0.1)"},
                           "stranger.log", {}, false, STRANGER);
    ASSERT_TRUE(eventually([&] { return slurp(dir + "/stranger.log").find("listening") != std::string::npos; }))
        << slurp(dir + "/stranger.log");
    start_user_tray(ANNA, "no\n");
    EXPECT_TRUE(console_up()) << log_of(ANNA);
    EXPECT_TRUE(lease_of(ANNA)) << log_of(ANNA);
    EXPECT_EQ(slurp(home(ANNA) + "/asked"), "");
    EXPECT_NE(log_of(ANNA).find("is held by another program (uid 4321)"), std::string::npos) << log_of(ANNA);
    EXPECT_EQ(waitpid(squatter, nullptr, WNOHANG), 0);
}

// A member who runs no tray routes first: its adapter takes an address
// inside the virtual LAN and the relay's network is routed into it. Anna's
// tray then connects and fetches through both relays; the member then
// reports her relay and lease as its "server", which takes nothing of hers:
// she fetches again. The member reads nothing of hers throughout.
TEST_F(TwoUsers, AMemberWhoRoutesFirstCapturesNothing) {
    start_site();
    ASSERT_EQ(tapmgr_as(MALLORY, {"create", "Fernlock Adapter"}), 0) << slurp(dir + "/service.log");
    std::string tap = adapter_of(MALLORY);
    ASSERT_NE(tap, "");
    int index = std::atoi(ns.ip({"-o", "link", "show", "dev", tap}).c_str());
    EXPECT_EQ(tapmgr_as(MALLORY, {"address", "Fernlock Adapter", "10.127.128.140", "255.255.255.224"}), 0);
    EXPECT_EQ(route_as(MALLORY, "10.127.129.0", "255.255.255.0", index), 0);
    // Read as root: /dev/net/tun is root's alone here.
    spawn("/usr/bin/python3", {MEMBER_TAP, "--forever", tap}, "mallory.log");
    ASSERT_TRUE(eventually([&] { return slurp(dir + "/mallory.log").find("ready") != std::string::npos; }))
        << slurp(dir + "/mallory.log");

    pid_t anna = start_user_tray(ANNA);
    ASSERT_TRUE(console_up()) << log_of(ANNA);
    ASSERT_TRUE(lease_of(ANNA)) << log_of(ANNA) << slurp(dir + "/service.log");
    ASSERT_NO_FATAL_FAILURE(connect_portal(ANNA));
    int fetched = 0;
    for (const char* relay : RELAYS) fetched += fetch_as(ANNA, relay);
    EXPECT_EQ(tapmgr_as(MALLORY, {"server", "10.127.128.140", "10.127.129.5", "10.127.128.130"}), 0);
    for (const char* relay : RELAYS) fetched += fetch_as(ANNA, relay);
    EXPECT_EQ(fetched, 4);
    // The member's own traffic does reach its adapter: the capture works.
    EXPECT_EQ(route_as(MALLORY, "198.51.100.0", "255.255.255.0", index), 0);
    in_ns("setpriv --reuid 1234 --regid 1234 --clear-groups curl -s --max-time 1 http://198.51.100.7/ ; true");
    EXPECT_TRUE(eventually([&] { return slurp(dir + "/mallory.log").find("ipv4 198.51.100.7") != std::string::npos; }))
        << slurp(dir + "/mallory.log");
    std::string seen = slurp(dir + "/mallory.log");
    for (const char* relay : RELAYS) EXPECT_EQ(seen.find(std::string("ipv4 ") + relay), std::string::npos) << seen;
    std::printf("figure: anna's pages fetched %d of 4 (2 after the member's report); her packets at the member's "
                "adapter %d\n",
                fetched, int(seen.find("ipv4 10.127.128.140") != std::string::npos) +
                             int(seen.find("ipv4 10.127.129.5") != std::string::npos));
    kill(anna, SIGTERM);
    EXPECT_EQ(wait_exit(anna), 0);
    std::erase(pids, anna);
}

// A route the service refuses is a problem the tray shows with the
// service's cause, never "Connected": the relay's network is routed by
// another interface of the host (as a VPN's would be).
TEST_F(TwoUsers, ARefusedRouteIsShownNotConnected) {
    ns.ip({"link", "add", "vpn0", "type", "veth", "peer", "name", "vpn1"});
    ns.ip({"link", "set", "vpn1", "up"});
    ns.ip({"link", "set", "vpn0", "up"});
    ns.ip({"addr", "add", "192.0.2.1/32", "dev", "vpn0"});
    ns.ip({"route", "add", "10.127.129.0/24", "via", "192.0.2.2", "dev", "vpn0", "onlink"});
    start_site();
    pid_t anna = start_user_tray(ANNA);
    ASSERT_TRUE(console_up()) << log_of(ANNA);
    ASSERT_TRUE(lease_of(ANNA)) << log_of(ANNA);
    std::string page = drive_portal();
    EXPECT_NE(page.find("\"error\":\"\""), std::string::npos) << page;
    // The tooltip shows the problem (cut to its length), the notification
    // the service's whole cause.
    const std::string cause = "refused: uid 2001 may not add the route 10.127.129.5/255.255.255.255 on interface";
    EXPECT_TRUE(eventually([&] { return tooltip_of(ANNA).find(cause) != std::string::npos; }, 60000))
        << tooltip_of(ANNA) << log_of(ANNA);
    std::string balloon = "tray: balloon \"" + cause;
    size_t at = log_of(ANNA).find(balloon);
    ASSERT_NE(at, std::string::npos) << log_of(ANNA);
    std::string shown = log_of(ANNA).substr(at, log_of(ANNA).find('\n', at) - at);
    EXPECT_NE(shown.find(": it lies inside 10.127.129.0/24, routed through vpn0\""), std::string::npos) << shown;
    EXPECT_EQ(log_of(ANNA).find("tooltip \"Fernlock Connected\""), std::string::npos) << log_of(ANNA);
    kill(anna, SIGTERM);
    EXPECT_EQ(wait_exit(anna), 0);
    std::erase(pids, anna);
}
