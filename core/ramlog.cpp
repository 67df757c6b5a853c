#include "core/log.h"

#include "core/device.h"
#include "core/port.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/files.h"

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <malloc.h>
#include <mutex>
#include <thread>
#include <iterator>

std::atomic<int> log_debug_level{0};
std::atomic<int> log_console_echo{0};

const char* const ramlog_level_names[8] = {"emerg", "alert", "crit", "error", "warn", "note", "info", "debug"};

namespace {

constexpr int k_line_max = 1024;
constexpr int k_file_max_bytes = 8192;

// Lines are stored under a lock held for a few moves: waiters spin briefly
// rather than sleep, as a sleep and wake-up would cost far more than the
// wait. A walk holds it longer; then they yield.
class log_lock {
public:
    void lock() {
        for (int spins = 0; held_.exchange(true, std::memory_order_acquire); spins++) {
            while (held_.load(std::memory_order_relaxed)) {
                if (++spins > 200) std::this_thread::yield();
            }
        }
    }
    void unlock() { held_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> held_{false};
};
// Where each stored line is, with its length, so that storing a line touches
// none of the other threads' entries (the newest line's hash is kept for the
// fold test).
struct line_slot {
    ramlog_entry* e;
    size_t length;
};

// The stored lines, oldest first, in a ring that grows by doubling. The lock
// shares its cache line with what the holder reads first.
struct alignas(64) ramlog_state {
    log_lock lock;
    uint64_t newest_hash = 0; // of the newest line, when count > 0
    // Plain heap storage, never freed: lines logged while the program ends
    // still find it, and it stays reachable to leak checks.
    line_slot* ring = nullptr;
    size_t ring_size = 0; // a power of two
    size_t first = 0; // the oldest line's slot
    size_t count = 0;
    int total = 0;
    int limit = RAMLOG_DEFAULT_LIMIT;
    int iterating = 0;

