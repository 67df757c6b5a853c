// The data tunnel's connection through the server link's layers (one per
// driver thread), and how the driver's message handler hands it the
// messages of that connection.
#pragma once
#include <cstdint>

#include "relay/tunnel.h"

struct ks_conn;

extern const tunnel_conn_ops tunnel_server_link;

// Whether c is this thread's tunnel connection.
bool tunnel_link_owns(const ks_conn* c);
// A message of the authorised tunnel connection: a relay frame.
int tunnel_link_message(uint8_t* hdr, uint8_t* payload);
