// FernlockTray on a desktop as a user has it: Xvfb, a session bus, Debian's
// xfce4-panel with its notification area (a StatusNotifierWatcher) and the
// notification daemon. The item is found through the panel's watcher, its
// menu is opened on the panel and clicked, About and Options come up as
// real dialogs while the item keeps answering, and the icon and tooltip are
// read in every state: ready, service gone, not allowed, and on the main
// road (approved in the real dialog) connecting and connected. Screenshots of the
// panel, the menu, the dialogs and the balloons go to the build folder.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>

#include "main_road.h"
#include "tests/support/xvfb.h"

namespace {

constexpr char MENU[] = "com.canonical.dbusmenu";

// Tries f until it holds or the time is out: each try here runs a program.
template <typename F> bool within(int ms, F f) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return f();
}
constexpr char ITEM[] = "org.kde.StatusNotifierItem";
constexpr int PANEL_ROWS = 40;  // the panel's band at the top of the screen
constexpr char ERROR_RED[] = "C62828";  // the error icon's colour

class Desktop : public MainRoad {
  protected:
    void SetUp() override {
        MainRoad::SetUp();
        if (IsSkipped()) return;
        for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xfce4-panel", "/usr/bin/zenity", "/usr/bin/xdotool",
                                 "/usr/bin/import-im6.q16", "/usr/lib/notification-daemon/notification-daemon"})
            if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
        shots = SHOT_DIR;
        std::system(("mkdir -p " + shots).c_str());
        // Xvfb takes the first free display and writes its number to the
        // pipe: the three build trees run these tests at once, and a display
        // chosen here could be another test's, whose windows we would then see.
        int numbered[2];
        ASSERT_EQ(pipe(numbered), 0);
        fcntl(numbered[0], F_SETFD, FD_CLOEXEC);
        xvfb = spawn("/usr/bin/Xvfb", {"-displayfd", std::to_string(numbered[1]), "-screen", "0", "1024x600x24", "-nolisten",
                                "tcp"},
              "xvfb.log", {}, true);
        close(numbered[1]);
        display = xvfb_read_display(numbered[0]);
        close(numbered[0]);
        ASSERT_NE(display, "") << slurp(dir + "/xvfb.log");
        write_panel_config();
        // The session bus starts the settings daemon the panel asks for with
        // its own environment: it is given the desktop's. Our icons are in
        // none of its data folders: the panel has the item's theme path, the
        // notification service the icon's file.
        desktop = {"DISPLAY=" + display, "HOME=" + dir, "XDG_CONFIG_HOME=" + dir + "/xdg",
                   "XDG_CACHE_HOME=" + dir + "/cache", "XDG_DATA_HOME=" + dir + "/data", "NO_AT_BRIDGE=1",
                   "XDG_DATA_DIRS=/usr/share"};
        session_bus = spawn("/usr/bin/dbus-daemon", {"--session", "--nofork", "--print-address=1",
                                                     "--address=unix:path=" + dir + "/bus"},
                            "bus.log", desktop, true);
        ASSERT_TRUE(eventually([&] { return (bus = slurp(dir + "/bus.log")).find('\n') != std::string::npos; }));
        bus.erase(bus.find('\n'));
        desktop.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
        panel = spawn("/usr/bin/xfce4-panel", {"--disable-wm-check"}, "panel.log", desktop, true);
        spawn("/usr/lib/notification-daemon/notification-daemon", {}, "notifications.log", desktop, true);
        // What reaches the notification service, as the bus carries it.
        spawn("/usr/bin/dbus-monitor", {"--session", "interface='org.freedesktop.Notifications'"}, "notify.log",
              desktop, true);
        ASSERT_TRUE(within(20000, [&] { return call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus.NameHasOwner",
                                                    "org.kde.StatusNotifierWatcher") == "(true,)\n"; }))
            << slurp(dir + "/panel.log");
    }

    // One panel at the top: a spacer, then the notification area.
    void write_panel_config() {
        std::string folder = dir + "/xdg/xfce4/xfconf/xfce-perchannel-xml";
        std::system(("mkdir -p " + folder).c_str());
        std::ofstream(folder + "/xfce4-panel.xml") << R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="icon-size" type="uint" value="24"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
        <value type="int" value="2"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="separator">
      <property name="expand" type="bool" value="true"/>
      <property name="style" type="uint" value="0"/>
    </property>
    <property name="plugin-2" type="string" value="systray"/>
  </property>
</channel>
)";
    }

    std::string with_desktop(const std::string& cmd) {
        std::string env;
        for (auto& e : desktop) env += "'" + e + "' ";
        return capture("env " + env + cmd);
    }
    std::string call(const std::string& dest, const std::string& path, const std::string& method,
                     const std::string& args, int timeout_s = 5) {
        return with_desktop("gdbus call --session --timeout " + std::to_string(timeout_s) + " --dest " + dest +
                            " --object-path " + path + " --method " + method + " " + args);
    }
    // Whether the panel's watcher lists our item.
    bool registered() {
        return call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties.Get",
                    "org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems").find(item) != std::string::npos;
    }
    std::string property(const char* name, int timeout_s = 5) {
        return call(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties.Get",
                    std::string(ITEM) + " " + name, timeout_s);
    }
    std::string event_group(const std::string& events) {
        return call(item, "/MenuBar", std::string(MENU) + ".EventGroup", "\"" + events + "\"");
    }
    void shot(const std::string& name) {
        with_desktop("import-im6.q16 -window root " + shots + "/" + name + ".png");
        std::lock_guard<std::mutex> hold(shots_lock);
        shots_taken.push_back(name);
    }
    // The window id of a dialog by its title, or "".
    std::string window(const std::string& title) {
        std::string id = trimmed(with_desktop("xdotool search --name '^" + title + "$'"));
        return id.substr(0, id.find('\n'));
    }
    void keys(const std::string& win, const std::string& keys) {
        with_desktop("xdotool windowfocus --sync " + win + " key --delay 80 " + keys);
    }
    // Sends the key to the dialog until it is gone (a dialog just mapped may
    // not take the first key yet); find gives its window, "" once it is gone.
    template <typename Find> bool dismiss_found(Find find, const std::string& key) {
        return within(15000, [&] {
            std::string w = find();
            if (w.empty()) return true;
            keys(w, key);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return find().empty();
        });
    }
    bool dismiss(const std::string& title, const std::string& key) {
        return dismiss_found([&] { return window(title); }, key);
    }
    // A dialog known by its window: the approval, whose title is the question.
    bool dismiss_window(const std::string& id, const std::string& key) {
        return dismiss_found(
            [&] {
                std::istringstream ids(with_desktop("xdotool search --onlyvisible --class zenity"));
                for (std::string w; ids >> w;)
                    if (w == id) return id;
                return std::string();
            },
            key);
    }
    // The running dialog programs the tray started.
    std::vector<pid_t> dialogs(pid_t tray) {
        std::vector<pid_t> out;
        std::istringstream ps(capture("pgrep -P " + std::to_string(tray) + " zenity"));
        for (pid_t p; ps >> p;) out.push_back(p);
        return out;
    }
    // Where the icon sits on the panel: the middle of the pixels of its
    // colour in the panel's band (or in the rows from `from` down to `to`).
    bool icon_position(const char* colour, int* x, int* y, int from = 0, int to = PANEL_ROWS) {
        std::string where = capture("python3 " + std::string(DESKTOP_PEEK) + " " + shots + "/peek.png " + colour + " " +
                                    std::to_string(to) + " " + std::to_string(from));
        return std::sscanf(where.c_str(), "%d %d", x, y) == 2;
    }
    // A screenshot to look for colours in.
    void peek() { with_desktop("import-im6.q16 -window root PNG24:" + shots + "/peek.png"); }

    // The tray on this desktop (its questions answered by the script when
    // asked), with our icons' folder unless it is an installed one, which
    // finds its own; its item's name.
    pid_t start_desktop_tray(bool scripted = false) {
        auto env = desktop;
        if (tray_program == FERNLOCKTRAY) env.push_back("FL_ICON_THEME_PATH=" + std::string(ICON_DIR));
        if (scripted) env.push_back("FL_POPUP_ANSWERS=" + dir + "/answers");
        pid_t tray = start_tray({}, env);
        item = "org.kde.StatusNotifierItem-" + std::to_string(tray) + "-1";
        return tray;
    }
    // The site, and the tray on this desktop.
    pid_t start_site_and_tray(bool scripted = false) {
        start_site();
        return start_desktop_tray(scripted);
    }
    // The tray installed under a prefix of its own, neither /usr nor
    // /usr/local, as `cmake --install` lays it out (the program in bin, the
    // icons in share/icons); the prefix.
    std::string install_tray() {
        std::string prefix = dir + "/opt/fernlock";
        EXPECT_EQ(std::system(("mkdir -p " + prefix + "/bin " + prefix + "/share && cp " + FERNLOCKTRAY + " " + prefix +
                               "/bin/ && cp -r " + ICON_DIR + " " + prefix + "/share/icons").c_str()),
                  0);
        tray_program = prefix + "/bin/FernlockTray";
        return prefix;
    }
    // The window of the first dialog on the screen, "" when there is none.
    std::string any_dialog() {
        std::istringstream ids(with_desktop("xdotool search --onlyvisible --class zenity"));
        std::string id;
        ids >> id;
        return id;
    }
    // The texts of the notification whose body is `body`, as the bus carried
    // it: application, icon, summary, body; empty until it came.
    std::vector<std::string> notified(const std::string& body) {
        std::string log = slurp(dir + "/notify.log");
        size_t at = log.find("   string \"" + body + "\"\n");
        size_t call = at == std::string::npos ? at : log.rfind("member=Notify", at);
        std::vector<std::string> texts;
        for (size_t s = call; s != std::string::npos && texts.size() < 4;) {
            s = log.find("   string \"", s);
            if (s == std::string::npos) break;
            s += 11;
            size_t e = log.find("\"\n", s);
            texts.push_back(log.substr(s, e - s));
            s = e;
        }
        return texts.size() == 4 ? texts : std::vector<std::string>{};
    }

    // Ends a program of the desktop: SIGTERM, and reaped.
    void end(pid_t p) {
        kill(p, SIGTERM);
        wait_exit(p, 10000);
        std::erase(pids, p);
    }

    pid_t xvfb = -1, session_bus = -1, panel = -1;
    std::string shots, display, bus, item;
    std::vector<std::string> desktop, shots_taken;
    std::mutex shots_lock;
};

