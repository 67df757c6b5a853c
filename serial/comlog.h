// The session's trace file ("comlog.txt"): every line starts with the local
// time of day, "HH:MM:SS.mmm ". A log without a file writes nothing.
//
// A peer can make the trace write a line per message, so the file is capped
// like the program's other logs: once it passes COMLOG_MAX_BYTES it starts
// again empty with a line saying so, and keeps the recent past.
#pragma once
#include <cstdio>
#include <mutex>
#include <string>

constexpr long COMLOG_MAX_BYTES = 256 * 1024;

struct comlog {
    FILE* file = nullptr;
    std::string path;
    bool line_start = true;
    std::mutex lock;
};

// Opens (truncates) path; false when it cannot be created.
bool comlog_open(comlog* log, const std::string& path);
void comlog_close(comlog* log);
void comlog_printf(comlog* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The system's text for an error number ("Unknown error." for one it does not know).
const char* comlog_error_text(int code);
// The message, then " ERROR: <system text> (<number>)" for the thread's last error.
void comlog_error(comlog* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
