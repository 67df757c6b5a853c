// The viewer launcher: template expansion (with the portal's Windows command
// templates as they are), and starts of stand-in viewers on PATH that record
// their argument vector.
#include "webconsole/viewer.h"

#include "core/log.h"
#include "core/port.h"
#include "platform/process.h"
#include "webconsole/wss_local.h"
#include "tests/support/ram_log.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

// One expansion case: the template, the request, whether expansion succeeds, and the text expected
// when it does.
struct expand_case {
    const char* templ;
    viewer_request req;
    bool ok;
    const char* text;
};

TEST(ViewerExpand, VariablesGroupsAndFaults) {
    // full sets every field (proto, host, port, real host, real port, user, password, path); bare
    // sets only the proto, the host and an empty port.
    const viewer_request full = {"ssh", "10.0.0.5", "22", "192.168.1.9", "2222", "ann", "pw", "/share"};
    const viewer_request bare = {"rdp", "10.0.0.5", "", nullptr, nullptr, nullptr, nullptr, nullptr};
    // A {...} group is dropped when a variable inside it is empty or null, so bare loses the port,
    // user and password groups; %% gives a single percent sign, an unknown %name% stays as
    // written, %path% loses its leading slash, and a lone % or an unbalanced brace fails.
    const expand_case cases[] = {
        {"%host%{:%port%}", bare, true, "10.0.0.5"},
        {"%host%{:%port%}", full, true, "10.0.0.5:22"},
        {"cmd /c start \"\" \"%exe%\" -ssh \"{%user%@}%host%\" {-pw \"%pass%\"} -P %port%", full, true,
         "cmd /c start \"\" \"/x/putty\" -ssh \"ann@10.0.0.5\" -pw \"pw\" -P 22"},
        {"cmd /c start \"\" \"%exe%\" -ssh \"{%user%@}%host%\" {-pw \"%pass%\"} -P %port%", bare, true,
         "cmd /c start \"\" \"/x/putty\" -ssh \"10.0.0.5\" -P"},
        {"%real_host%:%real_port% %path% %proto%", full, true, "192.168.1.9:2222 share ssh"},
        {"%url% %url_nc%", full, true, "ssh://ann:pw@10.0.0.5:22/share ssh://10.0.0.5:22/share"},
        {"100%% %nosuch% %username%", full, true, "100% %nosuch% ann"},
        {"50% off", full, false, ""},
        {"x}", full, false, ""},
        {"{x", full, false, ""},
    };
    for (const expand_case& c : cases) {
        viewer_expansion e;
        // The second argument is the program path that fills %exe%.
        EXPECT_EQ(viewer_expand(c.templ, "/x/putty", c.req, &e), c.ok) << c.templ;
        if (c.ok) {
            EXPECT_EQ(e.text, c.text) << c.templ;
        }
    }
    viewer_expansion e;
    // Groups nest ten deep, not eleven.
    for (int depth : {10, 11}) {
        std::string t = std::string(size_t(depth), '{') + "%host%" + std::string(size_t(depth), '}');
        EXPECT_EQ(viewer_expand(t.c_str(), "", full, &e), depth == 10) << depth;
    }
    // password_at and password_len locate the expanded password inside the text, so a caller can
    // mask it before logging.
    ASSERT_TRUE(viewer_expand("-pw %pass% x", "", full, &e));
    EXPECT_EQ(e.text.substr(e.password_at, e.password_len), "pw");
    // A 1901-character template is longer than the expansion accepts and fails.
    EXPECT_FALSE(viewer_expand(std::string(1901, 'a').c_str(), "", full, &e));
}

