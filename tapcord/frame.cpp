/*
 * Reads the frame stream and writes the outgoing length header. Each round, the caller takes room
 * from tapcord_reader_space, receives into it, commits the count, then calls next until it returns
 * false.
 */
#include "tapcord/frame.h"

#include <cstring>

#include "tapcord/wire.h"

void tapcord_reader_reset(tapcord_frame_reader* r) {
    r->start = 0;
    r->end = 0;
}

std::span<uint8_t> tapcord_reader_space(tapcord_frame_reader* r) {
    // An unfinished frame is at most a header and TAPCORD_FRAME_MAX bytes, so
    // once it sits at the front the rest of it always fits behind it.
    if (r->start == r->end) {
        // With nothing buffered, returning to the front gives the whole buffer without copying.
        r->start = r->end = 0;
    } else if (TAPCORD_BUFFER_SIZE - r->end < TAPCORD_HEADER_SIZE + TAPCORD_FRAME_MAX) {
        std::memmove(r->buf, r->buf + r->start, r->end - r->start);
        r->end -= r->start;
        r->start = 0;
    }
    return {r->buf + r->end, TAPCORD_BUFFER_SIZE - r->end};
}

void tapcord_reader_commit(tapcord_frame_reader* r, size_t n) {
    size_t room = TAPCORD_BUFFER_SIZE - r->end;
    // Clamped so that a count larger than the space cannot move end past the buffer.
    r->end += n < room ? n : room;
}

bool tapcord_reader_next(tapcord_frame_reader* r, std::span<const uint8_t>* frame) {
    uint16_t length = 0;
    if (!tapcord_get_be16({r->buf + r->start, r->end - r->start}, &length)) return false;
    // Example: with bytes 00 05 and three more buffered, 3 < 5, so there is no frame yet and start
    // stays on the header.
    if (r->end - r->start - TAPCORD_HEADER_SIZE < length) return false;
    *frame = {r->buf + r->start + TAPCORD_HEADER_SIZE, length};
    r->start += TAPCORD_HEADER_SIZE + length;
    return true;
}

size_t tapcord_reader_midway(const tapcord_frame_reader* r) { return r->end - r->start; }

bool tapcord_header_put(std::span<uint8_t> out, size_t frame_length) {
    if (frame_length > TAPCORD_FRAME_MAX) return false;
    tapcord_writer w{out};
    w.be16(static_cast<uint16_t>(frame_length));
    return w.ok;
}
