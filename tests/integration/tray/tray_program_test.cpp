// FernlockTray with the real FernlockSvc in a namespace: it starts, the
// service makes its adapter, the web server answers, a later start leaves it
// alone, and it ends cleanly on -exit from a second instance and on SIGTERM,
// removing the routes it added. -install alone changes only ProxyOverride.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "serial/com_pair.h"
#include "tray/instance.h"
#include "tests/support/capture.h"
#include "tray_fixture.h"
#include "tests/support/read_file.h"

namespace {

constexpr char WEB_PORT[] = "FL_WEB_PORT=11545";

class TrayProgram : public TrayNamespace {
  protected:
    void SetUp() override {
        TrayNamespace::SetUp();
        if (IsSkipped()) return;
        // The service's setup tool records the port pair where the tray looks.
        setenv("FL_REGISTRY_ROOT", (dir + "/reg").c_str(), 1);
        start_service();
        unsetenv("FL_REGISTRY_ROOT");
        env = {WEB_PORT, "FL_REGISTRY_ROOT=" + dir + "/reg", "HOME=" + dir,
               "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent", "XDG_CONFIG_HOME=" + dir + "/config"};
    }
    pid_t start_tray(std::vector<std::string> args = {}) { return spawn(FERNLOCKTRAY, args, "tray.log", env); }
    bool web_answers() {
        int rc = 0;
        ns.in([&] { rc = std::system("curl -s -o /dev/null --max-time 2 http://127.0.0.1:11545/"); });
        return rc == 0;
    }
    // A session bus of the test's own for the tray's icon, and the pop-up
    // layer answered by the script; false when the tools are missing.
    bool with_session_bus(const std::string& answers) {
        if (access("/usr/bin/dbus-daemon", X_OK) != 0 || access("/usr/bin/gdbus", X_OK) != 0) return false;
        // A path, not an abstract socket: those do not cross into the namespace.
        spawn("/usr/bin/dbus-daemon",
              {"--session", "--nofork", "--print-address=1", "--address=unix:path=" + dir + "/bus"}, "bus.log");
        EXPECT_TRUE(eventually([&] { return (bus = slurp(dir + "/bus.log")).find('\n') != std::string::npos; }));
        bus.erase(bus.find('\n'));  // the first line; warnings follow
        std::ofstream(dir + "/answers") << answers;
        std::erase_if(env, [](const std::string& e) { return e.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0; });
        env.insert(env.end(), {"DBUS_SESSION_BUS_ADDRESS=" + bus, "FL_POPUP_ANSWERS=" + dir + "/answers",
                               "FL_POPUP_RECORD=" + dir + "/asked"});
        return true;
    }
    // A click on the icon's menu entry, as the panel sends it.
    std::string menu_click(pid_t tray, int id) {
        std::string item = "org.kde.StatusNotifierItem-" + std::to_string(tray) + "-1";
        return capture("DBUS_SESSION_BUS_ADDRESS=" + bus + " gdbus call --session --dest " + item +
                       " --object-path /MenuBar --method com.canonical.dbusmenu.Event " + std::to_string(id) +
                       " clicked \"<0>\" 0");
    }
    std::vector<std::string> env;
    std::string bus;
};

TEST_F(TrayProgram, StartsAndASecondInstanceWithExitEndsIt) {
    pid_t tray = start_tray();
    ASSERT_TRUE(eventually([&] { return ns.ip({"link"}).find("Fernlock Adapter") != std::string::npos; }))
        << slurp(dir + "/tray.log");
    EXPECT_TRUE(eventually([&] { return web_answers(); }, 10000)) << slurp(dir + "/tray.log");
    EXPECT_TRUE(eventually([&] { return slurp(dir + "/tray.log").find("tray: tooltip \"Fernlock\"") != std::string::npos; }));

    // A later start, plain or asking the first to browse, ends with 183
    // and the first goes on.
    for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"-browse"}}) {
        EXPECT_EQ(wait_exit(start_tray(args)), 183);
        EXPECT_EQ(waitpid(tray, nullptr, WNOHANG), 0);
    }

    pid_t exiter = start_tray({"-EXITnow"});
    EXPECT_EQ(wait_exit(exiter), 0);
    EXPECT_EQ(wait_exit(tray), 0) << slurp(dir + "/tray.log");
    std::erase(pids, tray);
    EXPECT_EQ(our_routes(), "");
}

