#include "platform/endpoint.h"

#include "platform/errors.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <sched.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

constexpr int64_t K_ENDPOINT = 4;

// Wake-ups go through pipes: a pipe's writer wakes the reader as one about
// to sleep itself, so a busy machine's scheduler runs the reader on the
// writer's CPU at once, where an eventfd's or a futex's wake-up leaves it
// queued behind whatever runs on its own CPU. A byte in the pipe is one wake.
struct wake_pipe {
    int r = -1;
    int w = -1;
};

// How long the owner busy-waits for a post before it sleeps (owner only).
// Back to the most after a spin that caught a post, halved after one that did
// not; below the least it stops spinning, so that an idle owner costs
// nothing, but for every PROBE_EVERY-th wait, which spins the most to notice
// when posts have become quick again.
struct spin_budget {
    int64_t ns = -1; // -1: not started
    unsigned skipped = 0;
};

struct endpoint {
    std::string name;
    size_t max_message = 0;
    std::thread::id owner; // the creator, the only reader
    // Its read end is the endpoint's handle, readable while the queue holds
    // messages (see signalled).
    wake_pipe signal;
    // Wakes the owner asleep in a wait here (see sleepers).
    wake_pipe wake;
    std::mutex lock;
    std::deque<std::vector<unsigned char>> queue;
    // Buffers of messages already read, for the next posts: a message then
    // costs no allocation, and no free on a thread other than the poster's.
    std::vector<std::vector<unsigned char>> spare;
    size_t bytes = 0;
    uint64_t posted = 0;
    // The owner's thread in plat_endpoint_wait_new, plat_endpoint_read_wait
    // or plat_endpoint_spin (changed under lock). While it waits there the
    // signal is left alone, as nothing else of that thread can be waiting on
    // it; it is brought up to date on the way out. Posts wake it through the
    // wake pipe only while it sleeps there (asleep), not while it spins or
    // looks at the queue.
    int sleepers = 0;
    int asleep = 0;
    spin_budget spin;
    // The CPU of the last post (written under lock, read by the spinning
    // owner without it, relaxed: a stale value only misjudges one spin).
    std::atomic<int> poster_cpu{-1};
    // The signal's state as decided under lock: set, or a post's set on its
    // way. Posts set it, and wake a sleeper, after letting the lock go
    // (writes_in_flight counts them), so that the woken reader does not wait
    // for the lock; the reader resets it under lock. A set that lands after
    // the reset emptied the queue is a stray: reset again on a later look
    // that finds nothing. Every set adds one byte, so the sets decided and
    // the bytes the resets read tell whether one is still on its way.
    bool signalled = false;
    uint64_t sets_decided = 0;
    uint64_t sets_read = 0;
    std::atomic<int> writes_in_flight{0};
    std::atomic<bool> closed{false};
    // The low word of posted, which a spinning owner watches; written under
    // lock, read without it. On a cache line of its own, so that the spin
    // does not keep pulling away the lines a post writes.
    alignas(64) std::atomic<uint32_t> arrivals{0};
    char own_line[64 - sizeof(std::atomic<uint32_t>)] = {};

    ~endpoint();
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

// A post never blocks on the write end; the read end blocks when asked to.
bool pipe_open(wake_pipe& p, bool blocking_read) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    p.r = fds[0];
    p.w = fds[1];
    return !blocking_read || fcntl(p.r, F_SETFL, 0) == 0;
}

void pipe_close(wake_pipe& p) {
    if (p.r >= 0) close(p.r);
    if (p.w >= 0) close(p.w);
    p = wake_pipe{};
}

endpoint::~endpoint() {
    pipe_close(signal);
    pipe_close(wake);
}

void pipe_poke(const wake_pipe& p) {
    const char b = 1;
    (void)!write(p.w, &b, 1);
}

// Empties the pipe: the bytes taken.
uint64_t pipe_drain(const wake_pipe& p) {
    char buf[64];
    uint64_t n = 0;
    for (;;) {
        const ssize_t k = read(p.r, buf, sizeof buf);
        if (k <= 0) return n;
        n += static_cast<uint64_t>(k);
        if (static_cast<size_t>(k) < sizeof buf) return n;
    }
}

