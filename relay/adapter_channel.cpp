// Channels of CODESYS relays: the adapter between a bound channel's socket
// and the site.
#include <new>
#include <vector>

#include "core/sendq.h"
#include "relay/adapters.h"
#include "relay/datapath.h"

namespace {

int channel_output(void* ctx, uint8_t kind, const uint8_t* data, size_t len) {
    return zez_send_device_data(static_cast<zez_channel*>(ctx), kind, data, len);
}

// Closes the channel when the adapter could not write to its client.
void close_if_lost(zez_state* z, zez_channel* ch) {
    if (ch->codesys && ch->codesys->client_lost) channel_close(z, ch, true);
}

}  // namespace

int zez_send_device_data(zez_channel* ch, uint8_t kind, const uint8_t* data, size_t len) {
    if (kind == CODESYS_RAW) return ios_write(&ch->ios, data, len) == IOS_OK ? 0 : -1;
    std::vector<uint8_t> payload(1 + len);
    wire_writer w(payload.data(), payload.size());
    w.u8(kind);
    w.bytes(data, len);
    return zez_send_frame(&ch->drv->tx, ZEZ_T_DATA, 0, ch->id, payload.data(), w.pos);
}

void codesys_attach(zez_channel* ch) {
    if (ch->relay->sub_protocol != RELAY_SUB_CODESYS || ch->codesys) return;
    auto* s = new (std::nothrow) codesys_state;
    if (s && codesys_init(s, ch->relay->verbose(), {channel_output, ch})) {
        ch->codesys = s;
        return;
    }
    delete s;  // the channel goes on without its adapter
}

void codesys_detach(zez_channel* ch) {
    if (!ch->codesys) return;
    codesys_free(ch->codesys);
    delete ch->codesys;
    ch->codesys = nullptr;
}

int codesys_channel_in(zez_state* z, zez_channel* ch, const uint8_t* data, size_t len) {
    int r = codesys_from_client(ch->codesys, data, len);
    close_if_lost(z, ch);
    return r;
}

void codesys_channel_out(zez_state* z, zez_channel* ch, const uint8_t* data, size_t len) {
    codesys_from_device(ch->codesys, data, len);
    close_if_lost(z, ch);
}