// A first start on an empty store marks the running tray; SIGTERM (a kill,
// a logout) takes the Exit road: the marker and the instance socket go.
TEST_F(TrayProgram, EndsOnSigterm) {
    pid_t tray = start_tray();
    ASSERT_TRUE(eventually([&] { return web_answers(); }, 10000)) << slurp(dir + "/tray.log");
    EXPECT_TRUE(tray_up(dir + "/reg"));
    EXPECT_NE(instances(), "");
    kill(tray, SIGTERM);
    EXPECT_EQ(wait_exit(tray), 0) << slurp(dir + "/tray.log");
    std::erase(pids, tray);
    EXPECT_FALSE(tray_up(dir + "/reg"));
    EXPECT_EQ(instances(), "");
}

// Options that only check or list leave the adapter, the marker and the
// instance alone, and the listing hides the identities.
TEST_F(TrayProgram, CheckOnlyOptionsTouchNothing) {
    for (const char* option : {"-v", "-qp"}) {
        std::string log = std::string("check") + option + ".log";
        EXPECT_EQ(wait_exit(spawn(FERNLOCKTRAY, {option}, log, env)), 0) << option << slurp(dir + "/" + log);
        EXPECT_EQ(slurp(dir + "/" + log).find("Fernlock Adapter:"), std::string::npos) << slurp(dir + "/" + log);
        EXPECT_EQ(ns.ip({"link"}).find("Fernlock Adapter"), std::string::npos) << option;
        EXPECT_FALSE(tray_up(dir + "/reg")) << option;
        EXPECT_EQ(instances(), "") << option;
    }
    // A tray that ran once has its identities stored; -qa lists them hidden.
    pid_t tray = start_tray();
    ASSERT_TRUE(eventually([&] { return web_answers(); }, 10000)) << slurp(dir + "/tray.log");
    kill(tray, SIGTERM);
    EXPECT_EQ(wait_exit(tray), 0);
    std::erase(pids, tray);
    EXPECT_EQ(wait_exit(spawn(FERNLOCKTRAY, {"-qa"}, "list.log", env)), 0);
    std::string out = slurp(dir + "/list.log");
    EXPECT_NE(out.find("\nSerial2=****\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Fernlock Adapter:"), std::string::npos) << out;
}

TEST_F(TrayProgram, InstallAloneChangesOnlyProxyOverride) {
    constexpr char settings[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    setenv("FL_REGISTRY_ROOT", (dir + "/reg").c_str(), 1);
    plat_reg_key* key = nullptr;
    ASSERT_EQ(plat_reg_open(PLAT_HKCU, settings, PLAT_REG_READ | PLAT_REG_WRITE | PLAT_REG_CREATE, &key), 0);
    const char16_t before[] = u"a.example";
    plat_reg_set(key, "ProxyOverride", PLAT_REG_SZ, before, sizeof before);
    plat_reg_close(key);

    EXPECT_EQ(wait_exit(start_tray({"-install"})), 0) << slurp(dir + "/tray.log");
    EXPECT_EQ(ns.ip({"link"}).find("Fernlock Adapter"), std::string::npos);
    uint32_t type = 0;
    std::vector<uint8_t> data;
    ASSERT_EQ(plat_reg_get_value(PLAT_HKCU, settings, "ProxyOverride", &type, &data), 0);
    const char16_t after[] = u"a.example;<local>";
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(data.data()), data.size() / 2),
              std::u16string(after, sizeof after / 2));
    unsetenv("FL_REGISTRY_ROOT");
}

TEST_F(TrayProgram, AnotherInstallationRunning) {
    pid_t tray = start_tray();
    ASSERT_TRUE(eventually([&] { return web_answers(); }, 10000)) << slurp(dir + "/tray.log");
    // The same program from another folder: a current version steps aside
    // without a word.
    ASSERT_EQ(std::system(("mkdir -p " + dir + "/other && cp " + FERNLOCKTRAY + " " + dir + "/other/").c_str()), 0);
    EXPECT_EQ(wait_exit(spawn(dir + "/other/FernlockTray", {}, "other.log", env)), 170) << slurp(dir + "/other.log");
    EXPECT_EQ(waitpid(tray, nullptr, WNOHANG), 0);
    kill(tray, SIGTERM);
    EXPECT_EQ(wait_exit(tray), 0);
    std::erase(pids, tray);

    // Without the service to say which tray runs, this user's instance of
    // another installation that gives no version gets the conflict box;
    // Cancel ends the start.
    stop_service();
    pid_t old = old_installation();
    std::ofstream(dir + "/answers") << "no\n";
    env.push_back("FL_POPUP_ANSWERS=" + dir + "/answers");
    env.push_back("FL_POPUP_RECORD=" + dir + "/asked");
    EXPECT_EQ(wait_exit(start_tray()), 170) << slurp(dir + "/tray.log");
    std::string asked = slurp(dir + "/asked");
    EXPECT_EQ(asked.rfind("-\tConflicting application\tAnother Fernlock is already running.", 0), 0) << asked;
    EXPECT_NE(asked.find("Please shut down python3"), std::string::npos) << asked;
    EXPECT_EQ(waitpid(old, nullptr, WNOHANG), 0);
}

