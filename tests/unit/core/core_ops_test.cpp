/*
 * Exercises the core's command-line parser, its entry table and operation slots, signal handling,
 * debug level, status stack and uptime. Option tests use a fixture of their own that moves into a
 * temporary current folder and points FL_DATA_DIR at a data subfolder, so the model file the
 * parser reads can be written and removed for each case. Operation tests run on CoreEnv, call
 * through the table that core_entry(nullptr) returns, and read results back from the RAM log via
 * ramlog_lines and from the device record.
 */
#include "tests/unit/core/core_env.h"
#include "core/loop.h"
#include "core/waitset.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

struct parsed {
    int result;
    core_options o;
};

// Builds a null-terminated argv with a fixed program name at index 0, so the given arguments start
// at index 1. A lone option therefore yields a result of 2, the index just past it.
parsed parse(std::vector<const char*> args) {
    std::vector<char*> argv{const_cast<char*>("fernlock-core")};
    for (auto a : args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    parsed p{};
    p.result = core_parse_options(&p.o, argv.data());
    return p;
}

class Options : public ::testing::Test {
protected:
    temp_dir dir;
    std::string old_cwd;
    void SetUp() override {
        char buf[4096];
        // The previous folder is restored in TearDown, so later tests are unaffected by the chdir.
        old_cwd = getcwd(buf, sizeof buf);
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        setenv("FL_DATA_DIR", (dir / "data").c_str(), 1);  // "WBE.oem" is read from there
        // The data folder must exist before ModelNumberFromFile writes WBE.oem into it.
        mkdir((dir / "data").c_str(), 0700);
    }
    void TearDown() override {
        unsetenv("FL_DATA_DIR");
        ASSERT_EQ(chdir(old_cwd.c_str()), 0);
    }
};

TEST_F(Options, DebugLevels) {
    // Each row gives one argument with the level and console echo expected. For example, -DD7
    // keeps 7 and sets echo to 100, -D150 ends at level 50 with echo 100, and -Dx, with no digits,
    // gives level 1.
    struct { const char* arg; int level; int console; } cases[] = {
        {"-D", 1, 0}, {"-D7", 7, 0}, {"-DD7", 7, 100}, {"-DD", 1, 100}, {"-D150", 50, 100}, {"-D100", 0, 0},
        {"-D99999999999999", 0, 100}, {"-Dx", 1, 0},
    };
    for (auto& c : cases) {
        parsed p = parse({c.arg});
        EXPECT_EQ(p.result, 2) << c.arg;
        EXPECT_EQ(p.o.debug_level, c.level) << c.arg;
        EXPECT_EQ(p.o.console, c.console) << c.arg;
    }
}

TEST_F(Options, RamLogSizes) {
    // The number after -L is taken in units of 1024 bytes, so 64 gives 65536. -L alone leaves -1.
    // A doubled L leaves option_flags at 0 instead of 1.
    struct { const char* arg; int size; uint32_t flags; } cases[] = {
        {"-L", -1, 1}, {"-LL", -1, 0}, {"-L0", 0, 1}, {"-L64", 65536, 1}, {"-LL64", 65536, 0},
        {"-L99999999999", 1048576 * 1024, 1},  // capped, never negative
    };
    for (auto& c : cases) {
        parsed p = parse({c.arg});
        EXPECT_EQ(p.o.ramlog_size, c.size) << c.arg;
        EXPECT_EQ(p.o.option_flags, c.flags) << c.arg;
    }
}

TEST_F(Options, FoldersAndValues) {
    // With the program name at index 0, "COMport=7" sits at index 8, which is the expected result.
    // -K keeps its letter in key_text, and -qa sets run mode 3.
    parsed p = parse({"-C", "/cfg", "-S/st", "-ffile", "-Kkey", "-M12", "-qa", "COMport=7", "-D"});
    EXPECT_EQ(p.result, 8);  // the first argument that is no option
    EXPECT_STREQ(p.o.config_dir, "/cfg");
    EXPECT_STREQ(p.o.status_dir, "/st");
    EXPECT_STREQ(p.o.file, "file");
    EXPECT_STREQ(p.o.key_text, "Kkey");
    EXPECT_EQ(p.o.model_number, 12);
    EXPECT_EQ(p.o.run_mode, 3);
    EXPECT_EQ(p.o.debug_level, 0);  // "-D" after the first non-option is no option
    // Each help spelling wins even after an earlier -D, as --version does below.
    for (const char* help : {"-h", "-H", "-?", "--help"}) EXPECT_EQ(parse({"-D", help}).result, CORE_OPTIONS_HELP) << help;
    EXPECT_EQ(parse({"-D", "--version"}).result, CORE_OPTIONS_VERSION);
    EXPECT_EQ(parse({"-qp"}).o.run_mode, 2);
    EXPECT_EQ(parse({"-q"}).o.run_mode, 1);
    // "--" at index 2 ends the options, so the result 3 points at "-z".
    EXPECT_EQ(parse({"-D", "--", "-z"}).result, 3);  // "--" ends the options
    EXPECT_EQ(parse({"-M"}).o.model_number, 0);
    EXPECT_EQ(parse({"-Q", "-B", "-v"}).o.quiet, 1);
}

// A usage error is named on stderr, with the way to the help.
TEST_F(Options, UsageErrorsNameTheOption) {
    // Each case gives arguments and the exact text expected on stderr. A valid option before the
    // bad one, as -q or -D7, does not change the message.
    struct { std::vector<const char*> args; const char* said; } cases[] = {
        {{"-q", "-C"}, "missing folder after -C"}, {{"-S"}, "missing folder after -S"},
        {{"-D7", "-f"}, "missing file name after -f"}, {{"-z"}, "unknown option -z"},
        {{"-qa", "--x"}, "unknown option --x"}, {{"-"}, "unknown option -"},
    };
    for (auto& c : cases) {
        // A fresh capture per case, so each message is compared on its own.
        fd_capture err(2);
        EXPECT_EQ(parse(c.args).result, CORE_OPTIONS_BAD) << c.said;
        EXPECT_EQ(err.finish(), std::string("fernlock-core: ") + c.said + "\nTry 'fernlock-core -h' for the options.\n");
    }
    fd_capture out(1);
    // The program is passed with folders in front, and the usage line is expected to start with
    // the bare name.
    core_print_usage(stdout, "/some/where/fernlock-core");
    EXPECT_EQ(out.finish().rfind("usage: fernlock-core [options]", 0), 0u);
}

TEST_F(Options, ResetRequests) {
    // Only the exact spelling -RESET sets factory_reset. Any other argument starting with -R sets
    // reset_request instead.
    EXPECT_EQ(parse({"-RESET"}).o.factory_reset, 1);
    for (const char* arg : {"-R", "-RX", "-RESETX", "-RRESET"}) {
        parsed p = parse({arg});
        EXPECT_EQ(p.o.factory_reset, 0) << arg;
        EXPECT_EQ(p.o.reset_request, 1) << arg;
    }
}

TEST_F(Options, ModelNumberFromFile) {
    EXPECT_EQ(parse({}).o.model_number, 0);
    // A leading number is taken and trailing text ignored ("7x" gives 7). A negative, non-numeric
    // or empty file gives 0.
    struct { const char* text; int model; } cases[] = {{"42\nrest", 42}, {"-5\n", 0}, {"abc", 0}, {"", 0}, {"7x", 7}};
    for (auto& c : cases) {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // parse reads it.
        std::ofstream(dir / "data/WBE.oem") << c.text;
        EXPECT_EQ(parse({}).o.model_number, c.model) << c.text;
    }
    // The file still holds "7x" here, yet -M3 gives 3: the option takes precedence over the file.
    EXPECT_EQ(parse({"-M3"}).o.model_number, 3);
    // One in the current folder is not the programs' data.
    std::ofstream("WBE.oem") << "99\n";
    // With only the copy in the current folder left, the model falls back to 0.
    std::remove((dir / "data/WBE.oem").c_str());
    EXPECT_EQ(parse({}).o.model_number, 0);
}

using CoreOps = CoreEnv;

TEST_F(CoreOps, SetDebugLevel) {
    // The call returns the previous level: the second call returns the 7 set by the first. A level
    // of 150 ends as 50 with echo 100, matching -D150.
    EXPECT_EQ(core_set_debug_level(7, 0), 0);
    EXPECT_EQ(log_console_echo, 0);
    EXPECT_EQ(core_set_debug_level(150, 0), 7);
    EXPECT_EQ(log_debug_level, 50);
    EXPECT_EQ(log_console_echo, 100);
    core_set_debug_level(3, 1);
    EXPECT_EQ(log_console_echo, 100);
    // The calling thread's loop traces its waits above level 15 only.
    EXPECT_FALSE(ios_trace());
    // 16 is the first level that turns tracing on, and going back to 0 turns it off.
    core_set_debug_level(16, 0);
    EXPECT_TRUE(ios_trace());
    core_set_debug_level(0, 0);
    EXPECT_FALSE(ios_trace());
}

TEST_F(CoreOps, EntryFillsDefaults) {
    device_record r{};
    r.store.serial_file_state = 1;
    // A null record only returns the table. core_record() still names the fixture's record
    // afterwards.
    EXPECT_EQ(core_entry(nullptr)->version, std::string("1.0"));
    EXPECT_EQ(core_record(), &rec);  // no record: nothing changes
    // A record without a vendor id gets default ids, has serial_file_state reset and leaves a line
    // in the RAM log. The fixture's record, prepared by the host initialisers in SetUp, gets a
    // different login type.
    core_entry(&r);
    EXPECT_EQ(r.vendor.oem_vendor_id, 0x9001);
    EXPECT_EQ(r.vendor.login_oem_id, 0x9001);
    EXPECT_EQ(r.vendor.login_type_id, 229);
    EXPECT_EQ(r.store.serial_file_state, 0);
    EXPECT_EQ(ramlog_lines().back().text, "OEM VENDOR ID NOT SPECIFIED");
    // Puts the fixture's record back as the current one, so TearDown releases the record it set
    // up.
    core_entry(&rec);
    EXPECT_EQ(rec.vendor.login_oem_id, 0x9001);
    EXPECT_EQ(rec.vendor.login_type_id, 241);
}

TEST_F(CoreOps, SignalsAndTheDefaultRun) {
    core_signal(3);
    core_signal(9);
    EXPECT_EQ(core_hooks_signals(), 1u << 26);
    // All bits are cleared first, so the 1 read below can only come from core_signal(-1).
    core_config_changed_clear(~0u);
    core_signal(-1);
    EXPECT_EQ(core_config_changed(), 1u);
    int rc = -1;
    // core_run blocks in its own thread until core_on_signal(15) stops it. join waits for the
    // return code before it is checked.
    std::thread runner([&] { rc = core_run(); });
    core_on_signal(15);
    runner.join();
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(core_hooks_signals() & (1u << 15));
    EXPECT_EQ(core_stop_flag(), 1);
    int code = 0, arg = 0;
    const char* text = nullptr;
    rec.status.get(&code, &arg, &text);
    EXPECT_EQ(code, 3);
    EXPECT_EQ(arg, 22);
}

// Slots 7 and 8: a socket attached to the calling thread's loop is read
// through the given callback pair; detaching unregisters it and closes it.
TEST_F(CoreOps, AttachAndDetachSlots) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    struct seen {
        int calls = 0;
        int socket = -1;
    } got;
    const core_ops* ops = core_entry(nullptr);
    // The callback reads the pending byte so the socket is not reported readable again. It reaches
    // its counters through the user pointer, since the lambda captures nothing.
    void* rec = ops->ios_attach(sv[0], [](void* user, int s) {
        auto* g = static_cast<seen*>(user);
        g->calls++;
        g->socket = s;
        char c;
        (void)!read(s, &c, 1);
    }, &got);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(static_cast<ios_sock*>(rec)->type, IOS_READER);
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    // Polls up to 20 times, stopping as soon as the callback has run once.
    for (int i = 0; i < 20 && !got.calls; i++) ios_poll(100000, nullptr);
    EXPECT_EQ(got.calls, 1);
    EXPECT_EQ(got.socket, sv[0]);
    ops->ios_detach(rec);
    // F_GETFD fails on a closed descriptor, which shows that detach closed sv[0].
    EXPECT_EQ(fcntl(sv[0], F_GETFD), -1);  // closed with its record
    // MSG_NOSIGNAL turns the broken connection into a -1 return instead of a SIGPIPE.
    ASSERT_EQ(send(sv[1], "y", 1, MSG_NOSIGNAL), -1);  // the peer sees it gone
    // One more poll shows the detached socket no longer reaches the callback.
    ios_poll(10000, nullptr);
    EXPECT_EQ(got.calls, 1);
    close(sv[1]);
}

