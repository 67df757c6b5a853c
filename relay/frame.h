// Relay frames: what the relay driver and the site say to each other over the
// driver's own server connection (or the data tunnel), and the bounded reader
// and writer that every relay wire format in relay/ goes through.
//
// A frame (`zez_frame`) is an 8-byte header laid out like a server message
// header: type, op, extended type (the real type when type is 21), 0, the
// channel id (u16 LE) and the payload length (u16 LE), then the payload. Each
// frame travels as one server message.
//
// Sending goes through one operation (`zez_send`) that knows the current
// transport; the transport is a hook pair filled in by the driver, so this file
// knows nothing of connections, and tests send into a plain buffer.
//
// Not here: what the frames mean (relay/dispatch.cpp and the modules it calls).
#pragma once
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

// Frame types.
enum : uint8_t {
    ZEZ_T_DATA = 0,
    ZEZ_T_CONTROL = 1,
    ZEZ_T_OPEN = 2,
    ZEZ_T_CLOSE = 3,
    ZEZ_T_UDP = 4,
    ZEZ_T_UDP_REPLY = 5,
    ZEZ_T_UDP_OPEN = 6,
    ZEZ_T_RELAY_LIST = 8,
    ZEZ_T_DISCONNECT = 9,
    ZEZ_T_LOCAL_ADDRESS = 10,
    ZEZ_T_PROBE = 11,
    ZEZ_T_SERVER_OPEN = 12,
    ZEZ_T_SITE_NOTICE = 13,
    ZEZ_T_CLIENTS = 15,
    ZEZ_T_PING = 16,
    ZEZ_T_TUNNEL_READY = 20,
    ZEZ_T_EXTENDED = 21,
    ZEZ_T_TUNNEL = 22,
};

// Ops of type 1 (control).
enum : uint8_t {
    ZEZ_CTL_PAUSE = 0,
    ZEZ_CTL_RESUME = 1,
    ZEZ_CTL_RELAY_DOWN = 2,
    ZEZ_CTL_RELAY_BUSY = 3,
    ZEZ_CTL_BLOCK_ALL = 4,
    ZEZ_CTL_UNBLOCK_ALL = 5,
    ZEZ_CTL_FTP_PORT = 6,
    ZEZ_CTL_RELAY_GONE = 7,
    ZEZ_CTL_RELAY_UP = 8,
};

// Ops of UDP frames (types 4 and 5): whole, first piece, further piece, last
// frame of a cut datagram, and the S-Bus locally acknowledged datagram.
enum : uint8_t {
    ZEZ_UDP_WHOLE = 0,
    ZEZ_UDP_FIRST = 1,
    ZEZ_UDP_PIECE = 2,
    ZEZ_UDP_LAST = 3,
    ZEZ_UDP_ACKED = 4,
    ZEZ_UDP_BROADCAST = 0x80,
};

constexpr size_t ZEZ_HDR = 8;
constexpr size_t ZEZ_MAX_DATA = 4096;       // channel data read per frame
constexpr size_t ZEZ_MAX_PAYLOAD = 0xffff;  // what the length field can say

struct zez_frame {
    uint8_t type = 0;
    uint8_t op = 0;
    uint8_t ext = 0;
    uint16_t channel = 0;
    uint16_t length = 0;
    // The real frame type (byte 2 of an extended frame).
    uint8_t kind() const { return type == ZEZ_T_EXTENDED ? ext : type; }
};

// One frame at the start of data: false when fewer than 8 bytes or fewer
// payload bytes than the header says arrived.
bool zez_frame_decode(const uint8_t* data, size_t size, zez_frame* out, const uint8_t** payload);
void zez_frame_encode(const zez_frame& f, uint8_t out[ZEZ_HDR]);

// A reader that knows the end of its input. A read past the end yields zeros,
// null or an empty text and clears ok for good, so a parser reads its fields
// and checks ok once.
struct wire_reader {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    bool ok = true;

    wire_reader(const void* d, size_t n) : data(static_cast<const uint8_t*>(d)), size(n) {}
    size_t left() const { return size - pos; }
    uint8_t u8();
    uint16_t le16();
    uint32_t le32();
    uint16_t be16();
    // Four bytes kept as they are (IPv4 addresses stay in network order).
    uint32_t raw32();
    const uint8_t* bytes(size_t n);
    bool skip(size_t n);
    // A length byte and that many bytes; null (and len 0) when absent.
    const uint8_t* text(size_t* len);
    // A ui_addr record, checked against what is left; null when malformed.
    const uint8_t* addr_record();
    // A nested reader over the next n bytes (empty and !ok when short).
    wire_reader sub(size_t n);
};

// A writer into a caller's buffer of fixed capacity; ok as in wire_reader.
struct wire_writer {
    uint8_t* data;
    size_t cap;
    size_t pos = 0;
    bool ok = true;

    wire_writer(void* d, size_t n) : data(static_cast<uint8_t*>(d)), cap(n) {}
    uint8_t* room(size_t n);
    void u8(uint8_t v);
    void le16(uint16_t v);
    void le32(uint32_t v);
    void be16(uint16_t v);
    void raw32(uint32_t v);
    void bytes(const void* p, size_t n);
    // An IPv4 ui_addr record; address and port in network order.
    void ipv4_addr(uint32_t addr, uint16_t port);
};

// Decodes a kind-1 ui_addr record: address and port in network order.
bool ui_addr_ipv4(const uint8_t* rec, uint32_t* addr, uint16_t* port);
// Dotted text of an IPv4 address (network order) into buf (16 bytes).
const char* ipv4_text(uint32_t addr, char* buf);

// Where frames go. The hook sends one whole message (header and payload) and
// returns 0 on success.
struct zez_transport {
    int (*send)(void* ctx, const uint8_t* msg, size_t len);
    void* ctx;
};

// The driver's two transports: its server connection, and the data tunnel
// once that carries the frames (then every frame goes as type 21).
struct zez_sender {
    zez_transport link{};
    zez_transport tunnel{};
    bool on_tunnel = false;
    int lost_reason = 0;  // set to 1 when a send on the tunnel fails
};

constexpr int ZEZ_LOST_TUNNEL = 1;
constexpr int ZEZ_LOST_SERVER_LINK = 2;  // "Secondary channel lost"

// Sends header and payload (f.length bytes) on the current transport; 0 or
// the hook's non-zero result.
int zez_send(zez_sender* s, const zez_frame& f, const void* payload);
// The data tunnel's send: the frame's type moves to byte 2, byte 0 becomes
// 21 (extended), and the message goes through the tunnel's transport.
int zez_send_ext(const zez_transport& tunnel, const zez_frame& f, const void* payload);
// zez_send with the header given field by field.
int zez_send_frame(zez_sender* s, uint8_t type, uint8_t op, uint16_t channel, const void* payload = nullptr,
                   size_t len = 0);
// A frame on the driver's server connection whatever the current transport.
int zez_send_link(zez_sender* s, const zez_frame& f, const void* payload);
