// The web-console channel provider's answers to the server: the feature
// switch, service names, and slot numbers outside the table.
#include "webconsole/webchan.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "serverlink/conn.h"
#include "serverlink/wire.h"

namespace {

const ks_channel_provider& pv = webchan_provider;

struct WebChan : testing::Test {
    ks_zid_module m{};
    void SetUp() override {
        ks_link()->option_byte = WEBCHAN_FEATURE;
        uint8_t count = 0;
        ASSERT_EQ(pv.attach(&m, &count), 0);
        EXPECT_EQ(count, WEBCHAN_SLOTS);
    }
    void TearDown() override {
        pv.terminate(&m);
        ks_link()->option_byte = 0;
    }
    int open(const char* name) {
        int slot = -1, c = 0, d = 0;
        return pv.open_mode1(&m, name, &slot, &c, &d);
    }
};

TEST_F(WebChan, FeatureSwitchesTheServiceAndNamesCompareExactly) {
    const char* out[9] = {};
    EXPECT_EQ(pv.ui_group(&m, 0, out, 1), 0);
    EXPECT_STREQ(out[0], "http");
    EXPECT_EQ(pv.ui_group(&m, 1, out, 1), KS_REFUSED);
    for (const char* name : {"HTTP", "http ", "ftp", ""}) EXPECT_EQ(open(name), KS_REFUSED) << name;
    ks_link()->option_byte = uint8_t(~WEBCHAN_FEATURE);
    EXPECT_EQ(pv.ui_group(&m, 0, out, 1), KS_REFUSED);
    EXPECT_EQ(open("http"), KS_REFUSED);
    int flag = 0;
    char name[8] = "x", value[8] = "y";
    EXPECT_EQ(pv.type_info(&m, 2, &flag, name, sizeof name, value, sizeof value), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(pv.open_mode2(&m, 0, 0, &flag, &flag), KS_REFUSED);
}

// Slot numbers come from the server: negative ones and those past the table
// are refused by every hook (and never index outside it).
TEST_F(WebChan, SlotsOutsideTheTableAreRefused) {
    const uint8_t byte = 'x';
    for (int slot : {-1, -20, INT32_MIN, WEBCHAN_SLOTS, 255, INT32_MAX}) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(pv.control(&m, slot, 1, nullptr), KS_REFUSED);
        EXPECT_EQ(pv.deliver(&m, slot, &byte, 1), KS_REFUSED);
        EXPECT_EQ(pv.ack(&m, slot, 0, nullptr), slot < 0 ? 0 : KS_REFUSED);
        pv.close(&m, slot);
        EXPECT_EQ(webchan_slot_state(slot), WEBCHAN_FREE);
    }
    // A free slot is not open, nor parked for an acknowledgement; data for
    // it is a write that fails (15), not a slot refused.
    EXPECT_EQ(pv.control(&m, 3, 0, nullptr), KS_REFUSED);
    EXPECT_EQ(pv.deliver(&m, 3, &byte, 1), 15);
    EXPECT_EQ(pv.ack(&m, 3, 0, nullptr), KS_REFUSED);
}

// A channel from this side takes the socket whatever happens: a name that
// cannot travel as a channel name is refused and the socket closed.
TEST_F(WebChan, ChannelFromThisSideWithANameTooLongIsRefusedAndClosed) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    const uint8_t held[] = "GET / HTTP/1.1\r\n";
    EXPECT_EQ(wsx_connect_ws(sv[0], std::string(124, 'n').c_str(), held, sizeof held), KS_REFUSED);
    char byte;
    EXPECT_EQ(read(sv[1], &byte, 1), 0);
    close(sv[1]);
    for (int slot = 0; slot < WEBCHAN_SLOTS; slot++) EXPECT_EQ(webchan_slot_state(slot), WEBCHAN_FREE);
}

}  // namespace