TEST_F(CoreOps, ResetSlotResetsTheConfiguration) {
    // The configuration is initialised before conf_set so the reset has a value to clear.
    core_init(nullptr);
    conf_set(CONF_COMPORT, "7");
    core_entry(nullptr)->reset(0);
    EXPECT_STREQ(conf_get(CONF_COMPORT), "");
    EXPECT_EQ(ramlog_lines().back().text, "Reset of configuration");
}

TEST_F(CoreOps, InitPointsLanguagesAtTheirItems) {
    core_init(nullptr);
    EXPECT_STREQ(rec.tray_lang, "en");
    EXPECT_EQ(rec.status_lang, conf_get(CONF_STATLANG));
}

TEST_F(CoreOps, StartCreatesIdentitiesAndLogsTheBanner) {
    host_platform_init(&rec);
    rec.vendor.version_text = CORE_VERSION_TEXT;
    core_init(nullptr);
    ASSERT_EQ(core_start(), 0);
    // The created serial is 17 characters long and is the same string core_serial returns.
    EXPECT_EQ(std::string(conf_get(CONF_SERIAL)).size(), 17u);
    EXPECT_STREQ(core_serial(), conf_get(CONF_SERIAL));
    auto lines = ramlog_lines();
    EXPECT_EQ(lines[0].text.rfind("Fernlock v. 8.4.0.18513 - Linux ", 0), 0u) << lines[0].text;
}

