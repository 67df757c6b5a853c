// `cmake --install` of this build: the layout, the modes, the unit that
// names the installed program and passes the service manager's check, and
// installed programs that find their helpers by the layout, wherever they
// are started from.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

#include "run_program.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

unsigned mode_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

struct install_tree {
    std::string root;
    program_result installed;
    // before(root) runs once the root folder is there; umask is the
    // installer's.
    explicit install_tree(const std::string& destdir_or_empty_prefix, bool destdir, const char* umask = nullptr,
                          const std::function<void(const std::string&)>& before = nullptr) {
        char t[] = "/tmp/fl-install-XXXXXX";
        root = mkdtemp(t);
        chmod(root.c_str(), 0755);
        if (before) before(root);
        program_run r;
        r.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
        if (destdir) {
            r.env.push_back("DESTDIR=" + root);
            r.argv = {"/usr/bin/cmake", "--install", FL_BINARY_DIR, "--prefix", destdir_or_empty_prefix};
        } else {
            r.argv = {"/usr/bin/cmake", "--install", FL_BINARY_DIR, "--prefix", root + destdir_or_empty_prefix};
        }
        if (umask) {
            std::vector<std::string> argv{"/bin/sh", "-c", std::string("umask ") + umask + " && exec \"$0\" \"$@\""};
            argv.insert(argv.end(), r.argv.begin(), r.argv.end());
            r.argv = argv;
        }
        r.timeout_ms = 120000;
        installed = run_program(r);
    }
    ~install_tree() { fs::remove_all(root); }
};

TEST(Install, LaysOutProgramsHelpersUnitsAndEntriesUnderDestdir) {
    install_tree t("/usr", true);
    ASSERT_EQ(t.installed.rc, 0) << t.installed.out << t.installed.err;
    const std::string u = t.root + "/usr";
    struct {
        std::string path;
        unsigned mode;
    } files[] = {
        {u + "/bin/FernlockTray", 0755},
        {u + "/bin/FernlockSvc", 0755},
        {u + "/bin/flreg", 0755},
        {u + "/bin/fernlock-core", 0755},
        {u + "/libexec/fernlock/tapcord", 0755},
        {u + "/libexec/fernlock/setupc", 0755},
        {u + "/lib/systemd/system/FernlockSvc.service", 0644},
        {u + "/lib/sysusers.d/fernlock.conf", 0644},
        {u + "/lib/tmpfiles.d/fernlock.conf", 0644},
        {u + "/share/applications/fernlock.desktop", 0644},
        {t.root + "/etc/xdg/autostart/fernlock.desktop", 0644},
        {u + "/share/fernlock", 0755},
    };
    for (auto& f : files) EXPECT_EQ(mode_of(f.path), f.mode) << f.path;
    EXPECT_FALSE(fs::exists(u + "/bin/tapcord"));
    EXPECT_FALSE(fs::exists(u + "/bin/setupc"));
    std::string unit = slurp(u + "/lib/systemd/system/FernlockSvc.service");
    EXPECT_NE(unit.find("\nExecStart=/usr/bin/FernlockSvc\n"), std::string::npos) << unit;
    EXPECT_NE(slurp(u + "/lib/sysusers.d/fernlock.conf").find("g fernlock - -"), std::string::npos);
    EXPECT_NE(slurp(u + "/share/applications/fernlock.desktop").find("\nExec=/usr/bin/FernlockTray\n"),
              std::string::npos);
    // Every icon data/icons holds is in the hicolor theme.
    std::string icons = std::string(FL_SOURCE_DIR) + "/data/icons";
    if (fs::exists(icons)) {
        for (auto& e : fs::recursive_directory_iterator(icons)) {
            if (!e.is_regular_file()) continue;
            std::string rel = fs::relative(e.path(), icons).string();
            EXPECT_EQ(mode_of(u + "/share/icons/" + rel), 0644u) << rel;
        }
    }
}

// An installer whose umask takes nothing away still makes folders no one else
// may write to, and sets them where an earlier install left them open: the
// root service runs its helpers from libexec/fernlock.
TEST(Install, FoldersHaveFixedModesWhateverTheUmask) {
    install_tree t("/usr", true, "000", [](const std::string& root) {
        fs::create_directories(root + "/usr/libexec/fernlock");
        chmod((root + "/usr/libexec/fernlock").c_str(), 0777);
    });
    ASSERT_EQ(t.installed.rc, 0) << t.installed.out << t.installed.err;
    const std::string u = t.root + "/usr";
    for (const std::string& d : {u + "/bin", u + "/libexec", u + "/libexec/fernlock", u + "/lib/systemd/system",
                                 u + "/share/fernlock", t.root + "/etc/xdg/autostart"})
        EXPECT_EQ(mode_of(d), 0755u) << d;
    for (const std::string& f : {u + "/bin/FernlockSvc", u + "/libexec/fernlock/setupc"})
        EXPECT_EQ(mode_of(f), 0755u) << f;
    EXPECT_EQ(mode_of(u + "/lib/systemd/system/FernlockSvc.service"), 0644u);
}

// Installed under a prefix of its own: the unit passes the service manager's
// check with the programs in place, and the service started from another
// folder runs the serial setup tool from libexec/fernlock.
TEST(Install, InstalledProgramsFindTheirHelpersByTheLayout) {
    install_tree t("", false);
    ASSERT_EQ(t.installed.rc, 0) << t.installed.out << t.installed.err;
    std::string unit = t.root + "/lib/systemd/system/FernlockSvc.service";
    ASSERT_TRUE(fs::exists(unit));
    if (access("/usr/bin/systemd-analyze", X_OK) == 0) {
        program_run v;
        v.argv = {"/usr/bin/systemd-analyze", "verify", unit};
        v.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
        program_result r = run_program(v);
        EXPECT_EQ(r.rc, 0) << r.out << r.err;
    }
    if (geteuid() != 0) return;
    fs::create_directories(t.root + "/run");
    program_run svc;
    svc.argv = {t.root + "/bin/FernlockSvc", "-service"};
    svc.env = {"PATH=/usr/bin:/bin", "FL_RUN_DIR=" + t.root + "/run", "FL_REGISTRY_ROOT=" + t.root + "/reg"};
    svc.cwd = "/";
    pid_t pid = start_program(svc);
    for (int i = 0; i < 500 && !fs::exists(t.root + "/run/Fernlock"); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The pair's setup tool, through the service: "list" answers 0 only when
    // the service found the tool.
    program_run py;
    py.env = svc.env;
    py.argv = {"/usr/bin/python3", std::string(FL_SOURCE_DIR) + "/tests/integration/deploy/svc_call.py",
               t.root + "/run/Fernlock", "setupc", "com0com", "list"};
    program_result r = run_program(py);
    EXPECT_EQ(r.out, "0\n") << r.err;
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_program(pid, 10000), 0);
}

}  // namespace
