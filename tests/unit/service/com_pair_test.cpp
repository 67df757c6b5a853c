// The port pair's setup tool against a registry store and runtime folder of
// the test's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

#include "platform/registry.h"
#include "service/com_pair.h"
#include "tests/support/temp_dir.h"

namespace {

std::string port_name() {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (plat_reg_get_value(PLAT_HKLM, "System\\CurrentControlSet\\Enum\\com0com\\port\\CNCA0\\Device Parameters",
                           "PortName", &type, &data) != 0)
        return "";
    std::string s;
    for (size_t i = 0; i + 1 < data.size() && data[i]; i += 2) s.push_back(static_cast<char>(data[i]));
    return s;
}

int setupc(std::vector<const char*> args) {
    args.insert(args.begin(), "setupc");
    return setupc_main(static_cast<int>(args.size()), args.data());
}

// The links are each user's own business (serial/com_pair.h): the tool makes
// no folder for them that every user could write.
TEST(SetupTool, RecordsTheNameAndMakesNoSharedLinkFolder) {
    temp_dir dir;
    setenv("FL_REGISTRY_ROOT", (dir / "reg").c_str(), 1);
    setenv("FL_RUN_DIR", (dir / "run").c_str(), 1);
    EXPECT_EQ(setupc({"preinstall"}), 0);
    EXPECT_EQ(setupc({"install", "0", "PortName=COM#,EmuBR=yes,EmuOverrun=no", "HiddenMode=yes"}), 0);
    EXPECT_EQ(port_name(), "COM1");
    struct stat st{};
    EXPECT_NE(stat((dir / "run/serial").c_str(), &st), 0);
    EXPECT_EQ(setupc({"change", "CNCA0", "RealPortName=COM5"}), 0);
    EXPECT_EQ(port_name(), "COM5");
    // The command line as the tray sends it: one text.
    EXPECT_EQ(setupc({"change CNCA0 RealPortName=COM6"}), 0);
    EXPECT_EQ(port_name(), "COM6");
    EXPECT_EQ(setupc({"change  CNCA0 RealPortName=COM5 "}), 0);
    EXPECT_EQ(port_name(), "COM5");
    const std::vector<std::vector<const char*>> bad = {
        {}, {" "}, {"remove", "0"}, {"change", "CNCA0", "RealPortName=COM0"}, {"change", "CNCB0", "RealPortName=COM2"},
        {"install", "0", "PortName=LPT1"}, {"change", "CNCA0", "RealPortName=COM2;x"},
    };
    for (auto& b : bad) EXPECT_EQ(setupc(b), 87);
    EXPECT_EQ(port_name(), "COM5");
    unsetenv("FL_REGISTRY_ROOT");
    unsetenv("FL_RUN_DIR");
}

}  // namespace
