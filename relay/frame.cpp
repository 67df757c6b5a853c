// Relay frame header, bounded reader and writer, and the send operation.
#include "relay/frame.h"

#include <arpa/inet.h>
#include <cstring>
#include <vector>

#include "core/helpers.h"

// Reads the 8-byte header through a wire_reader, so a short header only clears ok and one check
// covers it. Byte 3 is skipped. Bytes beyond the payload are allowed. Example: size 10 with a
// header length of 4 leaves 2 < 4 bytes, so it returns false.
bool zez_frame_decode(const uint8_t* data, size_t size, zez_frame* out, const uint8_t** payload) {
    wire_reader r(data, size);
    out->type = r.u8();
    out->op = r.u8();
    out->ext = r.u8();
    r.skip(1);
    out->channel = r.le16();
    out->length = r.le16();
    if (!r.ok || r.left() < out->length) return false;
    *payload = data + ZEZ_HDR;
    return true;
}

// Writes exactly ZEZ_HDR bytes with byte 3 always 0 and channel and length little-endian. Channel
// 0x0102 goes out as 02 01.
void zez_frame_encode(const zez_frame& f, uint8_t out[ZEZ_HDR]) {
    wire_writer w(out, ZEZ_HDR);
    w.u8(f.type);
    w.u8(f.op);
    w.u8(f.ext);
    w.u8(0);
    w.le16(f.channel);
    w.le16(f.length);
}

// ---------------------------------------------------------------- reader

const uint8_t* wire_reader::bytes(size_t n) {
    // The check compares n with left() instead of pos + n with size, so a huge n cannot wrap past
    // the end. Once ok is false, every later read fails even if it would fit.
    if (!ok || n > left()) {
        ok = false;
        return nullptr;
    }
    const uint8_t* p = data + pos;
    pos += n;
    return p;
}

// The second test lets skip(0) succeed while ok even over a null data pointer, where bytes(0)
// returns null.
bool wire_reader::skip(size_t n) { return bytes(n) != nullptr || (ok && n == 0); }

uint8_t wire_reader::u8() {
    const uint8_t* p = bytes(1);
    return p ? p[0] : 0;
}

uint16_t wire_reader::le16() {
    const uint8_t* p = bytes(2);
    // Bytes 34 12 give 0x1234.
    return p ? uint16_t(p[0] | p[1] << 8) : 0;
}

uint16_t wire_reader::be16() {
    const uint8_t* p = bytes(2);
    // Bytes 12 34 give 0x1234.
    return p ? uint16_t(p[0] << 8 | p[1]) : 0;
}

uint32_t wire_reader::le32() {
    const uint8_t* p = bytes(4);
    return p ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24 : 0;
}

uint32_t wire_reader::raw32() {
    const uint8_t* p = bytes(4);
    uint32_t v = 0;
    // Copies the bytes unswapped, so an address keeps its wire order. It yields 0 when short.
    if (p) memcpy(&v, p, 4);
    return v;
}

const uint8_t* wire_reader::text(size_t* len) {
    *len = 0;
    // When the length byte itself is missing, ok is already false, so bytes(0) fails too and the
    // result is null with len 0.
    size_t n = u8();
    const uint8_t* p = bytes(n);
    if (p) *len = n;
    return p;
}

const uint8_t* wire_reader::addr_record() {
    // The record is validated against everything left. Its first byte is then taken as its whole
    // length and consumed in one piece.
    if (!ok || left() == 0 || !ui_addr_check(data + pos, left())) {
        ok = false;
        return nullptr;
    }
    return bytes(data[pos]);
}

// A short parent clears its own ok and hands back an empty child with ok false, so both sides
// report the failure.
wire_reader wire_reader::sub(size_t n) {
    const uint8_t* p = bytes(n);
    wire_reader r(p, p ? n : 0);
    r.ok = p != nullptr;
    return r;
}

bool ui_addr_ipv4(const uint8_t* rec, uint32_t* addr, uint16_t* port) {
    sockaddr_in sin{};
    // A decode result of 0 counts as failure. Address and port are copied as stored, in network
    // order.
    if (!rec || ui_addr_decode(rec, &sin, nullptr) == 0) return false;
    *addr = sin.sin_addr.s_addr;
    *port = sin.sin_port;
    return true;
}

