// Browser-session events on the server-link thread: what the browser's
// connect request, login and disconnect mean for the server link, and the
// status letters that the link's progress shows to the portal.
//
// The device connection's life: once the server accepts the account, the
// chosen device is activated (after checking that the account is still
// approved); the relay engine's report shows 'e' (connected), 'R' (retried)
// or a failure; a detach releases the relay driver ('s'), and the driver's
// end lets a still chosen device be activated again.
#pragma once
#include <cstddef>
#include <cstdint>

struct ks_zid_hook_table;

enum : int {
    BSS_REJECTED = 1,   // the server refused this client or is too old
    BSS_IDLE = 2,
    BSS_LINK_UP = 4,
    BSS_ACCEPTED = 5,
    BSS_DEACTIVATED = 6,
    BSS_ACTIVATING = 7,
    BSS_ACTIVATED = 8,
};

struct browser_session_state {
    int state;
    uint32_t session;
    char server[128];
    uint32_t account;
    uint32_t device;
    char token[129];
    size_t token_len;
    char account_name[64];
    char device_path[128];
    char device_name[128];
    int retries;
    uint32_t flags;  // bit 0: the parameters came without a browser session
};

// The handler of session events (server-link thread).
void browser_session_event(int code, const void* data, size_t len);
// The calling thread's record (tests).
browser_session_state* browser_session();
// How a link reset while a device was accepted pauses (2,000 ms) before the
// browser is detached; null: sleeping (tests count the pause instead).
void browser_session_pause_hook(void (*pause)(unsigned ms));

// Puts the web console into the program: the WSS thread starts with the
// server link (through the link's hooks, filled in here), session events reach browser_session_event, the web server
// closes at clean-up.
void webconsole_install(ks_zid_hook_table* hooks);
