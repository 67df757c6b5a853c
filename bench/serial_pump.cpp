// Serial pump throughput: an application writes into the session's COM port,
// the pump carries it over RFC 2217 to ser2net, which writes it to a remote
// pty, where it is read. The peer is socat joining a pty to ser2net's plain
// TCP port on a second remote pty: the tool a user would otherwise pick. Both
// paths run at the same port speed; a pty does not pace its bytes, so the
// speed changes only what is configured, not the wire time.
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "bench/bench_util.h"
#include "serial/session.h"
#include "tests/support/child_tools.h"

namespace {

using child_tools::end;
using child_tools::free_port;
using child_tools::open_raw;
using child_tools::spawn;

bool wait_until(const std::function<bool()>& cond) { return child_tools::wait_for(cond); }

// MB/s of n bytes written to from and read at to.
double transfer(int from, int to, size_t n) {
    std::string data(n, '\0');
    for (size_t i = 0; i < n; i++) data[i] = static_cast<char>((i * 13) & 0x7F);
    size_t sent = 0, got = 0;
    char buf[8192];
    while (read(to, buf, sizeof buf) > 0) {
    }
    auto t0 = bench::clk::now();
    while (got < n && bench::since(t0) < 60) {
        if (sent < n) {
            ssize_t w = write(from, data.data() + sent, std::min<size_t>(4096, n - sent));
            if (w > 0) sent += static_cast<size_t>(w);
        }
        ssize_t r = read(to, buf, sizeof buf);
        if (r > 0) got += static_cast<size_t>(r);
        else if (sent == n) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return got / bench::since(t0) / 1e6;
}

int one_pair(void*, int) { return 1; }

void figure_at(const std::string& dir, uint32_t baud, speed_t speed) {
    int rfc_port = free_port(), tcp_port = free_port();
    std::vector<pid_t> pairs;
    for (const char* n : {"1", "2"})
        pairs.push_back(spawn({"socat", "pty,raw,echo=0,link=" + dir + "/dev" + n,
                               "pty,raw,echo=0,link=" + dir + "/app" + n}));
    wait_until([&] { return access((dir + "/app2").c_str(), F_OK) == 0 && access((dir + "/app1").c_str(), F_OK) == 0; });
    std::ofstream(dir + "/s.yaml") << "connection: &a\n  accepter: telnet(rfc2217),tcp,127.0.0.1," << rfc_port
                                   << "\n  connector: serialdev," << dir << "/dev1," << baud << "n81,local\n"
                                   << "connection: &b\n  accepter: tcp,127.0.0.1," << tcp_port
                                   << "\n  connector: serialdev," << dir << "/dev2," << baud << "n81,local\n";
    pid_t s2n = spawn({"ser2net", "-n", "-c", dir + "/s.yaml"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    serial_manager m;
    m.env.log_folder = dir;
    m.env.port_folder = dir + "/by-id";
    m.env.port_setup = one_pair;
    std::string text = "127.0.0.1:" + std::to_string(rfc_port) + " l081n0T0 [bench]";
    serial_apply(&m, text.c_str());
    wait_until([&] { return !serial_status_text(&m).empty(); });
    pid_t sc = spawn({"socat", "pty,raw,echo=0,link=" + dir + "/local2", "tcp:127.0.0.1:" + std::to_string(tcp_port)});
    wait_until([&] { return access((dir + "/local2").c_str(), F_OK) == 0; });

    int ours_in = open_raw(m.env.port_folder + "/COM1", speed), ours_out = open_raw(dir + "/app1", speed);
    int peer_in = open_raw(dir + "/local2", speed), peer_out = open_raw(dir + "/app2", speed);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    size_t n = static_cast<size_t>(bench::count(8 << 20, 64 << 10));
    auto r = bench::alternate({[&] { return transfer(ours_in, ours_out, n); },
                               [&] { return transfer(peer_in, peer_out, n); }});
    bench::figure("serial pump to ser2net at " + std::to_string(baud) + " baud", r[0], "socat", r[1], "MB/s");
    for (int fd : {ours_in, ours_out, peer_in, peer_out}) close(fd);
    serial_stop(&m);
    end(sc);
    end(s2n);
    for (pid_t p : pairs) end(p);
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/fl-serial-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    figure_at(dir, 115200, B115200);
    figure_at(dir, 921600, B921600);
    std::system(("rm -rf " + dir).c_str());
    return 0;
}
