// Dispatch of the server's messages once the link is authorised: one table
// row per opcode with the shortest payload its handler reads.
#include <cstdio>
#include <cstring>

#include "serverlink/dispatch.h"

#include "core/log.h"
#include "core/loop.h"
#include "serverlink/activation.h"
#include "serverlink/agent.h"
#include "serverlink/session.h"

namespace {

// A provider's delivery result that keeps the channel open.
constexpr int DELIVER_HELD = 15;
// Command block flags: the first piece.
constexpr int PIECE_FIRST = 1;

// The slot of a channel id: its low byte when that slot holds it, else a
// search of all slots; -1 when unknown. A free slot holds 0, so id 0 is never
// a channel.
int find_slot(const ks_zid_module* m, uint16_t id) {
    // The low byte is tried first. For example, id 0x0203 is found at once when channels[3] holds
    // 0x0203. Otherwise every slot is searched, because the provider picks the slot and an id need
    // not sit at its low byte.
    if (!id) return -1;
    int s = id & 0xff;
    if (s < KS_SLOTS && m->channels[s] == id) return s;
    for (int i = 0; i < KS_SLOTS; i++)
        if (m->channels[i] == id) return i;
    return -1;
}

// Gives what the slot named by the id's low byte holds, for log lines only. It is 0 when that byte
// is past the slots or the slot is free.
int expected_id(const ks_zid_module* m, uint16_t id) {
    int s = id & 0xff;
    return s < KS_SLOTS ? m->channels[s] : 0;
}

// The reply keeps the received opcode, the third byte, the module byte and header bytes 4 and 5;
// only the second byte is replaced by status. It carries no payload.
int echo_header(ks_conn* c, const uint8_t* hdr, uint8_t status) {
    ks_msgbuf b;
    uint8_t* h = b.start(hdr[0], status, hdr[2], hdr[3]);
    memcpy(h + 4, hdr + 4, 2);
    return ks_zid_send_record(c, h, 0);
}

// The slot is freed before the provider's close runs, so a lookup made from inside close no longer
// finds the channel.
void close_channel(ks_zid_module* m, int slot) {
    m->channels[slot] = 0;
    if (m->provider && m->provider->close) m->provider->close(m, slot);
}

// One message being dispatched.
struct msg {
    // One message as the handlers see it: the connection, the target module, the header, and a
    // reader over the payload length the header gives.
    ks_conn* c;
    ks_zid_module* m;
    const uint8_t* h;
    ks_reader r;  // the payload
    uint16_t channel() const { return ks_msg_channel(h); }
};

// The request format depends on the connection's ui_mode. Mode 1 sends a length-prefixed text; any
// other mode sends an optional skipped byte, a flags byte and a little-endian 16-bit value. The
// provider chooses the slot.
int channel_open(msg& x) {
    ks_zid_module* m = x.m;
    const ks_channel_provider* pv = m->provider;
    int slot = -1, value = 0, vc = 0, vd = 0, r;
    if (!pv) return 0;
    if (x.c->ui_mode == 1) {
        // L comes from one byte, so it is at most 255 and always fits request with its terminator.
        size_t L = x.r.u8();
        const uint8_t* text = x.r.bytes(L);
        if (!text || !pv->open_mode1) return echo_header(x.c, x.h, ks_open_refusal(KS_REFUSED)) ? 1 : 0;
        char request[256];
        memcpy(request, text, L);
        request[L] = 0;
        // Only in mode 1 is the message's channel made current before the provider's open runs.
        ks_zid_set_current_channel(x.channel());
        r = pv->open_mode1(m, request, &slot, &vc, &vd);
        value = vc;
    } else {
        if (!pv->open_mode2) return echo_header(x.c, x.h, ks_open_refusal(KS_REFUSED)) ? 1 : 0;
        int flags = 0, v = 0;
        // A payload of 1 to 3 bytes passes the row's minimum length of 1 but leaves flags and v at
        // 0.
        if (x.r.has(4)) {
            x.r.skip(1);
            flags = x.r.u8();
            v = x.r.le16();
        }
        r = pv->open_mode2(m, flags, v, &slot, &value);
    }
    // A slot outside 0..KS_SLOTS-1 counts as a refusal even after a 0 result, and the refusal
    // status comes from ks_open_refusal(r). KS_PENDING records the channel id but sends no reply
    // yet.
    if ((r == 0 || r == KS_PENDING) && slot >= 0 && slot < KS_SLOTS) {
        m->channels[slot] = x.channel();
        if (r == KS_PENDING) return 0;
        // Any non-zero send result reaches the dispatcher's caller as 1.
        return ks_zid_send_open_reply(m, slot, 0, value, 0) ? 1 : 0;
    }
    return echo_header(x.c, x.h, ks_open_refusal(r)) ? 1 : 0;
}

int channel_data(msg& x) {
    ks_zid_module* m = x.m;
    uint16_t id = x.channel();
    int s = find_slot(m, id);
    // Data for an unknown channel, or for a provider without deliver, is dropped without a reply.
    if (s < 0 || !m->provider || !m->provider->deliver) return 0;
    int r = m->provider->deliver(m, s, x.r.rest(), x.r.rest_len());
    // Any delivery result other than 0 or DELIVER_HELD closes the channel here and tells the
    // server with a close that carries the same id.
    if (r && r != DELIVER_HELD) {
        close_channel(m, s);
        return ks_zid_send_short(m, KS_OP_CHANNEL_CLOSE, id) ? 1 : 0;
    }
    return 0;
}

int channel_close(msg& x) {
    uint16_t id = x.channel();
    int s = find_slot(x.m, id);
    // A close for an unknown channel is still answered with a close. It is logged only when the
    // low-byte slot holds a different live id. A close for a known channel frees it with no reply.
    if (s < 0) {
        int e = expected_id(x.m, id);
        if (e && e != id) log_info("close(%x): no handler (expected %x)", unsigned(id), unsigned(e));
        return ks_zid_send_short(x.m, KS_OP_CHANNEL_CLOSE, id) ? 1 : 0;
    }
    close_channel(x.m, s);
    return 0;
}

int keepalive(msg& x) {
    // Only keepalives with the answer bit in the third header byte are echoed. The echo keeps the
    // second byte, the module byte and the channel field, and clears the third byte, so it carries
    // no answer bit.
    if (!(x.h[2] & KS_KEEPALIVE_ANSWER)) return 0;
    ks_msgbuf b;
    uint8_t* e = b.start(KS_OP_KEEPALIVE, x.h[1], 0, x.h[3]);
    memcpy(e + 4, x.h + 4, 2);
    return ks_zid_send_record(x.c, e, 0) ? 1 : 0;
}

// The payload is a 32-byte key and an optional mode byte; the row's minimum of 32 makes key
// non-null. With exactly 32 bytes the mode is 2. With 33 bytes the mode must be 2 or 3. Anything
// longer, or a bad mode, is ignored without a reply.
int record_key(msg& x) {
    size_t n = x.r.left();
    const uint8_t* key = x.r.bytes(32);
    uint8_t mode = n == 33 ? x.r.u8() : 2;
    if (n > 33 || (n == 33 && mode != 2 && mode != 3)) return 0;
    // The key is installed on the connection and stored, then acknowledged with an empty key
    // message that echoes the module byte.
    ks_zid_install_key(x.c, key, mode);
    ks_zid_store_key(key);
    ks_msgbuf b;
    return ks_zid_send_record(x.c, b.start(KS_OP_KEY, 0, 0, x.h[3]), 0) ? 1 : 0;
}

// A command block piece. First piece: flags, total, id, a reserved byte, the
// body; a later piece: flags, id, a reserved byte, the body. Command errors
// are answered to the server; they never end the link.
int command(msg& x) {
    // A module that never offered command blocks was sent one: the server
    // and this side disagree about the module, and the link ends.
    if (!x.m->ops->command_marker) return KS_REFUSED;
    ks_reader& r = x.r;
    // The total read from the first piece is handed on, but ks_zid_command_block leaves that
    // parameter unnamed and unused. A later piece shorter than its id and reserved byte (5 bytes)
    // is dropped.
    int f = r.u8();
    if (f & PIECE_FIRST) {
        uint32_t total = r.le32();
        uint32_t id = r.le32();
        r.skip(1);
        ks_zid_command_block(x.m, r.rest(), r.rest_len(), f, id, total);
    } else if (r.has(5)) {
        uint32_t id = r.le32();
        r.skip(1);
        ks_zid_command_block(x.m, r.rest(), r.rest_len(), f, id, 0);
    }
    return 0;
}

// ---------------------------------------------------------------- notices

// The server's settings for a module: heartbeat period, cookie, domain.
void settings(msg& x) {
    ks_conn* c = x.c;
    ks_zid_module* m = x.m;
    const ks_agent_ops* ops = m->ops;
    ks_reader& r = x.r;
    // One kind byte picks the setting. An empty payload sets r.bad, and nothing changes.
    uint8_t kind = r.u8();
    if (r.bad) return;
    if (kind == KS_SETTING_PERIOD) {
        // Only module 0's period counts. For example, a little-endian 180 makes the heartbeat
        // period 180 seconds, resets send_idle to it and sends a ping at once.
        if (m->index == 0 && r.has(4)) {
            c->heartbeat_period = int(r.le32());
            c->session.send_idle = c->heartbeat_period;
            ks_zid_send_ping(c, 0);
        }
    } else if (kind == KS_SETTING_COOKIE) {
        size_t len = r.u8();
        size_t max = ops->desc ? ops->desc->cookie_size : 0;
        const uint8_t* cookie = r.bytes(len);
        // The cookie is refused and logged in any of these cases: the agent has no cookie op, the
        // length exceeds its descriptor's cookie_size (0 without a descriptor), the bytes run
        // short, or the op returns non-zero.
        if (!ops->cookie || len > max || !cookie || ops->cookie(m, cookie, len, c)) log_info("Invalid KS cookie");
    } else if (kind == KS_SETTING_DOMAIN && r.has(4)) {
        // The layout is a code byte, a little-endian length and the domain bytes; the has(4) check
        // covers the code and length. The copy is cut to 255 characters and terminated.
        int code = r.u8();
        size_t dl = r.le16();
        const uint8_t* d = r.bytes(dl);
        if (!d) return;
        char domain[256];
        size_t cl = dl < sizeof domain - 1 ? dl : sizeof domain - 1;
        memcpy(domain, d, cl);
        domain[cl] = 0;
        ks_zid_domain_attached(m, code, domain);
        if (m->index == 0 && r.left()) {
            // Module 0's logo block: 255 and two reserved bytes remove the
            // logo; else the value, the name and 8 reserved bytes.
            size_t L = r.u8();
            if (L == 255) {
                ks_zid_update_logo(m, nullptr, 0, 0);
                r.skip(2);
            } else if (r.has(4 + L)) {
                uint32_t value = r.le32();
                ks_zid_update_logo(m, reinterpret_cast<const char*>(r.bytes(L)), L, value);
                r.skip(8);
            } else {
                // A logo block too short for its value and name is skipped whole, so no module
                // flag byte is read after it.
                r.skip(r.left());
            }
        }
        // A byte left over becomes the module flag. The domain's code then goes out as a link
        // event.
        if (r.rest_len()) m->module_flag = r.u8();
        ks_zid_event(c, code);
    }
}

// The first payload byte picks the notice, and unknown notices are ignored. Only module 0's
// disable returns non-zero (KS_BARRED).
int notice(msg& x) {
    ks_conn* c = x.c;
    ks_zid_module* m = x.m;
    ks_link_state* l = ks_link();
    const ks_agent_ops* ops = m->ops;
    switch (x.r.u8()) {
    case KS_NOTICE_ADDED:
        log_info("Added to Keystead");
        ks_zid_event(c, KS_EV_ADDED);
        break;
    case KS_NOTICE_DELETED:
        log_info("Deleted from Keystead");
        ks_zid_event(c, KS_EV_REVOKED);
        break;
    case KS_NOTICE_DISABLED:
        if (m->index) {
            // Disabled before the event is told, so that whatever the event
            // stops does not report the module down to the server that
            // disabled it.
            log_info("Remote Management for agent disabled by Administrator");
            ks_zid_module_detach(m);
            m->state = KS_MOD_DISABLED;
            ks_zid_event(c, KS_EV_DISABLED);
            break;
        }
        ks_zid_event(c, KS_EV_DISABLED);
        log_info("Remote Management disabled by Administrator");
        // When module 0 is disabled, every other module with ops that is up is reported down with
        // 4 before module 0 detaches. The connection then enters KS_ST_REJECTED and, outside a
        // relay, the thread's link is barred.
        for (int i = 1; i < KS_MODULES; i++)
            if (c->modules[i].ops && c->modules[i].up) ks_zid_module_down(&c->modules[i], 4, 0);
        ks_zid_module_detach(m);
        ks_conn_enter(c, KS_ST_REJECTED, "remote management disabled");
        if (!c->relay) l->barred = 1;
        return KS_BARRED;
    case KS_NOTICE_FLAGS:
        // The hook runs unless it already finished. A 0 result keeps it marked running, a negative
        // one clears the heartbeat, and a positive one marks it done so it never runs again.
        if (ops->heartbeat_hook && m->heartbeat != KS_BEAT_HOOK_DONE) {
            m->heartbeat = KS_BEAT_HOOK_RUNNING;
            int r = ops->heartbeat_hook(m, ops);
            m->heartbeat = r == 0 ? KS_BEAT_HOOK_RUNNING : r < 0 ? KS_BEAT_NONE : KS_BEAT_HOOK_DONE;
        }
        if (x.r.left()) {
            uint8_t flags = x.r.u8();
            if (m->index)
                m->module_flag = flags;
            else
                l->link_flags = (l->link_flags & 0x00ffffff) | uint32_t(flags) << 24;
        }
        break;
    case KS_NOTICE_SETTINGS:
        settings(x);
        break;
    case KS_NOTICE_DOMAIN_TOKEN:
        // A first payload byte of 1 becomes the bad-domain-token event. Any other payload,
        // including an empty one, goes whole to the agent's notice op.
        if (x.r.left() && x.r.rest()[0] == 1)
            ks_zid_event(c, KS_EV_BAD_DOMAIN_TOKEN);
        else if (ops->notice)
            ops->notice(m, KS_NOTICE_DOMAIN_TOKEN, x.r.left(), x.r.rest());
        break;
    case KS_NOTICE_VALUE:
        if (ops->value) ops->value(m, nullptr);
        break;
    default:
        break;
    }
    return 0;
}

// ---------------------------------------------------------------- the rest

int reconnect(msg& x) {
    ks_conn* c = x.c;
    log_info("Reconnect to Keystead");
    // The kind and relay flag are saved first and used for the new connection. Outside a relay,
    // the thread's setup deadline is set 60 seconds past its seconds counter.
    uint32_t kind = c->kind;
    bool relay = c->relay;
    ks_zid_shutdown(c, 5, 120);
    int r = ks_zid_connect(c, kind, relay);
    if (!relay) ks_link()->setup_deadline = ks_link()->seconds + 60;
    return r;
}

int announce_answer(msg& x) {
    ks_zid_module* m = x.m;
    // A non-zero second header byte means rejected. Acceptance with a sub_id arms a heartbeat only
    // when none is set. The provider's ack gets slot -1 here; stored uses -2 and texts -3.
    if (x.h[1]) {
        log_info("Agent rejected");
        m->state = KS_MOD_REJECTED;
    } else {
        m->state = KS_MOD_ACCEPTED;
        if (m->sub_id && !m->heartbeat) m->heartbeat = KS_BEAT_WANTED;
    }
    if (m->provider && m->provider->ack) m->provider->ack(m, -1, x.h[1], x.c->modules);
    return 0;
}

int channel_ack(msg& x) {
    ks_zid_module* m = x.m;
    const ks_channel_provider* pv = m->provider;
    uint16_t id = x.channel();
    int s = find_slot(m, id);
    if (s < 0) {
        log_info("ack(%x : %x): no handler (expected %x)", unsigned(id), x.h[1], unsigned(expected_id(m, id)));
        return 0;
    }
    int r = pv && pv->ack ? pv->ack(m, s, x.h[1], x.c->modules) : 0;
    // The channel closes when the provider's ack returns non-zero or the status in the second
    // header byte is non-zero.
    if (r || x.h[1]) close_channel(m, s);
    return 0;
}

int stored(msg& x) {
    ks_link_state* l = ks_link();
    l->stored_channel = x.channel();
    size_t n = x.r.left();
    // The latest stored message replaces the previous one in the thread's link state, cut to
    // KS_RX_SIZE bytes.
    l->stored_length = uint16_t(n < sizeof l->stored_payload ? n : sizeof l->stored_payload);
    memcpy(l->stored_payload, x.r.rest(), l->stored_length);
    const ks_channel_provider* pv = x.m->provider;
    if (pv && pv->ack) pv->ack(x.m, -2, x.h[1], x.c->modules);
    return 0;
}

// Two counted texts (each length byte counts itself) at the offset the
// channel field gives.
int texts(msg& x) {
    const ks_channel_provider* pv = x.m->provider;
    if (!pv || !pv->texts) return 0;
    // A non-zero status carries no texts; it goes to the provider's ack with slot -3.
    if (x.h[1]) {
        if (pv->ack) pv->ack(x.m, -3, x.h[1], x.c->modules);
        return 0;
    }
    ks_reader r = x.r;
    // Here the channel field serves as an offset into the payload, not as an id.
    r.skip(x.channel());
    char t[2][256];
    for (char* out : t) {
        // Because each length byte counts itself, l=6 means 5 text bytes, l=1 an empty text, and
        // l=0 a bad datagram. At most 254 bytes fit the 256-byte buffers.
        size_t l = r.u8();
        const uint8_t* s = l ? r.bytes(l - 1) : nullptr;
        if (!s) {
            log_info("Received bad datagram");
            return 0;
        }
        memcpy(out, s, l - 1);
        out[l - 1] = 0;
    }
    // The provider gets both texts and the whole payload, taken from x.r and not from the advanced
    // copy.
    pv->texts(x.m, t[0], t[1], x.r.p, x.r.n);
    return 0;
}

int activation_answer(msg& x) { return zez_activate_response(x.c, x.h, x.r.rest(), x.r.rest_len()); }

int channel_control(msg& x) {
    ks_zid_module* m = x.m;
    uint16_t id = x.channel();
    int s = find_slot(m, id);
    // Control for an unknown channel is only logged; no reply is sent.
    if (s < 0) {
        log_info("control(%x): no handler (expected %x)", unsigned(id), unsigned(expected_id(m, id)));
        return 0;
    }
    if (m->provider && m->provider->control) m->provider->control(m, s, x.h[1], x.c->modules);
    return 0;
}

struct opcode_row {
    uint8_t opcode;
    uint8_t min_len;  // shorter payloads are ignored
    int (*handler)(msg& x);  // null: ignored
};

// Opcode 20 goes to ks_zid_ignore. A null handler lets opcodes 21, 23 and 24 pass silently instead
// of being answered as unknown.
const opcode_row opcode_table[] = {
    {KS_OP_CHANNEL_OPEN, 1, channel_open},
    {KS_OP_CHANNEL_DATA, 0, channel_data},
    {KS_OP_CHANNEL_CLOSE, 0, channel_close},
    {KS_OP_KEEPALIVE, 0, keepalive},
    {KS_OP_KEY, 32, record_key},
    {KS_OP_COMMAND, 1, command},
    {KS_OP_NOTICE, 1, notice},
    {KS_OP_RECONNECT, 0, reconnect},
    {KS_OP_ANNOUNCE, 0, announce_answer},
    {KS_OP_CHANNEL_ACK, 0, channel_ack},
    {KS_OP_STORED, 0, stored},
    {KS_OP_TEXTS, 0, texts},
    {KS_OP_TEXTS_2, 0, texts},
    {KS_OP_CHANNEL_CONTROL, 0, channel_control},
    {KS_OP_EXT, 0, activation_answer},
    // The relay driver's messages, on its own connection.
    {20, 0, [](msg& x) { return ks_zid_ignore(&x); }},
    {21, 0, nullptr},
    {23, 0, nullptr},
    {24, 0, nullptr},
};

const opcode_row* find_row(uint8_t op) {
    for (const opcode_row& row : opcode_table)
        if (row.opcode == op) return &row;
    return nullptr;
}

}  // namespace

// The module index is the fourth header byte. An index out of range, a module without an agent, or
// an unknown opcode is answered with a status and dropped, returning 0. A payload below the row's
// minimum is dropped silently. Otherwise the handler's result (for example KS_BARRED or
// KS_REFUSED) is returned.
int ks_zid_dispatch(ks_conn* c, uint8_t* h, uint8_t* p) {
    size_t n = ks_msg_length(h);
    int mi = h[3];
    uint8_t op = h[0];
    if (mi >= KS_MODULES || !c->modules[mi].ops) {
        log_info("Bad module index #%d/%d.%x %x:%x:%x", mi, op, h[1], h[2], unsigned(ks_msg_channel(h)),
                 unsigned(n));
        ks_zid_send_status(c, mi, KS_STATUS_BAD_MODULE);
        return 0;
    }
    const opcode_row* row = find_row(op);
    if (!row) {
        log_info("unknown opcode");
        ks_zid_send_status(c, mi, KS_STATUS_UNKNOWN_OPCODE);
        return 0;
    }
    if (!row->handler || n < row->min_len) return 0;
    msg x{c, &c->modules[mi], h, ks_reader(p, n)};
    return row->handler(x);
}
