/*
 * Keeps a per-thread table of slots, each joining a server channel to a TCP socket on the loopback
 * address, and offers them to the link through the provider table near the end. A channel the
 * server opens goes through wsx_ui_connect, which starts a nonblocking connect; the loop's
 * callback then sends the open reply. A channel opened from this side goes through wsx_connect_ws,
 * which parks the slot until wsx_ack opens it and sends the bytes it held. Once a slot is open,
 * socket data goes to the channel through webchan_forward and server data is written by
 * wsx_send_input; close_slot puts a slot back on the free list.
 */
#include "webconsole/webchan.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "core/log.h"
#include "core/sendq.h"
#include "core/sockets.h"
#include "core/strings.h"
#include "platform/errors.h"
#include "serverlink/conn.h"
#include "webconsole/web.h"
#include "webconsole/webchan_io.h"

namespace {

// Given to the link as the provider's first field.
constexpr uint32_t CHANNEL_TYPES[] = {2, 255};
constexpr int SERVICE_TYPE = 4;
// The value an accepted open reports back to the server.
constexpr int OPEN_VALUE = 20;
// wsx_send_input returns this when the slot is free or the write does not return IOS_OK; a slot
// number out of range gets KS_REFUSED instead.
constexpr int WRITE_FAILED = 15;
// A counted text's length byte counts itself and stays below 128.
constexpr size_t COUNTED_TEXT_MAX = 127;

// rec must stay at offset zero because of() casts the loop's ios_sock pointer straight back to the
// slot.
struct wsx_channel {
    ios_sock rec;  // first: the loop hands this record back
    ks_zid_module* module;
    // The slot's position in t_wsx.slots, set once by init_slot and used as the channel slot
    // number toward the link.
    int index;
    // One of the WEBCHAN_ states; FREE means the slot is on the free list or was never used, and
    // close_slot ignores it.
    uint8_t state;
    // snprintf cuts the request name to 7 characters plus the terminator; "https" fits.
    char service[8];
    uint16_t port;  // the local port a server's open reaches
    webchan_count written;
    webchan_count read;
    // What the local side sent before a channel opened here was
    // acknowledged (heap; null for channels the server opened).
    uint8_t* pending;
    size_t pending_len;
    // The next entry of the singly linked free list headed by t_wsx.free; it only has meaning
    // while the slot is FREE.
    wsx_channel* next_free;
};

struct webchan_state {
    wsx_channel slots[WEBCHAN_SLOTS];
    wsx_channel* free;
};
// thread_local gives each server-link thread its own slots and free list; zero-initialised, so
// every slot starts FREE with a null module.
thread_local webchan_state t_wsx = {};

// Checked on each query and each server open, so the service goes away as soon as the link's
// option byte loses the bit.
bool feature_on() { return (ks_link()->option_byte & WEBCHAN_FEATURE) != 0; }

// Turns a slot number from the server into its slot; e.g. -1 or 20 gives null.
wsx_channel* slot_at(int slot) { return slot >= 0 && slot < WEBCHAN_SLOTS ? &t_wsx.slots[slot] : nullptr; }

wsx_channel* of(ios_sock* rec) { return reinterpret_cast<wsx_channel*>(rec); }

// Resets the pointer and length as well, so a second call does nothing.
void drop_pending(wsx_channel* s) {
    delete[] s->pending;
    s->pending = nullptr;
    s->pending_len = 0;
}

// Unregisters the socket, drops the held bytes and pushes the slot onto the free list. The FREE
// check makes a repeat call a no-op; a second push would link the slot to itself. This matters
// because webchan_forward may end the channel and then the caller closes the slot again. Clearing
// IOS_PAUSED means the next channel in this slot does not start paused.
void close_slot(wsx_channel* s) {
    if (s->state == WEBCHAN_FREE) return;
    ios_unregister(&s->rec);
    drop_pending(s);
    s->state = WEBCHAN_FREE;
    s->rec.flags &= ~uint32_t(IOS_PAUSED);
    s->next_free = t_wsx.free;
    t_wsx.free = s;
}

int wsx_channel_event(ios_sock* rec, int error);
void wsx_channel_control(ios_sock* rec, int what);

// Zeroes the whole slot, which sets it FREE, clears next_free and leaves it with no held bytes,
// then binds its record to this file's callbacks. The socket is set to PLAT_INVALID_SOCKET rather
// than left at zero.
void init_slot(wsx_channel* s, ks_zid_module* m, int i) {
    memset(static_cast<void*>(s), 0, sizeof *s);
    ios_init(&s->rec, wsx_channel_event, wsx_channel_control, nullptr);
    s->rec.socket = PLAT_INVALID_SOCKET;
    s->module = m;
    s->index = i;
}

// On failure the error goes back in the open reply, and the slot is freed only when that reply was
// sent (the send returned 0). On success the slot becomes OPEN, the record switches to stream
// reading, and the reply carries OPEN_VALUE.
int connected(wsx_channel* s, int error) {
    if (error) {
        log_error("Cannot connect to ui @ 127.0.0.1:%u: err=%d", unsigned(s->port), error);
        if (ks_zid_send_open_reply(s->module, s->index, error, 0, 0) == 0) close_slot(s);
        return 0;
    }
    s->state = WEBCHAN_OPEN;
    ios_set_type(&s->rec, IOS_STREAM);
    ks_zid_send_open_reply(s->module, s->index, 0, OPEN_VALUE, 0);
    return 0;
}

// The loop's callback: a connect's result, or the local socket readable.
// Never reports the link lost: a console connection's trouble is its own.
int wsx_channel_event(ios_sock* rec, int error) {
    wsx_channel* s = of(rec);
    if (s->state == WEBCHAN_CONNECTING) return connected(s, error);
    // Parked and free slots ignore events; a parked socket is not read until wsx_ack.
    if (s->state != WEBCHAN_OPEN) return 0;
    // -1 means the channel is gone, possibly already closed through the link; close_slot copes
    // with being called twice.
    if (webchan_forward(s->module, s->index, rec, &s->read) < 0) close_slot(s);
    return 0;
}

// The local socket's send backlog becomes the channel's flow control.
void wsx_channel_control(ios_sock* rec, int what) {
    wsx_channel* s = of(rec);
    webchan_backlog(s->module, s->index, what);
}

// Runs when a link connection starts. It rebuilds the free list and reports the slot count.
// Walking down from 19 and pushing each slot leaves slot 0 at the head, so the first open gets
// slot 0.
int wsx_ui_init(ks_zid_module* m, uint8_t* count) {
    t_wsx.free = nullptr;
    for (int i = WEBCHAN_SLOTS - 1; i >= 0; i--) {
        wsx_channel* s = &t_wsx.slots[i];
        // A connection before this one may have left sockets registered.
        close_slot(s);
        // The order matters: close_slot still uses the old record, then init_slot wipes it,
        // including next_free, which the next two lines set again.
        init_slot(s, m, i);
        s->next_free = t_wsx.free;
        t_wsx.free = s;
    }
    *count = WEBCHAN_SLOTS;
    return 0;
}

// Closes every slot that is not FREE.
void wsx_ui_terminate(ks_zid_module*) {
    for (wsx_channel& s : t_wsx.slots) close_slot(&s);
}

// Reports flag 1 with empty name and value strings; each terminator is written only when its
// buffer has room.
int wsx_get_options(ks_zid_module*, uint32_t, int* flag, char* name, size_t name_size, char* value,
                    size_t value_size) {
    *flag = 1;
    if (name_size) name[0] = 0;
    if (value_size) value[0] = 0;
    return 0;
}

int wsx_unsupported(ks_zid_module*, int, int, int*, int*) { return KS_REFUSED; }

// Offers at most one service. Index 0 gives "http" and the type text "4" (from SERVICE_TYPE), and
// the other seven of the nine entries are null. Other indexes are refused, and so is every query
// while the feature is off; in that case the entries are left untouched.
int wsx_query_service(ks_zid_module*, int index, const char* out[9], int) {
    static const char type_text[] = {char('0' + SERVICE_TYPE), 0};
    if (!feature_on()) return KS_REFUSED;
    for (int i = 0; i < 9; i++) out[i] = nullptr;
    if (index != 0) return KS_REFUSED;
    out[0] = "http";
    out[1] = type_text;
    return 0;
}

// The local port a service name reaches; 0 for an unknown name.
uint16_t service_port(const char* name) {
    if (str_cmp(name, "https") == 0) return WEBCHAN_HTTPS_PORT;
    if (str_cmp(name, "http") != 0) return 0;
    // An http open follows the web server's current port and falls back to WEB_PORT when it
    // reports 0.
    unsigned port = web_server_port();
    return uint16_t(port ? port : WEB_PORT);
}

// Handles a channel the server opens. The free head is unlinked only after the connect has
// started, so an early return leaves the list as it was. A connect that finishes at once opens the
// slot and returns KS_OK. One that would block leaves the slot CONNECTING and returns KS_PENDING,
// and connected() sends the reply later. value_c gets OPEN_VALUE either way.
int wsx_ui_connect(ks_zid_module* m, const char* request, int* slot, int* value_c, int*) {
    if (!feature_on()) return KS_REFUSED;
    wsx_channel* s = t_wsx.free;
    if (!s) return KS_BAD_ARG;
    uint16_t port = service_port(request);
    if (!port) return KS_REFUSED;
    plat_socket_t fd = w32_socket(AF_INET, SOCK_STREAM, 0);
    // A socket failure comes back as the negated platform error.
    if (fd == PLAT_INVALID_SOCKET) return -plat_last_error();
    *slot = s->index;
    s->module = m;
    snprintf(s->service, sizeof s->service, "%s", request);
    s->port = port;
    s->written = s->read = {};
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int r = ios_connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // Only an immediate hard failure closes the socket here; a would-block result is a nonblocking
    // connect still in progress.
    if (r && !ios_would_block()) {
        int err = plat_last_error();
        log_error("Cannot connect to ui @ 127.0.0.1:%u: err=%d", unsigned(port), err);
        w32_closesocket(fd);
        return -err;
    }
    t_wsx.free = s->next_free;
    s->state = r ? WEBCHAN_CONNECTING : WEBCHAN_OPEN;
    ios_register(&s->rec, fd, r ? IOS_CONNECTING : IOS_STREAM);
    *value_c = OPEN_VALUE;
    return r ? KS_PENDING : KS_OK;
}

// The held bytes go first, in channel-sized pieces, before the socket is read.
void send_pending(wsx_channel* s) {
    ks_msgbuf b;
    // For example, 9000 held bytes go as 4096, 4096 and 808. A failed send stops the rest, and the
    // buffer is freed either way.
    for (size_t at = 0; at < s->pending_len; at += WEBCHAN_READ_MAX) {
        size_t n = s->pending_len - at < size_t(WEBCHAN_READ_MAX) ? s->pending_len - at : size_t(WEBCHAN_READ_MAX);
        memcpy(b.payload(), s->pending + at, n);
        if (ks_zid_send_channel_data(s->module, s->index, b.payload(), long(n))) break;
    }
    drop_pending(s);
}

// The server's answer to an open sent by wsx_connect_ws; negative slots are ignored. Only a PARKED
// slot may be acknowledged. A nonzero code frees the slot. Code 0 opens it and sends the held
// bytes on this thread before any read callback can run, so they keep their order ahead of later
// socket data.
int wsx_ack(ks_zid_module*, int slot, int code, ks_zid_module*) {
    log_debug("wsx: ack(%d): code=%d", slot, code);
    if (slot < 0) return 0;
    wsx_channel* s = slot_at(slot);
    if (!s) return KS_REFUSED;
    if (s->state != WEBCHAN_PARKED) {
        log_error("wsx: ack(%d): bad IOS State %d (code=%d)", slot, s->state, code);
        return KS_REFUSED;
    }
    if (code != 0) {
        log_error("wsx: failed remote connect (err: %d)", code);
        close_slot(s);
        return 0;
    }
    s->state = WEBCHAN_OPEN;
    ios_set_type(&s->rec, IOS_STREAM);
    send_pending(s);
    return 0;
}

// Flow control applies only to OPEN slots; webchan_flow sets or clears IOS_PAUSED.
int wsx_ui_control(ks_zid_module*, int slot, int value, ks_zid_module*) {
    wsx_channel* s = slot_at(slot);
    if (!s || s->state != WEBCHAN_OPEN) return KS_REFUSED;
    return webchan_flow(&s->rec, value);
}

int wsx_send_input(ks_zid_module*, int slot, const uint8_t* data, size_t len) {
    // Only a number outside the table is refused; a free slot has no socket,
    // so the write to it fails.
    wsx_channel* s = slot_at(slot);
    if (!s) return KS_REFUSED;
    if (s->state == WEBCHAN_FREE || ios_write(&s->rec, data, len) != IOS_OK) return WRITE_FAILED;
    // The counters grow only after ios_write returned IOS_OK.
    s->written.packets++;
    s->written.bytes += len;
    return 0;
}

void wsx_ui_close(ks_zid_module*, int slot) {
    // Harmless for a slot that is already free.
    if (wsx_channel* s = slot_at(slot)) close_slot(s);
}

}  // namespace

