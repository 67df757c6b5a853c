// FernlockSvc started by hand from an installed prefix, as scripts/install
// tells the administrator of a machine without systemd: root, with root's
// group and no unit. A member of the group (uid 1234, the group as a
// supplementary one) then has the service make the serial port pair and
// opens its port as the tray does: the pair's number comes from the
// machine-wide store the service wrote, which the member must be able to
// read, and bytes written to the port reach the site's end. The group file
// is the test's own (in the service's mount namespace), so nothing of this
// machine changes.
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "run_program.h"
#include "serial/com_pair.h"
#include "serial/session.h"
#include "tests/support/child_tools.h"
#include "tests/support/tray_place.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t MEMBER = 1234;
constexpr gid_t GROUP = 47393;
constexpr char PAYLOAD[] = "from the member's program";

std::string stat_of(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return "none";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%o %u:%u", st.st_mode & 07777, st.st_uid, st.st_gid);
    return buf;
}

// In a child as the member: the pair set up through the service and a
// session on it, as the tray holds one, to the site at port; then PAYLOAD
// written to the port's link. The child's exit code: 0, or the step that
// failed.
pid_t member_writes(const std::string& home, const std::string& socket, int port) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    gid_t groups[] = {GROUP};
    if (setgroups(1, groups) != 0 || setresgid(MEMBER, MEMBER, MEMBER) != 0 || setresuid(MEMBER, MEMBER, MEMBER) != 0 ||
        prctl(PR_SET_DUMPABLE, 1) != 0)
        _exit(120);
    // The member's tray holds the place: the service works for it.
    static rpc_client holder{socket};
    if (!hold_tray_place(&holder, "@state-folder")) _exit(5);
    com_pair_ctx pair;
    pair.client.socket_path = socket;
    pair.poll_ms = 100;
    pair.polls = 30;
    pair.error = [](void*, const std::string& text) { std::fprintf(stderr, "member: %s\n", text.c_str()); };
    static serial_manager m;
    m.env.log_folder = home;
    m.env.port_folder = home + "/ports";
    m.env.port_setup = com_port_setup;
    m.env.port_setup_ctx = &pair;
    std::string text = "127.0.0.1:" + std::to_string(port) + " e081n0T0 [COM 1]";
    if (serial_apply(&m, text.c_str()) != 0) _exit(2);
    std::string link = serial_port_path(&m);
    int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) _exit(3);
    if (write(fd, PAYLOAD, sizeof PAYLOAD - 1) != static_cast<ssize_t>(sizeof PAYLOAD - 1)) _exit(4);
    // Held until the site has read it: the test ends the child.
    pause();
    _exit(0);
}

// What arrives on one connection of the listener, up to PAYLOAD or the time.
std::string site_receives(int listener) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) return "";
    int c = accept(listener, nullptr, nullptr);
    std::string got;
    char buf[4096];
    for (int i = 0; i < 300 && got.find(PAYLOAD) == std::string::npos; i++) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 100) != 1) continue;
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, size_t(n));
    }
    close(c);
    return got;
}

TEST(Install, AServiceStartedByHandSharesThePortPairWithTheGroup) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (the service, a member)";
    char t[] = "/tmp/fl-byhand-XXXXXX";
    std::string root = mkdtemp(t);
    chmod(root.c_str(), 0755);
    program_run install;
    install.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
    install.argv = {"/usr/bin/cmake", "--install", FL_BINARY_DIR, "--prefix", root + "/prefix"};
    install.timeout_ms = 120000;
    program_result installed = run_program(install);
    ASSERT_EQ(installed.rc, 0) << installed.out << installed.err;
    std::ofstream(root + "/group") << "root:x:0:\nfernlock:x:" << GROUP << ":\n";
    // The state folder as the service meets it: missing; or as an earlier
    // install's tmpfiles entry made it (0750 root:fernlock, not
    // set-group-id) with the store an earlier start by hand wrote there, the
    // files of root's group.
    struct {
        const char* name;
        bool earlier;
        const char* port;
    } rows[] = {{"no state folder", false, "COM1"}, {"an earlier start's store", true, "COM7"}};
    for (auto& r : rows) {
        std::string dir = root + "/" + (r.earlier ? "earlier" : "fresh");
        std::string state = dir + "/state", run = dir + "/run", home = dir + "/member";
        fs::create_directories(run);
        fs::create_directories(home);
        chmod(dir.c_str(), 0755);
        chown(home.c_str(), MEMBER, MEMBER);
        chmod(home.c_str(), 0700);
        setenv("FL_MACHINE_REGISTRY_ROOT", state.c_str(), 1);
        if (r.earlier) {
            ASSERT_EQ(mkdir(state.c_str(), 0750), 0);
            ASSERT_EQ(chown(state.c_str(), 0, GROUP), 0);
            program_run setupc;
            setupc.argv = {"/bin/sh", "-c", "umask 027 && exec \"$0\" \"$@\"", root + "/prefix/libexec/fernlock/setupc",
                           "install 0 PortName=COM7"};
            setupc.env = {"PATH=/usr/bin:/bin", "FL_MACHINE_REGISTRY_ROOT=" + state};
            ASSERT_EQ(run_program(setupc).rc, 0);
        }
        // The service by hand, in a network namespace of its own.
        std::string log = dir + "/svc.log";
        pid_t svc = fork();
        if (svc == 0) {
            FILE* f = std::fopen(log.c_str(), "w");
            dup2(fileno(f), 2);
            if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount((root + "/group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0 || chdir("/") != 0)
                _exit(121);
            std::string exe = root + "/prefix/bin/FernlockSvc";
            std::string env_run = "FL_RUN_DIR=" + run, env_state = "FL_MACHINE_REGISTRY_ROOT=" + state;
            char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), env_run.data(), env_state.data(), nullptr};
            char* argv[] = {exe.data(), nullptr};
            execve(exe.c_str(), argv, envp);
            _exit(127);
        }
        ASSERT_TRUE(child_tools::wait_for([&] { return access((run + "/Fernlock").c_str(), F_OK) == 0; }))
            << r.name << ": " << child_tools::slurp(log);

        int port = 0;
        int site = child_tools::loopback_socket(&port, 4);
        pid_t member = member_writes(home, run + "/Fernlock", port);
        std::string got = site_receives(site);
        EXPECT_NE(got.find(PAYLOAD), std::string::npos) << r.name << ": " << got.size() << " bytes";
        int st = 0;
        EXPECT_EQ(waitpid(member, &st, WNOHANG), 0) << r.name << ": the member's set-up ended with "
                                                    << (WIFEXITED(st) ? WEXITSTATUS(st) : -1);
        kill(member, SIGKILL);
        waitpid(member, nullptr, 0);
        close(site);
        EXPECT_NE(child_tools::slurp(home + "/comlog.txt").find(std::string("Using virtual port ") + r.port),
                  std::string::npos)
            << r.name;
        const std::string group = " 0:" + std::to_string(GROUP);
        EXPECT_EQ(stat_of(state), "2750" + group) << r.name;
        for (const char* file : {"/HKEY_LOCAL_MACHINE.hive", "/HKEY_LOCAL_MACHINE.lock"})
            EXPECT_EQ(stat_of(state + file), "640" + group) << r.name << ": " << file;
        kill(svc, SIGTERM);
        EXPECT_EQ(wait_program(svc, 10000), 0) << r.name << ": " << child_tools::slurp(log);
        unsetenv("FL_MACHINE_REGISTRY_ROOT");
    }
    fs::remove_all(root);
}

}  // namespace
