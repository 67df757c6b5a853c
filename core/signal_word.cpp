#include "core/signal_word.h"

#include <atomic>
#include <mutex>

namespace {

std::atomic<uint32_t> g_word{0};
// Orders the wake event's updates, so that the last one matches the word.
std::mutex g_wake_lock;
thread_local bool t_mute = false;

plat_handle wake_event() {
    static const plat_handle ev = plat_event_create(true, false);
    return ev;
}

// Brings the wake event in line with the word after every change of it.
void sync_wake() {
    plat_handle ev = wake_event();
    if (ev < 0) return;
    std::lock_guard<std::mutex> hold(g_wake_lock);
    if (g_word.load() & IOS_SIG_DEFAULT_MASK) plat_event_set(ev);
    else plat_event_reset(ev);
}

} // namespace

void ios_raise_signal(int code) {
    if (t_mute) return;
    ios_signal_set(code);
}

void ios_set_signal_mute(bool mute) { t_mute = mute; }

void ios_signal_set(int code) {
    if (code == 2) code = 15;
    const uint32_t bit = uint32_t{1} << (static_cast<unsigned>(code) % 32u);
    uint32_t w = g_word.load();
    // Frozen once terminate is set; otherwise no raise from any thread is lost.
    while (!(w & IOS_SIG_TERMINATE) && !g_word.compare_exchange_weak(w, w | bit)) {}
    sync_wake();
}

uint32_t ios_signal_pending(uint32_t mask) { return g_word.load() & (mask ? mask : IOS_SIG_DEFAULT_MASK); }

void ios_signal_clear(uint32_t bits) {
    uint32_t w = g_word.load();
    while (!(w & IOS_SIG_TERMINATE) && !g_word.compare_exchange_weak(w, w & ~bits)) {}
    sync_wake();
}

uint32_t ios_signal_word() { return g_word.load(); }

void ios_signal_reset() {
    g_word.store(0);
    sync_wake();
}

plat_handle ios_signal_wake_event() { return wake_event(); }
