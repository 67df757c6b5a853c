#include "core/log.h"

#include "core/device.h"
#include "core/port.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/files.h"

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <malloc.h>
#include <mutex>
#include <thread>
#include <utility>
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
    bool try_lock() {
        return !held_.load(std::memory_order_relaxed) && !held_.exchange(true, std::memory_order_acquire);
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
// has a cache line of its own: writers waiting for a drain keep reading it,
// and would otherwise take from the drain, store by store, the line it
// writes.
struct alignas(64) ramlog_state {
    log_lock lock;
    alignas(64) uint64_t newest_hash = 0; // of the newest line, when count > 0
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
    ~spare_block() {
        free(e);
        e = nullptr;
    }
};
thread_local spare_block t_spare;

constexpr int k_stage_lines = 256;
constexpr int k_stage_drain = 64; // a drain is tried from here on, and made when full
// Tried every few lines only: each try reads the log's lock, which other
// writers' drains keep taking and letting go.
constexpr int k_drain_every = 16;
constexpr int k_pool_blocks = 64; // spent blocks a stage keeps for its writer

// One batch of staged lines, with the time each was staged. The hash and
// length are kept here too, so that a drain on another CPU stores a line
// without reading its entry (a cache miss per line).
struct line_batch {
    int n = 0;
    ramlog_entry* e[k_stage_lines];
    uint64_t hash[k_stage_lines];
    int64_t stamp[k_stage_lines];
    uint16_t length[k_stage_lines];
};

// Blocks let go of, kept to be used again.
struct block_pool {
    int n = 0;
    ramlog_entry* e[k_pool_blocks];
};

// Each writer gathers its lines here, under a lock of its own that only a
// drain shares, and moves them to the log a batch at a time: the log's lock
// and lines are then touched once a batch rather than once a line. A drain
// merges the writers' lines by the time they were staged.
struct alignas(64) line_stage {
    log_lock lock;
    bool listed = false;
    bool gone = false; // the thread has ended: its lines go straight to the log
    line_batch batches[2];
    line_batch* staged = &batches[0];
    // Blocks the drain let go of this stage's lines (folded, or pushed out
    // by them), handed back for its next lines so that a steady stream
    // passes blocks on without the allocator.
    block_pool spare;
    // Used by a drain only, under the log's lock.
    line_batch* draining = &batches[1];
    block_pool returned;
    line_stage* next = nullptr;
};
thread_local line_stage t_stage;
line_stage* g_stages = nullptr; // under g_log.lock

// Moves the ending thread's lines to the log and takes its stage off the list.
struct stage_guard {
    ~stage_guard();
};
thread_local stage_guard t_stage_guard;

// Blocks let go by a write: the largest is kept for this thread's next line,
// so that in a steady stream lines pass their blocks on without the
// allocator, whose locks the threads would otherwise share.
void recycle(ramlog_entry* spent) {
    if (!spent) return;
    ramlog_entry*& spare = t_spare.e;
    if (!spare) {
        spare = spent;
    } else if (spent->block_size > spare->block_size) {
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
    if (e && e->block_size >= size) {
        t_spare.e = nullptr;
    } else {
        e = static_cast<ramlog_entry*>(malloc(size));
        if (!e) return nullptr;
        e->block_size = static_cast<uint32_t>(malloc_usable_size(e));
    }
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

// Stores e (of `length` text bytes), or folds it into the newest line. False
// when folded (e is the caller's to recycle); false too when the ring cannot
// grow.
bool store_locked(ramlog_entry* e, uint64_t hash, size_t length, pushed_out* out) {
    if (g_log.count && g_log.newest_hash == hash) {
        line_slot& last = g_log.at(g_log.count - 1);
        if (last.length == length && memcmp(last.e->text, e->text, length) == 0) {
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
    g_log.at(g_log.count++) = line_slot{e, length};
    g_log.newest_hash = hash;
    g_log.total += static_cast<int>(length);
    return true;
}

void give_back(line_stage* s, ramlog_entry* spent) {
    if (!s || s->returned.n == k_pool_blocks)
        recycle(spent);
    else
        s->returned.e[s->returned.n++] = spent;
}

// Stores the line of stage s (null: of no stage), handing back the blocks
// it lets go.
void store_or_recycle_locked(line_stage* s, ramlog_entry* e, uint64_t hash, size_t length) {
    pushed_out out;
    if (g_log.limit <= 0 || !store_locked(e, hash, length, &out)) give_back(s, e);
    for (int i = 0; i < out.n; i++) give_back(s, out.e[i]);
}

// Hands a drain's spent blocks to the stage's writer.
void hand_back(line_stage* s) {
    while (s->returned.n && s->spare.n < k_pool_blocks) s->spare.e[s->spare.n++] = s->returned.e[--s->returned.n];
}

// Where a drain is in one stage's batch. The drain's picks compare these,
// side by side in one array, instead of walking the stages' records.
struct merge_cursor {
    const int64_t* stamp;
    int taken;
    int n;
    line_stage* s;
};
merge_cursor* g_cursors = nullptr; // under g_log.lock; never freed, like the ring
size_t g_cursor_room = 0;

// One cursor per stage with lines; false when memory runs short.
bool make_cursors_locked(size_t* count) {
    size_t n = 0;
    for (line_stage* s = g_stages; s; s = s->next) n += s->draining->n > 0;
    if (n > g_cursor_room) {
        auto* more = static_cast<merge_cursor*>(realloc(g_cursors, 2 * n * sizeof(merge_cursor)));
        if (!more) return false;
        g_cursors = more;
        g_cursor_room = 2 * n;
    }
    n = 0;
    for (line_stage* s = g_stages; s; s = s->next)
        if (s->draining->n > 0) g_cursors[n++] = merge_cursor{s->draining->stamp, 0, s->draining->n, s};
    *count = n;
    return true;
}

// Stores the drained batches' lines by the time they were staged; with no
// memory for the cursors, stage by stage.
void merge_locked() {
    size_t live = 0;
    if (!make_cursors_locked(&live)) {
        for (line_stage* s = g_stages; s; s = s->next)
            for (int c = 0; c < s->draining->n; c++)
                store_or_recycle_locked(s, s->draining->e[c], s->draining->hash[c], s->draining->length[c]);
        return;
    }
    while (live > 0) {
        size_t pick = 0;
        for (size_t i = 1; i < live; i++)
            if (g_cursors[i].stamp[g_cursors[i].taken] < g_cursors[pick].stamp[g_cursors[pick].taken]) pick = i;
        merge_cursor& m = g_cursors[pick];
        const line_batch& b = *m.s->draining;
        const int c = m.taken++;
        store_or_recycle_locked(m.s, b.e[c], b.hash[c], b.length[c]);
        if (m.taken == m.n) g_cursors[pick] = g_cursors[--live];
    }
}

// Moves every staged line to the log, oldest first. The batches are taken
// with all stages held at once, so that a line staged after the drain began
// is newer than every line it takes.
void drain_locked() {
    for (line_stage* s = g_stages; s; s = s->next) s->lock.lock();
    for (line_stage* s = g_stages; s; s = s->next) {
        std::swap(s->staged, s->draining);
        s->staged->n = 0;
        hand_back(s);
        s->lock.unlock();
    }
    merge_locked();
}

stage_guard::~stage_guard() {
    std::lock_guard<log_lock> hold(g_log.lock);
    drain_locked();
    for (line_stage** p = &g_stages; *p; p = &(*p)->next) {
        if (*p == &t_stage) {
            *p = t_stage.next;
            break;
        }
    }
    t_stage.lock.lock();
    hand_back(&t_stage);
    t_stage.lock.unlock();
    while (t_stage.returned.n) free(t_stage.returned.e[--t_stage.returned.n]);
    while (t_stage.spare.n) free(t_stage.spare.e[--t_stage.spare.n]);
    t_stage.gone = true;
}

// Stages e; a full stage drains every stage into the log.
void stage_line(ramlog_entry* e, uint64_t hash, uint16_t length) {
    line_stage& s = t_stage;
    if (s.gone) {
        std::lock_guard<log_lock> hold(g_log.lock);
        store_or_recycle_locked(nullptr, e, hash, length);
        return;
    }
    if (!s.listed) {
        (void)&t_stage_guard; // its end takes the stage off the list
        std::lock_guard<log_lock> hold(g_log.lock);
        s.next = g_stages;
        g_stages = &s;
        s.listed = true;
    }
    s.lock.lock();
    line_batch& b = *s.staged;
    const int i = b.n++;
    b.e[i] = e;
    b.hash[i] = hash;
    b.length[i] = length;
    b.stamp[i] = std::chrono::steady_clock::now().time_since_epoch().count();
    const int staged = b.n;
    if (!t_spare.e && s.spare.n) {
        // A block pushed out of the log long ago is cold: fetched now, it
        // is at hand when the next line is made.
        t_spare.e = s.spare.e[--s.spare.n];
        __builtin_prefetch(t_spare.e, 1);
    }
    s.lock.unlock();
    // Another writer's drain under way takes these lines too: a full stage
    // waits for it, one filling up carries on.
    if (staged == k_stage_lines) {
        std::lock_guard<log_lock> hold(g_log.lock);
        drain_locked();
    } else if (staged >= k_stage_drain && staged % k_drain_every == 0 && g_log.lock.try_lock()) {
        drain_locked();
        g_log.lock.unlock();
    }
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
    buf[0] = 0;
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    if (n < 0) {
        // A formatting error keeps what was written, as a cut line.
        buf[k_line_max - 1] = 0;
        n = static_cast<int>(strlen(buf));
    }
    if (n >= k_line_max) n = k_line_max - 1;
    if (n > 0 && !t_walking) {
        ramlog_entry* e = make_entry(level, buf, n); // memory short: the line is dropped
        if (e) stage_line(e, text_hash(buf, static_cast<size_t>(n)), static_cast<uint16_t>(n));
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
    drain_locked();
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
    drain_locked();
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
    drain_locked();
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

int ramlog_limit() {
    std::lock_guard<log_lock> hold(g_log.lock);
    return g_log.limit;
}
