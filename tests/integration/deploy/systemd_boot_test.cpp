// The install and the service as an administrator meets them, through the
// check scripts of this folder: systemd_boot.sh boots systemd as PID 1 of
// namespaces of its own, installs this build into it (with cmake --install,
// then with scripts/install) and uses the service as members of its group
// and other users do; install_script.sh runs scripts/install where systemd
// does not run (see the scripts).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "run_program.h"

namespace {
// The script's checks all passed; false when it could not run here.
bool checks_pass(const char* script, int timeout_ms, program_result* res) {
    *res = run_check_script(script, timeout_ms);
    std::printf("%s", res->out.c_str());
    if (res->rc == 77) return false;
    EXPECT_EQ(res->rc, 0) << res->out << res->err;
    EXPECT_EQ(res->out.find("FAIL: "), std::string::npos) << res->out;
    return true;
}
}  // namespace

TEST(SystemdBoot, TheInstalledServiceServesItsGroupAndNoOneElse) {
    program_result res;
    if (!checks_pass("systemd_boot.sh", 600000, &res)) GTEST_SKIP() << res.out;
    size_t at = res.out.find("exposure: ");
    ASSERT_NE(at, std::string::npos) << res.out;
    std::string exposure = res.out.substr(at + 10, res.out.find('\n', at) - at - 10);
    RecordProperty("exposure", exposure);
    EXPECT_NE(exposure, "unknown");
}

// Without systemd's tools scripts/install makes the group and the state
// folder and says, exiting with 3, that the service is neither enabled nor
// started; with them it enables the unit for the boot; prefixes the service
// could not run from are refused. (Before, it said it had installed, and the
// group it told users to join did not exist.)
TEST(InstallScript, WithoutSystemdItSaysWhatItDidNotDo) {
    program_result res;
    if (!checks_pass("install_script.sh", 300000, &res)) GTEST_SKIP() << res.out;
}
