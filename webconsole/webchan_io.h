// Channel plumbing shared by the providers that carry a local TCP socket
// over a server channel: the socket's bytes go to the channel in pieces of
// at most WEBCHAN_READ_MAX bytes.
#pragma once
#include <cstdint>

#include "core/loop.h"

struct ks_zid_module;

constexpr int WEBCHAN_READ_MAX = 4096;

// Channel flow control values from the server, and the result for others.
enum : int { WEBCHAN_FLOW_PAUSE = 0, WEBCHAN_FLOW_RESUME = 1, WEBCHAN_BAD_FLOW = 12 };

// Traffic of one direction of a channel.
struct webchan_count {
    uint64_t packets;
    uint64_t bytes;
};

// Reads what the socket holds (at most WEBCHAN_READ_MAX bytes in all) and
// sends it on the module's channel slot; at the end of the stream or on a
// read error the channel is ended after them (which calls the provider's
// close). The byte count sent (counted into *count), or -1 once the channel
// is gone: ended here, or the send failed; the caller then closes its slot
// (again: closing must be harmless twice).
long webchan_forward(ks_zid_module* m, int slot, ios_sock* rec, webchan_count* count);

// Applies the server's flow control to a stream record: 0, or
// WEBCHAN_BAD_FLOW for a value other than pause and resume.
int webchan_flow(ios_sock* rec, int value);
// Passes a record's send backlog (the loop's ios_control: 0 started, 1
// drained) to the server as the channel's flow control.
void webchan_backlog(ks_zid_module* m, int slot, int what);
