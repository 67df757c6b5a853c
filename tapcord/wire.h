// A bounded byte writer for the few fixed records tapcord writes (the length
// in front of a frame, the capture file's headers). Every put checks the end;
// a put past it marks the writer failed and writes nothing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

struct tapcord_writer {
    std::span<uint8_t> out;
    size_t pos = 0;
    bool ok = true;

    bool room(size_t n) {
        if (!ok || out.size() - pos < n) ok = false;
        return ok;
    }
    void be16(uint16_t v) {
        if (!room(2)) return;
        out[pos++] = static_cast<uint8_t>(v >> 8);
        out[pos++] = static_cast<uint8_t>(v);
    }
    void le16(uint16_t v) {
        if (!room(2)) return;
        out[pos++] = static_cast<uint8_t>(v);
        out[pos++] = static_cast<uint8_t>(v >> 8);
    }
    void le32(uint32_t v) {
        le16(static_cast<uint16_t>(v));
        le16(static_cast<uint16_t>(v >> 16));
    }
};

// Reads a big-endian 16-bit value; false when fewer than two bytes are there.
inline bool tapcord_get_be16(std::span<const uint8_t> in, uint16_t* v) {
    if (in.size() < 2) return false;
    *v = static_cast<uint16_t>(in[0] << 8 | in[1]);
    return true;
}

// Big-endian fields of a frame whose length the caller has checked.
inline uint16_t tapcord_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t tapcord_be32(const uint8_t* p) { return static_cast<uint32_t>(tapcord_be16(p)) << 16 | tapcord_be16(p + 2); }
inline void tapcord_put_be16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void tapcord_put_be32(uint8_t* p, uint32_t v) {
    tapcord_put_be16(p, v >> 16);
    tapcord_put_be16(p + 2, v);
}
