/*
 * Offers Winsock-shaped socket calls over Linux descriptors. Each call turns its plat_socket_t
 * into an int through to_fd and checks its lengths before the system call. On failure it returns
 * -1 or null after storing a Winsock error with plat_set_last_error, mostly translated from errno
 * by fail. Options, shutdown modes, ioctls and receive flags are mapped to Linux values, and
 * unknown ones are refused. plat_fd_set is a counted socket array that plat_select turns into a
 * ppoll array and then compacts to the ready members, while host lookups fill one thread_local
 * hostent.
 */
#include "platform/net.h"

#include "platform/errors.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <netdb.h>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace {

// connecting is passed through to plat_error_from_errno; only plat_connect sets it.
int fail(bool connecting = false) {
    plat_set_last_error(plat_error_from_errno(errno, connecting));
    return -1;
}

// A socket value that cannot be a descriptor fails like a closed one.
bool to_fd(plat_socket_t s, int* fd) {
    // The range check comes before the cast, so no out-of-range value is narrowed into another
    // descriptor's number.
    if (s < 0 || s > INT_MAX) {
        plat_set_last_error(WSAENOTSOCK);
        return false;
    }
    *fd = static_cast<int>(s);
    return true;
}

// A null length pointer passes, meaning no address is wanted, while a negative length fails with
// WSAEFAULT.
bool len_ok(const int* len) {
    if (len && *len < 0) {
        plat_set_last_error(WSAEFAULT);
        return false;
    }
    return true;
}

int recv_flags(int flags) {
    // Only OOB, PEEK and DONTROUTE pass through unchanged. The value 8 in flags adds MSG_WAITALL,
    // and every other bit is dropped.
    int out = flags & (MSG_OOB | MSG_PEEK | MSG_DONTROUTE);
    if (flags & 8) out |= MSG_WAITALL;
    return out;
}

// Winsock (level, name) to Linux; false for options this layer does not carry.
bool map_option(int level, int name, int* lv, int* nm) {
    // Each accepted name maps to exactly one Linux option, and the callers report false as
    // WSAENOPROTOOPT.
    if (level == PLAT_SOL_SOCKET) {
        *lv = SOL_SOCKET;
        switch (name) {
        case PLAT_SO_REUSEADDR: *nm = SO_REUSEADDR; return true;
        case PLAT_SO_KEEPALIVE: *nm = SO_KEEPALIVE; return true;
        case PLAT_SO_BROADCAST: *nm = SO_BROADCAST; return true;
        case PLAT_SO_LINGER: *nm = SO_LINGER; return true;
        case PLAT_SO_SNDBUF: *nm = SO_SNDBUF; return true;
        case PLAT_SO_RCVBUF: *nm = SO_RCVBUF; return true;
        case PLAT_SO_SNDTIMEO: *nm = SO_SNDTIMEO; return true;
        case PLAT_SO_RCVTIMEO: *nm = SO_RCVTIMEO; return true;
        case PLAT_SO_ERROR: *nm = SO_ERROR; return true;
        case PLAT_SO_TYPE: *nm = SO_TYPE; return true;
        default: return false;
        }
    }
    if (level == PLAT_IPPROTO_TCP && (name == PLAT_TCP_NODELAY || name == PLAT_TCP_DEFER_ACCEPT)) {
        *lv = IPPROTO_TCP;
        *nm = name == PLAT_TCP_NODELAY ? TCP_NODELAY : TCP_DEFER_ACCEPT;
        return true;
    }
    // At the IP level only TTL and header-include are carried; any other name falls through to
    // false.
    if (level == PLAT_IPPROTO_IP) {
        *lv = IPPROTO_IP;
        if (name == PLAT_IP_TTL) { *nm = IP_TTL; return true; }
        if (name == PLAT_IP_HDRINCL) { *nm = IP_HDRINCL; return true; }
    }
    return false;
}

// Storage behind one hostent, whose pointers lead into name, aliases and list. list holds up to 16
// address pointers plus one slot that stays null as its end, and aliases holds only its null end.
struct host_result {
    hostent h;
    char name[NI_MAXHOST];
    char* aliases[1];
    in_addr addrs[16];
    char* list[17];
};
thread_local host_result t_host;

