// The main road end to end, in a namespace of the test's own: the portal page
// in headless Chromium hands FernlockTray the connection parameters with a
// device, the user's approval comes from a script, the server link comes up,
// the device is activated and the relay driver runs in the tray program; a
// page of the device then crosses the TAP adapter, the stack, the relay and
// keystead-sim's site to a web server that stands for the device, and arrives
// byte for byte. FernlockSvc makes the adapter and the route to the relay
// outside the virtual LAN; the stack leases the adapter its address.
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
    // The lease the stack offers is on the adapter without any DHCP client:
    // the tray had the service put it there.
    bool lease(const std::string& ifname) {
        return eventually([&] {
            return ns.ip({"-4", "addr", "show", "dev", ifname}).find("10.127.128.130/27") != std::string::npos;
        }, 10000);
    }
    std::string drive_portal() {
        std::string params = trimmed(capture(std::string(FLPARAMS) + " --server 127.0.0.1:" + SIM_PORT +
                                         " --account 1a2b --account-name anna@example.com --device 4711"
                                         " --domain token-1 --name Demo"));
        std::string base = std::string("http://127.0.0.1:") + PORTAL_PORT + "/";
        std::string client = std::string("?client=127.0.0.1:") + WEB_PORT;
        return in_ns("NODE_PATH=" + node_path + " node " + PORTAL_DIR + "/drive_portal.js " + base + "portal.html" +
                     client + " " + base + "foreign.html" + client + " \"V1;portal.1.18300;127.0.0.1:" + SIM_PORT +
                     ";1a2b=>S\" \"C1;" + params + "=>S\"");
    }
    std::string tray_log() { return slurp(dir + "/tray.log"); }

    std::unique_ptr<keystead::TestPki> pki;
    std::string node_path, cert, key;
};

TEST_F(MainRoad, APortalPageConnectsAndADevicePageCrossesTheTap) {
    start_site();
    pid_t tray = start_tray();
    std::string ifname;
    ASSERT_TRUE(eventually([&] { return !(ifname = adapter()).empty(); }, 30000)) << tray_log();
    ASSERT_TRUE(eventually([&] { return in_ns("curl -s -o /dev/null http://127.0.0.1:" + std::string(WEB_PORT) +
                                              "/ && echo UP").find("UP") != std::string::npos; }, 30000))
        << tray_log();
    ASSERT_TRUE(lease(ifname)) << ns.ip({"addr"}) << tray_log();

    std::string page = drive_portal();
    EXPECT_NE(page.find("\"error\":\"\""), std::string::npos) << page;
    EXPECT_NE(slurp(dir + "/asked").find("anna@example.com"), std::string::npos) << slurp(dir + "/asked");
    ASSERT_TRUE(eventually([&] { return tray_log().find("tooltip \"Fernlock Connected\"") != std::string::npos; },
                           60000))
        << tray_log() << slurp(dir + "/sim.log");
    EXPECT_TRUE(eventually([&] { return our_routes().find(RELAYS[1]) != std::string::npos; }, 20000))
        << our_routes();
    // The address inside the virtual LAN is the stack's own: no route.
    EXPECT_EQ(our_routes().find(RELAYS[0]), std::string::npos) << our_routes();

    for (const char* relay : RELAYS) {
        std::string got = dir + "/got-" + relay;
        std::string r = in_ns("curl -sS --max-time 60 -o " + got + " http://" + relay + "/page.bin && cmp " + dir +
                              "/device/page.bin " + got + " && echo SAME");
        EXPECT_NE(r.find("SAME"), std::string::npos) << relay << ": " << r;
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
