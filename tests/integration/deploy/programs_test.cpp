// Every program's command line as a user meets it: --help on standard output
// with 0, --version, and an option it does not know named with 2 before it
// does anything (nothing appears in its folders).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run_program.h"
#include "tests/support/read_file.h"

namespace {

namespace fs = std::filesystem;

struct sandbox {
    std::string root;
    sandbox() {
        char t[] = "/tmp/fl-deploy-XXXXXX";
        root = mkdtemp(t);
        chmod(root.c_str(), 0755);
        for (auto d : {"home", "cwd"}) fs::create_directory(root + "/" + d);
    }
    ~sandbox() { fs::remove_all(root); }
    // Every folder a program may write to points into the sandbox.
    std::vector<std::string> env() const {
        return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + root + "/home",
                "XDG_CONFIG_HOME=" + root + "/home/config", "XDG_RUNTIME_DIR=" + root + "/home/xdg",
                "FL_RUN_DIR=" + root + "/run", "FL_REGISTRY_ROOT=" + root + "/registry",
                "FL_INSTALL_ROOT=" + root + "/install",
                "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent", "LC_ALL=C"};
    }
    // What the programs left: nothing but the two empty folders.
    std::vector<std::string> left() const {
        std::vector<std::string> out;
        for (auto& e : fs::recursive_directory_iterator(root))
            if (e.path() != root + "/home" && e.path() != root + "/cwd") out.push_back(e.path().string());
        return out;
    }
};

struct program {
    const char* path;
    const char* version;  // in the --version line
};
const program programs[] = {
    {FERNLOCKTRAY, "FernlockTray 8.4.0"}, {FERNLOCKSVC, "FernlockSvc 8.4.0"}, {TAPCORD, "(0.1.0.0)"},
    {SETUPC, "setupc 8.4.0"},             {FLREG, "flreg 8.4.0"},             {FERNLOCK_CORE, "fernlock-core 8.4.0"},
};

// Each program in a network namespace of its own: a tray's instance is
// machine-wide within one, and the build trees run these tests at once.
program_result run_in(const sandbox& s, std::vector<std::string> argv) {
    program_run r;
    r.argv = std::move(argv);
    r.env = s.env();
    r.cwd = s.root + "/cwd";
    r.own_network = true;
    return run_program(r);
}

TEST(ProgramOptions, HelpVersionAndUnknownOptionsHaveNoSideEffect) {
    sandbox s;
    for (auto& p : programs) {
        for (const char* option : {"--help", "-h"}) {
            program_result help = run_in(s, {p.path, option});
            EXPECT_EQ(help.rc, 0) << p.path << " " << option << help.err;
            EXPECT_NE(help.out.find("sage"), std::string::npos) << p.path << " " << option << ": " << help.out;
            // tapcord's version line is a log line of every start.
            if (p.path != std::string(TAPCORD)) {
                EXPECT_EQ(help.err, "") << p.path;
            }
        }
        program_result version = run_in(s, {p.path, "--version"});
        EXPECT_EQ(version.rc, 0) << p.path << version.err;
        EXPECT_NE(version.out.find(p.version), std::string::npos) << p.path << ": " << version.out;
        program_result bad = run_in(s, {p.path, "--bogus"});
        EXPECT_EQ(bad.rc, 2) << p.path << bad.out << bad.err;
        EXPECT_NE(bad.err.find("bogus"), std::string::npos) << p.path << ": " << bad.err;
        EXPECT_EQ(bad.out, "") << p.path;
    }
    // The service never starts on a word it does not know; the tray checks its
    // own options and the device core's together.
    struct {
        std::vector<std::string> argv;
        const char* named;
    } refused[] = {
        {{FERNLOCKSVC, "bogus"}, "bogus"},
        {{FERNLOCKSVC, "-s"}, "-s"},
        {{FERNLOCKSVC, "-service", "-bogus"}, "-bogus"},
        {{FERNLOCKTRAY, "-install", "-start", "-bogus"}, "-bogus"},
        {{FERNLOCKTRAY, "-browse", "-Z"}, "-Z"},
    };
    for (auto& c : refused) {
        program_result r = run_in(s, c.argv);
        EXPECT_EQ(r.rc, 2) << c.argv[1] << r.err;
        EXPECT_NE(r.err.find(c.named), std::string::npos) << c.argv[1] << ": " << r.err;
    }
    EXPECT_EQ(s.left(), std::vector<std::string>{});
}

