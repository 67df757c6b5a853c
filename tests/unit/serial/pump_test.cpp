// The pump between a pty and one end of a socket pair: a peer that sends
// while the application reads nothing is held back by the queue limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <algorithm>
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

namespace {

// What a peer that never reads got into the pump: the bytes it sent (until
// nothing was accepted for half a second, or `most` went) and what the two
// queues held then. The application never reads either.
struct flood_result {
    size_t sent = 0;
    int to_port = 0, to_net = 0;
};

flood_result flood(const std::vector<uint8_t>& block, size_t most) {
    flood_result r;
    temp_dir dir;
    serial_port port;
    EXPECT_EQ(serial_port_open(&port, serial_params{}, dir / "COM1"), 0);
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    serial_link link;
    TelnetProtocol protocol(&link, SESSION_QUEUE_LIMIT, SESSION_QUEUE_LIMIT);
    lsrmst_parser parser;
    plat_handle stop = plat_event_create(true, false);
    std::thread pump([&] { InOut(&port, sv[0], &protocol, &parser, stop); });
    int quiet_ms = 0;
    while (quiet_ms < 500 && r.sent < most) {
        ssize_t w = send(sv[1], block.data(), std::min(block.size(), most - r.sent), MSG_NOSIGNAL);
        if (w > 0) {
            r.sent += static_cast<size_t>(w);
            quiet_ms = 0;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            quiet_ms += 10;
        }
    }
    plat_event_set(stop);
    pump.join();
    r.to_port = protocol.to_port.size();
    r.to_net = protocol.to_net.size();
    plat_handle_close(stop);
    close(sv[0]);
    close(sv[1]);
    serial_port_close(&port);
    return r;
}

}  // namespace

TEST(Pump, AFloodingPeerIsHeldBackWhileTheApplicationDoesNotRead) {
    flood_result r = flood(std::vector<uint8_t>(65536, 'x'), 64u << 20);
    EXPECT_LT(r.sent, 64u << 20);
    EXPECT_LE(r.to_port, SESSION_QUEUE_LIMIT + 2048);
}

// A peer that repeats DO COM-PORT-OPTION and never reads: each one is
// answered towards the peer (the modem-state mask and the settings), so the
// queue to the peer fills; the pump then stops reading the peer until it has
// taken what was answered, and the queue stays within its limit and one
// read's answers (it had grown by 90 MB for 4.8 MB sent).
TEST(Pump, APeerThatNeverReadsIsHeldBackByTheQueueTowardsIt) {
    // What one DO COM-PORT-OPTION after the first is answered with.
    const uint8_t do_com_port[] = {255, 253, 44};
    serial_link link;
    TelnetProtocol probe(&link, 0, 0);
    probe.Reset();
    probe.NetToPort(do_com_port, sizeof do_com_port);
    int before = probe.to_net.size();
    probe.NetToPort(do_com_port, sizeof do_com_port);
    const int answer = probe.to_net.size() - before;
    ASSERT_GT(answer, 0);

    std::vector<uint8_t> block;
    for (int i = 0; i < 21845; i++) block.insert(block.end(), do_com_port, do_com_port + 3);
    const size_t most = 2u << 20;
    flood_result r = flood(block, most);
    EXPECT_LT(r.sent, most);
    const int one_read = (2048 / 3 + 1) * answer;
    EXPECT_LE(r.to_net, SESSION_QUEUE_LIMIT + one_read) << r.sent << " bytes sent";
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
