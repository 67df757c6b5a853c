// Device-protocol adapters of relays whose sub-protocol asks for one.
//
// CODESYS relays: the stream between a local CODESYS client and the device is
// cut into frames, each sent to the site as a type-0 frame whose payload is
// the frame's kind byte and then its bytes. The device's flow acknowledgements
// are answered here, at once, so a slow relay path does not stall the client;
// the device's own acknowledgements for those frames are swallowed. While the
// device streams a long answer (throttled mode) its frames are held back and
// handed to the client one acknowledgement at a time.
//
// S-Bus relays: write telegrams sent over UDP are acknowledged locally, and
// the site is told so (UDP op 4).
//
// Ownership: a channel of a CODESYS relay owns one `codesys_state` from its
// binding to its close. Everything runs on the driver thread.
//
// Decided here where the device protocol leaves it open:
// - a client frame longer than the 1000-byte buffer cannot be held: what is
//   buffered goes out as bytes outside any frame, and the search restarts;
// - a device frame too short to hold an id counts as id 0;
// - the payload of frames (and the two bytes after 0x55 0x55) is carried,
//   never read.
// Not implemented: any bound on device frames held in throttled mode other
// than the client taking them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

// Frame kinds (the first payload byte of type-0 frames of CODESYS channels).
enum : uint8_t {
    CODESYS_RAW = 0,      // bytes to the local client
    CODESYS_SHORT = 1,    // 0x55 0x55, two bytes, u16 id
    CODESYS_FRAME = 2,    // 0xAA 0xAA, u16 length up to 127, u16 id
    CODESYS_LONG = 3,     // the same with a longer length
    CODESYS_OUTSIDE = 4,  // bytes outside any frame
    CODESYS_TELNET = 5,   // a telnet command
};

// Modes of the acknowledgement logic.
enum : uint8_t {
    CODESYS_IDLE = 0,
    CODESYS_ACKING = 1,
    CODESYS_HELD = 2,
    CODESYS_DRAINING = 3,
    CODESYS_STARTED = 4,
    CODESYS_THROTTLED = 5,
};

constexpr size_t CODESYS_BUFFER = 1000;
constexpr int CODESYS_RING = 10;

// Where the adapter's output goes: kind CODESYS_RAW to the local client, any
// other kind to the device. Returns 0 on success.
struct codesys_output {
    int (*send)(void* ctx, uint8_t kind, const uint8_t* data, size_t len);
    void* ctx;
};

struct codesys_device_frame {
    uint8_t kind;
    uint16_t id;
    std::vector<uint8_t> bytes;
};

struct codesys_state {
    uint8_t mode = CODESYS_IDLE;
    uint8_t parse = 0;   // framing state 0-11
    uint8_t telnet = 0;  // 0 none, 1 after IAC, 2 after a command byte, 3/4 inside a subnegotiation
    uint8_t telnet_cmd = 0;
    uint8_t kind = CODESYS_OUTSIDE;  // kind of the last frame
    int start = -1;                  // frame start in the buffer
    int cmd_start = -1;              // telnet command start in the buffer
    uint32_t frame_len = 0;          // expected, counted from the id
    uint32_t count = 0;
    uint16_t id = 0;
    std::unique_ptr<uint8_t[]> buf;  // client to device
    size_t fill = 0;

    uint16_t ring[CODESYS_RING] = {};
    uint8_t ring_rd = 0, ring_wr = 0;
    uint8_t outstanding = 0;
    uint8_t window = CODESYS_RING;
    uint16_t held = 0;

    uint16_t expected_ack = 0;
    std::deque<codesys_device_frame> queue;
    bool verbose = false;
    codesys_output out{};
    int failed = 0;            // the first failed send to the device, returned by the call
    bool client_lost = false;  // a write to the client failed
};

// 1 when the buffer was allocated, 0 on failure.
int codesys_init(codesys_state* s, bool verbose, codesys_output out);
void codesys_free(codesys_state* s);
// The client's stream: frames and telnet commands to the device. 0, or the
// first failed send's result.
int codesys_from_client(codesys_state* s, const uint8_t* data, size_t len);
// A type-0 payload from the site: kind byte, frame bytes. 0, or the first
// failed send's result.
int codesys_from_device(codesys_state* s, const uint8_t* payload, size_t len);
// The local acknowledgement of a client frame: 55 55 0A 00, id (LE, 0xFF doubled).
void codesys_send_ack(codesys_state* s, uint16_t id);

// --- channels -----------------------------------------------------------
struct zez_state;
struct zez_channel;

// Kind CODESYS_RAW writes to the channel's local socket; any other kind goes
// to the site as a type-0 frame [kind, bytes]. 0 on success.
int zez_send_device_data(zez_channel* ch, uint8_t kind, const uint8_t* data, size_t len);
// Gives a freshly bound channel its adapter when its relay is a CODESYS relay.
void codesys_attach(zez_channel* ch);
// Frees the channel's adapter, if any.
void codesys_detach(zez_channel* ch);
// Client bytes of an adapted channel: the transport's result (0 or the failed
// send's); a failed write to the client closes the channel.
int codesys_channel_in(zez_state* z, zez_channel* ch, const uint8_t* data, size_t len);
// Site data of an adapted channel.
void codesys_channel_out(zez_state* z, zez_channel* ch, const uint8_t* data, size_t len);

// --- S-Bus --------------------------------------------------------------
constexpr size_t SBUS_ACK_LEN = 13;

// CRC-16, polynomial 0x1021, MSB first, initial value 0, no final XOR.
uint16_t sbus_crc16(const uint8_t* data, size_t len);
// True when the datagram is a write telegram to acknowledge locally; then ack
// holds the 13-byte answer. Traces the telegram when verbose.
bool sbus_local_ack(const uint8_t* data, size_t len, uint8_t ack[SBUS_ACK_LEN], bool verbose);
// After the telegram went to the site: waits the device's turn-around and
// sends the answer into the LAN from the device (dst) to the sender (src).
struct stack_addr;
int sbus_send_local_ack(zez_state* z, const uint8_t* data, size_t len, const stack_addr& src,
                        const stack_addr& dst, bool verbose);
