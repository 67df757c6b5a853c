// FernlockTray with the real FernlockSvc in a namespace: it starts, the
// service makes its adapter, the web server answers, and it ends cleanly on
// -exit from a second instance and on SIGTERM, removing the routes it added.
#include "tray_fixture.h"

namespace {

constexpr char WEB_PORT[] = "FL_WEB_PORT=11545";

class TrayProgram : public TrayNamespace {
  protected:
    void SetUp() override {
        TrayNamespace::SetUp();
        if (IsSkipped()) return;
        start_service();
        env = {WEB_PORT, "FL_TRAY_RUN_DIR=" + dir, "FL_REGISTRY_ROOT=" + dir + "/reg", "HOME=" + dir,
               "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent", "XDG_CONFIG_HOME=" + dir + "/config"};
    }
    pid_t start_tray(std::vector<std::string> args = {}) { return spawn(FERNLOCKTRAY, args, "tray.log", env); }
    bool web_answers() {
        int rc = 0;
        ns.in([&] { rc = std::system("curl -s -o /dev/null --max-time 2 http://127.0.0.1:11545/"); });
        return rc == 0;
    }
    std::vector<std::string> env;
};

TEST_F(TrayProgram, StartsAndASecondInstanceWithExitEndsIt) {
    pid_t tray = start_tray();
    ASSERT_TRUE(eventually([&] { return ns.ip({"link"}).find("Fernlock Adapter") != std::string::npos; }))
        << slurp(dir + "/tray.log");
    EXPECT_TRUE(eventually([&] { return web_answers(); }, 10000)) << slurp(dir + "/tray.log");
    EXPECT_TRUE(eventually([&] { return slurp(dir + "/tray.log").find("tray: tooltip \"Fernlock\"") != std::string::npos; }));

    pid_t second = start_tray();
    EXPECT_EQ(wait_exit(second), 183);  // and the first goes on
    EXPECT_EQ(waitpid(tray, nullptr, WNOHANG), 0);

    pid_t exiter = start_tray({"-EXITnow"});
    EXPECT_EQ(wait_exit(exiter), 0);
    EXPECT_EQ(wait_exit(tray), 0) << slurp(dir + "/tray.log");
    std::erase(pids, tray);
    EXPECT_EQ(our_routes(), "");
}

TEST_F(TrayProgram, EndsOnSigterm) {
    pid_t tray = start_tray();
    ASSERT_TRUE(eventually([&] { return web_answers(); }, 10000)) << slurp(dir + "/tray.log");
    kill(tray, SIGTERM);
    EXPECT_EQ(wait_exit(tray), 0) << slurp(dir + "/tray.log");
    std::erase(pids, tray);
}

}  // namespace
