/*
 * Moves data between a local stream socket and a server channel. webchan_forward drains the socket
 * into one message and ends the channel on end of stream or a read error. webchan_flow turns the
 * server's pause or resume into the record's IOS_PAUSED flag. webchan_backlog reports the socket's
 * send backlog to the server as pause or resume.
 */
#include "webconsole/webchan_io.h"

#include "core/sockets.h"
#include "platform/errors.h"
#include "serverlink/modules.h"
#include "serverlink/wire.h"

long webchan_forward(ks_zid_module* m, int slot, ios_sock* rec, webchan_count* count) {
    ks_msgbuf b;
    uint8_t* data = b.payload();
    long got = 0;
    bool ended = false;
    // Reads until 4096 bytes are gathered or the socket would block; e.g. reads of 3000 and then
    // 1096 bytes fill the buffer and stop without ending the stream.
    while (got < WEBCHAN_READ_MAX) {
        int n = w32_recv(rec->socket, data + got, int(WEBCHAN_READ_MAX - got), 0);
        if (n > 0) {
            got += n;
            continue;
        }
        // Would block: what was read goes now; anything else ends the stream
        // once the bytes before it are delivered.
        ended = n == 0 || !ios_would_block();
        break;
    }
    if (got > 0) {
        count->packets++;
        count->bytes += uint64_t(got);
        if (ks_zid_send_channel_data(m, slot, data, got)) return -1;
    }
    if (!ended) return got;
    // A zero-length send ends the channel after any data that came before it; its result is not
    // needed because -1 follows regardless.
    ks_zid_send_channel_data(m, slot, data, 0);
    return -1;
}

int webchan_flow(ios_sock* rec, int value) {
    if (value != WEBCHAN_FLOW_PAUSE && value != WEBCHAN_FLOW_RESUME) return WEBCHAN_BAD_FLOW;
    if (value == WEBCHAN_FLOW_PAUSE)
        rec->flags |= IOS_PAUSED;
    else
        rec->flags &= ~uint32_t(IOS_PAUSED);
    ios_set_type(rec, IOS_STREAM);
    return 0;
}

void webchan_backlog(ks_zid_module* m, int slot, int what) {
    ks_zid_send_control(m, slot, what ? WEBCHAN_FLOW_RESUME : WEBCHAN_FLOW_PAUSE);
}
