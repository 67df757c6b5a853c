#include "platform/local_socket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "platform/files.h"

namespace {

bool make_address(const char* path, sockaddr_un* sa, socklen_t* len) {
    size_t n = std::strlen(path);
    if (n == 0 || n >= sizeof sa->sun_path) return false;
    std::memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    std::memcpy(sa->sun_path, path, n);
    // A leading '@' names an abstract socket (the service manager's form).
    if (path[0] == '@') sa->sun_path[0] = 0;
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + (path[0] == '@' ? 0 : 1));
    return true;
}

int stream_socket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// A second name for a made socket; where the file system has no hard links
// it is moved instead. EADDRINUSE when the name exists.
int link_name(const char* from, const char* to) {
    if (::link(from, to) == 0) return 0;
    if (errno == EEXIST) {
        errno = EADDRINUSE;
        return -1;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return -1;
    return ::rename(from, to);
}

}  // namespace

int plat_local_connect(const char* path, int* fd) {
    sockaddr_un sa;
    socklen_t len;
    if (!make_address(path, &sa, &len)) return ENAMETOOLONG;
    int s = stream_socket();
    if (s < 0) return errno;
    while (::connect(s, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(s);
        return e;
    }
    *fd = s;
    return 0;
}

int plat_local_listen(const char* path, unsigned mode, long gid, int* fd, plat_listen_step* failed) {
    plat_listen_step ignored;
    plat_listen_step& step = failed ? *failed : ignored;
    step = PLAT_LISTEN_BIND;
    sockaddr_un sa;
    socklen_t len;
    if (!make_address(path, &sa, &len)) return ENAMETOOLONG;
    int probe;
    int e = plat_local_connect(path, &probe);
    if (e == 0) {
        ::close(probe);
        return EADDRINUSE;
    }
    if (e == ECONNREFUSED) ::unlink(path);  // left by a process that ended
    // A file socket is made under a passing name and linked into place once
    // it listens with its owner and mode: a client that finds the name is
    // served, never refused by a socket that is not listening yet. A name
    // too long for the passing one is made in place.
    bool file = path[0] != '@';
    std::string made = std::string(path) + "." + std::to_string(::getpid());
    sockaddr_un made_sa;
    socklen_t made_len;
    bool staged = file && make_address(made.c_str(), &made_sa, &made_len);
    if (staged) {
        ::unlink(made.c_str());
    } else {
        made = path;
        made_sa = sa;
        made_len = len;
    }
    int s = stream_socket();
    if (s < 0) return errno;
    // The socket appears with no access for others until its mode is set.
    mode_t old = ::umask(0177);
    int r = ::bind(s, reinterpret_cast<sockaddr*>(&made_sa), made_len);
    e = errno;
    bool bound = r == 0 && file;
    ::umask(old);
    if (r == 0) step = PLAT_LISTEN_SETUP;
    if (bound && gid >= 0 && ::chown(made.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(gid)) != 0) r = -1, e = errno;
    if (bound && r == 0 && ::chmod(made.c_str(), mode) != 0) r = -1, e = errno;
    if (r == 0) step = PLAT_LISTEN_LISTEN;
    if (r == 0 && ::listen(s, 64) != 0) r = -1, e = errno;
    // The name is linked, not renamed: one that another start took meanwhile
    // is kept, and this one is refused as in use, as a bind would be.
    if (staged && r == 0 && link_name(made.c_str(), path) != 0) r = -1, e = errno;
    if (staged && r == 0) ::unlink(made.c_str());
    if (r != 0) {
        // A socket file that was made but cannot serve goes, so a failed
        // start leaves nothing behind.
        if (bound) ::unlink(made.c_str());
        ::close(s);
        return e;
    }
    *fd = s;
    return 0;
}

int plat_local_accept(int listen_fd, int* fd) {
    for (;;) {
        int s = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (s >= 0) {
            *fd = s;
            return 0;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return errno;
    }
}

int plat_local_peer(int fd, plat_peer* out) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return errno;
    *out = plat_peer{static_cast<long>(cred.uid), static_cast<long>(cred.gid), static_cast<long>(cred.pid)};
    return 0;
}

bool plat_local_peer_in_group(int fd, long gid) {
    if (gid < 0) return false;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && static_cast<long>(cred.gid) == gid) return true;
    std::vector<gid_t> groups(64);
    for (int tries = 0; tries < 4; tries++) {
        len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
            groups.resize(len / sizeof(gid_t));
            return std::find(groups.begin(), groups.end(), static_cast<gid_t>(gid)) != groups.end();
        }
        if (errno != ERANGE) return false;
        groups.resize(len / sizeof(gid_t) + 1);
    }
    return false;
}

