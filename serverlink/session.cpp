// Session opening: hello, the server's first reply, hello reply, login and
// the login reply; and record keys.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/conf.h"
#include "core/log.h"
#include "crypto/hash.h"
#include "serverlink/tls_link.h"
#include "serverlink/zid.h"

namespace {

constexpr uint32_t YEAR_2000 = 946684800;

// Ends the session opening with a refusal: state 17, barred unless relay.
int rejected(ks_conn* c, int barred) {
    if (!c->relay) ks_link()->barred = barred;
    ks_net_disconnect(c);
    c->state = KS_ST_REJECTED;
    return KS_BARRED;
}

int bad_reply(ks_conn* c, const char* text) {
    log_info("%s", text);
    ks_zid_event(c, 3);
    return rejected(c, 1);
}

// The stored 16-byte key of the key slot, when one is there and looks set.
bool stored_key(uint8_t out[16]) {
    if (ks_zid_ckey_get(ks_agent_identity_get(), out, 2) != 0) return false;
    for (int i = 8; i < 16; i++)
        if (out[i]) return true;
    return false;
}

int connected(ks_conn* c, const uint8_t* payload, size_t n, bool parse) {
    ks_link_state* l = ks_link();
    c->state = KS_ST_AUTHORISED;
    if (!c->relay) {
        l->link_flags |= 1;
        // The setup deadline guards the way to this state only.
        l->setup_deadline = 0;
    }
    if (parse && n > 7) {
        l->appliance_id = ks_le32(payload);
        l->domain[0] = 0;
        if (n > 8) {
            size_t dl = payload[8];
            if (dl > 63) dl = 63;
            if (9 + dl > n) dl = n - 9;
            memcpy(l->domain, payload + 9, dl);
            l->domain[dl] = 0;
        }
        log_info("Appliance ID: %x@%s", l->appliance_id, l->domain);
    }
    l->failures = 0;
    ks_zid_mark_heartbeat(&c->modules[0]);
    ks_zid_event(c, 5);
    if (!c->relay) l->link_flags |= 0x20;
    ks_zid_event(c, 14);
    if (!c->relay) {
        if (l->min_delay) {
            l->tos = 0;
            l->tos_countdown = 0;
        } else if (l->tos) {
            l->tos_countdown = 90;
        } else {
            l->tos = -1;
        }
        log_info("ZID TOS = %s (%d,%d,%d)", l->tos > 0 ? "Min Delay" : "Normal", l->tos, l->tos_countdown,
                 l->min_delay ? 1 : 0);
    }
    char text[600];
    ks_zid_describe(c, text, sizeof text);
    if (c->describe_cb) c->describe_cb(c, text);
    return KS_OK;
}

}  // namespace

uint32_t ks_zid_unix_time() {
    uint32_t t = uint32_t(time(nullptr));
    if (t <= YEAR_2000) t = YEAR_2000 + t % 86400;
    return t;
}

void ks_zid_store_key(const uint8_t* key) { ks_zid_ckey_store(ks_agent_identity_get(), key); }

void ks_zid_install_key(ks_conn* c, const uint8_t* key, int mode) {
    // A TLS 1.2 session keeps its own keys; only PXP records change.
    if (c->tls || !c->aes) return;
    aes_ctx_init(c->aes, key, key, mode == 2 ? 2 : 3);
    c->keyed = true;
}

int ks_zid_send_hello(ks_conn* c) {
    ks_zid_module* m0 = &c->modules[0];
    ks_msgbuf b;
    uint8_t* h = b.start(0, 7, 2, 0);
    uint8_t* p = b.payload();
    ks_put_le16(p, m0->service_id);
    ks_put_le16(p + 2, m0->sub_id);
    rng_fill_bytes(p + 4, 160);
    size_t len = strnlen(m0->name, KS_MAX_MODULE_NAME);
    for (size_t i = 0; i <= len; i++) {
        uint8_t ch = i < len ? uint8_t(m0->name[i]) : 0;
        p[131 - 2 * i] = uint8_t(ch ^ p[130 - 2 * i] ^ 0xa6);
    }
    p[132] = 7;
    p[133] = 2;
    memcpy(p + 134, p, 4);
    uint8_t flags = 0xc4;
    if (c->kind == KS_KIND_A || c->kind == KS_KIND_M) flags |= 0x08;
    if (ks_link()->tos <= 0) flags |= 0x10;
    p[138] = flags;
    memset(p + 164, 0, 4);
    memcpy(c->session_value, p + 41, 32);
    c->reply_deadline = 60;
    c->state = KS_ST_HELLO;
    c->hello_retry = -1;
    return ks_zid_send_record(c, h, 168);
}

