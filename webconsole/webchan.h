// The device agent's channel provider ("wsx" in the log): the server opens
// channels named "http" or "https" on module 0, and each becomes a TCP
// connection from the server-link thread to this program's own web server
// (127.0.0.1 and its port) or to 127.0.0.1:443, so a user of the server's
// portal sees this console through the server. 20 slots per server-link
// thread; every hook and socket callback runs on that thread.
//
// The service is offered only while the server's first reply sets the
// web-console feature bit (WEBCHAN_FEATURE) in its option byte.
//
// This side can also open a channel for a local socket it accepted
// (wsx_connect_ws); its slot stays parked, the socket unread, until the
// server acknowledges the channel.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/net.h"
#include "serverlink/modules.h"

constexpr uint8_t WEBCHAN_FEATURE = 0x10;
constexpr int WEBCHAN_SLOTS = 20;
constexpr uint16_t WEBCHAN_HTTPS_PORT = 443;

// Slot states.
enum : uint8_t {
    WEBCHAN_FREE = 0,
    WEBCHAN_CONNECTING = 1,
    WEBCHAN_OPEN = 2,
    WEBCHAN_PARKED = 5,
};

// The provider, in the link's slot order.
extern const ks_channel_provider webchan_provider;

// The state of slot i on the calling thread (tests).
uint8_t webchan_slot_state(int slot);

// Opens a channel from this side for an accepted local socket, named
// "[WS<name>]", on the calling server-link thread's device agent. The bytes
// already read from the socket are held and sent first once the server
// acknowledges; until then the socket is not read. Takes the socket (closed
// on failure). The slot, or KS_BAD_ARG (no free slot, no device agent, no
// memory, the open not sent) or KS_REFUSED (a name too long for a channel).
int wsx_connect_ws(plat_socket_t sock, const char* name, const uint8_t* data, size_t len);
