/*
 * Thin POSIX wrappers: a monotonic millisecond tick, the kernel thread id cached per thread, a
 * sleep and a localtime that tolerates failure.
 */
#include "platform/clock.h"

#include <ctime>
#include <cerrno>
#include <unistd.h>
#include <sys/syscall.h>

uint64_t plat_tick_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint32_t plat_thread_id() {
    static thread_local uint32_t id = static_cast<uint32_t>(syscall(SYS_gettid));
    return id;
}

void plat_sleep_ms(unsigned ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the remaining time back into ts, so an interrupted sleep resumes for only
    // what is left.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

void plat_local_time(time_t t, struct tm* out) {
    if (!localtime_r(&t, out)) *out = tm{};
}

uint32_t plat_process_id() { return static_cast<uint32_t>(getpid()); }
