// The portal's page along the main road, then gone: what it may see of the
// approvals the user keeps, and what becomes of the device connection when
// its last page closes with the options that ask for a delayed end (keep it,
// and end it 15 s later unless a page of the account came back).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "main_road.h"

namespace {

// The message of the page's JSON output that starts with prefix, with the
// escapes the listing may hold (tabs) undone.
std::string portal_message(const std::string& json, const std::string& prefix) {
    size_t at = json.find("\"" + prefix);
    if (at == std::string::npos) return "";
    std::string m;
    for (at++; at < json.size() && json[at] != '"'; at++) {
        if (json[at] == '\\' && at + 1 < json.size()) {
            char e = json[++at];
            m += e == 't' ? '\t' : e;
        } else {
            m += json[at];
        }
    }
    return m;
}

// Approved accounts as the store keeps them, one line each.
std::string approval_lines(int count) {
    std::string lines;
    for (int i = 0; i < count; i++) {
        char line[200];
        std::string key(40, char('a' + i % 16));
        key[0] = char('a' + i / 16);
        std::snprintf(line, sizeof line, "A%s\tks%02d.example.com\taccount%02d@example.com\t%08x\n", key.c_str(), i,
                      i, 0x100 + i);
        lines += line;
    }
    return lines;
}

constexpr int SEEDED_APPROVALS = 40;

TEST_F(MainRoad, APortalListsEveryApprovalAndItsLastPageLeavingEndsTheConnectionAfterTheDelay) {
    // The log echoed: the session's lines are looked for in it.
    ASSERT_NO_FATAL_FAILURE(tray_with_lease({"-D101"}));
    pid_t portal = start_portal({std::string("V1;portal.1.18300;127.0.0.1:") + SIM_PORT + ";1a2b=>S",
                                 "C1;" + params("4711") + "=>Se", "!connected", "Pn;=>Pn;", "O3", "QA=>QA"});

    // Connected, and the account's approval stored; the user's older
    // approvals are put behind it (the store keeps the newest first).
    ASSERT_TRUE(at_gate("connected")) << slurp(dir + "/portal.out") << tray_log();
    std::string store;
    ASSERT_TRUE(eventually([&] {
        store = trimmed(capture("find " + dir + " -name proxies.ks"));
        return !store.empty() && slurp(store).find("anna@example.com") != std::string::npos;
    }, 20000)) << tray_log();
    std::ofstream(store, std::ios::app) << approval_lines(SEEDED_APPROVALS);
    EXPECT_TRUE(driver_running());
    open_gate("connected");

    // The page has listed the approvals and gone.
    EXPECT_EQ(wait_exit(portal, 120000), 0);
    std::erase(pids, portal);
    std::string out = slurp(dir + "/portal.out");
    ASSERT_NE(out.find("\"error\":\"\""), std::string::npos) << out;
    // Each row: key, server, account name, account id.
    std::string listing = portal_message(out, "Pn;");
    size_t tabs = std::count(listing.begin(), listing.end(), '\t');
    EXPECT_EQ(tabs % 4, 0u) << listing;
    std::printf("listing: %zu bytes, %zu rows of %d approvals\n", listing.size(), tabs / 4, SEEDED_APPROVALS + 1);
    EXPECT_EQ(tabs / 4, size_t(SEEDED_APPROVALS + 1)) << listing;
    // The account that just logged in and the last of the older ones (rows
    // come in the order of their keys) are there to be seen, and so to be
    // revoked.
    EXPECT_NE(listing.find("\tanna@example.com\t00001a2b"), std::string::npos) << listing;
    EXPECT_NE(listing.find("\taccount39@example.com\t00000127"), std::string::npos) << listing;

    // The last page of the account went with options 0 and 1: the countdown
    // starts, and at its end the device connection ends.
    ASSERT_TRUE(eventually([&] { return tray_log().find("Delayed remote connection shutdown") != std::string::npos; },
                           20000))
        << tray_log();
    auto delayed = std::chrono::steady_clock::now();
    EXPECT_TRUE(driver_running());
    ASSERT_TRUE(eventually([&] { return !driver_running(); }, 90000)) << tray_log();
    auto ended = std::chrono::steady_clock::now();
    std::printf("device connection ended %.1f s after the delayed shutdown began\n",
                std::chrono::duration<double>(ended - delayed).count());
    EXPECT_NE(tray_log().find("Shutting down ZEZ driver ... done"), std::string::npos) << tray_log();
    EXPECT_TRUE(eventually([&] { return tooltip() == "tooltip \"Fernlock\""; }, 20000)) << tooltip();
    EXPECT_TRUE(eventually([&] { return our_routes().empty(); }, 20000)) << our_routes();

    pid_t exiter = start_tray({"-exit"});
    EXPECT_EQ(wait_exit(exiter, 70000), 0);
    EXPECT_EQ(wait_exit(tray), 0) << tray_log();
    std::erase(pids, tray);
    for (const char* report : {"Sanitizer", "runtime error"})
        EXPECT_EQ(tray_log().find(report), std::string::npos) << tray_log();
}

}  // namespace