// By the owner, lock let go: waits for a byte in the wake pipe (blocking
// read end) up to `left` (null: no limit), and takes what is there. Without
// a limit the read alone waits, one call instead of two.
void take_wakes(endpoint& ep, const timespec* left) {
    char buf[64];
    if (left) {
        pollfd pfd{ep.wake.r, POLLIN, 0};
        if (ppoll(&pfd, 1, left, nullptr) <= 0 || !(pfd.revents & POLLIN)) return;
    }
    (void)!read(ep.wake.r, buf, sizeof buf);
}

constexpr size_t SPARE_BUFFERS = 4;

// On an idle machine a sleeping thread's CPU goes idle, and waking it costs
// tens of microseconds; a round trip between two threads that stay awake
// takes a few. Spinning that long keeps both sides awake.
constexpr int64_t SPIN_MOST_NS = 20000;
constexpr int64_t SPIN_LEAST_NS = 2000;
constexpr unsigned PROBE_EVERY = 32;

// Spinning only pays when the poster can run at the same time.
bool several_cpus() {
    static const bool several = sysconf(_SC_NPROCESSORS_ONLN) > 1;
    return several;
}

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// This wait's spin, 0 for none.
int64_t spin_length(spin_budget& b) {
    if (b.ns < 0) b.ns = SPIN_MOST_NS;
    if (b.ns > 0) return b.ns;
    return ++b.skipped % PROBE_EVERY == 0 ? SPIN_MOST_NS : 0;
}

// By the owner, lock let go: busy-waits until the arrivals word leaves
// `word` or the budget is spent; true when a post came. The word is only a
// hint (relaxed loads): the caller then takes the lock to look at the queue,
// and that lock orders the post's writes before its reads. A poster last
// seen on this very CPU cannot post while this thread spins there.
bool spin_for_post(endpoint& ep, uint32_t word) {
    if (!several_cpus() || ep.poster_cpu.load(std::memory_order_relaxed) == sched_getcpu()) return false;
    const int64_t length = spin_length(ep.spin);
    if (length == 0) return false;
    using clk = std::chrono::steady_clock;
    const auto until = clk::now() + std::chrono::nanoseconds(length);
    for (unsigned i = 1;; i++) {
        if (ep.arrivals.load(std::memory_order_relaxed) != word) {
            ep.spin.ns = SPIN_MOST_NS;
            return true;
        }
        cpu_relax();
        if (i % 16 == 0 && clk::now() >= until) break;
    }
    ep.spin.ns = ep.spin.ns / 2 < SPIN_LEAST_NS ? 0 : ep.spin.ns / 2;
    return false;
}

// After a spin saw a post, the poster may still hold the lock for a moment:
// a blocking lock would put the owner to sleep and cost the poster a wake.
void lock_after_spin(std::unique_lock<std::mutex>& l) {
    for (int i = 0; i < 256; i++) {
        if (l.try_lock()) return;
        cpu_relax();
    }
    l.lock();
}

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

// Under lock, by the reader: the signal mirrors "queue not empty" whenever
// the owner is not in a wait here.
void sync_signal(endpoint& ep) {
    if (ep.sleepers || ep.signal.r < 0) return;
    const bool want = !ep.queue.empty();
    if (want && !ep.signalled) {
        ep.sets_decided++;
        pipe_poke(ep.signal);
    }
    if (!want && (ep.signalled || ep.sets_read < ep.sets_decided)) ep.sets_read += pipe_drain(ep.signal);
    ep.signalled = want;
}

// What a post must write once it has let the lock go.
struct post_writes {
    bool set = false;  // the signal
    bool wake = false; // the sleeper's wake pipe
};

// Under lock, by a post.
post_writes post_decide(endpoint& ep) {
    post_writes w;
    if (ep.signal.r < 0) return w;
    w.wake = ep.asleep > 0;
    if (!ep.sleepers && !ep.signalled) {
        ep.signalled = true;
        ep.sets_decided++;
        w.set = true;
    }
    // Counted under lock, so that close waits for these writes before it
    // closes the pipes; the lock orders the count, relaxed suffices.
    if (w.set || w.wake) ep.writes_in_flight.fetch_add(1, std::memory_order_relaxed);
    return w;
}