// The tray's own options in any combination reach no parser but its own: a
// first instance with -install -start or -browse runs (it gets as far as the
// missing service), -install alone ends at once with 0.
TEST(ProgramOptions, TrayTakesEveryCombinationOfItsOwnOptions) {
    sandbox s;
    for (std::vector<std::string> opts : {std::vector<std::string>{"-install", "-start"}, {"-browse"},
                                          {"-START", "-Remove", "-browse"}}) {
        std::vector<std::string> argv{FERNLOCKTRAY};
        argv.insert(argv.end(), opts.begin(), opts.end());
        program_result r = run_in(s, argv);
        EXPECT_EQ(r.rc, 1) << opts[0] << ": " << r.err;  // no adapter without the service
        EXPECT_NE(r.err.find("Could not open or install Fernlock Adapter."), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("unknown option"), std::string::npos) << r.err;
    }
    EXPECT_EQ(run_in(s, {FERNLOCKTRAY, "-install"}).rc, 0);
    EXPECT_EQ(run_in(s, {FERNLOCKTRAY, "-remove", "-exitnow"}).rc, 0);
}

}  // namespace

namespace {

// -stop by a user who may not stop the service says so and fails; the
// server runs on, and ends on SIGTERM even when its runtime folder is gone.
TEST(ProgramOptions, StopByAnotherUserIsRefusedAndTerminateAlwaysEnds) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (a second user)";
    sandbox s;
    program_run svc;
    svc.argv = {FERNLOCKSVC};
    svc.env = s.env();
    int err = -1;
    pid_t pid = start_program(svc, nullptr, &err);
    std::string sock = s.root + "/run/Fernlock";
    for (int i = 0; i < 500 && access(sock.c_str(), F_OK) != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(access(sock.c_str(), F_OK), 0);

    program_run stop = svc;
    stop.argv = {FERNLOCKSVC, "-stop"};
    stop.uid = stop.gid = 65534;
    program_result r = run_program(stop);
    EXPECT_EQ(r.rc, 5);
    EXPECT_NE(r.err.find("not allowed to stop the service"), std::string::npos) << r.err;
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the service ended";
    // A server started by a user without root's rights says why it cannot run.
    program_run other = stop;
    other.argv = {FERNLOCKSVC};
    std::erase_if(other.env, [](const std::string& e) { return e.rfind("FL_RUN_DIR=", 0) == 0; });
    other.env.push_back("FL_RUN_DIR=" + s.root + "/other-run");
    r = run_program(other);
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("is not writable for this user: the service runs as root"), std::string::npos) << r.err;

    fs::remove_all(s.root + "/run");
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_program(pid, 10000), 0);
    std::string said = read_all(err);
    close(err);
    EXPECT_NE(said.find(" Done. Bye!"), std::string::npos) << said;
}

}  // namespace

namespace {

// A user outside the service's group cannot reach the service: the socket's
// folder and mode keep it out, and its tray ends saying which group to join.
TEST(ProgramOptions, TrayOfANonMemberIsKeptOut) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (a second user)";
    sandbox s;
    fs::create_directories(s.root + "/home/xdg");
    chown((s.root + "/home").c_str(), 65534, 65534);
    chown((s.root + "/home/xdg").c_str(), 65534, 65534);
    program_run svc;
    svc.argv = {FERNLOCKSVC, "-service"};
    svc.env = s.env();
    pid_t pid = start_program(svc);
    std::string sock = s.root + "/run/Fernlock";
    for (int i = 0; i < 500 && access(sock.c_str(), F_OK) != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    program_run tray = svc;
    tray.argv = {FERNLOCKTRAY};
    tray.cwd = s.root + "/home";
    tray.uid = tray.gid = 65534;
    tray.own_network = true;
    program_result r = run_program(tray);
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("add your user to the group fernlock"), std::string::npos) << r.err;
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_program(pid, 10000), 0);
}

}  // namespace

