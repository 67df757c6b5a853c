// The relay driver's loop: one thread per activation that carries the
// site's relays. It waits on its event loop (the server connection, the
// channels, the redirect listener, the stack glue's consumer events and its
// stop event) for at most the time to its next 5-second tick, handles what is
// ready, and ticks: no frame for 60 s or a lost transport ends it, and
// channels still waiting for their redirected connection are swept.
//
// The server connection is reached through a table of operations: the one on
// the server link (relay/link_adapter.cpp), or a test's.
//
// The data tunnel's offer and switch and the probes live in relay/tunnel.h
// and relay/probe.h.
//
// The browser session's commands (relay/ui_command.h) arrive on the thread's
// IPC endpoint, which the loop's wait drains with everything else.
#pragma once
#include <cstdint>

#include "relay/zez_state.h"

struct zez_link_ops {
    // Starts connecting: 0, or non-zero when no attempt could start.
    int (*connect)(zez_state* z);
    // The session's tick while the relay session is not yet open; non-zero ends.
    int (*tick)(zez_state* z, int seconds);
    void (*close)(zez_state* z);
};

constexpr uint64_t ZEZ_TICK_MS = 5000;

// Why the last pass ended the loop (0: go on).
enum : int { ZEZ_GO_ON = 0, ZEZ_STOP = 1 };

// Sets the driver up: status files deleted, consumer records and the stop
// record registered, connecting. 0, or -1.
int zez_driver_begin(zez_state* z, const zez_link_ops* link, plat_handle stop_event);
// One pass of the loop.
int zez_driver_pass(zez_state* z, const zez_link_ops* link);
// The tick; ZEZ_STOP when it ends the driver.
int zez_driver_tick(zez_state* z, const zez_link_ops* link);
// Ordered shutdown: reports, relays out of the LAN, channels closed, link closed.
void zez_driver_end(zez_state* z, const zez_link_ops* link);
// Everything of a driver's life: begin, passes until one ends it, end.
int zez_driver_main(zez_state* z, const zez_link_ops* link, plat_handle stop_event);

// The server's answer to the session request (state 4): 0 opens it, any
// other status is reported with the answer's texts and ends the driver
// (terminate reason 1, as a refused relay list).
void zez_session_answer(zez_state* z, uint8_t status, const uint8_t* payload = nullptr, size_t len = 0);
// The driver's server connection is authorised (state 4): logged with the
// connection's number and the server's name.
void zez_connected(zez_state* z, const char* server);
// The relay list is complete: relays into the LAN, report 0, state 5.
void zez_list_complete(zez_state* z);
// Tells the site the PC's address in the virtual LAN (configuration item 2)
// as type 10 op 1; nothing is sent when the item holds no IPv4 address.
// The send's result, or 0.
int zez_send_local_address(zez_state* z);
