/*
 * Tests for the process helpers: run_argv and run_process start children and return their exit
 * codes or error codes; creation flags become a session or process group on Linux; a wait that
 * runs out leaves the child to a reaper counted by plat_process_unreaped; run_capture returns
 * bounded output; open_url finds a scheme's command through registry keys. The tests share
 * process-wide state: standard input, PATH and FL_REGISTRY_ROOT are changed and restored, and the
 * unreaped count depends on earlier tests having let their children be reaped.
 */
#include "platform/process.h"
#include "platform/registry.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

// One run_argv case: the arguments, the wait in milliseconds (0 means the exit code is not
// collected), and the expected return value.
struct argv_case {
    std::vector<const char*> argv;
    uint32_t wait_ms;
    int expect;
};

// Polls every 10 ms, at most ms/10 times (2000 gives 200 polls), and stops early once no child is
// left unreaped; the final check also counts a reap that happened during the last sleep.
bool reaped_within(int ms) {
    for (int i = 0; i < ms / 10 && plat_process_unreaped() != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return plat_process_unreaped() == 0;
}

}  // namespace

TEST(ProcessHelpers, ArgvRunsEachArgumentWhole) {
    const std::string long_word(2000, 'x');
    // An argument of PLAT_ARGV_TEXT_MAX characters is expected to be refused with
    // PLAT_ERROR_BAD_LENGTH, while the 2000-character one runs.
    const std::string huge_word(PLAT_ARGV_TEXT_MAX, 'x');
    argv_case cases[] = {
        {{"true"}, PLAT_WAIT_INFINITE, 0},
        {{"false"}, PLAT_WAIT_INFINITE, 1},
        {{"false"}, 0, 0},                            // not waited for: no exit code
        {{"test", "x y", "=", "x y"}, PLAT_WAIT_INFINITE, 0},  // a blank stays inside its argument
        {{"test", "x", "=", "y"}, PLAT_WAIT_INFINITE, 1},
        {{"/bin/sh", "-c", "exit 7"}, PLAT_WAIT_INFINITE, 7},
        {{"/bin/sh", "-c", "kill -KILL $$"}, PLAT_WAIT_INFINITE, 128 + 9},  // ended by a signal
        {{"fl-no-such-program"}, PLAT_WAIT_INFINITE, 2},
        {{"true", long_word.c_str()}, PLAT_WAIT_INFINITE, 0},  // no command-line bound: a vector
        {{"true", huge_word.c_str()}, PLAT_WAIT_INFINITE, PLAT_ERROR_BAD_LENGTH},
        {{}, PLAT_WAIT_INFINITE, 2},                  // an empty command line
    };
    for (auto& c : cases) {
        // argc comes from the vector, so the empty case passes argc 0.
        EXPECT_EQ(run_argv(c.wait_ms, PLAT_CREATE_NO_WINDOW, static_cast<int>(c.argv.size()), c.argv.data()),
                  c.expect)
            << (c.argv.empty() ? "(empty)" : c.argv[0]) << " " << c.argv.size();
    }
    // argc 2 includes the null pointer, so one argument slot is null, and the call returns 87.
    const char* with_null[] = {"true", nullptr};
    EXPECT_EQ(run_argv(PLAT_WAIT_INFINITE, 0, 2, with_null), 87);
    // The case that was not waited for leaves a child that only the helper's reaper collects.
    EXPECT_TRUE(reaped_within(2000));
}

