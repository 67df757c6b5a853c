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
#include <mutex>

std::atomic<int> log_debug_level{0};
std::atomic<int> log_console_echo{0};

const char* const ramlog_level_names[8] = {"emerg", "alert", "crit", "error", "warn", "note", "info", "debug"};

namespace {

constexpr int k_line_max = 1024;
constexpr int k_file_max_bytes = 8192;

struct ramlog_state {
    ramlog_entry* oldest = nullptr;
    ramlog_entry* newest = nullptr;
    int total = 0;
    int limit = RAMLOG_DEFAULT_LIMIT;
    int iterating = 0;
};

std::mutex g_lock;
ramlog_state g_log;
std::atomic<uint64_t> g_start_tick{0};
// Set while this thread walks the log under g_lock: its own lines (from the
// callback) must not take the lock again.
thread_local bool t_walking = false;

void free_all_locked() {
    ramlog_entry* e = g_log.oldest;
    while (e) {
        ramlog_entry* next = e->next;
        free(e);
        e = next;
    }
    g_log.oldest = g_log.newest = nullptr;
    g_log.total = 0;
}

void store_locked(int level, const char* text, int len) {
    ramlog_entry* last = g_log.newest;
    if (last && last->length == len && memcmp(last->text, text, static_cast<size_t>(len)) == 0) {
        last->repeat++;
        return;
    }
    while (g_log.total >= g_log.limit && g_log.oldest) {
        ramlog_entry* old = g_log.oldest;
        g_log.oldest = old->next;
        if (!g_log.oldest) g_log.newest = nullptr;
        g_log.total -= old->length;
        free(old);
    }
    auto* e = static_cast<ramlog_entry*>(malloc(sizeof(ramlog_entry) + static_cast<size_t>(len) + 1));
    if (!e) return;  // memory short: the line is dropped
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
    if (g_log.newest)
        g_log.newest->next = e;
    else
        g_log.oldest = e;
    g_log.newest = e;
    g_log.total += len;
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
        std::lock_guard<std::mutex> hold(g_lock);
        if (g_log.limit > 0) store_locked(level, buf, n);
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
    std::lock_guard<std::mutex> hold(g_lock);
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
    std::lock_guard<std::mutex> hold(g_lock);
    g_log.iterating = 1;
    t_walking = true;
    int seen = 0;  // text bytes of the entries walked so far, this one included
    for (ramlog_entry* e = g_log.oldest; e; e = e->next) {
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
    std::lock_guard<std::mutex> hold(g_lock);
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
