// Interim log: echoes to stderr only. Replaced by the bounded RAM log.
#include "core/log.h"

int log_debug_level = 0;
int log_console_echo = 0;

void ramlog_write(int level, const char* fmt, va_list ap) {
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt, ap);
    if (log_console_echo && (level < 6 || (level == 6 && log_debug_level >= 1) || log_debug_level >= 2))
        fprintf(stderr, "%s\n", buf);
}

#define FL_LOG_AT(level)            \
    va_list ap;                     \
    va_start(ap, fmt);              \
    ramlog_write(level, fmt, ap);   \
    va_end(ap)

void log_error(const char* fmt, ...) { FL_LOG_AT(3); }
void log_info(const char* fmt, ...) { FL_LOG_AT(6); }
void log_debug(const char* fmt, ...) { FL_LOG_AT(7); }
void log_at_level(int level, const char* fmt, ...) { FL_LOG_AT(level); }
