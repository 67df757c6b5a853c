// Two people on one machine, as they meet the tray: members of the group
// "fernlock" (anna and bert, each running FernlockTray as themselves, the
// group a supplementary one), a member who never runs a tray (mallory) and a
// user outside the group (stranger), with FernlockSvc, keystead-sim's site
// and the portal page in Chromium in a namespace of the test's own; and what
// a member meets of the service's refusals, as networks of the host come
// and go. The
// users' files (passwd, group) are the test's, bound in for its programs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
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
    // The host joins a network: a link "lan0" (a veth pair's end) with this
    // address; deleting the link leaves it.
    void join_lan(const std::string& address) {
        ns.ip({"link", "add", "lan0", "type", "veth", "peer", "name", "lan1"});
        ns.ip({"link", "set", "lan1", "up"});
        ns.ip({"link", "set", "lan0", "up"});
        ns.ip({"addr", "add", address, "dev", "lan0"});
    }
    // What tooltip_of gives for a tooltip of this text.
    static std::string tooltip_text(const std::string& text) { return "tooltip \"" + text + "\""; }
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

// A member who runs no tray is refused outright: before anna's tray runs
// (no tray holds the place) and while it runs, mallory's calls that would
// make an adapter, an address, a route or a server report are refused.
// Anna's tray connects and fetches through both relays; a socket bound to
// her adapter (SO_BINDTODEVICE, which needs no privilege), of mallory's, of
// a user outside the group or of root's, fetches nothing of hers.
TEST_F(TwoUsers, AMemberWithoutATrayMakesNothingAndReachesNothing) {
    start_site();
    EXPECT_EQ(tapmgr_as(MALLORY, {"create", "Fernlock Adapter"}), 5) << slurp(dir + "/service.log");
    pid_t anna = start_user_tray(ANNA);
    ASSERT_TRUE(console_up()) << log_of(ANNA);
    ASSERT_TRUE(lease_of(ANNA)) << log_of(ANNA) << slurp(dir + "/service.log");
    ASSERT_NO_FATAL_FAILURE(connect_portal(ANNA));
    std::string theirs = adapter_of(ANNA);
    int index = std::atoi(ns.ip({"-o", "link", "show", "dev", theirs}).c_str());
    int refused = 0;
    for (int32_t rc : {tapmgr_as(MALLORY, {"create", "Fernlock Adapter"}),
                       tapmgr_as(MALLORY, {"address", "Fernlock Adapter", "10.127.128.140", "255.255.255.224"}),
                       route_as(MALLORY, "10.127.129.0", "255.255.255.0", index),
                       tapmgr_as(MALLORY, {"server", "10.127.128.140", "10.127.129.5", "10.127.128.130"})}) {
        EXPECT_EQ(rc, 5);
        refused += rc == 5;
    }
    EXPECT_NE(slurp(dir + "/service.log").find("holds the place"), std::string::npos) << slurp(dir + "/service.log");
    int fetched = 0, bound = 0;
    for (const char* relay : RELAYS) fetched += fetch_as(ANNA, relay);
    for (long who : {MALLORY, STRANGER, 0L})
        for (const char* relay : RELAYS)
            bound += in_ns("setpriv --reuid " + std::to_string(who) + " --regid " + std::to_string(who) +
                           " --clear-groups curl -s --max-time 3 --interface " + theirs + " -o /dev/null http://" +
                           relay + "/page.bin && echo GOT")
                         .find("GOT") != std::string::npos;
    EXPECT_EQ(fetched, 2);
    EXPECT_EQ(bound, 0);
    std::printf("figure: the member's calls refused %d of 4; anna's pages fetched %d of 2; pages fetched by others' "
                "sockets bound to her adapter %d of 6\n",
                refused, fetched, bound);
    kill(anna, SIGTERM);
    EXPECT_EQ(wait_exit(anna), 0);
    std::erase(pids, anna);
}

