#include "platform/peer_owner.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The kernel's TCP states of a connected socket with an owner (a time-wait
// or request record answers uid 0 for want of one, a listener is no peer).
constexpr uint32_t OWNED_PEER_STATES = 1u << 1 /* established */ | 1u << 4 /* fin-wait-1 */ |
                                       1u << 5 /* fin-wait-2 */ | 1u << 8 /* close-wait */ |
                                       1u << 9 /* last-ack */ | 1u << 11 /* closing */;
constexpr size_t ANSWER_MAX = 8192;

struct diag_request {
    nlmsghdr h;
    inet_diag_req_v2 r;
};

// The process's sock_diag socket, one look-up at a time: a socket per
// thread would cost a descriptor for every thread of a pool, and descriptors
// are what a flood of connections takes first.
struct diag_socket {
    std::mutex lock;
    int fd = -1;
    uint32_t seq = 0;
    bool open() {
        if (fd >= 0) return true;
        fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (fd < 0) return false;
        // A kernel that never answers must not hold a caller forever.
        timeval limit{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return true;
    }
};
diag_socket g_diag;

// The peer's socket is the source of the diagnosis request, ours its destination.
void fill_ends(inet_diag_req_v2* r, uint16_t local_port, uint16_t peer_port, const void* local_addr,
               const void* peer_addr, size_t addr_len) {
    r->id.idiag_sport = peer_port;
    r->id.idiag_dport = local_port;
    std::memcpy(r->id.idiag_src, peer_addr, addr_len);
    std::memcpy(r->id.idiag_dst, local_addr, addr_len);
}

// The four addresses of s as the peer's socket sees them: its own first.
bool peer_id(plat_socket_t s, inet_diag_req_v2* r) {
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (::getsockname(int(s), reinterpret_cast<sockaddr*>(&local), &ll) != 0) return false;
    if (::getpeername(int(s), reinterpret_cast<sockaddr*>(&peer), &pl) != 0) return false;
    if (local.ss_family != peer.ss_family) return false;
    r->sdiag_family = uint8_t(local.ss_family);
    r->sdiag_protocol = IPPROTO_TCP;
    r->idiag_states = ~0u;
    r->id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    r->id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (local.ss_family == AF_INET) {
        fill_ends(r, reinterpret_cast<sockaddr_in*>(&local)->sin_port, reinterpret_cast<sockaddr_in*>(&peer)->sin_port,
                  &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, 4);
        return true;
    }
    if (local.ss_family == AF_INET6) {
        fill_ends(r, reinterpret_cast<sockaddr_in6*>(&local)->sin6_port, reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port,
                  &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr,
                  16);
        return true;
    }
    return false;
}

// Whether the answer names the address asked for. A dual-stack peer (an
// IPv6 socket speaking to an IPv4 address) is found by its IPv4 addresses
// but answers in its own family, with the address in its mapped 16-byte form.
bool same_address(const inet_diag_msg& m, const inet_diag_req_v2& asked) {
    if (m.idiag_family == asked.sdiag_family)
        return std::memcmp(m.id.idiag_dst, asked.id.idiag_dst, sizeof m.id.idiag_dst) == 0;
    if (m.idiag_family != AF_INET6 || asked.sdiag_family != AF_INET) return false;
    const uint32_t mapped_prefix[3] = {0, 0, htonl(0xffff)};
    return std::memcmp(m.id.idiag_dst, mapped_prefix, sizeof mapped_prefix) == 0 &&
           m.id.idiag_dst[3] == asked.id.idiag_dst[0];
}

// Reads the answer to request seq: 0 with the owner, or an errno value.
int read_answer(uint32_t seq, const inet_diag_req_v2& asked, uint32_t* uid) {
    alignas(nlmsghdr) uint8_t buf[ANSWER_MAX];
    for (;;) {
        ssize_t n = ::recv(g_diag.fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            // A socket that missed its answer may hold it still: start afresh.
            ::close(g_diag.fd);
            g_diag.fd = -1;
            return e;
        }
        size_t end = size_t(n);
        for (size_t pos = 0; end - pos >= sizeof(nlmsghdr);) {
            nlmsghdr h;
            std::memcpy(&h, buf + pos, sizeof h);
            if (h.nlmsg_len < sizeof h || h.nlmsg_len > end - pos) break;
            const uint8_t* body = buf + pos + NLMSG_HDRLEN;
            size_t body_len = h.nlmsg_len - NLMSG_HDRLEN;
            pos += NLMSG_ALIGN(h.nlmsg_len) > end - pos ? end - pos : NLMSG_ALIGN(h.nlmsg_len);
            if (h.nlmsg_seq != seq) continue;  // a late answer to an earlier request
            if (h.nlmsg_type == NLMSG_ERROR) {
                nlmsgerr e;
                if (body_len < sizeof e) return EPROTO;
                std::memcpy(&e, body, sizeof e);
                return e.error ? -e.error : ENOENT;
            }
            if (h.nlmsg_type == NLMSG_DONE) return ENOENT;
            if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
            inet_diag_msg m;
            if (body_len < sizeof m) return EPROTO;
            std::memcpy(&m, body, sizeof m);
            if (m.id.idiag_sport != asked.id.idiag_sport || m.id.idiag_dport != asked.id.idiag_dport ||
                !same_address(m, asked))
                return ENOENT;
            if (m.idiag_state >= 32 || !(OWNED_PEER_STATES & (1u << m.idiag_state))) return ENOENT;
            *uid = m.idiag_uid;
            return 0;
        }
    }
}

}  // namespace

int plat_socket_peer_uid(plat_socket_t s, uint32_t* uid) {
    diag_request q{};
    errno = 0;
    if (!peer_id(s, &q.r)) return errno ? errno : ENOTCONN;
    std::lock_guard<std::mutex> hold(g_diag.lock);
    if (!g_diag.open()) return errno;
    q.h.nlmsg_len = sizeof q;
    q.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    q.h.nlmsg_flags = NLM_F_REQUEST;
    q.h.nlmsg_seq = ++g_diag.seq;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(g_diag.fd, &q, sizeof q, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return errno;
    return read_answer(q.h.nlmsg_seq, q.r, uid);
}

uint32_t plat_own_uid() { return uint32_t(::geteuid()); }
