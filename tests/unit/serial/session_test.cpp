// A running session while the port pair is renamed (the Options dialog): the
// session takes the new number, and the application finds the port under
// the new name only.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/hooks.h"
#include "serial/session.h"
#include "tests/support/child_tools.h"
#include "tests/support/temp_dir.h"

namespace {

std::string link_target(const std::string& path) {
    char buf[256];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST(SerialSession, ARenamedPairMovesTheRunningSessionsPort) {
    temp_dir dir;
    // The peer: a listener whose backlog completes the connect.
    int port = 0;
    int peer = child_tools::loopback_socket(&port, 4);

    serial_manager m;
    m.env.log_folder = dir.path;
    m.env.port_folder = dir / "ports";
    m.env.port_setup = [](void*, int) { return 3; };
    std::string text = "127.0.0.1:" + std::to_string(port) + " e081n0T0 [COM 1]";
    ASSERT_EQ(serial_apply(&m, text.c_str()), 0);
    std::string status;
    for (int i = 0; i < 200 && (status = serial_status_text(&m)).empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(status.rfind("COM3: ", 0), 0u) << status;
    std::string slave = link_target(dir / "ports/COM3");
    ASSERT_NE(slave, "");

    serial_port_renamed(&m, 5);
    EXPECT_EQ(serial_status_text(&m).rfind("COM5: 127.0.0.1:", 0), 0u) << serial_status_text(&m);
    EXPECT_EQ(link_target(dir / "ports/COM5"), slave);
    struct stat st{};
    EXPECT_NE(lstat((dir / "ports/COM3").c_str(), &st), 0);
    serial_port_renamed(&m, 0);  // no number: nothing changes
    EXPECT_EQ(serial_status_text(&m).rfind("COM5: ", 0), 0u);

    serial_stop(&m);
    serial_port_renamed(&m, 6);  // no session: nothing to move
    EXPECT_NE(lstat((dir / "ports/COM6").c_str(), &st), 0);
    close(peer);
}

// However the process ends through the core's exit (the tray's every end
// but a kill, the core's own end included), the COM link goes with it: it
// names the process's handle on the port, which leads nowhere after.
TEST(SerialSession, TheLinkGoesWhenTheProcessEndsThroughTheCoresExit) {
    temp_dir dir;
    int port = 0;
    int peer = child_tools::loopback_socket(&port, 4);
    std::string link = dir / "ports/COM3";
    pid_t child = fork();
    if (child == 0) {
        auto* m = new serial_manager;  // the process ends with it running
        m->env.log_folder = dir.path;
        m->env.port_folder = dir / "ports";
        m->env.port_setup = [](void*, int) { return 3; };
        std::string text = "127.0.0.1:" + std::to_string(port) + " e081n0T0 [COM 1]";
        if (serial_apply(m, text.c_str()) != 0) _exit(3);
        struct stat st{};
        if (lstat(link.c_str(), &st) != 0) _exit(4);
        core_exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    struct stat st{};
    EXPECT_NE(lstat(link.c_str(), &st), 0) << link_target(link);
    close(peer);
}

// A session whose thread cannot be made (the user may start no more) does
// not start: -2, with "CreateThread()" and the system's reason in the trace,
// and the program runs on.
TEST(SerialSession, AThreadThatCannotBeMadeFailsTheStartWithItsReason) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (a user held to no new processes)";
    constexpr uid_t USER = 65534;
    temp_dir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0711), 0);
    std::string home = dir / "home";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(chown(home.c_str(), USER, USER), 0);
    pid_t child = fork();
    if (child == 0) {
        // A user at its process limit: no thread can be made.
        rlimit none{0, 0};
        if (setgroups(0, nullptr) != 0 || setresgid(USER, USER, USER) != 0 || setresuid(USER, USER, USER) != 0 ||
            setrlimit(RLIMIT_NPROC, &none) != 0)
            _exit(120);
        int r = 0;
        try {  // a thread of the tray's would end the program
            serial_manager m;
            m.env.log_folder = home;
            m.env.port_folder = home + "/ports";
            m.env.port_setup = [](void*, int) { return 3; };
            r = serial_apply(&m, "127.0.0.1:9 e081n0T0 [COM 1]");
        } catch (...) {
            _exit(99);
        }
        _exit(r == -2 ? 0 : 100 - r);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
    std::string trace = child_tools::slurp(home + "/comlog.txt");
    EXPECT_NE(trace.find("CreateThread() ERROR: Not enough memory resources are available to process this command. (8)\n"),
              std::string::npos)
        << trace;
}

// The port is linked only in a folder of this user's own, in a folder no
// one else may write: where another user may place or replace a name, the
// session does not start and links nothing.
TEST(SerialSession, APortIsLinkedOnlyWhereNoOtherUserMayWrite) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (another user's folder)";
    const uid_t other = 4321;
    struct {
        const char* what;
        unsigned parent_mode;
        unsigned folder_mode;
        uid_t folder_owner;
        bool folder_is_link;
    } cases[] = {
        {"another user's folder", 0755, 0700, other, false},
        {"a folder the group may write", 0755, 0770, 0, false},
        {"a folder others may write", 0755, 01777, 0, false},
        {"in a folder others may write", 0777, 0700, 0, false},
        {"a link in the folder's place", 0755, 0700, 0, true},
    };
    for (auto& c : cases) {
        temp_dir dir;
        std::string parent = dir / "parent", ports = parent + "/ports";
        ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
        ASSERT_EQ(chmod(parent.c_str(), c.parent_mode), 0);
        std::string made = c.folder_is_link ? dir / "elsewhere" : ports;
        ASSERT_EQ(mkdir(made.c_str(), 0700), 0);
        ASSERT_EQ(chmod(made.c_str(), c.folder_mode), 0);
        ASSERT_EQ(chown(made.c_str(), c.folder_owner, c.folder_owner), 0);
        if (c.folder_is_link) {
            ASSERT_EQ(symlink(made.c_str(), ports.c_str()), 0);
        }
        serial_manager m;
        m.env.log_folder = dir.path;
        m.env.port_folder = ports;
        m.env.port_setup = [](void*, int) { return 3; };
        EXPECT_EQ(serial_apply(&m, "127.0.0.1:9 e081n0T0 [COM 1]"), -2) << c.what;
        struct stat st{};
        EXPECT_NE(lstat((made + "/COM3").c_str(), &st), 0) << c.what;
    }
}

}  // namespace
