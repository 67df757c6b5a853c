/*
 * Exercises the Winsock-style socket layer over POSIX sockets. Failures come back as -1 with a WSA
 * code in plat_last_error, and fd sets are a counted array rather than a bitmap. Options,
 * time-outs, close-on-exec and accept modes are checked against real loopback sockets.
 */
#include "platform/errors.h"
#include "platform/net.h"

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Loopback address in network byte order; port 0 asks the kernel for an ephemeral port.
sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A listening loopback socket on an ephemeral port.
plat_socket_t listener(uint16_t* port) {
    plat_socket_t s = plat_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    EXPECT_EQ(plat_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(plat_listen(s, 8), 0);
    int len = sizeof a;
    // The socket was bound to port 0, so the port the kernel chose is read back from it.
    EXPECT_EQ(plat_getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    *port = ntohs(a.sin_port);
    return s;
}

} // namespace

TEST(PlatformNet, SocketsAreCloseOnExec) {
    plat_socket_t s = plat_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    // New sockets are close-on-exec by default, plat_socket_set_inherit(true) clears the flag, and
    // accepted sockets get it too.
    EXPECT_TRUE(fcntl(static_cast<int>(s), F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(plat_socket_set_inherit(s, true), 0);
    EXPECT_FALSE(fcntl(static_cast<int>(s), F_GETFD) & FD_CLOEXEC);
    uint16_t port;
    plat_socket_t l = listener(&port);
    plat_socket_t c = plat_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    ASSERT_EQ(plat_connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    plat_socket_t acc = plat_accept(l, nullptr, nullptr);
    ASSERT_GE(acc, 0);
    EXPECT_TRUE(fcntl(static_cast<int>(acc), F_GETFD) & FD_CLOEXEC);
    for (auto x : {s, l, c, acc}) plat_closesocket(x);
}

TEST(PlatformNet, NonBlockingConnectToClosedPortWouldBlockThenRefused) {
    uint16_t port;
    plat_socket_t l = listener(&port);
    // Closing the listener frees the port, so a connect to it is refused.
    plat_closesocket(l); // the port is now closed
    plat_socket_t s = plat_socket(AF_INET, SOCK_STREAM, 0);
    unsigned long nb = 1;
    ASSERT_EQ(plat_ioctlsocket(s, PLAT_FIONBIO, &nb), 0);
    sockaddr_in a = loopback(port);
    int rc = plat_connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // A loopback connect may fail at once or be in progress; in progress shows as WSAEWOULDBLOCK,
    // and select then waits up to 5 s for writable or error.
    if (rc != 0) {
        EXPECT_EQ(plat_last_error(), WSAEWOULDBLOCK);
        plat_fd_set w, x;
        plat_fd_zero(&w);
        plat_fd_zero(&x);
        plat_fd_add(&w, s);
        plat_fd_add(&x, s);
        timeval tv{5, 0};
        EXPECT_GE(plat_select(0, nullptr, &w, &x, &tv), 1);
    }
    int err = 0, len = sizeof err;
    // The pending error is read through SO_ERROR as a WSA number.
    ASSERT_EQ(plat_getsockopt(s, PLAT_SOL_SOCKET, PLAT_SO_ERROR, &err, &len), 0);
    EXPECT_EQ(err, WSAECONNREFUSED);
    plat_closesocket(s);
}

TEST(PlatformNet, SelectServesDescriptorsAbove1024AndKeepsArrayOnTimeout) {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    // The soft limit is raised to 2100, capped at the hard limit, so descriptor 2000 can exist
    // above the 1024 a POSIX fd_set holds.
    if (rl.rlim_cur < 2100) {
        rl.rlim_cur = rl.rlim_max < 2100 ? rl.rlim_max : 2100;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur < 2100) GTEST_SKIP() << "cannot open descriptors above 2000";
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(dup2(pair[0], 2000), 2000);
    close(pair[0]);
    plat_fd_set r;
    plat_fd_zero(&r);
    plat_fd_add(&r, 2000);
    timeval tv{0, 20000};
    // A time-out returns 0 and sets the count to 0 but leaves the array as it was.
    EXPECT_EQ(plat_select(0, &r, nullptr, nullptr, &tv), 0);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(r.array[0], 2000); // restoring the count restores the set
    r.count = 1;
    // One byte makes the other end readable, so the next select returns 1.
    ASSERT_EQ(write(pair[1], "x", 1), 1);
    tv = {1, 0};
    EXPECT_EQ(plat_select(0, &r, nullptr, nullptr, &tv), 1);
    EXPECT_TRUE(plat_fd_isset(&r, 2000));
    close(2000);
    close(pair[1]);
}

TEST(PlatformNet, FdSetHoldsAtMost256) {
    static plat_fd_set s;
    plat_fd_zero(&s);
    // Descriptors 0 to 255 fill all 256 slots.
    for (int i = 0; i < 256; i++) ASSERT_TRUE(plat_fd_add(&s, i));
    // Adding one already present succeeds without taking a slot, while a new one is refused once
    // the set is full.
    EXPECT_TRUE(plat_fd_add(&s, 5)); // already there
    EXPECT_FALSE(plat_fd_add(&s, 999));
    plat_fd_remove(&s, 0);
    EXPECT_EQ(s.count, 255u);
    EXPECT_FALSE(plat_fd_isset(&s, 0));
}

TEST(PlatformNet, SendToResetPeerFailsWithoutSignal) {
    uint16_t port;
    plat_socket_t l = listener(&port);
    plat_socket_t c = plat_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    ASSERT_EQ(plat_connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    plat_socket_t acc = plat_accept(l, nullptr, nullptr);
    plat_linger lg{1, 0};
    ASSERT_EQ(plat_setsockopt(acc, PLAT_SOL_SOCKET, PLAT_SO_LINGER, &lg, sizeof lg), 0);
    plat_linger back{};
    int len = sizeof back;
    // Reading the option back checks that it survives the round trip as plat_linger.
    ASSERT_EQ(plat_getsockopt(acc, PLAT_SOL_SOCKET, PLAT_SO_LINGER, &back, &len), 0);
    EXPECT_EQ(back.l_onoff, 1);
    plat_closesocket(acc); // sends RST
    char buf[4096] = {};
    int rc = 0;
    // Sends 4096-byte blocks, up to 100 of them, until one fails; the reset must show as
    // WSAECONNRESET without a signal ending the process.
    for (int i = 0; i < 100 && rc >= 0; i++) rc = plat_send(c, buf, sizeof buf, 0);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(plat_last_error(), WSAECONNRESET);
    plat_closesocket(c);
    plat_closesocket(l);
}

TEST(PlatformNet, NameLookups) {
    hostent* h = plat_gethostbyname("localhost");
    ASSERT_NE(h, nullptr);
    ASSERT_NE(h->h_addr_list[0], nullptr);
    EXPECT_EQ(h->h_length, 4);
    EXPECT_EQ(h->h_addr_list[0][0], 127);
    // A name under .invalid never resolves; the failure shows as not-found or try-again, depending
    // on the resolver.
    EXPECT_EQ(plat_gethostbyname("no-such-host.invalid"), nullptr);
    EXPECT_TRUE(plat_last_error() == WSAHOST_NOT_FOUND || plat_last_error() == WSATRY_AGAIN);
    char name[256];
    EXPECT_EQ(plat_gethostname(name, sizeof name), 0);
    EXPECT_GT(strlen(name), 0u);
    in_addr ia;
    EXPECT_TRUE(plat_inet_aton("10.1.2.3", &ia));
    EXPECT_EQ(ia.s_addr, htonl(0x0a010203));
    EXPECT_FALSE(plat_inet_aton("1.2.3.x", &ia));
}

TEST(PlatformNet, BadSocketValues) {
    char b[4] = {};
    // A negative value and 2^40, beyond int range, are not sockets and give WSAENOTSOCK.
    EXPECT_EQ(plat_send(-5, b, 4, 0), -1);
    EXPECT_EQ(plat_last_error(), WSAENOTSOCK);
    EXPECT_EQ(plat_recv(int64_t{1} << 40, b, 4, 0), -1);
    EXPECT_EQ(plat_last_error(), WSAENOTSOCK);
    int v = 0, len = sizeof v;
    plat_socket_t s = plat_socket(AF_INET, SOCK_STREAM, 0);
    // An option number the layer does not map gives WSAENOPROTOOPT.
    EXPECT_EQ(plat_getsockopt(s, PLAT_SOL_SOCKET, 0x7777, &v, &len), -1);
    EXPECT_EQ(plat_last_error(), WSAENOPROTOOPT);
    plat_closesocket(s);
}

TEST(PlatformNet, AcceptModeAndTheListenersTimeOutsAndDeferredAccept) {
    uint16_t port;
    plat_socket_t l = listener(&port);
    uint32_t ms = 100;
    // Time-outs are given as a uint32_t count of milliseconds, 100 here.
    ASSERT_EQ(plat_setsockopt(l, PLAT_SOL_SOCKET, PLAT_SO_RCVTIMEO, &ms, sizeof ms), 0);
    ASSERT_EQ(plat_setsockopt(l, PLAT_SOL_SOCKET, PLAT_SO_SNDTIMEO, &ms, sizeof ms), 0);
    int defer = 1;
    ASSERT_EQ(plat_setsockopt(l, PLAT_IPPROTO_TCP, PLAT_TCP_DEFER_ACCEPT, &defer, sizeof defer), 0);
    // No connection: the accept ends with would-block once the time-out is over.
    EXPECT_LT(plat_accept_mode(l, nullptr, nullptr, false), 0);
    EXPECT_EQ(plat_last_error(), WSAEWOULDBLOCK);
    plat_socket_t c = plat_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    ASSERT_EQ(plat_connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Data is sent before each accept, which gives the deferred accept something to wake on.
    ASSERT_EQ(plat_send(c, "x", 1, 0), 1);
    plat_socket_t acc = plat_accept_mode(l, nullptr, nullptr, false);
    ASSERT_GE(acc, 0);
    // Accepting with false gives a blocking socket that is still close-on-exec.
    EXPECT_FALSE(fcntl(static_cast<int>(acc), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(static_cast<int>(acc), F_GETFD) & FD_CLOEXEC);
    // The listener's receive time-out came with the socket: the second read
    // ends instead of blocking.
    char b[4];
    EXPECT_EQ(plat_recv(acc, b, sizeof b, 0), 1);
    EXPECT_LT(plat_recv(acc, b, sizeof b, 0), 0);
    EXPECT_EQ(plat_last_error(), WSAEWOULDBLOCK);
    plat_socket_t c2 = plat_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(plat_connect(c2, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(plat_send(c2, "z", 1, 0), 1);
    plat_socket_t acc2 = plat_accept_mode(l, nullptr, nullptr, true);
    ASSERT_GE(acc2, 0);
    // Accepting with true gives a non-blocking socket.
    EXPECT_TRUE(fcntl(static_cast<int>(acc2), F_GETFL) & O_NONBLOCK);
    for (auto x : {c, c2, acc, acc2, l}) plat_closesocket(x);
}
