/*
 * Events, timers, one-off waits over sockets and handles, and lasting epoll wait sets, all on
 * Linux descriptors. A handle packs its kind into the high 32 bits and its descriptor into the low
 * 32; a socket is kind 0, so a plain descriptor value is already a socket handle. plat_wait builds
 * a pollfd array on each call and polls until some entry is really ready. plat_poller keeps an
 * epoll set plus a table indexed by descriptor that maps each one back to its object, wanted
 * readiness and token. Both paths turn kernel readiness into plat_wait bits through got_of, which
 * also consumes auto-reset events and timer firings.
 */
#include "platform/wait.h"

#include "platform/endpoint.h"
#include "platform/errors.h"
#include "platform/net.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <new>
#include <vector>

namespace {

enum kind : int64_t { K_SOCKET = 0, K_MANUAL = 1, K_AUTO = 2, K_TIMER = 3, K_ENDPOINT = 4 };

// Negative values are invalid and give kind -1. Example: make(K_TIMER, 7) is 0x0000000300000007,
// so kind_of gives 3 and fd_of gives 7.
int64_t kind_of(plat_handle h) { return h < 0 ? -1 : (h >> 32); }
int fd_of(plat_handle h) { return static_cast<int>(h & 0xffffffff); }
// The descriptor goes through uint32_t so that its bits cannot spread into the kind word by sign
// extension.
plat_handle make(int64_t k, int fd) { return (k << 32) | static_cast<uint32_t>(fd); }

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The monotonic clock keeps deadlines unaffected when the wall clock is changed.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Milliseconds left until deadline, as poll and epoll_wait take them (-1: none).
int ms_until(int64_t deadline) {
    if (deadline < 0) return -1;
    int64_t left = deadline - now_ms();
    // A deadline already passed gives 0, so poll only looks without sleeping. A very distant
    // deadline is capped at INT_MAX, the largest timeout poll accepts.
    return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

bool is_event(plat_handle h) { return kind_of(h) == K_MANUAL || kind_of(h) == K_AUTO; }

// The returned event bits decoded into flags, so the poll path and the epoll path share got_of.
struct readiness {
    bool in, out, pri, err, hup, rdhup;
};

// What a ready descriptor reports, in plat_wait's terms: 0 when nothing is
// ours (another waiter consumed an auto-reset event or a timer first).
uint16_t got_of(int64_t object, uint16_t want, readiness r, int fd, uint32_t* fired) {
    *fired = 0;
    switch (kind_of(object)) {
    case K_SOCKET: {
        uint16_t got = 0;
        // Hang-up, error and peer shutdown count as readable, so the reader gets to see the end of
        // the stream or the error.
        if ((want & PLAT_WAIT_READ) && (r.in || r.hup || r.err || r.rdhup)) got |= PLAT_WAIT_READ;
        if ((want & PLAT_WAIT_WRITE) && (r.out || r.hup || r.err)) got |= PLAT_WAIT_WRITE;
        if ((want & PLAT_WAIT_EXCEPT) && (r.pri || r.err)) got |= PLAT_WAIT_EXCEPT;
        // A hang-up is reported whatever was asked: tell it as what was
        // asked, or the next wait would return at once for ever.
        if (r.err || r.hup) got |= want & (PLAT_WAIT_READ | PLAT_WAIT_WRITE | PLAT_WAIT_EXCEPT);
        return got;
    }
    // Manual events and endpoints are only reported, never read, so they stay signalled for the
    // next wait.
    case K_MANUAL:
    case K_ENDPOINT:
        return PLAT_WAIT_SIGNALLED;
    case K_AUTO:
    case K_TIMER: {
        uint64_t v = 0;
        // Reading empties the eventfd counter or takes the timerfd's expiry count, and that is the
        // consuming step. The descriptors are non-blocking, so if another waiter read first the
        // read fails and the entry counts as not ready. For example, a 10 ms periodic timer read
        // 30 ms late gives v = 3 and fired = 3.
        if (read(fd, &v, sizeof v) != sizeof v || v == 0) return 0;
        *fired = v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
        return PLAT_WAIT_SIGNALLED;
    }
    default:
        return 0;
    }
}

} // namespace

plat_handle plat_event_create(bool manual_reset, bool initially_set) {
    // The counter starts at 1 when the event is created set. Non-blocking mode keeps reads in
    // got_of and plat_event_reset from ever blocking.
    int fd = eventfd(initially_set ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        plat_set_last_error(plat_error_from_errno(errno));
        return PLAT_INVALID_HANDLE;
    }
    return make(manual_reset ? K_MANUAL : K_AUTO, fd);
}

bool plat_event_set(plat_handle ev) {
    if (!is_event(ev)) { plat_set_last_error(FL_ERROR_INVALID_PARAMETER); return false; }
    uint64_t one = 1;
    // EAGAIN means the counter is at its ceiling: the event is set anyway.
    if (write(fd_of(ev), &one, sizeof one) != sizeof one && errno != EAGAIN) {
        plat_set_last_error(plat_error_from_errno(errno));
        return false;
    }
    return true;
}

bool plat_event_reset(plat_handle ev) {
    if (!is_event(ev)) { plat_set_last_error(FL_ERROR_INVALID_PARAMETER); return false; }
    uint64_t v;
    // One read sets the counter back to zero. EAGAIN means it was zero already, so the event was
    // reset anyway.
    if (read(fd_of(ev), &v, sizeof v) < 0 && errno != EAGAIN) {
        plat_set_last_error(plat_error_from_errno(errno));
        return false;
    }
    return true;
}

plat_handle plat_timer_create() {
    int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd < 0) {
        plat_set_last_error(plat_error_from_errno(errno));
        return PLAT_INVALID_HANDLE;
    }
    return make(K_TIMER, fd);
}

