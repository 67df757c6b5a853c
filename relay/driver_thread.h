// The relay driver's thread: what the server link starts once a device is
// activated (serverlink/activation.h). It takes the link's current
// connection and the activation's texts from its start record, opens its own
// endpoint for messages to the server-link thread, builds its driver state
// from the configuration (virtual LAN gateway, mask and host address) and
// runs the driver loop on the server link until the driver ends.
//
// FL_RELAY_SILENCE (seconds) shortens the silence that ends a driver, for
// tests that wait for it.
#pragma once
struct ks_zid_hook_table;
struct zez_attach_hooks;

// Makes the relay engine the link's driver body, and fills the link's relay
// hooks: a lost link resets the activation, the link's end stops the driver
// and waits for it.
void relay_install(ks_zid_hook_table* hooks);
// The desktop host's attach hooks, given to every driver started after this
// call (a copy is kept). Call before the link starts.
void relay_set_attach_hooks(const zez_attach_hooks* hooks);
// The server link's heartbeat carries the running driver's user= and device=
// lines: the driver asks the link thread for one at once when they come and
// when they go.
void zez_heartbeat_request();