// A box that cannot be shown is no silent answer: with no desktop, or a
// desktop without zenity, a start refused by the conflict box says on its
// error stream what the box said and the answer it took.
TEST_F(TrayProgram, AnUnshownBoxIsToldOnTheErrorStream) {
    old_installation();
    struct {
        const char* name;
        const char* display;  // null: no desktop
        bool zenity;
        const char* why;
    } rows[] = {
        {"no desktop", nullptr, true, "(no desktop: neither DISPLAY nor WAYLAND_DISPLAY is set)"},
        {"no zenity", "DISPLAY=:9", false, "(zenity is not installed: questions and dialogs cannot be shown)"},
    };
    for (auto& r : rows) {
        std::vector<std::string> e = env;
        if (r.display) e.push_back(r.display);
        hidden_programs = r.zenity ? std::vector<std::string>{} : std::vector<std::string>{"/usr/bin/zenity"};
        std::string err = dir + "/err.log";
        unlink(err.c_str());
        pid_t refused = spawn("/bin/sh", {"-c", "exec \"$0\" 2>\"$1\"", FERNLOCKTRAY, err}, "tray.log", e);
        EXPECT_EQ(wait_exit(refused), 170) << r.name << slurp(dir + "/tray.log");
        std::erase(pids, refused);
        std::string said = slurp(err);
        EXPECT_NE(said.find(std::string("FernlockTray: this box cannot be shown ") + r.why +
                            ":\nConflicting application\nAnother Fernlock is already running.\n"),
                  std::string::npos) << r.name << ": " << said;
        EXPECT_NE(said.find("Press Cancel to abort the start of this Fernlock.\nFernlockTray: answered Cancel\n"),
                  std::string::npos) << r.name << ": " << said;
    }
}

// The icon's menu on a session bus of the test's own: About and Options come
// up through the pop-up layer (answered by a script), Options names the
// service's port pair as the user typed, Exit ends the program.
TEST_F(TrayProgram, MenuOnTheSessionBus) {
    if (!with_session_bus("ok\nok COM4\n")) GTEST_SKIP() << "needs dbus-daemon and gdbus";
    pid_t tray = start_tray();
    auto click = [&](int id) { return menu_click(tray, id); };
    ASSERT_TRUE(eventually([&] { return click(104) == "()\n"; }, 10000)) << slurp(dir + "/tray.log");
    ASSERT_TRUE(eventually([&] { return slurp(dir + "/asked").find("About Fernlock") != std::string::npos; }));
    click(32775);
    ASSERT_TRUE(eventually([&] { return slurp(dir + "/asked").find("Options\tCOM port") != std::string::npos; }));
    click(105);
    EXPECT_EQ(wait_exit(tray), 0) << slurp(dir + "/tray.log");
    std::erase(pids, tray);
    EXPECT_EQ(slurp(dir + "/asked"), "-\tAbout Fernlock\tFernlock Client 8.4.0.18513\\nRemote access to devices at your "
                                    "sites.\n-\tOptions\tCOM port\n");
    setenv("FL_REGISTRY_ROOT", (dir + "/reg").c_str(), 1);
    EXPECT_EQ(com_port_number(0), 4);
    unsetenv("FL_REGISTRY_ROOT");
}