bool plat_timer_set(plat_handle t, uint64_t due_us, uint32_t period_ms) {
    if (kind_of(t) != K_TIMER) { plat_set_last_error(FL_ERROR_INVALID_PARAMETER); return false; }
    if (due_us == 0) due_us = 1; // zero would disarm it
    itimerspec its{};
    // Relative time (flags 0). Example: due_us = 1,500,000 gives 1 s plus 500,000,000 ns.
    its.it_value.tv_sec = static_cast<time_t>(due_us / 1000000);
    its.it_value.tv_nsec = static_cast<long>(due_us % 1000000) * 1000L;
    // period_ms = 0 leaves the interval zero, so the timer fires once.
    its.it_interval.tv_sec = static_cast<time_t>(period_ms / 1000);
    its.it_interval.tv_nsec = static_cast<long>(period_ms % 1000) * 1000000L;
    if (timerfd_settime(fd_of(t), 0, &its, nullptr) != 0) {
        plat_set_last_error(plat_error_from_errno(errno));
        return false;
    }
    return true;
}

bool plat_timer_cancel(plat_handle t) {
    if (kind_of(t) != K_TIMER) { plat_set_last_error(FL_ERROR_INVALID_PARAMETER); return false; }
    itimerspec its{};
    // An all-zero itimerspec disarms the timer.
    if (timerfd_settime(fd_of(t), 0, &its, nullptr) != 0) {
        plat_set_last_error(plat_error_from_errno(errno));
        return false;
    }
    uint64_t v;
    (void)!read(fd_of(t), &v, sizeof v); // drop a firing not yet seen
    return true;
}

void plat_handle_close(plat_handle h) {
    // Endpoints are closed by plat_endpoint_close, which owns their queue.
    if (h < 0 || kind_of(h) == K_SOCKET || kind_of(h) == K_ENDPOINT) return;
    close(fd_of(h));
}

// Any non-negative value whose kind is not 0 is treated as a handle.
bool plat_is_handle(int64_t object) { return object >= 0 && kind_of(object) != K_SOCKET; }

int plat_wait(plat_wait_item* items, size_t count, int64_t timeout_ms) {
    // Up to 32 entries fit on the stack; larger waits use the heap.
    pollfd small[32];
    std::vector<pollfd> big;
    pollfd* pfd = small;
    if (count > 32) {
        big.resize(count);
        pfd = big.data();
    }
    for (size_t i = 0; i < count; i++) {
        items[i].got = 0;
        items[i].fired = 0;
        int64_t o = items[i].object;
        int64_t k = kind_of(o);
        // Rejects negative values, unknown kinds, and socket values above INT_MAX, which cannot be
        // a descriptor.
        if (o < 0 || k > K_ENDPOINT || (k == K_SOCKET && o > INT_MAX)) {
            plat_set_last_error(k == K_SOCKET ? WSAENOTSOCK : FL_ERROR_INVALID_PARAMETER);
            return -1;
        }
        short ev = 0;
        if (k == K_SOCKET) {
            if (items[i].want & PLAT_WAIT_READ) ev |= POLLIN;
            if (items[i].want & PLAT_WAIT_WRITE) ev |= POLLOUT;
            if (items[i].want & PLAT_WAIT_EXCEPT) ev |= POLLPRI;
        } else {
            // Every kind of handle becomes readable when it is signalled.
            ev = POLLIN;
        }
        // A socket that wants nothing is left out (poll skips negative fds).
        pfd[i] = pollfd{k == K_SOCKET && ev == 0 ? -1 : fd_of(o), ev, 0};
    }
    // The deadline is absolute, so a loop that wakes without a result, or an EINTR, waits only for
    // the time that is left.
    const int64_t deadline = timeout_ms >= 0 ? now_ms() + timeout_ms : -1;
    for (;;) {
        const int wait = ms_until(deadline);
        int rc = poll(pfd, count, wait);
        if (rc < 0) {
            if (errno == EINTR) continue;
            plat_set_last_error(plat_error_from_errno(errno));
            return -1;
        }
        if (rc == 0) return 0;
        int ready = 0;
        for (size_t i = 0; i < count; i++) {
            short re = pfd[i].revents;
            if (!re) continue;
            // A descriptor that is not open fails the whole wait instead of being skipped.
            if (re & POLLNVAL) {
                plat_set_last_error(kind_of(items[i].object) == K_SOCKET ? WSAENOTSOCK : FL_ERROR_INVALID_PARAMETER);
                return -1;
            }
            const readiness r{(re & POLLIN) != 0,  (re & POLLOUT) != 0, (re & POLLPRI) != 0,
                              (re & POLLERR) != 0, (re & POLLHUP) != 0, (re & POLLRDHUP) != 0};
            items[i].got = got_of(items[i].object, items[i].want, r, pfd[i].fd, &items[i].fired);
            const uint16_t got = items[i].got;
            if (got) ready++;
        }
        // ready can be 0 after poll returned, when another waiter consumed the event or the
        // firing; then the wait goes on until the deadline.
        if (ready > 0) return ready;
        if (deadline >= 0 && now_ms() >= deadline) return 0;
    }
}

