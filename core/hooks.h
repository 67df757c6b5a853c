// The one place where the program installs what the device core reaches above
// itself (the server link, the web server, the user-mode stack, ...). A lower
// library never calls a higher one: the program fills these in at start-up,
// before core_main. Every hook has a default that does the sound minimum
// (null where the caller does it), so the core runs on its own
// (fernlock-core, unit tests).
#pragma once
#include "platform/net.h"

#include <cstddef>
#include <cstdint>

struct ios_sock;

// Remote networks of a relay: a stack alias for a single address and a route.
// add_alias, del_alias and the routes are the relay engine's and the route
// list's (core/host.h: vlan_remote_add).
struct host_vlan_hooks {
    int (*is_alias)(uint32_t address);
    int (*add_alias)(uint32_t address);
    int (*del_alias)(uint32_t address);
    int (*route_add)(uint32_t address, uint32_t netmask);
    int (*route_delete)(uint32_t address, uint32_t netmask);
};

struct core_hook_table {
    // The run operation's body (the server link's protocol loop); returns at
    // termination. Null: the thread's event loop (core/loop.h) with a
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
    // Attach a socket to the calling thread's event loop / detach it. Null:
    // the core's own loop (ios_attach_socket, ios_detach_record).
    void* (*ios_attach)(int socket, void (*cb)(void* user, int socket), void* user);
    void (*ios_detach)(void* record);
    // The server link's record reported the link lost in an event-loop pass:
    // disconnect; non-zero when it should be logged.
    int (*link_lost)();
    // A mailbox record is being unregistered: let go of it
    // (the stack's ping handler).
    void (*mailbox_unregister)(ios_sock* rec);
    // The address a redirected socket's client asked for (client 0) or the
    // client's own (1): 0, or -1 when unknown (the stack).
    int (*redirect)(plat_socket_t s, int client, sockaddr_in* out);
    // The device agent's name prefix for '#' names.
    const char* (*name_prefix)();
    // A browser-session event for the server-link thread
    // (the browser session).
    void (*browser_session_event)(int code, const void* data, size_t len);
    // Remote networks of a relay.
    host_vlan_hooks vlan;
    // A reboot request the host takes over: non-zero when it did. Null: the
    // core's reboot operation. No program of ours sets it: none restarts the
    // device other than through that operation.
    int (*reboot_request)(int seconds);
    // The connection sign ('+' up) of the link's status line, -1 when the
    // line does not parse (the server link). Null: no link.
    int (*status_line_sign)();
};

extern core_hook_table core_hooks;

// The event loop's signal word, where the default raise_signal puts its codes.
unsigned core_hooks_signals();
// Back to the defaults and an empty signal word (tests).
void core_hooks_reset();

// Flushes stdio, releases the random-bytes provider, the named events the
// process owns (a running relay driver's) and the links it made to its
// serial port (applications would find a name that leads nowhere), and ends
// the process with _exit, so no static destructor runs while other threads
// still work.
[[noreturn]] void core_exit(int code);
