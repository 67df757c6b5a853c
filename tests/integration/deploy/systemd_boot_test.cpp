// The service under a real service manager: systemd_boot.sh boots systemd as
// PID 1 of namespaces of its own, installs this build into it and uses the
// service as members of its group and other users do (see the script).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "run_program.h"

TEST(SystemdBoot, TheInstalledServiceServesItsGroupAndNoOneElse) {
    program_run r;
    r.argv = {"/bin/bash", std::string(FL_SOURCE_DIR) + "/tests/integration/deploy/systemd_boot.sh", FL_BINARY_DIR,
              FL_SOURCE_DIR};
    for (const char* name : {"PATH", "HOME", "NODE_PATH"})
        if (const char* v = getenv(name)) r.env.push_back(std::string(name) + "=" + v);
    r.env.push_back("LC_ALL=C");
    r.timeout_ms = 600000;
    program_result res = run_program(r);
    std::printf("%s", res.out.c_str());
    if (res.rc == 77) GTEST_SKIP() << res.out;
    EXPECT_EQ(res.rc, 0) << res.out << res.err;
    EXPECT_EQ(res.out.find("FAIL: "), std::string::npos) << res.out;
    size_t at = res.out.find("exposure: ");
    ASSERT_NE(at, std::string::npos) << res.out;
    std::string exposure = res.out.substr(at + 10, res.out.find('\n', at) - at - 10);
    RecordProperty("exposure", exposure);
    EXPECT_NE(exposure, "unknown");
}
