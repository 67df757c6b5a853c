// The program's log front-end. Every module logs through log_error/info/debug
// into one bounded in-memory log (the RAM log), which can echo to stderr and is
// written to "syslog0.txt" at clean-up. Lines are formatted into 1024 bytes.
#pragma once
#include <cstdarg>
#include <cstdio>

// Process-wide, read without a lock: the debug level (0..100) and the console
// echo (0 or 100). Detail traces compare log_debug_level with fixed thresholds.
extern int log_debug_level;
extern int log_console_echo;

void log_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_debug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Through the installed device record's write slot; nothing when none.
void log_at_level(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

void ramlog_write(int level, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