// Zeroing first turns the alias list and every unused list slot into null terminators. A null name
// becomes empty, and a long one is cut to NI_MAXHOST - 1 characters.
void host_reset(const char* name) {
    std::memset(&t_host, 0, sizeof t_host);
    std::snprintf(t_host.name, sizeof t_host.name, "%s", name ? name : "");
    t_host.h.h_name = t_host.name;
    t_host.h.h_aliases = t_host.aliases;
    t_host.h.h_addrtype = AF_INET;
    t_host.h.h_length = 4;
    t_host.h.h_addr_list = t_host.list;
}

// EAI_SYSTEM reads errno, so this runs straight after the failing resolver call, as both callers
// do.
int gai_error(int rc) {
    switch (rc) {
    case EAI_NONAME: return WSAHOST_NOT_FOUND;
    case EAI_AGAIN: return WSATRY_AGAIN;
#ifdef EAI_NODATA
    case EAI_NODATA: return WSANO_DATA;
#endif
    case EAI_ADDRFAMILY: return WSANO_DATA;
    case EAI_SYSTEM: return plat_error_from_errno(errno);
    default: return WSANO_RECOVERY;
    }
}

} // namespace

// Only the count is reset; entries beyond it are never read.
void plat_fd_zero(plat_fd_set* set) { set->count = 0; }

// An existing member returns true without a second copy. A set holding PLAT_FD_SETSIZE members
// refuses a new one with false.
bool plat_fd_add(plat_fd_set* set, plat_socket_t s) {
    if (plat_fd_isset(set, s)) return true;
    if (set->count >= PLAT_FD_SETSIZE) return false;
    set->array[set->count++] = s;
    return true;
}

// The first match is removed by sliding later entries down one slot, which keeps their order. A
// socket not in the set leaves it unchanged.
void plat_fd_remove(plat_fd_set* set, plat_socket_t s) {
    for (unsigned i = 0; i < set->count; i++) {
        if (set->array[i] == s) {
            std::memmove(&set->array[i], &set->array[i + 1], (set->count - i - 1) * sizeof s);
            set->count--;
            return;
        }
    }
}

// The scan also stops at PLAT_FD_SETSIZE, so an overlarge count never reads past the array.
bool plat_fd_isset(const plat_fd_set* set, plat_socket_t s) {
    for (unsigned i = 0; i < set->count && i < PLAT_FD_SETSIZE; i++)
        if (set->array[i] == s) return true;
    return false;
}

// Every socket starts close-on-exec; plat_socket_set_inherit clears that when a child must receive
// it.
plat_socket_t plat_socket(int family, int type, int protocol) {
    int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return fail();
    return fd;
}

plat_socket_t plat_accept(plat_socket_t s, sockaddr* addr, int* addrlen) {
    int fd;
    if (!to_fd(s, &fd) || !len_ok(addrlen)) return -1;
    // A Winsock accept hands out a socket with the listener's blocking mode.
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0) return fail();
    // The caller's length goes into a socklen_t, and the length the kernel reports is written back
    // only on success.
    socklen_t len = addrlen ? static_cast<socklen_t>(*addrlen) : 0;
    int nfd = accept4(fd, addr, addrlen ? &len : nullptr, SOCK_CLOEXEC | ((fl & O_NONBLOCK) ? SOCK_NONBLOCK : 0));
    if (nfd < 0) return fail();
    if (addrlen) *addrlen = static_cast<int>(len);
    return nfd;
}

// Like plat_accept, but the caller picks the blocking mode, so no fcntl call is made.
plat_socket_t plat_accept_mode(plat_socket_t s, sockaddr* addr, int* addrlen, bool non_blocking) {
    int fd;
    if (!to_fd(s, &fd) || !len_ok(addrlen)) return -1;
    socklen_t len = addrlen ? static_cast<socklen_t>(*addrlen) : 0;
    int nfd = accept4(fd, addr, addrlen ? &len : nullptr, SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0));
    if (nfd < 0) return fail();
    if (addrlen) *addrlen = static_cast<int>(len);
    return nfd;
}

int plat_closesocket(plat_socket_t s) {
    int fd;
    if (!to_fd(s, &fd)) return -1;
    // Linux closes the descriptor even when close reports EINTR: never retry.
    if (::close(fd) != 0 && errno != EINTR) return fail();
    return 0;
}

