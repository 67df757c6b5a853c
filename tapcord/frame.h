// The frame stream on TCP, the same both ways: every Ethernet frame as a
// 2-byte big-endian length followed by that many bytes; no other header, no
// filler. Lengths 0-65535.
//
// The reader is filled straight from the socket: it says where the next bytes
// go and how many it still wants (the rest of the length, then the rest of the
// frame), so one receive never takes bytes of the next frame and nothing is
// copied. It never blocks and holds no descriptor; the caller receives.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

constexpr size_t TAPCORD_HEADER_SIZE = 2;
constexpr size_t TAPCORD_FRAME_MAX = 0xffff;
// Each direction's buffer; the outgoing one keeps the header's two bytes in
// front of the frame so that length and frame leave in one send.
constexpr size_t TAPCORD_BUFFER_SIZE = 0x20000;

struct tapcord_frame_reader {
    uint8_t header[TAPCORD_HEADER_SIZE];
    size_t have;    // bytes of the current part (header or body) received
    size_t length;  // the body's length, once the header is whole
    bool in_body;
    uint8_t body[TAPCORD_FRAME_MAX];
};

enum tapcord_read_result : int {
    TAPCORD_READ_MORE = 0,   // the frame is not whole yet
    TAPCORD_READ_FRAME = 1,  // a frame is whole: tapcord_reader_frame
};

void tapcord_reader_reset(tapcord_frame_reader* r);
// Where the next received bytes go; never empty.
std::span<uint8_t> tapcord_reader_space(tapcord_frame_reader* r);
// n bytes (at most the space's size) arrived in the space.
tapcord_read_result tapcord_reader_commit(tapcord_frame_reader* r, size_t n);
// The whole frame after TAPCORD_READ_FRAME, valid until the next commit.
std::span<const uint8_t> tapcord_reader_frame(const tapcord_frame_reader* r);
// Whether part of a frame (its length or some of its bytes) has arrived, so
// that a peer closing now cuts a frame.
bool tapcord_reader_midway(const tapcord_frame_reader* r);

// Writes the length of a frame into the two bytes in front of it. false when
// the frame is too long for the 16-bit length.
bool tapcord_header_put(std::span<uint8_t> out, size_t frame_length);
