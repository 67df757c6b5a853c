// The tray shell's pieces that need no service: the running instance's
// control socket, the Options dialog's COM-port text, the ProxyOverride fix
// and the dialogs' answers from a test script.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "core/conf.h"
#include "core/port.h"
#include "platform/popup.h"
#include "platform/registry.h"
#include "tests/support/temp_dir.h"
#include "tray/dialogs.h"
#include "tray/instance.h"
#include "tray/icon.h"
#include "tray/shell.h"

namespace {

std::atomic<int> g_posted{0};

TEST(TrayInstance, ALaterStartReachesTheFirstAndWaitsForItsEnd) {
    temp_dir dir;
    std::string path = tray_instance_path(dir.path);
    EXPECT_EQ(path, "@Fernlock:" + dir.path + "/Fernlock.vmx");
    tray_instance first, second;
    first.version_major = 8;
    ASSERT_EQ(tray_instance_claim(path, &first), 0);
    EXPECT_EQ(tray_instance_claim(path, &second), EADDRINUSE);
    long owner = -1;
    EXPECT_EQ(tray_instance_owner(path, &owner), 0);
    EXPECT_EQ(owner, long(getuid()));
    // Another installation of the namespace is found (in a namespace of
    // its own, which other runs of this test do not share).
    if (geteuid() == 0) {
        pid_t child = fork();
        if (child == 0) {
            long me = long(getuid());
            tray_instance mine, other;
            std::string other_path = tray_instance_path(dir.path + "/other");
            bool ok = unshare(CLONE_NEWNET) == 0 && tray_instance_claim(path, &mine) == 0 &&
                      tray_instance_other(path, me).empty() && tray_instance_claim(other_path, &other) == 0 &&
                      tray_instance_other(path, me) == other_path && tray_instance_other(other_path, me) == path &&
                      tray_instance_other(path, me + 1).empty();
            _exit(ok ? 0 : 1);
        }
        int st = 0;
        waitpid(child, &st, 0);
        EXPECT_EQ(st, 0);
    }
    std::thread serving(tray_instance_serve, &first, [](int id) { g_posted = id; });

    EXPECT_EQ(tray_instance_send(path, 32773, 0), 0);
    for (int i = 0; i < 500 && g_posted != 32773; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(g_posted, 32773);
    // A version query is answered, and is no command.
    int major = 0;
    std::string program;
    EXPECT_TRUE(tray_instance_query(path, &major, &program));
    EXPECT_EQ(major, 8);
    EXPECT_EQ(program, "fl_unit_tray");
    EXPECT_EQ(g_posted, 32773);
    // Another user's command is dropped; its query is answered.
    if (geteuid() == 0) {
        pid_t child = fork();
        if (child == 0) {
            int m = 0;
            std::string p;
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
            bool queried = tray_instance_query(path, &m, &p) && m == 8;
            _exit(queried && tray_instance_send(path, 105, 0) == 0 ? 0 : 1);
        }
        int st = 0;
        waitpid(child, &st, 0);
        EXPECT_EQ(st, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(g_posted, 32773);
    }
    // The first is still there: a sender that waits runs out of time.
    EXPECT_EQ(tray_instance_send(path, 105, 200), ETIMEDOUT);

    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        tray_instance_close(&first);
    });
    EXPECT_EQ(tray_instance_send(path, 105, 10000), 0);
    closer.join();
    serving.join();
    EXPECT_NE(tray_instance_send(path, 105, 0), 0);  // nobody runs now
}

// A folder too long for the socket's name is named by its hash, the same
// on every build.
TEST(TrayInstance, ALongFolderIsNamedByItsHash) {
    std::string folder = "/opt/" + std::string(120, 'f');
    std::string name = tray_instance_path(folder);
    EXPECT_EQ(name.rfind("@Fernlock:#", 0), 0u) << name;
    EXPECT_EQ(name.size(), 11u + 16u) << name;
    EXPECT_EQ(name, tray_instance_path(folder));
    EXPECT_NE(name, tray_instance_path(folder + "g"));
}

class TrayStore : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("FL_REGISTRY_ROOT", (dir / "reg").c_str(), 1);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
    }
    void TearDown() override {
        unsetenv("FL_REGISTRY_ROOT");
        unsetenv("FL_POPUP_ANSWERS");
        unsetenv("FL_POPUP_RECORD");
    }
    void answers(const std::string& lines) {
        std::ofstream(dir / "answers") << lines;
        setenv("FL_POPUP_ANSWERS", (dir / "answers").c_str(), 1);
        setenv("FL_POPUP_RECORD", (dir / "asked").c_str(), 1);
    }
    temp_dir dir;
};