namespace {

// The scripts a user runs by hand answer --help with their usage and 0, and
// an option they do not know with 2, before they do anything: run as a user
// who could not go further (not root), so that a script that takes --help
// for work stops at once.
TEST(ProgramOptions, ScriptsTellTheirUsage) {
    struct {
        const char* script;
        std::vector<std::string> args;
        int rc;
        const char* out;  // on standard output, else on standard error
    } rows[] = {
        {"demo", {"--help"}, 0, "usage: scripts/demo"},
        {"demo", {"-h"}, 0, "usage: scripts/demo"},
        {"demo", {"--bogus"}, 2, nullptr},
        {"install", {"--help"}, 0, "usage: scripts/install"},
        {"install", {"-h"}, 0, "usage: scripts/install"},
        {"install", {"--bogus"}, 2, nullptr},
    };
    for (auto& r : rows) {
        program_run run;
        run.argv = {"/bin/bash", std::string(FL_SOURCE_DIR) + "/scripts/" + r.script};
        run.argv.insert(run.argv.end(), r.args.begin(), r.args.end());
        run.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/nonexistent", "LC_ALL=C"};
        if (geteuid() == 0) run.uid = run.gid = 65534;
        program_result res = run_program(run);
        const std::string what = std::string(r.script) + " " + r.args[0];
        EXPECT_EQ(res.rc, r.rc) << what << "\n" << res.out << res.err;
        if (r.out) {
            EXPECT_EQ(res.out.rfind(r.out, 0), 0u) << what << ": " << res.out;
            EXPECT_EQ(res.err, "") << what;
        } else {
            EXPECT_NE(res.err.find(r.args[0]), std::string::npos) << what << ": " << res.err;
            EXPECT_EQ(res.out, "") << what;
        }
    }
}

}  // namespace

namespace {

// The port pair's setup tool refuses a number past its range, saying which
// and why, and stores nothing: a port number that only fits after wrapping
// around (2^32 + 5 was stored as COM5) or one past COM255, and a pair past
// the last one.
TEST(SetupTool, RefusesANumberPastItsRangeAndStoresNothing) {
    sandbox s;
    auto setupc = [&](const std::string& command) { return run_in(s, {SETUPC, command}); };
    ASSERT_EQ(setupc("install 0 PortName=COM4").rc, 0);
    struct {
        const char* command;
        const char* said;
    } rows[] = {
        {"install 0 PortName=COM4294967301",
         "setupc: COM4294967301 is not a port this tool makes: port numbers run from COM1 to COM255\n"},
        {"change CNCA0 RealPortName=COM4294967301,EmuBR=yes",
         "setupc: COM4294967301 is not a port this tool makes: port numbers run from COM1 to COM255\n"},
        {"change CNCA0 RealPortName=COM256",
         "setupc: COM256 is not a port this tool makes: port numbers run from COM1 to COM255\n"},
        {"install 4294967296 PortName=COM#", "setupc: pair \"4294967296\" is not a pair number from 0 to 15\n"},
        {"change CNCA4294967296 RealPortName=COM6", "setupc: pair \"4294967296\" is not a pair number from 0 to 15\n"},
    };
    for (auto& r : rows) {
        program_result res = setupc(r.command);
        EXPECT_EQ(res.rc, 87) << r.command;
        EXPECT_EQ(res.err, r.said) << r.command;
    }
    program_result list = setupc("list");
    EXPECT_EQ(list.rc, 0);
    EXPECT_EQ(list.out, "CNCA0 PortName=COM4\n");
}

}  // namespace

namespace {


// Without the service the tray meets no adapter: its box has the product's
// name as its title. With no session bus it runs headless without a word;
// with one the session names but nobody serves (a stale address, its socket
// left behind) it runs headless too, and says so once on standard error.
TEST(TrayStart, TheMissingAdaptersBoxHasATitleAndAStaleSessionBusIsTold) {
    sandbox s;
    std::string stale = s.root + "/stale-bus";
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", stale.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        close(fd);  // the socket stays, nobody behind it
    }
    struct {
        const char* name;
        std::string bus;
        size_t told;
    } rows[] = {
        {"no session bus", "unix:path=/nonexistent", 0},
        {"a stale session bus", "unix:path=" + stale, 1},
    };
    for (auto& r : rows) {
        program_run run;
        run.argv = {FERNLOCKTRAY};
        run.env = s.env();
        std::erase_if(run.env, [](const std::string& e) { return e.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0; });
        run.env.push_back("DBUS_SESSION_BUS_ADDRESS=" + r.bus);
        run.cwd = s.root + "/cwd";
        run.own_network = true;
        program_result res = run_program(run);
        EXPECT_EQ(res.rc, 1) << r.name << ": " << res.err;
        EXPECT_NE(res.err.find("):\nFernlock\nCould not open or install Fernlock Adapter.\n"), std::string::npos)
            << r.name << ": " << res.err;
        EXPECT_NE(res.out.find("tray: tooltip \"Fernlock"), std::string::npos) << r.name << ": " << res.out;
        EXPECT_EQ(count_of(res.err, "FernlockTray: the session bus " + r.bus +
                                        " cannot be used (it does not answer: Connection refused): running without "
                                        "an icon\n"),
                  r.told)
            << r.name << ": " << res.err;
        EXPECT_EQ(count_of(res.err, "session bus"), r.told) << r.name << ": " << res.err;
    }
}

}  // namespace
