#include "service/tray_hold.h"

#include <mutex>
#include <thread>

#include "platform/local_socket.h"
#include "platform/wait.h"

namespace {

struct holder {
    int fd = -1;
    long uid = -1, pid = 0;
    std::string instance;
    bool ready = false;  // its answer went out: notices may follow
};

struct hold_state {
    std::mutex lock;
    holder now;
    plat_handle wake = PLAT_INVALID_HANDLE;  // a new holder, or the stop
    bool stopping = false;
    std::thread watcher;
    FILE* out = stderr;
    void (*ended)(long uid, void* ctx) = nullptr;
    void* ended_ctx = nullptr;
};
hold_state g_hold;

constexpr size_t DISCARD_BYTES = 256;

// Whether the holder's connection is over: its end, or anything it sends
// (a tray never writes on it; what it sends is read and dropped).
bool connection_over(int fd) {
    char buf[DISCARD_BYTES];
    size_t got = 0;
    int e = plat_local_read(fd, buf, sizeof buf, 0, &got);
    return got == 0 && e != ETIMEDOUT;
}

// The holder's connection went: the place is free, and what was made for
// its user goes. Called without the lock.
void holder_gone(const holder& gone) {
    plat_local_close(gone.fd);
    plat_event_set(g_hold.wake);  // the watch no longer waits on it
    std::fprintf(g_hold.out, "the tray of uid %ld (pid %ld, %s) ended: withdrawing what was made for it\n", gone.uid,
                 gone.pid, gone.instance.c_str());
    std::fflush(g_hold.out);
    if (g_hold.ended) g_hold.ended(gone.uid, g_hold.ended_ctx);
}

// The holder, taken from the place when its connection is over (with the
// lock held); fd -1 when it holds on (or no one held).
holder take_if_over() {
    holder gone;
    if (g_hold.now.fd >= 0 && connection_over(g_hold.now.fd)) {
        gone = g_hold.now;
        g_hold.now = holder{};
    }
    return gone;
}

void watch_holds() {
    for (;;) {
        int fd;
        {
            std::lock_guard<std::mutex> g(g_hold.lock);
            if (g_hold.stopping) return;
            fd = g_hold.now.ready ? g_hold.now.fd : -1;
        }
        plat_wait_item items[2] = {{g_hold.wake, 0, 0, 0}, {fd, PLAT_WAIT_READ, 0, 0}};
        plat_wait(items, fd >= 0 ? 2 : 1, -1);
        if (fd < 0 || !items[1].got) continue;
        holder gone;
        {
            std::lock_guard<std::mutex> g(g_hold.lock);
            if (g_hold.now.fd == fd && g_hold.now.ready) gone = take_if_over();
        }
        if (gone.fd >= 0) holder_gone(gone);
    }
}

}  // namespace

void tray_hold_start(FILE* out, void (*ended)(long uid, void* ctx), void* ctx) {
    std::lock_guard<std::mutex> g(g_hold.lock);
    if (g_hold.watcher.joinable()) return;
    g_hold.out = out;
    g_hold.ended = ended;
    g_hold.ended_ctx = ctx;
    g_hold.stopping = false;
    g_hold.wake = plat_event_create(false, false);
    g_hold.watcher = std::thread(watch_holds);
}

void tray_hold_stop() {
    {
        std::lock_guard<std::mutex> g(g_hold.lock);
        if (!g_hold.watcher.joinable()) return;
        g_hold.stopping = true;
        plat_event_set(g_hold.wake);
    }
    g_hold.watcher.join();
    std::lock_guard<std::mutex> g(g_hold.lock);
    plat_local_close(g_hold.now.fd);
    g_hold.now = holder{};
    plat_handle_close(g_hold.wake);
    g_hold.wake = PLAT_INVALID_HANDLE;
}

int tray_hold_take(int fd, long uid, long pid, const std::string& instance) {
    holder gone;
    {
        std::lock_guard<std::mutex> g(g_hold.lock);
        if (g_hold.now.fd == fd) return TRAY_HOLD_TAKEN;
        // A holder whose end the watch has not seen yet goes now, so that the
        // next tray never finds the place held by one that is gone.
        gone = take_if_over();
    }
    if (gone.fd >= 0) holder_gone(gone);
    std::lock_guard<std::mutex> g(g_hold.lock);
    if (g_hold.now.fd >= 0) {
        bool same = g_hold.now.uid == uid && g_hold.now.instance == instance;
        std::fprintf(g_hold.out, "the tray of uid %ld (pid %ld) runs: uid %ld (pid %ld) may not hold the tray's place\n",
                     g_hold.now.uid, g_hold.now.pid, uid, pid);
        std::fflush(g_hold.out);
        return same ? TRAY_HOLD_SAME : TRAY_HOLD_OTHER;
    }
    g_hold.now = holder{fd, uid, pid, instance, false};
    std::fprintf(g_hold.out, "the tray of uid %ld (pid %ld, %s) holds the tray's place\n", uid, pid, instance.c_str());
    std::fflush(g_hold.out);
    return TRAY_HOLD_TAKEN;
}

void tray_hold_ready(int fd) {
    std::lock_guard<std::mutex> g(g_hold.lock);
    if (g_hold.now.fd != fd) {
        plat_local_close(fd);
        return;
    }
    g_hold.now.ready = true;
    if (g_hold.wake != PLAT_INVALID_HANDLE) plat_event_set(g_hold.wake);
}

long tray_hold_holder() {
    std::lock_guard<std::mutex> g(g_hold.lock);
    return g_hold.now.uid;
}

void tray_hold_notice(long uid, const std::string& line) {
    std::lock_guard<std::mutex> g(g_hold.lock);
    if (uid < 0 || g_hold.now.uid != uid || !g_hold.now.ready) return;
    std::string text = line.substr(0, TRAY_NOTICE_MAX - 1) + "\n";
    plat_local_send_now(g_hold.now.fd, text.data(), text.size());
}
