/*
 * Checks how attach text of the form "host:port code [suffix]" is parsed into host, port, line
 * settings and a trailing suffix, and which texts are refused. It also checks how the frame
 * time-out is chosen, the names given to parity, stop-bit and flow codes, and the session's
 * reconnect delay.
 */
#include <gtest/gtest.h>

#include "serial/params.h"
#include "serial/session.h"

TEST(ComConfig, ParsesTheAttachText) {
    com_config c;
    // After the address, the code holds a baud letter, digits for parity, data bits and stop bits,
    // a flow letter and a digit, then an optional T with the frame time-out in ms; the text after
    // it is kept as the suffix.
    ASSERT_TRUE(com_config_parse("10.127.128.140:7000 g081n0T0 [COM 1]", &c));
    EXPECT_EQ(c.host, "10.127.128.140");
    EXPECT_EQ(c.port, 7000);
    EXPECT_EQ(c.params.baud, 19200);
    EXPECT_EQ(c.params.parity, PARITY_NONE);
    EXPECT_EQ(c.params.data_bits, 8);
    EXPECT_EQ(c.params.stop_bits, STOP_ONE);
    EXPECT_EQ(c.params.flow, FLOW_NONE);
    EXPECT_EQ(c.params.frame_timeout_ms, 0);
    EXPECT_EQ(c.suffix, "[COM 1]");
    // Without trailing text, the suffix is empty.
    ASSERT_TRUE(com_config_parse("127.0.0.1:7000 k172r0T250", &c));
    EXPECT_EQ(c.params.baud, 115200);
    EXPECT_EQ(c.params.parity, PARITY_EVEN);
    EXPECT_EQ(c.params.data_bits, 7);
    EXPECT_EQ(c.params.stop_bits, STOP_TWO);
    EXPECT_EQ(c.params.flow, FLOW_RTSCTS);
    EXPECT_EQ(c.params.frame_timeout_ms, 250);
    EXPECT_EQ(c.suffix, "");
}

TEST(ComConfig, RefusesMalformedTexts) {
    const char* bad[] = {
        "1.2.3:7000 g081n0",        // host of 5 characters
        "10.0.0.1:0 g081n0",        // port 0
        "10.0.0.1:70000 g081n0",    // port beyond 65535
        "10.0.0.1:7000 m081n0",     // baud letter
        "10.0.0.1:7000 g091n0",     // data bits
        "10.0.0.1:7000 g081h0",     // flow letter
        "10.0.0.1:7000 g381n0",     // parity
        "10.0.0.1:7000 g083n0",     // stop bits
        "10.0.0.1:7000 g081n0T",    // time-out without digits
        "10.0.0.1:7000 g081",       // cut short
        "1234567890123456:7000 g081n0",
    };
    com_config c;
    for (const char* t : bad) EXPECT_FALSE(com_config_parse(t, &c)) << t;
}

TEST(ComConfig, FrameTimeoutFollowsTheRate) {
    // A zero time-out is derived from the rate, giving 6 ms at 9600 and 1 ms at 115200, while a
    // non-zero one such as 40 is kept.
    EXPECT_EQ(frame_timeout_for(0, 9600), 6);
    EXPECT_EQ(frame_timeout_for(0, 115200), 1);
    EXPECT_EQ(frame_timeout_for(40, 9600), 40);
    // Codes outside the known set are named "?", as flow code 7 shows.
    EXPECT_STREQ(parity_name(4), "Space");
    EXPECT_STREQ(stopbits_name(1), "1.5");
    EXPECT_STREQ(flow_name(7), "?");
}

// The reconnect waits grow by 500 ms per failed attempt, without a ceiling.
TEST(SerialSession, ReconnectDelayGrowsWithEveryAttempt) {
    const std::pair<int, int> rows[] = {{1, 500}, {2, 1000}, {3, 1500}, {8, 4000}, {9, 4500}, {120, 60000}};
    // The delay is the attempt number times 500 ms, so attempt 9 waits 4500 ms and attempt 120
    // waits a full minute.
    for (auto [attempt, ms] : rows) EXPECT_EQ(session_retry_delay_ms(attempt), ms) << attempt;
}
