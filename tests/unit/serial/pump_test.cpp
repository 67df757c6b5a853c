// The pump between a pty and one end of a socket pair: a peer that sends
// while the application reads nothing is held back by the queue limit.
#include <gtest/gtest.h>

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
