// Dispatch of the server's messages once the link is authorised, and the
// command blocks through which the server reads, writes and acts.
#include <cstdio>
#include <cstring>

#include "core/ipc.h"
#include "core/log.h"
#include "serverlink/zid.h"

namespace {

// The slot of a channel id: its low byte when that slot holds it, else a
// search of all slots; -1 when unknown. A free slot holds 0, so id 0 is never
// a channel.
int find_slot(const ks_zid_module* m, uint16_t id) {
    if (!id) return -1;
    int s = id & 0xff;
    if (s < KS_SLOTS && m->channels[s] == id) return s;
    for (int i = 0; i < KS_SLOTS; i++)
        if (m->channels[i] == id) return i;
    return -1;
}

int expected_id(const ks_zid_module* m, uint16_t id) {
    int s = id & 0xff;
    return s < KS_SLOTS ? m->channels[s] : 0;
}

int echo_header(ks_conn* c, const uint8_t* hdr, uint8_t status) {
    ks_msgbuf b;
    uint8_t* h = b.start(hdr[0], status, hdr[2], hdr[3]);
    memcpy(h + 4, hdr + 4, 2);
    return ks_zid_send_record(c, h, 0);
}

int refusal_code(int result) { return result == 4 ? 1 : result == 6 ? 3 : 2; }

void close_block(ks_zid_module* m) {
    m->cb_open = m->cb_writing = m->cb_noreply = false;
    m->cb_id = 0;
}

int channel_open(ks_conn* c, ks_zid_module* m, uint8_t* h, uint8_t* p, size_t n) {
    const ks_channel_provider* pv = m->provider;
    uint16_t id = ks_msg_channel(h);
    int slot = -1, value = 0, vc = 0, vd = 0, r;
    if (!pv || !n) return 0;
    if (c->ui_mode == 1) {
        size_t L = p[0];
        // The text ends in place behind its bytes; it must lie in the payload.
        if (L + 1 > n || !pv->open_mode1) return echo_header(c, h, uint8_t(refusal_code(4)));
        p[1 + L] = 0;
        r = pv->open_mode1(m, reinterpret_cast<char*>(p + 1), &slot, &vc, &vd);
        value = vc;
    } else {
        if (!pv->open_mode2) return echo_header(c, h, uint8_t(refusal_code(4)));
        int flags = n >= 4 ? p[1] : 0;
        int v = n >= 4 ? ks_le16(p + 2) : 0;
        r = pv->open_mode2(m, flags, v, &slot, &value);
    }
    if ((r == 0 || r == KS_PENDING) && slot >= 0 && slot < KS_SLOTS) {
        m->channels[slot] = id;
        if (r == KS_PENDING) return 0;
        return ks_zid_send_open_reply(m, slot, 0, value, 0);
    }
    return echo_header(c, h, uint8_t(refusal_code(r)));
}

int notice(ks_conn* c, ks_zid_module* m, uint8_t* p, size_t n) {
    if (n < 1) return 0;
    ks_link_state* l = ks_link();
    const ks_agent_ops* ops = m->ops;
    switch (p[0]) {
    case 1:
        log_info("Added to Keystead");
        ks_zid_event(c, 8);
        break;
    case 2:
        log_info("Deleted from Keystead");
        ks_zid_event(c, 13);
        break;
    case 3:
        ks_zid_event(c, 11);
        if (m->index) {
            log_info("Remote Management for agent disabled by Administrator");
            ks_zid_module_detach(m);
            m->state = KS_MOD_DISABLED;
            break;
        }
        log_info("Remote Management disabled by Administrator");
        for (int i = 1; i < KS_MODULES; i++)
            if (c->modules[i].ops && c->modules[i].up) ks_zid_module_down(&c->modules[i], 4, 0);
        ks_zid_module_detach(m);
        c->state = KS_ST_REJECTED;
        if (!c->relay) l->barred = 1;
        return KS_BARRED;
    case 4:
        if (ops->heartbeat_hook && m->heartbeat != 3) {
            m->heartbeat = 2;
            int r = ops->heartbeat_hook(m, ops);
            m->heartbeat = r == 0 ? 2 : r < 0 ? 0 : 3;
        }
        if (n >= 2) {
            if (m->index)
                m->module_flag = p[1];
            else
                l->link_flags = (l->link_flags & 0x00ffffff) | uint32_t(p[1]) << 24;
        }
        break;
    case 5:
        if (n < 2) break;
        if (p[1] == 1) {
            if (m->index == 0 && n >= 6) {
                c->heartbeat_period = int(ks_le32(p + 2));
                c->send_idle = c->heartbeat_period;
                ks_zid_send_ping(c, 0);
            }
        } else if (p[1] == 2) {
            size_t len = n >= 3 ? p[2] : 0;
            size_t max = ops->desc ? ops->desc->cookie_size : 0;
            if (!ops->cookie || len > max || 3 + len > n || ops->cookie(m, p + 3, len, c))
                log_info("Invalid KS cookie");
        } else if (p[1] == 3 && n > 5) {
            int code = p[2];
            size_t dl = ks_le16(p + 3);
            if (5 + dl > n) break;
            char domain[256];
            size_t cl = dl < sizeof domain - 1 ? dl : sizeof domain - 1;
            memcpy(domain, p + 5, cl);
            domain[cl] = 0;
            ks_zid_domain_attached(m, code, domain);
            size_t pos = 5 + dl;
            if (m->index == 0 && pos < n) {
                size_t L = p[pos];
                if (L == 255) {
                    ks_zid_update_logo(m, nullptr, 0, 0);
                    pos += 3;
                } else if (pos + 5 + L <= n) {
                    uint32_t value = ks_le32(p + pos + 1);
                    ks_zid_update_logo(m, reinterpret_cast<const char*>(p + pos + 5), L, value);
                    pos += 5 + L + 8;
                } else {
                    pos = n;
                }
            }
            if (pos < n) m->module_flag = p[pos];
            ks_zid_event(c, code);
        }
        break;
    case 6:
        if (n >= 2 && p[1] == 1)
            ks_zid_event(c, 12);
        else if (ops->notice)
            ops->notice(m, p[0], n - 1, p + 1);
        break;
    case 7:
        if (ops->value) ops->value(m, nullptr);
        break;
    default:
        break;
    }
    return 0;
}

}  // namespace

