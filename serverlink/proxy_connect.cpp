// The proxy rows' preamble on a connection: the CONNECT request, the
// proxy's answers, authentication rounds (on the same connection, or on a
// new one when the proxy closes after its 407), and the hand-over to the
// row's own connect step once the tunnel is open.
#include <cstdio>
#include <cstring>

#include "core/conf.h"
#include "core/host.h"
#include "core/log.h"
#include "core/sockets.h"
#include "platform/clock.h"
#include "serverlink/connect.h"
#include "serverlink/proxy_auth.h"
#include "serverlink/tls_link.h"
#include "serverlink/zid.h"

namespace {

// The whole preamble, every authentication round and reconnect included.
constexpr int STEP_SECONDS = 60;
// Detail traces of the proxy's answers.
constexpr int TRACE_ERROR_LEVEL = 3;
constexpr int TRACE_METHODS_LEVEL = 9;
constexpr int STATUS_LINE_SHOWN = 200;

// Handshake codes of the proxy preamble.
enum : int {
    HS_BAD_PROXY = 4,
    HS_AUTH_FAILED = 5,
    HS_REJECTED = 6,
    HS_AUTH_REQUIRED = 7,
};
// Browser notices for the credentials.
constexpr int NOTICE_AUTH_REQUIRED = 105;
constexpr int NOTICE_AUTH_FAILED = 106;

// Attempts and DNS queries carry their own target and only fail; the
// thread's connection moves on to its next method.
bool short_lived(const ks_conn* c) { return c->kind == KS_KIND_M || c->kind == KS_KIND_N; }

const char* target_host(const ks_conn* c) { return short_lived(c) ? c->attempt.server : ks_current_conn()->host; }

int target_port(const ks_conn* c) {
    int m = c->attempt.method;
    return m >= 0 && m < KS_METHOD_ROWS && ks_method_rows[m].port == 80 ? 80 : 443;
}

const char* scheme_word(uint8_t stage) {
    switch (stage) {
    case PROXY_ST_DIGEST:
        return "Digest";
    case PROXY_ST_BASIC:
        return "Basic";
    case PROXY_ST_PLAIN:
        return "none";
    default:
        return "NTLM";
    }
}

void post_notice(const ks_conn* c, int code) {
    const ks_zid_hook_table& hooks = ks_zid_hooks();
    if (hooks.proxy_notice) hooks.proxy_notice(c->proxy.host, c->proxy.port, code == NOTICE_AUTH_FAILED);
}

// The Digest value for the log: its response (a hash of the password,
// crackable offline) shown as "****".
void log_digest_value(const char* value) {
    char shown[2048];
    snprintf(shown, sizeof shown, "%s", value);
    static const char key[] = "response=\"";
    if (char* at = strstr(shown, key)) {
        char* from = at + sizeof key - 1;
        char* end = strchr(from, '"');
        if (end) memmove(from + 4, end, strlen(end) + 1);
        else from[4] = 0;
        memcpy(from, "****", 4);
    }
    log_info("Auth: %s", shown);
}

// Ends the preamble with a handshake code. A proxy the user never named
// gets no credential notice: the browser would ask for its password.
int fail(ks_conn* c, int code, int status = 0) {
    if (code == HS_AUTH_FAILED && !c->proxy.discovered) post_notice(c, NOTICE_AUTH_FAILED);
    if (code == HS_AUTH_REQUIRED && !c->proxy.discovered) post_notice(c, NOTICE_AUTH_REQUIRED);
    int r = ks_zid_handshake_error(c, code, status);
    if (short_lived(c)) return r;
    ks_net_disconnect(c);
    r = ks_zid_next_method(c, r);
    return r == KS_PENDING ? 0 : r;
}

// The row's own connect step through the open tunnel.
int tunnel_open(ks_conn* c) {
    c->t.rx_count = 0;
    log_info("Connected to %s via proxy %s:%u (%s)", target_host(c), c->proxy.host, unsigned(c->proxy.port),
             ks_method_rows[c->attempt.method].name);
    int r = ks_net_tunnel_step(c);
    if (r && !short_lived(c)) {
        ks_net_disconnect(c);
        r = ks_zid_next_method(c, r);
        return r == KS_PENDING ? 0 : r;
    }
    return r;
}

// The 407 round: the next authorization, on this connection or a new one.
int authenticate(ks_conn* c, const proxy_answer& a) {
    proxy_account acct;
    const char* ws = core_display_name();
    proxy_account_parse(c->proxy.user, c->proxy.pass, ws && ws[0] ? ws : "Wardbox", &acct);
    acct.basic_allowed = !c->proxy.discovered;
    if (log_debug_level > TRACE_METHODS_LEVEL)
        for (int i = 0; i < a.offered_count; i++)
            log_debug("Proxy Auth method: %s (%s)", a.offered[i], a.offered_known[i] ? "supported" : "ignored");
    char uri[300];
    snprintf(uri, sizeof uri, "%s:%d", target_host(c), target_port(c));
    proxy_auth_inputs in;
    proxy_auth_inputs_fill(&in);
    int stage = c->session.state;
    const char* why = nullptr;
    size_t n = proxy_auth_build(&acct, &a, uri, &stage, &in, c->proxy.pending, sizeof c->proxy.pending, &why);
    if (why) log_info("%s", why);
    bool ntlm = n && stage >= PROXY_ST_NTLM2_NEGOTIATE && stage <= PROXY_ST_NTLM_AUTH;
    if (ntlm) {
        // As the messages carry them: workstation and domain upper-cased.
        proxy_auth_upper(acct.workstation);
        proxy_auth_upper(acct.domain);
        log_info("NTLM AUTH: ws=%s dom=%s user=%s", acct.workstation, acct.domain, acct.user);
    }
    memset(&acct, 0, sizeof acct);
    if (!n) return fail(c, c->proxy.user[0] ? HS_AUTH_FAILED : HS_AUTH_REQUIRED);
    if (ntlm)
        log_info("Trying %s Authorization", stage <= PROXY_ST_NTLM2_AUTH ? "NTLMv2" : "NTLM");
    else
        log_info("Trying %s Authorization", scheme_word(uint8_t(stage)));
    if (stage == PROXY_ST_DIGEST) log_digest_value(c->proxy.pending);
    c->proxy.pending_stage = uint8_t(stage);
    if (!a.keep_alive) {
        c->proxy.reconnecting = true;
        if (ks_net_reconnect(c)) return fail(c, HS_REJECTED);
        // An attempt sends the request once its connect completes.
        return short_lived(c) ? 0 : ks_proxy_resume(c);
    }
    int r = ks_proxy_resume(c);
    // Keep-alive: the body of this answer comes before the next answer.
    proxy_drain_start(&c->proxy.drain, &a);
    c->proxy.dropping = c->proxy.drain.phase != 0;
    return r;
}

// One complete answer at the start of t.rx.
int judge(ks_conn* c, const proxy_answer& a) {
    uint8_t stage = c->session.state;
    log_info("Proxy response(%d) => %d", int(stage), a.status);
    // What came after the header belongs to the body (or, after 200, to
    // the tunnel: nothing is expected before our first record).
    size_t extra = c->t.rx_count - a.header_len;
    memmove(c->t.rx, c->t.rx + a.header_len, extra);
    c->t.rx_count = uint16_t(extra);
    if (a.status >= 200 && a.status <= 299) return tunnel_open(c);
    if (a.status != 407 || stage == PROXY_ST_BASIC) {
        if (log_debug_level > TRACE_ERROR_LEVEL)
            log_debug("Error: %.*s", int(a.status_line_len < STATUS_LINE_SHOWN ? a.status_line_len : STATUS_LINE_SHOWN),
                      a.status_line);
        if (stage == PROXY_ST_BASIC) {
            log_info("Proxy Authorization Failed");
            return fail(c, HS_AUTH_FAILED);
        }
        return fail(c, -a.status, a.status);
    }
    return authenticate(c, a);
}

// Drops body bytes at the start of t.rx; true when the body is over.
bool drop_body(ks_conn* c, int* bad) {
    size_t used = 0;
    int r = proxy_drain_feed(&c->proxy.drain, c->t.rx, c->t.rx_count, &used);
    memmove(c->t.rx, c->t.rx + used, c->t.rx_count - used);
    c->t.rx_count = uint16_t(c->t.rx_count - used);
    *bad = r == PROXY_BAD;
    if (r == PROXY_DONE) c->proxy.dropping = false;
    return r == PROXY_DONE;
}

}  // namespace

