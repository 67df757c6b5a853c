// The session's trace file ("comlog.txt"): every line starts with the local
// time of day, "HH:MM:SS.mmm ". A log without a file writes nothing.
#pragma once
#include <cstdio>
#include <mutex>
#include <string>

struct comlog {
    FILE* file = nullptr;
    bool line_start = true;
    std::mutex lock;
};

// Opens (truncates) path; false when it cannot be created.
bool comlog_open(comlog* log, const std::string& path);
void comlog_close(comlog* log);
void comlog_printf(comlog* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The message, then " ERROR: <system text> (<number>)" for the thread's last error.
void comlog_error(comlog* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