// The service's socket held by a stand-in that refuses every caller, as
// the service does with a user outside its group: a fault reply, code 5.
const char* const REFUSING_SERVICE = R"(
import os, socket, struct, sys
path = sys.argv[1]
s = socket.socket(socket.AF_UNIX)
s.bind(path)
s.listen(8)
print('listening', flush=True)
while True:
    c, _ = s.accept()
    c.sendall(b'FLRS' + struct.pack('<Ii', 1, 5))
    c.close()
)";

TEST_F(Desktop, TrayOnAPanel) {
    pid_t tray = start_site_and_tray();
    // The panel's watcher lists the item.
    ASSERT_TRUE(within(20000, [&] { return registered(); })) << tray_log() << slurp(dir + "/panel.log");

    // Ready.
    ASSERT_TRUE(within(10000, [&] { return property("ToolTip").find("'Fernlock', ''") != std::string::npos; }))
        << property("ToolTip") << tray_log();
    EXPECT_EQ(property("IconName"), "(<'fernlock-idle'>,)\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(800));  // the panel draws the icon
    shot("panel-ready");
    peek();
    int x = 0, y = 0;
    ASSERT_TRUE(icon_position("455A64", &x, &y)) << "our icon is not on the panel";

    // The menu on the panel: a right click opens it, the second entry is About.
    with_desktop("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 3");
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    shot("panel-menu");
    with_desktop("xdotool key --delay 150 Down Down Return");
    std::string about;
    ASSERT_TRUE(within(10000, [&] { return !(about = window("About Fernlock")).empty(); }))
        << tray_log() << slurp(dir + "/panel.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    shot("dialog-about");
    // The item answers while the dialog is open; the dialog has the usual
    // signal handling, so SIGTERM would close it.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(property("IconName", 2), "(<'fernlock-idle'>,)\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    std::vector<pid_t> open = dialogs(tray);
    ASSERT_EQ(open.size(), 1u);
    std::string status = slurp("/proc/" + std::to_string(open[0]) + "/status");
    EXPECT_NE(status.find("SigBlk:\t0000000000000000"), std::string::npos) << status;
    // A second About while it is open does nothing: the entry is off.
    EXPECT_EQ(call(item, "/MenuBar", std::string(MENU) + ".GetProperty", "104 enabled"), "(<false>,)\n");
    ASSERT_TRUE(dismiss("About Fernlock", "Return"));
    EXPECT_TRUE(within(5000, [&] { return call(item, "/MenuBar", std::string(MENU) + ".GetProperty", "104 enabled") ==
                                        "(<true>,)\n"; }));

    // Options through EventGroup, as the panel sends it: a text that names
    // no port is refused with the reason, then Cancel.
    EXPECT_EQ(event_group("[(32775, 'clicked', <0>, uint32 0)]"), "(@ai [],)\n");
    std::string options;
    ASSERT_TRUE(within(10000, [&] { return !(options = window("Options")).empty(); })) << tray_log();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    shot("dialog-options");
    keys(options, "ctrl+a a b c Return");
    std::string refused;
    ASSERT_TRUE(within(10000, [&] {
        std::string w = window("Options");
        return !w.empty() && w != options && !(refused = w).empty();
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    shot("dialog-options-refused");
    keys(refused, "Return");
    ASSERT_TRUE(within(10000, [&] { std::string w = window("Options"); return !w.empty() && w != refused; }));
    ASSERT_TRUE(dismiss("Options", "Escape"));

    // The service goes: the icon and tooltip follow within the retry time,
    // and the balloon shows.
    stop_service();
    EXPECT_TRUE(within(8000, [&] { return property("IconName") == "(<'fernlock-error'>,)\n"; }));
    EXPECT_NE(property("ToolTip").find("'Fernlock service not running'"), std::string::npos) << property("ToolTip");
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    shot("balloon-service-gone");
    start_service();
    EXPECT_TRUE(within(8000, [&] { return property("IconName") == "(<'fernlock-idle'>,)\n"; }));

    // A service that does not serve this user: the tooltip says what to do.
    stop_service();
    std::ofstream(dir + "/refuse.py") << REFUSING_SERVICE;
    pid_t refusing = spawn("/usr/bin/python3", {dir + "/refuse.py", socket_path}, "refuse.log");
    EXPECT_TRUE(within(10000, [&] {
        return property("ToolTip").find("not allowed to use the Fernlock service: add your user to the group fernlock") !=
               std::string::npos;
    })) << property("ToolTip");
    EXPECT_EQ(property("IconName"), "(<'fernlock-error'>,)\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    shot("balloon-not-allowed");
    std::string notified = slurp(dir + "/notify.log");
    EXPECT_NE(notified.find("string \"not allowed to use the Fernlock service: add your user to the group fernlock\""),
              std::string::npos) << notified;
    kill(refusing, SIGKILL);
    waitpid(refusing, nullptr, 0);
    std::erase(pids, refusing);
    unlink(socket_path.c_str());
    start_service();
    EXPECT_TRUE(within(8000, [&] { return property("IconName") == "(<'fernlock-idle'>,)\n"; }));

    // The main road: the portal hands over the parameters, the user says
    // Yes in the approval dialog, the device connection comes up. The icon
    // is read all the while; on loopback the connecting state may be over
    // between two reads, so only its order is checked when it was seen
    // (the headless main road checks that it is shown).
    std::string ifname;
    ASSERT_TRUE(within(30000, [&] { return !(ifname = adapter()).empty(); }));
    ASSERT_TRUE(lease(ifname)) << ns.ip({"addr"});
    std::vector<std::string> seen;
    std::mutex seen_lock;
    std::atomic<bool> watching{true};
    std::thread watcher([&] {
        while (watching) {
            std::string icon = property("IconName", 2);
            std::lock_guard<std::mutex> hold(seen_lock);
            if (icon.find("fernlock-") == std::string::npos || (!seen.empty() && seen.back() == icon)) continue;
            seen.push_back(icon);
            if (icon.find("connecting") != std::string::npos) shot("panel-connecting");
        }
    });
    auto portal = std::async(std::launch::async, [&] { return drive_portal(); });
    std::string approval;
    within(30000, [&] {
        std::istringstream ids(with_desktop("xdotool search --onlyvisible --class zenity"));
        return static_cast<bool>(ids >> approval);
    });
    ASSERT_FALSE(approval.empty()) << tray_log();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    shot("dialog-approval");
    EXPECT_TRUE(dismiss_window(approval, "alt+y"));
    // Read from the watcher's record, so that the state that ends the wait
    // is in the order checked below.
    bool connected = within(60000, [&] {
        std::lock_guard<std::mutex> hold(seen_lock);
        return !seen.empty() && seen.back() == "(<'fernlock-connected'>,)\n";
    });
    watching = false;
    watcher.join();
    EXPECT_TRUE(connected) << property("ToolTip")
                           << in_ns("curl -s --max-time 5 'http://127.0.0.1:" + std::string(WEB_PORT) + "/cgi-bin/cgi_log?log=sys'");
    std::string order;
    for (auto& icon : seen) order += icon;
    std::printf("icons seen: %s", order.c_str());
    if (order.find("connecting") != std::string::npos) {
        EXPECT_NE(order.find("(<'fernlock-connecting'>,)\n(<'fernlock-connected'>,)"), std::string::npos) << order;
    }
    EXPECT_NE(property("ToolTip").find("'Fernlock Connected'"), std::string::npos) << property("ToolTip");
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    shot("panel-connected");
    std::string page = portal.get();
    EXPECT_NE(page.find("\"error\":\"\""), std::string::npos) << page;

    // The tray's own console while connected, every page in headless
    // Chromium: readable, and the Keystead settings tell the link.
    std::string pages;
    for (const char* p : {"console-banner=/menu?logo=t", "console-topbar=/menu", "console-sub-log=/menu?arg_1=Log",
                          "console-info-log=/menu?info=Log", "console-status-system=/cgi-bin/cgi_status?status=System",
                          "console-status-keystead=/cgi-bin/cgi_status?status=KS",
                          "console-keystead-settings=/cgi-bin/cgi_config?subject=1&title=Keystead%20Settings",
                          "console-log-setup=/cgi-bin/cgi_config?subject=0&title=Log%20Setup&HELP=log.setup",
                          "console-log-view=/cgi-bin/cgi_log?log=sys"})
        pages += std::string(" '") + p + "'";
    std::string console = in_ns("NODE_PATH=" + node_path + " node " + CONSOLE_CONTRAST + " http://127.0.0.1:" +
                                std::string(WEB_PORT) + " " + shots + pages);
    EXPECT_NE(console.find("\"error\":\"\""), std::string::npos) << console;
    EXPECT_EQ(console.find("\"low\":[{"), std::string::npos) << console;
    EXPECT_NE(console.find("Keystead connected: 127.0.0.1"), std::string::npos) << console;
    EXPECT_NE(console.find("OS Version"), std::string::npos) << console;

    // Exit while About is open: the tray ends and takes its dialog along.
    event_group("[(104, 'clicked', <0>, uint32 0)]");
    ASSERT_TRUE(within(10000, [&] { return !window("About Fernlock").empty(); }));
    open = dialogs(tray);
    ASSERT_EQ(open.size(), 1u);
    event_group("[(105, 'clicked', <0>, uint32 0)]");
    EXPECT_EQ(wait_exit(tray, 20000), 0) << tray_log();
    std::erase(pids, tray);
    EXPECT_TRUE(within(5000, [&] { return kill(open[0], 0) != 0; })) << "the dialog outlived the tray";
    EXPECT_TRUE(window("About Fernlock").empty());
    // (Exception lines are expected: the service went and refused meanwhile.)
    for (const char* report : {"Sanitizer", "runtime error"})
        EXPECT_EQ(tray_log().find(report), std::string::npos) << tray_log();
    for (auto& s : shots_taken) std::printf("screenshot %s/%s.png\n", shots.c_str(), s.c_str());
}

// SIGTERM (a kill, the session ending) to a connected tray with About open
// takes the Exit road: the dialog goes with it, the routes it made go,
// "TrayUp" is deleted and its instance socket is gone.
TEST_F(Desktop, SigtermWithADialogOpenTakesTheExitRoad) {
    pid_t tray = start_site_and_tray();
    std::string ifname;
    ASSERT_TRUE(within(30000, [&] { return !(ifname = adapter()).empty(); })) << tray_log();
    ASSERT_TRUE(lease(ifname)) << ns.ip({"addr"});
    auto portal = std::async(std::launch::async, [&] { return drive_portal(); });
    std::string approval;
    ASSERT_TRUE(within(30000, [&] {
        std::istringstream ids(with_desktop("xdotool search --onlyvisible --class zenity"));
        return static_cast<bool>(ids >> approval);
    })) << tray_log();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the dialog takes keys once drawn
    EXPECT_TRUE(dismiss_window(approval, "alt+y"));
    ASSERT_TRUE(within(60000, [&] { return our_routes().find(RELAYS[1]) != std::string::npos; })) << our_routes()
        << tray_log();
    EXPECT_TRUE(tray_up(dir + "/reg"));
    event_group("[(104, 'clicked', <0>, uint32 0)]");
    ASSERT_TRUE(within(10000, [&] { return !window("About Fernlock").empty(); })) << tray_log();
    std::vector<pid_t> open = dialogs(tray);
    ASSERT_EQ(open.size(), 1u);

    kill(tray, SIGTERM);
    EXPECT_EQ(wait_exit(tray, 20000), 0) << tray_log();
    std::erase(pids, tray);
    EXPECT_TRUE(within(5000, [&] { return kill(open[0], 0) != 0; })) << "the dialog outlived the tray";
    EXPECT_TRUE(window("About Fernlock").empty());
    EXPECT_EQ(our_routes(), "");
    EXPECT_FALSE(tray_up(dir + "/reg"));
    EXPECT_EQ(instances(), "");
    portal.wait();
}

// The approval asked by a page that is not the server's portal (the test
// portal is on another port than the server): the question names the page,
// and its default answer is No: Return refuses the account.
TEST_F(Desktop, AnotherPagesApprovalDefaultsToNo) {
    tray = start_site_and_tray();
    ASSERT_TRUE(within(30000, [&] { return !adapter().empty(); })) << tray_log();
    auto portal = std::async(std::launch::async, [&] {
        return run_portal({std::string("V1;portal.1.18300;127.0.0.1:") + SIM_PORT + ";1a2b=>S",
                           "C1;" + params("4711") + "=>A21;"});
    });
    std::string approval;
    ASSERT_TRUE(within(30000, [&] {
        std::istringstream ids(with_desktop("xdotool search --onlyvisible --class zenity"));
        return static_cast<bool>(ids >> approval);
    })) << tray_log();
    std::vector<pid_t> open = dialogs(tray);
    ASSERT_EQ(open.size(), 1u);
    std::string asked = slurp("/proc/" + std::to_string(open[0]) + "/cmdline");
    EXPECT_NE(asked.find("http://127.0.0.1:" + std::string(PORTAL_PORT)), std::string::npos) << asked;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the dialog takes keys once drawn
    shot("dialog-approval-other-page");
    EXPECT_TRUE(dismiss_window(approval, "Return"));
    std::string page = portal.get();
    EXPECT_NE(page.find("A21;Account is not authorized to use Fernlock Client"), std::string::npos) << page;
    EXPECT_EQ(page.find("\"Se"), std::string::npos) << page;
    EXPECT_NE(page.find("\"error\":\"\""), std::string::npos) << page;
}

// A desktop without zenity: the tray says so in its tooltip (the problem
// state) and once on its error stream; About does nothing, and the
// approval is answered No (each box on the error stream).
TEST_F(Desktop, WithoutZenityTheProblemShows) {
    hidden_programs = {"/usr/bin/zenity"};
    tray = start_site_and_tray();
    const std::string problem = "zenity is not installed: questions and dialogs cannot be shown";
    ASSERT_TRUE(within(20000, [&] { return property("ToolTip").find("'Fernlock', '" + problem + "'") !=
                                           std::string::npos; })) << property("ToolTip") << tray_log();
    EXPECT_EQ(property("IconName"), "(<'fernlock-error'>,)\n");
    EXPECT_TRUE(within(10000, [&] {
        return slurp(dir + "/notify.log").find("string \"" + problem + "\"") != std::string::npos;
    })) << slurp(dir + "/notify.log");
    event_group("[(104, 'clicked', <0>, uint32 0)]");
    std::string page = run_portal({std::string("V1;portal.1.18300;127.0.0.1:") + SIM_PORT + ";1a2b=>S",
                                   "C1;" + params("4711") + "=>A21;"});
    EXPECT_NE(page.find("A21;Account is not authorized to use Fernlock Client"), std::string::npos) << page;
    EXPECT_TRUE(dialogs(tray).empty());
    const std::string said = "FernlockTray: " + problem + ": account approvals are answered No, About and Options "
                             "do not open (install the package zenity)\n";
    std::string log = tray_log();
    EXPECT_NE(log.find(said), std::string::npos) << log;
    EXPECT_EQ(log.find(said), log.rfind(said)) << log;
    shot("panel-without-zenity");
}

// The end of the desktop session, as it comes, with a device connection up:
// its bus going, its X server going (the panel and the notification service
// with it), the whole session at once, or SIGHUP from a closed terminal. Each
// takes the Exit road: nothing is left for the next user's tray.
enum class session_end { bus, display, whole, hangup };
struct EndRow {
    const char* name;
    session_end how;
    const char* cause;  // as the tray names it
};
void PrintTo(const EndRow& r, std::ostream* os) { *os << r.name; }

class SessionEnd : public Desktop, public ::testing::WithParamInterface<EndRow> {};

TEST_P(SessionEnd, TakesTheExitRoad) {
    tray = start_site_and_tray(true);
    std::string ifname;
    ASSERT_TRUE(within(30000, [&] { return !(ifname = adapter()).empty(); })) << tray_log();
    ASSERT_TRUE(lease(ifname)) << ns.ip({"addr"});
    std::string page = drive_portal();
    ASSERT_NE(page.find("\"error\":\"\""), std::string::npos) << page;
    ASSERT_TRUE(within(30000, [&] { return our_routes().find(RELAYS[1]) != std::string::npos; })) << tray_log();
    ASSERT_TRUE(tray_up(dir + "/reg"));
    switch (GetParam().how) {
    case session_end::bus: end(session_bus); break;
    case session_end::display: end(xvfb); break;
    case session_end::whole:
        for (pid_t p : {panel, session_bus, xvfb}) end(p);
        break;
    case session_end::hangup: kill(tray, SIGHUP); break;
    }
    expect_exit_road(tray);
    EXPECT_NE(tray_log().find(std::string("FernlockTray: the session ended (") + GetParam().cause), std::string::npos)
        << tray_log();
}

INSTANTIATE_TEST_SUITE_P(Ends, SessionEnd,
                         ::testing::Values(EndRow{"SessionBusGone", session_end::bus, "the session bus is gone"},
                                           EndRow{"XServerGone", session_end::display, "the X server is gone"},
                                           EndRow{"WholeSession", session_end::whole, "the "},
                                           EndRow{"HangUp", session_end::hangup, "hang-up"}),
                         [](const auto& i) { return std::string(i.param.name); });

// With the service stopped and no adapter yet, the tray puts up its box of
// the missing adapter. The icon answers the panel all the while, in its
// error state with its notification, and whatever ends the box ends the
// tray with 1, the box with it: OK, a hang-up, the session bus going.
enum class box_end { ok, hangup, bus };
struct BoxEndRow {
    const char* name;
    box_end how;
};
void PrintTo(const BoxEndRow& r, std::ostream* os) { *os << r.name; }

class MissingAdapter : public Desktop, public ::testing::WithParamInterface<BoxEndRow> {};

TEST_P(MissingAdapter, TheIconAnswersAndTheBoxEndsWithTheTray) {
    stop_service();
    tray = start_desktop_tray();
    std::string box;
    ASSERT_TRUE(within(20000, [&] { return !(box = any_dialog()).empty(); })) << tray_log();
    std::vector<pid_t> open = dialogs(tray);
    ASSERT_EQ(open.size(), 1u);
    std::string asked = slurp("/proc/" + std::to_string(open[0]) + "/cmdline");
    EXPECT_NE(asked.find("Could not open or install Fernlock Adapter."), std::string::npos) << asked;
    auto started = std::chrono::steady_clock::now();
    std::string all = call(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties.GetAll", ITEM, 2);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_NE(all.find("'IconName': <'fernlock-error'>"), std::string::npos) << all;
    EXPECT_TRUE(within(10000, [&] { return registered(); }));
    EXPECT_TRUE(within(10000, [&] { return !notified("Fernlock service not running").empty(); }))
        << slurp(dir + "/notify.log");
    shot(std::string("missing-adapter-") + GetParam().name);
    switch (GetParam().how) {
    case box_end::ok: EXPECT_TRUE(dismiss_window(box, "Return")); break;
    case box_end::hangup: kill(tray, SIGHUP); break;
    case box_end::bus: end(session_bus); break;
    }
    EXPECT_EQ(wait_exit(tray, 20000), 1) << tray_log();
    std::erase(pids, tray);
    EXPECT_TRUE(within(5000, [&] { return kill(open[0], 0) != 0; })) << "the box outlived the tray";
    EXPECT_FALSE(tray_up(dir + "/reg"));
    EXPECT_EQ(instances(), "");
}

INSTANTIATE_TEST_SUITE_P(Ends, MissingAdapter,
                         ::testing::Values(BoxEndRow{"Ok", box_end::ok}, BoxEndRow{"HangUp", box_end::hangup},
                                           BoxEndRow{"SessionBusGone", box_end::bus}),
                         [](const auto& i) { return std::string(i.param.name); });

// The conflict box on the desktop: its buttons are the Retry and Cancel its
// text names, each pressed by its key, and Return gives Retry. Retry while
// the other installation runs asks again, Cancel ends the start with 170, a
// hang-up ends the start and the box, and Retry once the other has ended
// goes on with the start.
TEST_F(Desktop, ConflictBoxButtonsAreRetryAndCancel) {
    pid_t old = old_installation();
    auto box = [&] { return window("Conflicting application"); };
    tray = start_desktop_tray();
    std::string second;
    ASSERT_TRUE(within(20000, [&] { return !box().empty(); })) << tray_log();
    std::vector<pid_t> asking = dialogs(tray);
    ASSERT_EQ(asking.size(), 1u);
    shot("dialog-conflict");
    // Asked again by a box of its own, whose window may have the same id:
    // the key goes to the first box until its program is gone.
    ASSERT_TRUE(within(15000, [&] {
        std::vector<pid_t> now = dialogs(tray);
        if (now.size() == 1 && now[0] != asking[0]) return !(second = box()).empty();
        if (std::string w = box(); !w.empty() && now == asking) keys(w, "alt+r");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return false;
    })) << tray_log();
    EXPECT_TRUE(dismiss_window(second, "alt+c"));
    EXPECT_EQ(wait_exit(tray, 10000), 170) << tray_log();
    std::erase(pids, tray);

    tray = start_desktop_tray();
    ASSERT_TRUE(within(20000, [&] { return !box().empty(); })) << tray_log();
    std::vector<pid_t> open = dialogs(tray);
    ASSERT_EQ(open.size(), 1u);
    kill(tray, SIGHUP);
    EXPECT_NE(wait_exit(tray, 10000), -1) << tray_log();
    std::erase(pids, tray);
    EXPECT_TRUE(within(5000, [&] { return kill(open[0], 0) != 0; })) << "the box outlived the tray";

    tray = start_desktop_tray();
    std::string last;
    ASSERT_TRUE(within(20000, [&] { return !(last = box()).empty(); })) << tray_log();
    end(old);
    EXPECT_TRUE(dismiss_window(last, "Return"));
    EXPECT_TRUE(within(20000, [&] { return property("IconName", 2) == "(<'fernlock-idle'>,)\n"; })) << tray_log();
    end(tray);
}

// A tray installed under a prefix of its own, which no data folder of the
// desktop names: its notifications carry the product's name as their
// summary and the installed icon, which the notification service draws.
TEST_F(Desktop, NotificationsNameTheProductAndShowTheInstalledIcon) {
    std::string prefix = install_tray();
    tray = start_desktop_tray();
    ASSERT_TRUE(within(20000, [&] { return property("IconName", 2) == "(<'fernlock-idle'>,)\n"; })) << tray_log();
    stop_service();
    std::vector<std::string> texts;
    ASSERT_TRUE(within(10000, [&] { return !(texts = notified("Fernlock service not running")).empty(); }))
        << slurp(dir + "/notify.log");
    EXPECT_EQ(texts[0], "Fernlock");
    EXPECT_EQ(texts[2], "Fernlock");
    const std::string file = "file://" + prefix + "/share/icons/";
    EXPECT_EQ(texts[1].rfind(file, 0), 0u) << texts[1];
    EXPECT_EQ(access(texts[1].substr(7).c_str(), R_OK), 0) << texts[1];
    // The balloon below the panel shows the error icon.
    int x = 0, y = 0;
    EXPECT_TRUE(within(8000, [&] {
        peek();
        return icon_position(ERROR_RED, &x, &y, PANEL_ROWS, 600);
    })) << "no icon in the notification";
    shot("balloon-installed-icon");
    end(tray);
}

}  // namespace