TEST_F(CoreOps, RebootIsRefusedWhenInhibited) {
    // A non-null inhibit text blocks the reboot and is quoted in the log. With null, the countdown
    // line is logged and then the failure, one after the other.
    rec.upgrade.reboot_inhibit = "busy";
    core_entry(nullptr)->reboot(1);
    EXPECT_EQ(ramlog_lines().back().text, "Reboot inhibited: busy");
    rec.upgrade.reboot_inhibit = nullptr;
    core_entry(nullptr)->reboot(1);
    auto lines = ramlog_lines();
    EXPECT_EQ(lines[lines.size() - 2].text, "Restarting in 5 seconds...");
    EXPECT_EQ(lines.back().text, "Restarting failed.");
}

TEST_F(CoreOps, StatusPushAndPop) {
    status_ops& s = rec.status;
    // What an earlier run left is gone once the operations are installed.
    s.push(7, 22, "old");
    s.push(8, 23, "older");
    host_status_ops_init(&rec);
    s.push(5, 17, "A");
    s.push(6, 18, "B");
    s.pop();
    int code, arg;
    const char* text;
    s.get(&code, &arg, &text);
    EXPECT_EQ(code, 5);
    EXPECT_EQ(arg, 17);
    EXPECT_STREQ(text, "A");
    // Popping the only entry left keeps it: get still returns A.
    s.pop();
    s.get(&code, &arg, &text);
    EXPECT_EQ(code, 5);
    EXPECT_STREQ(text, "A");
}

TEST_F(CoreOps, Uptime) {
    unsigned long first = core_uptime();
    // Uptime is at least 1 even right after start, and never goes down between calls.
    EXPECT_GE(first, 1u);
    EXPECT_GE(core_uptime(), first);
}

TEST(CoreFolders, ExeDirectory) {
    char out[4096];
    exe_directory("ignored", out, sizeof out);
    // find returns the first match, so "/tests" must occur only as the last six characters.
    EXPECT_EQ(std::string(out).find("/tests"), std::string(out).size() - 6) << out;
}

}  // namespace
