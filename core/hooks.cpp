#include "core/hooks.h"

#include "core/ioloop.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace {

std::atomic<unsigned> g_signals{0};
std::mutex g_signal_lock;
std::condition_variable g_signal_cv;


void default_raise_signal(int code) {
    if (code < 0 || code > 31) return;
    {
        std::lock_guard<std::mutex> hold(g_signal_lock);
        g_signals.fetch_or(1u << code);
    }
    g_signal_cv.notify_all();
    ios_raise_signal(code);
}

// The core thread's event loop, with the server link's 10-second tick.
int default_run() { return ios_run_until_terminate(10000); }

void default_nothing() {}
int default_status_line(int, int, int) { return 0; }
size_t default_web_write(const char* data, size_t len) { return fwrite(data, 1, len, stdout); }

constexpr core_hook_table k_defaults = {
    default_run,     default_nothing,   default_status_line, default_raise_signal, default_nothing,
    default_nothing, default_web_write, ios_attach_socket,   ios_detach_record,
};

}  // namespace

core_hook_table core_hooks = k_defaults;

unsigned core_hooks_signals() { return g_signals.load(); }

void core_hooks_reset() {
    core_hooks = k_defaults;
    std::lock_guard<std::mutex> hold(g_signal_lock);
    g_signals.store(0);
}
