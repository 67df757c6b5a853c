// End to end: keystead-sim streams a sound firmware package to fernlock-core
// as a write request; this program refuses it at the receiver's start, answers
// the request with failure 174 and writes nothing.
#include "tests/integration/serverlink/link_fixture.h"

#include <fstream>

namespace {

using namespace linktest;

class FirmwareRequest : public Link {};

TEST_F(FirmwareRequest, RefusedAtOpenWhenNotRunningAsAService) {
    std::ofstream(dir_ / "app.bin") << "firmware";
    std::string pkg = dir_ / "package.bin";
    std::string make = std::string(FL_PYTHON) + " " + FL_MAKE_PACKAGE + " " + pkg + " --file app.bin=" + (dir_ / "app.bin");
    ASSERT_EQ(system(make.c_str()), 0);

    std::string log = dir_ / "sim.log";
    Program sim({FL_KEYSTEAD_SIM, "--cert", leaf_->cert, "--key", leaf_->key, "--port1", "0", "--port2", "off",
                 "--port3", "off", "--quiet", "--log", log, "--after-login", "write-file=FIRMWARE:" + pkg});
    std::string ports = sim.wait("method 1 port ", 10s);
    ASSERT_FALSE(ports.empty()) << sim.output();
    std::string port = ports.substr(ports.rfind(' ') + 1);

    Program& p = core("127.0.0.1:" + port, 1);
    EXPECT_FALSE(p.wait("Firmware upgrade inhibited: Can only be performed when running as a service", 30s).empty())
        << p.output();
    // The answer to the request: opcode 10 with status 174.
    std::string server_log;
    for (int i = 0; i < 100 && server_log.find("recv 0a ae ") == std::string::npos; i++) {
        std::this_thread::sleep_for(100ms);
        std::ifstream f(log);
        std::stringstream ss;
        ss << f.rdbuf();
        server_log = ss.str();
    }
    EXPECT_NE(server_log.find("recv 0a ae "), std::string::npos) << server_log;
    EXPECT_NE(server_log.find("step write-file=FIRMWARE:"), std::string::npos) << server_log;
    EXPECT_EQ(server_log.find("failed"), std::string::npos) << server_log;
    EXPECT_FALSE(p.seen("Upgrade #"));
    for (const char* name : {"TCUPDATE.BAT", "TCTEMP1.BIN"}) {
        EXPECT_FALSE(std::filesystem::exists(dir_ / name));
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(FL_CORE).parent_path() / name));
    }
    sim.stop();
}

}  // namespace