constexpr char SETTINGS[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

std::string override_value() {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (plat_reg_get_value(PLAT_HKCU, SETTINGS, "ProxyOverride", &type, &data) != 0) return "<missing>";
    data.resize(data.size() + 2, 0);
    char out[512];
    charset_convert(data.data(), out, sizeof out, CHARSET_UTF16LE, CHARSET_UTF8);
    return out;
}

TEST_F(TrayStore, ProxyOverrideGetsLocalOnce) {
    EXPECT_EQ(proxy_override_local(), 0);  // no Internet Settings key: nothing
    EXPECT_EQ(override_value(), "<missing>");
    struct row {
        const char* before;  // null: no value
        const char* after;
    };
    const row rows[] = {
        {nullptr, "<local>"},
        {"", "<local>"},
        {"a.example", "a.example;<local>"},
        {"x;<local>;y", "x;<local>;y"},
    };
    for (const row& r : rows) {
        plat_reg_key* key = nullptr;
        ASSERT_EQ(plat_reg_open(PLAT_HKCU, SETTINGS, PLAT_REG_READ | PLAT_REG_WRITE | PLAT_REG_CREATE, &key), 0);
        plat_reg_delete_value(key, "ProxyOverride");
        if (r.before) {
            std::vector<uint8_t> w(std::strlen(r.before) * 2 + 2, 0);
            charset_convert(r.before, w.data(), w.size(), CHARSET_UTF8, CHARSET_UTF16LE);
            plat_reg_set(key, "ProxyOverride", PLAT_REG_SZ, w.data(), uint32_t(w.size()));
        }
        plat_reg_close(key);
        proxy_override_local();
        EXPECT_EQ(override_value(), r.after) << (r.before ? r.before : "(none)");
    }
}

int g_setup = -1;

TEST_F(TrayStore, OptionsKeepTheComPortFromItsFirstDigit) {
    conf_init(nullptr);
    struct row {
        const char* entered;
        const char* stored;
        int number;
    };
    const row rows[] = {
        {"COM7", "7", 7},
        {"12a", "12a", 12},
        {"none", "", 0},
        {"port 0123456789012345", "0123456789", 123456789},  // 15 characters read
    };
    for (const row& r : rows) {
        com_port_name_set(r.entered, [](int n) { g_setup = n; });
        EXPECT_STREQ(conf_get(CONF_COMPORT), r.stored) << r.entered;
        EXPECT_EQ(g_setup, r.number) << r.entered;
    }
    // The dialog: OK with a text, then Cancel leaves the item alone.
    answers("ok COM9\ncancel\n");
    tray_options_dialog([](int n) { g_setup = n; });
    EXPECT_STREQ(conf_get(CONF_COMPORT), "9");
    tray_options_dialog([](int) { g_setup = -2; });
    EXPECT_EQ(g_setup, 9);
    EXPECT_STREQ(conf_get(CONF_COMPORT), "9");
    std::ifstream asked(dir / "asked");
    std::string first, second;
    std::getline(asked, first);
    std::getline(asked, second);
    EXPECT_EQ(first, "-\tOptions\tCOM port");
    EXPECT_EQ(second, "-\tOptions\tCOM port");
}

// A text that names no port is refused with the reason and asked again;
// the stored port stays until a good text comes.
TEST_F(TrayStore, OptionsRefuseATextThatNamesNoPort) {
    conf_init(nullptr);
    const std::pair<const char*, bool> texts[] = {
        {"4", true},     {"COM4", true}, {"com255", true}, {" 12 ", true}, {"", true},      {"abc", false},
        {"COM", false},  {"0", false},   {"256", false},   {"COM256", false},   {"4x", false},  {"COM-1", false}, {"1234", false},
    };
    for (auto& [text, good] : texts) EXPECT_EQ(com_port_text_problem(text).empty(), good) << text;
    EXPECT_EQ(com_port_text_problem("abc"), "\"abc\" is not a COM port number.\nEnter a number from 1 to 255, such "
                                            "as 4 or COM4, or leave the field empty to let Fernlock choose.");
    com_port_name_set("COM3", nullptr);
    answers("ok abc\nok\ncancel\n");
    g_setup = -1;
    tray_options_dialog([](int n) { g_setup = n; });
    EXPECT_EQ(g_setup, -1);
    EXPECT_STREQ(conf_get(CONF_COMPORT), "3");
    std::ifstream asked(dir / "asked");
    std::string lines[3];
    for (auto& l : lines) std::getline(asked, l);
    EXPECT_EQ(lines[0], "-\tOptions\tCOM port");
    EXPECT_EQ(lines[1].rfind("-\tOptions\t\"abc\" is not a COM port number.", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "-\tOptions\tCOM port");
}

TEST_F(TrayStore, PopupAnswersFromTheScript) {
    answers("ok\nno\nok hello world\nyes\n");
    int via = -1;
    EXPECT_EQ(plat_popup_message("About", "text", PLAT_POPUP_OK, &via), 1);
    EXPECT_EQ(via, PLAT_POPUP_SCRIPT);
    char out[8] = "";
    EXPECT_EQ(plat_popup_entry("T", "x", "", out, sizeof out, &via), 0);  // "no" is Cancel
    EXPECT_EQ(plat_popup_entry("T", "x", "", out, sizeof out, &via), 1);
    EXPECT_STREQ(out, "hello w");  // cut to the room given
    EXPECT_EQ(plat_popup_ask("Q", "x", "en", &via), 1);
    EXPECT_EQ(plat_popup_message("About", "text", PLAT_POPUP_OK, &via), 0);  // no answer left
    unsetenv("FL_POPUP_ANSWERS");
    EXPECT_EQ(plat_popup_message("About", "text", PLAT_POPUP_OK, &via), 0);
    EXPECT_EQ(via, PLAT_POPUP_HEADLESS);
}

}  // namespace

namespace {

// The tooltip while all is well: the serial session's port and name, then the
// attached USB devices' names.
TEST(TrayStatus, TooltipShowsSerialPortAndUsbDevices) {
    struct row {
        const char* serial;
        const char* usbip;
        const char* tooltip;
    } rows[] = {
        {"", "", "Fernlock"},
        {"COM5: 10.0.0.2:4001 9600,8n1 none [plc]", "", "Fernlock\nCOM5: [plc]"},
        {"COM5 without colon [plc]", "", "Fernlock"},
        {"", "10.0.0.3:3240 1-1 [cam]", "Fernlock\nUSB: [cam]"},
        {"", "10.0.0.3:3240 1-1 [cam;a];10.0.0.4:3240  2-1   [key]", "Fernlock\nUSB: [cam;a] [key]"},
        {"COM2: h:1 [x]", "p 1-1 [u]", "Fernlock\nCOM2: [x]\nUSB: [u]"},
    };
    tray_shared shared;
    for (const row& r : rows) EXPECT_EQ(tray_status_compose(shared, false, r.serial, r.usbip).tooltip, r.tooltip) << r.usbip;
    shared.connected = true;
    EXPECT_EQ(tray_status_compose(shared, false, "COM2: h:1 [x]", "").tooltip, "Fernlock Connected\nCOM2: [x]");
    // An error state shows only the error.
    EXPECT_EQ(tray_status_compose(shared, true, "COM2: h:1 [x]", "").tooltip,
              "Fernlock Adapter error\nthe adapter was disabled or removed");
    std::string long_name(200, 'n');
    EXPECT_EQ(tray_status_compose(shared, false, "", "p 1-1 [" + long_name + "]").tooltip.size(), 127u);
}

}  // namespace

// The tray's own options, case-blind over the name's length, never reach the
// device core; everything else does, in its order.
TEST(TrayOptions, OwnWordsSetFlagsAndStayAwayFromTheCore) {
    struct {
        std::vector<const char*> args;
        std::vector<int> set;
        std::vector<const char*> core;
    } cases[] = {
        {{"-install", "-start"}, {OPT_INSTALL, OPT_START}, {}},
        {{"-browse"}, {OPT_BROWSE}, {}},
        {{"-EXIT"}, {OPT_EXIT}, {}},
        {{"-exitnow", "-D3"}, {OPT_EXIT}, {"-D3"}},
        {{"-s", "-Stop", "-remove"}, {OPT_STOP, OPT_REMOVE}, {"-s"}},
        {{"-D", "exit", "-exit"}, {}, {"-D", "exit", "-exit"}},  // the scan ends at the first plain word
        {{"-start", "Server", "Domain"}, {OPT_START}, {"Server", "Domain"}},
    };
    for (auto& c : cases) {
        std::vector<char*> argv{const_cast<char*>("FernlockTray")};
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        bool flags[OPT_COUNT];
        tray_parse_options(static_cast<int>(argv.size()), argv.data(), flags);
        for (int o = 0; o < OPT_COUNT; o++)
            EXPECT_EQ(flags[o], std::find(c.set.begin(), c.set.end(), o) != c.set.end()) << c.args[0] << " " << o;
        std::vector<char*> core = tray_core_arguments(static_cast<int>(argv.size()), argv.data());
        ASSERT_EQ(core.size(), c.core.size() + 2) << c.args[0];
        EXPECT_STREQ(core[0], "FernlockTray");
        for (size_t i = 0; i < c.core.size(); i++) EXPECT_STREQ(core[i + 1], c.core[i]) << c.args[0];
        EXPECT_EQ(core.back(), nullptr);
    }
}

namespace {

// Each state has its own icon, tooltip and balloon; a problem a user can
// mend names the mend, and it outranks the link's state.
TEST(TrayStatus, EachStateHasItsIconTooltipAndBalloon) {
    struct row {
        bool down, denied, adapter, port_taken, connecting, connected;
        const char* problem;
        int icon;
        const char* tooltip;
        const char* balloon;
    } rows[] = {
        {false, false, false, false, false, false, "", TRAY_ICON_NORMAL, "Fernlock", ""},
        {false, false, false, false, true, false, "", TRAY_ICON_CONNECTING, "Fernlock Connecting", ""},
        {false, false, false, false, true, true, "", TRAY_ICON_CONNECTED, "Fernlock Connected", ""},
        {true, false, false, false, false, true, "", TRAY_ICON_ERROR, "Fernlock service not running",
         "Fernlock service not running"},
        {true, true, false, false, false, false, "", TRAY_ICON_ERROR,
         "Fernlock\nnot allowed to use the Fernlock service: add your user to the group fernlock",
         "not allowed to use the Fernlock service: add your user to the group fernlock"},
        {false, true, false, false, false, false, "", TRAY_ICON_NORMAL, "Fernlock", ""},  // only while down
        {false, false, true, true, false, false, "", TRAY_ICON_ERROR,
         "Fernlock Adapter error\nthe adapter was disabled or removed",
         "Fernlock Adapter error: the adapter was disabled or removed"},
        {false, false, false, true, false, true, "x", TRAY_ICON_ERROR,
         "Fernlock\nweb console not served: 127.0.0.1:11445 is in use by another program",
         "web console not served: 127.0.0.1:11445 is in use by another program"},
        // Any other problem (the link failing, say) outranks connecting.
        {false, false, false, false, true, false, "Could not connect to Keystead", TRAY_ICON_ERROR,
         "Fernlock\nCould not connect to Keystead", "Could not connect to Keystead"},
        {false, false, true, false, true, false, "Could not connect to Keystead", TRAY_ICON_ERROR,
         "Fernlock Adapter error\nthe adapter was disabled or removed",
         "Fernlock Adapter error: the adapter was disabled or removed"},
        // A problem with a detail of its own: the short text in the tooltip,
        // the detail in the notification.
        {false, false, false, false, false, true, "short|the whole cause", TRAY_ICON_ERROR, "Fernlock\nshort",
         "the whole cause"},
    };
    for (const row& r : rows) {
        tray_shared shared;
        shared.service_down = r.down;
        shared.service_denied = r.denied;
        shared.web_port_taken = r.port_taken;
        shared.connecting = r.connecting;
        shared.connected = r.connected;
        std::string problem = r.problem, detail;
        if (size_t bar = problem.find('|'); bar != std::string::npos) {
            detail = problem.substr(bar + 1);
            problem.erase(bar);
        }
        tray_status s = tray_status_compose(shared, r.adapter, "", "", problem, detail);
        EXPECT_EQ(s.icon, r.icon) << r.tooltip;
        EXPECT_EQ(s.tooltip, r.tooltip);
        EXPECT_EQ(s.balloon, r.balloon) << r.tooltip;
    }
}

// The adapter's error carries what stands in the way (and what to do), in
// the tooltip (cut to its length) and whole in the balloon.
TEST(TrayStatus, AnAdapterErrorSaysWhy) {
    tray_shared shared;
    const std::string why = "the Fernlock service is not running (start FernlockSvc), and /dev/net/tun may not be "
                            "opened by this user";
    tray_status s = tray_status_compose(shared, true, "", "", "", "", why);
    EXPECT_EQ(s.icon, TRAY_ICON_ERROR);
    EXPECT_EQ(s.tooltip, ("Fernlock Adapter error\n" + why).substr(0, 127));
    EXPECT_EQ(s.balloon, "Fernlock Adapter error: " + why);
    // Without the error its cause shows nowhere.
    EXPECT_EQ(tray_status_compose(shared, false, "", "", "", "", why).tooltip, "Fernlock");
}

}  // namespace
