/*
 * Tests Winsock-style socket wrappers over POSIX sockets on loopback. The w32_ calls return -1 on
 * failure and leave a Winsock error in plat_last_error, while errno keeps its POSIX value. Helpers
 * build a listening TCP socket on a free port and change the debug level for the trace test. The
 * other tests cover the per-thread count of open sockets, a select that waits in slices and ends
 * early on a raised signal, address parsing, ioctl, file open modes, host-name look-ups and
 * shutdown.
 */
#include "core/ioloop.h"
#include "core/log.h"
#include "core/sockets.h"
#include "platform/errors.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>

using namespace std::chrono;

namespace {

// Builds an IPv4 loopback address; a port of 0 lets bind pick a free port.
sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Binds to loopback port 0, listens with a backlog of 8, and reads the port that was picked
// through getsockname. The caller owns the returned socket and must close it.
plat_socket_t tcp_listener(uint16_t* port) {
    plat_socket_t s = w32_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    EXPECT_EQ(w32_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(w32_listen(s, 8), 0);
    int len = sizeof a;
    w32_getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

// Saves the global debug level when constructed, because the member initialiser runs before the
// constructor body, and restores it on scope exit, even when an assertion returns early.
struct debug_level {
    int saved = log_debug_level;
    explicit debug_level(int l) { log_debug_level = l; }
    ~debug_level() { log_debug_level = saved; }
};

} // namespace

// Connects a socket to a port whose listener was just closed. The socket is expected to be
// non-blocking, since connect first gives would-block. Select then reports it writable within 2 s,
// and SO_ERROR holds the Winsock code for the failed connect.
TEST(Sockets, ConnectToClosedPortGivesWouldBlockThenRefused) {
    uint16_t port;
    plat_socket_t l = tcp_listener(&port);
    w32_closesocket(l);
    plat_socket_t s = w32_socket(AF_INET, SOCK_STREAM, 0);
    socket_set_mode(s, 1, 4096);
    sockaddr_in a = loopback(port);
    ASSERT_EQ(w32_connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), -1);
    EXPECT_EQ(plat_last_error(), WSAEWOULDBLOCK);
    EXPECT_NE(errno, WSAEWOULDBLOCK); // Winsock numbers stay out of errno
    plat_fd_set w;
    plat_fd_zero(&w);
    plat_fd_add(&w, s);
    timeval tv{2, 0};
    // As with POSIX select, the first argument is the highest socket plus one.
    EXPECT_EQ(w32_select(static_cast<int>(s) + 1, nullptr, &w, nullptr, &tv), 1);
    int err = 0, len = sizeof err;
    ASSERT_EQ(w32_getsockopt(s, PLAT_SOL_SOCKET, PLAT_SO_ERROR, &err, &len), 0);
    EXPECT_EQ(err, 10061);
    w32_closesocket(s);
}

// At debug level 11 each wrapper traces its call and result to stderr. The test checks that this
// tracing leaves errno and the Winsock error as the failing call set them.
TEST(Sockets, TraceLeavesErrorValuesAlone) {
    debug_level lv(11);
    testing::internal::CaptureStderr();
    plat_socket_t s = w32_socket(AF_INET, SOCK_STREAM, 0);
    char b = 0;
    EXPECT_EQ(w32_recv(s, &b, 1, 0), -1); // not connected
    // Read straight after the failing recv, so any change made by the trace would show here.
    int e = errno, le = plat_last_error();
    EXPECT_NE(e, WSAENOTCONN);
    EXPECT_EQ(le, WSAENOTCONN);
    // A select's trace carries its count where the others carry a socket.
    plat_fd_set r;
    plat_fd_zero(&r);
    plat_fd_add(&r, s);
    timeval none{0, 0};
    const int count = static_cast<int>(s) + 1;
    const int ready = w32_select(count, &r, nullptr, nullptr, &none);
    w32_closesocket(s);
    std::string out = testing::internal::GetCapturedStderr();
    size_t select_at = out.find("w32_select[");
    ASSERT_NE(select_at, std::string::npos) << out;
    // The first "] (" after the select trace must be the one carrying the count and result, which
    // shows that the select line prints the count and not a socket.
    EXPECT_EQ(out.find("] (" + std::to_string(count) + ") => " + std::to_string(ready) + "\r\n", select_at),
              out.find("] (", select_at)) << out;
    EXPECT_NE(out.find("SOCKET OPEN => " + std::to_string(s)), std::string::npos) << out;
    EXPECT_NE(out.find("w32_socket["), std::string::npos);
    EXPECT_NE(out.find("w32_recv["), std::string::npos);
    EXPECT_NE(out.find("] (" + std::to_string(s) + ") => -1\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("SOCKET CLOSE(" + std::to_string(s) + ")"), std::string::npos);
    EXPECT_NE(out.find("w32_closesocket["), std::string::npos);
}

// Counts of open sockets are kept per thread. After a and b are opened and a is closed, this
// thread is at base+1. The other thread takes b over with +1, closes it and sees 0, and the -1
// here brings this thread back to base.
TEST(Sockets, CountsPerThreadAndTransfers) {
    int base = socket_open_count();
    plat_socket_t a = w32_socket(AF_INET, SOCK_STREAM, 0), b = w32_socket(AF_INET, SOCK_DGRAM, 0);
    w32_closesocket(a);
    EXPECT_EQ(socket_open_count(), base + 1);
    int other = -1;
    std::thread([&] {
        socket_transfer_count(b, 1);
        w32_closesocket(b);
        other = socket_open_count();
    }).join();
    socket_transfer_count(b, -1);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(socket_open_count(), base);
}

// A signal raised after 1.2 s ends a 4 s select early with -1 and WSAEINTR. The time bounds leave
// room for the slice length, and the time left is written back into tv.
TEST(Sockets, SlicedSelectEndsOnSignal) {
    plat_socket_t s = w32_socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(0);
    w32_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    plat_fd_set r;
    plat_fd_zero(&r);
    plat_fd_add(&r, s);
    std::thread raiser([] {
        std::this_thread::sleep_for(milliseconds(1200));
        ios_signal_set(24);
    });
    timeval tv{4, 0};
    auto t0 = steady_clock::now();
    int rc = w32_select(static_cast<int>(s) + 1, &r, nullptr, nullptr, &tv);
    auto took = steady_clock::now() - t0;
    raiser.join();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(plat_last_error(), WSAEINTR);
    EXPECT_GE(took, milliseconds(1150));
    EXPECT_LT(took, milliseconds(2600));
    EXPECT_GT(tv.tv_sec * 1000 + tv.tv_usec / 1000, 1000); // time left written back
    // Clears bit 24 so that the signal does not end later selects.
    ios_signal_clear(1u << 24);
    w32_closesocket(s);
}

// A 2 s select returns 0 after the full time, both with a socket and with a count of 0, and it
// sets tv to zero.
TEST(Sockets, SlicedSelectTimesOutWithAndWithoutSockets) {
    plat_socket_t s = w32_socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(0);
    w32_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    plat_fd_set r;
    plat_fd_zero(&r);
    plat_fd_add(&r, s);
    for (int count : {static_cast<int>(s) + 1, 0}) {
        timeval tv{2, 0};
        auto t0 = steady_clock::now();
        EXPECT_EQ(w32_select(count, &r, nullptr, nullptr, &tv), 0);
        EXPECT_GE(steady_clock::now() - t0, milliseconds(1950));
        EXPECT_EQ(tv.tv_sec, 0);
        EXPECT_EQ(tv.tv_usec, 0);
    }
    // Under a millisecond is one plain select, and nothing is left of it.
    timeval brief{0, 500};
    EXPECT_EQ(w32_select(static_cast<int>(s) + 1, &r, nullptr, nullptr, &brief), 0);
    EXPECT_EQ(brief.tv_usec, 0);
    EXPECT_EQ(w32_select(0, &r, nullptr, nullptr, nullptr), 0); // no sockets, no time-out
    w32_closesocket(s);
}

// On an unconnected UDP socket, recvfrom names the sender of the datagram. On a connected TCP
// socket the address is the peer's, so from.sin_port is the listener's port and fl is set to
// sizeof from.
TEST(Sockets, RecvfromNamesTheSender) {
    plat_socket_t rx = w32_socket(AF_INET, SOCK_DGRAM, 0), tx = w32_socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(0);
    w32_bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int len = sizeof a;
    w32_getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
    ASSERT_EQ(w32_sendto(tx, "hi", 2, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 2);
    sockaddr_in from{}, txa{};
    int fl = sizeof from, tl = sizeof txa;
    char buf[8];
    // Cleared first, so that the check below shows whether recvfrom set any error.
    plat_set_last_error(FL_ERROR_SUCCESS);
    ASSERT_EQ(w32_recvfrom(rx, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl), 2);
    EXPECT_EQ(plat_last_error(), FL_ERROR_SUCCESS); // an unconnected socket is not asked for a peer name
    w32_getsockname(tx, reinterpret_cast<sockaddr*>(&txa), &tl);
    EXPECT_EQ(from.sin_port, txa.sin_port);

    uint16_t port;
    plat_socket_t l = tcp_listener(&port);
    plat_socket_t c = w32_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in la = loopback(port);
    ASSERT_EQ(w32_connect(c, reinterpret_cast<sockaddr*>(&la), sizeof la), 0);
    plat_socket_t acc = w32_accept(l, nullptr, nullptr);
    w32_send(acc, "x", 1, 0);
    from = {};
    fl = sizeof from;
    ASSERT_EQ(w32_recvfrom(c, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl), 1);
    EXPECT_EQ(fl, static_cast<int>(sizeof from));
    EXPECT_EQ(from.sin_port, htons(port));
    for (auto x : {rx, tx, l, c, acc}) w32_closesocket(x);
}

TEST(Sockets, InetAtonAndAddressTexts) {
    struct { const char* text; int ok; uint32_t want; } cases[] = {
        {"10.0.0.1", 1, 0x0a000001}, {"255.255.255.255", 0, 0}, {"1.2.3", 1, 0x01020003},
        {"0x7f.1", 1, 0x7f000001},   {"010.0.0.1", 1, 0x08000001}, {"1.2.3.4x", 0, 0},
        {"", 0, 0},                  {"256.1.1.1", 0, 0},
    };
    for (auto& c : cases) {
        uint32_t out = 0;
        EXPECT_EQ(w32_inet_aton(c.text, &out), c.ok) << c.text;
        if (c.ok) { EXPECT_EQ(ntohl(out), c.want) << c.text; }
    }
    sockaddr_in sa;
    // sockaddr_parse takes host[:port] and resolves names such as localhost. A port above 65535 or
    // an unknown host gives -1, and after a failed look-up the address is left as all ones.
    EXPECT_EQ(sockaddr_parse("127.0.0.1:8080", &sa), 0);
    EXPECT_EQ(ntohs(sa.sin_port), 8080);
    EXPECT_EQ(sockaddr_parse("localhost", &sa), 0);
    EXPECT_EQ(ntohl(sa.sin_addr.s_addr) >> 24, 127u);
    EXPECT_EQ(sockaddr_parse("127.0.0.1:99999", &sa), -1);
    EXPECT_EQ(sockaddr_parse("no-such-host.invalid:80", &sa), -1);
    EXPECT_EQ(sa.sin_addr.s_addr, 0xffffffffu);
    // w32_strsep splits at any of the listed characters and sets p to null after the last token.
    char text[] = "a,b;c";
    char* p = text;
    EXPECT_STREQ(w32_strsep(&p, ",;"), "a");
    EXPECT_STREQ(w32_strsep(&p, ",;"), "b");
    EXPECT_STREQ(w32_strsep(&p, ",;"), "c");
    EXPECT_EQ(p, nullptr);
}

// FIONREAD on a UDP socket gives the size of the queued 5-byte datagram. An unknown request maps
// errno to its Winsock error, and a handle of -1 gives WSAENOTSOCK.
TEST(Sockets, IoctlAsksTheSocketAndCopiesItsError) {
    plat_socket_t rx = w32_socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(0);
    w32_bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int len = sizeof a;
    w32_getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
    ASSERT_EQ(w32_sendto(rx, "hello", 5, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 5);
    int pending = 0;
    EXPECT_EQ(w32_ioctl(rx, FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 5);
    EXPECT_EQ(w32_ioctl(rx, 0x7fff, &pending), -1);  // no such request
    EXPECT_EQ(plat_last_error(), plat_error_from_errno(errno));
    EXPECT_EQ(w32_ioctl(-1, FIONREAD, &pending), -1);
    EXPECT_EQ(plat_last_error(), WSAENOTSOCK);
    w32_closesocket(rx);
}

// A new file keeps only the read and write bits of its mode; w32_creat
// truncates a file that is there.
TEST(Sockets, OpenAndCreatKeepReadWriteBits) {
    // The umask is set to 0 so that the kept bits come from w32_open alone: 0777 becomes 0666 and
    // 04644 loses its setuid bit. Every file is opened close-on-exec.
    char folder[] = "/tmp/fl_w32_open_XXXXXX";
    ASSERT_TRUE(mkdtemp(folder));
    std::string path = std::string(folder) + "/f";
    mode_t saved = umask(0);
    struct row {
        unsigned mode;
        unsigned kept;
    } rows[] = {{0777, 0666}, {0700, 0600}, {04644, 0644}, {0400, 0400}};
    for (const row& r : rows) {
        unlink(path.c_str());
        int fd = w32_open(path.c_str(), O_WRONLY | O_CREAT, r.mode);
        ASSERT_GE(fd, 0);
        struct stat st{};
        fstat(fd, &st);
        EXPECT_EQ(st.st_mode & 07777, r.kept) << std::oct << r.mode;
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        close(fd);
    }
    umask(saved);
    unlink(path.c_str());
    // Calling w32_creat again on the 3-byte file leaves it at size 0.
    int fd = w32_creat(path.c_str(), 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    close(fd);
    fd = w32_creat(path.c_str(), 0600);
    struct stat st{};
    fstat(fd, &st);
    EXPECT_EQ(st.st_size, 0);
    close(fd);
    // O_EXCL still applies, so opening a file that exists fails with EEXIST.
    EXPECT_EQ(w32_open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL, 0600), -1);
    EXPECT_EQ(errno, EEXIST);
    unlink(path.c_str());
    rmdir(folder);
}

// The offered name look-ups: the host's own name as the system gives it,
// and the name of an address; a refused call leaves its Winsock error.
TEST(Sockets, HostNameAndNameOfAnAddress) {
    // w32_gethostname must match the system's gethostname, and a zero-length buffer gives -1 with
    // WSAEFAULT.
    char ours[256] = {}, want[256] = {};
    ASSERT_EQ(w32_gethostname(ours, sizeof ours), 0);
    ASSERT_EQ(gethostname(want, sizeof want), 0);
    EXPECT_STREQ(ours, want);
    EXPECT_EQ(w32_gethostname(ours, 0), -1);
    EXPECT_EQ(plat_last_error(), WSAEFAULT);

    in_addr lo{htonl(INADDR_LOOPBACK)};
    // The reverse look-up of loopback returns the hosts-file name, with the queried address as the
    // first entry. Only AF_INET is accepted, and a null address gives WSAEFAULT.
    hostent* h = w32_gethostbyaddr(&lo, sizeof lo, AF_INET);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "localhost");  // /etc/hosts
    ASSERT_NE(h->h_addr_list[0], nullptr);
    EXPECT_EQ(memcmp(h->h_addr_list[0], &lo, 4), 0);
    EXPECT_EQ(w32_gethostbyaddr(&lo, sizeof lo, AF_INET6), nullptr);
    EXPECT_EQ(plat_last_error(), WSAEAFNOSUPPORT);
    EXPECT_EQ(w32_gethostbyaddr(nullptr, 4, AF_INET), nullptr);
    EXPECT_EQ(plat_last_error(), WSAEFAULT);
}

// The offered shutdown: the peer reads the end of the stream; on a socket
// that is not connected it fails with the Winsock error.
TEST(Sockets, ShutdownEndsTheStreamOrNamesTheError) {
    uint16_t port = 0;
    plat_socket_t l = tcp_listener(&port);
    plat_socket_t c = w32_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    ASSERT_EQ(w32_connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    plat_socket_t s = w32_accept(l, nullptr, nullptr);
    ASSERT_GE(s, 0);
    // After the client shuts down its write side, recv on the accepted socket returns 0, which
    // marks the end of the stream.
    EXPECT_EQ(w32_shutdown(c, SHUT_WR), 0);
    char b;
    EXPECT_EQ(w32_recv(s, &b, 1, 0), 0);
    plat_socket_t loose = w32_socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(w32_shutdown(loose, SHUT_RDWR), -1);
    EXPECT_EQ(plat_last_error(), WSAENOTCONN);
    for (plat_socket_t x : {loose, s, c, l}) w32_closesocket(x);
}
