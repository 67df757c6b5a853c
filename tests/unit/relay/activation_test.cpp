// The activation's side on the server-link thread: the driver thread's start
// and stop, the single-driver guard, the report record and its codes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "core/port.h"
#include "platform/clock.h"
#include "platform/wait.h"
#include "serverlink/activation.h"
#include "tests/support/temp_dir.h"

namespace {

std::atomic<int> bodies_run{0};
std::atomic<bool> refuse_setup{false};
std::atomic<unsigned> setup_ms{0};
std::atomic<unsigned> body_serial{0};

// A driver that only waits for its stop event.
void waiting_body(ks_driver_args* s) {
    bodies_run++;
    body_serial = s->serial;
    plat_sleep_ms(setup_ms);
    if (refuse_setup) return ks_driver_started(s, false);
    ks_driver_started(s, true);
    plat_wait_one(s->stop_event, -1);
}

class activation : public ::testing::Test {
 protected:
    temp_dir dir;
    ks_activation a;
    void SetUp() override {
        path_set_status_dir(dir.path.c_str(), ".", 0);
        ks_activation_set_driver(waiting_body);
        bodies_run = 0;
        refuse_setup = false;
        setup_ms = 0;
        a.account = "alice";
        a.selected_name = "plc-7";
        a.device_id = 0x4711;
    }
    void TearDown() override { zez_driver_stop(true); }
};

TEST_F(activation, one_driver_at_a_time_and_stop_waits_for_its_end) {
    unsigned first = zez_driver_start(a, true);
    ASSERT_NE(first, 0u);
    EXPECT_EQ(body_serial.load(), first);  // the driver knows its number
    EXPECT_TRUE(zez_driver_running());
    EXPECT_EQ(zez_user_device_text(), "user=alice\ndevice=plc-7\n");
    EXPECT_EQ(zez_driver_start(a, true), 0u);  // a second activation
    EXPECT_EQ(bodies_run.load(), 1);
    EXPECT_EQ(zez_driver_stop(true), 1);
    EXPECT_FALSE(zez_driver_running());
    EXPECT_EQ(zez_user_device_text(), "");
    EXPECT_EQ(zez_driver_stop(true), 0);
    EXPECT_EQ(zez_driver_start(a, true), first + 1);  // the guard went with the driver
    EXPECT_EQ(body_serial.load(), first + 1);
    EXPECT_EQ(bodies_run.load(), 2);
}

// A setup that takes its time (a loaded machine, a slow host-name look-up)
// is waited for: the start never reports a failure for a thread that goes
// on to run the driver.
TEST_F(activation, a_slow_setup_is_waited_for) {
    setup_ms = 10500;
    EXPECT_NE(zez_driver_start(a, true), 0u);
    EXPECT_TRUE(zez_driver_running());
    EXPECT_EQ(zez_driver_stop(true), 1);
}

TEST_F(activation, a_stop_without_waiting_is_reaped_by_the_next_start) {
    ASSERT_NE(zez_driver_start(a, true), 0u);
    EXPECT_EQ(zez_driver_stop(false), 1);
    for (int i = 0; i < 500 && zez_driver_running(); i++) plat_sleep_ms(10);
    EXPECT_FALSE(zez_driver_running());
    EXPECT_NE(zez_driver_start(a, true), 0u);
}

TEST_F(activation, a_driver_that_fails_its_setup_leaves_nothing_behind) {
    refuse_setup = true;
    EXPECT_EQ(zez_driver_start(a, true), 0u);
    for (int i = 0; i < 500 && zez_driver_running(); i++) plat_sleep_ms(10);
    EXPECT_FALSE(zez_driver_running());
    refuse_setup = false;
    EXPECT_NE(zez_driver_start(a, true), 0u);
}

TEST_F(activation, server_statuses_map_to_report_codes) {
    const std::pair<int, int> table[] = {{1, 11}, {2, 3}, {5, 7}, {7, 1}, {12, 10}, {13, 13},
                                         {139, 139}, {140, 20}, {200, 80}};
    for (auto [status, code] : table) EXPECT_EQ(ks_activation_code(status), code) << status;
}

TEST_F(activation, report_record_carries_the_identity_only_when_live) {
    a.identity[0] = 0x1234;
    a.identity[1] = 0x5678;
    a.device_string = "dev-string";
    uint8_t rec[KS_ACT_REPORT_SIZE];
    ASSERT_EQ(ks_activation_record(a, 0, "", "", 4, rec), KS_ACT_REPORT_SIZE);
    EXPECT_STREQ(reinterpret_cast<char*>(rec + 4), "plc-7");
    EXPECT_STREQ(reinterpret_cast<char*>(rec + 132), "alice");
    EXPECT_EQ(rec[196], 4);
    EXPECT_EQ(rec[200] | rec[201] << 8, 0x4711);
    EXPECT_EQ(rec[204] | rec[205] << 8, 0x1234);
    EXPECT_EQ(rec[206] | rec[207] << 8, 0x5678);
    EXPECT_STREQ(reinterpret_cast<char*>(rec + 208), "dev-string");

    ks_activation_record(a, 9, "refused", "by the site", 0, rec);
    EXPECT_EQ(rec[0], 9);
    EXPECT_STREQ(reinterpret_cast<char*>(rec + 4), "refused");
    EXPECT_STREQ(reinterpret_cast<char*>(rec + 132), "by the site");
    EXPECT_EQ(rec[204] | rec[205] | rec[208], 0);

    std::string long_text(300, 'x');
    ks_activation_record(a, 5, long_text.c_str(), long_text.c_str(), 0, rec);
    EXPECT_EQ(strlen(reinterpret_cast<char*>(rec + 4)), 127u);
    EXPECT_EQ(strlen(reinterpret_cast<char*>(rec + 132)), 63u);
}

}  // namespace
