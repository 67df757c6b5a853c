/*
 * Writes the session trace. Each entry is written under the log's mutex. A time stamp goes only
 * before a line that starts fresh, and an error entry adds the system's wording and number, taken
 * from a fixed table. With no file open, every write returns at once, so comlog_open must succeed
 * before entries land. After each complete line the file size is checked. Once it passes the cap,
 * the file is reopened at its kept path and starts with a notice line, so the trace holds only the
 * recent past.
 */
#include "serial/comlog.h"

#include <cstdarg>
#include <cstring>
#include <ctime>

#include "platform/errors.h"
#include "platform/files.h"

namespace {

// The system's wording for the errors a session meets.
struct error_row {
    int code;
    const char* text;
};
constexpr error_row error_texts[] = {
    {FL_ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {FL_ERROR_ACCESS_DENIED, "Access is denied."},
    {FL_ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {FL_ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {FL_ERROR_NO_MORE_ITEMS, "No more data is available."},
    {FL_ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
    {1168, "Element not found."},
    {FL_RPC_S_SERVER_UNAVAILABLE, "The RPC server is unavailable."},
    {WSAECONNRESET, "An existing connection was forcibly closed by the remote host."},
    {WSAETIMEDOUT, "A connection attempt failed because the connected party did not properly respond."},
    {WSAECONNREFUSED, "No connection could be made because the target machine actively refused it."},
    {WSAENETUNREACH, "A socket operation was attempted to an unreachable network."},
    {WSAHOST_NOT_FOUND, "No such host is known."},
};

// The caller holds log->lock. line_start is set from whether the format string ends in '\n', not
// from the formatted output. So a format of "%s" whose argument ends the line leaves the next
// write continuing without a time stamp.
void write_locked(comlog* log, const char* format, va_list ap) {
    if (log->line_start) {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        tm t{};
        localtime_r(&ts.tv_sec, &t);
        // Milliseconds come from the nanoseconds: a tv_nsec of 123456789 divided by 1000000 gives
        // 123, printed as ".123".
        std::fprintf(log->file, "%02d:%02d:%02d.%03d ", t.tm_hour, t.tm_min, t.tm_sec,
                     static_cast<int>(ts.tv_nsec / 1000000));
    }
    std::vfprintf(log->file, format, ap);
    size_t n = std::strlen(format);
    log->line_start = n > 0 && format[n - 1] == '\n';
}

}  // namespace

// Linear search of the table; a code not listed gives "Unknown error.".
const char* comlog_error_text(int code) {
    for (auto& r : error_texts)
        if (r.code == code) return r.text;
    return "Unknown error.";
}

// The path is kept so that write_entry can reopen the same file when the size cap is passed.
bool comlog_open(comlog* log, const std::string& path) {
    std::lock_guard<std::mutex> g(log->lock);
    log->path = path;
    log->line_start = true;
    // Through the program's file facility: 0600, never through a link.
    return plat_open_log_file(path.c_str(), &log->file) == 0;
}

void comlog_close(comlog* log) {
    std::lock_guard<std::mutex> g(log->lock);
    if (log->file) std::fclose(log->file);
    log->file = nullptr;
}

namespace {

// The message; with error_code >= 0 followed by the error's text and number.
void write_entry(comlog* log, int error_code, const char* format, va_list ap) {
    // A null log or a closed file turns every entry into a no-op.
    if (!log) return;
    std::lock_guard<std::mutex> g(log->lock);
    if (!log->file) return;
    write_locked(log, format, ap);
    // comlog_printf passes -1, meaning no error suffix; the suffix always ends the line, so the
    // next entry gets a time stamp.
    if (error_code >= 0) {
        std::fprintf(log->file, " ERROR: %s (%u)\n", comlog_error_text(error_code), static_cast<unsigned>(error_code));
        log->line_start = true;
    }
    // Roll-over happens only at a line boundary, so a partial line never spills into the new file.
    // With the 256 KiB cap, ftell at 262145 bytes after a finished line triggers the reopen.
    if (!log->line_start || std::ftell(log->file) <= COMLOG_MAX_BYTES) return;
    std::fclose(log->file);
    if (plat_open_log_file(log->path.c_str(), &log->file) != 0) return;
    std::fprintf(log->file, "[comlog.txt passed %ld bytes: earlier lines dropped]\n", COMLOG_MAX_BYTES);
}

}  // namespace

void comlog_printf(comlog* log, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    write_entry(log, -1, format, ap);
    va_end(ap);
}

void comlog_error(comlog* log, const char* format, ...) {
    // The last error is read before anything else runs here, so later calls in this function
    // cannot change it.
    int code = plat_last_error();
    va_list ap;
    va_start(ap, format);
    write_entry(log, code, format, ap);
    va_end(ap);
}
