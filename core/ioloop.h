// The I/O event loop: one single-threaded readiness loop per thread.
//
// The loop's pieces, one header each:
//   core/loop.h         records, the wait and the dispatch (ios_poll), ticks,
//                       lingering closes, the core's own run loop
//   core/sendq.h        writes, output queues and the transmit rate limit
//   core/mailbox.h      records that other threads post messages to
//   core/signal_word.h  the process-wide signal word and its wake event
//   core/sockets.h      the logged socket layer, and sockets set up for the loop
//                       (ios_connect, ios_listen, ios_would_block)
// This header includes them all.
#pragma once
#include "core/loop.h"
#include "core/mailbox.h"
#include "core/sendq.h"
#include "core/signal_word.h"
#include "core/sockets.h"

// Callers of this header take the standard locks from it.
#include <mutex>
