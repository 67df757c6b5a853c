#include "core/hooks.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace {

std::atomic<unsigned> g_signals{0};
std::mutex g_signal_lock;
std::condition_variable g_signal_cv;

constexpr int k_terminate = 15;

void default_raise_signal(int code) {
    if (code < 0 || code > 31) return;
    {
        std::lock_guard<std::mutex> hold(g_signal_lock);
        g_signals.fetch_or(1u << code);
    }
    g_signal_cv.notify_all();
}

int default_run() {
    std::unique_lock<std::mutex> hold(g_signal_lock);
    g_signal_cv.wait(hold, [] { return (g_signals.load() & (1u << k_terminate)) != 0; });
    return 0;
}

void default_nothing() {}
int default_status_line(int, int, int) { return 0; }
size_t default_web_write(const char* data, size_t len) { return fwrite(data, 1, len, stdout); }
void* default_attach(int, void (*)(void*, int), void*) { return nullptr; }
void default_detach(void*) {}

constexpr core_hook_table k_defaults = {
    default_run,     default_nothing,   default_status_line, default_raise_signal, default_nothing,
    default_nothing, default_web_write, default_attach,      default_detach,
};

}  // namespace

core_hook_table core_hooks = k_defaults;

unsigned core_hooks_signals() { return g_signals.load(); }

void core_hooks_reset() {
    core_hooks = k_defaults;
    std::lock_guard<std::mutex> hold(g_signal_lock);
    g_signals.store(0);
}
