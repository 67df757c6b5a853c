/*
 * Holds the process-wide hook table and its exit path: core_hooks starts as a copy of k_defaults,
 * core_hooks_reset puts those defaults back and clears the signal word, and core_exit releases
 * what the process holds before calling _exit.
 */
#include "core/hooks.h"

#include "core/signal_word.h"
#include "platform/named_event.h"
#include "platform/serial.h"

#include <cstdio>
#include <unistd.h>

namespace {

void default_raise_signal(int code) {
    // Codes outside 0..31 are dropped here rather than passed on to the signal word.
    if (code < 0 || code > 31) return;
    ios_raise_signal(code);
}

void default_nothing() {}
int default_status_line(int, int, int) { return 0; }
size_t default_web_write(const char* data, size_t len) { return fwrite(data, 1, len, stdout); }

// Entries follow the field order of core_hook_table, 17 in all: vlan gets {} so all five of its
// pointers are null.
constexpr core_hook_table k_defaults = {
    nullptr,         default_nothing,   default_status_line, default_raise_signal, default_nothing,
    default_nothing, default_web_write, nullptr,             nullptr,              nullptr,
    nullptr,         nullptr,           nullptr,             nullptr,              {},
    nullptr,         nullptr,
};

}  // namespace

core_hook_table core_hooks = k_defaults;

unsigned core_hooks_signals() { return ios_signal_word(); }

void core_hooks_reset() {
    core_hooks = k_defaults;
    ios_signal_reset();
}

void core_exit(int code) {
    // Called without a null check, so an installed table must leave random_release callable.
    core_hooks.random_release();
    plat_named_events_release();
    plat_links_release();
    fflush(nullptr);
    _exit(code);
}
