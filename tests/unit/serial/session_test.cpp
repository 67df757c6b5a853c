// A running session while the port pair is renamed (the Options dialog): the
// session takes the new number, and the application finds the port under
// the new name only.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "serial/session.h"
#include "tests/support/temp_dir.h"

namespace {

std::string link_target(const std::string& path) {
    char buf[256];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST(SerialSession, ARenamedPairMovesTheRunningSessionsPort) {
    temp_dir dir;
    // The peer: a listener whose backlog completes the connect.
    int peer = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(peer, 4), 0);
    socklen_t len = sizeof a;
    getsockname(peer, reinterpret_cast<sockaddr*>(&a), &len);

    serial_manager m;
    m.env.log_folder = dir.path;
    m.env.port_folder = dir / "ports";
    m.env.port_setup = [](void*, int) { return 3; };
    std::string text = "127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + " e081n0T0 [COM 1]";
    ASSERT_EQ(serial_apply(&m, text.c_str()), 0);
    std::string status;
    for (int i = 0; i < 200 && (status = serial_status_text(&m)).empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(status.rfind("COM3: ", 0), 0u) << status;
    std::string slave = link_target(dir / "ports/COM3");
    ASSERT_NE(slave, "");

    serial_port_renamed(&m, 5);
    EXPECT_EQ(serial_status_text(&m).rfind("COM5: 127.0.0.1:", 0), 0u) << serial_status_text(&m);
    EXPECT_EQ(link_target(dir / "ports/COM5"), slave);
    struct stat st{};
    EXPECT_NE(lstat((dir / "ports/COM3").c_str(), &st), 0);
    serial_port_renamed(&m, 0);  // no number: nothing changes
    EXPECT_EQ(serial_status_text(&m).rfind("COM5: ", 0), 0u);

    serial_stop(&m);
    serial_port_renamed(&m, 6);  // no session: nothing to move
    EXPECT_NE(lstat((dir / "ports/COM6").c_str(), &st), 0);
    close(peer);
}

}  // namespace
