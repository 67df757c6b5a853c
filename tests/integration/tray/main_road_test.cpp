// The main road end to end, in a namespace of the test's own: the portal page
// in headless Chromium hands FernlockTray the connection parameters with a
// device, the user's approval comes from a script, the server link comes up,
// the device is activated and the relay driver runs in the tray program; a
// page of the device then crosses the TAP adapter, the stack, the relay and
// keystead-sim's site to a web server that stands for the device, and arrives
// byte for byte. FernlockSvc makes the adapter and the route to the relay
// outside the virtual LAN; the stack leases the adapter its address.
//
// The portal then follows the connection's life: a latency result pushed to
// it, its detach ending the relay driver, a second activation, and one the
// server refuses. The page records every message it receives; the test looks
// at the machine at gates the page waits at.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "main_road.h"

namespace {

// Where each expected message stands in what the portal received, in order:
// the index of the first message at or after `from` that starts with prefix.
size_t next_message(const std::vector<std::string>& msgs, size_t from, const std::string& prefix) {
    for (size_t i = from; i < msgs.size(); i++)
        if (msgs[i].rfind(prefix, 0) == 0) return i;
    return std::string::npos;
}

// The messages of the page's JSON ("msgs":[...]), unescaped as far as the
// client's texts need (quotes, backslashes, tabs).
std::vector<std::string> portal_messages(const std::string& json) {
    std::vector<std::string> out;
    size_t at = json.find("\"msgs\":[");
    if (at == std::string::npos) return out;
    at += 8;
    while (at < json.size() && json[at] == '"') {
        std::string m;
        for (at++; at < json.size() && json[at] != '"'; at++) {
            if (json[at] == '\\' && at + 1 < json.size()) {
                char e = json[++at];
                m += e == 't' ? '\t' : e == 'n' ? '\n' : e;
            } else {
                m += json[at];
            }
        }
        out.push_back(m);
        at++;
        if (at < json.size() && json[at] == ',') at++;
    }
    return out;
}

TEST_F(MainRoad, APortalFollowsTheDeviceConnectionFromApprovalToRelease) {
    ASSERT_NO_FATAL_FAILURE(tray_with_lease());

    std::string device = params("4711"), refused = params("9999");
    pid_t portal = start_portal({std::string("V1;portal.1.18300;127.0.0.1:") + SIM_PORT + ";1a2b=>S",
                                 "C1;" + device + "=>Se", "=>L", "!connected", "D0=>SY0;", "!released",
                                 "C1;" + device + "=>Se", "!again", "C1;" + refused + "=>A3;", "!refused"});

    // Connected: the device's page crosses the TAP through both relays.
    ASSERT_TRUE(at_gate("connected")) << slurp(dir + "/portal.out") << tray_log();
    EXPECT_NE(slurp(dir + "/asked").find("anna@example.com"), std::string::npos) << slurp(dir + "/asked");
    ASSERT_TRUE(eventually([&] { return tray_log().find("tooltip \"Fernlock Connected\"") != std::string::npos; },
                           60000))
        << tray_log() << slurp(dir + "/sim.log");
    EXPECT_NE(tray_log().find("tray: icon \"4\""), std::string::npos) << tray_log();
    EXPECT_TRUE(eventually([&] { return our_routes().find(RELAYS[1]) != std::string::npos; }, 20000))
        << our_routes();
    // The address inside the virtual LAN is the stack's own: no route.
    EXPECT_EQ(our_routes().find(RELAYS[0]), std::string::npos) << our_routes();
    for (const char* relay : RELAYS) EXPECT_TRUE(device_page_arrives(relay)) << relay;
    EXPECT_TRUE(driver_running());
    open_gate("connected");

    // Released by the portal's detach: the driver has ended, its route and
    // alias are gone, the tooltip is idle again.
    ASSERT_TRUE(at_gate("released")) << slurp(dir + "/portal.out") << tray_log();
    EXPECT_TRUE(eventually([&] { return !driver_running(); }, 20000));
    EXPECT_TRUE(eventually([&] { return our_routes().empty(); }, 20000)) << our_routes();
    EXPECT_TRUE(eventually([&] { return tooltip() == "tooltip \"Fernlock\""; }, 20000)) << tooltip();
    EXPECT_EQ(in_ns(std::string("curl -s -o /dev/null --max-time 3 http://") + RELAYS[0] + "/page.bin && echo GOT"),
              "");
    open_gate("released");

    // The second activation carries the page again.
    ASSERT_TRUE(at_gate("again")) << slurp(dir + "/portal.out") << tray_log();
    EXPECT_TRUE(eventually([&] { return our_routes().find(RELAYS[1]) != std::string::npos; }, 20000))
        << our_routes();
    EXPECT_TRUE(device_page_arrives(RELAYS[0]));
    open_gate("again");

    // A device the server refuses: no driver is left running.
    ASSERT_TRUE(at_gate("refused")) << slurp(dir + "/portal.out") << tray_log();
    EXPECT_TRUE(eventually([&] { return our_routes().empty(); }, 20000)) << our_routes();
    EXPECT_TRUE(eventually([&] { return tooltip() == "tooltip \"Fernlock\""; }, 20000)) << tooltip();
    // The tray was connected twice, and no driver runs now.
    EXPECT_TRUE(eventually([&] { return !driver_running(); }, 20000));
    // Counted by the connected icon, which is logged when it changes; the
    // tooltip is logged each time it is set, changed or not.
    size_t connected_twice = 0;
    std::string log = tray_log();
    for (size_t at = 0; (at = log.find("tray: icon \"4\"", at)) != std::string::npos; at++) connected_twice++;
    EXPECT_EQ(connected_twice, 2u) << log;
    open_gate("refused");

    EXPECT_EQ(wait_exit(portal, 60000), 0);
    std::erase(pids, portal);
    std::string out = slurp(dir + "/portal.out");
    EXPECT_NE(out.find("\"error\":\"\""), std::string::npos) << out;

    // Every message the portal received, in order.
    std::vector<std::string> msgs = portal_messages(out);
    const char* const road[] = {
        "V1;",                       // the client's version line
        "Sc",                        // approved: the device's activation is requested
        "Se",                        // the device is connected
        "SY",                        // detached by the portal
        "Ss0;",                      // the relay driver released
        "SY0;",                      // and ended
        "Sc",                        // the second activation
        "Se",                        // connected again
        "SY0;Remote device connection failed",  // the server refused the third
        "A3;Remote connect failed",
    };
    size_t at = 0;
    std::string all;
    for (const std::string& m : msgs) all += m + "\n";
    for (const char* want : road) {
        size_t found = next_message(msgs, at, want);
        ASSERT_NE(found, std::string::npos) << "no " << want << " after message " << at << ":\n" << all;
        at = found + 1;
    }
    // A latency result the portal did not ask for, while the first driver ran
    // (it may come just before or after the connected status).
    size_t released = next_message(msgs, 0, "Ss0;");
    size_t latency = next_message(msgs, next_message(msgs, 0, "Sc"), "L");
    EXPECT_LT(latency, released) << all;
    // The refusal leaves the browser session ready for the next device: no
    // driver was released after it.
    EXPECT_EQ(next_message(msgs, at, "Ss"), std::string::npos) << all;
    // The connected status names the server and the device.
    std::string connected = msgs[next_message(msgs, 0, "Se")];
    EXPECT_NE(connected.find(std::string("127.0.0.1:") + SIM_PORT + "\t"), std::string::npos) << connected;

    // What the server's side found on the driver's connections: the client
    // label and the driver's own agent, nothing amiss.
    // (The hello's connection flag differs between the link's connection and
    // the driver's, which the simulator's one expectation cannot follow.)
    std::string sim = slurp(dir + "/sim.log");
    EXPECT_NE(sim.find("relay session for client 7310:"), std::string::npos) << sim;
    // The access proxy's module, as the server sees it: announced with the
    // device's name, and its heartbeat (sent when the relays went live).
    EXPECT_NE(sim.find("access proxy announced: "), std::string::npos) << sim;
    EXPECT_NE(sim.find("access proxy heartbeat: product=NP Proxy Relay"), std::string::npos) << sim;
    std::istringstream sim_lines(sim);
    for (std::string l; std::getline(sim_lines, l);) {
        if (l.find("PROBLEM: ") != std::string::npos) {
            EXPECT_NE(l.find("PROBLEM: hello "), std::string::npos) << l;
        }
    }

    // No problem showed on the way (an attempt cut short by the portal's
    // own reconnect is no failure).
    EXPECT_EQ(tray_log().find("tray: icon \"2\""), std::string::npos) << tray_log();

    pid_t exiter = start_tray({"-exit"});
    EXPECT_EQ(wait_exit(exiter, 70000), 0);
    EXPECT_EQ(wait_exit(tray), 0) << tray_log();
    std::erase(pids, tray);
    EXPECT_EQ(our_routes(), "");
    for (const char* report : {"Sanitizer", "runtime error"})
        EXPECT_EQ(tray_log().find(report), std::string::npos) << tray_log();
}

// The link to Keystead failing while a portal asks for a device, as a user
// meets it: a server whose certificate is not trusted, and a server that
// went away. "Connecting" stands only for a connection being made: the tray
// shows the problem with the status line's reason, for as long as the
// attempts fail, and leaves it once the link is up again.
struct LinkFailureRow {
    const char* name;
    bool untrusted;      // else the server stops once connected
    const char* reason;  // the status line's text
};
void PrintTo(const LinkFailureRow& r, std::ostream* os) { *os << r.name; }

class LinkFailure : public MainRoad, public ::testing::WithParamInterface<LinkFailureRow> {};

TEST_P(LinkFailure, ShowsTheProblemNotConnecting) {
    const LinkFailureRow& r = GetParam();
    std::string trusted_cert = cert, trusted_key = key;
    // The log echoed: each failed attempt shows ("Cannot connect to Keystead").
    const std::vector<std::string> echo = {"-DD"};
    pid_t portal = -1;
    if (r.untrusted) {
        std::string err;
        keystead::LeafSpec spec;
        spec.ca = 'X';
        auto leaf = pki->issue("untrusted", spec, &err);
        ASSERT_TRUE(leaf) << err;
        cert = leaf->cert;
        key = leaf->key;
        ASSERT_NO_FATAL_FAILURE(tray_with_lease(echo));
        portal = start_portal({std::string("V1;portal.1.18300;127.0.0.1:") + SIM_PORT + ";1a2b=>S",
                               "C1;" + params("4711"), "!failing"});
        ASSERT_TRUE(at_gate("failing")) << slurp(dir + "/portal.out") << tray_log();
    } else {
        ASSERT_NO_FATAL_FAILURE(connect_road(echo));
        stop_sim();
    }
    const std::string problem = std::string("tooltip \"Fernlock\n") + r.reason + "\"";
    ASSERT_TRUE(eventually([&] { return tooltip() == problem; }, 60000)) << tooltip() << tray_log();
    EXPECT_NE(tray_log().find(std::string("tray: balloon \"") + r.reason + "\""), std::string::npos);
    // Two more attempts fail: the problem stays, and no "Connecting" comes back.
    size_t shown = tray_log().rfind(problem);
    auto attempts = [&] {
        size_t n = 0;
        std::string log = tray_log();
        for (size_t at = shown; (at = log.find("Cannot connect to Keystead", at)) != std::string::npos; at++) n++;
        return n;
    };
    EXPECT_TRUE(eventually([&] { return attempts() >= 2; }, 90000)) << tray_log();
    // A problem still (with each attempt's own cause: a slow attempt may end
    // before it meets the server's certificate).
    EXPECT_EQ(tooltip().rfind("tooltip \"Fernlock\n", 0), 0u) << tooltip();
    EXPECT_EQ(tray_log().find("tooltip \"Fernlock Connecting\"", shown), std::string::npos) << tray_log();

    // The server back, with a certificate the client trusts: the link comes
    // up and the problem goes.
    if (r.untrusted) stop_sim();
    cert = trusted_cert;
    key = trusted_key;
    start_sim();
    // (On the way the cause may change: the stopped server could not be
    // reached.)
    EXPECT_TRUE(eventually([&] { return !tooltip().empty() && tooltip().find("Fernlock\n") == std::string::npos; },
                           90000))
        << tray_log();
    EXPECT_NE(tray_log().find("tray: link to Keystead no longer failing (link up)"), std::string::npos);
    if (portal > 0) open_gate("failing");
}

INSTANTIATE_TEST_SUITE_P(
    Servers, LinkFailure,
    ::testing::Values(LinkFailureRow{"UntrustedCertificate", true,
                                     "Could not connect to Keystead: the server's certificate is not trusted"},
                      LinkFailureRow{"ServerStopped", false, "Connection Failed!"}),
    [](const auto& i) { return std::string(i.param.name); });

// The cause shown is the newest failure's: a server that was down comes
// back with a certificate the client does not trust, and the other way round.
// Before, the first cause stayed for as long as the attempts failed.
struct CauseChangeRow {
    const char* name;
    bool untrusted_first;  // else the server is down first
};
void PrintTo(const CauseChangeRow& r, std::ostream* os) { *os << r.name; }

class LinkFailureCause : public MainRoad, public ::testing::WithParamInterface<CauseChangeRow> {};

TEST_P(LinkFailureCause, ShowsTheNewestFailuresCause) {
    const std::string down = "tooltip \"Fernlock\nCould not connect to Keystead\"";
    const std::string untrusted =
        "tooltip \"Fernlock\nCould not connect to Keystead: the server's certificate is not trusted\"";
    std::string trusted_cert = cert, trusted_key = key;
    std::string err;
    keystead::LeafSpec spec;
    spec.ca = 'X';
    auto leaf = pki->issue("untrusted", spec, &err);
    ASSERT_TRUE(leaf) << err;
    auto use_untrusted = [&] {
        cert = leaf->cert;
        key = leaf->key;
    };
    if (GetParam().untrusted_first) use_untrusted();
    ASSERT_NO_FATAL_FAILURE(tray_with_lease());
    if (!GetParam().untrusted_first) stop_sim();
    start_portal({std::string("V1;portal.1.18300;127.0.0.1:") + SIM_PORT + ";1a2b=>S", "C1;" + params("4711"),
                  "!failing"});
    ASSERT_TRUE(at_gate("failing")) << slurp(dir + "/portal.out") << tray_log();
    const std::string& first = GetParam().untrusted_first ? untrusted : down;
    const std::string& then = GetParam().untrusted_first ? down : untrusted;
    ASSERT_TRUE(eventually([&] { return tooltip() == first; }, 60000)) << tooltip() << tray_log();
    if (GetParam().untrusted_first) {
        stop_sim();
    } else {
        use_untrusted();
        start_sim();
    }
    EXPECT_TRUE(eventually([&] { return tooltip() == then; }, 60000)) << tooltip() << tray_log();
    open_gate("failing");
    cert = trusted_cert;
    key = trusted_key;
}

INSTANTIATE_TEST_SUITE_P(Servers, LinkFailureCause,
                         ::testing::Values(CauseChangeRow{"UntrustedThenDown", true},
                                           CauseChangeRow{"DownThenUntrusted", false}),
                         [](const auto& i) { return std::string(i.param.name); });

// Closing the terminal the tray was started from (SIGHUP) ends it the way
// Exit does, a device connection up.
TEST_F(MainRoad, HangUpTakesTheExitRoad) {
    ASSERT_NO_FATAL_FAILURE(connect_road());
    EXPECT_TRUE(tray_up(dir + "/reg"));
    kill(tray, SIGHUP);
    expect_exit_road(tray);
}

struct usage {
    int fds;
    long rss_kb;
};

usage usage_of(pid_t pid) {
    usage u{0, -1};
    std::string base = "/proc/" + std::to_string(pid);
    u.fds = std::stoi("0" + trimmed(capture("ls " + base + "/fd | wc -l")));
    std::istringstream st(slurp(base + "/status"));
    for (std::string l; std::getline(st, l);)
        if (l.rfind("VmRSS:", 0) == 0) u.rss_kb = std::stol(l.substr(6));
    return u;
}

// A soak along the main road: relayed downloads through both relays for
// FL_SOAK_SECONDS (10 minutes by default; the ctest gives it about a
// minute), while the tray, the service and keystead-sim keep flat
// descriptors and bounded memory. The figures at the start and the end are
// printed.
TEST_F(MainRoad, SoakOfRelayedDownloadsKeepsEveryProcessFlat) {
    const char* env = getenv("FL_SOAK_SECONDS");
    const int seconds = env ? atoi(env) : 600;
    connect_road();
    if (HasFatalFailure()) return;
    ASSERT_EQ(std::system(("head -c 20000000 /dev/urandom > " + dir + "/device/big.bin").c_str()), 0);
    const struct {
        const char* name;
        pid_t pid;
    } procs[] = {{"FernlockTray", tray}, {"FernlockSvc", service}, {"keystead-sim", sim}};
    // Two rounds first, so that what is made once (buffers, the first
    // channels) counts in the start figures.
    auto round = [&] {
        std::string r = in_ns("n=0; for r in " + std::string(RELAYS[0]) + " " + RELAYS[1] + " " + RELAYS[0] + " " +
                              RELAYS[1] + "; do n=$((n+1)); curl -sS --max-time 60 -o " + dir + "/got$n.bin "
                              "http://$r/big.bin & done; wait; for n in 1 2 3 4; do cmp " + dir + "/device/big.bin " +
                              dir + "/got$n.bin || exit 1; done; echo SAME");
        if (r.find("SAME") != std::string::npos) return true;
        std::printf("soak: a round failed: %s\n", r.c_str());
        return false;
    };
    std::vector<usage> idle;
    for (const auto& p : procs) idle.push_back(usage_of(p.pid));
    for (int i = 0; i < 2; i++) ASSERT_TRUE(round()) << tray_log();
    // Figures are taken once the last round's sockets have gone (a closed
    // channel's output may linger up to 30 s): each process back to the
    // descriptors it had before the rounds (plus slack), or 35 s passed.
    auto settle = [&](const std::vector<usage>& to, int slack) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(35);
        auto back = [&] {
            for (size_t i = 0; i < std::size(procs); i++)
                if (usage_of(procs[i].pid).fds > to[i].fds + slack) return false;
            return true;
        };
        while (!back() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    };
    settle(idle, 0);
    std::vector<usage> start;
    for (const auto& p : procs) start.push_back(usage_of(p.pid));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int rounds = 0, bad = 0;
    auto next_note = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < end) {
        bad += !round();
        rounds++;
        if (std::chrono::steady_clock::now() < next_note) continue;
        next_note += std::chrono::minutes(1);
        std::string line;
        for (const auto& p : procs) {
            usage u = usage_of(p.pid);
            line += std::string(" ") + p.name + " " + std::to_string(u.fds) + " fds " + std::to_string(u.rss_kb) +
                    " kB;";
        }
        std::printf("soak: after %d rounds:%s\n", rounds, line.c_str());
        std::fflush(stdout);
    }
    settle(start, 4);
    std::printf("soak: %d s, %d rounds of 4 relayed 20 MB downloads, %d failed\n", seconds, rounds, bad);
    for (size_t i = 0; i < std::size(procs); i++) {
        usage u = usage_of(procs[i].pid);
        std::printf("soak: %-13s descriptors %d -> %d, RSS %ld kB -> %ld kB\n", procs[i].name, start[i].fds, u.fds,
                    start[i].rss_kb, u.rss_kb);
        EXPECT_LE(u.fds, start[i].fds + 4) << procs[i].name;
        // What a round's channels held for curl (four backlogs of at most
        // 16 MiB) may stay with the allocator; a leak grows past that.
        EXPECT_LE(u.rss_kb, start[i].rss_kb + 65536) << procs[i].name;
    }
    EXPECT_EQ(bad, 0) << tray_log();
}

}  // namespace
