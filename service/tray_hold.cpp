#include "service/tray_hold.h"

#include <mutex>
#include <set>
#include <thread>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/local_socket.h"
#include "platform/sysinfo.h"
#include "platform/wait.h"

namespace {

struct holder {
    int fd = -1;
    long uid = -1, pid = 0;
    std::string instance;
    bool ready = false;  // its answer went out: notices may follow
};

// The holder a restart found recorded, while its grace lasts.
struct recorded {
    long uid = -1;
    std::string instance;
    uint64_t until_ms = 0;
};

struct hold_state {
    std::mutex lock;
    holder now;
    recorded kept;
    std::set<std::pair<long, long>> refusals_logged;  // (caller, holder)
    plat_handle wake = PLAT_INVALID_HANDLE;  // a new holder, or the stop
    bool stopping = false;
    std::thread watcher;
    tray_hold_config cfg;
};
hold_state g_hold;

constexpr size_t DISCARD_BYTES = 256;
constexpr size_t RECORD_MAX = TRAY_HOLD_INSTANCE_MAX + 64;

// Whether the holder's connection is over: its end, or anything it sends
// (a tray never writes on it; what it sends is read and dropped).
bool connection_over(int fd) {
    char buf[DISCARD_BYTES];
    size_t got = 0;
    int e = plat_local_read(fd, buf, sizeof buf, 0, &got);
    return got == 0 && e != ETIMEDOUT;
}

// Whom the service works for (the lock held).
long served_uid() { return g_hold.now.fd >= 0 ? g_hold.now.uid : g_hold.kept.uid; }

void log_line(const std::string& line) {
    std::fprintf(g_hold.cfg.out, "%s\n", line.c_str());
    std::fflush(g_hold.cfg.out);
}

std::string tray_of(long uid) {
    std::string name = plat_user_name(uid), id = "uid " + std::to_string(uid);
    return "the tray of " + (name == id ? id : name + " (" + id + ")");
}

// The record a restart reads: "uid pid instance".
void record(const holder& h) {
    if (g_hold.cfg.record_path.empty()) return;
    std::string text = std::to_string(h.uid) + " " + std::to_string(h.pid) + " " + h.instance + "\n";
    plat_write_file_atomic(g_hold.cfg.record_path.c_str(), text.data(), text.size(), 0600);
}

void unrecord() {
    if (!g_hold.cfg.record_path.empty()) plat_unlink(g_hold.cfg.record_path.c_str());
}

recorded read_record() {
    recorded r;
    std::string text;
    if (g_hold.cfg.record_path.empty() || plat_read_file(g_hold.cfg.record_path.c_str(), RECORD_MAX, &text) != 0)
        return r;
    long uid = -1, pid = 0;
    int used = 0;
    if (std::sscanf(text.c_str(), "%ld %ld %n", &uid, &pid, &used) != 2 || uid < 0 || text.empty() ||
        text.back() != '\n')
        return r;
    r.uid = uid;
    r.instance = text.substr(static_cast<size_t>(used), text.size() - static_cast<size_t>(used) - 1);
    r.until_ms = plat_tick_ms() + static_cast<uint64_t>(g_hold.cfg.grace_ms);
    return r;
}

// The holder's connection went: the place is free, and what was made for
// its user goes. Called without the lock.
void holder_gone(const holder& gone) {
    plat_local_close(gone.fd);
    plat_event_set(g_hold.wake);  // the watch no longer waits on it
    log_line("the tray of uid " + std::to_string(gone.uid) + " (pid " + std::to_string(gone.pid) + ", " +
             plat_journal_text(gone.instance) + ") ended: withdrawing what was made for it");
    if (g_hold.cfg.ended) g_hold.cfg.ended(gone.uid, g_hold.cfg.ctx);
}

// The holder, taken from the place when its connection is over (with the
// lock held); fd -1 when it holds on (or no one held).
holder take_if_over() {
    holder gone;
    if (g_hold.now.fd >= 0 && connection_over(g_hold.now.fd)) {
        gone = g_hold.now;
        g_hold.now = holder{};
        g_hold.refusals_logged.clear();
        unrecord();
    }
    return gone;
}

// The recorded holder's grace ended unclaimed (the lock held): its uid, or
// -1 while it lasts (or when none was kept).
long grace_over() {
    if (g_hold.kept.uid < 0 || plat_tick_ms() < g_hold.kept.until_ms) return -1;
    long uid = g_hold.kept.uid;
    g_hold.kept = recorded{};
    g_hold.refusals_logged.clear();
    unrecord();
    return uid;
}

int ms_to_grace_end() {
    if (g_hold.kept.uid < 0) return -1;
    uint64_t now = plat_tick_ms();
    return g_hold.kept.until_ms > now ? static_cast<int>(g_hold.kept.until_ms - now) : 0;
}

void watch_holds() {
    for (;;) {
        int fd, wait_ms;
        {
            std::lock_guard<std::mutex> g(g_hold.lock);
            if (g_hold.stopping) return;
            fd = g_hold.now.ready ? g_hold.now.fd : -1;
            wait_ms = ms_to_grace_end();
        }
        plat_wait_item items[2] = {{g_hold.wake, 0, 0, 0}, {fd, PLAT_WAIT_READ, 0, 0}};
        plat_wait(items, fd >= 0 ? 2 : 1, wait_ms);
        long unclaimed;
        holder gone;
        {
            std::lock_guard<std::mutex> g(g_hold.lock);
            unclaimed = grace_over();
            if (fd >= 0 && items[1].got && g_hold.now.fd == fd && g_hold.now.ready) gone = take_if_over();
        }
        if (unclaimed >= 0) {
            log_line("no tray of uid " + std::to_string(unclaimed) + " took its place again within " +
                     std::to_string(g_hold.cfg.grace_ms / 1000) + " s of the service's start: withdrawing what was "
                     "made for it");
            if (g_hold.cfg.ended) g_hold.cfg.ended(unclaimed, g_hold.cfg.ctx);
        }
        if (gone.fd >= 0) holder_gone(gone);
    }
}

bool instance_ok(const std::string& instance) {
    if (instance.empty() || instance.size() > TRAY_HOLD_INSTANCE_MAX) return false;
    for (unsigned char c : instance)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

// Who holds the place, in words (the lock held).
std::string holder_words() {
    long uid = served_uid();
    if (uid < 0) return "no tray holds the place";
    return tray_of(uid) + (g_hold.now.fd >= 0 ? " holds the place" : " holds the place (kept while it comes back)");
}

}  // namespace

void tray_hold_start(const tray_hold_config& config) {
    std::lock_guard<std::mutex> g(g_hold.lock);
    if (g_hold.watcher.joinable()) return;
    g_hold.cfg = config;
    g_hold.stopping = false;
    g_hold.kept = read_record();
    if (g_hold.kept.uid >= 0)
        log_line("the place is kept for " + tray_of(g_hold.kept.uid) + " for " +
                 std::to_string(g_hold.cfg.grace_ms / 1000) + " s, until it holds it again");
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
    g_hold.kept = recorded{};
    g_hold.refusals_logged.clear();
    plat_handle_close(g_hold.wake);
    g_hold.wake = PLAT_INVALID_HANDLE;
}

int tray_hold_take(int fd, long uid, long pid, const std::string& instance) {
    if (fd < 0 || !instance_ok(instance)) return TRAY_HOLD_BAD_INSTANCE;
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
    long held_by = served_uid();
    const std::string& held_as = g_hold.now.fd >= 0 ? g_hold.now.instance : g_hold.kept.instance;
    bool same = held_by == uid && held_as == instance;
    if (held_by >= 0 && !(same && g_hold.now.fd < 0)) {
        log_line(holder_words() + ": uid " + std::to_string(uid) + " (pid " + std::to_string(pid) +
                 ") may not hold it");
        return same ? TRAY_HOLD_SAME : TRAY_HOLD_OTHER;
    }
    bool again = g_hold.kept.uid >= 0;
    g_hold.kept = recorded{};
    g_hold.now = holder{fd, uid, pid, instance, false};
    g_hold.refusals_logged.clear();
    record(g_hold.now);
    log_line(tray_of(uid) + " (pid " + std::to_string(pid) + ", " + plat_journal_text(instance) + ") holds the place" +
             (again ? " again" : ""));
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
    return served_uid();
}

int tray_hold_serves(long uid, const char* what) {
    std::lock_guard<std::mutex> g(g_hold.lock);
    long served = served_uid();
    if (uid >= 0 && uid == served) return 0;
    if (g_hold.refusals_logged.insert({uid, served}).second)
        log_line(std::string(plat_journal_prefix(PLAT_LOG_WARNING)) + "refused: uid " + std::to_string(uid) +
                 " may not " + what + ": the service works for the tray that holds the place, and " + holder_words());
    return TRAY_HOLD_REFUSED;
}

void tray_hold_notice(long uid, const std::string& line) {
    std::lock_guard<std::mutex> g(g_hold.lock);
    if (uid < 0 || g_hold.now.uid != uid || !g_hold.now.ready) return;
    std::string text = line.substr(0, TRAY_NOTICE_MAX - 1) + "\n";
    plat_local_send_now(g_hold.now.fd, text.data(), text.size());
}