int ks_zid_command_error(ks_zid_module* m, int result) {
    ks_conn* c = m->conn;
    if (result == KS_WOULD_BLOCK) {
        close_block(m);
        return 0;
    }
    if (result == 0 || result == 3) {
        if (m->cb_open && !m->cb_noreply) {
            ks_msgbuf b;
            ks_zid_send_record(c, b.start(9, 0, 0, m->index), 0);
        }
        close_block(m);
        if (result == 3) {
            int ah = m->ops && m->ops->after_action ? m->ops->after_action(m) : 0;
            if (m->index == 0 && ah != 3 && !c->relay) {
                if (ks_zid_forced_logout() != 0) ks_link()->forced_logout = 1;
            }
        }
        return 0;
    }
    int status;
    if (m->cb_open && m->cb_writing) {
        int ar = m->ops && m->ops->write ? m->ops->write(m, nullptr, nullptr, -1) : 0;
        status = (result == 1 || result == 4 || ar == 5) ? 175 : 176;
    } else {
        status = result == 4 ? 174 : 144;
    }
    if (m->cb_open && !m->cb_noreply) ks_zid_send_status(c, m->index, status);
    close_block(m);
    return (result == 1 || result == 4) ? 0 : result;
}

int ks_zid_command_block(ks_zid_module* m, const uint8_t* body, size_t len, int flags, uint32_t id,
                         uint32_t) {
    const ks_agent_ops* ops = m->ops;
    if (!m->cb_open) {
        if (!(flags & 1)) return 0;
        m->cb_open = true;
        m->cb_writing = m->cb_noreply = false;
        m->cb_id = id;
        m->cb_seen = true;
        size_t nl = len >= 4 ? size_t(body[2]) << 8 | body[3] : 0;
        if (len < 4 || nl == 0 || 4 + nl > len || body[4 + nl - 1] != 0) {
            log_info("command error: bad format");
            return ks_zid_command_error(m, 4);
        }
        int kind = body[0], bflags = body[1];
        const char* name = reinterpret_cast<const char*>(body + 4);
        const uint8_t* rest = body + 4 + nl;
        size_t rlen = len - 4 - nl;
        int r;
        switch (kind) {
        case 1:
            r = ops->read ? ops->read(m, name, bflags) : 4;
            return ks_zid_command_error(m, r);
        case 3:
            m->cb_noreply = (bflags & 2) != 0;
            r = ops->action ? ops->action(m, name, nl - 1, bflags) : 4;
            return ks_zid_command_error(m, r);
        case 2:
            m->cb_noreply = (bflags & 2) != 0;
            r = ops->write ? ops->write(m, name, nullptr, bflags & 3) : 4;
            if (r) return ks_zid_command_error(m, r);
            m->cb_writing = true;
            if (rlen && (r = ops->write(m, nullptr, rest, long(rlen))) != 0) return ks_zid_command_error(m, r);
            if (flags & 2) return ks_zid_command_error(m, ops->write(m, nullptr, nullptr, 0));
            return 0;
        default:
            log_info("command error: unknown");
            return ks_zid_command_error(m, 4);
        }
    }
    if ((flags & 1) || id != m->cb_id || !m->cb_writing) {
        log_error("command error: bad state. iwf=%d ok=%d fl=%x cc=%x/%x", m->cb_writing ? 1 : 0,
                  m->cb_open ? 1 : 0, unsigned(flags), unsigned(id), unsigned(m->cb_id));
        return ks_zid_command_error(m, 4);
    }
    int r = len ? ops->write(m, nullptr, body, long(len)) : 0;
    if (r) return ks_zid_command_error(m, r);
    if (flags & 2) return ks_zid_command_error(m, ops->write(m, nullptr, nullptr, 0));
    return 0;
}

