#include "platform/wait.h"

#include "platform/errors.h"
#include "platform/net.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <vector>

namespace {

enum kind : int64_t { K_SOCKET = 0, K_MANUAL = 1, K_AUTO = 2, K_TIMER = 3, K_ENDPOINT = 4 };

int64_t kind_of(plat_handle h) { return h < 0 ? -1 : (h >> 32); }
int fd_of(plat_handle h) { return static_cast<int>(h & 0xffffffff); }
plat_handle make(int64_t k, int fd) { return (k << 32) | static_cast<uint32_t>(fd); }

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool is_event(plat_handle h) { return kind_of(h) == K_MANUAL || kind_of(h) == K_AUTO; }

} // namespace

plat_handle plat_event_create(bool manual_reset, bool initially_set) {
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
    its.it_value.tv_sec = static_cast<time_t>(due_us / 1000000);
    its.it_value.tv_nsec = static_cast<long>(due_us % 1000000) * 1000L;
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

bool plat_is_handle(int64_t object) { return object >= 0 && kind_of(object) != K_SOCKET; }

int plat_wait(plat_wait_item* items, size_t count, int64_t timeout_ms) {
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
            ev = POLLIN;
        }
        // A socket that wants nothing is left out (poll skips negative fds).
        pfd[i] = pollfd{k == K_SOCKET && ev == 0 ? -1 : fd_of(o), ev, 0};
    }
    const int64_t deadline = timeout_ms >= 0 ? now_ms() + timeout_ms : -1;
    for (;;) {
        int wait = -1;
        if (deadline >= 0) {
            int64_t left = deadline - now_ms();
            wait = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }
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
            if (re & POLLNVAL) {
                plat_set_last_error(kind_of(items[i].object) == K_SOCKET ? WSAENOTSOCK : FL_ERROR_INVALID_PARAMETER);
                return -1;
            }
            uint16_t got = 0;
            switch (kind_of(items[i].object)) {
            case K_SOCKET:
                if ((items[i].want & PLAT_WAIT_READ) && (re & (POLLIN | POLLHUP | POLLERR | POLLRDHUP)))
                    got |= PLAT_WAIT_READ;
                if ((items[i].want & PLAT_WAIT_WRITE) && (re & (POLLOUT | POLLHUP | POLLERR))) got |= PLAT_WAIT_WRITE;
                if ((items[i].want & PLAT_WAIT_EXCEPT) && (re & (POLLPRI | POLLERR))) got |= PLAT_WAIT_EXCEPT;
                // A hang-up is reported whatever was asked: tell it as what
                // was asked, or the next wait would return at once for ever.
                if (re & (POLLERR | POLLHUP)) got |= items[i].want & (PLAT_WAIT_READ | PLAT_WAIT_WRITE | PLAT_WAIT_EXCEPT);
                break;
            case K_MANUAL:
            case K_ENDPOINT:
                got = PLAT_WAIT_SIGNALLED;
                break;
            case K_AUTO:
            case K_TIMER: {
                // Another waiter may have taken it first: then it is not ours.
                uint64_t v = 0;
                if (read(pfd[i].fd, &v, sizeof v) == sizeof v && v > 0) {
                    got = PLAT_WAIT_SIGNALLED;
                    items[i].fired = v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
                }
                break;
            }
            }
            items[i].got = got;
            if (got) ready++;
        }
        if (ready > 0) return ready;
        if (deadline >= 0 && now_ms() >= deadline) return 0;
    }
}

int plat_wait_one(plat_handle h, int64_t timeout_ms) {
    plat_wait_item it{h, 0, 0, 0};
    int rc = plat_wait(&it, 1, timeout_ms);
    return rc < 0 ? -1 : rc == 0 ? 1 : 0;
}
