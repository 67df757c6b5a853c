// The bounded reader and writer through which every payload of the link is
// read and built, and the little-endian helpers beneath them.
//
// The reader knows the end of its payload: a read that would pass it yields
// zeroes (or null), consumes nothing and marks the reader bad; every later
// read fails too, so a handler reads its fields and checks once. The writer
// knows the end of its room in the same way: what does not fit is not
// written and marks it bad.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

inline uint16_t ks_le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t ks_le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void ks_put_le16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void ks_put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
struct ks_reader {
    const uint8_t* p;
    size_t n;
    size_t pos = 0;
    bool bad = false;

    ks_reader(const uint8_t* data, size_t len) : p(data), n(len) {}
    size_t left() const { return n - pos; }
    bool has(size_t k) const { return !bad && k <= n - pos; }
    // k bytes, or null (and bad) when fewer are left or a read has failed.
    const uint8_t* bytes(size_t k) {
        if (!has(k)) {
            bad = true;
            return nullptr;
        }
        pos += k;
        return p + pos - k;
    }
    uint8_t u8() {
        const uint8_t* b = bytes(1);
        return b ? b[0] : 0;
    }
    uint16_t le16() {
        const uint8_t* b = bytes(2);
        return b ? ks_le16(b) : 0;
    }
    uint32_t le32() {
        const uint8_t* b = bytes(4);
        return b ? ks_le32(b) : 0;
    }
    uint16_t be16() {
        const uint8_t* b = bytes(2);
        return b ? uint16_t(b[0] << 8 | b[1]) : 0;
    }
    bool skip(size_t k) { return bytes(k) != nullptr; }
    // What is left (empty once bad).
    const uint8_t* rest() const { return p + pos; }
    size_t rest_len() const { return bad ? 0 : n - pos; }
};

struct ks_writer {
    uint8_t* p;
    size_t cap;
    size_t pos = 0;
    bool bad = false;

    ks_writer(uint8_t* room, size_t size) : p(room), cap(size) {}
    size_t len() const { return pos; }
    bool fits(size_t k) const { return k <= cap - pos; }
    // Room for k bytes the caller fills, or null (and bad).
    uint8_t* reserve(size_t k) {
        if (!fits(k)) {
            bad = true;
            return nullptr;
        }
        pos += k;
        return p + pos - k;
    }
    void u8(uint8_t v) {
        if (uint8_t* b = reserve(1)) b[0] = v;
    }
    void le16(uint16_t v) {
        if (uint8_t* b = reserve(2)) ks_put_le16(b, v);
    }
    void le32(uint32_t v) {
        if (uint8_t* b = reserve(4)) ks_put_le32(b, v);
    }
    void bytes(const void* src, size_t k) {
        if (uint8_t* b = reserve(k); b && k) memcpy(b, src, k);
    }
    void zeroes(size_t k) {
        if (uint8_t* b = reserve(k); b && k) memset(b, 0, k);
    }
    // Changes a byte already written.
    void set(size_t at, uint8_t v) {
        if (at < pos)
            p[at] = v;
        else
            bad = true;
    }
    // An item: the tag (when not negative), a length byte and the bytes.
    void item(int tag, const void* src, size_t k) {
        if (tag >= 0) u8(uint8_t(tag));
        u8(uint8_t(k));
        bytes(src, k);
    }
};

// A text as an item, cut to 255 bytes; nothing for an empty text, not even
// the tag.
inline void ks_zid_put_string(ks_writer* w, int tag, const char* t) {
    size_t k = t ? strlen(t) : 0;
    if (k) w->item(tag, t, k > 255 ? 255 : k);
}
