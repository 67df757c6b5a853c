// The data tunnel's life in the driver: offer, reply, connection, keys, the
// switch of transports, and keep-alives.
#include "relay/tunnel.h"

#include <cstdio>
#include <new>
#include <string>

#include "core/log.h"
#include "relay/probe.h"
#include "relay/zez_state.h"

namespace {

// The setup reply's op value that means the tunnel was not refused.
constexpr uint8_t SETUP_REFUSED_NONE = 0;

std::string status_path(const zez_state* z, const char* name) { return z->status_dir + "/" + name; }


// A type-22 frame on the driver's connection.
int send_sub(zez_state* z, uint8_t sub, uint8_t op, const uint8_t* payload, size_t len) {
    // Tunnel subcommands travel on the driver's connection as ZEZ_T_TUNNEL frames, with the
    // subcommand in ext.
    zez_frame f;
    f.type = ZEZ_T_TUNNEL;
    f.op = op;
    f.ext = sub;
    f.length = uint16_t(len);
    return zez_send_link(&z->tx, f, payload);
}

// A whole message on the tunnel connection, as it is (no extended type).
int send_on_tunnel(zez_state* z, uint8_t type, uint8_t op, uint8_t sub, const uint8_t* payload, size_t len) {
    // Returns 1 without sending when the tunnel connection is absent or not open, or when the
    // payload exceeds 512 bytes.
    if (!z->tunnel.conn || !z->tunnel.open) return 1;
    uint8_t msg[ZEZ_HDR + 512];
    if (len > sizeof msg - ZEZ_HDR) return 1;
    zez_frame f;
    f.type = type;
    f.op = op;
    f.ext = sub;
    f.length = uint16_t(len);
    zez_frame_encode(f, msg);
    std::copy(payload, payload + len, msg + ZEZ_HDR);
    return z->tunnel.conn->send(z, msg, ZEZ_HDR + len);
}

// Transport callback whose ctx is the zez_state. It fails with 1 until the tunnel connection is
// open.
int tunnel_transport(void* ctx, const uint8_t* msg, size_t len) {
    auto* z = static_cast<zez_state*>(ctx);
    return z->tunnel.conn && z->tunnel.open ? z->tunnel.conn->send(z, msg, len) : 1;
}

void close_connection(zez_state* z) {
    tunnel_state& t = z->tunnel;
    // The connection is closed only if it was opened; open is cleared either way.
    if (t.open && t.conn) t.conn->close(z);
    t.open = false;
}

// Back to the driver's connection before the switch: files of a tunnel
// being set up go, and a latency probe follows.
void fall_back(zez_state* z) {
    std::remove(status_path(z, "has_datatunnel").c_str());
    std::remove(status_path(z, "bwtest").c_str());
    z->tunnel.setup.reset();
    latency_probe(z);
}

// Logs the code, closes the tunnel connection, drops the setup record, and falls back to a latency
// probe.
void setup_failed(zez_state* z, int code) {
    log_error("Data tunnel setup failed: %d", code);
    close_connection(z);
    z->tunnel.setup.reset();
    latency_probe(z);
}

void on_setup_reply(zez_state* z, const zez_frame& f, const uint8_t* p) {
    tunnel_state& t = z->tunnel;
    // Any nonzero op is a refusal. refused stays set, so later tunnel_begin calls go straight to
    // the probe.
    if (f.op != SETUP_REFUSED_NONE) {
        log_info("Keystead does not support data tunnels");
        t.refused = true;
        t.setup.reset();
        latency_probe(z);
        return;
    }
    log_info("Start data tunnel");
    // A reply with no setup pending, too short, or rejected by tunnel_setup_reply ends the
    // attempt.
    if (!t.setup || f.length < TUNNEL_REPLY_MIN || !tunnel_setup_reply(t.setup.get(), p, f.length)) return fall_back(z);
    if (!t.conn || t.conn->open(z) != 0) return setup_failed(z, TUNNEL_FAIL_SEND);
    // open marks a successful open call; send_on_tunnel and tunnel_transport both require it.
    t.open = true;
}

const char* cipher_bits(const tunnel_keys& k) { return k.aes_class == 3 ? "256" : "128"; }

// Key installation (22/1): the tunnel is keyed and told it is ready.
void tunnel_connect(zez_state* z, const zez_frame& f) {
    tunnel_state& t = z->tunnel;
    // Keys are accepted only after the setup reply has been answered.
    if (!t.setup || !t.setup->answered) return;
    // A nonzero op is a failure code from the far side, logged through setup_failed.
    if (f.op != 0) return setup_failed(z, f.op);
    tunnel_keys k;
    if (tunnel_keys_derive(*t.setup, tunnel_record_format(*t.setup), &k) != 0) return setup_failed(z, TUNNEL_FAIL_SEND);
    if (k.format == TUNNEL_FORMAT_LINK)
        log_info("Data Tunnel cipher: TLS1.0 AES%s/SHA", cipher_bits(k));
    else
        log_info("Data Tunnel cipher: TLS1.2 AES%s/SHA%s", cipher_bits(k), k.mac_len == 32 ? "256" : "");
    // install is an optional hook; when it is absent, setup fails.
    if (!t.conn->install || t.conn->install(z, k) != 0) return setup_failed(z, TUNNEL_FAIL_SEND);
    const zez_transport tunnel = {tunnel_transport, z};
    zez_frame ready;
    ready.type = ZEZ_T_TUNNEL_READY;
    ready.op = TUNNEL_READY;
    // READY goes through the tunnel itself, before z->tx.tunnel is stored.
    if (zez_send_ext(tunnel, ready, nullptr) != 0) return setup_failed(z, TUNNEL_FAIL_SEND);
    // The tunnel transport is stored, but tx.on_tunnel stays false until the operational frame
    // arrives.
    z->tx.tunnel = tunnel;
    // Reading pauses here and on_operational resumes it.
    if (t.conn->pause_reading) t.conn->pause_reading(z, true);
    t.setup.reset();
    latency_probe(z);
}

void on_operational(zez_state* z, const zez_frame& f) {
    tunnel_state& t = z->tunnel;
    // Ignored unless the tunnel is open and its transport was installed by tunnel_connect.
    if (f.op != TUNNEL_OPERATIONAL || !t.open || !z->tx.tunnel.send) return;
    log_info("Data tunnel operational!");
    zez_frame back;
    back.type = ZEZ_T_TUNNEL_READY;
    back.op = TUNNEL_OPERATIONAL;
    zez_send_link(&z->tx, back, nullptr);
    // From here on, frames use the tunnel, and the keep-alive count starts from zero.
    z->tx.on_tunnel = true;
    z->probe.tunnel = t.conn->probe;
    t.keepalive_ticks = 0;
    if (t.conn->pause_reading) t.conn->pause_reading(z, false);
}

}  // namespace

