// Mailbox records: event-loop records (flag IOS_MAILBOX_REC, type
// IOS_MAILBOX) that any thread posts messages to. The loop waits on the
// record's event, which is set while the mailbox holds messages, and calls the
// record's on_event on its own thread; on_event takes the messages in the
// order they were posted.
//
// The mailbox is made by ios_init and emptied and freed by ios_unregister
// (core/loop.h), which first tells the hook so that other holders of the
// record let go of it.
#pragma once
#include <cstddef>

struct ios_sock;

// A mailbox entry: a heap copy of one posted message.
struct ios_mail {
    ios_mail* next;
    size_t length;
    unsigned char bytes[];
};
// Posts a copy of data to a mailbox record from any thread: 1, or 0 when memory
// is short or the record is no mailbox.
int ios_mailbox_put(ios_sock* rec, const void* data, size_t len);
// The oldest entry (free it with ios_mail_free), or null; resets the event when
// the mailbox is or becomes empty.
ios_mail* ios_mailbox_take(ios_sock* rec);
void ios_mail_free(ios_mail* m);
// Called with a mailbox record being unregistered (the stack's ping handler
// lets go of it): core_hooks.mailbox_unregister (core/hooks.h).
extern void (*&ios_mailbox_unregister_hook)(ios_sock* rec);