int plat_bind(plat_socket_t s, const sockaddr* addr, int addrlen) {
    int fd;
    if (!to_fd(s, &fd)) return -1;
    // addrlen is passed by value here, so it is checked directly instead of through len_ok.
    if (addrlen < 0) { plat_set_last_error(WSAEFAULT); return -1; }
    if (::bind(fd, addr, static_cast<socklen_t>(addrlen)) != 0) return fail();
    return 0;
}

int plat_connect(plat_socket_t s, const sockaddr* addr, int addrlen) {
    int fd;
    if (!to_fd(s, &fd)) return -1;
    if (addrlen < 0) { plat_set_last_error(WSAEFAULT); return -1; }
    if (::connect(fd, addr, static_cast<socklen_t>(addrlen)) != 0) return fail(true);
    return 0;
}

int plat_listen(plat_socket_t s, int backlog) {
    int fd;
    if (!to_fd(s, &fd)) return -1;
    if (::listen(fd, backlog) != 0) return fail();
    return 0;
}

int plat_getpeername(plat_socket_t s, sockaddr* addr, int* addrlen) {
    int fd;
    if (!to_fd(s, &fd) || !addrlen || !len_ok(addrlen)) {
        // to_fd and len_ok set their own errors, so WSAEFAULT is stored here only for a null
        // addrlen.
        if (!addrlen) plat_set_last_error(WSAEFAULT);
        return -1;
    }
    socklen_t len = static_cast<socklen_t>(*addrlen);
    if (::getpeername(fd, addr, &len) != 0) return fail();
    *addrlen = static_cast<int>(len);
    return 0;
}

int plat_getsockname(plat_socket_t s, sockaddr* addr, int* addrlen) {
    int fd;
    if (!to_fd(s, &fd) || !addrlen || !len_ok(addrlen)) {
        if (!addrlen) plat_set_last_error(WSAEFAULT);
        return -1;
    }
    socklen_t len = static_cast<socklen_t>(*addrlen);
    if (::getsockname(fd, addr, &len) != 0) return fail();
    *addrlen = static_cast<int>(len);
    return 0;
}

int plat_getsockopt(plat_socket_t s, int level, int name, void* value, int* len) {
    int fd, lv, nm;
    if (!to_fd(s, &fd)) return -1;
    if (!value || !len || *len < 0) { plat_set_last_error(WSAEFAULT); return -1; }
    if (!map_option(level, name, &lv, &nm)) { plat_set_last_error(WSAENOPROTOOPT); return -1; }
    // Linger is converted between Linux's int fields and plat_linger's two 16-bit fields, with
    // l_onoff reported as exactly 0 or 1. A buffer smaller than plat_linger fails with WSAEFAULT.
    if (nm == SO_LINGER && lv == SOL_SOCKET) {
        if (*len < static_cast<int>(sizeof(plat_linger))) { plat_set_last_error(WSAEFAULT); return -1; }
        linger l{};
        socklen_t sl = sizeof l;
        if (::getsockopt(fd, lv, nm, &l, &sl) != 0) return fail();
        plat_linger out{static_cast<uint16_t>(l.l_onoff ? 1 : 0), static_cast<uint16_t>(l.l_linger)};
        std::memcpy(value, &out, sizeof out);
        *len = sizeof out;
        return 0;
    }
    // Every other option is read as one int, so the buffer needs sizeof(int) bytes, and *len is
    // set to that size.
    if (*len < static_cast<int>(sizeof(int))) { plat_set_last_error(WSAEFAULT); return -1; }
    int v = 0;
    socklen_t sl = sizeof v;
    if (::getsockopt(fd, lv, nm, &v, &sl) != 0) return fail();
    // SO_ERROR holds an errno value, translated here so the caller sees the same codes as other
    // failures.
    if (lv == SOL_SOCKET && nm == SO_ERROR) v = plat_error_from_errno(v, false);
    std::memcpy(value, &v, sizeof v);
    *len = sizeof v;
    return 0;
}

