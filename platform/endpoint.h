// In-process message endpoints (the stand-in for mailslots).
//
// An endpoint is a queue of whole messages with a name; any thread of this
// process may post to it by name, only its creator reads. Nothing outside the
// process can reach it: there is no file, socket or shared memory behind it.
// The endpoint's handle is waitable (platform/wait.h) and is signalled while
// the queue holds messages (brought up to date when its owner comes back from
// plat_endpoint_wait_new or plat_endpoint_read_wait, during which the owner
// waits on nothing else). A post never blocks: when the queue is full (by
// count or bytes) it fails at once.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/wait.h"

// Limits of one endpoint's queue; a post beyond them fails with 8 (not enough
// memory), the reader is too slow or gone.
constexpr size_t PLAT_ENDPOINT_MAX_QUEUED = 65536;
constexpr size_t PLAT_ENDPOINT_MAX_BYTES = 64u << 20;

// Creates the endpoint `name` for messages of at most max_message bytes.
// Fails (PLAT_INVALID_HANDLE) with 183 when the name is taken.
plat_handle plat_endpoint_create(const char* name, size_t max_message);
// Drops the queued messages and frees the name.
void plat_endpoint_close(plat_handle ep);

// Appends a copy of one message. Returns len, or -1 with 2 (no such endpoint),
// 87 (longer than the endpoint's maximum) or 8 (queue full).
int64_t plat_endpoint_post(const char* name, const void* data, size_t len);
// The same for a message given in two parts (a header and a body), which are
// joined without a copy of their own. Returns the joined length.
struct plat_endpoint_part {
    const void* data;
    size_t len;
};
int64_t plat_endpoint_post_parts(const char* name, plat_endpoint_part head, plat_endpoint_part body);

// Takes the oldest message that `accept` approves (all, when accept is null);
// the others stay queued in their order. Copies at most size bytes and returns
// the message's full length; -1 when none is approved (10035).
using plat_endpoint_filter = bool (*)(const void* msg, size_t len, void* ctx);
int64_t plat_endpoint_read(plat_handle ep, void* buf, size_t size, plat_endpoint_filter accept, void* ctx);

// As plat_endpoint_read, waiting up to timeout_ms (negative: no limit) for an
// approved message: its full length, -2 on time-out, -1 on error (closed).
// Messages it passed over do not wake it again, only new posts do.
int64_t plat_endpoint_read_wait(plat_handle ep, void* buf, size_t size, plat_endpoint_filter accept, void* ctx,
                                int64_t timeout_ms);

// Number of messages ever posted to the endpoint. Waits until that number
// exceeds *seen or timeout_ms passes (negative: no limit), then stores the
// number in *seen. 0 when something new arrived, 1 on time-out, -1 on error.
// With it a reader that left unwanted messages queued can sleep until new ones.
uint64_t plat_endpoint_posted(plat_handle ep);
// By the owner about to wait on the handle: busy-waits a few microseconds
// (less after spins that caught nothing, never on a single CPU) for a post.
// True when the queue holds a message; until the next plat_endpoint_read the
// handle may then not show it.
bool plat_endpoint_spin(plat_handle ep);
int plat_endpoint_wait_new(plat_handle ep, uint64_t* seen, int64_t timeout_ms);
size_t plat_endpoint_queued(plat_handle ep);