void tunnel_begin(zez_state* z) {
    tunnel_state& t = z->tunnel;
    // No tunnel is tried when it was refused, the link level is too low, or there is no token;
    // only the latency probe runs.
    if (t.refused || t.link_level < TUNNEL_MIN_LEVEL || !z->relays.token) return latency_probe(z);
    t.setup.reset(new (std::nothrow) tunnel_setup_record);
    if (!t.setup) return latency_probe(z);
    // This status file marks a tunnel being set up; fall_back removes it.
    relay_status_write(z, "has_datatunnel", "", 0);
    tunnel_setup_init(t.setup.get(), z->relays.token, t.link_tls);
    log_info("Setup data tunnel.");
    uint8_t req[TUNNEL_REQUEST_HEAD + TUNNEL_KEY_MAX];
    size_t n = tunnel_setup_request(*t.setup, req, sizeof req);
    if (send_sub(z, TUNNEL_SETUP, 0, req, n) != 0) fall_back(z);
}

void tunnel_frame(zez_state* z, const zez_frame& f, const uint8_t* payload) {
    // READY-type frames are dispatched on their type before ext is looked at.
    if (f.kind() == ZEZ_T_TUNNEL_READY) return on_operational(z, f);
    switch (f.ext) {
    case TUNNEL_SETUP: return on_setup_reply(z, f, payload);
    case TUNNEL_KEYS: return tunnel_connect(z, f);
    // Any keep-alive reply resets the count that tunnel_tick uses to declare the tunnel lost.
    case TUNNEL_KEEPALIVE: z->tunnel.keepalive_ticks = 0; return;
    default: return;
    }
}

void tunnel_on_connected(zez_state* z) {
    tunnel_state& t = z->tunnel;
    if (!t.setup || !t.setup->answered) return;
    log_info("Data Tunnel connected");
    uint8_t msg[512];
    size_t n = tunnel_connected_message(*t.setup, msg, sizeof msg);
    if (send_on_tunnel(z, ZEZ_T_TUNNEL, 0, TUNNEL_CONNECTED, msg, n) != 0) setup_failed(z, TUNNEL_FAIL_SEND);
}

bool tunnel_tick(zez_state* z) {
    tunnel_state& t = z->tunnel;
    // A failed connection while on the tunnel loses the tunnel; during setup it only fails the
    // setup. Either way the tick returns false.
    if (t.open && t.conn->failed && t.conn->failed(z)) {
        if (z->tx.on_tunnel) z->lost_reason = ZEZ_LOST_TUNNEL;
        else setup_failed(z, TUNNEL_FAIL_SEND);
        return false;
    }
    if (!z->tx.on_tunnel || z->lost_reason) return false;
    // Once the tunnel carries the frames nothing else crosses the driver's
    // server connection: its keep-alives show that it still lives.
    // Twelve ticks without an answer to the keep-alives: the tunnel is taken
    // for lost, as the site's frames can no longer be trusted to come.
    if (++t.keepalive_ticks >= TUNNEL_KEEPALIVE_LOST) {
        z->lost_reason = ZEZ_LOST_TUNNEL;
        return true;
    }
    // A keep-alive goes out every TUNNEL_KEEPALIVE_EVERY ticks; failing to send one marks the
    // server link as lost.
    if (t.keepalive_ticks % TUNNEL_KEEPALIVE_EVERY == 0 && send_sub(z, TUNNEL_KEEPALIVE, 0, nullptr, 0) != 0)
        z->lost_reason = ZEZ_LOST_SERVER_LINK;
    return false;
}

// Clears all tunnel state, so frames go back over the driver's connection and the probe no longer
// uses the tunnel.
void tunnel_end(zez_state* z) {
    close_connection(z);
    z->tunnel.setup.reset();
    z->tx.on_tunnel = false;
    z->tx.tunnel = {};
    z->probe.tunnel = nullptr;
}