const char* ipv4_text(uint32_t addr, char* buf) {
    in_addr a{addr};
    // inet_ntop returns null when buf is smaller than INET_ADDRSTRLEN.
    return inet_ntop(AF_INET, &a, buf, INET_ADDRSTRLEN);
}

// ---------------------------------------------------------------- writer

uint8_t* wire_writer::room(size_t n) {
    // Same wrap-free bound as the reader: n against cap - pos.
    if (!ok || n > cap - pos) {
        ok = false;
        return nullptr;
    }
    uint8_t* p = data + pos;
    pos += n;
    return p;
}

void wire_writer::u8(uint8_t v) {
    if (uint8_t* p = room(1)) p[0] = v;
}

void wire_writer::le16(uint16_t v) {
    if (uint8_t* p = room(2)) {
        p[0] = uint8_t(v);
        p[1] = uint8_t(v >> 8);
    }
}

void wire_writer::be16(uint16_t v) {
    if (uint8_t* p = room(2)) {
        p[0] = uint8_t(v >> 8);
        p[1] = uint8_t(v);
    }
}

void wire_writer::le32(uint32_t v) {
    if (uint8_t* p = room(4))
        for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

void wire_writer::raw32(uint32_t v) {
    if (uint8_t* p = room(4)) memcpy(p, &v, 4);
}

void wire_writer::bytes(const void* src, size_t n) {
    // With n == 0 the memcpy is skipped, so src may be null.
    if (uint8_t* p = room(n); p && n) memcpy(p, src, n);
}

void wire_writer::ipv4_addr(uint32_t addr, uint16_t port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = addr;
    sin.sin_port = port;
    uint8_t rec[UI_ADDR_MAX];
    // Only the encoded record's length is appended. Too little room clears ok and writes nothing.
    size_t n = ui_addr_encode(rec, reinterpret_cast<const sockaddr*>(&sin));
    bytes(rec, n);
}

// ---------------------------------------------------------------- sending

namespace {

// Works on a copy of the header. When extended, ext takes f.kind() and type becomes 21. Example: a
// data frame (type 0, op 3) goes out as 21, 3, 0. An already-extended frame keeps its kind,
// because kind() returns ext.
int send_on(const zez_transport& t, const zez_frame& f, const void* payload, bool extended) {
    if (!t.send) return -1;
    zez_frame h = f;
    if (extended) {
        h.ext = f.kind();
        h.type = ZEZ_T_EXTENDED;
    }
    // One message per frame; small frames stay on the stack.
    uint8_t small[ZEZ_HDR + 512];
    std::vector<uint8_t> big;
    uint8_t* msg = small;
    // Payloads over 512 bytes use a heap buffer of header plus length. payload must hold f.length
    // bytes.
    if (f.length > sizeof small - ZEZ_HDR) {
        big.resize(ZEZ_HDR + f.length);
        msg = big.data();
    }
    zez_frame_encode(h, msg);
    if (f.length) memcpy(msg + ZEZ_HDR, payload, f.length);
    return t.send(t.ctx, msg, ZEZ_HDR + f.length);
}

}  // namespace

int zez_send_ext(const zez_transport& tunnel, const zez_frame& f, const void* payload) {
    return send_on(tunnel, f, payload, true);
}

int zez_send(zez_sender* s, const zez_frame& f, const void* payload) {
    if (!s->on_tunnel) return send_on(s->link, f, payload, false);
    // Only a tunnel failure records lost_reason; a failed send on the link leaves it unchanged.
    int r = zez_send_ext(s->tunnel, f, payload);
    if (r != 0) s->lost_reason = ZEZ_LOST_TUNNEL;
    return r;
}

int zez_send_frame(zez_sender* s, uint8_t type, uint8_t op, uint16_t channel, const void* payload, size_t len) {
    zez_frame f;
    f.type = type;
    f.op = op;
    f.channel = channel;
    // len keeps only its low 16 bits (65537 goes out as 1), so callers keep it within
    // ZEZ_MAX_PAYLOAD.
    f.length = uint16_t(len);
    return zez_send(s, f, payload);
}

// Never extended and never touches lost_reason, even while on_tunnel is set.
int zez_send_link(zez_sender* s, const zez_frame& f, const void* payload) {
    return send_on(s->link, f, payload, false);
}
