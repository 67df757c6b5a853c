// The owner of a loopback connection's peer, as the kernel tells it: a
// client of another user, our own, and one that has gone (a time-wait record
// keeps no owner and must not read as root's).
#include "platform/peer_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr uid_t OTHER_UID = 65534;

struct listener {
    int fd = -1;
    sockaddr_in at{};
    listener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(fd, 8) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~listener() {
        if (fd >= 0) close(fd);
    }
};

// A child (as uid, or as we are with -1) connects, sends a byte, and then
// either waits for the parent to close or closes at once and ends. A
// dual-stack child connects from an IPv6 socket to the IPv4-mapped address.
pid_t client(const listener& l, long uid, bool stay, int* hold, bool dual_stack = false) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[1]);
        if (uid >= 0 && (setgid(gid_t(uid)) != 0 || setuid(uid_t(uid)) != 0)) _exit(98);
        sockaddr_in6 mapped{};
        mapped.sin6_family = AF_INET6;
        mapped.sin6_port = l.at.sin_port;
        inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
        int s = socket(dual_stack ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        const sockaddr* to = dual_stack ? reinterpret_cast<const sockaddr*>(&mapped)
                                        : reinterpret_cast<const sockaddr*>(&l.at);
        socklen_t to_len = dual_stack ? sizeof mapped : sizeof l.at;
        if (connect(s, to, to_len) != 0 || send(s, "x", 1, 0) != 1) _exit(97);
        if (!stay) {
            close(s);
            _exit(0);
        }
        char c;
        while (read(pipefd[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    close(pipefd[0]);
    *hold = pipefd[1];
    return pid;
}

int finish(pid_t pid, int hold) {
    close(hold);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(PeerOwner, KnowsTheUserOfTheOtherEnd) {
    listener l;
    ASSERT_GE(l.fd, 0);
    long other = geteuid() == 0 ? long(OTHER_UID) : -1;
    uint32_t other_want = geteuid() == 0 ? OTHER_UID : geteuid();
    struct {
        long uid;  // -1: the test's own user
        uint32_t want;
        bool dual_stack;
    } cases[] = {{-1, uint32_t(geteuid()), false}, {other, other_want, false},
                 {-1, uint32_t(geteuid()), true}, {other, other_want, true}};
    for (const auto& c : cases) {
        int hold = -1;
        pid_t pid = client(l, c.uid, true, &hold, c.dual_stack);
        ASSERT_GT(pid, 0);
        int s = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(s, 0);
        uint32_t uid = 12345;
        EXPECT_EQ(plat_socket_peer_uid(s, &uid), 0) << c.uid << (c.dual_stack ? " dual-stack" : "");
        EXPECT_EQ(uid, c.want) << c.uid << (c.dual_stack ? " dual-stack" : "");
        close(s);
        EXPECT_EQ(finish(pid, hold), 0);
    }
    EXPECT_EQ(plat_own_uid(), uint32_t(geteuid()));
}

// A client that closed and ended before its connection was accepted: its
// socket lingers orphaned (still its owner's) or as a time-wait record
// (unknown); never root's.
TEST(PeerOwner, AGonePeerIsNeverRoots) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (another user)";
    listener l;
    ASSERT_GE(l.fd, 0);
    int hold = -1;
    pid_t pid = client(l, long(OTHER_UID), false, &hold);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(finish(pid, hold), 0);
    int s = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(s, 0);
    uint32_t uid = 12345;
    int rc = plat_socket_peer_uid(s, &uid);
    EXPECT_TRUE(rc == ENOENT || (rc == 0 && uid == OTHER_UID)) << rc << " " << uid;
    close(s);
    // A socket that is no connection at all.
    int lone = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_NE(plat_socket_peer_uid(lone, &uid), 0);
    close(lone);
}

}  // namespace