namespace {

// Descriptors that came with one receive: the first is kept when wanted and
// none is kept yet, every other is closed.
void take_passed(msghdr* m, int* passed) {
    for (cmsghdr* c = CMSG_FIRSTHDR(m); c; c = CMSG_NXTHDR(m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0)) continue;
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; i++) {
            int got;
            std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
            if (passed && *passed < 0) *passed = got;
            else ::close(got);
        }
    }
}

}  // namespace

int plat_local_read(int fd, void* buf, size_t n, int timeout_ms, size_t* got) {
    return plat_local_read_passed(fd, buf, n, timeout_ms, got, nullptr);
}

int plat_local_read_passed(int fd, void* buf, size_t n, int timeout_ms, size_t* got, int* passed) {
    *got = 0;
    if (passed) *passed = -1;
    auto* p = static_cast<uint8_t*>(buf);
    // One deadline for the whole read: a caller that trickles bytes gains
    // nothing over one that sends none.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    while (*got < n) {
        int wait = timeout_ms;
        if (timeout_ms >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        pollfd pf{fd, POLLIN, 0};
        int r = ::poll(&pf, 1, wait);
        if (r < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (r == 0) return ETIMEDOUT;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * PLAT_LOCAL_PASSED_MAX)];
        iovec iov{p + *got, n - *got};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        ssize_t k = ::recvmsg(fd, &m, MSG_CMSG_CLOEXEC);
        if (k < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return errno;
        }
        take_passed(&m, passed);
        if (k == 0) return 0;
        *got += static_cast<size_t>(k);
    }
    return 0;
}

int plat_local_send_now(int fd, const void* buf, size_t n) {
    if (n > PLAT_LOCAL_SEND_NOW_MAX) return EMSGSIZE;
    ssize_t k;
    do k = ::send(fd, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (k < 0 && errno == EINTR);
    if (k < 0) return errno;
    return static_cast<size_t>(k) == n ? 0 : EIO;
}

int plat_local_write(int fd, const void* buf, size_t n) {
    auto* p = static_cast<const uint8_t*>(buf);
    while (n) {
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += k;
        n -= static_cast<size_t>(k);
    }
    return 0;
}

int plat_local_write_passing(int fd, const void* buf, size_t n, int pass) {
    if (n == 0) return EINVAL;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    iovec iov{const_cast<void*>(buf), n};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &pass, sizeof pass);
    ssize_t k;
    do k = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    while (k < 0 && errno == EINTR);
    if (k < 0) return errno;
    // The descriptor went with the first bytes; the rest follows plainly.
    return plat_local_write(fd, static_cast<const uint8_t*>(buf) + k, n - static_cast<size_t>(k));
}

bool plat_local_peer_gone(int fd) {
    // A stream socket hangs up once its peer has closed (both ways shut);
    // what the peer sent before is still queued then.
    pollfd pf{fd, POLLIN, 0};
    int unread = 0;
    return ::poll(&pf, 1, 0) == 1 && (pf.revents & POLLHUP) && ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
}

