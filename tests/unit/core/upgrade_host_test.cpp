// The host's upgrade and reboot operations in a temporary install folder,
// with the platform's script starter replaced by one that records the
// command line.
#include "core/upgrade.h"
#include "platform/power.h"
#include "tests/unit/core/core_env.h"
#include "tests/unit/core/folder_files.h"

#include <filesystem>
#include <fstream>

namespace {

// Holds the command lines passed to the starter, in call order. g_start_result is the value each
// start returns, and the tests use a non-zero value for a failed start.
std::vector<std::string> g_started;
int g_start_result = 0;

// Takes the place of the platform's script starter: it records the line and runs nothing.
int record_start(const char* command_line) {
    g_started.push_back(command_line);
    return g_start_result;
}

// Fills rec with the host upgrade operations, points the install folder at a new temporary folder
// and installs the recording starter. TearDown removes the starter before the base fixture tears
// down.
class UpgradeHost : public CoreEnv {
protected:
    temp_dir install;
    // Alias for rec.upgrade, which host_upgrade_ops_init fills in SetUp.
    upgrade_ops& ops = rec.upgrade;

    void SetUp() override {
        CoreEnv::SetUp();
        ASSERT_EQ(host_upgrade_ops_init(&rec), 0);
        snprintf(rec.platform.install_dir, sizeof rec.platform.install_dir, "%s", install.path.c_str());
        g_started.clear();
        g_start_result = 0;
        plat_set_command_starter(record_start);
    }
    void TearDown() override {
        plat_set_command_starter(nullptr);
        CoreEnv::TearDown();
    }
    // Returns the text of the newest RAM log line, so at least one line must have been logged.
    std::string last_line() { return ramlog_lines().back().text; }
    // Builds the expected command line: the script path inside the install folder, joined with a
    // backslash and wrapped in double quotes.
    std::string quoted(const char* script) { return "\"" + install.path + "\\" + script + "\""; }
};

// reboot(30) writes the script with 30 as the first ping count, starts it once, and leaves it as
// the only file in the folder.
TEST_F(UpgradeHost, RebootWritesItsScriptAndStartsIt) {
    core_entry(nullptr)->reboot(30);
    EXPECT_EQ(slurp(install / "TCREBOOT.BAT"),
              "ping -n 30 127.0.0.1\nnet stop WardboxEmbedded\nsc stop WardboxEmbedded\nping -n 10 127.0.0.1\n"
              "net start WardboxEmbedded\nsc start WardboxEmbedded\n");
    EXPECT_EQ(g_started, std::vector<std::string>{quoted("TCREBOOT.BAT")});
    EXPECT_EQ(last_line(), "Restarting in 30 seconds...");
    EXPECT_EQ(folder_names(install.path), std::vector<std::string>{"TCREBOOT.BAT"});
}

// A non-zero start result makes ops.reboot return -1 and log the start failure, while the call
// through core_entry logs a plain failure message. Once the install folder is removed, the script
// cannot be written and nothing is started.
TEST_F(UpgradeHost, RebootFailuresAreLogged) {
    g_start_result = 2;
    EXPECT_EQ(ops.reboot(5), -1);
    EXPECT_EQ(last_line(), "CreateProcess(TCREBOOT.BAT) failed: 2");
    core_entry(nullptr)->reboot(5);
    EXPECT_EQ(last_line(), "Restarting failed.");

    std::filesystem::remove_all(install.path);
    g_started.clear();
    EXPECT_EQ(ops.reboot(5), -1);
    EXPECT_EQ(last_line(), "Could not create reboot script");
    EXPECT_TRUE(g_started.empty());
}

// A set reboot_inhibit text stops the reboot before any script is written, and the reason is
// logged.
TEST_F(UpgradeHost, RebootInhibitedStartsNothing) {
    rec.upgrade.reboot_inhibit = "busy";
    core_entry(nullptr)->reboot(5);
    EXPECT_EQ(last_line(), "Reboot inhibited: busy");
    EXPECT_TRUE(g_started.empty());
    EXPECT_TRUE(folder_names(install.path).empty());
}

// The rows include lower and mixed case forms of device names, COM1 and lpt9, and Comet, which are
// all refused, while CONFIG, NULL and ACON pass. Index is incremented before use, so each log line
// numbers the rows from 1.
TEST_F(UpgradeHost, ReservedDeviceNamesAreRefusedInAnyCase) {
    struct row {
        const char* name;
        bool refused;
    };
    const row rows[] = {{"CON", true},  {"prn", true},  {"Aux", true},   {"nul", true},  {"COM1", true},
                        {"lpt9", true}, {"Comet", true}, {"CONFIG", false}, {"NULL", false}, {"ACON", false}};
    void* job = ops.begin();
    ASSERT_NE(job, nullptr);
    int index = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        void* f = ops.file_open(job, ++index, r.name, 1);
        EXPECT_EQ(f == nullptr, r.refused);
        if (r.refused) {
            EXPECT_EQ(last_line(), "U" + std::to_string(index) + ": reserved name: " + r.name);
        } else if (f) {
            EXPECT_EQ(ops.file_close(job, f), 0);
        }
    }
    // Aborting the job removes the files opened for the accepted names, leaving the folder empty.
    ops.abort(job, index);
    EXPECT_TRUE(folder_names(install.path).empty());
}

// Symbolic links to a file outside are planted at the temporary and script names. The commit must
// replace them without writing through them, leaving a regular owner read-write TCTEMP1.BIN next
// to the update script.
TEST_F(UpgradeHost, PlantedLinksAreReplacedNotFollowed) {
    temp_dir outside;
    std::ofstream(outside / "victim") << "keep";
    for (const char* name : {"TCTEMP1.BIN", "TCTEMP1.BIN.tmp", "TCUPDATE.BAT.tmp"})
        std::filesystem::create_symlink(outside / "victim", install / name);
    void* job = ops.begin();
    ASSERT_NE(job, nullptr);
    void* f = ops.file_open(job, 1, "app.bin", 3);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ops.file_write(job, f, "new", 3), 0);
    EXPECT_EQ(ops.file_close(job, f), 0);
    EXPECT_EQ(ops.commit(job, "V7310_1"), 0);
    EXPECT_EQ(slurp(outside / "victim"), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(install / "TCTEMP1.BIN"));
    EXPECT_EQ(slurp(install / "TCTEMP1.BIN"), "new");
    EXPECT_EQ(std::filesystem::status(install / "TCTEMP1.BIN").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(folder_names(install.path), (std::vector<std::string>{"TCTEMP1.BIN", "TCUPDATE.BAT"}));
}

// A failed start makes commit return -98 and log the quoted command, and a later begin and commit
// then succeed. Once the install folder is gone, begin returns null because the script cannot be
// created.
TEST_F(UpgradeHost, CommitThatCannotStartTheScript) {
    g_start_result = 2;
    void* job = ops.begin();
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(ops.commit(job, "V7310_1"), -98);
    EXPECT_EQ(last_line(), "CreateProcess(" + quoted("TCUPDATE.BAT") + ") failed: 2");
    g_start_result = 0;
    job = ops.begin();
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(ops.commit(job, "V7310_1"), 0);
    EXPECT_EQ(last_line(), "Run upgrade command: " + quoted("TCUPDATE.BAT"));

    std::filesystem::remove_all(install.path);
    EXPECT_EQ(ops.begin(), nullptr);
    EXPECT_EQ(last_line(), "Cannot create TCUPDATE.BAT");
}

}  // namespace
