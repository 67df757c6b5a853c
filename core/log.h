// The program's log front-end and the RAM log behind it.
//
// Every module logs through log_error/info/debug into one bounded in-memory
// log (the RAM log): the newest lines up to a byte limit (text bytes only,
// 51,200 unless the start options say otherwise), identical consecutive lines
// folded into one entry with a repeat count. Lines are formatted into 1024
// bytes (longer ones keep their first 1023). The log can echo to stderr and is
// written to "syslog0.txt" in the status folder at clean-up.
//
// Levels: 0 emerg, 1 alert, 2 crit, 3 error, 4 warn, 5 note, 6 info, 7 debug.
// Thread safety: any thread may log at any time. Lines that the thread walking
// the log (ramlog_iterate) writes from inside its callback are echoed only;
// other threads wait for the walk to end and are stored.
#pragma once
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

struct device_record;

// Process-wide, read by every thread without a lock: the debug level (0..100)
// and the console echo (0 or 100). Detail traces compare log_debug_level with
// fixed thresholds.
extern std::atomic<int> log_debug_level;
extern std::atomic<int> log_console_echo;

void log_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_debug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Through the installed device record's write slot; nothing when none.
void log_at_level(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Debug lines "%s (%u)" and rows of 32 bytes "%04x: <hex> '<printable>'",
// at most 256 bytes.
void log_hexdump(const char* title, const void* data, unsigned count);

// One stored line. Header and text live in one heap block.
struct ramlog_entry {
    ramlog_entry* next;      // the next newer entry
    int64_t time;            // seconds since 1970 (UTC)
    uint32_t repeat;         // further identical lines folded into it
    uint16_t length;         // 1..1023
    uint8_t level;           // level & 7
    const char* level_name;
    uint32_t thread_id;
    uint32_t block_size;     // bytes of its heap block, for reuse by a later line
    char* text;              // NUL-terminated, right behind the header
};

using ramlog_callback = int (*)(FILE* stream, const ramlog_entry* entry);

constexpr int RAMLOG_DEFAULT_LIMIT = 51200;
extern const char* const ramlog_level_names[8];

// Format and store one line (the write slot of the device record's log_ops).
void ramlog_write(int level, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
// A non-zero size becomes the limit (0 keeps 51,200; below zero: no RAM log,
// lines are only echoed). Takes the start tick of the echo's time stamps and
// installs write, iterate and clear into the record. Returns 0.
int ramlog_init(device_record* record, int size);
// Walk oldest to newest. With max_bytes > 0 only entries whose newer entries'
// texts add up to at most max_bytes are passed; level-7 entries are passed
// only with include_debug (they still count). A non-zero callback result ends
// the walk. Returns 0.
int ramlog_iterate(FILE* stream, ramlog_callback cb, int include_debug, int max_bytes);
void ramlog_clear_all();
// The byte limit of the stored texts (below 1: no RAM log).
int ramlog_limit();
// The record's clear slot, when set.
void ramlog_clear();
// Write "syslog0.txt" in the status folder (newest 8192 bytes, debug lines
// included) when a record is installed, its iterate slot is set and its option
// flags have bit 0. The file is the owner's only (0600); when it cannot be
// written the reason is logged and written to stderr.
void ramlog_write_file();
// One line of "syslog0.txt": "%b %d %H:%M:%S  <level>: <text>" plus the
// repeat note. Always 0.
int ramlog_dump_line(FILE* stream, const ramlog_entry* entry);