// Options and the service's setup tool agree on the highest port: COM256 is
// refused in the dialog with the reason, COM255 is made; no error box.
TEST_F(TrayProgram, OptionsTakeCom255AndRefuseCom256) {
    if (!with_session_bus("ok COM256\nok\nok COM255\n")) GTEST_SKIP() << "needs dbus-daemon and gdbus";
    pid_t tray = start_tray();
    ASSERT_TRUE(eventually([&] { return menu_click(tray, 32775) == "()\n"; }, 10000)) << slurp(dir + "/tray.log");
    setenv("FL_REGISTRY_ROOT", (dir + "/reg").c_str(), 1);
    EXPECT_TRUE(eventually([&] { return com_port_number(0) == 255; }, 10000)) << slurp(dir + "/asked");
    unsetenv("FL_REGISTRY_ROOT");
    menu_click(tray, 105);
    EXPECT_EQ(wait_exit(tray), 0) << slurp(dir + "/tray.log");
    std::erase(pids, tray);
    std::string asked = slurp(dir + "/asked");
    EXPECT_EQ(asked, "-\tOptions\tCOM port\n-\tOptions\t\"COM256\" is not a COM port number.\\nEnter a number from 1 to "
                     "255, such as 4 or COM4, or leave the field empty to let Fernlock choose.\n-\tOptions\tCOM port\n")
        << asked;
}

}  // namespace

namespace {

// The service stopping later is noticed without any route change, and its
// return too: the tooltip follows within the poll thread's retry time. The
// calls that find no service meanwhile say so on the error stream.
TEST_F(TrayProgram, TooltipFollowsTheServiceGoingAndComing) {
    pid_t tray = start_tray();
    auto tooltips = [&] { return slurp(dir + "/tray.log"); };
    ASSERT_TRUE(eventually([&] { return web_answers(); }, 10000)) << tooltips();
    ASSERT_NE(tooltips().find("tray: tooltip \"Fernlock\""), std::string::npos) << tooltips();
    stop_service();
    ASSERT_TRUE(eventually([&] { return tooltips().find("tray: tooltip \"Fernlock service not running\"") !=
                                        std::string::npos; }, 8000)) << tooltips();
    EXPECT_NE(tooltips().find("tray: icon \"2\""), std::string::npos);
    // The next synchronisation's adapter command finds no service.
    EXPECT_TRUE(eventually([&] { return tooltips().find("RPC exception 0x6ba\n") != std::string::npos; }, 8000))
        << tooltips();
    size_t down_at = tooltips().size();
    start_service();
    EXPECT_TRUE(eventually([&] { return tooltips().find("tray: tooltip \"Fernlock\"", down_at) != std::string::npos; },
                           8000)) << tooltips();
    kill(tray, SIGTERM);
    EXPECT_EQ(wait_exit(tray), 0);
    std::erase(pids, tray);
}

}  // namespace