int plat_setsockopt(plat_socket_t s, int level, int name, const void* value, int len) {
    int fd, lv, nm;
    if (!to_fd(s, &fd)) return -1;
    if (!value || len < 0) { plat_set_last_error(WSAEFAULT); return -1; }
    if (!map_option(level, name, &lv, &nm)) { plat_set_last_error(WSAENOPROTOOPT); return -1; }
    if (lv == SOL_SOCKET && nm == SO_LINGER) {
        if (len < static_cast<int>(sizeof(plat_linger))) { plat_set_last_error(WSAEFAULT); return -1; }
        plat_linger in;
        std::memcpy(&in, value, sizeof in);
        linger l{in.l_onoff ? 1 : 0, in.l_linger};
        if (::setsockopt(fd, lv, nm, &l, sizeof l) != 0) return fail();
        return 0;
    }
    // Timeouts arrive as milliseconds in 32 bits and become a timeval: 2500 ms gives 2 s and
    // 500000 µs.
    if (lv == SOL_SOCKET && (nm == SO_SNDTIMEO || nm == SO_RCVTIMEO)) {
        uint32_t ms;
        if (len < static_cast<int>(sizeof ms)) { plat_set_last_error(WSAEFAULT); return -1; }
        std::memcpy(&ms, value, sizeof ms);
        timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000) * 1000};
        if (::setsockopt(fd, lv, nm, &tv, sizeof tv) != 0) return fail();
        return 0;
    }
    int v = 0;
    // Winsock takes a one-byte boolean for some options; accept any width.
    if (len >= static_cast<int>(sizeof(int))) std::memcpy(&v, value, sizeof v);
    else if (len > 0) v = *static_cast<const unsigned char*>(value);
    else { plat_set_last_error(WSAEFAULT); return -1; }
    if (::setsockopt(fd, lv, nm, &v, sizeof v) != 0) return fail();
    return 0;
}

int plat_send(plat_socket_t s, const void* buf, int len, int flags) {
    int fd;
    if (!to_fd(s, &fd)) return -1;
    if (len < 0) { plat_set_last_error(WSAEFAULT); return -1; }
    // Only OOB and DONTROUTE are passed on. MSG_NOSIGNAL turns a closed peer into an EPIPE failure
    // instead of SIGPIPE.
    ssize_t n = ::send(fd, buf, static_cast<size_t>(len), (flags & (MSG_OOB | MSG_DONTROUTE)) | MSG_NOSIGNAL);
    if (n < 0) return fail();
    return static_cast<int>(n);
}

int plat_recv(plat_socket_t s, void* buf, int len, int flags) {
    int fd;
    if (!to_fd(s, &fd)) return -1;
    if (len < 0) { plat_set_last_error(WSAEFAULT); return -1; }
    ssize_t n = ::recv(fd, buf, static_cast<size_t>(len), recv_flags(flags));
    if (n < 0) return fail();
    return static_cast<int>(n);
}

long plat_recv2(plat_socket_t s, void* buf1, size_t len1, void* buf2, size_t len2) {
    int fd;
    if (!to_fd(s, &fd)) return -1;
    iovec iov[2] = {{buf1, len1}, {buf2, len2}};
    // An empty second buffer leaves a one-element vector. Otherwise the first buffer fills before
    // the second.
    ssize_t n = ::readv(fd, iov, len2 ? 2 : 1);
    if (n < 0) return fail();
    return static_cast<long>(n);
}

// Both buffers go out as one message, and the count returned covers both together. A partial send
// is possible, as with send.
long plat_send2(plat_socket_t s, const void* buf1, size_t len1, const void* buf2, size_t len2) {
    int fd;
    if (!to_fd(s, &fd)) return -1;
    iovec iov[2] = {{const_cast<void*>(buf1), len1}, {const_cast<void*>(buf2), len2}};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = len2 ? 2 : 1;
    ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (n < 0) return fail();
    return static_cast<long>(n);
}

int plat_recvfrom(plat_socket_t s, void* buf, int len, int flags, sockaddr* from, int* fromlen) {
    int fd;
    if (!to_fd(s, &fd) || !len_ok(fromlen)) return -1;
    if (len < 0) { plat_set_last_error(WSAEFAULT); return -1; }
    // The source address is asked for, and fromlen written back, only when both from and fromlen
    // are given.
    socklen_t sl = fromlen ? static_cast<socklen_t>(*fromlen) : 0;
    ssize_t n = ::recvfrom(fd, buf, static_cast<size_t>(len), recv_flags(flags), from,
                           from && fromlen ? &sl : nullptr);
    if (n < 0) return fail();
    if (from && fromlen) *fromlen = static_cast<int>(sl);
    return static_cast<int>(n);
}

