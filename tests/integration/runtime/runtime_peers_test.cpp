// The event loop and the logged sockets against real peers on loopback.
#include "core/ioloop.h"
#include "core/sockets.h"
#include "platform/errors.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono;

namespace {

// Hashes data with OpenSSL's one-shot EVP_Digest using SHA-256, so len comes back as 32 and the
// result is 64 lowercase hex characters. The throttle and slow-reader tests compare it with the
// digest the peer prints.
std::string sha256_hex(const std::string& data) {
    unsigned char md[32];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    std::string hex;
    char b[3];
    for (unsigned i = 0; i < len; i++) {
        snprintf(b, sizeof b, "%02x", md[i]);
        hex += b;
    }
    return hex;
}

// Fills n bytes from a linear congruential generator, x = x*1103515245 + 12345 mod 2^32, keeping
// bits 16 to 23 of each step. With seed 1 the first x is 1103527590, and 1103527590 >> 16 is
// 16838, whose low byte is 198. The same seed always gives the same bytes, so each test can
// rebuild its data to compare.
std::string pattern(size_t n, unsigned seed = 1) {
    std::string s(n, 0);
    uint32_t x = seed;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

// A Python peer from peers.py: its port, then its result line.
struct py_peer {
    FILE* out = nullptr;
    uint16_t port = 0;
    // Runs peers.py through the shell, and exec makes python replace that shell, so pclose waits
    // on the peer itself. The first line read is the port. If popen or the read fails, port stays
    // 0, which callers check with ASSERT_NE.
    explicit py_peer(const std::string& args) {
        std::string cmd = "exec python3 " FL_PEERS_DIR "/peers.py " + args;
        out = popen(cmd.c_str(), "r");
        char line[256];
        if (out && fgets(line, sizeof line, out)) port = static_cast<uint16_t>(atoi(line));
    }
    // Blocks until the peer prints its next line or closes its output. It returns an empty string
    // on end or failure, and strips one trailing newline.
    std::string result() {
        char line[512] = {};
        if (!out || !fgets(line, sizeof line, out)) return "";
        std::string r(line);
        if (!r.empty() && r.back() == '\n') r.pop_back();
        return r;
    }
    ~py_peer() {
        if (out) pclose(out);
    }
};

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A stream record of the loop with what it saw.
struct stream {
    ios_sock rec{}; // ios_init keeps the flags above the low four bits
    // Stays -1 until the event callback stores the connect's outcome, 0 or an error code.
    // open_stream polls while it is negative.
    int connect_result = -1;
    int backlog = 0;
    bool drained = false;
    std::string received;
    int read_error = 0;
    bool eof = false;
};
// Turns the record the loop hands back into its stream, which depends on rec being the first
// member.
stream* of(ios_sock* r) { return reinterpret_cast<stream*>(r); }

// While the record is IOS_CONNECTING, the callback stores the connect result and promotes the
// record to IOS_STREAM only on success. Otherwise it reads until would-block. An end of stream
// sets eof, any other error sets read_error, and either one parks the record.
int stream_event(ios_sock* r, int error) {
    stream* s = of(r);
    if (r->type == IOS_CONNECTING) {
        s->connect_result = error;
        if (error == 0) r->type = IOS_STREAM;
        return 0;
    }
    char buf[65536];
    for (;;) {
        int n = w32_recv(r->socket, buf, sizeof buf, 0);
        if (n > 0) {
            s->received.append(buf, static_cast<size_t>(n));
            continue;
        }
        // A zero return is an orderly end, so the last error is not consulted for it.
        const int err = n == 0 ? 0 : plat_last_error();
        if (n == 0) s->eof = true;
        else if (err != WSAEWOULDBLOCK) s->read_error = err;
        if (n == 0 || err != WSAEWOULDBLOCK) r->type = IOS_PARKED;
        return 0;
    }
}
// The loop calls this with what 0 to count a backlog notice; any other value marks the queue
// drained, which the throttle test waits for.
void stream_control(ios_sock* r, int what) {
    if (what == 0) of(r)->backlog++;
    else of(r)->drained = true;
}

// Starts a non-blocking connect through the loop and waits for its result.
// A small send buffer keeps most of a large write in the loop's own queue.
void open_stream(stream* s, uint16_t port, int sndbuf = 0) {
    ios_init(&s->rec, stream_event, stream_control, nullptr);
    plat_socket_t sock = w32_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    if (sndbuf) w32_setsockopt(sock, PLAT_SOL_SOCKET, PLAT_SO_SNDBUF, &sndbuf, sizeof sndbuf);
    sockaddr_in a = loopback(port);
    int rc = ios_connect(sock, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // A non-blocking connect normally returns would-block here; any other error fails the test.
    if (rc != 0) {
        ASSERT_EQ(plat_last_error(), WSAEWOULDBLOCK);
    }
    ios_register(&s->rec, sock, IOS_CONNECTING);
    // Gives up after 500 polls and leaves connect_result at -1, which the callers' assertions then
    // catch.
    for (int i = 0; i < 500 && s->connect_result < 0; i++) ios_poll(10000, nullptr);
}

// done() is checked before each poll, so a condition that is already true returns at once. The
// function returns false once limit has passed.
template <class Done>
bool run_loop(Done done, seconds limit) {
    auto t0 = steady_clock::now();
    while (!done()) {
        if (steady_clock::now() - t0 > limit) return false;
        ios_poll(20000, nullptr);
    }
    return true;
}

// A free loopback port for a peer that wants its port on the command line.
uint16_t free_port() {
    // Binds port 0 so the kernel picks a port, reads the chosen port back, and closes the socket,
    // leaving the port unused for the peer to bind.
    plat_socket_t s = plat_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    plat_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int len = sizeof a;
    plat_getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    plat_closesocket(s);
    return ntohs(a.sin_port);
}

struct socat_echo {
    pid_t pid = -1;
    uint16_t port = 0;
    socat_echo() {
        // Without socat, pid stays -1 and echo_through_socat skips the test.
        if (system("command -v socat >/dev/null 2>&1") != 0) return;
        port = free_port();
        pid = fork();
        if (pid == 0) {
            std::string l = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr";
            execlp("socat", "socat", l.c_str(), "EXEC:cat", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Until it listens.
        for (int i = 0; i < 200; i++) {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = loopback(port);
            bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            close(s);
            if (ok) break;
            std::this_thread::sleep_for(milliseconds(20));
        }
        // That probe used up the single-connection listener: start it again.
        waitpid(pid, nullptr, 0);
        // The first socat, which served only the probe, was reaped above. reuseaddr lets the new
        // one bind the same port, and it gets a fixed sleep instead of another probe, since a
        // probe would use it up again.
        pid = fork();
        if (pid == 0) {
            std::string l = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr";
            execlp("socat", "socat", l.c_str(), "EXEC:cat", static_cast<char*>(nullptr));
            _exit(127);
        }
        std::this_thread::sleep_for(milliseconds(200));
    }
    // Terminates and reaps the echo even when the test stopped early.
    ~socat_echo() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Queues the pattern in 64 KiB writes, so 4 << 20 bytes is 64 calls. It then runs the loop until
// every byte has echoed back, the peer has ended, or a read has failed. ios_close_all closes every
// loop socket so the next test starts empty.
void echo_through_socat(size_t bytes) {
    socat_echo peer;
    if (peer.pid < 0) GTEST_SKIP() << "socat is not installed";
    stream s;
    open_stream(&s, peer.port);
    ASSERT_EQ(s.connect_result, 0);
    std::string data = pattern(bytes);
    for (size_t off = 0; off < data.size(); off += 65536)
        ASSERT_EQ(ios_write(&s.rec, data.data() + off, std::min<size_t>(65536, data.size() - off)), IOS_OK);
    EXPECT_TRUE(run_loop([&] { return s.received.size() >= data.size() || s.eof || s.read_error; }, seconds(30)));
    EXPECT_EQ(s.received.size(), data.size());
    EXPECT_TRUE(s.received == data);
    ios_close_all();
}

} // namespace

// 4 MiB is far more than the socket buffers hold, so sending and echoing overlap.
TEST(RuntimePeers, EchoThroughSocat) { echo_through_socat(4 << 20); }

// Raises the soft descriptor limit to 1200 where the hard limit allows it, then fills descriptors
// so that the echo's sockets get numbers above 1024.
TEST(RuntimePeers, DescriptorsAbove1024WorkInTheLoop) {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < 1200) {
        rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 1200);
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur < 1200) GTEST_SKIP() << "the descriptor limit is below 1200";
    std::vector<int> filler;
    // Together with the standard descriptors, 1100 opens put the last one past 1024, which the
    // next line checks.
    for (int i = 0; i < 1100; i++) filler.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GT(filler.back(), 1024);
    echo_through_socat(256 << 10);
    for (int fd : filler) close(fd);
}

// The port was just released, so nothing listens on it. The refused connect must come back as
// WSAECONNREFUSED, and closing must return the open-socket count to its earlier value.
TEST(RuntimePeers, ConnectToClosedPortReportsRefused) {
    stream s;
    int before = socket_open_count();
    open_stream(&s, free_port());
    EXPECT_EQ(s.connect_result, WSAECONNREFUSED);
    ios_close_all();
    EXPECT_EQ(socket_open_count(), before);
}

TEST(RuntimePeers, ThrottleHoldsTheRateAndItsFloor) {
    // A rate of 1000 is below the floor, so the expected rate is the floor: 2095 bytes per 100 ms,
    // which is 20950 bytes a second.
    struct { uint64_t rate; size_t bytes; double want; } cases[] = {
        {100000, 400000, 100000.0}, // 100 kB/s
        {1000, 60000, 20950.0},     // the floor: 2095 bytes per 100 ms
    };
    for (auto& c : cases) {
        py_peer sink("sink");
        ASSERT_NE(sink.port, 0);
        stream s;
        open_stream(&s, sink.port);
        ASSERT_EQ(s.connect_result, 0);
        ios_set_tx_throttle(&s.rec, c.rate, nullptr);
        std::string data = pattern(c.bytes, 3);
        ASSERT_EQ(ios_write(&s.rec, data.data(), data.size()), IOS_OK);
        // Waits for the drain notice, which comes once the throttled queue has gone out.
        EXPECT_TRUE(run_loop([&] { return s.drained; }, seconds(60)));
        ios_close_all(); // closes: the sink sees the end
        std::string r = sink.result();
        unsigned long long got = 0;
        char hex[80] = {};
        double secs = 0;
        // The sink's line gives the byte count, the hex digest and the seconds taken.
        ASSERT_EQ(sscanf(r.c_str(), "%llu %79s %lf", &got, hex, &secs), 3) << r;
        EXPECT_EQ(got, c.bytes);
        EXPECT_EQ(std::string(hex), sha256_hex(data));
        // Everything after the first burst went out at the limit.
        double rate = (static_cast<double>(c.bytes) - 2.0 * (c.rate / 10 < 2095 ? 2095 : c.rate / 10)) / secs;
        EXPECT_NEAR(rate, c.want, c.want * 0.10) << "rate " << c.rate << ": " << r;
    }
}

TEST(RuntimePeers, LingeringCloseDeliversEveryByteToASlowReader) {
    py_peer slow("slow 8192 5");
    ASSERT_NE(slow.port, 0);
    stream s;
    // A 16384-byte send buffer and a reader that takes 8192 bytes at a time leave most of 1 MiB in
    // txq.
    open_stream(&s, slow.port, 16384);
    ASSERT_EQ(s.connect_result, 0);
    int open = socket_open_count();
    std::string data = pattern(1 << 20, 5);
    ASSERT_EQ(ios_write(&s.rec, data.data(), data.size()), IOS_OK);
    ASSERT_NE(s.rec.txq, nullptr); // a slow reader: most of it is queued
    // Marking the record IOS_CLOSING before unregistering it hands it to the loop's lingering
    // close. The test expects the loop to keep flushing txq and only then close the socket, which
    // shows as the open count falling.
    s.rec.type = IOS_CLOSING;
    ios_unregister(&s.rec);
    EXPECT_TRUE(run_loop([&] { return socket_open_count() < open; }, seconds(60)));
    std::string r = slow.result();
    EXPECT_EQ(r.substr(0, r.find(' ')), std::to_string(data.size())) << r;
    EXPECT_NE(r.find(sha256_hex(data)), std::string::npos);
}

TEST(RuntimePeers, ResetPeerEndsTheStreamNotTheProcess) {
    std::string data = pattern(8 << 20, 7);
    // This peer resets the connection without reading and prints "reset". With a 16384-byte send
    // buffer, most of the 8 MiB stays queued.
    py_peer rst("rst 300");
    ASSERT_NE(rst.port, 0);
    stream s;
    open_stream(&s, rst.port, 16384);
    ASSERT_EQ(s.connect_result, 0);
    ASSERT_EQ(ios_write(&s.rec, data.data(), data.size()), IOS_OK); // queued: the peer never reads
    ASSERT_NE(s.rec.txq, nullptr);
    EXPECT_EQ(rst.result(), "reset");
    EXPECT_TRUE(run_loop([&] { return s.read_error != 0 || s.eof; }, seconds(20)));
    // The reset reaches the owner's read as 10054, or as the end of the stream
    // when the failed flush has already taken the error.
    EXPECT_TRUE(s.read_error == WSAECONNRESET || (s.eof && s.read_error == 0)) << s.read_error;
    EXPECT_EQ(s.rec.txq, nullptr); // what could not be delivered is dropped
    int w = ios_write(&s.rec, "more", 4);
    EXPECT_EQ(w, IOS_ERR); // a write after the reset fails instead of killing the process
    ios_close_all();
}
