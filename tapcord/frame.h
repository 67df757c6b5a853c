// The frame stream on TCP, the same both ways: every Ethernet frame as a
// 2-byte big-endian length followed by that many bytes; no other header, no
// filler. Lengths 0-65535.
//
// The reader is filled straight from the socket, as much as the socket has
// at once: many frames arrive with one receive and each whole frame is handed
// out where it lies, so nothing is copied but the unfinished frame at the end
// of a buffer, moved to its front to make room. It never blocks and holds no
// descriptor; the caller receives.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

constexpr size_t TAPCORD_HEADER_SIZE = 2;
constexpr size_t TAPCORD_FRAME_MAX = 0xffff;
// Each direction's buffer; the outgoing one keeps the header's two bytes in
// front of each frame so that lengths and frames leave in one send.
constexpr size_t TAPCORD_BUFFER_SIZE = 0x20000;

struct tapcord_frame_reader {
    size_t start;  // first byte not yet handed out
    size_t end;    // end of what was received
    uint8_t buf[TAPCORD_BUFFER_SIZE];
};

void tapcord_reader_reset(tapcord_frame_reader* r);
// Where the next received bytes go, once every whole frame was taken: never
// empty, and room for at least the rest of the unfinished frame.
std::span<uint8_t> tapcord_reader_space(tapcord_frame_reader* r);
// n bytes (at most the space's size) arrived in the space.
void tapcord_reader_commit(tapcord_frame_reader* r, size_t n);
// The next whole frame, valid until the next space or commit; false when no
// whole frame is buffered.
bool tapcord_reader_next(tapcord_frame_reader* r, std::span<const uint8_t>* frame);
// Bytes of an unfinished frame (its length or some of its bytes) buffered,
// so that a peer closing now cuts a frame.
size_t tapcord_reader_midway(const tapcord_frame_reader* r);

// Writes the length of a frame into the two bytes in front of it. false when
// the frame is too long for the 16-bit length.
bool tapcord_header_put(std::span<uint8_t> out, size_t frame_length);
