// The main road end to end, in a namespace of the test's own: the portal page
// in headless Chromium hands FernlockTray the connection parameters with a
// device, the user's approval comes from a script, the server link comes up,
// the device is activated and the relay driver runs in the tray program; a
// page of the device then crosses the TAP adapter, the stack, the relay and
// keystead-sim's site to a web server that stands for the device, and arrives
// byte for byte. FernlockSvc makes the adapter and the route to the relay
// outside the virtual LAN; the stack leases the adapter its address.
#include "main_road.h"

namespace {

TEST_F(MainRoad, APortalPageConnectsAndADevicePageCrossesTheTap) {
    start_site();
    pid_t tray = start_tray();
    std::string ifname;
    ASSERT_TRUE(eventually([&] { return !(ifname = adapter()).empty(); }, 30000)) << tray_log();
    ASSERT_TRUE(eventually([&] { return in_ns("curl -s -o /dev/null http://127.0.0.1:" + std::string(WEB_PORT) +
                                              "/ && echo UP").find("UP") != std::string::npos; }, 30000))
        << tray_log();
    ASSERT_TRUE(lease(ifname)) << ns.ip({"addr"}) << tray_log();

    std::string page = drive_portal();
    EXPECT_NE(page.find("\"error\":\"\""), std::string::npos) << page;
    EXPECT_NE(slurp(dir + "/asked").find("anna@example.com"), std::string::npos) << slurp(dir + "/asked");
    ASSERT_TRUE(eventually([&] { return tray_log().find("tooltip \"Fernlock Connected\"") != std::string::npos; },
                           60000))
        << tray_log() << slurp(dir + "/sim.log");
    EXPECT_NE(tray_log().find("tray: icon \"4\""), std::string::npos) << tray_log();
    EXPECT_TRUE(eventually([&] { return our_routes().find(RELAYS[1]) != std::string::npos; }, 20000))
        << our_routes();
    // The address inside the virtual LAN is the stack's own: no route.
    EXPECT_EQ(our_routes().find(RELAYS[0]), std::string::npos) << our_routes();

    for (const char* relay : RELAYS) {
        std::string got = dir + "/got-" + relay;
        std::string r = in_ns("curl -sS --max-time 60 -o " + got + " http://" + relay + "/page.bin && cmp " + dir +
                              "/device/page.bin " + got + " && echo SAME");
        EXPECT_NE(r.find("SAME"), std::string::npos) << relay << ": " << r;
    }

    pid_t exiter = start_tray({"-exit"});
    EXPECT_EQ(wait_exit(exiter, 70000), 0);
    EXPECT_EQ(wait_exit(tray), 0) << tray_log();
    std::erase(pids, tray);
    EXPECT_EQ(our_routes(), "");
    for (const char* report : {"Sanitizer", "runtime error"})
        EXPECT_EQ(tray_log().find(report), std::string::npos) << tray_log();
}

}  // namespace
