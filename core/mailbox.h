// Mailbox records: event-loop records (flag IOS_MAILBOX_REC, type
// IOS_MAILBOX) that any thread posts messages to. The loop waits on the
// record's event, which is set while the mailbox holds messages, and calls the
// record's on_event on its own thread; on_event takes the messages in the
// order they were posted.
//
// The mailbox is made by ios_init and emptied and freed by ios_unregister
// (core/loop.h), which first tells core_hooks.mailbox_unregister
// (core/hooks.h) so that other holders of the record (the stack's ping
// handler) let go of it.
#pragma once
#include "core/loop.h"

#include <cstddef>

// A mailbox entry: a heap copy of one posted message.
struct ios_mail {
    ios_list link; // in the mailbox's queue: posts go in at the head, takes come from the tail
    size_t length;
    unsigned char bytes[];
};
// Posts a copy of data to a mailbox record from any thread: IOS_OK, or IOS_ERR
// when memory is short or the record is no mailbox.
int ios_mailbox_put(ios_sock* rec, const void* data, size_t len);
// The oldest entry (free it with ios_mail_free), or null; resets the event when
// the mailbox is or becomes empty.
ios_mail* ios_mailbox_take(ios_sock* rec);
void ios_mail_free(ios_mail* m);
