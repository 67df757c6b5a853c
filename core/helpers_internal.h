// Pieces shared by the helper files: byte order and a bounded output buffer.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>

namespace helpers_detail {

inline uint32_t to_net(uint32_t host) { return std::endian::native == std::endian::little ? __builtin_bswap32(host) : host; }
inline uint16_t to_net16(uint16_t host) { return std::endian::native == std::endian::little ? __builtin_bswap16(host) : host; }

inline bool is_cont(unsigned char c) { return (c & 0xc0) == 0x80; }

// Appends one byte while room is left for the terminator.
struct out_buf {
    char* p;
    size_t size;
    size_t n;
    bool room(size_t k) const { return size > 0 && n + k <= size - 1; }
    bool put(char c) {
        if (!room(1)) return false;
        p[n++] = c;
        return true;
    }
    void end() {
        if (size > 0) p[n] = 0;
    }
};


} // namespace helpers_detail
