// Records: PXP protection, the send paths into a transport, and the framing
// of what the transport receives.
#include "serverlink/records.h"

#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "serverlink/tls_link.h"

namespace {

// The checksum fed in pieces of whole words, folding after every 255 words
// counted from the start, as over one buffer.
struct checksum_run {
    uint32_t a = 0xffff, b = 0xffff;
    size_t left = 255;  // words until the next fold

    void feed(const uint8_t* p, size_t words) {
        // Locals: the byte reads could alias the members and pin them in memory.
        uint32_t x = a, y = b;
        while (words) {
            size_t block = words < left ? words : left;
            words -= block;
            left -= block;
            for (size_t i = 0; i < block; i++, p += 2) {
                x += ks_le16(p);
                y += x;
            }
            if (!left) {
                x = (x >> 16) + (x & 0xffff);
                y = (y >> 16) + (y & 0xffff);
                left = 255;
            }
        }
        a = x;
        b = y;
    }
    void fold() {
        a = (a >> 16) + (a & 0xffff);
        b = (b >> 16) + (b & 0xffff);
    }
    uint32_t result() {
        if (left != 255) fold();
        return (((b >> 16) + (b & 0xffff)) << 16) | ((a >> 16) + (a & 0xffff));
    }
};

// Payload bytes summed, then enciphered, at a time while sealing.
constexpr size_t STRETCH = 64;

}  // namespace

uint32_t ks_zid_checksum(const uint8_t* p, size_t len) {
    if (len < 2) return 0xffffffffu;
    checksum_run run;
    run.feed(p, len / 2);
    return run.result();
}

size_t ks_zid_pxp_seal_from(aes_ctx* aes, uint8_t* hdr, const uint8_t* src, size_t n) {
    ks_put_le16(hdr + 6, uint16_t(n));
    size_t total = (n + 27) & ~size_t(15);
    // The body in three parts, so that the payload is read where it lies and
    // never copied: the first block (header and 8 payload bytes), whole blocks
    // of payload, and a tail of at most two blocks that holds the rest of the
    // payload, the pad and the checksum. A payload under 8 bytes is all tail.
    size_t lead = n >= 8 ? 16 : 0;
    size_t mid = n >= 8 ? (n - 8) & ~size_t(15) : 0;
    size_t tail_at = lead + mid, tail_len = total - tail_at;
    uint8_t first[16], tail[32] = {};
    checksum_run run;
    // In place (src == hdr + 8) each part is read before its blocks are
    // written. The payload's checksum and encryption go in short alternating
    // stretches, so that the core runs the sum beside the cipher's chain.
    if (lead) {
        memcpy(first, hdr, KS_HDR);
        memcpy(first + KS_HDR, src, 8);
        run.feed(first, 8);
        ks_zid_encrypt_cbc(aes, first, hdr, 16);
        for (size_t at = 0; at < mid; at += STRETCH) {
            size_t len = mid - at < STRETCH ? mid - at : STRETCH;
            run.feed(src + 8 + at, len / 2);
            ks_zid_encrypt_cbc(aes, src + 8 + at, hdr + 16 + at, len);
        }
    } else {
        memcpy(tail, hdr, KS_HDR);
    }
    size_t from = tail_at > KS_HDR ? tail_at : KS_HDR;  // body offset of the tail's payload
    if (KS_HDR + n > from) memcpy(tail + (from - tail_at), src + (from - KS_HDR), KS_HDR + n - from);
    run.feed(tail, (tail_len - 4) / 2);
    ks_put_le32(tail + tail_len - 4, run.result());
    ks_zid_encrypt_cbc(aes, tail, hdr + tail_at, tail_len);
    uint8_t* rec = hdr - KS_REC_HDR;
    rec[0] = KS_REC_APP_DATA;
    rec[1] = 3;
    rec[2] = 1;
    rec[3] = uint8_t(total >> 8);
    rec[4] = uint8_t(total);
    return total + KS_REC_HDR;
}

size_t ks_zid_pxp_seal(aes_ctx* aes, uint8_t* hdr, size_t n) {
    // Without a payload nothing is read from src (and GCC need not wonder).
    return ks_zid_pxp_seal_from(aes, hdr, n ? hdr + KS_HDR : hdr, n);
}

int ks_zid_pxp_open(aes_ctx* aes, uint8_t* body, size_t len) {
    if (len < 16 || len % 16) return 1;
    ks_zid_decrypt_cbc(aes, body, body, 16);
    uint16_t n = ks_le16(body + 6);
    if (n & 0x8000) {
        // Partly protected: only the first and the last block are enciphered,
        // the last chained to the first; no checksum.
        n &= 0x7fff;
        ks_put_le16(body + 6, n);
        if (len > 16) ks_zid_decrypt_cbc(aes, body + len - 16, body + len - 16, 16);
        return KS_HDR + size_t(n) <= len ? KS_OK : 1;
    }
    if (len > 16) ks_zid_decrypt_cbc(aes, body + 16, body + 16, len - 16);
    // The handlers trust the header's length: it must lie within the body.
    if (KS_HDR + size_t(n) + 4 > len) return 1;
    return ks_zid_checksum(body, len - 4) == ks_le32(body + len - 4) ? KS_OK : 1;
}

// ---------------------------------------------------------------- sending

