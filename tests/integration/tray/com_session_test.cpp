// A site's serial port in FernlockTray, along the main road: the relay
// list's COM-port item has the service's setup tool make the port pair (the
// machine hive shared by the service and the tray), and the tray links
// COM<n> in the user's runtime folder. The session's trace goes to the
// tray's data folder whatever folder the tray was started from, and the
// link goes at every end of the tray but a kill.
#include <sys/stat.h>

#include "main_road.h"

namespace {

class ComSession : public MainRoad {
  protected:
    void SetUp() override {
        MainRoad::SetUp();
        if (IsSkipped()) return;
        // The service's setup tool records the pair where the tray reads it.
        stop_service();
        service = spawn(FERNLOCKSVC, {"-service"}, "service.log", {"FL_REGISTRY_ROOT=" + dir + "/reg"});
        ASSERT_TRUE(eventually([&] { return access(socket_path.c_str(), F_OK) == 0; }));
        // A COM-port relay beside the two device relays: 115200 baud, no
        // parity, 8 data bits, 1 stop bit, no flow control.
        more_relays = {"10.127.128.142:7000=9,com=0a0008010000"};
        // The user's runtime folder, as the login manager makes it.
        ASSERT_EQ(mkdir((dir + "/xdg").c_str(), 0700), 0);
        tray_env = {"XDG_RUNTIME_DIR=" + dir + "/xdg"};
        // Started from the home folder, as a desktop's autostart does.
        cwd = dir;
    }
    // The pair is made fresh: its first number.
    std::string link() const { return dir + "/xdg/fernlock/COM1"; }
    bool linked() const {
        struct stat st{};
        return lstat(link().c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    }
    // A device connection up (its relay list complete), with the serial
    // session's port linked.
    void com_road() {
        ASSERT_NO_FATAL_FAILURE(tray_with_lease());
        std::string page = drive_portal();
        EXPECT_NE(page.find("\"error\":\"\""), std::string::npos) << page;
        ASSERT_TRUE(eventually([&] { return linked(); }, 60000)) << tray_log() << slurp(dir + "/service.log");
    }
};

// The trace is "comlog.txt" in the data folder (<config home>/Fernlock),
// made through the program's file facility (0600), and nothing is written
// in the folder the tray was started from.
TEST_F(ComSession, TheTraceGoesToTheDataFolderWhateverFolderTheTrayStartedIn) {
    ASSERT_NO_FATAL_FAILURE(com_road());
    const std::string trace = dir + "/config/Fernlock/comlog.txt";
    EXPECT_TRUE(eventually([&] { return slurp(trace).find("Using virtual port COM1\n") != std::string::npos; }))
        << slurp(trace);
    struct stat st{};
    ASSERT_EQ(stat(trace.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(stat((dir + "/comlog.txt").c_str(), &st), 0) << "a trace in the folder the tray started in";
    kill(tray, SIGTERM);
    expect_exit_road(tray);
}

// Every end of the tray but a kill takes its COM link along: a later
// start's -exit, SIGTERM (a logout), a hang-up, and the session bus going.
enum class tray_end { exit_option, terminate, hang_up, session_bus };
struct EndRow {
    const char* name;
    tray_end how;
};
void PrintTo(const EndRow& r, std::ostream* os) { *os << r.name; }

class ComSessionEnd : public ComSession, public ::testing::WithParamInterface<EndRow> {};

TEST_P(ComSessionEnd, TheLinkGoesWithTheTray) {
    pid_t bus = -1;
    if (GetParam().how == tray_end::session_bus) {
        if (access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "needs dbus-daemon";
        bus = spawn("/usr/bin/dbus-daemon", {"--session", "--nofork", "--address=unix:path=" + dir + "/bus"},
                    "bus.log");
        ASSERT_TRUE(eventually([&] { return access((dir + "/bus").c_str(), F_OK) == 0; }));
        tray_env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir + "/bus");
    }
    ASSERT_NO_FATAL_FAILURE(com_road());
    switch (GetParam().how) {
    case tray_end::exit_option: {
        pid_t exiter = start_tray({"-exit"});
        EXPECT_EQ(wait_exit(exiter, 70000), 0) << tray_log();
        std::erase(pids, exiter);
        break;
    }
    case tray_end::terminate: kill(tray, SIGTERM); break;
    case tray_end::hang_up: kill(tray, SIGHUP); break;
    case tray_end::session_bus: kill(bus, SIGTERM); break;
    }
    expect_exit_road(tray);
    EXPECT_FALSE(linked()) << "COM1 still leads to the ended tray";
}

INSTANTIATE_TEST_SUITE_P(Ends, ComSessionEnd,
                         ::testing::Values(EndRow{"ExitOption", tray_end::exit_option},
                                           EndRow{"Terminate", tray_end::terminate},
                                           EndRow{"HangUp", tray_end::hang_up},
                                           EndRow{"SessionBusGone", tray_end::session_bus}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