int plat_wait_one(plat_handle h, int64_t timeout_ms) {
    plat_wait_item it{h, 0, 0, 0};
    int rc = plat_wait(&it, 1, timeout_ms);
    // Turns the count of ready entries into 0 for signalled and 1 for time-out.
    return rc < 0 ? -1 : rc == 0 ? 1 : 0;
}

// ---------------------------------------------------------------- lasting wait sets

struct plat_poller {
    // object is the handle as it was registered, want is the socket readiness asked for, and used
    // is false for empty or removed slots.
    struct entry {
        int64_t object;
        uint64_t token;
        uint16_t want;
        bool used;
    };
    int epfd;
    // Indexed by descriptor number, because epoll hands back only the descriptor in data.fd.
    std::vector<entry> by_fd; // what each descriptor stands for
    // The message endpoint in the set, if any: a wait spins on it briefly
    // before it sleeps (plat_endpoint_spin).
    int64_t endpoint = PLAT_INVALID_HANDLE;
    uint64_t endpoint_token = 0;
};

namespace {

bool poller_object_ok(int64_t object) {
    int64_t k = kind_of(object);
    if (object < 0 || k > K_ENDPOINT || (k == K_SOCKET && object > INT_MAX)) {
        plat_set_last_error(k == K_SOCKET ? WSAENOTSOCK : FL_ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

uint32_t epoll_events_of(int64_t object, uint16_t want) {
    // Handles signal only through EPOLLIN. EPOLLRDHUP is added for readers so that a peer's
    // shutdown wakes them.
    if (kind_of(object) != K_SOCKET) return EPOLLIN;
    uint32_t ev = 0;
    if (want & PLAT_WAIT_READ) ev |= EPOLLIN | EPOLLRDHUP;
    if (want & PLAT_WAIT_WRITE) ev |= EPOLLOUT;
    if (want & PLAT_WAIT_EXCEPT) ev |= EPOLLPRI;
    return ev;
}

} // namespace

plat_poller* plat_poller_create() {
    int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) {
        plat_set_last_error(plat_error_from_errno(errno));
        return nullptr;
    }
    // On allocation failure the epoll descriptor is closed again and nullptr is returned.
    auto* p = new (std::nothrow) plat_poller{fd, {}, PLAT_INVALID_HANDLE, 0};
    if (!p) {
        close(fd);
        plat_set_last_error(FL_ERROR_NOT_ENOUGH_MEMORY);
    }
    return p;
}

void plat_poller_destroy(plat_poller* p) {
    if (!p) return;
    close(p->epfd);
    delete p;
}

bool plat_poller_set(plat_poller* p, int64_t object, uint16_t want, uint64_t token) {
    if (!poller_object_ok(object)) return false;
    const int fd = fd_of(object);
    // Grows 64 slots beyond the descriptor, so a run of new descriptors does not resize the table
    // each time.
    if (static_cast<size_t>(fd) >= p->by_fd.size()) p->by_fd.resize(static_cast<size_t>(fd) + 64);
    plat_poller::entry& e = p->by_fd[static_cast<size_t>(fd)];
    epoll_event ev{};
    ev.events = epoll_events_of(object, want);
    ev.data.fd = fd;
    // The kernel drops the entry of a closed descriptor by itself, so a table
    // entry may be stale in either direction: try the other operation.
    int op = e.used ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    int rc = epoll_ctl(p->epfd, op, fd, &ev);
    if (rc != 0 && (errno == ENOENT || errno == EEXIST))
        rc = epoll_ctl(p->epfd, errno == ENOENT ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
    if (rc != 0) {
        plat_set_last_error(plat_error_from_errno(errno));
        // A failed registration leaves the slot unused, so epoll events for it are ignored.
        e.used = false;
        return false;
    }
    e = plat_poller::entry{object, token, want, true};
    // Only one endpoint is tracked; registering another one replaces it for spinning.
    if (kind_of(object) == K_ENDPOINT) {
        p->endpoint = object;
        p->endpoint_token = token;
    } else if (p->endpoint >= 0 && fd_of(p->endpoint) == fd) {
        p->endpoint = PLAT_INVALID_HANDLE; // its descriptor has a new owner
    }
    return true;
}

void plat_poller_remove(plat_poller* p, int64_t object, uint64_t token) {
    if (object < 0) return;
    const size_t fd = static_cast<size_t>(fd_of(object));
    if (fd >= p->by_fd.size()) return;
    plat_poller::entry& e = p->by_fd[fd];
    // A different token means the descriptor number now belongs to another owner, whose entry is
    // kept.
    if (!e.used || e.token != token) return;
    e.used = false;
    if (p->endpoint == object) p->endpoint = PLAT_INVALID_HANDLE;
    epoll_ctl(p->epfd, EPOLL_CTL_DEL, static_cast<int>(fd), nullptr); // a closed descriptor is gone already
}

bool plat_poller_token(const plat_poller* p, int64_t object, uint64_t* token) {
    if (object < 0) return false;
    const size_t fd = static_cast<size_t>(fd_of(object));
    if (fd >= p->by_fd.size() || !p->by_fd[fd].used) return false;
    *token = p->by_fd[fd].token;
    return true;
}

int plat_poller_wait(plat_poller* p, plat_poll_event* out, int max, int64_t timeout_ms) {
    constexpr int k_batch = 256;
    epoll_event evs[k_batch];
    // Events beyond the size of the stack batch wait for the next call.
    if (max > k_batch) max = k_batch;
    const int64_t deadline = timeout_ms >= 0 ? now_ms() + timeout_ms : -1;
    // A wait that would sleep first looks without sleeping, then spins on the
    // endpoint: a message that comes within the spin costs neither side a
    // wake-up. What is ready is still reported first, so a stream of
    // messages cannot hide the rest of the set.
    bool spin = timeout_ms != 0 && p->endpoint >= 0 && max > 0;
    for (;;) {
        // The spinning pass only looks without sleeping. Every later pass sleeps until the
        // deadline.
        const int wait = spin ? 0 : ms_until(deadline);
        int rc = epoll_wait(p->epfd, evs, max, wait);
        if (rc < 0) {
            if (errno == EINTR) continue;
            plat_set_last_error(plat_error_from_errno(errno));
            return -1;
        }
        if (rc == 0 && spin) {
            spin = false;
            // When nothing came during the spin, the loop goes round once more with spin off and
            // sleeps in epoll_wait. When a message came, the endpoint is reported alone.
            if (!plat_endpoint_spin(p->endpoint)) continue;
            out[0] = plat_poll_event{p->endpoint_token, PLAT_WAIT_SIGNALLED, 0};
            return 1;
        }
        if (rc == 0) return 0;
        int n = 0;
        for (int i = 0; i < rc; i++) {
            const size_t fd = static_cast<size_t>(evs[i].data.fd);
            // Events for descriptors removed while the event was in flight are dropped.
            if (fd >= p->by_fd.size() || !p->by_fd[fd].used) continue;
            const plat_poller::entry& e = p->by_fd[fd];
            const uint32_t re = evs[i].events;
            uint32_t fired = 0;
            const readiness r{(re & EPOLLIN) != 0,  (re & EPOLLOUT) != 0, (re & EPOLLPRI) != 0,
                              (re & EPOLLERR) != 0, (re & EPOLLHUP) != 0, (re & EPOLLRDHUP) != 0};
            uint16_t got = got_of(e.object, e.want, r, static_cast<int>(fd), &fired);
            // Entries whose auto-reset event or timer firing another waiter took are left out, so
            // n can be 0.
            if (got) out[n++] = plat_poll_event{e.token, got, fired};
        }
        if (n > 0) return n;
        // Nothing that counted: sleep again for the time that is left, or report a time-out.
        if (deadline >= 0 && now_ms() >= deadline) return 0;
    }
}
