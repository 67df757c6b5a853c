// The upgrade receiver end to end through the host's operations: packages
// from make_package.py, the files and the script they leave in a temporary
// install folder, and the log line of every kind of damage. The platform's
// script starter is replaced, so nothing is run.
#include "core/upgrade.h"
#include "platform/power.h"
#include "serverlink/zid.h"
#include "tests/unit/core/core_env.h"
#include "tests/unit/core/folder_files.h"

#include <filesystem>
#include <fstream>

namespace {

// Each command line the upgrade code hands to the platform's script starter, in order; reset per
// delivery so one test row's starts don't leak into the next.
std::vector<std::string> g_started;
// Versions passed to the commit, recorded by record_commit before the host's own commit runs.
std::vector<std::string> g_versions;
// The host's commit, kept so record_commit can delegate to it after wrapping it in rec.upgrade.
int (*g_host_commit)(void*, const char*) = nullptr;
upgrade_ops g_host;  // the host's own operations
// What record_start reports to the caller; a nonzero value makes the script start fail, as the
// "commit failed" row checks with 2.
int g_start_result = 0;

// Installed as the command starter, so no script is ever run: the command is only recorded.
int record_start(const char* command_line) {
    g_started.push_back(command_line);
    return g_start_result;
}

int record_commit(void* handle, const char* version) {
    g_versions.push_back(version);
    return g_host_commit(handle, version);
}

enum class feed { whole, bytewise };

class UpgradeRx : public CoreEnv {
protected:
    temp_dir install;
    temp_dir work;