// A new connection to the same proxy after it closed: for an attempt a
// non-blocking connect to the address it had; for the thread's connection
// a fresh connect to the proxy.
int ks_net_reconnect(ks_conn* c) {
    int failed;
    if (short_lived(c)) {
        ks_transport_close(&c->t);
        failed = ks_transport_open_socket(&c->t);
        c->t.connect_done = false;
        if (!failed) {
            int r = w32_connect(c->t.ios.socket, reinterpret_cast<sockaddr*>(&c->attempt.addr), sizeof c->attempt.addr);
            failed = r != 0 && !ks_net_would_block();
        }
    } else {
        failed = ks_net_connect_lan(c, c->proxy.host, c->proxy.port) != 0;
    }
    if (failed) log_info("Failed reconnect to %s:%u", c->proxy.host, unsigned(c->proxy.port));
    return failed ? 1 : 0;
}

int proxy_connect_request(ks_conn* c, const char* authorization, uint8_t stage) {
    char req[4001];
    size_t n = proxy_connect_text(req, sizeof req, target_host(c), target_port(c), authorization);
    if (!n) return HS_BAD_PROXY;
    if (authorization) log_debug("Proxy Auth(%d): %s", int(stage), scheme_word(stage));
    // Bytes already received on a kept connection (the rest of a 407's
    // body) stay in t.rx: they come before the next answer.
    if (c->t.carrier != KS_CARRY_PROXY) c->t.rx_count = 0;
    c->t.carrier = KS_CARRY_PROXY;
    c->proxy.dropping = false;
    c->proxy.reconnecting = false;
    // Requests do not restart the deadline: a proxy that asks again and
    // again is given up with the preamble's time.
    uint64_t now = plat_tick_ms();
    if (stage == PROXY_ST_PLAIN && !authorization) c->proxy.deadline_ms = now + STEP_SECONDS * 1000;
    uint64_t left = c->proxy.deadline_ms > now ? c->proxy.deadline_ms - now : 0;
    c->session.reply_deadline = int((left + 999) / 1000);
    if (c->session.reply_deadline < 1) c->session.reply_deadline = 1;
    ks_conn_enter(c, stage, authorization ? "proxy authorization sent" : "proxy CONNECT sent");
    return ks_zid_send_raw(c, req, n) ? 1 : 0;
}

