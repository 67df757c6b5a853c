// Hooks through which the device core reaches subsystems built on top of it
// (the server link, the web server, the event loop's signal word, ...). A
// lower library never calls a higher one: the program fills these in at
// start-up, before core_main. Every hook has a default that does the sound
// minimum, so the core runs on its own (fernlock-core, unit tests).
#pragma once
#include <cstddef>

struct core_hook_table {
    // The run operation's body (the server link's protocol loop); returns at
    // termination. Default: the thread's event loop (core/ioloop.h) with a
    // 10-second tick, until the terminate signal (15) is raised.
    int (*run)();
    // Close the local web server at clean-up. Default: nothing.
    void (*web_server_shutdown)();
    // Put characters into the link's status line; (-1, 0, 0) resets it.
    // Default: nothing.
    int (*status_line_put_chars)(int position, int sign, int letter);
    // Raise an event-loop signal (15 terminate, 24..27 the core's signals 1..4).
    // Default: the event loop's signal word (core/signal_word.h).
    void (*raise_signal)(int code);
    // Remove the server-certificate lock. Default: nothing (without a server
    // link no lock is ever stored).
    void (*cert_lock_clear)();
    // Release the random-bytes provider before the process ends. Default: nothing.
    void (*random_release)();
    // Write escaped HTML into the current web response of the calling thread
    // (what "standard output" means to the page code). Default: stdout.
    size_t (*web_write)(const char* data, size_t len);
    // Attach a socket to the calling thread's event loop / detach it.
    void* (*ios_attach)(int socket, void (*cb)(void* user, int socket), void* user);
    void (*ios_detach)(void* record);
};

extern core_hook_table core_hooks;

// The event loop's signal word, where the default raise_signal puts its codes.
unsigned core_hooks_signals();
// Back to the defaults and an empty signal word (tests).
void core_hooks_reset();
