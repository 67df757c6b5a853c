/*
 * Lets any thread post messages to a loop record, which the record's own thread takes in the order
 * they were posted. Each post copies its bytes into one heap entry and links it at the head of the
 * queue under the box's lock, and a take unlinks from the tail. The record's event is set on every
 * post and reset by a take that leaves the queue empty, both under the same lock, so a post that
 * lands between a take and its reset still leaves the event set. Open makes the box and event;
 * close tells the unregister hook, frees unread entries, the box and the event.
 */
#include "core/mailbox.h"

#include "core/hooks.h"
#include "core/loop.h"
#include "core/loop_internal.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

struct ios_mailbox {
    ios_lazy_lock lock;
    ios_list queue;
};

namespace {

ios_mailbox* box_of(ios_sock* rec) { return (rec->flags & IOS_MAILBOX_REC) ? rec->mailbox : nullptr; }

// The oldest entry, unlinked; the caller holds the lock.
ios_mail* pop_locked(ios_mailbox* box) {
    // Posts go in at the head, so the tail (queue.prev) is the oldest entry.
    if (ios_list_empty(&box->queue)) return nullptr;
    ios_list* oldest = box->queue.prev;
    ios_list_remove_poison(oldest);
    return reinterpret_cast<ios_mail*>(reinterpret_cast<char*>(oldest) - offsetof(ios_mail, link));
}

} // namespace

int ios_mailbox_put(ios_sock* rec, const void* data, size_t len) {
    ios_mailbox* box = box_of(rec);
    if (!box) return IOS_ERR;
    // Header and bytes share one allocation; the copy is made before the lock is taken, so the
    // lock guards only the link.
    auto* m = static_cast<ios_mail*>(std::malloc(sizeof(ios_mail) + len));
    if (!m) return IOS_ERR;
    m->length = len;
    if (len) std::memcpy(m->bytes, data, len);
    std::lock_guard<ios_lazy_lock> hold(box->lock);
    ios_list_insert_head(&box->queue, &m->link);
    plat_event_set(rec->mailbox_event);
    return IOS_OK;
}

ios_mail* ios_mailbox_take(ios_sock* rec) {
    ios_mailbox* box = box_of(rec);
    if (!box) return nullptr;
    std::lock_guard<ios_lazy_lock> hold(box->lock);
    ios_mail* m = pop_locked(box);
    // Reset under the lock only when nothing is left, so a post made after this pop keeps the
    // event set.
    if (ios_list_empty(&box->queue)) plat_event_reset(rec->mailbox_event);
    return m;
}

void ios_mail_free(ios_mail* m) { std::free(m); }

void ios_mailbox_open(ios_sock* rec) {
    // If this allocation fails, mailbox stays null and box_of yields null, so put returns IOS_ERR
    // and take returns null.
    rec->mailbox = new (std::nothrow) ios_mailbox;
    if (rec->mailbox) ios_list_init(&rec->mailbox->queue);
    rec->mailbox_event = plat_event_create(true, false);
}

void ios_mailbox_close(ios_sock* rec) {
    // The hook runs first, so other holders let go of the record before its box is freed.
    if (core_hooks.mailbox_unregister) core_hooks.mailbox_unregister(rec);
    if (ios_mailbox* box = rec->mailbox) {
        {
            std::lock_guard<ios_lazy_lock> hold(box->lock);
            while (ios_mail* m = pop_locked(box)) std::free(m);
        }
        delete box;
        rec->mailbox = nullptr;
    }
    plat_handle_close(rec->mailbox_event);
    rec->mailbox_event = PLAT_INVALID_HANDLE;
}