int plat_sendto(plat_socket_t s, const void* buf, int len, int flags, const sockaddr* to, int tolen) {
    int fd;
    if (!to_fd(s, &fd)) return -1;
    if (len < 0 || tolen < 0) { plat_set_last_error(WSAEFAULT); return -1; }
    ssize_t n = ::sendto(fd, buf, static_cast<size_t>(len), (flags & (MSG_OOB | MSG_DONTROUTE)) | MSG_NOSIGNAL, to,
                         static_cast<socklen_t>(tolen));
    if (n < 0) return fail();
    return static_cast<int>(n);
}

int plat_shutdown(plat_socket_t s, int how) {
    int fd;
    if (!to_fd(s, &fd)) return -1;
    // Winsock's 0, 1 and 2 become SHUT_RD, SHUT_WR and SHUT_RDWR. Any other value fails with
    // WSAEINVAL before the system is asked.
    int h = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : how == 2 ? SHUT_RDWR : -1;
    if (h < 0) { plat_set_last_error(WSAEINVAL); return -1; }
    if (::shutdown(fd, h) != 0) return fail();
    return 0;
}

int plat_ioctlsocket(plat_socket_t s, long cmd, unsigned long* arg) {
    int fd;
    if (!to_fd(s, &fd)) return -1;
    if (!arg) { plat_set_last_error(WSAEFAULT); return -1; }
    // Toggles O_NONBLOCK with a read-modify-write of the status flags, so other flags are kept;
    // any nonzero *arg turns it on.
    if (cmd == PLAT_FIONBIO) {
        int fl = fcntl(fd, F_GETFL);
        if (fl < 0) return fail();
        fl = *arg ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
        if (fcntl(fd, F_SETFL, fl) != 0) return fail();
        return 0;
    }
    // Reports the bytes waiting to be read, widened to unsigned long. Commands other than these
    // two fail with WSAEINVAL.
    if (cmd == PLAT_FIONREAD) {
        int n = 0;
        if (::ioctl(fd, FIONREAD, &n) != 0) return fail();
        *arg = static_cast<unsigned long>(n);
        return 0;
    }
    plat_set_last_error(WSAEINVAL);
    return -1;
}

int plat_ioctl(plat_socket_t s, unsigned long request, void* arg) {
    int fd;
    if (!to_fd(s, &fd)) return -1;
    // The request and argument go to ioctl unchanged, unlike plat_ioctlsocket, which accepts only
    // its two mapped commands.
    return ::ioctl(fd, request, arg) == 0 ? 0 : fail();
}

int plat_socket_set_inherit(plat_socket_t s, bool inherit) {
    int fd;
    if (!to_fd(s, &fd)) return -1;
    int fl = fcntl(fd, F_GETFD);
    if (fl < 0) return fail();
    // Inheriting means clearing FD_CLOEXEC so the descriptor survives exec, and other descriptor
    // flags are kept.
    fl = inherit ? (fl & ~FD_CLOEXEC) : (fl | FD_CLOEXEC);
    if (fcntl(fd, F_SETFD, fl) != 0) return fail();
    return 0;
}