// Creates a per-process temporary directory, puts scripts named after each viewer first on PATH,
// and in TearDown restores PATH and removes the directory.
struct ViewerLaunch : ::testing::Test {
    // The process id in the name keeps test runs that happen at the same time apart.
    fs::path dir = fs::temp_directory_path() / ("flviewer." + std::to_string(getpid()));
    std::string old_path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    void SetUp() override {
        fs::create_directories(dir / "bin");
        for (const char* name : {"xfreerdp", "vncviewer", "putty", "xdg-open"}) {
            fs::path p = dir / "bin" / name;
            // Records its standard input, then its argument vector.
            std::ofstream(p) << "#!/bin/sh\ncat > \"" + (dir / name).string() + ".in\"\n"
                                "for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                    (dir / name).string() + ".tmp\"\nmv \"" + (dir / name).string() + ".tmp\" \"" +
                                    (dir / name).string() + "\"\n";
            // Without execute permission the launcher could not start the script.
            fs::permissions(p, fs::perms::owner_all);
        }
        setenv("PATH", ((dir / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", old_path.c_str(), 1);
        fs::remove_all(dir);
    }
    // The argument vector a stand-in recorded, one entry a line.
    std::string recorded(const char* name) {
        // Polls up to 200 times 20 ms (4 s): the script runs as its own process, so its record can
        // appear after launch has returned.
        for (int i = 0; i < 200 && !fs::exists(dir / name); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ifstream f(dir / name);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // Finds the service's entry through viewer_find, returns -1 when there is none, else whatever
    // viewer_launch returns.
    int launch(const char* service, const viewer_request& req) {
        std::string program, text;
        const viewer_def* row = viewer_find(service, &program, true);
        if (!row) return -1;
        return viewer_launch(row, program, req, &text);
    }
};


// A run logs what it starts as given (the caller masks the password), then
// a waited exit code or a start failure.
TEST(ViewerRun, ResultsAndTheirLogLines) {
    ramlog_init(nullptr, 0);
    struct run_case {
        uint32_t wait_ms;
        std::vector<std::string> words;
        bool fails;
        const char* line;
    } cases[] = {
        {PLAT_WAIT_INFINITE, {"/bin/sh", "-c", "exit 3"}, true, "NP exited with error 3"},
        {PLAT_WAIT_INFINITE, {"/bin/sh", "-c", "exit 0"}, false, nullptr},
        {0, {"/bin/sh", "-c", "exit 3"}, false, nullptr},
        {0, {"/nonexistent/viewer"}, true, "NP failed with error "},
    };
    for (const run_case& c : cases) {
        ramlog_clear_all();
        // The given "shown ****" text is what gets logged, never the words themselves.
        int rc = viewer_run(c.wait_ms, PLAT_CREATE_NO_WINDOW, c.words, "shown ****", nullptr);
        EXPECT_EQ(rc != 0, c.fails) << c.words.back();
        // Only a waited run returns the exit code: 3 from "exit 3", 0 otherwise; with wait 0 the
        // exit is not seen, so "exit 3" counts as success.
        if (c.wait_ms) {
            EXPECT_EQ(rc, c.fails ? 3 : 0);
        }
        std::vector<std::string> lines = ram_log_texts();
        // Every run logs its Exec line; a failing run adds exactly one result line.
        ASSERT_EQ(lines.size(), c.line ? 2u : 1u) << c.words.back();
        EXPECT_EQ(lines[0], "NP Exec: shown ****");
        if (c.line) {
            EXPECT_EQ(lines[1].rfind(c.line, 0), 0u) << lines[1];
        }
    }
}

TEST_F(ViewerLaunch, EachViewerGetsItsArgv) {
    // The recorded first argument is the full path found on PATH, hence the bin prefix on each
    // expected vector.
    const std::string bin = (dir / "bin").string() + "/";
    struct row {
        const char* service;
        viewer_request req;
        const char* program;
        std::string argv;
    } rows[] = {
        {"rdp", {"rdp", "127.0.0.1", "40001", nullptr, nullptr, "ann", "secret", nullptr}, "xfreerdp",
         bin + "xfreerdp\n/v:127.0.0.1:40001\n/u:ann\n/from-stdin:force\n"},
        {"rdp", {"rdp", "127.0.0.1", "40002", nullptr, nullptr, nullptr, nullptr, nullptr}, "xfreerdp",
         bin + "xfreerdp\n/v:127.0.0.1:40002\n"},
        {"vnc", {"vnc", "127.0.0.1", "5901", nullptr, nullptr, nullptr, nullptr, nullptr}, "vncviewer",
         bin + "vncviewer\n127.0.0.1::5901\n"},
        {"ssh", {"ssh", "10.1.2.3", "22", nullptr, nullptr, "root", nullptr, nullptr}, "putty",
         bin + "putty\n-ssh\nroot@10.1.2.3\n-P\n22\n"},
        {"folder", {"folder", "fileserver", "", nullptr, nullptr, nullptr, nullptr, "/public/docs"}, "xdg-open",
         bin + "xdg-open\nsmb://fileserver/public/docs\n"},
    };
    for (const row& r : rows) {
        ASSERT_EQ(launch(r.service, r.req), 0) << r.service;
        EXPECT_EQ(recorded(r.program), r.argv) << r.service;
        // Removing the record makes the next row's wait see only a fresh one.
        fs::remove(dir / r.program);
    }
    std::string program;
    // A service with no viewer entry, such as "HTTP", gives null.
    EXPECT_EQ(viewer_find("HTTP", &program, true), nullptr);
}

// Remote-desktop credentials reach the viewer on its standard input only:
// never in its arguments, never in a file of ours.
TEST_F(ViewerLaunch, RemoteDesktopPasswordOnlyOnStandardInput) {
    fs::path tmp = dir / "tmp";
    fs::create_directories(tmp);
    // TMPDIR points inside the test directory, so any temporary file the launcher writes falls
    // under the scan below.
    setenv("TMPDIR", tmp.c_str(), 1);
    // Quotes, $( ) and double quotes would change meaning if the password passed through a shell.
    const char* password = "s3cr'et $(x) \"y\"";
    ASSERT_EQ(launch("rdp", {"rdp", "127.0.0.1", "40003", nullptr, nullptr, "ann", password, nullptr}), 0);
    std::string argv = recorded("xfreerdp");
    unsetenv("TMPDIR");
    EXPECT_EQ(argv, (dir / "bin").string() + "/xfreerdp\n/v:127.0.0.1:40003\n/u:ann\n/from-stdin:force\n");
    std::ifstream in(dir / "xfreerdp.in");
    std::stringstream got;
    got << in.rdbuf();
    // The standard input holds an empty line and then the password line, each ended by a newline.
    EXPECT_EQ(got.str(), std::string("\n") + password + "\n");
    // Nothing else holds it: every file but the stand-in's own record of its input.
    for (const auto& f : fs::recursive_directory_iterator(dir)) {
        // Only the script's own record of its standard input may contain the password.
        if (!f.is_regular_file() || f.path() == dir / "xfreerdp.in") continue;
        std::ifstream file(f.path());
        std::stringstream text;
        text << file.rdbuf();
        EXPECT_EQ(text.str().find("s3cr'et"), std::string::npos) << f.path();
    }
    // A line end would end the password early: refused before any start.
    fs::remove(dir / "xfreerdp");
    // A newline in the password gives VIEWER_REFUSED.
    EXPECT_EQ(launch("rdp", {"rdp", "127.0.0.1", "40003", nullptr, nullptr, "ann", "a\nb", nullptr}), VIEWER_REFUSED);
}

// A VNC password reaches the viewer in a password file of mode 0600 that is
// gone after five seconds; never in its arguments.
TEST_F(ViewerLaunch, VncPasswordOnlyInAShortLivedFile) {
    // The config directory is the test directory, so the password file must appear under it with
    // the "viewer-" prefix.
    path_set_config_dir(dir.c_str(), ".", 0);
    // The stand-in also records the password file's mode and bytes.
    fs::path p = dir / "bin" / "vncviewer";
    // The script reads the password file from its second argument, the one after -passwd, while
    // the file still exists.
    std::ofstream(p) << "#!/bin/sh\nf=\"$2\"\nstat -c %a \"$f\" > \"" + (dir / "vnc.mode").string() +
                            "\"\nod -An -tx1 \"$f\" | tr -d ' \\n' > \"" + (dir / "vnc.bytes").string() +
                            "\"\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                            (dir / "vnc.tmp").string() + "\"\nmv \"" + (dir / "vnc.tmp").string() + "\" \"" +
                            (dir / "vncviewer").string() + "\"\n";
    fs::permissions(p, fs::perms::owner_all);
    ASSERT_EQ(launch("vnc", {"vnc", "127.0.0.1", "5901", nullptr, nullptr, nullptr, "password", nullptr}), 0);
    std::string argv = recorded("vncviewer");
    std::istringstream lines(argv);
    std::string program, option, file;
    std::getline(lines, program);
    std::getline(lines, option);
    std::getline(lines, file);
    EXPECT_EQ(option, "-passwd");
    EXPECT_EQ(file.rfind(dir.string() + "/viewer-", 0), 0u) << file;
    // The password text appears nowhere in the argument vector.
    EXPECT_EQ(argv.find("password"), std::string::npos) << argv;
    auto slurp = [](const fs::path& f) {
        std::ifstream in(f);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    // Mode 600: only the owner may read or write the password file.
    EXPECT_EQ(slurp(dir / "vnc.mode"), "600\n");
    // The VNC file form of "password", as vncpasswd writes it.
    EXPECT_EQ(slurp(dir / "vnc.bytes"), "dbd83cfd727a1458");
    // Waits up to 100 times 100 ms (10 s) for the launcher to delete the file.
    for (int i = 0; i < 100 && fs::exists(file); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(file));
    path_set_config_dir(nullptr, ".", 0);
}

TEST_F(ViewerLaunch, RefusedNamesNeverReachAProcess) {
    // A host starting with '-', shell metacharacters, an embedded space, a user "-l" or "$(id)", a
    // port with extra words, a port above 65535 and an empty host are each refused.
    const viewer_request bad[] = {
        {"ssh", "-oProxyCommand=touch", "22", nullptr, nullptr, nullptr, nullptr, nullptr},
        {"ssh", "10.0.0.1;reboot", "22", nullptr, nullptr, nullptr, nullptr, nullptr},
        {"ssh", "10.0.0.1 -P", "22", nullptr, nullptr, nullptr, nullptr, nullptr},
        {"ssh", "10.0.0.1", "22", nullptr, nullptr, "-l", nullptr, nullptr},
        {"ssh", "10.0.0.1", "22", nullptr, nullptr, "$(id)", nullptr, nullptr},
        {"ssh", "10.0.0.1", "22 -x", nullptr, nullptr, nullptr, nullptr, nullptr},
        {"ssh", "10.0.0.1", "70000", nullptr, nullptr, nullptr, nullptr, nullptr},
        {"ssh", "", "22", nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    for (const viewer_request& r : bad) EXPECT_EQ(launch("ssh", r), VIEWER_REFUSED) << r.host << " " << r.port;
    // Gives any process started despite the refusal 300 ms to leave its record before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(dir / "putty"));
}

TEST_F(ViewerLaunch, ListNamesOnlyViewersFound) {
    std::string lines;
    // The callback gets the user pointer and one line per viewer found, in the form
    // "J@;service\tid\tlabel".
    viewer_list_send([](void* u, const char* line) { *static_cast<std::string*>(u) += std::string(line) + "\n"; },
                     &lines);
    EXPECT_NE(lines.find("J@;rdp\trdp\tRemote Desktop\n"), std::string::npos);
    EXPECT_NE(lines.find("J@;vnc\ttvnc\tTigerVNC\n"), std::string::npos);
    EXPECT_NE(lines.find("J@;telnet\ttelnet\tTelnet (PuTTY)\n"), std::string::npos);
    // Only viewers whose program is found are listed, so no line mentions xssh.
    EXPECT_EQ(lines.find("xssh"), std::string::npos);
}

TEST_F(ViewerLaunch, SessionHooksReachTheLauncher) {
    // Installs the launcher's functions into the global wss_hooks the session layer calls.
    viewer_install_hooks();
    wss_viewer v;
    ASSERT_TRUE(wss_hooks.viewer_find("vnc", true, &v));
    EXPECT_EQ(v.program, (dir / "bin" / "vncviewer").string());
    // The session layer's request type has nine fields, one more than viewer_request.
    const wss_viewer_request req{"vnc", "127.0.0.1", "5902", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    std::string text;
    ASSERT_EQ(wss_hooks.viewer_launch(v, req, &text), 0);
    EXPECT_EQ(recorded("vncviewer"), (dir / "bin").string() + "/vncviewer\n127.0.0.1::5902\n");
    const wss_viewer_request bad{"vnc", "-via", "5902", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    // A host starting with '-' is refused through the hook as it is by a direct launch.
    EXPECT_EQ(wss_hooks.viewer_launch(v, bad, &text), VIEWER_REFUSED);
    std::vector<std::string> lines;
    wss_hooks.viewer_list(&lines);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "J@;vnc\ttvnc\tTigerVNC"), lines.end());
    // Clears the global hooks so later tests do not call into this launcher.
    wss_hooks = {};
}

}  // namespace