// A route the service refuses is a problem the tray shows, never
// "Connected": the relay's network is routed by another interface of the
// host (as a VPN's would be). The tooltip says in plain words what is wrong
// and what to do, whole; the notification has the service's own words too.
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
    const std::string plain = "Another connection (vpn0) routes the sites' addresses: end it to reach the devices";
    EXPECT_TRUE(eventually([&] { return tooltip_of(ANNA) == tooltip_text("Fernlock\n" + plain); }, 60000))
        << tooltip_of(ANNA) << log_of(ANNA);
    std::string balloon = "tray: balloon \"" + plain + "\nFernlock service: refused: uid 2001 may not add the route "
                                                          "10.127.129.5/255.255.255.255 on interface ";
    size_t at = log_of(ANNA).find(balloon);
    ASSERT_NE(at, std::string::npos) << log_of(ANNA);
    std::string shown = log_of(ANNA).substr(at, log_of(ANNA).find('\n', at + balloon.size()) - at);
    EXPECT_NE(shown.find(": it lies inside 10.127.129.0/24, routed through vpn0\""), std::string::npos) << shown;
    EXPECT_EQ(log_of(ANNA).find("tooltip \"Fernlock Connected\""), std::string::npos) << log_of(ANNA);
    kill(anna, SIGTERM);
    EXPECT_EQ(wait_exit(anna), 0);
    std::erase(pids, anna);
}

// A user outside the group starts a tray while anna's runs: it is told
// first what it can change, that it is not in the group "fernlock" (in a box
// and on its error stream), and only then whose Fernlock runs. Before, it was
// told only to shut down anna's Fernlock, which is not its to end.
TEST_F(TwoUsers, AUserOutsideTheGroupIsToldFirstToJoinIt) {
    outside_group = {STRANGER};
    pid_t anna = start_user_tray(ANNA);
    ASSERT_TRUE(console_up()) << log_of(ANNA);
    pid_t stranger = start_user_tray(STRANGER, "ok\nno\n");
    EXPECT_EQ(wait_exit(stranger, 20000), 170) << log_of(STRANGER);
    std::erase(pids, stranger);
    std::istringstream asked(slurp(home(STRANGER) + "/asked"));
    std::string first, second;
    std::getline(asked, first);
    std::getline(asked, second);
    EXPECT_NE(first.find("\tFernlock: not allowed to use the Fernlock service: add your user to the group fernlock"),
              std::string::npos)
        << first;
    EXPECT_NE(second.find("Please shut down the Fernlock of anna first"), std::string::npos) << second;
    std::string told = log_of(STRANGER);
    size_t denied = told.find("FernlockTray: not allowed to use the Fernlock service: add your user to the group "
                              "fernlock");
    ASSERT_NE(denied, std::string::npos) << told;
    EXPECT_LT(denied, told.find("Please shut down the Fernlock of anna first")) << told;
    EXPECT_EQ(waitpid(anna, nullptr, WNOHANG), 0);
}

// A network the host joins while anna is connected, over the adapter's
// address or over the relay's network: the service withdraws what lies
// inside it, and anna's tray shows the problem in plain words, never
// "Connected", for as long as the network is there (what it tries again is
// refused again). Once the network leaves, the tray makes the address and
// the route again: "Connected", and the device's pages arrive. Before, the
// address's withdrawal showed "Connected" within the second with the device
// unreachable, the address never came back until the tray restarted, and a
// refused route stayed refused until some later change.
namespace {

struct JoinedNetworkRow {
    const char* name;
    const char* address;  // the host's address on the network it joins
    const char* network;
    const char* refusal;  // the service's refusal of what the tray tries again
};
void PrintTo(const JoinedNetworkRow& r, std::ostream* os) { *os << r.name; }

class JoinedNetwork : public TwoUsers, public ::testing::WithParamInterface<JoinedNetworkRow> {
  protected:
    // The tray's words for an overlap with the network.
    static std::string overlap_tooltip(const std::string& network) {
        return "Fernlock\nA network this computer is on (" + network +
               ") overlaps the sites' addresses: leave it to reach the devices";
    }
    size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at++) n++;
        return n;
    }
};

}  // namespace