// The first argument is ignored, and each set contributes at most PLAT_FD_SETSIZE entries. Up to
// 64 entries in total use the stack array, and more go to a vector.
int plat_select(int, plat_fd_set* readfds, plat_fd_set* writefds, plat_fd_set* exceptfds, const timeval* timeout) {
    plat_fd_set* sets[3] = {readfds, writefds, exceptfds};
    const short want[3] = {POLLIN, POLLOUT, POLLPRI};
    pollfd small[64];
    std::vector<pollfd> big;
    size_t n = 0;
    for (auto* set : sets)
        if (set) n += set->count < PLAT_FD_SETSIZE ? set->count : PLAT_FD_SETSIZE;
    pollfd* pfd = small;
    if (n > 64) {
        big.resize(n);
        pfd = big.data();
    }
    size_t k = 0;
    for (int i = 0; i < 3; i++) {
        if (!sets[i]) continue;
        // The caller's count is clamped in place, so the rebuild below walks exactly the entries
        // that were polled.
        if (sets[i]->count > PLAT_FD_SETSIZE) sets[i]->count = PLAT_FD_SETSIZE;
        for (unsigned j = 0; j < sets[i]->count; j++) {
            int fd;
            // One value that is not a descriptor fails the whole call with WSAENOTSOCK, before
            // anything waits.
            if (!to_fd(sets[i]->array[j], &fd)) return -1;
            // A socket in two sets gets two pollfd entries, one per set, each asking for that
            // set's event.
            pfd[k++] = pollfd{fd, want[i], 0};
        }
    }
    timespec ts{}, *tsp = nullptr;
    timespec deadline{};
    if (timeout) {
        // Microseconds over a second carry into seconds: 2 s and 1500000 µs wait 3.5 s. The
        // deadline uses the monotonic clock, so a wall-clock change does not stretch it.
        if (timeout->tv_sec < 0 || timeout->tv_usec < 0) { plat_set_last_error(WSAEINVAL); return -1; }
        ts.tv_sec = timeout->tv_sec + timeout->tv_usec / 1000000;
        ts.tv_nsec = (timeout->tv_usec % 1000000) * 1000L;
        tsp = &ts;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += ts.tv_sec;
        deadline.tv_nsec += ts.tv_nsec;
        if (deadline.tv_nsec >= 1000000000L) { deadline.tv_sec++; deadline.tv_nsec -= 1000000000L; }
    }
    int rc;
    for (;;) {
        // After a signal the wait restarts with only what is left of the deadline, clamped at 0.
        // Without a timeout it simply waits again.
        rc = ppoll(pfd, k, tsp, nullptr);
        if (rc >= 0 || errno != EINTR) break;
        if (tsp) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            long long left = (deadline.tv_sec - now.tv_sec) * 1000000000LL + (deadline.tv_nsec - now.tv_nsec);
            if (left < 0) left = 0;
            ts.tv_sec = static_cast<time_t>(left / 1000000000LL);
            ts.tv_nsec = static_cast<long>(left % 1000000000LL);
        }
    }
    if (rc < 0) return fail();
    for (size_t i = 0; i < k; i++) {
        // A closed descriptor shows as POLLNVAL and fails the call with WSAENOTSOCK instead of
        // counting as ready.
        if (pfd[i].revents & POLLNVAL) {
            plat_set_last_error(WSAENOTSOCK);
            return -1;
        }
    }
    // Readable also covers a closed or failed peer (recv then reports it);
    // writable covers a failed connect, as its SO_ERROR then tells.
    const short ready[3] = {POLLIN | POLLHUP | POLLERR | POLLRDHUP, POLLOUT | POLLERR | POLLHUP, POLLPRI | POLLERR};
    int total = 0;
    k = 0;
    for (int i = 0; i < 3; i++) {
        if (!sets[i]) continue;
        unsigned out = 0, cnt = sets[i]->count;
        // A timeout empties every given set, and the call returns 0.
        if (rc == 0) {
            k += cnt;
            sets[i]->count = 0;
            continue;
        }
        // Ready members are compacted to the front in their order. The total counts a socket once
        // for each set it is ready in.
        for (unsigned j = 0; j < cnt; j++, k++)
            if (pfd[k].revents & ready[i]) sets[i]->array[out++] = sets[i]->array[j];
        sets[i]->count = out;
        total += static_cast<int>(out);
    }
    return total;
}

// Resolves IPv4 only. SOCK_STREAM keeps getaddrinfo from repeating each address per socket type,
// and the canonical name is used when one comes back, else the given name.
hostent* plat_gethostbyname(const char* name) {
    if (!name) { plat_set_last_error(WSAEFAULT); return nullptr; }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &res);
    if (rc != 0) {
        plat_set_last_error(gai_error(rc));
        return nullptr;
    }
    host_reset(res->ai_canonname ? res->ai_canonname : name);
    size_t n = 0;
    // Keeps up to 16 distinct addresses in resolver order; a repeated address is skipped.
    for (addrinfo* a = res; a && n < 16; a = a->ai_next) {
        if (a->ai_family != AF_INET) continue;
        in_addr ia = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
        bool dup = false;
        for (size_t i = 0; i < n; i++) dup = dup || t_host.addrs[i].s_addr == ia.s_addr;
        if (dup) continue;
        t_host.addrs[n] = ia;
        t_host.list[n] = reinterpret_cast<char*>(&t_host.addrs[n]);
        n++;
    }
    freeaddrinfo(res);
    // A lookup that succeeds but yields no IPv4 address fails with WSANO_DATA.
    if (n == 0) {
        plat_set_last_error(WSANO_DATA);
        return nullptr;
    }
    // Points into thread_local storage that the next plat_gethostbyname or plat_gethostbyaddr on
    // this thread overwrites.
    return &t_host.h;
}