void post_write(endpoint& ep, post_writes w) {
    if (!w.set && !w.wake) return;
    if (w.set) pipe_poke(ep.signal);
    if (w.wake) pipe_poke(ep.wake);
    // Release: the writes are done before close, which reads this with
    // acquire, may close the pipes.
    ep.writes_in_flight.fetch_sub(1, std::memory_order_release);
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
    ep->owner = std::this_thread::get_id();
    auto& r = reg();
    std::lock_guard g(r.lock);
    if (r.by_name.count(ep->name)) {
        plat_set_last_error(183); // already exists
        return PLAT_INVALID_HANDLE;
    }
    if (!pipe_open(ep->signal, false) || !pipe_open(ep->wake, true)) {
        plat_set_last_error(plat_error_from_errno(errno));
        pipe_close(ep->signal);
        pipe_close(ep->wake);
        return PLAT_INVALID_HANDLE;
    }
    r.by_name[ep->name] = ep;
    r.by_fd[ep->signal.r] = ep;
    return (K_ENDPOINT << 32) | static_cast<uint32_t>(ep->signal.r);
}

void plat_endpoint_close(plat_handle h) {
    auto ep = find(h);
    if (!ep) return;
    {
        auto& r = reg();
        std::lock_guard g(r.lock);
        r.by_name.erase(ep->name);
        r.by_fd.erase(ep->signal.r);
    }
    {
        std::lock_guard l(ep->lock);
        ep->closed = true;
        ep->queue.clear();
        ep->spare.clear();
        ep->bytes = 0;
        ep->arrivals.fetch_add(1, std::memory_order_relaxed); // ends a spin
        // A post may still be writing to the pipes, outside the lock.
        while (ep->writes_in_flight.load(std::memory_order_acquire) > 0) sched_yield();
        if (ep->sleepers == 0) {
            pipe_close(ep->signal);
            pipe_close(ep->wake);
        } else {
            // A wait on another thread still uses the pipes: woken, it finds
            // the endpoint closed, and the last reference closes them.
            pipe_poke(ep->wake);
        }
    }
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
    post_writes w;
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
        ep->arrivals.store(static_cast<uint32_t>(ep->posted), std::memory_order_relaxed);
        ep->poster_cpu.store(sched_getcpu(), std::memory_order_relaxed);
        w = post_decide(*ep);
    }
    // After the lock is let go, so that the woken thread does not wait for it.
    post_write(*ep, w);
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
// counts itself among the sleepers. It spins a while first.
int sleep_locked(endpoint& ep, std::unique_lock<std::mutex>& l, uint64_t seen, const wait_deadline& d) {
    bool spun = false;
    for (;;) {
        if (ep.closed) return -1;
        if (ep.posted > seen) return 0;
        timespec left{};
        if (d.timeout_ms >= 0 && !d.left(&left)) return 1;
        if (!spun) {
            spun = true;
            // Read under lock, where posts change it: a post after this
            // load changes the word, so the spin does not miss it.
            const uint32_t word = ep.arrivals.load(std::memory_order_relaxed);
            l.unlock();
            spin_for_post(ep, word);
            lock_after_spin(l);
            continue;
        }
        // Counted under lock before the lock is let go: a post that comes
        // after sees the count and wakes the pipe, whose byte stays until
        // read, so the sleep cannot miss it. A byte of an earlier wake only
        // makes one more pass of this loop.
        ep.asleep++;
        l.unlock();
        take_wakes(ep, d.timeout_ms >= 0 ? &left : nullptr);
        l.lock();
        ep.asleep--;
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

bool plat_endpoint_spin(plat_handle h) {
    auto ep = find(h);
    // Another thread's spin would hold back the signal its owner waits on.
    if (!ep || !several_cpus() || ep->owner != std::this_thread::get_id()) return false;
    std::unique_lock l(ep->lock);
    if (ep->closed) return false;
    if (!ep->queue.empty()) return true;
    const uint32_t word = ep->arrivals.load(std::memory_order_relaxed);
    ep->sleepers++;
    l.unlock();
    spin_for_post(*ep, word);
    lock_after_spin(l);
    ep->sleepers--;
    // A message that came during the spin left the signal alone; the caller
    // reads it next, and that read brings the signal up to date.
    if (ep->queue.empty()) sync_signal(*ep);
    return !ep->queue.empty();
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
