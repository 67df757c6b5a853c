// A member of the service's group attacks another user's virtual COM port:
// FernlockSvc serves from a runtime folder of the test's own (with a group
// file of the test's own, in a mount namespace of its own), the member (uid
// 1234) asks it for the pair (refused: its tray holds no place) and plants
// COM1..COM255 links to a pty of its own (open to all) in every folder it
// can reach where a user's programs look for the port. Then the tray user (uid 2345, a member too)
// starts its serial session with the tray's own set-up and writes through
// the COM path its tray names: the bytes reach the session's peer, none
// reach the member's pty, and the link goes when the session ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <string>

#include "core/port.h"
#include "serial/com_pair.h"
#include "serial/session.h"
#include "svc_netns.h"
#include "tests/support/child_tools.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tray_place.h"

namespace {

using namespace child_tools;

constexpr uid_t MEMBER = 1234;
constexpr uid_t TRAY_USER = 2345;
constexpr gid_t GROUP = 47393;
constexpr char PAYLOAD[] = "from the tray user's program";

// fn in a child of the group at uid; its result is the child's exit code.
pid_t as_member(uid_t uid, const std::function<int()>& fn) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    gid_t groups[] = {GROUP};
    // Dumpable again, as a program the user starts is (the change of uid
    // cleared it): the user's other programs may reach its descriptors.
    if (setgroups(1, groups) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0 ||
        prctl(PR_SET_DUMPABLE, 1) != 0)
        _exit(120);
    _exit(fn());
}

int exit_code(pid_t pid) {
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// What arrives on one accepted connection of the listener within ms.
std::string received(int listener, int ms) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return "";
    int c = accept(listener, nullptr, nullptr);
    std::string got;
    char buf[4096];
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.find(PAYLOAD) == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 200) != 1) continue;
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, size_t(n));
    }
    close(c);
    return got;
}

TEST(ComLink, AMembersPlantedLinksNeverReachTheTrayUsersPort) {
    svc_netns ns;
    if (getuid() != 0 || !ns.ok()) GTEST_SKIP() << "needs root and network namespaces";
    temp_dir dir;
    chmod(dir.path.c_str(), 0755);
    std::string run = dir / "run", reg = dir / "reg", own = dir / "xdg-2345", home = dir / "home-2345";
    for (const std::string& d : {run, reg}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    // The tray user's runtime folder, as the login manager makes it.
    for (const std::string& d : {own, home}) {
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
        ASSERT_EQ(chown(d.c_str(), TRAY_USER, TRAY_USER), 0);
    }
    std::ofstream(dir / "group") << "root:x:0:\nfernlock:x:" << GROUP << ":\n";
    setenv("FL_RUN_DIR", run.c_str(), 1);
    setenv("FL_REGISTRY_ROOT", reg.c_str(), 1);

    // The service as its unit runs it: root, with the group as its own.
    pid_t svc = fork();
    if (svc == 0) {
        FILE* f = std::fopen((dir / "svc.log").c_str(), "w");
        dup2(fileno(f), 2);
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount((dir / "group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0 || !ns.enter() ||
            setresgid(GROUP, GROUP, GROUP) != 0)
            _exit(121);
        execl(FERNLOCKSVC, FERNLOCKSVC, "-service", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_TRUE(wait_for([&] { return access((run + "/Fernlock").c_str(), F_OK) == 0; })) << slurp(dir / "svc.log");

    // The member: the pair made through the service, then its pty behind
    // every COM name wherever it may write one; it tells whether anything
    // came through its pty once the test lets it go.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t member = as_member(MEMBER, [&] {
        close(ready[0]);
        close(done[1]);
        com_pair_ctx pair;
        pair.client.socket_path = run + "/Fernlock";
        // The service makes no pair for a member whose tray holds no place.
        int made = setupc_run(&pair, "install 0 PortName=COM#,EmuBR=yes HiddenMode=yes");
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return 3;
        std::string slave = ptsname(master);
        chmod(slave.c_str(), 0666);
        int planted = 0;
        for (const std::string& folder : {run + "/serial", own + "/fernlock"}) {
            mkdir(folder.c_str(), 0777);
            for (int n = 1; n <= 255; n++) planted += symlink(slave.c_str(), (folder + "/COM" + std::to_string(n)).c_str()) == 0;
        }
        std::string line = std::to_string(made) + " " + std::to_string(planted) + "\n";
        (void)!write(ready[1], line.data(), line.size());
        char c;
        (void)!read(done[0], &c, 1);
        char buf[256];
        return read(master, buf, sizeof buf) > 0 ? 4 : 0;
    });
    close(ready[1]);
    close(done[0]);
    char planted[32] = "";
    ASSERT_GT(read(ready[0], planted, sizeof planted - 1), 0);
    std::cout << "the member's pair (its result) and the links it planted: " << planted;
    EXPECT_EQ(std::string(planted).rfind("5 ", 0), 0u) << planted;

    // The session's peer, and the tray user's session with the tray's set-up.
    int port = 0;
    int peer = loopback_socket(&port, 4);
    std::string text = "127.0.0.1:" + std::to_string(port) + " e081n0T0 [COM 1]";
    int shown[2];
    ASSERT_EQ(pipe(shown), 0);
    pid_t tray = as_member(TRAY_USER, [&] {
        close(shown[0]);
        setenv("XDG_RUNTIME_DIR", own.c_str(), 1);
        setenv("HOME", home.c_str(), 1);
        path_set_config_dir(home.c_str(), home.c_str(), 0);
        // The user's tray holds the place: the service works for it.
        rpc_client hold{run + "/Fernlock"};
        if (!hold_tray_place(&hold, "@com-link")) return 8;
        serial_manager m;
        com_pair_ctx pair;
        com_pair_env(&m.env, &pair);
        int rc = serial_apply(&m, text.c_str());
        std::string path = serial_port_path(&m);
        std::string line = std::to_string(rc) + " " + path + "\n";
        (void)!write(shown[1], line.data(), line.size());
        if (rc != 0) return 5;
        // Another program of the user's on the path the tray named.
        pid_t app = fork();
        if (app == 0) {
            int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
            bool sent = fd >= 0 && write(fd, PAYLOAD, sizeof PAYLOAD - 1) == ssize_t(sizeof PAYLOAD - 1);
            sleep(3);  // the pump takes the bytes to the peer
            _exit(sent ? 0 : 1);
        }
        if (exit_code(app) != 0) return 6;
        serial_stop(&m);
        struct stat st{};
        return lstat(path.c_str(), &st) == 0 ? 7 : 0;  // the link went with the session
    });
    close(shown[1]);
    std::string got = received(peer, 20000);
    int tray_exit = exit_code(tray);
    char line[512] = "";
    (void)!read(shown[0], line, sizeof line - 1);
    close(shown[0]);
    close(peer);
    close(done[1]);
    int member_exit = exit_code(member);
    end(svc);
    unsetenv("FL_RUN_DIR");
    unsetenv("FL_REGISTRY_ROOT");

    std::cout << "the tray user's session (result, port): " << line;
    EXPECT_EQ(std::string(line).rfind("0 " + own + "/fernlock/COM", 0), 0u) << line;
    EXPECT_EQ(tray_exit, 0) << line;
    EXPECT_NE(got.find(PAYLOAD), std::string::npos) << "the peer got: " << got;
    EXPECT_EQ(member_exit, 0) << "4: the member's pty got the tray user's bytes";
}

}  // namespace