    // host_upgrade_ops_init must fill rec.upgrade before g_host copies it and before commit is
    // swapped for record_commit, otherwise g_host would hold the wrapper and the host's real
    // operations would be lost.
    void SetUp() override {
        CoreEnv::SetUp();
        serverlink_install();
        ASSERT_EQ(host_upgrade_ops_init(&rec), 0);
        g_host = rec.upgrade;
        g_start_result = 0;
        g_host_commit = rec.upgrade.commit;
        rec.upgrade.commit = record_commit;
        // Points the host's install folder at this test's temporary folder, where the TCTEMP and
        // TCUPDATE files are checked.
        snprintf(rec.platform.install_dir, sizeof rec.platform.install_dir, "%s", install.path.c_str());
        g_started.clear();
        g_versions.clear();
        // Clears the committed state left by an earlier test; without it upgrade_rx_open would
        // refuse every package.
        upgrade_done_clear();
        plat_set_command_starter(record_start);
        std::ofstream(work / "app.bin", std::ios::binary) << app_data();
        std::ofstream(work / "small") << "hello";
    }
    void TearDown() override {
        // Undoes the starter swap so later tests in the process get the platform's own.
        plat_set_command_starter(nullptr);
        upgrade_done_clear();
        CoreEnv::TearDown();
    }
    // 5000 bytes where byte i is i*7 + i/251 cut to a char (i = 251 gives 1758, stored as 222), so
    // the sequence does not just repeat every 256 bytes and a misplaced chunk changes the content.
    static std::string app_data() {
        std::string s;
        for (int i = 0; i < 5000; i++) s += char(i * 7 + i / 251);
        return s;
    }
    std::string package(const std::vector<std::string>& args) {
        std::string cmd = std::string(FL_PYTHON) + " " + FL_MAKE_PACKAGE + " " + (work / "pkg");
        // Each argument is single-quoted so the shell keeps values such as " 5000" or "a\\b" as
        // one word.
        for (const auto& a : args) cmd += " '" + a + "'";
        EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
        return slurp(work / "pkg");
    }
    // Opens, writes (in one piece or byte by byte) and closes: the last write
    // result and the close result.
    std::pair<int, int> deliver(const std::string& pkg, feed how) {
        upgrade_rx* rx = upgrade_rx_open();
        EXPECT_NE(rx, nullptr);
        // Starts at 1 so an empty package fed byte by byte reports a successful last write.
        int wrote = 1;
        if (how == feed::whole) {
            wrote = upgrade_rx_write(rx, pkg.data(), pkg.size());
        } else {
            for (char c : pkg) wrote = upgrade_rx_write(rx, &c, 1);
        }
        return {wrote, upgrade_rx_close(rx)};
    }
    // Level 3 entries of the RAM log count as errors here; the other levels are ignored.
    std::vector<std::string> errors() {
        std::vector<std::string> out;
        for (const auto& l : ramlog_lines())
            if (l.level == 3) out.push_back(l.text);
        return out;
    }
    // A source file in the work folder, as make_package.py reads it.
    std::string file(const char* name) { return work / name; }
};

// Packages one file as slot 1 and one as slot 3, and checks the script renames each temporary file
// onto its target between the service stop and start.
TEST_F(UpgradeRx, SoundPackageIsUnpackedExactlyWhateverThePieces) {
    const std::string script =
        "ping -n 10 127.0.0.1\nnet stop WardboxEmbedded\nsc stop WardboxEmbedded\nping -n 10 127.0.0.1\n"
        "DEL app.bin\nREN TCTEMP1.BIN app.bin\nDEL b_1-2.txt\nREN TCTEMP3.BIN b_1-2.txt\n"
        "net start WardboxEmbedded\nsc start WardboxEmbedded\n";
    std::string pkg = package({"--file", "app.bin=" + file("app.bin"), "--skip", "300", "--file",
                               "b_1-2.txt=" + file("small"), "--build", "18513", "--extra", "7"});
    for (feed how : {feed::whole, feed::bytewise}) {
        SCOPED_TRACE(how == feed::whole ? "whole" : "bytewise");
        ramlog_clear_all();
        g_started.clear();
        // Each pass starts uncommitted; otherwise the second feed would be refused like the open
        // at the end of the test.
        upgrade_done_clear();
        // (1, 1): the last write and the close both succeed, and the close commits.
        EXPECT_EQ(deliver(pkg, how), std::make_pair(1, 1));
        EXPECT_EQ(slurp(install / "TCTEMP1.BIN"), app_data());
        EXPECT_EQ(slurp(install / "TCTEMP3.BIN"), "hello");
        EXPECT_EQ(slurp(install / "TCUPDATE.BAT"), script);
        EXPECT_EQ(folder_names(install.path),
                  (std::vector<std::string>{"TCTEMP1.BIN", "TCTEMP3.BIN", "TCUPDATE.BAT"}));
        EXPECT_EQ(g_started, std::vector<std::string>{"\"" + install.path + "\\TCUPDATE.BAT\""});
        // The committed version joins 7310 with the package's build number 18513.
        EXPECT_EQ(g_versions.back(), "V7310_18513");
        EXPECT_TRUE(errors().empty()) << errors()[0];
        auto lines = ramlog_lines();
        auto has = [&](const std::string& t) {
            return std::any_of(lines.begin(), lines.end(), [&](const log_line& l) { return l.text == t; });
        };
        EXPECT_TRUE(has("Upgrade #1: app.bin (5000 bytes)"));
        EXPECT_TRUE(has("Upgrade #3: b_1-2.txt (5 bytes)"));
    }
    // Once committed, later packages are refused without a word.
    ramlog_clear_all();
    // The committed state from the loop is not cleared here, so the open fails, and the empty log
    // shows the refusal stays silent.
    EXPECT_EQ(upgrade_rx_open(), nullptr);
    EXPECT_TRUE(ramlog_lines().empty());
}

struct damage_row {
    const char* what;
    std::vector<std::string> args;
    // Rows whose damage is found at close still expect the same two lines.
    const char* error;  // the first error line; "Firmware upgrade cancelled." follows
    // 0 when a write detects the damage, 1 for truncated packages, where every write succeeds and
    // only the close reports "Incomplete upgrade file".
    int write_result;   // of the last write
};

TEST_F(UpgradeRx, EveryDamageHasItsLineAndLeavesNothingBehind) {
    std::string app = "app.bin=" + file("app.bin"), small = file("small");
    // The size rows show the number in the message: "-1" and " 5000" report 0, "5000x" reports
    // 5000, and 16777217 (2^24 + 1) is over the limit that the largest-file test meets at exactly
    // 2^24.
    const damage_row rows[] = {
        {"magic", {"--file", app, "--magic", "SETCffx"}, "Invalid upgrade file for v7310", 0},
        {"model", {"--file", app, "--model", "7311"}, "Invalid upgrade file for v7310", 0},
        {"header digest", {"--file", app, "--corrupt", "header"}, "Invalid upgrade file format", 0},
        {"unterminated build", {"--file", app, "--unterminated", "build"}, "Invalid upgrade file format", 0},
        {"file digest", {"--file", app, "--corrupt", "file"}, "Upgrade #1: Bad checksum", 0},
        {"file data", {"--file", "x=" + small, "--file", app, "--corrupt", "data"}, "Upgrade #1: Bad checksum", 0},
        {"package digest", {"--file", app, "--corrupt", "package"}, "Bad packet checksum", 0},
        {"order", {"--file", app, "--file", "b=" + small, "--swap"}, "Bad packet checksum", 0},
        {"cut trailer", {"--file", app, "--cut", "1"}, "Incomplete upgrade file", 1},
        {"cut data", {"--file", app, "--file", "b=" + small, "--cut", "122"}, "Incomplete upgrade file", 1},
        {"size 0", {"--file", app, "--size-text", "0"}, "U1: invalid size: 0", 0},
        {"size over", {"--file", app, "--size-text", "16777217"}, "U1: invalid size: 16777217", 0},
        {"size sign", {"--file", app, "--size-text", "-1"}, "U1: invalid size: 0", 0},
        {"size blank", {"--file", app, "--size-text", " 5000"}, "U1: invalid size: 0", 0},
        {"size junk", {"--file", app, "--size-text", "5000x"}, "U1: invalid size: 5000", 0},
        {"unterminated size", {"--file", app, "--unterminated", "size"}, "Invalid upgrade file format", 0},
        {"unterminated name", {"--file", app, "--unterminated", "name"}, "Invalid upgrade file format", 0},
        {"digit first", {"--file", "9x=" + small}, "U1: invalid name: 9x", 0},
        {"zero", {"--file", "a0=" + small}, "U1: invalid name: a0", 0},
        {"dot last", {"--file", "ab.=" + small}, "U1: invalid name: ab.", 0},
        {"dot first", {"--file", "..=" + small}, "U1: invalid name: ..", 0},
        {"slash", {"--file", "a/b=" + small}, "U1: invalid name: a/b", 0},
        {"backslash", {"--file", "a\\b=" + small}, "U1: invalid name: a\\b", 0},
        {"reserved", {"--file", "CON=" + small}, "U1: reserved name: CON", 0},
        {"reserved prefix", {"--file", "x=" + small, "--file", "com7=" + small}, "U2: reserved name: com7", 0},
    };
    for (const damage_row& r : rows) {
        std::string pkg = package(r.args);
        for (feed how : {feed::whole, feed::bytewise}) {
            SCOPED_TRACE(std::string(r.what) + (how == feed::whole ? " whole" : " bytewise"));
            ramlog_clear_all();
            // Every damaged package closes with 0, whichever way it is fed.
            EXPECT_EQ(deliver(pkg, how), std::make_pair(r.write_result, 0));
            EXPECT_EQ(errors(), (std::vector<std::string>{r.error, "Firmware upgrade cancelled."}));
            // The install folder must be empty after each cancel, whatever was written before the
            // damage was found.
            EXPECT_TRUE(folder_names(install.path).empty()) << folder_names(install.path)[0];
        }
    }
    // No damaged package reached the script starter.
    EXPECT_TRUE(g_started.empty());
}

// Host operations that fail, each in its turn; the others are the host's own.
struct host_failure_row {
    const char* what;
    // A null operation in a row means the host's own one from g_host.
    int (*file_write)(void*, void*, const void*, size_t);
    int (*file_close)(void*, void*);
    int (*commit)(void*, const char*);
    int start_result;      // of the upgrade script's start
    // A directory with a child is created at TCTEMP1.BIN.tmp, so creating the temporary file fails
    // and that directory is what stays behind.
    bool temp_file_taken;  // a folder stands where the temporary file is made
    std::pair<int, int> result;  // of the last write and of the close
    std::vector<std::string> errors;
    std::vector<std::string> left;  // the install folder afterwards
};

int failed_write(void*, void*, const void*, size_t) { return 1; }
// Closes through the host first, so the file is released before the failure is reported.
int failed_close(void* handle, void* file) {
    g_host.file_close(handle, file);
    return 1;
}
// A successful commit answers 30, which the test expects to produce TCREBOOT.BAT waiting 30
// seconds; a failed one answers -1.
int commit_then_reboot(void* handle, const char* version) { return g_host.commit(handle, version) == 0 ? 30 : -1; }

// A write or close the host fails, or a temporary file it cannot make, ends
// the package; a failed commit ("Firmware upgrade failed.") is not aborted
// and leaves its files; a commit that asks for it reboots after its delay.
TEST_F(UpgradeRx, HostFailuresAndTheCommitsAnswer) {
    const std::string quoted = "\"" + install.path + "\\TCUPDATE.BAT\"";
    const std::string cancelled = "Firmware upgrade cancelled.";
    const host_failure_row rows[] = {
        {"failed write", failed_write, nullptr, nullptr, 0, false, {0, 0}, {"Upgrade #1: Write error", cancelled}, {}},
        {"failed close", nullptr, failed_close, nullptr, 0, false, {0, 0}, {"U1: Write error", cancelled}, {}},
        {"no temporary file", nullptr, nullptr, nullptr, 0, true, {0, 0},
         {"Cannot create temporary file TCTEMP1.BIN", cancelled}, {"TCTEMP1.BIN.tmp"}},
        {"commit failed", nullptr, nullptr, nullptr, 2, false, {1, 0},
         {"CreateProcess(" + quoted + ") failed: 2", "Firmware upgrade failed."}, {"TCTEMP1.BIN", "TCUPDATE.BAT"}},
        {"commit asks for a reboot", nullptr, nullptr, commit_then_reboot, 0, false, {1, 1}, {},
         {"TCREBOOT.BAT", "TCTEMP1.BIN", "TCUPDATE.BAT"}},
    };
    std::string pkg = package({"--file", "app.bin=" + file("app.bin")});
    for (const host_failure_row& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row gets a fresh install folder, so its expected leftovers come from its own
        // delivery alone.
        std::filesystem::remove_all(install.path);
        std::filesystem::create_directory(install.path);
        if (r.temp_file_taken) std::filesystem::create_directories(install / "TCTEMP1.BIN.tmp/x");
        ramlog_clear_all();
        g_started.clear();
        // Committed state from the previous row must not block this row's open.
        upgrade_done_clear();
        rec.upgrade.file_write = r.file_write ? r.file_write : g_host.file_write;
        rec.upgrade.file_close = r.file_close ? r.file_close : g_host.file_close;
        // record_commit is dropped here, so g_versions is not updated by these rows.
        rec.upgrade.commit = r.commit ? r.commit : g_host.commit;
        g_start_result = r.start_result;
        EXPECT_EQ(deliver(pkg, feed::whole), r.result);
        EXPECT_EQ(errors(), r.errors);
        EXPECT_EQ(folder_names(install.path), r.left);
        // Only a committed package holds later ones back.
        upgrade_rx* next = upgrade_rx_open();
        // A close result of 0 leaves the receiver open for later packages; a close result of 1
        // means committed and the next open is refused.
        EXPECT_EQ(next != nullptr, r.result.second == 0);
        if (next) upgrade_rx_close(next);
    }
    // The reboot: its script waits the commit's 30 seconds, and is started
    // after the upgrade's.
    EXPECT_EQ(slurp(install / "TCREBOOT.BAT").rfind("ping -n 30 127.0.0.1\n", 0), 0u);
    // g_started is cleared per row, so this holds only the last row's starts; the check depends on
    // the reboot row staying last in rows.
    EXPECT_EQ(g_started, (std::vector<std::string>{quoted, "\"" + install.path + "\\TCREBOOT.BAT\""}));
    auto lines = ramlog_lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const log_line& l) { return l.text == "Restarting in 30 seconds..."; }));
}

TEST_F(UpgradeRx, LargestFileAndNameFormsAreAccepted) {
    // 16777216 bytes (2^24) is the largest size accepted; one byte more is refused in the damage
    // rows.
    std::string big(16777216, '\x5a');
    std::ofstream(work / "big", std::ios::binary) << big;
    // Names with a dot inside, underscore, capitals, hyphen and digits after the first character
    // are all accepted.
    std::string pkg = package({"--file", "a.b=" + file("big"), "--file", "_Z-9.x=" + file("small")});
    EXPECT_EQ(deliver(pkg, feed::whole), std::make_pair(1, 1));
    EXPECT_EQ(slurp(install / "TCTEMP1.BIN"), big);
}

TEST_F(UpgradeRx, InhibitedReceiverRefusesAtOpen) {
    // Any inhibit text makes the open fail and log that text after the "Firmware upgrade
    // inhibited: " prefix.
    rec.upgrade.upgrade_inhibit = "Can only be performed when running as a service";
    EXPECT_EQ(upgrade_rx_open(), nullptr);
    EXPECT_EQ(errors(), std::vector<std::string>{
                            "Firmware upgrade inhibited: Can only be performed when running as a service"});
    EXPECT_TRUE(folder_names(install.path).empty());
}

}  // namespace
