// A user's tray where /dev/net/tun is root's alone (a 0600 node bound over it
// for every program of the namespace, as where no udev runs): the service
// hands the tray its adapter, and where the adapter cannot be had the tray
// says why, in its tooltip and on its error stream.
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "tests/support/capture.h"
#include "tray_fixture.h"

namespace {

constexpr long USER = 2001;
constexpr gid_t GROUP = 47391;

class TrayDevice : public TrayNamespace {
  protected:
    void before_service() override {
        std::ofstream(dir + "/group") << "root:x:0:\nfernlock:x:" << GROUP << ":\n";
        bound_files = {{dir + "/group", "/etc/group"}};
        bind_tun(0600);
        service_gid = GROUP;
        chmod(dir.c_str(), 0711);
    }
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root (a user of its own)";
        TrayNamespace::SetUp();
        if (IsSkipped()) return;
        start_service();
    }
    std::string log() const { return slurp(dir + "/tray.log"); }
    std::string tooltip() const {
        std::string l = log();
        size_t at = l.rfind("tray: tooltip \"");
        return at == std::string::npos ? "" : l.substr(at + 15, l.find("\"\n", at) - at - 15);
    }
    // A shell command line in the namespace as the user.
    std::string as_user(const std::string& cmd) const {
        return capture("ip netns exec " + ns.name() + " setpriv --reuid " + std::to_string(USER) + " --regid " +
                       std::to_string(USER) + " --clear-groups sh -c '" + cmd + "'");
    }
    // The adapter the service made for the user, by the record it left.
    std::string adapter() const {
        std::string links = ns.ip({"-d", "-o", "link"});
        size_t at = links.find(".u" + std::to_string(USER));
        size_t start = at == std::string::npos ? at : links.rfind("altname ", at);
        return start == std::string::npos ? "" : links.substr(start + 8, at - start - 8);
    }
};

}  // namespace

// The tray is handed its adapter: the stack answers the user's ping of the
// gateway through it. Once the adapter is gone the tooltip says so; once the
// service is gone too, and an adapter of that name is back, the error stream
// says that this user may not open /dev/net/tun and the service does not run.
TEST_F(TrayDevice, AUsersTrayIsHandedItsAdapterAndSaysWhyWhenItCannotBe) {
    std::string home = dir + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(chown(home.c_str(), USER, USER), 0);
    pid_t tray = spawn(FERNLOCKTRAY, {}, "tray.log",
                       {"FL_REGISTRY_ROOT=" + home + "/reg", "HOME=" + home,
                        "XDG_CONFIG_HOME=" + home + "/config", "XDG_RUNTIME_DIR=" + home,
                        "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"},
                       false, USER);
    std::string tap;
    ASSERT_TRUE(eventually([&] { return !(tap = adapter()).empty(); }, 20000)) << log();
    // Its lease, from the tray's stack through the service.
    ASSERT_TRUE(eventually([&] { return ns.ip({"-4", "addr", "show", "dev", tap}).find("10.127.128.130/27") !=
                                        std::string::npos; },
                           30000))
        << log() << slurp(dir + "/service.log");
    // Frames cross the descriptor both ways (users may ping in the namespace).
    std::string ping_range = "sysctl -qw net.ipv4.ping_group_range='0 2147483647' && echo SET";
    ASSERT_EQ(capture("ip netns exec " + ns.name() + " " + ping_range), "SET\n");
    // One answer within 30 s (a request a second until then).
    EXPECT_EQ(as_user("ping -c1 -w30 10.127.128.129 >/dev/null && echo ANSWERED"), "ANSWERED\n")
        << log() << slurp(dir + "/service.log");
    EXPECT_NE(slurp(dir + "/service.log").find(") was handed the adapter " + tap + " 'Fernlock Adapter'"),
              std::string::npos)
        << slurp(dir + "/service.log");
    EXPECT_EQ(tooltip(), "Fernlock") << log();

    ns.ip({"link", "delete", tap});
    const std::string gone = "Fernlock Adapter error\nthe adapter " + tap + " is gone: restart Fernlock";
    EXPECT_TRUE(eventually([&] { return tooltip() == gone; }, 20000)) << log();

    stop_service();
    ns.ip({"tuntap", "add", "dev", tap, "mode", "tap", "user", std::to_string(USER)});
    ns.ip({"link", "set", "dev", tap, "alias", "Fernlock Adapter"});
    ns.ip({"link", "set", "dev", tap, "up"});
    const std::string denied = "FernlockTray: Fernlock Adapter error: the Fernlock service is not running (start "
                               "FernlockSvc), and /dev/net/tun may not be opened by this user\n";
    EXPECT_TRUE(eventually([&] { return log().find(denied) != std::string::npos; }, 20000)) << log();
    EXPECT_EQ(tooltip(), "Fernlock service not running") << log();
    kill(tray, SIGTERM);
    EXPECT_EQ(wait_exit(tray), 0) << log();
    std::erase(pids, tray);
}
