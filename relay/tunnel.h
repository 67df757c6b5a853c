// The relay driver's data tunnel: once the relay list is complete and the
// site gave a token, the driver offers the server fresh key material (22/0);
// an accepted offer opens a third server connection (kind 'D') that the
// server keys with that material (22/1), and after 20/1 through it and the
// server's 20/2 every frame travels on it. A refusal is final for the
// driver's life; every failure before the switch falls back to the driver's
// own connection and a latency probe. After the switch, a failed send on the
// tunnel ends the driver ("Data tunnel lost"); the driver's server connection
// gets a keep-alive (22/2) every 4th tick: a failed one ends it ("Secondary
// channel lost"), and so do 12 ticks without an answer ("Data tunnel lost").
//
// The tunnel connection itself is reached through a table of operations
// (tunnel_conn_ops); without one an accepted offer fails like a connection
// that never came.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "relay/frame.h"
#include "relay/tunnel_keys.h"

struct zez_state;

// Sub-types (byte 2) of type-22 frames.
enum : uint8_t { TUNNEL_SETUP = 0, TUNNEL_KEYS = 1, TUNNEL_KEEPALIVE = 2, TUNNEL_CONNECTED = 6 };
// Ops of type-20 frames.
enum : uint8_t { TUNNEL_READY = 1, TUNNEL_OPERATIONAL = 2 };
// Setup failures reported with "Data tunnel setup failed: %d".
enum : int { TUNNEL_FAIL_MEMORY = 254, TUNNEL_FAIL_SEND = 255 };
constexpr int TUNNEL_KEEPALIVE_EVERY = 4;  // ticks
constexpr int TUNNEL_KEEPALIVE_LOST = 12;  // ticks without an answer
constexpr uint8_t TUNNEL_MIN_LEVEL = 2;

struct tunnel_conn_ops {
    // Starts the 'D' connection; 0, or non-zero when none could start. Once
    // authorised the connection calls tunnel_on_connected.
    int (*open)(zez_state* z);
    // Sends one whole message on the tunnel connection: 0 or non-zero.
    int (*send)(zez_state* z, const uint8_t* msg, size_t len);
    // Keys the connection's records (format 0 or 2); 0 or non-zero.
    int (*install)(zez_state* z, const tunnel_keys& k);
    void (*pause_reading)(zez_state* z, bool paused);
    void (*close)(zez_state* z);
    // The connection ended on its own (null: never).
    bool (*failed)(zez_state* z);
    // Its socket as the bandwidth pump sees it (null: no throttle).
    const struct probe_tunnel_ops* probe;
};

struct tunnel_state {
    const tunnel_conn_ops* conn = nullptr;
    uint8_t link_level = 0;  // the driver connection's protocol level
    bool link_tls = false;   // and whether it runs TLS 1.2
    bool refused = false;
    bool open = false;       // the 'D' connection exists
    std::unique_ptr<tunnel_setup_record> setup;
    int keepalive_ticks = 0;
};

// The relay list is complete: the offer, or a latency probe.
void tunnel_begin(zez_state* z);
// Type-22 and type-20 frames from the site.
void tunnel_frame(zez_state* z, const zez_frame& f, const uint8_t* payload);
// The tunnel connection is authorised: it introduces itself (22/6).
void tunnel_on_connected(zez_state* z);
// The driver's tick once the tunnel carries the frames: true when the
// keep-alives' missing answers end the driver at this tick.
bool tunnel_tick(zez_state* z);
// The driver ends: the connection goes.
void tunnel_end(zez_state* z);