// The creation flags' Linux stand-ins: no window is no terminal (a session
// of the child's own, standard input from /dev/null); a new process group is
// a process group of its own in our session. Without flags the child shares
// our session, group and standard input (here a pipe).
TEST(ProcessHelpers, CreationFlagsGiveASessionOrAGroupOfItsOwn) {
    temp_dir dir;
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    // Standard input is swapped for the pipe's read end so that a child sharing it shows "pipe:"
    // on fd 0; the original is restored after the loop.
    int saved_in = dup(0);
    dup2(in[0], 0);
    const std::string out = dir / "ids";
    // The child's pid, process group and session, and what its input is.
    const std::string script = "echo $$ $(cut -d' ' -f5,6 /proc/$$/stat) $(readlink /proc/$$/fd/0) > " + out;
    const char* argv[] = {"/bin/sh", "-c", script.c_str()};
    struct {
        uint32_t flags;
        bool own_group, own_session, null_input;
    } rows[] = {
        {0, false, false, false},
        {PLAT_CREATE_NO_WINDOW, true, true, true},
        {PLAT_CREATE_NEW_PROCESS_GROUP, true, false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.flags);
        ASSERT_EQ(run_argv(PLAT_WAIT_INFINITE, r.flags, 3, argv), 0);
        std::ifstream f(out);
        long pid = 0, group = 0, session = 0;
        std::string input;
        // Fields 5 and 6 of /proc/<pid>/stat are the process group and the session id.
        f >> pid >> group >> session >> input;
        ASSERT_NE(pid, 0);
        // A group of its own has the child's pid as its id; otherwise the child's group id is the
        // test's group id.
        EXPECT_EQ(group, r.own_group ? pid : long(getpgrp()));
        EXPECT_EQ(session, r.own_session ? pid : long(getsid(0)));
        if (r.null_input) EXPECT_EQ(input, "/dev/null");
        else EXPECT_EQ(input.rfind("pipe:", 0), 0u) << input;
    }
    dup2(saved_in, 0);
    close(saved_in);
    close(in[0]);
    close(in[1]);
}

TEST(ProcessHelpers, FormattedLineOverTheLimitIsRefused) {
    // "true " is 5 characters, so the first line is exactly PLAT_COMMAND_MAX long and is accepted;
    // the extra 'a' makes it one over, and it is refused.
    std::string fits(PLAT_COMMAND_MAX - 5, 'a');
    EXPECT_EQ(run_process(PLAT_WAIT_INFINITE, 0, "true %s", fits.c_str()), 0);
    EXPECT_EQ(run_process(PLAT_WAIT_INFINITE, 0, "true %sa", fits.c_str()), PLAT_ERROR_BAD_LENGTH);
}

TEST(ProcessHelpers, WaitThatRunsOutLeavesChildToTheReaper) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(run_process(100, PLAT_CREATE_NO_WINDOW, "sleep 1"), PLAT_STILL_ACTIVE);
    // Returning in under 900 ms shows the helper did not wait for the one-second sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
    // Exactly one child is left, so every earlier test must have been reaped by now.
    EXPECT_EQ(plat_process_unreaped(), 1);
    EXPECT_TRUE(reaped_within(3000));
}

TEST(ProcessHelpers, CaptureIsBoundedAndNeverInterpreted) {
    struct {
        const char* command;
        int rc;
        const char* output;  // nullptr: none
    } cases[] = {
        {"echo hello", 0, "hello\n"},
        {"echo a;touch /tmp/fl-capture-injected $(id) `id`", 0,
         "a;touch /tmp/fl-capture-injected $(id) `id`\n"},
        {"true", 0, nullptr},
        {"false", 1, nullptr},
        {"fl-no-such-program", 2, nullptr},
    };
    for (auto& c : cases) {
        // Starts as a non-null sentinel so the test can show that run_capture writes nullptr when
        // there is no output; std::free(nullptr) is then harmless.
        char* out = reinterpret_cast<char*>(1);
        EXPECT_EQ(run_capture(&out, "%s", c.command), c.rc) << c.command;
        if (c.output) {
            ASSERT_NE(out, nullptr) << c.command;
            EXPECT_STREQ(out, c.output);
        } else {
            EXPECT_EQ(out, nullptr) << c.command;
        }
        std::free(out);
    }
    // The file is absent, so the metacharacters reached echo as text and were not run.
    EXPECT_NE(access("/tmp/fl-capture-injected", F_OK), 0);

    char* out = nullptr;
    EXPECT_EQ(run_capture(&out, "seq 1 200000"), 0);  // about 1.3 MB of output
    ASSERT_NE(out, nullptr);
    // The roughly 1.3 MB of output is cut to exactly PLAT_CAPTURE_MAX, and its start is kept.
    EXPECT_EQ(std::string(out).size(), PLAT_CAPTURE_MAX);
    EXPECT_EQ(std::string(out).substr(0, 4), "1\n2\n");
    std::free(out);
}

TEST(ProcessHelpers, UrlNeedsAScheme) {
    EXPECT_EQ(open_url("mailto"), 87);
    EXPECT_EQ(open_url(":nothing"), 87);
    EXPECT_EQ(sys_platform_code(), 119);
}