namespace {

struct unix_dump_request {
    nlmsghdr h;
    unix_diag_req r;
};
constexpr uint32_t LISTENING = 1u << 10;  // the kernel's TCP_LISTEN state, as unix sockets use it
constexpr size_t DUMP_BUFFER = 32768;

// One answer of the dump: the listener when its abstract name starts with
// prefix (without the '@', which stands for the name's leading NUL).
void take_listener(const uint8_t* body, size_t len, const std::string& prefix,
                   std::vector<plat_abstract_listener>* out) {
    if (len < sizeof(unix_diag_msg)) return;
    std::string name;
    bool owned = false;
    uint32_t uid = 0;
    for (size_t pos = NLMSG_ALIGN(sizeof(unix_diag_msg)); pos + sizeof(rtattr) <= len;) {
        rtattr a;
        std::memcpy(&a, body + pos, sizeof a);
        if (a.rta_len < sizeof a || a.rta_len > len - pos) break;
        const uint8_t* data = body + pos + RTA_LENGTH(0);
        size_t n = a.rta_len - RTA_LENGTH(0);
        // An abstract name starts with a NUL byte; a path never does.
        if (a.rta_type == UNIX_DIAG_NAME && n >= 1 && data[0] == 0)
            name.assign("@").append(reinterpret_cast<const char*>(data + 1), n - 1);
        if (a.rta_type == UNIX_DIAG_UID && n >= sizeof uid) {
            std::memcpy(&uid, data, sizeof uid);
            owned = true;
        }
        pos += RTA_ALIGN(a.rta_len);
    }
    if (owned && name.rfind(prefix, 0) == 0) out->push_back({name, uid});
}

// Reads one batch of the dump: -1 to read on, else 0 or an errno value.
int read_listeners(int fd, std::vector<uint8_t>* buf, uint32_t seq, const std::string& prefix,
                   std::vector<plat_abstract_listener>* out) {
    ssize_t n = ::recv(fd, buf->data(), buf->size(), 0);
    if (n < 0) return errno == EINTR ? -1 : errno;
    size_t end = size_t(n);
    for (size_t pos = 0; end - pos >= sizeof(nlmsghdr);) {
        nlmsghdr h;
        std::memcpy(&h, buf->data() + pos, sizeof h);
        if (h.nlmsg_len < sizeof h || h.nlmsg_len > end - pos) break;
        const uint8_t* body = buf->data() + pos + NLMSG_HDRLEN;
        size_t body_len = h.nlmsg_len - NLMSG_HDRLEN;
        pos += NLMSG_ALIGN(h.nlmsg_len) > end - pos ? end - pos : NLMSG_ALIGN(h.nlmsg_len);
        if (h.nlmsg_seq != seq) continue;
        if (h.nlmsg_type == NLMSG_DONE) return 0;
        if (h.nlmsg_type == NLMSG_ERROR) {
            nlmsgerr e;
            if (body_len < sizeof e) return EPROTO;
            std::memcpy(&e, body, sizeof e);
            return e.error ? -e.error : 0;
        }
        if (h.nlmsg_type == SOCK_DIAG_BY_FAMILY) take_listener(body, body_len, prefix, out);
    }
    return -1;
}

}  // namespace

std::vector<plat_abstract_listener> plat_local_abstract_listeners(const char* prefix) {
    std::vector<plat_abstract_listener> out;
    unix_dump_request q{};
    q.h.nlmsg_len = sizeof q;
    q.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    q.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    q.h.nlmsg_seq = 1;
    q.r.sdiag_family = AF_UNIX;
    q.r.udiag_states = LISTENING;
    q.r.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
    // A socket of its own for each (rare) look-up: it answers for the
    // namespace of the thread that asks.
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return out;
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    int rc = ::sendto(fd, &q, sizeof q, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0 ? errno : -1;
    std::vector<uint8_t> buf(DUMP_BUFFER);
    while (rc < 0) rc = read_listeners(fd, &buf, q.h.nlmsg_seq, prefix, &out);
    ::close(fd);
    if (rc != 0) out.clear();
    return out;
}

void plat_local_shutdown(int fd) { ::shutdown(fd, SHUT_RD); }

void plat_local_close(int fd) {
    if (fd >= 0) ::close(fd);
}

int plat_local_dir(const char* path, unsigned mode) {
    std::string p = path;
    for (size_t i = 1; i <= p.size(); i++) {
        if (i < p.size() && p[i] != '/') continue;
        std::string part = p.substr(0, i);
        if (::mkdir(part.c_str(), i == p.size() ? mode : 0755) != 0 && errno != EEXIST) return errno;
    }
    return ::chmod(path, mode) == 0 ? 0 : errno;
}

long plat_group_id(const char* name) {
    group g;
    group* found = nullptr;
    char buf[4096];
    if (::getgrnam_r(name, &g, buf, sizeof buf, &found) != 0 || !found) return -1;
    return static_cast<long>(found->gr_gid);
}

bool plat_sd_notify_available() {
    const char* path = std::getenv("NOTIFY_SOCKET");
    return path && *path;
}

int plat_sd_notify(const char* state) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    sockaddr_un sa;
    socklen_t len;
    if (!path || !make_address(path, &sa, &len)) return ENOENT;
    int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return errno;
    ssize_t r = ::sendto(s, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), len);
    int e = r < 0 ? errno : 0;
    ::close(s);
    return e;
}

std::string plat_journal_text(const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
            continue;
        }
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

const char* plat_journal_prefix(int priority) {
    static const char* const prefixes[] = {"<0>", "<1>", "<2>", "<3>", "<4>", "<5>", "<6>", "<7>"};
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream || priority < 0 || priority > 7) return "";
    unsigned long long dev = 0, ino = 0;
    struct stat st {};
    if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2 || ::fstat(2, &st) != 0) return "";
    return st.st_dev == dev && st.st_ino == ino ? prefixes[priority] : "";
}
