#include "platform/endpoint.h"

#include "platform/errors.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sched.h>
#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

constexpr int64_t K_ENDPOINT = 4;

struct endpoint {
    std::string name;
    size_t max_message = 0;
    int fd = -1;
    std::mutex lock;
    std::deque<std::vector<unsigned char>> queue;
    // Buffers of messages already read, for the next posts: a message then
    // costs no allocation, and no free on a thread other than the poster's.
    std::vector<std::vector<unsigned char>> spare;
    size_t bytes = 0;
    uint64_t posted = 0;
    // The low word of posted, for futex waits on new arrivals; written under
    // lock, read without it.
    std::atomic<uint32_t> arrivals{0};
    // The owner's thread asleep in plat_endpoint_wait_new or
    // plat_endpoint_read_wait (changed under lock). While it sleeps there the
    // eventfd is left alone, as nothing else of that thread can be waiting on
    // it; it is brought up to date on the way out.
    int sleepers = 0;
    // The eventfd's state as decided under lock: set, or a post's set on its
    // way. Posts set it after letting the lock go (sets_in_flight counts
    // them), so that the woken reader does not wait for the lock; the reader
    // resets it under lock. A set that lands after the reset emptied the
    // queue is a stray: reset again on a later look that finds nothing. Every
    // set adds one, so the sets decided and the count the resets read tell
    // whether one is still on its way.
    bool signalled = false;
    uint64_t sets_decided = 0;
    uint64_t sets_read = 0;
    std::atomic<int> sets_in_flight{0};
    std::atomic<bool> closed{false};
};
using endpoint_ref = std::shared_ptr<endpoint>;

// Lookups by name without building a std::string per post.
struct name_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct registry {
    std::mutex lock;
    std::unordered_map<std::string, endpoint_ref, name_hash, std::equal_to<>> by_name;
    std::unordered_map<int, endpoint_ref> by_fd;
};

registry& reg() {
    static registry* r = new registry; // never destroyed: posts may run during exit
    return *r;
}

// Each thread remembers the endpoints it used last, so that a message passes
// without the registry's lock, which every thread shares. A remembered
// endpoint that was closed is looked up anew (its name or descriptor may
// belong to a new one by now).
constexpr size_t RECENT = 4;
struct recent_endpoints {
    plat_handle read_handle = PLAT_INVALID_HANDLE;
    endpoint_ref read_ep;
    endpoint_ref posted_to[RECENT];
    size_t next = 0;
};
thread_local recent_endpoints t_recent;

endpoint_ref find(plat_handle h) {
    if (h < 0 || (h >> 32) != K_ENDPOINT) return nullptr;
    recent_endpoints& c = t_recent;
    if (c.read_handle == h && c.read_ep && !c.read_ep->closed.load(std::memory_order_acquire)) return c.read_ep;
    endpoint_ref ep;
    {
        auto& r = reg();
        std::lock_guard g(r.lock);
        auto it = r.by_fd.find(static_cast<int>(h & 0xffffffff));
        if (it != r.by_fd.end()) ep = it->second;
    }
    c.read_handle = h;
    c.read_ep = ep;
    return ep;
}

endpoint_ref find_by_name(const char* name) {
    const std::string_view want(name);
    recent_endpoints& c = t_recent;
    for (auto& ep : c.posted_to)
        if (ep && ep->name == want && !ep->closed.load(std::memory_order_acquire)) return ep;
    endpoint_ref ep;
    {
        auto& r = reg();
        std::lock_guard g(r.lock);
        auto it = r.by_name.find(want);
        if (it == r.by_name.end()) return nullptr;
        ep = it->second;
    }
    c.posted_to[c.next] = ep;
    c.next = (c.next + 1) % RECENT;
    return ep;
}

long futex(std::atomic<uint32_t>* word, int op, uint32_t val, const timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op | FUTEX_PRIVATE_FLAG, val, timeout, nullptr, 0);
}

constexpr size_t SPARE_BUFFERS = 4;

// One message of up to two parts, in a spare buffer when there is one.
void push_locked(endpoint& ep, const plat_endpoint_part& head, const plat_endpoint_part& body) {
    if (ep.spare.empty()) {
        ep.queue.emplace_back();
    } else {
        ep.queue.push_back(std::move(ep.spare.back()));
        ep.spare.pop_back();
    }
    auto& m = ep.queue.back();
    const auto* h = static_cast<const unsigned char*>(head.data);
    const auto* d = static_cast<const unsigned char*>(body.data);
    m.assign(h, h + head.len);
    m.insert(m.end(), d, d + body.len);
}

void wake_sleepers(endpoint& ep) { futex(&ep.arrivals, FUTEX_WAKE, INT_MAX, nullptr); }

void fd_set_on(endpoint& ep) {
    uint64_t v = 1;
    (void)!write(ep.fd, &v, sizeof v);
}

