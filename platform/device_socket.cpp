/*
 * Opens a marked IPv4 TCP connection and writes kernel setting files. The socket starts
 * non-blocking so the connect can be bounded by poll, and it is switched back to blocking only
 * after the connect succeeds; on any failure the descriptor is closed and the errno returned.
 */
#include "platform/device_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

int wait_connected(int fd, int timeout_ms) {
    pollfd p{fd, POLLOUT, 0};
    int r;
    do r = ::poll(&p, 1, timeout_ms);
    while (r < 0 && errno == EINTR);
    if (r < 0) return errno;
    if (r == 0) return ETIMEDOUT;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    // Writable only means the attempt finished; SO_ERROR holds its result, 0 when connected.
    return err;
}

}  // namespace

int plat_tcp_connect_marked(uint32_t addr, uint16_t port, uint32_t mark, int timeout_ms, int* out) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errno;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = addr;
    to.sin_port = htons(port);
    // The mark is set before connect, so the connection attempt itself already carries it.
    int e = ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0 ? 0 : errno;
    if (!e && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
        e = errno == EINPROGRESS ? wait_connected(fd, timeout_ms) : errno;
    if (!e && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) e = errno;
    if (e) {
        ::close(fd);
        return e;
    }
    *out = fd;
    return 0;
}

int plat_write_setting(const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno;
    ssize_t w = ::write(fd, text.data(), text.size());
    // A short write fails with EIO.
    int e = w == static_cast<ssize_t>(text.size()) ? 0 : (w < 0 ? errno : EIO);
    ::close(fd);
    return e;
}
