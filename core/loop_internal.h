// What the event loop's files share among themselves; callers include
// core/ioloop.h instead.
#pragma once
#include <cstdint>
#include <vector>

struct ios_sock;

// The records the loop looks at again before its next wait (core/loop_watch.cpp):
// records whose wanted readiness the loop's own calls changed, and records
// that wait for no reading, whose owner may enable it at any time.
void ios_watch(ios_sock* rec);
void ios_unwatch(ios_sock* rec);
std::vector<ios_sock*>& ios_watch_list();

// Mailbox of a record with IOS_MAILBOX_REC (core/mailbox.cpp).
void ios_mailbox_open(ios_sock* rec);
void ios_mailbox_close(ios_sock* rec);

// Send-side state the wait depends on (core/sendq.cpp): whether the queue's
// head may go out now, and a throttle timer that fired `fired` times.
bool ios_fits_budget(const ios_sock* rec);
void ios_throttle_tick(ios_sock* rec, uint32_t fired);