void fd_reset(endpoint& ep) {
    uint64_t v = 0;
    if (read(ep.fd, &v, sizeof v) == sizeof v) ep.sets_read += v;
}

// Under lock, by the reader: the eventfd mirrors "queue not empty" whenever
// the owner is not asleep in a wait here.
void sync_signal(endpoint& ep) {
    if (ep.sleepers || ep.fd < 0) return;
    const bool want = !ep.queue.empty();
    if (want && !ep.signalled) {
        ep.sets_decided++;
        fd_set_on(ep);
    }
    if (!want && (ep.signalled || ep.sets_read < ep.sets_decided)) fd_reset(ep);
    ep.signalled = want;
}

// Under lock, by a post: whether the poster must set the eventfd once it has
// let the lock go (then it calls set_posted).
bool post_needs_set(endpoint& ep) {
    if (ep.sleepers || ep.signalled || ep.fd < 0) return false;
    ep.signalled = true;
    ep.sets_decided++;
    ep.sets_in_flight.fetch_add(1);
    return true;
}
void set_posted(endpoint& ep) {
    fd_set_on(ep);
    ep.sets_in_flight.fetch_sub(1);
}

} // namespace

plat_handle plat_endpoint_create(const char* name, size_t max_message) {
    if (!name) {
        plat_set_last_error(FL_ERROR_INVALID_PARAMETER);
        return PLAT_INVALID_HANDLE;
    }
    auto ep = std::make_shared<endpoint>();
    ep->name = name;
    ep->max_message = max_message;
    auto& r = reg();
    std::lock_guard g(r.lock);
    if (r.by_name.count(ep->name)) {
        plat_set_last_error(183); // already exists
        return PLAT_INVALID_HANDLE;
    }
    ep->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ep->fd < 0) {
        plat_set_last_error(plat_error_from_errno(errno));
        return PLAT_INVALID_HANDLE;
    }
    r.by_name[ep->name] = ep;
    r.by_fd[ep->fd] = ep;
    return (K_ENDPOINT << 32) | static_cast<uint32_t>(ep->fd);
}

void plat_endpoint_close(plat_handle h) {
    auto ep = find(h);
    if (!ep) return;
    {
        auto& r = reg();
        std::lock_guard g(r.lock);
        r.by_name.erase(ep->name);
        r.by_fd.erase(ep->fd);
    }
    {
        std::lock_guard l(ep->lock);
        ep->closed = true;
        ep->queue.clear();
        ep->spare.clear();
        ep->bytes = 0;
        ep->arrivals.fetch_add(1);
        // A post may still be setting the eventfd, outside the lock.
        while (ep->sets_in_flight.load() > 0) sched_yield();
        close(ep->fd);
        ep->fd = -1;
    }
    futex(&ep->arrivals, FUTEX_WAKE, INT_MAX, nullptr);
}

int64_t plat_endpoint_post(const char* name, const void* data, size_t len) {
    return plat_endpoint_post_parts(name, {data, len}, {nullptr, 0});
}

int64_t plat_endpoint_post_parts(const char* name, plat_endpoint_part head, plat_endpoint_part body) {
    const size_t len = head.len + body.len;
    endpoint_ref ep = name ? find_by_name(name) : nullptr;
    if (!ep) {
        plat_set_last_error(FL_ERROR_FILE_NOT_FOUND);
        return -1;
    }
    if (len > ep->max_message || (head.len > 0 && !head.data) || (body.len > 0 && !body.data)) {
        plat_set_last_error(FL_ERROR_INVALID_PARAMETER);
        return -1;
    }
    bool sleeping, need_set;
    {
        std::lock_guard l(ep->lock);
        if (ep->closed) {
            plat_set_last_error(FL_ERROR_FILE_NOT_FOUND);
            return -1;
        }
        if (ep->queue.size() >= PLAT_ENDPOINT_MAX_QUEUED || ep->bytes + len > PLAT_ENDPOINT_MAX_BYTES) {
            plat_set_last_error(FL_ERROR_NOT_ENOUGH_MEMORY);
            return -1;
        }
        push_locked(*ep, head, body);
        ep->bytes += len;
        ep->posted++;
        ep->arrivals.store(static_cast<uint32_t>(ep->posted));
        need_set = post_needs_set(*ep);
        sleeping = ep->sleepers > 0;
    }
    // After the lock is let go, so that the woken thread does not wait for it.
    if (need_set) set_posted(*ep);
    if (sleeping) wake_sleepers(*ep);
    return static_cast<int64_t>(len);
}

