// Session opening: hello, the server's first reply, hello reply, login and
// the login reply; and record keys.
#include <cstdio>
#include <cstring>

#include "core/conf.h"
#include "core/log.h"
#include "crypto/hash.h"
#include "serverlink/activation.h"
#include "serverlink/agent.h"
#include "serverlink/ckey.h"
#include "serverlink/connect.h"
#include "serverlink/modules.h"
#include "serverlink/session.h"
#include "serverlink/tls_link.h"

namespace {

constexpr int REPLY_SECONDS = 60;

// The hello: the module ids, 160 random bytes into which module 0's name is
// woven (byte i at NAME_END - 2i, masked by the byte before it), the version,
// the ids again and the flags, then 4 zero bytes.
constexpr uint8_t HELLO_STATUS = 7;
constexpr uint8_t HELLO_FLAGS = 2;
constexpr size_t HELLO_NOISE = 160;
constexpr size_t HELLO_NAME_END = 131;
constexpr size_t HELLO_VERSION_AT = 132;
constexpr size_t HELLO_IDS_AGAIN_AT = 134;
constexpr size_t HELLO_FLAGS_AT = 138;
constexpr size_t HELLO_VALUE_AT = 41;  // the session value
constexpr uint8_t HELLO_NAME_MASK = 0xa6;
enum : uint8_t {
    HELLO_BASE = 0xc4,
    HELLO_AGENT_CONNECTION = 0x08,
    HELLO_NORMAL_TOS = 0x10,
};

// The server's first reply: codes, and flags (header byte 3).
enum : uint8_t {
    FIRST_ACCEPTED = 0,
    FIRST_BUSY = 2,
    FIRST_BAD = 3,
    FIRST_DISABLED = 7,
    FIRST_MAINTENANCE = 8,
};
enum : uint8_t {
    FIRST_UI_MODE_1 = 0x04,
    FIRST_PROXY_ALLOWED = 0x08,
    FIRST_LINK_FLAG_4 = 0x20,
    FIRST_TRAILER = 0x40,
};
constexpr size_t FIRST_MIN_PAYLOAD = 36;

// Login reply codes (low 4 bits of the status byte) and its long-bar bit.
enum : int {
    LOGIN_ACCEPTED = 0,
    LOGIN_KEY_128 = 1,
    LOGIN_STORED_KEY = 2,
    LOGIN_UNSUPPORTED = 3,
    LOGIN_BLOCKED = 4,
    LOGIN_FAILED = 5,
    LOGIN_KEY_256 = 8,
};
constexpr uint8_t LOGIN_LONG_BAR = 0x10;

// The hello reply's proof of the new session value's digest.
constexpr uint8_t PROOF_TAG = 4;

// Ends the session opening with a refusal: state 17, barred unless relay.
int rejected(ks_conn* c, int barred, const char* cause) {
    if (!c->relay) ks_link()->barred = barred;
    ks_net_disconnect(c);
    ks_conn_enter(c, KS_ST_REJECTED, cause);
    return KS_BARRED;
}

int bad_reply(ks_conn* c, const char* text) {
    log_info("%s", text);
    ks_zid_event(c, KS_EV_REJECTED);
    return rejected(c, 1, text);
}

// The stored 16-byte key of the key slot, when one is there and looks set.
bool stored_key(uint8_t out[16]) {
    if (ks_zid_ckey_get(ks_agent_identity_get(), out, 2) != 0) return false;
    for (int i = 8; i < 16; i++)
        if (out[i]) return true;
    return false;
}

// The login reply's appliance id, 4 reserved bytes and the domain.
void read_appliance(ks_link_state* l, const uint8_t* payload, size_t n) {
    ks_reader r(payload, n);
    if (!r.has(8)) return;
    l->appliance_id = r.le32();
    r.skip(4);
    l->domain[0] = 0;
    if (r.left()) {
        size_t dl = r.u8();
        if (dl > sizeof l->domain - 1) dl = sizeof l->domain - 1;
        if (dl > r.left()) dl = r.left();
        memcpy(l->domain, r.bytes(dl), dl);
        l->domain[dl] = 0;
    }
    log_info("Appliance ID: %x@%s", l->appliance_id, l->domain);
}

int connected(ks_conn* c, const uint8_t* payload, size_t n, bool parse) {
    ks_link_state* l = ks_link();
    ks_conn_enter(c, KS_ST_AUTHORISED, "login accepted");
    if (!c->relay) {
        l->link_flags |= 1;
        // The setup deadline guards the way to this state only.
        l->setup_deadline = 0;
    }
    if (parse) read_appliance(l, payload, n);
    l->failures = 0;
    ks_zid_mark_heartbeat(&c->modules[0]);
    ks_zid_event(c, KS_EV_CONNECTED);
    if (!c->relay) l->link_flags |= 0x20;
    ks_zid_event(c, KS_EV_RELAY_AUTHORISED);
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
    // Without anyone to tell, the link being up makes the activation idle.
    if (c->describe_cb) c->describe_cb(c, text);
    else zez_state_idle();
    return KS_OK;
}

}  // namespace

