/*
 * Checks where the config and home folders come from, the running program's path, nested folder
 * creation with atomic writes, and the OS and host names reported.
 */
#include "platform/folders.h"
#include "platform/sysinfo.h"
#include "tests/support/temp_dir.h"

#include <fstream>
#include <pwd.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>

TEST(PlatformFolders, ConfigHomeAndHome) {
    setenv("HOME", "/home/someone", 1);
    setenv("XDG_CONFIG_HOME", "/xdg/conf", 1);
    EXPECT_EQ(plat_config_home(), "/xdg/conf");
    // A relative XDG_CONFIG_HOME is ignored and HOME/.config is used, as when it is unset.
    setenv("XDG_CONFIG_HOME", "not/absolute", 1);
    EXPECT_EQ(plat_config_home(), "/home/someone/.config");
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(plat_config_home(), "/home/someone/.config");
    EXPECT_EQ(plat_home_dir(), "/home/someone");
    unsetenv("HOME");
    // With HOME unset, the home folder comes from the passwd entry of the current user.
    passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(plat_home_dir(), pw->pw_dir);
}

TEST(PlatformFolders, ExePathIsThisProgram) {
    std::string exe = plat_exe_path();
    EXPECT_NE(exe.find("fl_unit_platform"), std::string::npos) << exe;
}

TEST(PlatformFolders, MkdirsAndAtomicWrite) {
    temp_dir dir;
    std::string deep = dir / "a/b/c";
    EXPECT_EQ(plat_mkdirs(deep), 0);
    EXPECT_TRUE(plat_dir_exists(deep.c_str()));
    // Creating a folder that already exists returns 0.
    EXPECT_EQ(plat_mkdir(deep.c_str()), 0);  // exists already
    std::string file = deep + "/f.txt";
    ASSERT_EQ(plat_write_file_atomic(file.c_str(), "old", 3), 0);
    ASSERT_EQ(plat_write_file_atomic(file.c_str(), "new text", 8), 0);
    std::ifstream f(file);
    std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, "new text");
    EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
    plat_stat_info st{};
    ASSERT_EQ(plat_stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.size, 8);
    EXPECT_EQ(plat_unlink(file.c_str()), 0);
    // Once the file is unlinked, plat_stat reports it missing with -1.
    EXPECT_EQ(plat_stat(file.c_str(), &st), -1);
    // A file in the way of a folder is refused, not replaced.
    { std::ofstream(file + "x") << "x"; }
    EXPECT_NE(plat_mkdirs(file + "x/y"), 0);
}

TEST(PlatformSysinfo, OsAndHostName) {
    plat_os_version os = plat_os_version_info();
    EXPECT_EQ(os.name.rfind("Linux ", 0), 0u) << os.name;
    EXPECT_TRUE(os.service_pack.empty());
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    // The architecture must equal the machine field that uname reports.
    EXPECT_EQ(os.arch, u.machine);
    char host[256] = {};
    // Leaving one byte spare in the zeroed buffer keeps the name terminated even if it is cut
    // short.
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(plat_host_name(), host);
}