int ks_zid_send_login(ks_conn* c, int kind) {
    ks_zid_module* m0 = &c->modules[0];
    ks_msgbuf b;
    uint8_t* h = b.start(1, uint8_t(kind));
    uint8_t* p = b.payload();
    ks_put_le32(p, ks_zid_unix_time());
    uint8_t* q = ks_zid_put_string(p + 4, -1, m0->name);
    *q++ = m0->channel_count;
    *q++ = 0;
    *q++ = 16;
    ks_put_le16(q, uint16_t(c->heartbeat_period));
    q += 2;
    while ((q - h) % 32) {
        *q = uint8_t(size_t(q - h) ^ ((q[-1] + q[-2]) & 0xff));
        q++;
    }
    q = ks_zid_put_string(q, -1, m0->last_name);
    q = ks_zid_put_string(q, -1, m0->last_desc);
    c->state = uint8_t(KS_ST_LOGIN + kind);
    c->reply_deadline = 60;
    return ks_zid_send_record(c, h, size_t(q - p));
}

int ks_zid_hello_reply(ks_conn* c, uint8_t k, const uint8_t* reply) {
    ks_msgbuf b;
    uint8_t* h = b.start(0, k);
    for (int i = 0; i < 4; i++) {
        int at = (k + i) % 32;
        h[5 - i] = uint8_t(c->session_value[at] ^ reply[at]);
    }
    memcpy(c->session_value, reply, 32);
    size_t n = 0;
    const char* serial2 = conf_get(CONF_SERIAL2);
    if (serial2[0]) {
        uint8_t* p = b.payload();
        p[0] = 4;
        p[1] = 32;
        sha256_ctx s;
        sha256_init(&s);
        sha256_update(&s, c->modules[0].name, strlen(c->modules[0].name));
        sha256_update(&s, serial2, strlen(serial2));
        sha256_final(p + 2, &s);
        n = 34;
    }
    int r = ks_zid_send_record(c, h, n);
    if (r) return r;
    return ks_zid_send_login(c, 2);
}

int ks_zid_server_reply(ks_conn* c, uint8_t* hdr, uint8_t* payload) {
    ks_link_state* l = ks_link();
    size_t n = ks_msg_length(hdr);
    switch (hdr[1]) {
    case 0: {
        uint8_t flags = hdr[3];
        if (flags & 4) {
            c->ui_mode = 1;
        } else {
            log_info("Symbolic UI not supported by proxy");
            c->ui_mode = 2;
        }
        if (!c->relay) {
            if (flags & 0x08) l->link_flags |= 2;
            if (flags & 0x20) l->link_flags |= 4;
            l->option_byte = hdr[4];
        }
        c->protocol_level = c->ui_mode == 2 ? 2 : hdr[5] == 0 ? 3 : hdr[5] > 5 ? 5 : hdr[5];
        if (flags & 0x40) {
            size_t t = n >= 2 ? ks_le16(payload + n - 2) : 0;
            if (n < 2 || t + 2 > n) return bad_reply(c, "Bad KS response!");
            n -= t + 2;
        }
        if (n < 36) return bad_reply(c, "Bad KS response!");
        return ks_zid_hello_reply(c, hdr[2], payload);
    }
    case 2:
        ks_zid_event(c, 19);
        c->state = KS_ST_TCP;
        c->hello_retry = hdr[2];
        return KS_OK;
    case 3:
        return bad_reply(c, "Bad KS response!");
    case 7:
        return bad_reply(c, "Disabled by Keystead administrator!");
    case 8:
        log_info("Keystead locked down for maintenance!");
        ks_zid_event(c, 20);
        ks_zid_event(c, 3);
        return rejected(c, 1);
    default:
        return bad_reply(c, "Keystead reject!");
    }
}

int ks_zid_login_reply(ks_conn* c, uint8_t* hdr, uint8_t* payload) {
    ks_link_state* l = ks_link();
    size_t n = ks_msg_length(hdr);
    if (!c->relay) {
        if (hdr[3] & 1) l->link_flags |= 8;
        if (hdr[3] & 2) l->link_flags |= 256;
        if (hdr[3] & 4) l->link_flags |= 512;
    }
    int code = hdr[1] & 15;
    switch (code) {
    case 0:
        return connected(c, payload, n, true);
    case 2: {
        uint8_t key[16];
        if (!stored_key(key)) return 1;
        for (int i = 0; i < 16; i++) key[i] ^= c->session_value[i];
        ks_zid_install_key(c, key, 2);
        return connected(c, payload, n, true);
    }
    case 3:
        ks_zid_event(c, 21);
        break;
    case 4:
        if (!c->relay) l->barred = (hdr[1] & 0x10) ? 2 : 1;
        ks_zid_event(c, 4);
        ks_net_disconnect(c);
        c->state = KS_ST_REJECTED;
        return KS_BARRED;
    case 1:
    case 8:
        if (n == 32) {
            uint8_t key[32];
            for (int i = 0; i < 32; i++) key[i] = uint8_t(payload[i] ^ c->session_value[i]);
            ks_zid_install_key(c, key, code == 1 ? 2 : 3);
            ks_zid_store_key(key);
            ks_msgbuf b;
            int r = ks_zid_send_record(c, b.start(7), 0);
            if (r) return r;
            return connected(c, payload, n, false);
        }
        if (c->state < 14) return ks_zid_send_login(c, c->state - KS_ST_LOGIN + 1);
        [[fallthrough]];
    case 5:
    default:
        if (code == 5 || code > 8) {
            if (c->state == 14) ks_zid_event(c, 2);
        }
        break;
    }
    return rejected(c, 1);
}
