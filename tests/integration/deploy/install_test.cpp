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
    // What `systemctl status` shows beside the unit's name: the service's
    // name and its description.
    EXPECT_NE(unit.find("\nDescription=Fernlock Service - Controls secure access to remote Wardbox Agents\n"),
              std::string::npos)
        << unit;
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

// Whatever the installer's umask, with DESTDIR or a prefix: every folder the
// install made or put a file in (the prefix, folders above it that it made,
// and /etc/xdg/autostart included) is 0755, also where an earlier install
// left one open or closed, and a user who is not root runs the installed
// tray. Under umask 077 the folders were 0700 and the tray gave "Permission
// denied" (126); under 000 libexec/fernlock, which the root service runs its
// helpers from, stayed writable for everyone.
TEST(Install, EveryFolderIs0755AndUsersRunTheProgramsWhateverTheUmask) {
    struct {
        const char* umask;
        bool destdir;
        bool earlier_install;  // folders an earlier install left 0777 and 0700
    } cases[] = {
        {"000", true, true}, {"022", true, false}, {"077", true, false},
        {"022", false, false}, {"077", false, false}, {"077", false, true},
    };
    for (auto& c : cases) {
        const std::string prefix = c.destdir ? "/usr" : "/opt/fernlock";
        std::string where = std::string("umask ") + c.umask + (c.destdir ? ", DESTDIR, " : ", prefix ") + prefix +
                            (c.earlier_install ? ", over an earlier install" : "");
        install_tree t(prefix, c.destdir, c.umask, [&](const std::string& root) {
            if (!c.earlier_install) return;
            fs::create_directories(root + prefix + "/libexec/fernlock");
            chmod((root + prefix + "/libexec/fernlock").c_str(), 0777);
            fs::create_directories(root + prefix + "/share/applications");
            chmod((root + prefix + "/share/applications").c_str(), 0700);
        });
        ASSERT_EQ(t.installed.rc, 0) << where << t.installed.out << t.installed.err;
        const std::string top = t.root + prefix;
        for (auto& e : fs::recursive_directory_iterator(t.root)) {
            if (!e.is_directory()) continue;
            EXPECT_EQ(mode_of(e.path()), 0755u) << where << ": " << e.path();
        }
        std::string autostart = (c.destdir ? t.root : top) + "/etc/xdg/autostart/fernlock.desktop";
        for (const std::string& f : {top + "/bin/FernlockSvc", top + "/libexec/fernlock/setupc"})
            EXPECT_EQ(mode_of(f), 0755u) << where << ": " << f;
        for (const std::string& f : {top + "/lib/systemd/system/FernlockSvc.service", autostart})
            EXPECT_EQ(mode_of(f), 0644u) << where << ": " << f;
        program_run user;
        user.argv = {top + "/bin/FernlockTray", "--version"};
        user.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
        user.uid = user.gid = 65534;
        program_result r = run_program(user);
        EXPECT_EQ(r.rc, 0) << where << ": " << r.err;
        EXPECT_EQ(r.out.rfind("FernlockTray ", 0), 0u) << where << ": " << r.out;
    }
}

// FernlockSvc -install of a program installed under a prefix the service
// manager does not read puts copies of the packaged unit, sysusers and
// tmpfiles entries, 0644, where it reads them; -remove takes them away. Run
// under umask 077: the administrator's umask does not reach them. (Before,
// -install wrote its own unit, 0600, and no group or state folder entries.)
TEST(Install, InstallOptionCopiesThePackagedEntriesWhereTheServiceManagerReadsThem) {
    install_tree t("", false);
    ASSERT_EQ(t.installed.rc, 0) << t.installed.out << t.installed.err;
    const std::string machine = t.root + "/machine";
    auto svc = [&](const char* option) {
        program_run r;
        r.argv = {"/bin/sh", "-c", "umask 077 && exec \"$0\" \"$@\"", t.root + "/bin/FernlockSvc", option};
        r.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "FL_INSTALL_ROOT=" + machine};
        return run_program(r);
    };
    ASSERT_EQ(svc("-install").rc, 0);
    const std::pair<std::string, std::string> copies[] = {
        {"/lib/systemd/system/FernlockSvc.service", "/etc/systemd/system/FernlockSvc.service"},
        {"/lib/sysusers.d/fernlock.conf", "/etc/sysusers.d/fernlock.conf"},
        {"/lib/tmpfiles.d/fernlock.conf", "/etc/tmpfiles.d/fernlock.conf"},
    };
    for (auto& [packaged, copy] : copies) {
        EXPECT_EQ(slurp(machine + copy), slurp(t.root + packaged)) << copy;
        EXPECT_EQ(mode_of(machine + copy), 0644u) << copy;
        EXPECT_EQ(mode_of(fs::path(machine + copy).parent_path()), 0755u) << copy;
    }
    ASSERT_EQ(svc("-remove").rc, 0);
    for (auto& [packaged, copy] : copies) EXPECT_FALSE(fs::exists(machine + copy)) << copy;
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
               "--hold", "@install", t.root + "/run/Fernlock", "setupc", "com0com", "list"};
    program_result r = run_program(py);
    EXPECT_EQ(r.out, "hold 0\n0\n") << r.err;
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_program(pid, 10000), 0);
}

}  // namespace
