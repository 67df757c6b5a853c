// The pump between a pty and one end of a socket pair: a peer that sends
// while the application reads nothing is held back by the queue limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/wait.h"
#include "serial/lsrmst.h"
#include "serial/port.h"
#include "serial/pump.h"
#include "serial/session.h"
#include "serial/telnet.h"
#include "tests/support/temp_dir.h"

TEST(Pump, AFloodingPeerIsHeldBackWhileTheApplicationDoesNotRead) {
    temp_dir dir;
    serial_port port;
    ASSERT_EQ(serial_port_open(&port, serial_params{}, dir / "COM1"), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    serial_link link;
    TelnetProtocol protocol(&link, SESSION_QUEUE_LIMIT, SESSION_QUEUE_LIMIT);
    lsrmst_parser parser;
    plat_handle stop = plat_event_create(true, false);
    std::thread pump([&] { InOut(&port, sv[0], &protocol, &parser, stop); });
    // Send until the pump stops taking: nothing accepted for half a second.
    std::vector<char> block(65536, 'x');
    size_t sent = 0;
    int quiet_ms = 0;
    while (quiet_ms < 500 && sent < (64u << 20)) {
        ssize_t w = send(sv[1], block.data(), block.size(), MSG_NOSIGNAL);
        if (w > 0) {
            sent += static_cast<size_t>(w);
            quiet_ms = 0;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            quiet_ms += 10;
        }
    }
    plat_event_set(stop);
    pump.join();
    EXPECT_LT(sent, 64u << 20);
    EXPECT_LE(protocol.to_port.size(), SESSION_QUEUE_LIMIT + 2048);
    plat_handle_close(stop);
    close(sv[0]);
    close(sv[1]);
    serial_port_close(&port);
}

// With a frame time-out, what the application writes is held until the line
// has been quiet that long, then goes to the peer in one piece: "AB" and "CD"
// written apart by less than the time-out reach the peer only together.
TEST(Pump, AFrameIsHeldUntilTheLineIsQuietForTheFrameTimeout) {
    temp_dir dir;
    serial_port port;
    serial_link link;
    link.params.frame_timeout_ms = 1000;
    ASSERT_EQ(serial_port_open(&port, link.params, dir / "COM1"), 0);
    int app = open((dir / "COM1").c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(app, 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    TelnetProtocol protocol(&link, SESSION_QUEUE_LIMIT, SESSION_QUEUE_LIMIT);
    lsrmst_parser parser;
    plat_handle stop = plat_event_create(true, false);
    std::thread pump([&] { InOut(&port, sv[0], &protocol, &parser, stop); });
    uint8_t options[15];
    ASSERT_EQ(recv(sv[1], options, sizeof options, MSG_WAITALL), 15);  // the telnet options go out first
    ASSERT_EQ(write(app, "AB", 2), 2);
    pollfd quiet{sv[1], POLLIN, 0};
    EXPECT_EQ(poll(&quiet, 1, 300), 0) << "a frame went out before the line was quiet";
    ASSERT_EQ(write(app, "CD", 2), 2);
    char got[5] = {};
    EXPECT_EQ(recv(sv[1], got, 4, MSG_WAITALL), 4);
    EXPECT_STREQ(got, "ABCD");
    plat_event_set(stop);
    pump.join();
    plat_handle_close(stop);
    close(app);
    close(sv[0]);
    close(sv[1]);
    serial_port_close(&port);
}