    line_slot& at(size_t i) { return ring[(first + i) & (ring_size - 1)]; }
};

ramlog_state g_log;
std::atomic<uint64_t> g_start_tick{0};
// Set while this thread walks the log under the lock: its own lines (from the
// callback) must not take the lock again.
thread_local bool t_walking = false;

// One free block kept by each thread (see recycle), freed with the thread.
struct spare_block {
    ramlog_entry* e = nullptr;
    ~spare_block() { free(e); }
};
thread_local spare_block t_spare;

// Blocks let go by a write: the largest is kept for this thread's next line,
// so that in a steady stream lines pass their blocks on without the
// allocator, whose locks the threads would otherwise share.
void recycle(ramlog_entry* spent) {
    if (!spent) return;
    ramlog_entry*& spare = t_spare.e;
    if (!spare) {
        spare = spent;
    } else if (malloc_usable_size(spent) > malloc_usable_size(spare)) {
        free(spare);
        spare = spent;
    } else {
        free(spent);
    }
}

void free_all_locked() {
    for (size_t i = 0; i < g_log.count; i++) free(g_log.at(i).e);
    g_log.first = g_log.count = 0;
    g_log.total = 0;
}

uint64_t text_hash(const char* text, size_t len) {
    uint64_t h = 0x9e3779b97f4a7c15ull ^ len;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        memcpy(&w, text + i, 8);
        h = (h ^ w) * 0xff51afd7ed558ccdull;
    }
    uint64_t w = 0;
    memcpy(&w, text + i, len - i);
    h = (h ^ w) * 0xc4ceb9fe1a85ec53ull;
    return h ^ (h >> 29);
}

// A new entry for the line, made before the lock is taken so that the lock
// is held only to store it.
ramlog_entry* make_entry(int level, const char* text, int len) {
    const size_t size = sizeof(ramlog_entry) + static_cast<size_t>(len) + 1;
    ramlog_entry* e = t_spare.e;
    if (e && malloc_usable_size(e) >= size)
        t_spare.e = nullptr;
    else
        e = static_cast<ramlog_entry*>(malloc(size));
    if (!e) return nullptr;
    e->next = nullptr;
    e->time = static_cast<int64_t>(::time(nullptr));
    e->repeat = 0;
    e->length = static_cast<uint16_t>(len);
    e->level = static_cast<uint8_t>(level & 7);
    e->level_name = ramlog_level_names[level & 7];
    e->thread_id = plat_thread_id();
    e->text = reinterpret_cast<char*>(e + 1);
    memcpy(e->text, text, static_cast<size_t>(len));
    e->text[len] = 0;
    return e;
}

// The oldest lines pushed out to make room; more than fit are freed at once.
struct pushed_out {
    ramlog_entry* e[16];
    int n = 0;
};

bool grow_locked() {
    const size_t size = g_log.ring_size ? 2 * g_log.ring_size : 64;
    auto* bigger = static_cast<line_slot*>(malloc(size * sizeof(line_slot)));
    if (!bigger) return false;
    for (size_t i = 0; i < g_log.count; i++) bigger[i] = g_log.at(i);
    free(g_log.ring);
    g_log.ring = bigger;
    g_log.ring_size = size;
    g_log.first = 0;
    return true;
}

// Stores e, or folds it into the newest line. False when folded (e is the
// caller's to recycle); false too when the ring cannot grow.
bool store_locked(ramlog_entry* e, uint64_t hash, pushed_out* out) {
    if (g_log.count && g_log.newest_hash == hash) {
        line_slot& last = g_log.at(g_log.count - 1);
        if (last.length == e->length && memcmp(last.e->text, e->text, e->length) == 0) {
            last.e->repeat++;
            return false;
        }
    }
    while (g_log.total >= g_log.limit && g_log.count) {
        line_slot& old = g_log.at(0);
        g_log.total -= old.length;
        if (out->n < static_cast<int>(std::size(out->e)))
            out->e[out->n++] = old.e;
        else
            free(old.e);
        g_log.first = (g_log.first + 1) & (g_log.ring_size - 1);
        g_log.count--;
    }
    if (g_log.count == g_log.ring_size && !grow_locked()) return false;
    g_log.at(g_log.count++) = line_slot{e, e->length};
    g_log.newest_hash = hash;
    g_log.total += e->length;
    return true;
}

void echo(int level, const char* text) {
    if (!log_console_echo) return;
    int lvl = level & 7;
    if (lvl == 7 && log_debug_level < 2) return;
    if (lvl == 6 && log_debug_level < 1) return;
    if (log_debug_level <= 1) {
        fprintf(stderr, "%s\n", text);
    } else {
        uint64_t start = g_start_tick.load(std::memory_order_relaxed);
        fprintf(stderr, "%6lu: %s\n", static_cast<unsigned long>(plat_tick_ms() - start), text);
    }
    fflush(stderr);
}

void log_va(int level, const char* fmt, va_list ap) { ramlog_write(level, fmt, ap); }

}  // namespace

void ramlog_write(int level, const char* fmt, va_list ap) {
    char buf[k_line_max];
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    if (n < 0) {
        buf[0] = 0;  // a formatting error keeps what was written, as a cut line
        n = static_cast<int>(strlen(buf));
    }
    if (n >= k_line_max) n = k_line_max - 1;
    if (n > 0 && !t_walking) {
        ramlog_entry* e = make_entry(level, buf, n); // memory short: the line is dropped
        const uint64_t hash = text_hash(buf, static_cast<size_t>(n));
        pushed_out out;
        bool stored = false;
        if (e) {
            std::lock_guard<log_lock> hold(g_log.lock);
            stored = g_log.limit > 0 && store_locked(e, hash, &out);
        }
        if (!stored) recycle(e);
        for (int i = 0; i < out.n; i++) recycle(out.e[i]);
    }
    echo(level, buf);
}

#define FL_LOG_AT(level)   \
    va_list ap;            \
    va_start(ap, fmt);     \
    log_va(level, fmt, ap); \
    va_end(ap)

void log_error(const char* fmt, ...) { FL_LOG_AT(3); }
void log_info(const char* fmt, ...) { FL_LOG_AT(6); }
void log_debug(const char* fmt, ...) { FL_LOG_AT(7); }

void log_at_level(int level, const char* fmt, ...) {
    device_record* rec = core_record();
    if (!rec || !rec->log.write) return;
    va_list ap;
    va_start(ap, fmt);
    rec->log.write(level, fmt, ap);
    va_end(ap);
}