void ks_zid_store_key(const uint8_t* key) { ks_zid_ckey_store(ks_agent_identity_get(), key); }

void ks_zid_install_key(ks_conn* c, const uint8_t* key, int mode) {
    // A TLS 1.2 session keeps its own keys; only PXP records change.
    if (c->t.tls || !c->t.aes) return;
    aes_ctx_init(c->t.aes, key, key, mode == 2 ? 2 : 3);
    c->t.keyed = true;
}

int ks_zid_send_hello(ks_conn* c) {
    ks_zid_module* m0 = &c->modules[0];
    ks_msgbuf b;
    uint8_t* h = b.start(KS_OP_HELLO, HELLO_STATUS, HELLO_FLAGS, 0);
    ks_writer w(b.payload(), KS_MSG_PAYLOAD);
    w.le16(m0->service_id);
    w.le16(m0->sub_id);
    rng_fill_bytes(w.reserve(HELLO_NOISE), HELLO_NOISE);
    w.zeroes(4);
    size_t len = strnlen(m0->name, KS_MAX_MODULE_NAME);
    for (size_t i = 0; i <= len; i++) {
        uint8_t ch = i < len ? uint8_t(m0->name[i]) : 0;
        w.set(HELLO_NAME_END - 2 * i, uint8_t(ch ^ w.p[HELLO_NAME_END - 1 - 2 * i] ^ HELLO_NAME_MASK));
    }
    w.set(HELLO_VERSION_AT, HELLO_STATUS);
    w.set(HELLO_VERSION_AT + 1, HELLO_FLAGS);
    for (size_t i = 0; i < 4; i++) w.set(HELLO_IDS_AGAIN_AT + i, w.p[i]);
    uint8_t flags = HELLO_BASE;
    if (c->kind == KS_KIND_A || c->kind == KS_KIND_M) flags |= HELLO_AGENT_CONNECTION;
    if (ks_link()->tos <= 0) flags |= HELLO_NORMAL_TOS;
    w.set(HELLO_FLAGS_AT, flags);
    memcpy(c->session.value, w.p + HELLO_VALUE_AT, sizeof c->session.value);
    c->session.reply_deadline = REPLY_SECONDS;
    ks_conn_enter(c, KS_ST_HELLO, "hello sent");
    c->session.hello_retry = -1;
    return ks_zid_send_record(c, h, w.len());
}

int ks_zid_send_login(ks_conn* c, int kind) {
    ks_zid_module* m0 = &c->modules[0];
    ks_msgbuf b;
    uint8_t* h = b.start(KS_OP_LOGIN, uint8_t(kind));
    ks_writer w(b.payload(), KS_MSG_PAYLOAD);
    w.le32(ks_zid_unix_time());
    ks_zid_put_string(&w, -1, m0->name);
    w.u8(m0->channel_count);
    w.u8(0);
    w.u8(16);
    w.le16(uint16_t(c->heartbeat_period));
    // Filler to a 32-byte boundary of the message, each byte from its
    // offset and the two before it.
    while ((KS_HDR + w.len()) % 32) {
        size_t at = KS_HDR + w.len();
        w.u8(uint8_t(at ^ ((w.p[w.len() - 1] + w.p[w.len() - 2]) & 0xff)));
    }
    ks_zid_put_string(&w, -1, m0->last_name);
    ks_zid_put_string(&w, -1, m0->last_desc);
    ks_conn_enter(c, uint8_t(KS_ST_LOGIN + kind), "login sent");
    c->session.reply_deadline = REPLY_SECONDS;
    return ks_zid_send_record(c, h, w.len());
}

int ks_zid_hello_reply(ks_conn* c, uint8_t k, const uint8_t* reply) {
    ks_msgbuf b;
    uint8_t* h = b.start(KS_OP_HELLO, k);
    // The proof travels in header bytes 2..5.
    for (int i = 0; i < 4; i++) {
        int at = (k + i) % 32;
        h[5 - i] = uint8_t(c->session.value[at] ^ reply[at]);
    }
    memcpy(c->session.value, reply, 32);
    ks_writer w(b.payload(), KS_MSG_PAYLOAD);
    const char* serial2 = conf_get(CONF_SERIAL2);
    if (serial2[0]) {
        w.u8(PROOF_TAG);
        w.u8(32);
        sha256_ctx s;
        sha256_init(&s);
        sha256_update(&s, c->modules[0].name, strlen(c->modules[0].name));
        sha256_update(&s, serial2, strlen(serial2));
        sha256_final(w.reserve(32), &s);
    }
    int r = ks_zid_send_record(c, h, w.len());
    if (r) return r;
    return ks_zid_send_login(c, 2);
}

