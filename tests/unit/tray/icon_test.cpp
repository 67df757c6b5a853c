// The tray icon on a private session bus the test starts (Debian's
// dbus-daemon), checked from outside with gdbus; a StatusNotifierWatcher of
// the test's own records the registration. And the headless icon.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tray/icon.h"

namespace {

// Runs cmd in a shell with stderr joined to stdout and returns all it printed, so gdbus error
// names such as UnknownId show up in the text; empty if popen fails.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    return out;
}

// Polls f every 10 ms for about ms milliseconds (500 tries for the default 5000), then once more,
// so a condition met right at the deadline still counts.
template <typename F> bool eventually(F f, int ms = 5000) {
    for (int i = 0; i < ms / 10; i++) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

// The window thread: owns the icon, runs what the test hands it, and serves
// the bus in between.
class icon_thread {
  public:
    // Creates the icon on its own thread and returns only once tray_icon_create has run there, so
    // icon() is set when the constructor ends; create, every task and destroy all run on that one
    // thread.
    explicit icon_thread(tray_icon_config config) {
        // The config's command and ctx are replaced: every command id the icon reports is appended
        // to commands.
        config.command = [](void* c, int id, int) { static_cast<icon_thread*>(c)->commands.push_back(id); };
        config.ctx = this;
        std::atomic<bool> made{false};
        // made lives on the constructor's stack; the spin on it below keeps that frame alive until
        // the thread has stored it.
        thread_ = std::thread([this, config, &made] {
            icon_ = tray_icon_create(config);
            made = true;
            while (!stop_) {
                pollfd p{tray_icon_fd(icon_), POLLIN, 0};
                // With no bus descriptor (fd below 0), poll gets zero entries and only sleeps 10
                // ms; either way the loop wakes about every 10 ms to check stop_ and tasks.
                poll(&p, p.fd >= 0 ? 1 : 0, 10);
                tray_icon_process(icon_);
                // Tasks run under lock_, after the icon has served its bus, so a task must not
                // call later() itself, or it would wait on the lock it already holds.
                std::lock_guard<std::mutex> hold(lock_);
                for (auto& f : tasks_) f(icon_);
                tasks_.clear();
            }
            tray_icon_destroy(icon_);
        });
        while (!made) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The stop is seen on the next loop pass, about 10 ms later, and the icon is destroyed on its
    // own thread before join returns.
    ~icon_thread() {
        stop_ = true;
        thread_.join();
    }
    void later(std::function<void(tray_icon*)> f) {
        std::lock_guard<std::mutex> hold(lock_);
        tasks_.push_back(std::move(f));
    }
    tray_icon* icon() const { return icon_; }
    // Read it only from a task on the icon's thread, as the tests do through later() and on_icon.
    std::vector<int> commands;  // written on the icon's thread

  private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<std::function<void(tray_icon*)>> tasks_;
    tray_icon* icon_ = nullptr;
};

class SessionBus : public ::testing::Test {
  protected:
    // Starts a private session bus for each test and points DBUS_SESSION_BUS_ADDRESS at it, so the
    // icon, the watcher and gdbus all meet there; skipped when either tool is missing.
    void SetUp() override {
        if (access("/usr/bin/dbus-daemon", X_OK) != 0 || access("/usr/bin/gdbus", X_OK) != 0)
            GTEST_SKIP() << "needs dbus-daemon and gdbus";
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        daemon_ = fork();
        if (daemon_ == 0) {
            // The daemon's stdout becomes the pipe, where --print-address=1 makes it write its
            // address.
            dup2(fds[1], 1);
            execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
            _exit(127);
        }
        close(fds[1]);
        char buf[512] = {};
        ssize_t n = read(fds[0], buf, sizeof buf - 1);
        close(fds[0]);
        ASSERT_GT(n, 0);
        std::string address(buf, static_cast<size_t>(n));
        // Drops the newline the daemon prints after the address.
        address.erase(address.find_last_not_of('\n') + 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    // The watcher thread is joined before the daemon is killed; its sd_bus_wait of 10000
    // microseconds bounds how long it takes to notice watcher_stop_.
    void TearDown() override {
        if (watcher_) {
            watcher_stop_ = true;
            watcher_thread_.join();
        }
        if (daemon_ > 0) {
            kill(daemon_, SIGTERM);
            waitpid(daemon_, nullptr, 0);
        }
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    std::string gdbus(const std::string& dest, const std::string& path, const std::string& method,
                      const std::string& args) {
        return run("gdbus call --session --dest " + dest + " --object-path " + path + " --method " + method + " " +
                   args);
    }
    // Answers as gdbus prints a variant, e.g. (<'Active'>,) and a newline for Status.
    std::string property(const std::string& dest, const char* name) {
        return gdbus(dest, "/StatusNotifierItem", "org.freedesktop.DBus.Properties.Get",
                     std::string("org.kde.StatusNotifierItem ") + name);
    }
    // A notification area of the test's own: it records the items that
    // register with it.
    void start_watcher() {
        // Set before the thread starts, so TearDown knows to stop and join it.
        watcher_ = true;
        watcher_thread_ = std::thread([this] {
            sd_bus* bus = nullptr;
            // Connects to the bus that SetUp's address names; on failure the thread ends and
            // nothing is recorded.
            if (sd_bus_open_user(&bus) < 0) return;
            // The handler captures nothing, so it converts to the pointer the table needs; its ud
            // is the this handed to sd_bus_add_object_vtable.
            static const sd_bus_vtable vtable[] = {
                SD_BUS_VTABLE_START(0),
                SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "",
                              [](sd_bus_message* m, void* ud, sd_bus_error*) {
                                  const char* name = "";
                                  sd_bus_message_read(m, "s", &name);
                                  auto* self = static_cast<SessionBus*>(ud);
                                  std::lock_guard<std::mutex> hold(self->registered_lock_);
                                  self->registered_.push_back(name);
                                  return sd_bus_reply_method_return(m, "");
                              },
                              0),
                SD_BUS_VTABLE_END,
            };
            sd_bus_add_object_vtable(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                     vtable, this);
            // Owning this name is what lets an item find the watcher and call
            // RegisterStatusNotifierItem on it.
            sd_bus_request_name(bus, "org.kde.StatusNotifierWatcher", 0);
            while (!watcher_stop_) {
                // Handles every queued message before waiting, since sd_bus_process deals with one
                // at a time and returns 0 when none is left.
                while (sd_bus_process(bus, nullptr) > 0) {
                }
                sd_bus_wait(bus, 10000);
            }
            sd_bus_flush_close_unref(bus);
        });
    }
    // Returns a copy taken under the lock, since the watcher thread appends concurrently.
    std::vector<std::string> registered() {
        std::lock_guard<std::mutex> hold(registered_lock_);
        return registered_;
    }

    pid_t daemon_ = -1;
    bool watcher_ = false;
    std::atomic<bool> watcher_stop_{false};
    std::thread watcher_thread_;
    std::mutex registered_lock_;
    std::vector<std::string> registered_;
};

TEST_F(SessionBus, ItemRegistersAndAnswersPropertiesAndMenu) {
    icon_thread t({"Fernlock", "Fernlock", TRAY_ICON_NORMAL, nullptr, nullptr, stderr});
    ASSERT_FALSE(tray_icon_headless(t.icon()));
    std::string name = tray_icon_bus_name(t.icon());
    // The notification area starts after the item: the item registers then.
    start_watcher();
    // Exactly one registration, carrying the item's own unique bus name.
    ASSERT_TRUE(eventually([&] { return registered() == std::vector<std::string>{name}; }));

    EXPECT_EQ(property(name, "Title"), "(<'Fernlock'>,)\n");
    EXPECT_EQ(property(name, "Status"), "(<'Active'>,)\n");
    EXPECT_EQ(property(name, "Menu"), "(<objectpath '/MenuBar'>,)\n");
    t.later([](tray_icon* i) {
        tray_icon_set_icon(i, TRAY_ICON_NORMAL);
        tray_icon_set_tooltip(i, "Fernlock Connected");
    });
    EXPECT_TRUE(eventually([&] { return property(name, "ToolTip").find("'Fernlock Connected'") != std::string::npos; }));
    // The error icon also turns Status to NeedsAttention and changes the icon name.
    t.later([](tray_icon* i) { tray_icon_set_icon(i, TRAY_ICON_ERROR); });
    EXPECT_TRUE(eventually([&] { return property(name, "Status") == "(<'NeedsAttention'>,)\n"; }));
    EXPECT_EQ(property(name, "IconName"), "(<'fernlock-error'>,)\n");
    // No notification service on this bus: the tooltip carries the balloon.
    t.later([](tray_icon* i) { tray_icon_show_balloon(i, "Fernlock service not running", 10); });
    EXPECT_TRUE(eventually([&] {
        return property(name, "ToolTip") ==
               "(<('fernlock-error', @a(iiay) [], 'Fernlock Connected', 'Fernlock service not running')>,)\n";
    })) << property(name, "ToolTip");
    // An empty balloon text takes the balloon out of the tooltip again.
    t.later([](tray_icon* i) { tray_icon_show_balloon(i, "", 10); });
    EXPECT_TRUE(eventually([&] { return property(name, "ToolTip").find("not running") == std::string::npos; }));

    // The whole menu, one item, a filtered property list.
    struct call {
        const char* method;
        const char* args;
        const char* answer;
    };
    // Menu ids here: 32775 Options, 104 About, 105 Exit and 0 the root; 7, 8 and 9 are not in the
    // menu. Depth -1 returns the whole tree, 0 only the root, and a property list filters what
    // each entry carries; "--" keeps gdbus from reading -1 as an option.
    const call calls[] = {
        {"GetLayout", "-- 0 -1 '[]'",
         "(uint32 1, (0, {'children-display': <'submenu'>}, [<(32775, {'label': <'Options'>, 'enabled': <true>}, @av [])>, "
         "<(104, {'label': <'About'>, 'enabled': <true>}, @av [])>, <(105, {'label': <'Exit'>, 'enabled': <true>}, @av [])>]))\n"},
        {"GetLayout", "-- 0 0 '[]'", "(uint32 1, (0, {'children-display': <'submenu'>}, @av []))\n"},
        {"GetLayout", "-- 104 -1 \"['label']\"", "(uint32 1, (104, {'label': <'About'>}, @av []))\n"},
        {"GetGroupProperties", "'[105, 7]' \"['label']\"", "([(105, {'label': <'Exit'>})],)\n"},
        {"GetProperty", "32775 label", "(<'Options'>,)\n"},
        {"AboutToShow", "0", "(false,)\n"},
        {"AboutToShowGroup", "'[0, 104, 9]'", "(@ai [], [9])\n"},
    };
    for (const call& c : calls)
        EXPECT_EQ(gdbus(name, "/MenuBar", std::string("com.canonical.dbusmenu.") + c.method, c.args), c.answer)
            << c.method << " " << c.args;
    // Asking for the layout under an id that does not exist answers with an UnknownId error.
    EXPECT_NE(gdbus(name, "/MenuBar", "com.canonical.dbusmenu.GetLayout", "-- 7 -1 '[]'").find("UnknownId"),
              std::string::npos);

    // Clicks as panels send them: one by one, or a group (the answer names
    // the ids that do not exist); activation gives the default item.
    gdbus(name, "/MenuBar", "com.canonical.dbusmenu.Event", "105 clicked '<0>' 0");
    gdbus(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", "0 0");
    // Hovering gives no command; of the three ids, the answer names only 8, the one that does not
    // exist.
    EXPECT_EQ(gdbus(name, "/MenuBar", "com.canonical.dbusmenu.EventGroup",
                    "\"[(104, 'hovered', <0>, 0), (104, 'clicked', <''>, 0), (8, 'clicked', <0>, 0)]\""),
              "([8],)\n");
    // A switched-off item: panels hear of it, and a click does nothing.
    std::string monitor_log = "/tmp/fl-icon-monitor-" + std::to_string(getpid());
    // The monitor's output goes to a file named by this process's id and is read back below.
    pid_t monitor = fork();
    if (monitor == 0) {
        freopen(monitor_log.c_str(), "w", stdout);
        execl("/usr/bin/gdbus", "gdbus", "monitor", "--session", "--dest", name.c_str(), "--object-path", "/MenuBar",
              nullptr);
        _exit(127);
    }
    // Gives gdbus monitor time to subscribe, so the signals from disabling the item are not
    // missed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    t.later([](tray_icon* i) { tray_icon_enable_command(i, TRAY_CMD_OPTIONS, false); });
    EXPECT_TRUE(eventually([&] {
        return gdbus(name, "/MenuBar", "com.canonical.dbusmenu.GetProperty", "32775 enabled") == "(<false>,)\n";
    }));
    // A click on the disabled item must add no command: the check below expects exactly three.
    gdbus(name, "/MenuBar", "com.canonical.dbusmenu.Event", "32775 clicked '<0>' 0");
    std::string monitored;
    EXPECT_TRUE(eventually([&] {
        FILE* f = std::fopen(monitor_log.c_str(), "r");
        monitored.clear();
        char buf[512];
        while (f && std::fgets(buf, sizeof buf, f)) monitored += buf;
        if (f) std::fclose(f);
        return monitored.find("LayoutUpdated") != std::string::npos;
    }));
    kill(monitor, SIGTERM);
    waitpid(monitor, nullptr, 0);
    std::remove(monitor_log.c_str());
    // Disabling sends the changed enabled property for 32775 and a layout revision of 2.
    EXPECT_NE(monitored.find("com.canonical.dbusmenu.ItemsPropertiesUpdated ([(32775, {'enabled': <false>})], @a(ias) [])"),
              std::string::npos) << monitored;
    EXPECT_NE(monitored.find("com.canonical.dbusmenu.LayoutUpdated (uint32 2, 0)"), std::string::npos) << monitored;

    std::vector<int> got;
    // Copies commands on the icon's thread every 30 ms until three have arrived. Their order
    // follows the clicks: Exit from the Event on 105, the default from Activate, then About from
    // the group's click on 104.
    eventually([&] {
        t.later([&](tray_icon*) { got = t.commands; });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return got.size() >= 3;
    });
    EXPECT_EQ(got, (std::vector<int>{TRAY_CMD_EXIT, TRAY_CMD_DEFAULT, TRAY_CMD_ABOUT}));
}

// Runs f on the icon's thread and waits for it: what the icon answers.
template <typename R>
R on_icon(icon_thread& t, std::function<R(tray_icon*)> f) {
    // done and out live on this frame, which the spin below keeps alive until the task has set
    // them; the caller blocks until the icon thread has run f.
    std::atomic<bool> done{false};
    R out{};
    t.later([&](tray_icon* i) {
        out = f(i);
        done = true;
    });
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return out;
}

// The members offered beside those the program uses, as a panel sees them:
// the icon by theme name or from a file, a menu item's own text, the default
// item by command or by position, hiding and showing the icon again (which
// registers it with the notification area again), another command target.
TEST_F(SessionBus, OfferedMembersChangeWhatPanelsSee) {
    icon_thread t({"Fernlock", "Fernlock", TRAY_ICON_NORMAL, nullptr, nullptr, stderr});
    std::string name = tray_icon_bus_name(t.icon());
    start_watcher();
    ASSERT_TRUE(eventually([&] { return registered().size() == 1; }));

    t.later([](tray_icon* i) { tray_icon_set_icon_name(i, "fernlock-connected"); });
    EXPECT_TRUE(eventually([&] { return property(name, "IconName") == "(<'fernlock-connected'>,)\n"; }));
    // A path to a file splits: its directory becomes IconThemePath, and its file name without the
    // extension becomes the icon name, e.g. plant-red from plant-red.svg.
    t.later([](tray_icon* i) { tray_icon_set_icon_name(i, "/opt/site/icons/plant-red.svg"); });
    EXPECT_TRUE(eventually([&] { return property(name, "IconName") == "(<'plant-red'>,)\n"; }));
    EXPECT_EQ(property(name, "IconThemePath"), "(<'/opt/site/icons'>,)\n");
    EXPECT_EQ(on_icon<std::string>(t, [](tray_icon* i) { return std::string(tray_icon_get_icon(i)); }), "plant-red");

    // 999 is no menu command, so false comes back.
    EXPECT_FALSE(on_icon<bool>(t, [](tray_icon* i) { return tray_icon_set_command_text(i, 999, "x"); }));
    EXPECT_TRUE(on_icon<bool>(t, [](tray_icon* i) { return tray_icon_set_command_text(i, TRAY_CMD_ABOUT, "Info"); }));
    EXPECT_EQ(gdbus(name, "/MenuBar", "com.canonical.dbusmenu.GetProperty", "104 label"), "(<'Info'>,)\n");

    // By position, 3 is past the three items; position 0 is Options, which Activate then sends as
    // the default.
    EXPECT_FALSE(on_icon<bool>(t, [](tray_icon* i) { return tray_icon_set_default_item(i, 3, true); }));
    EXPECT_TRUE(on_icon<bool>(t, [](tray_icon* i) { return tray_icon_set_default_item(i, 0, true); }));
    EXPECT_EQ(on_icon<int>(t, [](tray_icon* i) {
                  bool by_position = false;
                  int item = tray_icon_get_default_item(i, &by_position);
                  return by_position ? item : -1;
              }),
              0);
    gdbus(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", "0 0");
    EXPECT_TRUE(eventually([&] {
        return on_icon<bool>(t, [&](tray_icon*) { return t.commands == std::vector<int>{TRAY_CMD_OPTIONS}; });
    }));

    // Hiding makes Status Passive; showing again brings back Active and registers the item with
    // the watcher a second time.
    t.later([](tray_icon* i) { tray_icon_hide(i); });
    EXPECT_TRUE(eventually([&] { return property(name, "Status") == "(<'Passive'>,)\n"; }));
    EXPECT_TRUE(on_icon<bool>(t, [](tray_icon* i) { return tray_icon_show_again(i); }));
    EXPECT_TRUE(eventually([&] { return property(name, "Status") == "(<'Active'>,)\n"; }));
    EXPECT_TRUE(eventually([&] { return registered() == std::vector<std::string>{name, name}; }));

    // Static, so the captureless callback below can reach it and still convert to the function
    // pointer tray_icon_set_target takes.
    static std::atomic<int> elsewhere{0};
    // Set before the click is sent: a later task could run after the bus's event.
    EXPECT_TRUE(on_icon<bool>(t, [](tray_icon* i) {
        tray_icon_set_target(i, [](void*, int id, int) { elsewhere = id; }, nullptr);
        return true;
    }));
    gdbus(name, "/MenuBar", "com.canonical.dbusmenu.Event", "105 clicked '<0>' 0");
    EXPECT_TRUE(eventually([&] { return elsewhere == TRAY_CMD_EXIT; }));
}


TEST(TrayIconHeadless, StateAndTooltipAreLogged) {
    // Nothing listens at this address, so the icon comes up headless with no descriptor and writes
    // each change to the config's log instead.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    char* text = nullptr;
    size_t len = 0;
    // The log is collected in memory; text is valid after fclose and must be freed.
    FILE* log = open_memstream(&text, &len);
    tray_icon_config config{"Fernlock", "Fernlock", TRAY_ICON_NORMAL, [](void*, int, int) {}, nullptr, log};
    tray_icon* icon = tray_icon_create(config);
    EXPECT_TRUE(tray_icon_headless(icon));
    EXPECT_EQ(tray_icon_fd(icon), -1);
    tray_icon_set_icon(icon, TRAY_ICON_ERROR);
    tray_icon_set_tooltip(icon, "Fernlock service not running");
    tray_icon_show_balloon(icon, "Fernlock service not running", 10);
    std::string long_text(200, 'x');
    long_text[125] = '\xc3';  // a two-byte character across the limit
    long_text[126] = '\xa9';
    tray_icon_set_tooltip(icon, long_text.c_str());
    tray_icon_process(icon);
    tray_icon_destroy(icon);
    std::fclose(log);
    // Creation logs the starting icon, as a number, and the starting tooltip. The 200-byte tooltip
    // is cut to 127 bytes: the 125 x's and the whole two-byte character, with nothing after it.
    EXPECT_EQ(std::string(text), "tray: icon \"1\"\ntray: tooltip \"Fernlock\"\ntray: icon \"2\"\n"
                                 "tray: tooltip \"Fernlock service not running\"\n"
                                 "tray: balloon \"Fernlock service not running\"\n"
                                 "tray: tooltip \"" + std::string(125, 'x') + "\xc3\xa9\"\n");
    std::free(text);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
