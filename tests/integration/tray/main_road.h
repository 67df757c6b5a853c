// The main road's pieces, in a namespace of the test's own: FernlockSvc,
// keystead-sim with two relays to a web server that stands for the device,
// the portal's page server and its drive in headless Chromium, and
// FernlockTray with the environment a test gives it.
#pragma once
#include <sys/stat.h>

#include <memory>

#include "pki.h"
#include "tests/support/capture.h"
#include "tray_fixture.h"

constexpr char SIM_PORT[] = "11444";
constexpr char DEVICE_PORT[] = "18081";
constexpr char PORTAL_PORT[] = "18080";
constexpr char WEB_PORT[] = "11545";
// One relay inside the virtual LAN (a stack alias on the TAP's subnet) and
// one outside it (a route through the service).
const char* const RELAYS[] = {"10.127.128.140", "10.127.129.5"};

inline std::string trimmed(std::string s) {
    s.erase(s.find_last_not_of(" \n") + 1);
    return s;
}

inline bool installed(const char* tool) { return capture(std::string("command -v ") + tool).find('/') != std::string::npos; }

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
        start_sim();
        spawn("/usr/bin/python3", {"-m", "http.server", PORTAL_PORT, "--bind", "127.0.0.1", "--directory",
                                   PORTAL_DIR}, "portal.log");
    }
    // keystead-sim with both relays to the device, serving cert and key.
    void start_sim() {
        std::vector<std::string> sim_args = {"--cert", cert, "--key", key, "--port1", SIM_PORT, "--port2", "off",
                                             "--port3", "off", "--after-login", "added",
                                             // web proxy channels offered: the access proxy's module runs
                                             "--reply-flags", "0x0c"};
        for (const char* r : RELAYS)
            sim_args.insert(sim_args.end(), {"--relay", std::string(r) + ":80=" + DEVICE_PORT});
        for (const std::string& r : more_relays) sim_args.insert(sim_args.end(), {"--relay", r});
        sim_args.insert(sim_args.end(), {"--unknown-device-status", "2"});
        sim_args.insert(sim_args.end(), extra_sim_args.begin(), extra_sim_args.end());
        sim = spawn(KEYSTEAD_SIM, sim_args, "sim.log");
    }
    void stop_sim() {
        kill(sim, SIGTERM);
        wait_exit(sim);
        std::erase(pids, sim);
    }
    // Answers come from a script unless a desktop environment is given.
    pid_t start_tray(const std::vector<std::string>& args = {}, std::vector<std::string> desktop = {}) {
        std::ofstream(dir + "/answers") << "yes\n";
        std::vector<std::string> env = {std::string("FL_WEB_PORT=") + WEB_PORT,
                                        "FL_REGISTRY_ROOT=" + dir + "/reg", "HOME=" + dir,
                                        "XDG_CONFIG_HOME=" + dir + "/config"};
        if (desktop.empty())
            desktop = {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent", "FL_POPUP_ANSWERS=" + dir + "/answers",
                       "FL_POPUP_RECORD=" + dir + "/asked"};
        env.insert(env.end(), desktop.begin(), desktop.end());
        env.insert(env.end(), tray_env.begin(), tray_env.end());
        return spawn(tray_program, args, "tray.log", env);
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
    // The portal page through its steps (drive_portal.js); what it printed.
    std::string run_portal(const std::vector<std::string>& steps) {
        std::string base = std::string("http://127.0.0.1:") + PORTAL_PORT + "/";
        std::string client = std::string("?client=127.0.0.1:") + WEB_PORT;
        std::string quoted;
        for (const std::string& step : steps) quoted += " \"" + step + "\"";
        return in_ns("NODE_PATH=" + node_path + " node " + PORTAL_DIR + "/drive_portal.js " + base + "portal.html" +
                     client + " " + base + "foreign.html" + client + quoted);
    }
    std::string drive_portal() {
        return run_portal({std::string("V1;portal.1.18300;127.0.0.1:") + SIM_PORT + ";1a2b=>S",
                           "C1;" + params("4711") + "=>Se", "O1", "QA=>QA"});
    }
    std::string params(const char* device) {
        return trimmed(capture(std::string(FLPARAMS) + " --server " + server_host + ":" + SIM_PORT +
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
    // The last tooltip the tray showed (its lines included).
    std::string tooltip() {
        std::string log = tray_log();
        size_t at = log.rfind("tray: tooltip \"");
        if (at == std::string::npos) return "";
        at += 6;
        size_t end = log.find("\"\n", at);
        return log.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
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

    // The site and a tray (with these arguments) whose adapter holds its
    // lease and whose console answers.
    void tray_with_lease(const std::vector<std::string>& args = {}) {
        start_site();
        tray = start_tray(args);
        std::string ifname;
        ASSERT_TRUE(eventually([&] { return !(ifname = adapter()).empty(); }, 30000)) << tray_log();
        ASSERT_TRUE(eventually([&] { return in_ns("curl -s -o /dev/null http://127.0.0.1:" + std::string(WEB_PORT) +
                                                  "/ && echo UP").find("UP") != std::string::npos; }, 30000))
            << tray_log();
        ASSERT_TRUE(lease(ifname)) << ns.ip({"addr"}) << tray_log();
    }

    // The road up to a connected tray with its relays live: the site, the
    // tray, the adapter with its lease, the portal page and the approval.
    void connect_road(const std::vector<std::string>& args = {}) {
        ASSERT_NO_FATAL_FAILURE(tray_with_lease(args));
        std::string page = drive_portal();
        EXPECT_NE(page.find("\"error\":\"\""), std::string::npos) << page;
        EXPECT_NE(slurp(dir + "/asked").find("anna@example.com"), std::string::npos) << slurp(dir + "/asked");
        ASSERT_TRUE(eventually([&] { return tray_log().find("tooltip \"Fernlock Connected\"") != std::string::npos; },
                               60000))
            << tray_log() << slurp(dir + "/sim.log");
        ASSERT_TRUE(eventually([&] { return our_routes().find(RELAYS[1]) != std::string::npos; }, 20000))
            << our_routes();
    }

    std::vector<std::string> more_relays;  // further --relay arguments of the site
    std::vector<std::string> tray_env;     // further environment of the tray, over the above
    std::string tray_program = FERNLOCKTRAY;  // the build's, or an installed one
    // The Exit road, however it was taken: the tray ends with 0 and leaves
    // nothing behind (no route, no "TrayUp", no instance, no relay driver's
    // event, the console's port free for the next user's tray).
    void expect_exit_road(pid_t ending) {
        EXPECT_EQ(wait_exit(ending, 20000), 0) << tray_log();
        std::erase(pids, ending);
        EXPECT_EQ(our_routes(), "");
        EXPECT_FALSE(tray_up(dir + "/reg"));
        EXPECT_EQ(instances(), "");
        EXPECT_FALSE(driver_running());
        EXPECT_EQ(in_ns(std::string("ss -Hltn sport = :") + WEB_PORT), "");
    }

    std::unique_ptr<keystead::TestPki> pki;
    std::string node_path, cert, key;
    // Where the portal's connect parameters send the tray, and what more
    // keystead-sim is told.
    std::string server_host = "127.0.0.1";
    std::vector<std::string> extra_sim_args;
    pid_t tray = -1, sim = -1;
};
