// Tunnel records under keys split from fixed key material, and the tunnel's
// and probes' frames from the site. Input: a selector byte (bits 0-1 the
// flags, bit 2 the format, bits 3-5 the frame fed to the driver), then the
// bytes. The records are opened as the driver opens what the site sends;
// the same bytes go to the setup-reply reader and to the driver as a frame.
#include <cstring>
#include <vector>

#include "crypto/tls.h"
#include "relay/dispatch.h"
#include "relay/probe.h"
#include "relay/tunnel.h"
#include "relay/zez_state.h"
#include "serverlink/records.h"

namespace {

int sink(void*, const uint8_t*, size_t) { return 0; }

void open_records(const tunnel_setup_record& s, int format, const uint8_t* data, size_t size) {
    tunnel_keys k;
    if (tunnel_keys_derive(s, format, &k) != 0) return;
    aes_ctx cipher{};
    if (format == TUNNEL_FORMAT_LINK) {
        tunnel_keys_apply_link(k, &cipher, true);
        std::vector<uint8_t> body(data, data + size);
        if (!body.empty()) ks_zid_pxp_open(&cipher, body.data(), body.size() & ~size_t(15));
        return;
    }
    static const tls_callbacks callbacks = {sink, nullptr, nullptr};
    tls_context* ctx = tls_record_new(&callbacks);
    tunnel_keys_apply_tls(k, ctx, &cipher, true);
    // One record: its header, and the body its header names, zero-filled
    // where the input is short.
    if (size >= 5) {
        std::vector<uint8_t> header(data, data + 5);
        std::vector<uint8_t> body(data + 5, data + size);
        body.resize(size_t(header[3]) << 8 | header[4]);
        uint8_t* p = body.data();
        tls_open_app_data(ctx, header.data(), &p);
    }
    tls_context_free(ctx);
}

void to_driver(uint8_t which, const uint8_t* data, size_t size) {
    static zez_state* z = [] {
        auto* s = new zez_state;
        s->status_dir = "/nonexistent";
        s->relays.version = 4;
        s->tx.link = {sink, nullptr};
        return s;
    }();
    static const uint8_t types[8][2] = {{ZEZ_T_PROBE, PROBE_ECHO}, {ZEZ_T_PROBE, PROBE_START}, {ZEZ_T_PROBE, PROBE_PUMP},
                                        {ZEZ_T_TUNNEL, TUNNEL_SETUP}, {ZEZ_T_TUNNEL, TUNNEL_KEYS},
                                        {ZEZ_T_TUNNEL, TUNNEL_KEEPALIVE}, {ZEZ_T_TUNNEL_READY, TUNNEL_OPERATIONAL},
                                        {ZEZ_T_EXTENDED, ZEZ_T_PROBE}};
    zez_frame f;
    f.type = types[which][0];
    f.op = f.type == ZEZ_T_PROBE || f.type == ZEZ_T_TUNNEL_READY ? types[which][1] : 0;
    f.ext = f.type == ZEZ_T_PROBE ? 0 : types[which][1];
    f.length = uint16_t(size > 0xffff ? 0xffff : size);
    if (z->relays.token == 0) {
        z->relays.token = 0x20000;
        z->tunnel.link_level = 4;
    }
    if (which == 3 && !z->tunnel.setup) tunnel_begin(z);
    zez_dispatch(z, f, data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t sel = data[0];
    data++;
    size--;
    tunnel_setup_record s;
    s.flags = sel & 3;
    s.key_len = TUNNEL_KEY_MAX;
    memset(s.key, 0x5a, sizeof s.key);
    open_records(s, (sel & 4) ? TUNNEL_FORMAT_TLS12 : TUNNEL_FORMAT_LINK, data, size);
    if (tunnel_setup_reply(&s, data, size)) {
        uint8_t out[512];
        tunnel_connected_message(s, out, sizeof out);
    }
    to_driver((sel >> 3) & 7, data, size);
    return 0;
}
