// The CODESYS stream adapter: framing of the client's stream, telnet commands
// inside it, local acknowledgements and the device's flow (see adapters.h).
#include <new>

#include "core/log.h"
#include "relay/adapters.h"
#include "relay/frame.h"

namespace {

constexpr uint8_t IAC = 255, SB = 250, SE = 240;
// Both marks appear twice at the start of a frame. A long-mark header is AA AA, a 16-bit length
// and a 16-bit id; a short frame is 55 55, two type bytes and the id. In both, the id sits at
// bytes 4 and 5.
constexpr uint8_t MARK_LONG = 0xAA, MARK_SHORT = 0x55;
constexpr uint8_t ACK_TYPE = 0x0A;
// A marked frame whose length field is above this counts as LONG, and otherwise as FRAME.
constexpr uint16_t LONGEST_SHORT_FRAME = 127;
constexpr size_t ID_OFFSET = 4;

// Framing states.
enum : uint8_t {
    P_SEARCH = 0,
    P_LONG_MARK = 1,
    P_LEN_LO = 2,
    P_LEN_HI = 3,
    P_ID_LO = 4,
    P_ID_HI = 5,
    P_BODY = 6,
    P_SHORT_MARK = 7,
    P_SKIP1 = 8,
    P_SKIP2 = 9,
    P_SID_LO = 10,
    P_SID_HI = 11,
};

// Telnet states.
enum : uint8_t { T_NONE = 0, T_IAC = 1, T_CMD = 2, T_SUB = 3, T_SUB_IAC = 4 };

// Single letters for the debug log, indexed by mode and by kind.
const char mode_letter[] = "mahdst";
const char kind_letter[] = "+5aAOT";

char ml(const codesys_state* s) { return mode_letter[s->mode]; }
char kl(uint8_t kind) { return kind < sizeof kind_letter - 1 ? kind_letter[kind] : '?'; }
int queued(const codesys_state* s) { return int(s->queue.size()); }

// RAW output goes to the client, and a failure there sets client_lost. Other kinds go toward the
// device, and only the first failure of the current input is kept in failed. Empty RAW output is
// not sent.
void emit(codesys_state* s, uint8_t kind, const uint8_t* data, size_t len) {
    if (len == 0 && kind == CODESYS_RAW) return;
    int r = s->out.send(s->out.ctx, kind, data, len);
    if (r != 0 && kind == CODESYS_RAW) s->client_lost = true;
    else if (r != 0 && s->failed == 0) s->failed = r;
}

// --- ring of outstanding ids ---------------------------------------------

void ring_push(codesys_state* s, uint16_t id) {
    // When all slots are taken, the oldest id is dropped to make room for the new one.
    if (s->outstanding == CODESYS_RING) {  // the oldest gives way; the ring never overflows
        s->ring_rd = uint8_t((s->ring_rd + 1) % CODESYS_RING);
        s->outstanding--;
    }
    s->ring[s->ring_wr] = id;
    s->ring_wr = uint8_t((s->ring_wr + 1) % CODESYS_RING);
    s->outstanding++;
}

void ring_clear(codesys_state* s) {
    s->outstanding = 0;
    s->ring_rd = s->ring_wr;
}

// Takes ids until this one; true when it was found.
bool ring_take_until(codesys_state* s, uint16_t id) {
    // Every id older than the match is discarded too. If id is absent, the ring ends up empty.
    while (s->outstanding) {
        uint16_t got = s->ring[s->ring_rd];
        s->ring_rd = uint8_t((s->ring_rd + 1) % CODESYS_RING);
        s->outstanding--;
        if (got == id) return true;
    }
    return false;
}

// Remembers the id and sends the client a local acknowledgement at once.
void push_and_ack(codesys_state* s, uint16_t id) {
    ring_push(s, id);
    codesys_send_ack(s, id);
}

// --- client to device ----------------------------------------------------

// Sends the first n buffered bytes with the kind and keeps the rest.
void forward(codesys_state* s, uint8_t kind, size_t n, uint16_t id) {
    if (n == 0) return;
    if (s->verbose) log_debug("-> %c%c %d|%d %04x %d", ml(s), kl(kind), s->outstanding, queued(s), id, int(n));
    emit(s, kind, s->buf.get(), n);
    // The remaining bytes move to the front, and start and cmd_start move back by n so they still
    // point at the same bytes.
    for (size_t i = n; i < s->fill; i++) s->buf[i - n] = s->buf[i];
    s->fill -= n;
    if (s->start >= 0) s->start -= int(n);
    if (s->cmd_start >= 0) s->cmd_start -= int(n);
}

void restart_parse(codesys_state* s) {
    s->parse = P_SEARCH;
    s->start = -1;
}

// The header is whole: what came before the frame is not part of it.
void header_done(codesys_state* s) { forward(s, CODESYS_OUTSIDE, size_t(s->start), 0); }

// Client frames drive the mode. A long frame while idle starts local acknowledging with a full
// window. Once the window is full, the next frame's id is held. A short frame with id 0, or a
// telnet command, turns acknowledging into draining.
void client_frame_mode(codesys_state* s, uint8_t kind, uint16_t id) {
    switch (s->mode) {
    case CODESYS_IDLE:
        if (kind == CODESYS_SHORT && id == 0) s->mode = CODESYS_STARTED;
        if (kind == CODESYS_LONG) {
            s->window = CODESYS_RING;
            push_and_ack(s, id);
            s->mode = CODESYS_ACKING;
        }
        return;
    case CODESYS_ACKING:
        if ((kind == CODESYS_SHORT && id == 0) || kind == CODESYS_TELNET) s->mode = CODESYS_DRAINING;
        if (kind != CODESYS_FRAME && kind != CODESYS_LONG) return;
        if (s->outstanding < s->window) return push_and_ack(s, id);
        s->held = id;
        s->mode = CODESYS_HELD;
        return;
    case CODESYS_HELD:
        if (kind == CODESYS_TELNET) s->mode = CODESYS_DRAINING;
        if (kind != CODESYS_SHORT) return;
        ring_clear(s);
        s->mode = id == 0 ? CODESYS_STARTED : CODESYS_IDLE;
        return;
    case CODESYS_THROTTLED: break;
    default: return;
    }
    // While throttled, anything but a short frame drops the queued device frames and leaves
    // throttling.
    if (kind != CODESYS_SHORT) {
        s->queue.clear();
        s->mode = CODESYS_IDLE;
        return;
    }
    if (id != s->expected_ack) log_debug("Unexpected throttle ack %04x <> %04x", id, s->expected_ack);
    // Held device frames go out up to the next one the client must acknowledge
    // (with the stray bytes that follow it).
    bool waiting = false;
    // With no short frame among the released ones, the mode becomes STARTED. Otherwise the last
    // such frame decides: STARTED for a nonzero id and IDLE for id 0.
    int next_mode = CODESYS_STARTED;
    while (!s->queue.empty()) {
        const codesys_device_frame& f = s->queue.front();
        // After a frame the client must acknowledge, only OUTSIDE bytes may follow it out. The
        // next frame waits for the next short frame from the client.
        if (waiting && f.kind != CODESYS_OUTSIDE) break;
        if (s->verbose)
            log_debug("<+ %c%c %d|%d %04x %d", ml(s), kl(f.kind), s->outstanding, queued(s), f.id, int(f.bytes.size()));
        emit(s, CODESYS_RAW, f.bytes.data(), f.bytes.size());
        if (f.kind == CODESYS_SHORT) next_mode = f.id ? CODESYS_STARTED : CODESYS_IDLE;
        if (f.kind == CODESYS_FRAME || f.kind == CODESYS_LONG) {
            s->expected_ack = f.id;
            waiting = true;
        }
        s->queue.pop_front();
    }
    s->mode = uint8_t(waiting ? CODESYS_THROTTLED : next_mode);
}

void frame_complete(codesys_state* s, uint8_t kind) {
    s->kind = kind;
    // Bytes before the frame's start were already forwarded by header_done, so the whole buffer is
    // this one frame.
    forward(s, kind, s->fill, s->id);
    restart_parse(s);
    client_frame_mode(s, kind, s->id);
}

// One data byte at buffer position p through the framing states.
void frame_byte(codesys_state* s, uint8_t b, int p) {
    switch (s->parse) {
    case P_SEARCH:
        if (b == MARK_LONG || b == MARK_SHORT) {
            s->parse = b == MARK_LONG ? P_LONG_MARK : P_SHORT_MARK;
            s->start = p;
        }
        return;
    case P_LONG_MARK:
    case P_SHORT_MARK:
        // A mark not followed by the same mark restarts the search with this byte. For example, AA
        // 55 55 becomes a short frame starting at the second byte.
        if (b == (s->parse == P_LONG_MARK ? MARK_LONG : MARK_SHORT)) {
            s->parse = s->parse == P_LONG_MARK ? P_LEN_LO : P_SKIP1;
            return;
        }
        restart_parse(s);
        return frame_byte(s, b, p);
    case P_LEN_LO: s->frame_len = b; break;
    // frame_len adds the two id bytes to the length field. count counts the id and body bytes, so
    // a length of 0 completes right after the id.
    case P_LEN_HI: s->frame_len = (s->frame_len | uint32_t(b) << 8) + 2; s->count = 0; break;
    case P_ID_LO:
    case P_SID_LO: s->id = b; s->count++; break;
    case P_ID_HI:
    case P_SID_HI: s->id = uint16_t(s->id | b << 8); s->count++; break;
    case P_BODY: s->count++; break;
    default: break;  // the two carried bytes of a short frame
    }
    if (s->parse == P_SID_HI) return frame_complete(s, CODESYS_SHORT);
    // At the first id byte the header is known to be a frame, so the stray bytes before its start
    // go out as OUTSIDE.
    if (s->parse == P_ID_LO || s->parse == P_SID_LO) header_done(s);
    if (s->parse != P_BODY) s->parse++;
    if (s->parse >= P_ID_HI && s->parse <= P_BODY && s->count >= s->frame_len)
        frame_complete(s, s->frame_len - 2 > LONGEST_SHORT_FRAME ? CODESYS_LONG : CODESYS_FRAME);
}

void telnet_done(codesys_state* s) {
    // A frame in progress when a command completes is not kept. Its bytes go out as OUTSIDE with
    // whatever came before the command.
    if (s->verbose && s->parse != P_SEARCH) log_debug("Forward incomplete codesys frame due to telnet command");
    forward(s, CODESYS_OUTSIDE, size_t(s->cmd_start), 0);
    s->telnet = T_NONE;
    s->cmd_start = -1;
    s->kind = CODESYS_TELNET;
    forward(s, CODESYS_TELNET, s->fill, 0);
    restart_parse(s);
    client_frame_mode(s, CODESYS_TELNET, 0);
}

// One byte of the client's stream (already in the buffer at its end).
void client_byte(codesys_state* s, uint8_t b) {
    int p = int(s->fill) - 1;
    switch (s->telnet) {
    case T_NONE:
        if (b != IAC) return frame_byte(s, b, p);
        s->telnet = T_IAC;
        s->cmd_start = p;
        return;
    case T_IAC:
        // The second 255 is dropped from the buffer, and the first is fed to the framing at its
        // own position, p - 1.
        if (b == IAC) {  // an escaped data byte: the first 255 stays as data
            s->fill--;
            s->telnet = T_NONE;
            s->cmd_start = -1;
            return frame_byte(s, b, p - 1);
        }
        // Commands below SB are two bytes long. SB and the four option verbs above it wait for
        // another byte.
        if (b < SB) return telnet_done(s);
        s->telnet = T_CMD;
        s->telnet_cmd = b;
        return;
    case T_CMD:
        // An option verb ends with its option byte. Only a subnegotiation runs on until IAC SE.
        if (s->telnet_cmd != SB) return telnet_done(s);
        s->telnet = b == IAC ? T_SUB_IAC : T_SUB;
        return;
    case T_SUB: s->telnet = b == IAC ? T_SUB_IAC : T_SUB; return;
    default:  // after an odd run of 255s inside a subnegotiation
        if (b == SE) return telnet_done(s);
        s->telnet = T_SUB;
        return;
    }
}

// The buffer is full: a frame or command this long cannot be held.
void give_up_buffer(codesys_state* s) {
    forward(s, CODESYS_OUTSIDE, s->fill, 0);
    restart_parse(s);
    s->telnet = T_NONE;
    s->cmd_start = -1;
}

// The input ended: keep only what may still become a frame or a command.
void input_end(codesys_state* s) {
    // A partial frame or command stays buffered for the next input. Only the bytes before it go
    // out now.
    if (s->parse != P_SEARCH) return forward(s, CODESYS_OUTSIDE, size_t(s->start), 0);
    if (s->telnet != T_NONE) return forward(s, CODESYS_OUTSIDE, size_t(s->cmd_start), 0);
    // Bytes outside any frame or command go out with the kind of the last frame or command
    // completed since the previous input end, or OUTSIDE if there was none.
    forward(s, s->kind, s->fill, 0);
    s->kind = CODESYS_OUTSIDE;
}

// --- device to client ----------------------------------------------------

// The id at frame bytes 4 and 5, a doubled 255 counting as one byte; 0 when
// the frame is shorter.
uint16_t device_frame_id(const uint8_t* data, size_t len) {
    // Copies the frame's first six bytes with each doubled 255 collapsed to one, then reads the id
    // from bytes 4 and 5.
    uint8_t logical[ID_OFFSET + 2];
    size_t n = 0;
    for (size_t i = 0; i < len && n < sizeof logical; i++) {
        logical[n++] = data[i];
        if (data[i] == IAC && i + 1 < len && data[i + 1] == IAC) i++;
    }
    return n == sizeof logical ? uint16_t(logical[ID_OFFSET] | logical[ID_OFFSET + 1] << 8) : 0;
}

// The device's frame against the mode; true when it is swallowed.
bool device_frame_mode(codesys_state* s, uint8_t kind, uint16_t id) {
    // A short frame from the device is its acknowledgement of the client's frame with that id. In
    // the acknowledging modes, acknowledgements already sent locally are swallowed.
    bool ack = kind == CODESYS_SHORT;
    switch (s->mode) {
    case CODESYS_ACKING:
    case CODESYS_DRAINING:
    case CODESYS_HELD:
        if (!ack) ring_clear(s);
        if (!ack || id == 0) {
            s->mode = CODESYS_IDLE;
            return false;
        }
        if (s->mode == CODESYS_HELD) {
            // The window shrinks to the number of frames outstanding plus one, so later frames are
            // held sooner.
            if (s->outstanding + 1 < s->window) s->window = uint8_t(s->outstanding + 1);
            // If the device acknowledged an id in the ring and frames are still outstanding, a
            // slot is free, so the held frame is acknowledged locally.
            if (ring_take_until(s, id) && s->outstanding) {
                push_and_ack(s, s->held);
                s->mode = CODESYS_ACKING;
                return true;
            }
            s->mode = CODESYS_IDLE;
            return false;
        }
        if (ring_take_until(s, id)) return true;
        s->mode = CODESYS_IDLE;
        return false;
    case CODESYS_STARTED:
        if (ack) s->mode = CODESYS_IDLE;
        // A long frame from the device makes its later frames wait until the client acknowledges
        // this id.
        if (kind == CODESYS_LONG) {
            s->expected_ack = id;
            s->mode = CODESYS_THROTTLED;
        }
        return false;
    case CODESYS_THROTTLED:
        if (kind == CODESYS_TELNET) {
            s->queue.clear();
            s->mode = CODESYS_IDLE;
            return false;
        }
        // Every non-telnet device frame is swallowed while throttled. The caller queues it.
        return true;
    default: return false;
    }
}

}  // namespace

