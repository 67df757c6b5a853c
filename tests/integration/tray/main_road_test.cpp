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
#include <sys/stat.h>

#include <memory>

#include "pki.h"
#include "tests/support/capture.h"
#include "tray_fixture.h"

namespace {

constexpr char SIM_PORT[] = "11444";
constexpr char DEVICE_PORT[] = "18081";
constexpr char PORTAL_PORT[] = "18080";
constexpr char WEB_PORT[] = "11545";
// One relay inside the virtual LAN (a stack alias on the TAP's subnet) and
// one outside it (a route through the service).
const char* const RELAYS[] = {"10.127.128.140", "10.127.129.5"};

std::string trimmed(std::string s) {
    s.erase(s.find_last_not_of(" \n") + 1);
    return s;
}

bool installed(const char* tool) { return capture(std::string("command -v ") + tool).find('/') != std::string::npos; }

class MainRoad : public TrayNamespace {
  protected:
    void SetUp() override {
        TrayNamespace::SetUp();
        if (IsSkipped()) return;
        for (const char* tool : {"node", "npm", "curl", "python3", "busybox", "/usr/bin/chromium"})
            if (!installed(tool)) GTEST_SKIP() << tool << " is not installed";
        node_path = trimmed(capture("npm root -g"));
        if (access((node_path + "/playwright-core").c_str(), F_OK) != 0) GTEST_SKIP() << "no playwright-core";
        std::string err;
        ASSERT_EQ(mkdir((dir + "/pki").c_str(), 0700), 0);
        pki = keystead::TestPki::create(dir + "/pki", &err);
        ASSERT_TRUE(pki) << err;
        keystead::LeafSpec spec;
        spec.serial = 300000;
        auto leaf = pki->issue("leaf", spec, &err);
        ASSERT_TRUE(leaf) << err;
        cert = leaf->cert;
        key = leaf->key;
        start_service();
    }
    // `ip netns exec` of a shell command line in the test's namespace.
    std::string in_ns(const std::string& cmd) { return capture("ip netns exec " + ns.name() + " sh -c '" + cmd + "'"); }

    // The site: a web server as the device, keystead-sim with both relays to
    // it, and the portal's page server.
    void start_site() {
        ASSERT_EQ(std::system(("mkdir -p " + dir + "/device && head -c 300000 /dev/urandom > " + dir +
                               "/device/page.bin").c_str()), 0);
        spawn("/usr/bin/python3", {"-m", "http.server", DEVICE_PORT, "--bind", "127.0.0.1", "--directory",
                                   dir + "/device"}, "device.log");
        std::vector<std::string> sim = {"--cert", cert, "--key", key, "--port1", SIM_PORT, "--port2", "off",
                                        "--port3", "off", "--after-login", "added"};
        for (const char* r : RELAYS) sim.insert(sim.end(), {"--relay", std::string(r) + ":80=" + DEVICE_PORT});
        sim.insert(sim.end(), {"--unknown-device-status", "2"});
        spawn(KEYSTEAD_SIM, sim, "sim.log");
        spawn("/usr/bin/python3", {"-m", "http.server", PORTAL_PORT, "--bind", "127.0.0.1", "--directory",
                                   PORTAL_DIR}, "portal.log");
    }
    pid_t start_tray(const std::vector<std::string>& args = {}) {
        std::ofstream(dir + "/answers") << "yes\n";
        return spawn(FERNLOCKTRAY, args, "tray.log",
                     {std::string("FL_WEB_PORT=") + WEB_PORT, "FL_TRAY_RUN_DIR=" + dir,
                      "FL_REGISTRY_ROOT=" + dir + "/reg", "HOME=" + dir, "XDG_CONFIG_HOME=" + dir + "/config",
                      "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent", "FL_POPUP_ANSWERS=" + dir + "/answers",
                      "FL_POPUP_RECORD=" + dir + "/asked"});
    }
    // The kernel name of the link whose alias is the adapter's name.
    std::string adapter() {
        std::istringstream links(ns.ip({"-o", "link"}));
        for (std::string l; std::getline(links, l);)
            if (l.find("alias Fernlock Adapter") != std::string::npos) {
                size_t a = l.find(": ") + 2;
                return l.substr(a, l.find(':', a) - a);
            }
        return "";
    }
    // What a network manager does on the PC: takes the lease the stack offers.
    bool lease(const std::string& ifname) {
        std::ofstream(dir + "/dhcp.sh") << "#!/bin/sh\n[ \"$1\" = bound ] && ip addr add \"$ip/$subnet\" dev "
                                           "\"$interface\"\nexit 0\n";
        capture("chmod +x " + dir + "/dhcp.sh");
        in_ns("busybox udhcpc -i " + ifname + " -f -q -n -t 20 -T 1 -s " + dir + "/dhcp.sh");
        return ns.ip({"-4", "addr", "show", "dev", ifname}).find("10.127.128.130/27") != std::string::npos;
    }
    std::string params(const char* device) {
        return trimmed(capture(std::string(FLPARAMS) + " --server 127.0.0.1:" + SIM_PORT +
                               " --account 1a2b --account-name anna@example.com --device " + device +
                               " --domain token-1 --name Demo"));
    }
    // The portal page in Chromium, running the steps of drive_portal.js in
    // the background; its gates are files in <dir>/gates.
    pid_t start_portal(const std::vector<std::string>& steps) {
        std::string base = std::string("http://127.0.0.1:") + PORTAL_PORT + "/";
        std::string client = std::string("?client=127.0.0.1:") + WEB_PORT;
        mkdir((dir + "/gates").c_str(), 0700);
        std::vector<std::string> args = {std::string(PORTAL_DIR) + "/drive_portal.js", base + "portal.html" + client,
                                         base + "foreign.html" + client};
        args.insert(args.end(), steps.begin(), steps.end());
        return spawn(trimmed(capture("command -v node")), args, "portal.out",
                     {"NODE_PATH=" + node_path, "PORTAL_GATES=" + dir + "/gates", "HOME=" + dir});
    }
    bool at_gate(const std::string& name) {
        return eventually([&] { return access((dir + "/gates/at-" + name).c_str(), F_OK) == 0; }, 120000);
    }
    void open_gate(const std::string& name) { std::ofstream(dir + "/gates/go-" + name) << ""; }
    // The last tooltip the tray showed.
    std::string tooltip() {
        std::string log = tray_log();
        size_t at = log.rfind("tooltip \"");
        return at == std::string::npos ? "" : log.substr(at, log.find('\n', at) - at);
    }
    // The named event that marks a running relay driver.
    bool driver_running() { return capture("find " + dir + " -name Fernlock@ZEZ").find("ZEZ") != std::string::npos; }
    bool device_page_arrives(const char* relay) {
        std::string got = dir + "/got-" + relay;
        std::string r = in_ns("curl -sS --max-time 60 -o " + got + " http://" + relay + "/page.bin && cmp " + dir +
                              "/device/page.bin " + got + " && echo SAME");
        return r.find("SAME") != std::string::npos;
    }
    std::string tray_log() { return slurp(dir + "/tray.log"); }