int ks_zid_dispatch(ks_conn* c, uint8_t* h, uint8_t* p) {
    size_t n = ks_msg_length(h);
    int mi = h[3];
    uint8_t op = h[0];
    uint16_t id = ks_msg_channel(h);
    if (mi >= KS_MODULES || !c->modules[mi].ops) {
        log_info("Bad module index #%d/%d.%x %x:%x:%x", mi, op, h[1], h[2], unsigned(id), unsigned(n));
        ks_zid_send_status(c, mi, 241);
        return 0;
    }
    ks_zid_module* m = &c->modules[mi];
    const ks_channel_provider* pv = m->provider;
    switch (op) {
    case 2:
        return channel_open(c, m, h, p, n) ? 1 : 0;
    case 3: {
        int s = find_slot(m, id);
        if (s < 0 || !pv || !pv->deliver) return 0;
        int r = pv->deliver(m, s, p, n);
        if (r && r != 15) {
            m->channels[s] = 0;
            if (pv->close) pv->close(m, s);
            return ks_zid_send_short(m, 4, id) ? 1 : 0;
        }
        return 0;
    }
    case 4: {
        int s = find_slot(m, id);
        if (s < 0) {
            int e = expected_id(m, id);
            if (e && e != id) log_info("close(%x): no handler (expected %x)", unsigned(id), unsigned(e));
            return ks_zid_send_short(m, 4, id) ? 1 : 0;
        }
        m->channels[s] = 0;
        if (pv && pv->close) pv->close(m, s);
        return 0;
    }
    case 5:
        if (h[2] & 1) {
            ks_msgbuf b;
            uint8_t* e = b.start(5, h[1], 0, h[3]);
            memcpy(e + 4, h + 4, 2);
            return ks_zid_send_record(c, e, 0) ? 1 : 0;
        }
        return 0;
    case 7:
        if (n == 32 || (n == 33 && (p[32] == 2 || p[32] == 3))) {
            int mode = n == 33 ? p[32] : 2;
            ks_zid_install_key(c, p, mode);
            ks_zid_store_key(p);
            ks_msgbuf b;
            return ks_zid_send_record(c, b.start(7, 0, 0, h[3]), 0) ? 1 : 0;
        }
        return 0;
    case 8: {
        // Command errors are answered to the server; they never end the link.
        if (!m->ops->command_marker || n < 1) return 0;
        int f = p[0];
        if (f & 1) {
            bool whole = n >= 10;
            ks_zid_command_block(m, p + (whole ? 10 : n), whole ? n - 10 : 0, f, n >= 9 ? ks_le32(p + 5) : 0,
                                 n >= 5 ? ks_le32(p + 1) : 0);
        } else if (n >= 6) {
            ks_zid_command_block(m, p + 6, n - 6, f, ks_le32(p + 1), 0);
        }
        return 0;
    }
    case 10:
        return notice(c, m, p, n);
    case 11: {
        log_info("Reconnect to Keystead");
        uint32_t kind = c->kind;
        bool relay = c->relay;
        ks_zid_shutdown(c, 5, 120);
        int r = ks_zid_connect(c, kind, relay);
        if (!relay) ks_link()->setup_deadline = ks_link()->seconds + 60;
        return r;
    }
    case 12:
        if (h[1]) {
            log_info("Agent rejected");
            m->state = KS_MOD_REJECTED;
        } else {
            m->state = KS_MOD_ACCEPTED;
            if (m->sub_id && !m->heartbeat) m->heartbeat = 1;
        }
        if (pv && pv->ack) pv->ack(m, -1, h[1], c->modules);
        return 0;
    case 14: {
        int s = find_slot(m, id);
        if (s < 0) {
            log_info("ack(%x : %x): no handler (expected %x)", unsigned(id), h[1], unsigned(expected_id(m, id)));
            return 0;
        }
        int r = pv && pv->ack ? pv->ack(m, s, h[1], c->modules) : 0;
        if (r || h[1]) {
            m->channels[s] = 0;
            if (pv && pv->close) pv->close(m, s);
        }
        return 0;
    }
    case 15: {
        ks_link_state* l = ks_link();
        l->stored_channel = id;
        l->stored_length = uint16_t(n < sizeof l->stored_payload ? n : sizeof l->stored_payload);
        memcpy(l->stored_payload, p, l->stored_length);
        if (pv && pv->ack) pv->ack(m, -2, h[1], c->modules);
        return 0;
    }
    case 16:
    case 17: {
        if (!pv || !pv->texts) return 0;
        if (h[1]) {
            if (pv->ack) pv->ack(m, -3, h[1], c->modules);
            return 0;
        }
        size_t off = id;
        char t1[256], t2[256];
        size_t l1 = off < n ? p[off] : 0;
        size_t l2 = (l1 && off + l1 < n) ? p[off + l1] : 0;
        if (l1 < 1 || l2 < 1 || off + l1 + l2 > n) {
            log_info("Received bad datagram");
            return 0;
        }
        memcpy(t1, p + off + 1, l1 - 1);
        t1[l1 - 1] = 0;
        memcpy(t2, p + off + l1 + 1, l2 - 1);
        t2[l2 - 1] = 0;
        pv->texts(m, t1, t2, p, n);
        return 0;
    }
    case 18: {
        int s = find_slot(m, id);
        if (s < 0) {
            log_info("control(%x): no handler (expected %x)", unsigned(id), unsigned(expected_id(m, id)));
            return 0;
        }
        if (pv && pv->control) pv->control(m, s, h[1], c->modules);
        return 0;
    }
    case 20:
    case 21:
    case 22:
    case 23:
    case 24:
        return 0;
    default:
        log_info("unknown opcode");
        ks_zid_send_status(c, mi, 243);
        return 0;
    }
}
