#include "tapcord/frame.h"

#include "tapcord/wire.h"

void tapcord_reader_reset(tapcord_frame_reader* r) {
    r->have = 0;
    r->length = 0;
    r->in_body = false;
}

std::span<uint8_t> tapcord_reader_space(tapcord_frame_reader* r) {
    if (r->in_body) return {r->body + r->have, r->length - r->have};
    return {r->header + r->have, TAPCORD_HEADER_SIZE - r->have};
}

tapcord_read_result tapcord_reader_commit(tapcord_frame_reader* r, size_t n) {
    size_t want = tapcord_reader_space(r).size();
    r->have += n < want ? n : want;
    if (!r->in_body) {
        uint16_t length = 0;
        if (!tapcord_get_be16({r->header, r->have}, &length)) return TAPCORD_READ_MORE;
        r->length = length;
        r->have = 0;
        // An empty frame is whole as soon as its length is.
        if (length == 0) return TAPCORD_READ_FRAME;
        r->in_body = true;
        return TAPCORD_READ_MORE;
    }
    if (r->have < r->length) return TAPCORD_READ_MORE;
    r->in_body = false;
    r->have = 0;
    return TAPCORD_READ_FRAME;
}

std::span<const uint8_t> tapcord_reader_frame(const tapcord_frame_reader* r) { return {r->body, r->length}; }

bool tapcord_reader_midway(const tapcord_frame_reader* r) { return r->in_body || r->have > 0; }

bool tapcord_header_put(std::span<uint8_t> out, size_t frame_length) {
    if (frame_length > TAPCORD_FRAME_MAX) return false;
    tapcord_writer w{out};
    w.be16(static_cast<uint16_t>(frame_length));
    return w.ok;
}
