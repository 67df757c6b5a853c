// The relay driver's own server connection on the server link: a connection
// of kind 'S' made from the thread's current-connection record, logged in by
// the link's session with the device's identity; once authorised it sends the
// session request, and from the session's opening on every message is a
// relay frame for the dispatcher. This is the one file of relay/ that knows
// the server link's connection and session layers.
#pragma once
#include "relay/driver.h"

extern const zez_link_ops zez_server_link;

// The agent of the driver's server and data-tunnel connections: the product's
// name, no device information, every read, write and reboot refused (4).
struct ks_agent_ops;
extern const ks_agent_ops zez_agent_table;

// The session request's payload for the activation; 0 when a text is too
// long for its length byte (then nothing is sent).
size_t zez_session_request(const zez_activation& a, uint8_t* out, size_t cap);