TEST_P(JoinedNetwork, IsShownWhileItOverlapsAndTheDevicesComeBackWhenItLeaves) {
    const JoinedNetworkRow& r = GetParam();
    start_site();
    pid_t anna = start_user_tray(ANNA, "yes\n", {"-DD"});
    ASSERT_TRUE(console_up()) << log_of(ANNA);
    ASSERT_TRUE(lease_of(ANNA)) << log_of(ANNA);
    ASSERT_NO_FATAL_FAILURE(connect_portal(ANNA));
    for (const char* relay : RELAYS) ASSERT_TRUE(fetch_as(ANNA, relay)) << relay;

    size_t before = log_of(ANNA).size();
    join_lan(std::string(r.address) + "/24");
    EXPECT_TRUE(eventually([&] { return tooltip_of(ANNA) == tooltip_text(overlap_tooltip(r.network)); }, 30000))
        << tooltip_of(ANNA) << log_of(ANNA).substr(before) << slurp(dir + "/service.log");
    // Tried again and refused while it overlaps: a second address on the
    // network has the tray try once more, after the first try's outcome.
    EXPECT_TRUE(eventually([&] { return count(slurp(dir + "/service.log"), r.refusal) >= 1; }, 30000))
        << slurp(dir + "/service.log");
    ns.ip({"addr", "add", std::string(r.network).substr(0, std::string(r.network).rfind('.')) + ".2/24", "dev",
           "lan0"});
    EXPECT_TRUE(eventually([&] { return count(slurp(dir + "/service.log"), r.refusal) >= 2; }, 30000))
        << slurp(dir + "/service.log");
    std::string meanwhile = log_of(ANNA).substr(before);
    EXPECT_EQ(meanwhile.find("the service refuses nothing of this user's any more"), std::string::npos) << meanwhile;
    EXPECT_EQ(meanwhile.find("tooltip \"Fernlock Connected\""), std::string::npos) << meanwhile;

    ns.ip({"link", "del", "lan0"});
    EXPECT_TRUE(lease_of(ANNA)) << ns.ip({"addr"}) << log_of(ANNA).substr(before);
    EXPECT_TRUE(eventually([&] { return tooltip_of(ANNA) == tooltip_text("Fernlock Connected"); }, 30000))
        << tooltip_of(ANNA) << log_of(ANNA).substr(before);
    for (const char* relay : RELAYS) EXPECT_TRUE(fetch_as(ANNA, relay)) << relay;
    kill(anna, SIGTERM);
    EXPECT_EQ(wait_exit(anna), 0);
    std::erase(pids, anna);
}

INSTANTIATE_TEST_SUITE_P(
    Overlaps, JoinedNetwork,
    ::testing::Values(JoinedNetworkRow{"TheAdaptersAddress", "10.127.128.1", "10.127.128.0/24",
                                       "may not give adapter 'Fernlock Adapter' the address 10.127.128.130/27: "
                                       "inside the connected network 10.127.128.0/24"},
                      JoinedNetworkRow{"TheRelaysNetwork", "10.127.129.1", "10.127.129.0/24",
                                       "may not add the route 10.127.129.5/255.255.255.255 on interface"}),
    [](const auto& i) { return std::string(i.param.name); });

// The adapter's address refused at the start, as a network of the host
// overlaps it: the tray shows why, and makes the address once the network
// leaves, so a portal then connects it and the device's pages arrive.
// Before, the address was never asked for again until the tray restarted.
TEST_F(TwoUsers, ALeaseRefusedAtTheStartIsMadeWhenTheNetworkLeaves) {
    join_lan("10.127.128.1/24");
    start_site();
    pid_t anna = start_user_tray(ANNA);
    ASSERT_TRUE(console_up()) << log_of(ANNA);
    EXPECT_TRUE(eventually([&] {
        return tooltip_of(ANNA) == tooltip_text("Fernlock\nA network this computer is on (10.127.128.0/24) "
                                                "overlaps the sites' addresses: leave it to reach the devices");
    }, 30000)) << tooltip_of(ANNA) << log_of(ANNA) << slurp(dir + "/service.log");
    ns.ip({"link", "del", "lan0"});
    ASSERT_TRUE(lease_of(ANNA)) << ns.ip({"addr"}) << log_of(ANNA) << slurp(dir + "/service.log");
    EXPECT_TRUE(eventually([&] { return tooltip_of(ANNA) == tooltip_text("Fernlock"); }, 30000)) << tooltip_of(ANNA);
    ASSERT_NO_FATAL_FAILURE(connect_portal(ANNA));
    for (const char* relay : RELAYS) EXPECT_TRUE(fetch_as(ANNA, relay)) << relay;
    kill(anna, SIGTERM);
    EXPECT_EQ(wait_exit(anna), 0);
    std::erase(pids, anna);
}
