// A serial session against a real RFC 2217 server: ser2net serves one end of
// a socat pty pair ("dev"); the other end ("app") is the remote application.
// The local application is this test, on the session's COM link.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "serial/session.h"
#include "tests/support/child_tools.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace child_tools;

// Runs a shell command and returns all it wrote to standard output; remote_stty reads the dev
// end's line settings with it, and the reconnect step resets them with it.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    pclose(f);
    return out;
}

// True once something listens on the loopback port: the TCP connect succeeds only after ser2net
// has bound it, so start_ser2net polls this before the session may connect.
bool accepts(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// Writes all of data to fd while reading what fd2 gives until want bytes came.
std::string cross(int from, int to, const std::string& data) {
    // Writes go in slices of at most 512 bytes, interleaved with reads, so neither pty fills while
    // its other end waits to be drained. The loop ends when as many bytes came as were sent, or
    // after 60 s, so a lost byte shows as a short result rather than a hang.
    std::string got;
    size_t sent = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (got.size() < data.size() && std::chrono::steady_clock::now() < deadline) {
        if (sent < data.size()) {
            ssize_t w = write(from, data.data() + sent, std::min<size_t>(512, data.size() - sent));
            if (w > 0) sent += static_cast<size_t>(w);
        }
        char buf[4096];
        ssize_t r = read(to, buf, sizeof buf);
        if (r > 0) got.append(buf, static_cast<size_t>(r));
        else std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return got;
}

// SetUp's order matters: the pty pair must exist before ser2net opens dev, and the port is picked
// before the configuration names it.
struct Ser2net : ::testing::Test {
    temp_dir dir;
    pid_t socat = -1, ser2net = -1;
    int port = 0;
    void SetUp() override {
        if (access("/usr/sbin/ser2net", X_OK) != 0) GTEST_SKIP() << "ser2net not installed";
        socat = spawn({"socat", "pty,raw,echo=0,link=" + dir / "dev", "pty,raw,echo=0,link=" + dir / "app"});
        ASSERT_TRUE(wait_for([&] { return access((dir / "app").c_str(), F_OK) == 0; }));
        port = free_port();
        std::ofstream(dir / "ser2net.yaml") << "connection: &c1\n  accepter: telnet(rfc2217),tcp,127.0.0.1,"
                                            << port << "\n  connector: serialdev," << dir / "dev"
                                            << ",9600n81,local\n";
        start_ser2net();
    }
    // Kept apart from SetUp so the test can start a fresh server after ending the first.
    void start_ser2net() {
        ser2net = spawn({"ser2net", "-n", "-d", "-c", dir / "ser2net.yaml"}, dir / "ser2net.log");
        ASSERT_TRUE(wait_for([&] { return accepts(port); }));
    }
    void TearDown() override {
        end(ser2net);
        end(socat);
    }
    std::string remote_stty() { return run("stty -F " + dir / "dev" + " -a"); }
    std::string comlog() { return slurp(dir / "comlog.txt"); }
};

// The session's port_setup callback; returning 3 gives the virtual port COM3, which the log and
// status checks expect.
int one_pair(void*, int) { return 3; }

// Process CPU time in seconds, e.g. tv_sec 1 and tv_nsec 250000000 give 1.25; it tells a spinning
// pump from an idle one.
double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

TEST_F(Ser2net, SettingsAndDataReachTheRemotePortAcrossReconnects) {
    serial_manager m;
    m.env.log_folder = dir.path;
    m.env.port_folder = dir / "by-id";
    m.env.port_setup = one_pair;
    const std::string text = "127.0.0.1:" + std::to_string(port) + " e271n0T0 [COM 1]";
    ASSERT_EQ(serial_apply(&m, text.c_str()), 0);
    EXPECT_EQ(serial_apply(&m, text.c_str()), 0);  // unchanged: the same session
    // The remote parity line is waited for first; the other lines are then read from the same log.
    ASSERT_TRUE(wait_for([&] { return comlog().find("  Remote parity: Odd") != std::string::npos; })) << comlog();
    std::string log = comlog();
    EXPECT_NE(log.find("Using virtual port COM3\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Connect(\"127.0.0.1\", \"" + std::to_string(port) + "\") - OK"), std::string::npos) << log;
    EXPECT_NE(log.find("Setting frame timeout 6 ms"), std::string::npos) << log;
    EXPECT_NE(log.find("  Remote data bits: 7"), std::string::npos) << log;
    // COM name, server, the settings in effect (9600, 7 data bits, odd parity, 1 stop), flow
    // control, then the bracketed label.
    EXPECT_EQ(serial_status_text(&m), "COM3: 127.0.0.1:" + std::to_string(port) + " 9600,7o1 None [COM 1]");

    // The application changes its port; the remote port follows.
    int com = open_raw(m.env.port_folder + "/COM3");
    ASSERT_GE(com, 0);
    termios t{};
    tcgetattr(com, &t);
    cfsetspeed(&t, B115200);
    // Two stop bits and RTS/CTS flow set on the local pty must reach dev's termios through the
    // session.
    t.c_cflag |= CSTOPB | CRTSCTS;
    tcsetattr(com, TCSANOW, &t);
    auto remote_has = [&](std::initializer_list<const char*> words) {
        std::string s = remote_stty();
        for (const char* w : words)
            if (s.find(w) == std::string::npos) return false;
        return true;
    };
    EXPECT_TRUE(wait_for([&] { return remote_has({"speed 115200", " cstopb", " crtscts"}); })) << remote_stty();
    EXPECT_TRUE(wait_for([&] { return comlog().find("  Remote baud rate: 115200") != std::string::npos; }));
    log = comlog();
    EXPECT_NE(log.find("<BaudRate=115200>"), std::string::npos) << log;
    EXPECT_NE(log.find("<Flow Control RTS/CTS>"), std::string::npos) << log;
    EXPECT_NE(log.find("  Remote stop bits: 2"), std::string::npos) << log;

    // Data both ways, every byte value and runs of 0xFF and of the escape byte.
    std::string data;
    // Every 7th byte is 0xFF, the rest (i*31)&0xFF: i=1 gives 31, i=7 gives 0xFF, i=9 gives 23.
    // 0xFF is telnet's IAC byte, which the link doubles on the wire, so long runs of it test that
    // escaping both ways.
    for (int i = 0; i < 40000; i++) data.push_back(static_cast<char>(i % 7 == 0 ? 0xFF : (i * 31) & 0xFF));
    data += std::string(600, '\xFF') + std::string(300, '\x01');
    int app = open_raw(dir / "app");
    EXPECT_EQ(cross(com, app, data), data);
    EXPECT_EQ(cross(app, com, data), data);

    // The server goes: the pump ends and does not spin while nobody listens.
    end(ser2net);
    ser2net = -1;
    ASSERT_TRUE(wait_for([&] { return comlog().find("InOut() - STOP") != std::string::npos; })) << comlog();
    double cpu0 = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Less than 0.5 s of CPU over 2 s of waiting shows the stopped pump is not looping.
    EXPECT_LT(cpu_seconds() - cpu0, 0.5);

    // A new server starts from its own defaults; the reconnect sends ours.
    run("stty -F " + dir / "dev" + " 9600 -cstopb -crtscts");
    start_ser2net();
    ASSERT_TRUE(wait_for([&] { return remote_has({"speed 115200", " cstopb", " crtscts"}); })) << remote_stty();
    EXPECT_EQ(cross(com, app, "after"), "after");
    close(app);
    close(com);

    // While nobody answers the session retries; a stop still ends it at once.
    end(ser2net);
    ser2net = -1;
    // A second "Connect(): connect(" line means the session has retried at least once after a
    // refused connect.
    auto refused = [&] {
        std::string l = comlog();
        size_t first = l.find("Connect(): connect(");
        return first != std::string::npos && l.find("Connect(): connect(", first + 1) != std::string::npos;
    };
    ASSERT_TRUE(wait_for(refused)) << comlog();
    // The stop must return within SESSION_STOP_WAIT_MS even while the session sits between
    // retries, and then no session is listed.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(serial_stop(&m), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(SESSION_STOP_WAIT_MS));
    EXPECT_EQ(serial_status_text(&m), "");
}

}  // namespace