int ks_records_send(ks_transport* t, uint8_t* hdr, size_t n) {
    if (n > KS_MSG_PAYLOAD) return -1;
    ks_put_le16(hdr + 6, uint16_t(n));
    if (t->tls) return ks_tls()->send_app(t->tls, hdr, KS_HDR + n) ? 1 : 0;
    if (!t->aes || !t->keyed) return -1;
    size_t rec = ks_zid_pxp_seal(t->aes, hdr, n);
    return ks_net_send(t, hdr - KS_REC_HDR, rec);
}

// The cipher is the only pass that writes the pieces: one write per 64 KB.
int ks_records_send_pieces(ks_transport* t, uint8_t opcode, uint8_t module, const uint8_t* p, long len) {
    ks_transport_cork(t);
    while (len > 0) {
        size_t n = size_t(len) < KS_MAX_PIECE ? size_t(len) : KS_MAX_PIECE;
        size_t need = KS_REC_HDR + ((n + 27) & ~size_t(15));
        if (t->cork_len + need > KS_CORK_SIZE) {
            if (ks_transport_uncork(t)) return -1;
            ks_transport_cork(t);
        }
        // A buffer handed to the send queue is replaced here.
        if (!t->cork) ks_net_send(t, nullptr, 0);
        if (!t->cork) {
            ks_transport_uncork(t);
            return -1;
        }
        uint8_t* h = t->cork + t->cork_len + KS_REC_HDR;
        memset(h, 0, KS_HDR);
        h[0] = opcode;
        h[3] = module;
        t->cork_len += ks_zid_pxp_seal_from(t->aes, h, p, n);
        p += n;
        len -= long(n);
    }
    return ks_transport_uncork(t);
}

// ---------------------------------------------------------------- receiving

namespace {

// Gathers want bytes in the receive buffer: the kept lookahead first, then
// reads (with `ahead`, as much as the buffer holds), whose bytes past want are
// kept for the next records. 1 when all want bytes are there, 0 when the
// socket would block, negative on failure (end of stream included).
int fill(ks_transport* t, size_t want, bool ahead) {
    while (t->rx_count < want) {
        if (t->rx_next_count) {
            size_t n = std::min(size_t(t->rx_next_count), want - t->rx_count);
            memcpy(t->rx + t->rx_count, t->rx_next + t->rx_next_at, n);
            t->rx_next_count = uint16_t(t->rx_next_count - n);
            t->rx_next_at = t->rx_next_count ? uint16_t(t->rx_next_at + n) : 0;
            t->rx_count = uint16_t(t->rx_count + n);
            continue;
        }
        if (t->rx_drained) return 0;
        size_t ask = (ahead ? sizeof t->rx : want) - t->rx_count;
        size_t n = ask;
        int r = ks_net_recv(t, t->rx + t->rx_count, &n);
        if (r == KS_WOULD_BLOCK) return 0;
        if (r) return -1;
        if (n == 0) {
            log_debug("Socket %c%d closed by peer", t->letter, int(t->ios.socket));
            return -1;
        }
        t->rx_drained = n < ask;
        t->rx_count = uint16_t(t->rx_count + n);
    }
    // What came past want belongs to the next records: kept aside, since the
    // record is opened in place (rx_next is empty whenever a read was made).
    if (t->rx_count > want) {
        size_t extra = t->rx_count - want;
        memcpy(t->rx_next, t->rx + want, extra);
        t->rx_next_at = 0;
        t->rx_next_count = uint16_t(extra);
        t->rx_count = uint16_t(want);
    }
    return 1;
}

size_t body_length(const ks_transport* t) { return size_t(t->rx[3]) << 8 | t->rx[4]; }

}  // namespace

int ks_records_next(ks_transport* t) {
    if (t->rx_phase == 0) {
        t->rx_phase = 1;
        t->rx_count = 0;
    }
    if (t->rx_phase == 1) {
        int r = fill(t, KS_REC_HDR, t->lookahead);
        if (r <= 0) return r;
        if (t->rx[1] != 3 || (t->rx[2] != 1 && t->rx[2] != 3)) {
            log_debug("Bad record header %02x %02x %02x", t->rx[0], t->rx[1], t->rx[2]);
            return -1;
        }
        if (body_length(t) > KS_MAX_BODY) {
            log_info("Oversized payload.");
            return -1;
        }
        t->rx_phase = 2;
    }
    // Records read ahead sit in memory with nothing left on the socket to
    // wake the loop for them: only a reader that goes on until the socket
    // would block asks for them (the authorised link's).
    int r = fill(t, KS_REC_HDR + body_length(t), t->lookahead);
    if (r <= 0) return r;
    t->rx_phase = 0;
    return 1;
}

int ks_records_open(ks_transport* t, uint8_t** msg) {
    uint8_t* rec = t->rx;
    uint8_t* body = rec + KS_REC_HDR;
    if (t->tls) {
        int n = ks_tls()->open_app(t->tls, rec, &body);
        if (n < 1 || size_t(n) < KS_HDR || size_t(n) < KS_HDR + ks_msg_length(body)) {
            log_debug("Bad TLS record (%d)", n);
            return -1;
        }
    } else if (rec[0] != KS_REC_APP_DATA || !t->keyed || ks_zid_pxp_open(t->aes, body, body_length(t))) {
        log_debug("Bad PXP record (%u bytes)", unsigned(body_length(t)));
        return -1;
    }
    *msg = body;
    return 1;
}
