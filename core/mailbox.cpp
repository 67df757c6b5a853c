#include "core/mailbox.h"

#include "core/hooks.h"
#include "core/loop.h"
#include "core/loop_internal.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

struct ios_mailbox {
    std::mutex lock;
    ios_mail* head = nullptr;
    ios_mail* tail = nullptr;
};

void (*&ios_mailbox_unregister_hook)(ios_sock* rec) = core_hooks.mailbox_unregister;

namespace {

ios_mailbox* box_of(ios_sock* rec) { return (rec->flags & IOS_MAILBOX_REC) ? rec->mailbox : nullptr; }

// The oldest entry, unlinked; the caller holds the lock.
ios_mail* pop_locked(ios_mailbox* box) {
    ios_mail* m = box->head;
    if (m) {
        box->head = m->next;
        if (!box->head) box->tail = nullptr;
    }
    return m;
}

} // namespace

int ios_mailbox_put(ios_sock* rec, const void* data, size_t len) {
    ios_mailbox* box = box_of(rec);
    if (!box) return 0;
    auto* m = static_cast<ios_mail*>(std::malloc(sizeof(ios_mail) + len));
    if (!m) return 0;
    m->next = nullptr;
    m->length = len;
    if (len) std::memcpy(m->bytes, data, len);
    std::lock_guard<std::mutex> hold(box->lock);
    if (box->tail) box->tail->next = m;
    else box->head = m;
    box->tail = m;
    plat_event_set(rec->mailbox_event);
    return 1;
}

ios_mail* ios_mailbox_take(ios_sock* rec) {
    ios_mailbox* box = box_of(rec);
    if (!box) return nullptr;
    std::lock_guard<std::mutex> hold(box->lock);
    ios_mail* m = pop_locked(box);
    if (!box->head) plat_event_reset(rec->mailbox_event);
    return m;
}

void ios_mail_free(ios_mail* m) { std::free(m); }

void ios_mailbox_open(ios_sock* rec) {
    rec->mailbox = new (std::nothrow) ios_mailbox;
    rec->mailbox_event = plat_event_create(true, false);
}

void ios_mailbox_close(ios_sock* rec) {
    if (ios_mailbox_unregister_hook) ios_mailbox_unregister_hook(rec);
    if (ios_mailbox* box = rec->mailbox) {
        {
            std::lock_guard<std::mutex> hold(box->lock);
            while (ios_mail* m = pop_locked(box)) std::free(m);
        }
        delete box;
        rec->mailbox = nullptr;
    }
    plat_handle_close(rec->mailbox_event);
    rec->mailbox_event = PLAT_INVALID_HANDLE;
}