int ks_proxy_resume(ks_conn* c) {
    return proxy_connect_request(c, c->proxy.pending, c->proxy.pending_stage);
}

int ks_zid_proxy_reply(ks_conn* c) {
    ks_transport& t = c->t;
    for (;;) {
        int bad = 0;
        if (c->proxy.dropping && t.rx_count && !drop_body(c, &bad) && bad) return fail(c, HS_BAD_PROXY);
        if (!c->proxy.dropping && t.rx_count) {
            size_t skip = proxy_answer_skip(reinterpret_cast<char*>(t.rx), t.rx_count);
            memmove(t.rx, t.rx + skip, t.rx_count - skip);
            t.rx_count = uint16_t(t.rx_count - skip);
            proxy_answer a;
            int r = proxy_answer_parse(reinterpret_cast<char*>(t.rx), t.rx_count, &a);
            if (r == PROXY_BAD) return fail(c, HS_BAD_PROXY);
            if (r == PROXY_DONE) {
                int sock = int(t.ios.socket);
                r = judge(c, a);
                // Only another round on the same connection reads on.
                if (r || c->t.carrier != KS_CARRY_PROXY || int(c->t.ios.socket) != sock || c->proxy.reconnecting)
                    return r;
                continue;
            }
        }
        size_t room = PROXY_ANSWER_MAX - t.rx_count;
        if (!room) return fail(c, HS_BAD_PROXY);
        size_t n = room;
        int r = ks_net_recv(&t, t.rx + t.rx_count, &n);
        if (r == KS_WOULD_BLOCK) return 0;
        if (r || n == 0) return fail(c, HS_BAD_PROXY);
        t.rx_count = uint16_t(t.rx_count + n);
    }
}
