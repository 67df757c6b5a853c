// What the tray's threads share: the flags the tray icon shows and the
// refresh request that makes it show them. Every field is touched by several
// threads, so each is atomic; a stale read only delays the next refresh.
#pragma once
#include <atomic>

struct tray_shared {
    std::atomic<bool> service_down{false};  // the last call found no service
    std::atomic<bool> service_denied{false};  // ... or one that does not serve this user
    std::atomic<bool> routes_stale{true};   // the next sync rebuilds every route
    std::atomic<bool> connected{false};     // a remote device connection is up
    std::atomic<bool> connecting{false};    // the link to Keystead is being made
    std::atomic<bool> web_port_taken{false};  // the console's port belongs to another program
    std::atomic<unsigned> web_port{11445};
    // Asks the window thread for a tooltip update; never blocks. May be null.
    void (*post_refresh)(void* ctx) = nullptr;
    void* refresh_ctx = nullptr;
};

inline void tray_post_refresh(tray_shared* s) {
    if (s->post_refresh) s->post_refresh(s->refresh_ctx);
}
