// The virtual COM port's set-up in FernlockTray runs beside everything else:
// while it is held (its setup tool, run by the service, waits until the test
// lets it go, as a set-up that polls for 30 s or waits on an error box would
// take its time), the tray still shows its state, the relay driver ends when
// the portal lets the device go, and SIGTERM ends the tray.
#include <chrono>
#include <iostream>

#include "main_road.h"

namespace {

// The service's setup tool as a stand-in: each call is written down and
// held until the file "setupc.go" exists (or the test's folder is gone).
constexpr char HELD_SETUPC[] = R"(#!/bin/sh
echo "$*" >> "DIR/setupc.calls"
while [ -d "DIR" ] && [ ! -e "DIR/setupc.go" ]; do sleep 0.1; done
)";

class ComSetUp : public MainRoad {
  protected:
    void SetUp() override {
        MainRoad::SetUp();
        if (IsSkipped()) return;
        // The service from a folder of its own, where it finds the stand-in
        // as its setup tool; its machine hive is the test's.
        stop_service();
        std::string tool = HELD_SETUPC;
        for (size_t at; (at = tool.find("DIR")) != std::string::npos;) tool.replace(at, 3, dir);
        ASSERT_EQ(mkdir((dir + "/svc").c_str(), 0755), 0);
        std::ofstream(dir + "/svc/setupc") << tool;
        ASSERT_EQ(chmod((dir + "/svc/setupc").c_str(), 0755), 0);
        ASSERT_EQ(std::system(("cp " + std::string(FERNLOCKSVC) + " " + dir + "/svc/FernlockSvc").c_str()), 0);
        service = spawn(dir + "/svc/FernlockSvc", {"-service"}, "service.log",
                        {"FL_REGISTRY_ROOT=" + dir + "/svc-reg", "FL_SETUPC_WAIT_MS=600000"});
        ASSERT_TRUE(eventually([&] { return access(socket_path.c_str(), F_OK) == 0; }));
        // A COM-port relay beside the two device relays: 115200 baud, no
        // parity, 8 data bits, 1 stop bit, no flow control.
        more_relays = {"10.127.128.142:7000=9,com=0a0008010000"};
    }
    void TearDown() override {
        std::ofstream(dir + "/setupc.go") << "";
        MainRoad::TearDown();
    }
    bool set_up_held() { return slurp(dir + "/setupc.calls") == "preinstall\n"; }
    static long ms_since(std::chrono::steady_clock::time_point t) {
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
    }
};

TEST_F(ComSetUp, AHeldSetUpKeepsNeitherTheTooltipNorTheDriversEndNorTheExitWaiting) {
    ASSERT_NO_FATAL_FAILURE(tray_with_lease());
    pid_t portal = start_portal({std::string("V1;portal.1.18300;127.0.0.1:") + SIM_PORT + ";1a2b=>S",
                                 "C1;" + params("4711") + "=>Se", "!connected", "D0=>SY0;", "!released"});
    ASSERT_TRUE(at_gate("connected")) << slurp(dir + "/portal.out") << tray_log();
    // The relay list's COM-port item has started the set-up, which now waits
    // in the service.
    ASSERT_TRUE(eventually([&] { return set_up_held(); }, 30000)) << slurp(dir + "/setupc.calls") << tray_log();
    auto t = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return tray_log().find("tooltip \"Fernlock Connected\"") != std::string::npos; },
                           20000))
        << tray_log();
    std::cout << "connected tooltip " << ms_since(t) << " ms after the set-up was seen held\n";

    // The portal lets the device go: the driver ends and the tooltip follows.
    ASSERT_TRUE(driver_running());
    open_gate("connected");
    ASSERT_TRUE(at_gate("released")) << slurp(dir + "/portal.out") << tray_log();
    t = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return !driver_running(); }, 20000)) << tray_log();
    std::cout << "driver ended " << ms_since(t) << " ms after the portal's release\n";
    EXPECT_TRUE(eventually([&] { return tooltip() == "tooltip \"Fernlock\""; }, 20000)) << tooltip();
    open_gate("released");

    // SIGTERM ends the tray while the set-up is still held.
    t = std::chrono::steady_clock::now();
    kill(tray, SIGTERM);
    EXPECT_EQ(wait_exit(tray, 20000), 0) << tray_log();
    std::cout << "tray ended " << ms_since(t) << " ms after SIGTERM\n";
    std::erase(pids, tray);
    EXPECT_TRUE(set_up_held()) << slurp(dir + "/setupc.calls");

    std::ofstream(dir + "/setupc.go") << "";
    EXPECT_EQ(wait_exit(portal, 60000), 0) << slurp(dir + "/portal.out");
    std::erase(pids, portal);
}

}  // namespace