namespace {

// Takes the oldest approved message into buf: its full length, -1 when none.
int64_t take_locked(endpoint& ep, void* buf, size_t size, plat_endpoint_filter accept, void* ctx) {
    for (auto it = ep.queue.begin(); it != ep.queue.end(); ++it) {
        if (accept && !accept(it->data(), it->size(), ctx)) continue;
        size_t n = it->size();
        if (size > 0 && buf) std::memcpy(buf, it->data(), n < size ? n : size);
        ep.bytes -= n;
        if (ep.spare.size() < SPARE_BUFFERS) ep.spare.push_back(std::move(*it));
        ep.queue.erase(it);
        return static_cast<int64_t>(n);
    }
    return -1;
}

// A wait's end on the monotonic clock; timeout_ms < 0 means none.
struct wait_deadline {
    int64_t timeout_ms;
    timespec at{};
    explicit wait_deadline(int64_t ms) : timeout_ms(ms) {
        clock_gettime(CLOCK_MONOTONIC, &at);
        if (ms < 0) return;
        int64_t ns = at.tv_nsec + (ms % 1000) * 1000000LL;
        at.tv_sec += static_cast<time_t>(ms / 1000 + ns / 1000000000LL);
        at.tv_nsec = static_cast<long>(ns % 1000000000LL);
    }
    // The time left, false when it has passed.
    bool left(timespec* out) const {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t ns = (at.tv_sec - now.tv_sec) * 1000000000LL + (at.tv_nsec - now.tv_nsec);
        if (ns <= 0) return false;
        out->tv_sec = static_cast<time_t>(ns / 1000000000LL);
        out->tv_nsec = static_cast<long>(ns % 1000000000LL);
        return true;
    }
};

// Sleeps, lock let go, until more than `seen` messages were ever posted, the
// endpoint is closed or the deadline passes: 0, -1 (closed) or 1. The caller
// counts itself among the sleepers.
int sleep_locked(endpoint& ep, std::unique_lock<std::mutex>& l, uint64_t seen, const wait_deadline& d) {
    for (;;) {
        if (ep.closed) return -1;
        if (ep.posted > seen) return 0;
        timespec left{};
        if (d.timeout_ms >= 0 && !d.left(&left)) return 1;
        // A post after this load changes the word, so the futex wait does
        // not sleep through it.
        const uint32_t word = ep.arrivals.load();
        l.unlock();
        futex(&ep.arrivals, FUTEX_WAIT, word, d.timeout_ms >= 0 ? &left : nullptr);
        l.lock();
    }
}

} // namespace

int64_t plat_endpoint_read(plat_handle h, void* buf, size_t size, plat_endpoint_filter accept, void* ctx) {
    auto ep = find(h);
    if (!ep) {
        plat_set_last_error(FL_ERROR_INVALID_PARAMETER);
        return -1;
    }
    int64_t n;
    {
        std::lock_guard l(ep->lock);
        n = take_locked(*ep, buf, size, accept, ctx);
        sync_signal(*ep);
    }
    if (n < 0) plat_set_last_error(WSAEWOULDBLOCK);
    return n;
}

int64_t plat_endpoint_read_wait(plat_handle h, void* buf, size_t size, plat_endpoint_filter accept, void* ctx,
                                int64_t timeout_ms) {
    auto ep = find(h);
    if (!ep) {
        plat_set_last_error(FL_ERROR_INVALID_PARAMETER);
        return -1;
    }
    const wait_deadline d(timeout_ms);
    std::unique_lock l(ep->lock);
    ep->sleepers++;
    int64_t n;
    for (;;) {
        const uint64_t seen = ep->posted;
        n = take_locked(*ep, buf, size, accept, ctx);
        if (n >= 0) break;
        int w = sleep_locked(*ep, l, seen, d);
        if (w == 0) continue;
        n = w < 0 ? -1 : -2;
        break;
    }
    ep->sleepers--;
    sync_signal(*ep);
    if (n == -1) plat_set_last_error(FL_ERROR_INVALID_PARAMETER);
    return n;
}

uint64_t plat_endpoint_posted(plat_handle h) {
    auto ep = find(h);
    if (!ep) return 0;
    std::lock_guard l(ep->lock);
    return ep->posted;
}

size_t plat_endpoint_queued(plat_handle h) {
    auto ep = find(h);
    if (!ep) return 0;
    std::lock_guard l(ep->lock);
    return ep->queue.size();
}

int plat_endpoint_wait_new(plat_handle h, uint64_t* seen, int64_t timeout_ms) {
    auto ep = find(h);
    if (!ep || !seen) {
        plat_set_last_error(FL_ERROR_INVALID_PARAMETER);
        return -1;
    }
    const wait_deadline d(timeout_ms);
    std::unique_lock l(ep->lock);
    ep->sleepers++;
    int rc = sleep_locked(*ep, l, *seen, d);
    if (rc == 0) *seen = ep->posted;
    ep->sleepers--;
    sync_signal(*ep);
    if (rc < 0) plat_set_last_error(FL_ERROR_INVALID_PARAMETER);
    return rc;
}