void log_hexdump(const char* title, const void* data, unsigned count) {
    if (title) log_debug("%s (%u)", title, count);
    const auto* p = static_cast<const unsigned char*>(data);
    unsigned n = count > 256 ? 256 : count;
    for (unsigned row = 0; row < n; row += 32) {
        char hex[32 * 3 + 1];
        char text[32 + 1];
        unsigned k = 0;
        for (; k < 32 && row + k < n; k++) {
            unsigned char b = p[row + k];
            snprintf(hex + k * 3, 4, "%02x ", b);
            text[k] = (b >= 0x20 && b <= 0x7e) ? static_cast<char>(b) : '.';
        }
        hex[k * 3] = 0;
        text[k] = 0;
        log_debug("%04x: %s'%s'", row, hex, text);
    }
}

int ramlog_init(device_record* record, int size) {
    // Month names of the log file follow the user's locale; only the time
    // category is taken, so number formatting and character classes stay "C"
    // for the rest of the program.
    setlocale(LC_TIME, "");
    std::lock_guard<log_lock> hold(g_log.lock);
    if (size != 0) g_log.limit = size;
    g_start_tick.store(plat_tick_ms(), std::memory_order_relaxed);
    if (record) {
        record->log.write = ramlog_write;
        record->log.iterate = nullptr;
        record->log.clear = nullptr;
    }
    if (g_log.limit <= 0) {
        free_all_locked();
        return 0;
    }
    if (record) {
        record->log.iterate = ramlog_iterate;
        record->log.clear = ramlog_clear_all;
    }
    return 0;
}

int ramlog_iterate(FILE* stream, ramlog_callback cb, int include_debug, int max_bytes) {
    std::lock_guard<log_lock> hold(g_log.lock);
    g_log.iterating = 1;
    t_walking = true;
    int seen = 0;  // text bytes of the entries walked so far, this one included
    for (size_t i = 0; i < g_log.count; i++) {
        ramlog_entry* e = g_log.at(i).e;
        e->next = i + 1 < g_log.count ? g_log.at(i + 1).e : nullptr;
        seen += e->length;
        int newer = g_log.total - seen;
        if (max_bytes > 0 && newer > max_bytes) continue;
        if (e->level == 7 && !include_debug) continue;
        if (cb(stream, e) != 0) break;
    }
    t_walking = false;
    g_log.iterating = 0;
    return 0;
}

void ramlog_clear_all() {
    std::lock_guard<log_lock> hold(g_log.lock);
    free_all_locked();
}

void ramlog_clear() {
    device_record* rec = core_record();
    if (rec && rec->log.clear) rec->log.clear();
}

int ramlog_dump_line(FILE* stream, const ramlog_entry* e) {
    struct tm tmv {};
    plat_local_time(static_cast<time_t>(e->time), &tmv);
    char when[64];
    if (strftime(when, sizeof when, "%b %d %H:%M:%S ", &tmv) == 0) when[0] = 0;
    fprintf(stream, "%s %s: %.*s%s", when, e->level_name, static_cast<int>(e->length), e->text,
            e->repeat == 0 ? "\n" : "");
    if (e->repeat == 1)
        fputs(" [repeated once]\n", stream);
    else if (e->repeat > 1)
        fprintf(stream, " [repeated %d times]\n", static_cast<int>(e->repeat));
    return 0;
}

void ramlog_write_file() {
    device_record* rec = core_record();
    if (!rec || !rec->log.iterate || !(rec->option_flags & CORE_OPT_WRITE_SYSLOG)) return;
    const char* path = status_file_path("syslog0.txt");
    if (!path) return;
    // Gathered in memory, then written whole by the platform (owner-only,
    // through a temporary file that is never a link, renamed over the old
    // file), so a crash never leaves a half-written log.
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    if (!f) return;
    rec->log.iterate(f, ramlog_dump_line, 1, k_file_max_bytes);
    int rc = fclose(f) == 0 ? plat_write_file_atomic(path, text, size) : FL_ERROR_NOT_ENOUGH_MEMORY;
    free(text);
    if (rc == 0) return;
    const char* why = rc == FL_ERROR_BAD_FILE_TYPE ? "it or its temporary file is not a regular file" : "file error";
    log_error("Cannot write %s: %s (error %d)", path, why, rc);
    // The log cannot carry its own failure: the line goes to stderr too.
    if (!log_console_echo) fprintf(stderr, "Cannot write %s: %s (error %d)\n", path, why, rc);
}