int ks_zid_server_reply(ks_conn* c, uint8_t* hdr, uint8_t* payload) {
    ks_link_state* l = ks_link();
    size_t n = ks_msg_length(hdr);
    switch (hdr[1]) {
    case FIRST_ACCEPTED: {
        uint8_t flags = hdr[3];
        if (flags & FIRST_UI_MODE_1) {
            c->ui_mode = 1;
        } else {
            log_info("Symbolic UI not supported by proxy");
            c->ui_mode = 2;
        }
        if (!c->relay) {
            if (flags & FIRST_PROXY_ALLOWED) l->link_flags |= 2;
            if (flags & FIRST_LINK_FLAG_4) l->link_flags |= 4;
            l->option_byte = hdr[4];
        }
        c->protocol_level = c->ui_mode == 2 ? 2 : hdr[5] == 0 ? 3 : hdr[5] > 5 ? 5 : hdr[5];
        if (flags & FIRST_TRAILER) {
            // The trailer's length is the payload's last two bytes.
            size_t t = n >= 2 ? ks_le16(payload + n - 2) : 0;
            if (n < 2 || t + 2 > n) return bad_reply(c, "Bad KS response!");
            n -= t + 2;
        }
        if (n < FIRST_MIN_PAYLOAD) return bad_reply(c, "Bad KS response!");
        return ks_zid_hello_reply(c, hdr[2], payload);
    }
    case FIRST_BUSY:
        ks_zid_event(c, KS_EV_BUSY);
        ks_conn_enter(c, KS_ST_TCP, "server busy");
        c->session.hello_retry = hdr[2];
        return KS_OK;
    case FIRST_BAD:
        return bad_reply(c, "Bad KS response!");
    case FIRST_DISABLED:
        return bad_reply(c, "Disabled by Keystead administrator!");
    case FIRST_MAINTENANCE:
        log_info("Keystead locked down for maintenance!");
        ks_zid_event(c, KS_EV_MAINTENANCE);
        ks_zid_event(c, KS_EV_REJECTED);
        return rejected(c, 1, "maintenance");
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
    case LOGIN_ACCEPTED:
        return connected(c, payload, n, true);
    case LOGIN_STORED_KEY: {
        uint8_t key[16];
        if (!stored_key(key)) return 1;
        for (int i = 0; i < 16; i++) key[i] ^= c->session.value[i];
        ks_zid_install_key(c, key, 2);
        return connected(c, payload, n, true);
    }
    case LOGIN_UNSUPPORTED:
        ks_zid_event(c, KS_EV_UNSUPPORTED);
        break;
    case LOGIN_BLOCKED:
        if (!c->relay) l->barred = (hdr[1] & LOGIN_LONG_BAR) ? 2 : 1;
        ks_zid_event(c, KS_EV_SERIAL_BLOCKED);
        ks_net_disconnect(c);
        ks_conn_enter(c, KS_ST_REJECTED, "serial number blocked");
        return KS_BARRED;
    case LOGIN_KEY_128:
    case LOGIN_KEY_256:
        if (n == 32) {
            uint8_t key[32];
            for (int i = 0; i < 32; i++) key[i] = uint8_t(payload[i] ^ c->session.value[i]);
            ks_zid_install_key(c, key, code == LOGIN_KEY_128 ? 2 : 3);
            ks_zid_store_key(key);
            ks_msgbuf b;
            int r = ks_zid_send_record(c, b.start(KS_OP_KEY), 0);
            if (r) return r;
            return connected(c, payload, n, false);
        }
        if (c->session.state < KS_ST_LOGIN_LAST)
            return ks_zid_send_login(c, c->session.state - KS_ST_LOGIN + 1);
        // No key after the last kind of login: a failed login.
        [[fallthrough]];
    case LOGIN_FAILED:
        if (c->session.state == KS_ST_LOGIN_LAST) ks_zid_report_failure(c);
        break;
    default:
        if (code > LOGIN_KEY_256 && c->session.state == KS_ST_LOGIN_LAST) ks_zid_report_failure(c);
        break;
    }
    return rejected(c, 1, "login refused");
}
