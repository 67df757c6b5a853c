#include "tapcord/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {
std::atomic<bool> g_debug{false};
}

void tapcord_log_set_debug(bool on) {
    if (on) g_debug = true;
}

void tapcord_log(bool debug, const char* module, int line, const char* op, const char* fmt, ...) {
    if (debug && !g_debug) return;
    // One write per line, so lines of the signal thread and the main thread
    // never interleave.
    char text[1024];
    int n = std::snprintf(text, sizeof text, "tapcord %s: %13s:%4d (%-12s) ", debug ? "dbg" : "err", module, line,
                          op);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof text) {
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(text + n, sizeof text - static_cast<size_t>(n), fmt, ap);
        va_end(ap);
    }
    std::fputs(text, stderr);
}