// The state is reset before the buffer is allocated. The result is 1 on success and 0 when the
// buffer cannot be had.
int codesys_init(codesys_state* s, bool verbose, codesys_output out) {
    *s = codesys_state{};
    s->buf.reset(new (std::nothrow) uint8_t[CODESYS_BUFFER]);
    s->verbose = verbose;
    s->out = out;
    return s->buf ? 1 : 0;
}

// Assigning a fresh state also drops the buffer and the queue.
void codesys_free(codesys_state* s) { *s = codesys_state{}; }

int codesys_from_client(codesys_state* s, const uint8_t* data, size_t len) {
    s->failed = 0;
    for (size_t i = 0; i < len; i++) {
        // A full buffer is flushed as OUTSIDE before the byte is stored, so a frame or command
        // longer than the buffer is never recognised.
        if (s->fill == CODESYS_BUFFER) give_up_buffer(s);
        s->buf[s->fill++] = data[i];
        client_byte(s, data[i]);
    }
    input_end(s);
    if (s->verbose) log_debug("=> %c%c %d|%d", ml(s), kl(s->kind), s->outstanding, queued(s));
    return s->failed;
}

int codesys_from_device(codesys_state* s, const uint8_t* payload, size_t len) {
    s->failed = 0;
    wire_reader r(payload, len);
    uint8_t kind = r.u8();
    if (!r.ok) return 0;
    const uint8_t* frame = r.bytes(r.left());
    size_t n = len - 1;
    uint16_t id = device_frame_id(frame, n);
    if (s->verbose) log_debug("<- %c%c %d|%d %04x %d", ml(s), kl(kind), s->outstanding, queued(s), id, int(n));
    // This is checked before device_frame_mode changes the mode. Only frames swallowed under
    // throttling are queued, and frames acknowledged through the ring are dropped.
    bool throttled = s->mode == CODESYS_THROTTLED && kind != CODESYS_TELNET;
    if (device_frame_mode(s, kind, id)) {
        if (throttled) s->queue.push_back({kind, id, std::vector<uint8_t>(frame, frame + n)});
        if (s->verbose) log_debug("X= %c%c %d|%d %04x", ml(s), kl(kind), s->outstanding, queued(s), id);
    } else {
        emit(s, CODESYS_RAW, frame, n);
    }
    if (s->verbose) log_debug("<= %c%c %d|%d", ml(s), kl(kind), s->outstanding, queued(s));
    return s->failed;
}

void codesys_send_ack(codesys_state* s, uint16_t id) {
    uint8_t msg[8];
    wire_writer w(msg, sizeof msg);
    w.u8(MARK_SHORT);
    w.u8(MARK_SHORT);
    w.le16(ACK_TYPE);
    // Each id byte equal to 255 is doubled as telnet escaping. Id 0x12FF goes out as 55 55 0A 00
    // FF FF 12.
    for (uint8_t b : {uint8_t(id), uint8_t(id >> 8)}) {
        w.u8(b);
        if (b == IAC) w.u8(IAC);
    }
    if (s->verbose) log_debug("<+ ACK #%d %04x", s->outstanding, id);
    emit(s, CODESYS_RAW, msg, w.pos);
}