    std::unique_ptr<keystead::TestPki> pki;
    std::string node_path, cert, key;
};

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
    start_site();
    pid_t tray = start_tray();
    std::string ifname;
    ASSERT_TRUE(eventually([&] { return !(ifname = adapter()).empty(); }, 30000)) << tray_log();
    ASSERT_TRUE(eventually([&] { return in_ns("curl -s -o /dev/null http://127.0.0.1:" + std::string(WEB_PORT) +
                                              "/ && echo UP").find("UP") != std::string::npos; }, 30000))
        << tray_log();
    ASSERT_TRUE(lease(ifname)) << ns.ip({"addr"}) << tray_log();

    std::string device = params("4711"), refused = params("9999");
    pid_t portal = start_portal({std::string("V1;portal.1.18300;127.0.0.1:") + SIM_PORT + ";1a2b=>S",
                                 "C1;" + device + "=>Se", "=>L", "!connected", "D0=>SY0;", "!released",
                                 "C1;" + device + "=>Se", "!again", "C1;" + refused + "=>A3;", "!refused"});

    // Connected: the device's page crosses the TAP through both relays.
    ASSERT_TRUE(at_gate("connected")) << slurp(dir + "/portal.out") << tray_log();
    EXPECT_NE(slurp(dir + "/asked").find("anna@example.com"), std::string::npos) << slurp(dir + "/asked");
    EXPECT_TRUE(eventually([&] { return tooltip() == "tooltip \"Fernlock Connected\""; }, 20000)) << tooltip();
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
    size_t connected_twice = 0;
    std::string log = tray_log();
    for (size_t at = 0; (at = log.find("tooltip \"Fernlock Connected\"", at)) != std::string::npos; at++)
        connected_twice++;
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
    std::istringstream sim_lines(sim);
    for (std::string l; std::getline(sim_lines, l);) {
        if (l.find("PROBLEM: ") != std::string::npos) {
            EXPECT_NE(l.find("PROBLEM: hello "), std::string::npos) << l;
        }
    }

    pid_t exiter = start_tray({"-exit"});
    EXPECT_EQ(wait_exit(exiter, 70000), 0);
    EXPECT_EQ(wait_exit(tray), 0) << tray_log();
    std::erase(pids, tray);
    EXPECT_EQ(our_routes(), "");
    for (const char* report : {"Sanitizer", "runtime error"})
        EXPECT_EQ(tray_log().find(report), std::string::npos) << tray_log();
}

}  // namespace