// The entries follow ks_channel_provider's field order; one hook is left null.
const ks_channel_provider webchan_provider = {
    CHANNEL_TYPES,     wsx_ui_init,  wsx_ui_terminate, wsx_get_options, wsx_unsupported, wsx_query_service,
    wsx_ui_connect,    wsx_ack,      wsx_ui_control,   wsx_send_input,  nullptr,         wsx_ui_close,
};

// Builds the counted name in text: text[1..] holds "[WS<name>]" and text[0] holds its length plus
// one. For example, name "x" gives n = 5 and text[0] = 6. Failures are checked in order: no free
// slot or no module (KS_BAD_ARG), a text of 127 or more characters (KS_REFUSED), no memory for the
// held copy, and a failed open send. Any failure frees the copy and closes the socket. On success
// the socket becomes nonblocking and is registered PARKED.
int wsx_connect_ws(plat_socket_t sock, const char* name, const uint8_t* data, size_t len) {
    log_debug("wsx: connect %d", int(sock));
    wsx_channel* s = t_wsx.free;
    uint8_t text[COUNTED_TEXT_MAX + 1];
    int n = snprintf(reinterpret_cast<char*>(text + 1), sizeof text - 1, "[WS%s]", name);
    // A null module means wsx_ui_init has not yet run on this thread.
    int result = !s || !s->module ? KS_BAD_ARG : n < 0 || size_t(n) >= COUNTED_TEXT_MAX ? KS_REFUSED : KS_OK;
    uint8_t* held = nullptr;
    if (result == KS_OK && len) {
        held = new (std::nothrow) uint8_t[len];
        if (held)
            memcpy(held, data, len);
        else
            result = KS_BAD_ARG;
    }
    text[0] = uint8_t(n + 1);
    if (result == KS_OK && ks_zid_open_channel(s->module, s->index, text, nullptr, 0, OPEN_VALUE, 0)) result = KS_BAD_ARG;
    if (result != KS_OK) {
        delete[] held;
        w32_closesocket(sock);
        return result;
    }
    unsigned long non_blocking = 1;
    w32_ioctlsocket(sock, PLAT_FIONBIO, &non_blocking);
    t_wsx.free = s->next_free;
    s->state = WEBCHAN_PARKED;
    snprintf(s->service, sizeof s->service, "[WS]");
    s->written = s->read = {};
    s->pending = held;
    // An empty start holds nothing, and pending stays null.
    s->pending_len = held ? len : 0;
    ios_register(&s->rec, sock, IOS_PARKED);
    return s->index;
}

uint8_t webchan_slot_state(int slot) {
    wsx_channel* s = slot_at(slot);
    // Out-of-range numbers read as FREE.
    return s ? s->state : uint8_t(WEBCHAN_FREE);
}
