#include "core/hooks.h"

#include "core/ioloop.h"

#include <cstdio>

namespace {

void default_raise_signal(int code) {
    if (code < 0 || code > 31) return;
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

unsigned core_hooks_signals() { return ios_signal_word(); }

void core_hooks_reset() {
    core_hooks = k_defaults;
    ios_signal_reset();
}