namespace {

// Another program holds the console's port: the tray says so in its tooltip
// and on its error stream at the default debug level, and the other
// program keeps the port. Once the other program lets it go, the tray
// takes it (tried again with a back-off) and the state clears.
TEST_F(TrayProgram, ConsolePortTakenIsToldAndTakenOnceFreed) {
    pid_t holder = spawn("/usr/bin/python3", {"-c", "import socket,time\ns=socket.socket()\ns.bind(('127.0.0.1',11545))\n"
                                                    "s.listen(4)\nprint('held',flush=True)\ntime.sleep(600)"},
                         "holder.log");
    ASSERT_TRUE(eventually([&] { return slurp(dir + "/holder.log").find("held") != std::string::npos; }));
    pid_t tray = start_tray();
    auto log = [&] { return slurp(dir + "/tray.log"); };
    const std::string taken = "tray: tooltip \"Fernlock\nweb console not served: 127.0.0.1:11545 is in use by another "
                              "program\"";
    EXPECT_TRUE(eventually([&] { return log().find(taken) != std::string::npos; }, 10000)) << log();
    EXPECT_NE(log().find("FernlockTray: web console not served: 127.0.0.1:11545 is in use by another program\n"),
              std::string::npos);
    EXPECT_NE(log().find("tray: icon \"2\""), std::string::npos);
    // Held for a while (a few retries): still told, and once only.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    EXPECT_EQ(waitpid(holder, nullptr, WNOHANG), 0);
    EXPECT_FALSE(web_answers());
    std::string said = log();
    const std::string line = "FernlockTray: web console not served";
    EXPECT_EQ(said.find(line), said.rfind(line)) << said;

    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    std::erase(pids, holder);
    size_t freed_at = log().size();
    auto freed = std::chrono::steady_clock::now();
    bool served = eventually([&] { return web_answers(); }, 60000);
    EXPECT_TRUE(served) << log();
    if (served)
        std::printf("console served %.1f s after the port was freed\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - freed).count());
    EXPECT_TRUE(eventually([&] { return log().find("tray: tooltip \"Fernlock\"", freed_at) != std::string::npos; }))
        << log();
    EXPECT_NE(log().find("FernlockTray: web console served on 127.0.0.1:11545\n", freed_at), std::string::npos) << log();
    kill(tray, SIGTERM);
    EXPECT_EQ(wait_exit(tray), 0);
    std::erase(pids, tray);
}

}  // namespace

namespace {

// One tray per machine, whoever runs it: another user's tray in the same
// network namespace meets the first at its start, before it makes an
// adapter. Outside the service's group, it is told that first (what it can
// mend), then the conflict box names the other (no program named: the other
// is not this user's). Cancel ends it with 170; Retry once the first has
// ended goes on with the start (here to the service, which does not serve
// that user).
TEST_F(TrayProgram, AnotherUsersTrayMeetsTheFirst) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (a second user)";
    constexpr long OTHER = 65534;
    pid_t first = start_tray();
    ASSERT_TRUE(eventually([&] { return web_answers(); }, 10000)) << slurp(dir + "/tray.log");
    // The other user's files; its answers come through a pipe, so the test
    // answers the box when it chooses.
    std::string home = dir + "/other";
    ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(chown(home.c_str(), OTHER, OTHER), 0);
    std::vector<std::string> other_env = {WEB_PORT, "FL_REGISTRY_ROOT=" + home + "/reg", "HOME=" + home,
                                          "XDG_CONFIG_HOME=" + home + "/config",
                                          "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent",
                                          "FL_POPUP_ANSWERS=" + home + "/answers", "FL_POPUP_RECORD=" + home + "/asked"};
    auto asked = [&] { return slurp(home + "/asked"); };
    // Answers each question it asks while it runs (a question reads the
    // pipe to its end: one answer each); its exit code.
    auto answer_until_exit = [&](pid_t p, const std::string& text) {
        for (int i = 0; i < 1500; i++) {
            int st = 0;
            if (waitpid(p, &st, WNOHANG) == p) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            int fd = open((home + "/answers").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
                close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return wait_exit(p, 0);
    };
    // One answer to the question it asks now.
    auto answer = [&](const std::string& text) {
        for (int i = 0; i < 1000; i++) {
            int fd = open((home + "/answers").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
                close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "no question to answer";
    };
    const std::string denied =
        "-\t\tFernlock: not allowed to use the Fernlock service: add your user to the group fernlock\n";
    // Outside the group, the service does not say whose tray runs; the
    // instance socket's user does.
    const std::string box = "-\tConflicting application\tAnother Fernlock is already running.\\nThese two "
                            "applications can't run concurrently without disturbing each other's operation.\\n\\n"
                            "Please shut down the Fernlock of root first, then press Retry.\\nPress Cancel to "
                            "abort the start of this Fernlock.\n";
    for (const char* choice : {"no\n", "ok\n"}) {
        std::string pipe = home + "/answers";
        unlink(pipe.c_str());
        ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
        ASSERT_EQ(chown(pipe.c_str(), OTHER, OTHER), 0);
        unlink((home + "/asked").c_str());
        pid_t second = spawn(FERNLOCKTRAY, {}, "other.log", other_env, false, OTHER);
        ASSERT_TRUE(eventually([&] { return asked() == denied; }, 10000)) << asked() << slurp(dir + "/other.log");
        answer("ok\n");
        ASSERT_TRUE(eventually([&] { return asked() == denied + box; }, 10000))
            << asked() << slurp(dir + "/other.log");
        // The n-th question takes the n-th line: the first was answered.
        std::string choices = "ok\n";
        for (int i = 0; i < 12; i++) choices += choice;
        // The first is alone with its adapter and its console.
        std::string links = ns.ip({"-o", "link"});
        EXPECT_EQ(links.find("alias Fernlock Adapter"), links.rfind("alias Fernlock Adapter")) << links;
        EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0);
        if (choice[0] == 'n') {
            EXPECT_EQ(answer_until_exit(second, choices), 170) << slurp(dir + "/other.log");
        } else {
            kill(first, SIGTERM);
            EXPECT_EQ(wait_exit(first), 0) << slurp(dir + "/tray.log");
            std::erase(pids, first);
            // Its instance name is gone before the second is told to retry.
            EXPECT_TRUE(eventually([&] { return instances().empty(); })) << instances();
            EXPECT_EQ(answer_until_exit(second, choices), 1) << slurp(dir + "/other.log");
            EXPECT_NE(slurp(dir + "/other.log").find("add your user to the group fernlock"), std::string::npos)
                << slurp(dir + "/other.log");
        }
        std::erase(pids, second);
    }
}

}  // namespace

namespace {


// Ten refresh requests within 50 ms give one tooltip update: each restarts
// the window's 100 ms timer. They come as a later start's commands do, over
// the instance socket (the main window's refresh command, 32778).
TEST_F(TrayProgram, TenRefreshRequestsGiveOneTooltipUpdate) {
    pid_t tray = start_tray();
    ASSERT_TRUE(eventually([&] { return web_answers(); }, 10000)) << slurp(dir + "/tray.log");
    auto updates = [&] { return count_of(slurp(dir + "/tray.log"), "tray: tooltip \""); };
    // Settled: no update for a second.
    int before = updates();
    for (int i = 0; i < 20; i++) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        int now = updates();
        if (now == before) break;
        before = now;
    }
    constexpr int REFRESH = 32778;
    std::string instance = tray_instance_path(std::filesystem::path(FERNLOCKTRAY).parent_path().string());
    int sent = 0;
    ns.in([&] {
        for (int i = 0; i < 10; i++) sent += tray_instance_send(instance, REFRESH, 0) == 0;
    });
    ASSERT_EQ(sent, 10);
    EXPECT_TRUE(eventually([&] { return updates() > before; })) << slurp(dir + "/tray.log");
    std::this_thread::sleep_for(std::chrono::seconds(1));  // any further update would be in by now
    EXPECT_EQ(updates() - before, 1) << slurp(dir + "/tray.log");
    kill(tray, SIGTERM);
    EXPECT_EQ(wait_exit(tray), 0);
    std::erase(pids, tray);
}

// A tray that was killed leaves its "TrayUp" marker behind: the next start
// disables the adapter and enables it again before any other adapter or
// route work (the adapter is seen going down and up).
TEST_F(TrayProgram, AfterAKilledTrayTheNextStartDisablesAndEnablesTheAdapterFirst) {
    pid_t tray = start_tray();
    ASSERT_TRUE(eventually([&] { return web_answers(); }, 10000)) << slurp(dir + "/tray.log");
    ASSERT_TRUE(tray_up(dir + "/reg"));
    kill(tray, SIGKILL);
    EXPECT_EQ(wait_exit(tray), 128 + SIGKILL);
    std::erase(pids, tray);
    EXPECT_TRUE(tray_up(dir + "/reg"));
    pid_t monitor = spawn("/bin/ip", {"-o", "monitor", "link"}, "links.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // listening before the start
    size_t from = slurp(dir + "/tray.log").size();
    tray = start_tray();
    ASSERT_TRUE(eventually([&] { return web_answers(); }, 10000)) << slurp(dir + "/tray.log");
    std::string second = slurp(dir + "/tray.log").substr(from);
    size_t first_command = second.find("Fernlock Adapter: ");
    ASSERT_NE(first_command, std::string::npos) << second;
    const std::string disable_enable = "Fernlock Adapter: disable\nFernlock Adapter: enable\n";
    EXPECT_EQ(second.compare(first_command, disable_enable.size(), disable_enable), 0) << second;
    // The adapter's states as the kernel announced them: its link lines'
    // flags, in order, each "up" or "down" when it changed.
    std::string ifname = ns.ip({"-o", "link"});
    ifname = ifname.substr(0, ifname.find("alias Fernlock Adapter"));
    ifname = ifname.substr(ifname.rfind('\n') + 1);
    ifname = ifname.substr(ifname.find(": ") + 2);
    ifname = ifname.substr(0, ifname.find(':')) + ":";
    std::string states;
    std::istringstream links(slurp(dir + "/links.log"));
    for (std::string l; std::getline(links, l);) {
        if (l.find(" " + ifname + " <") == std::string::npos) continue;
        std::string flags = "," + l.substr(l.find('<') + 1, l.find('>') - l.find('<') - 1) + ",";
        std::string state = flags.find(",UP,") != std::string::npos ? "up" : "down";
        if (states.size() < state.size() || states.compare(states.size() - state.size(), state.size(), state) != 0)
            states += (states.empty() ? "" : " ") + state;
    }
    EXPECT_NE(states.find("down up"), std::string::npos) << ifname << " " << states << "\n" << slurp(dir + "/links.log");
    kill(monitor, SIGTERM);
    kill(tray, SIGTERM);
    EXPECT_EQ(wait_exit(tray), 0);
    std::erase(pids, tray);
}

}  // namespace