namespace {

// A handler program that writes its arguments, one a line, to <dir>/<tag>.out.
std::string recorder(const temp_dir& dir, const std::string& name, const std::string& tag_name) {
    std::string path = dir / name, tag = tag_name + ".out";
    // The script writes to a .part file and renames it, so recorded() never reads a half-written
    // file.
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << (dir / tag)
                        << ".part'\nmv '" << (dir / tag) << ".part' '" << (dir / tag) << "'\n";
    chmod(path.c_str(), 0755);
    return path;
}

void set_text(int hive, const std::string& path, const char* name, const std::string& text) {
    plat_reg_key* key = nullptr;
    ASSERT_EQ(plat_reg_open(hive, path, PLAT_REG_WRITE | PLAT_REG_CREATE, &key), 0);
    std::vector<uint8_t> utf16;
    // Widens each byte to UTF-16LE with a zero high byte, which is correct only for ASCII; the two
    // final zero bytes terminate the string.
    for (char c : text) utf16.push_back(uint8_t(c)), utf16.push_back(0);
    utf16.push_back(0), utf16.push_back(0);
    EXPECT_EQ(plat_reg_set(key, name, PLAT_REG_SZ, utf16.data(), uint32_t(utf16.size())), 0);
    plat_reg_close(key);
}

// What a recorder wrote, once it has (the start is not waited for).
std::string recorded(const temp_dir& dir, const std::string& tag) {
    // Waits up to 500 × 10 ms = 5 s for the handler, which runs without being waited for.
    for (int i = 0; i < 500; i++) {
        std::ifstream f(dir / (tag + ".out"));
        if (f) {
            std::stringstream ss;
            ss << f.rdbuf();
            return ss.str();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "<nothing>";
}

}  // namespace

// The registered command of the scheme (the user's choice first), with the
// URL as one argument in place of %1; anything else goes to xdg-open.
TEST(ProcessHelpers, UrlGoesToTheRegisteredHandler) {
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    // Registry reads and writes go to the temporary directory.
    setenv("FL_REGISTRY_ROOT", (dir / "reg").c_str(), 1);
    std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    recorder(dir, "xdg-open", "fallback");
    // The directory comes first on PATH, so the recording xdg-open is the fallback that gets
    // found.
    setenv("PATH", (dir.path + ":" + old_path).c_str(), 1);
    std::string quoted = recorder(dir, "quoted", "quoted");
    std::string plain = recorder(dir, "plain", "plain");
    std::string chosen = recorder(dir, "chosen", "chosen");
    set_text(PLAT_HKCR, "flq\\shell\\open\\command", "", "\"" + quoted + "\" --open \"%1\"");
    set_text(PLAT_HKCR, "flp\\shell\\open\\command", "", plain + " --new");
    // The fl2 case expects the fallback, so a command that also uses %2 is passed over.
    set_text(PLAT_HKCR, "fl2\\shell\\open\\command", "", quoted + " %1 %2");  // not used
    set_text(PLAT_HKCR, "flu\\shell\\open\\command", "", quoted + " %1");
    // The user's choice for flu names a ProgId whose command takes priority over flu's own
    // registration.
    set_text(PLAT_HKCU, "Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\flu\\UserChoice",
             "Progid", "FlTest.Chosen");
    set_text(PLAT_HKCR, "FlTest.Chosen\\shell\\open\\command", "", chosen + " \"%1\"");

    const struct {
        const char* url;
        const char* tag;
        std::string args;
    } cases[] = {
        {"flq:a b&c|\"d\";$(x)", "quoted", "--open\nflq:a b&c|\"d\";$(x)\n"},
        {"flp://host/x y", "plain", "--new\nflp://host/x y\n"},
        {"flu:pick", "chosen", "flu:pick\n"},
        {"fl2:two", "fallback", "fl2:two\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(open_url(c.url), 0) << c.url;
        EXPECT_EQ(recorded(dir, c.tag), c.args) << c.url;
        // Removing the output lets a later case with the same tag wait for a fresh write.
        unlink((dir / (std::string(c.tag) + ".out")).c_str());
    }
    // No registration at all: the desktop's opener.
    EXPECT_EQ(open_url("x:"), 0);
    EXPECT_EQ(recorded(dir, "fallback"), "x:\n");
    // A URL of 1104 characters is refused before any handler is started.
    EXPECT_EQ(open_url(("flq:" + std::string(1100, 'u')).c_str()), PLAT_ERROR_BAD_LENGTH);
    setenv("PATH", old_path.c_str(), 1);
    unsetenv("FL_REGISTRY_ROOT");
}