// Returns getaddrinfo's own code, which plat_gai_text describes. The list is released with
// plat_freeaddrinfo, which also accepts null.
int plat_getaddrinfo_stream(const char* host, const char* port, addrinfo** out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    return getaddrinfo(host, port, &hints, out);
}

void plat_freeaddrinfo(addrinfo* list) {
    if (list) freeaddrinfo(list);
}

// Host and port come back as numbers; no name lookup happens.
int plat_getnameinfo_numeric(const sockaddr* addr, socklen_t len, char* host, size_t host_len, char* port,
                             size_t port_len) {
    return getnameinfo(addr, len, host, static_cast<socklen_t>(host_len), port, static_cast<socklen_t>(port_len),
                       NI_NUMERICHOST | NI_NUMERICSERV);
}

const char* plat_gai_text(int code) { return gai_strerror(code); }

hostent* plat_gethostbyaddr(const void* addr, int len, int family) {
    // A null address gives WSAEFAULT, and any other family or a length below 4 gives
    // WSAEAFNOSUPPORT.
    if (!addr || family != AF_INET || len < 4) {
        plat_set_last_error(addr ? WSAEAFNOSUPPORT : WSAEFAULT);
        return nullptr;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr, addr, 4);
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes a missing name an error instead of a numeric string, and the result lists
    // just the queried address.
    int rc = getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0, NI_NAMEREQD);
    if (rc != 0) {
        plat_set_last_error(gai_error(rc));
        return nullptr;
    }
    host_reset(host);
    t_host.addrs[0] = sa.sin_addr;
    t_host.list[0] = reinterpret_cast<char*>(&t_host.addrs[0]);
    return &t_host.h;
}

int plat_gethostname(char* name, int len) {
    if (!name || len <= 0) { plat_set_last_error(WSAEFAULT); return -1; }
    if (::gethostname(name, static_cast<size_t>(len)) != 0) {
        // ENAMETOOLONG, a name longer than the buffer, is reported as WSAEFAULT.
        plat_set_last_error(errno == ENAMETOOLONG ? WSAEFAULT : plat_error_from_errno(errno));
        return -1;
    }
    // gethostname need not terminate a cut name, so the last byte is forced to NUL.
    name[len - 1] = 0;
    return 0;
}

bool plat_inet_aton(const char* text, in_addr* out) {
    if (!text || !out) return false;
    // Accepts every form inet_aton does, including shorthand such as 10.1 for 10.0.0.1. Null
    // arguments also give false.
    return inet_aton(text, out) != 0;
}

bool plat_protocol_name(int proto, char* out, size_t size) {
    protoent pe{}, *res = nullptr;
    char buf[1024];
    // The reentrant lookup uses a 1024-byte buffer. An unknown number, or an entry too big for
    // that buffer, gives false, and the copied name is cut to size.
    if (getprotobynumber_r(proto, &pe, buf, sizeof buf, &res) != 0 || !res) return false;
    snprintf(out, size, "%s", res->p_name);
    return true;
}

bool plat_service_name(int port, const char* proto, char* out, size_t size) {
    servent se{}, *res = nullptr;
    char buf[1024];
    // The port arrives in host order and is converted to network order for the lookup.
    if (getservbyport_r(htons(static_cast<uint16_t>(port)), proto, &se, buf, sizeof buf, &res) != 0 || !res)
        return false;
    snprintf(out, size, "%s", res->s_name);
    return true;
}

int plat_service_port(const char* name, const char* proto) {
    servent se{}, *res = nullptr;
    char buf[1024];
    if (getservbyname_r(name, proto, &se, buf, sizeof buf, &res) != 0 || !res) return -1;
    // The entry's port is in network order and is returned in host order; -1 means no such service
    // for the protocol.
    return ntohs(static_cast<uint16_t>(res->s_port));
}
