// The browser's one-letter messages, dispatched through a table.
#include "core/conf.h"
#include "core/ipc.h"
#include "core/log.h"
#include "webconsole/approval.h"
#include "webconsole/proxy_store.h"
#include "webconsole/wss_local.h"
#include "webconsole/wss_session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// head: the letter and the text up to the first ';'; rest: after it (null
// when there is no ';').
using letter_fn = int (*)(wss_session* s, char* head, char* rest);
// One row per letter; the first row matching the message's first byte handles it.
struct letter_row {
    char letter;
    bool needs_access;  // dropped silently below WSS_ACCESS_APPROVED
    letter_fn fn;
};

// Code 1 with the head text: the reply for any letter without a handler.
void answer_head(wss_session* s, const char* head) { wss_send_answer(s, 1, head); }

// Parses a whole decimal number; false for anything else.
bool number(const char* text, long* out) {
    // Empty text, trailing characters or values beyond ±0x7fffffff fail: "12" gives 12, while
    // "12x" and "" fail.
    if (!*text) return false;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (*end || v < -0x7fffffff || v > 0x7fffffff) return false;
    *out = v;
    return true;
}

void post_login(wss_session* s) {
    // 2148 bytes: the account's four bytes at offset 0, the server text from offset 148, at most
    // 1,999 characters and a NUL within the 2,000 left.
    std::vector<unsigned char> rec(2148, 0);
    memcpy(rec.data(), &s->owner.account, 4);
    snprintf(reinterpret_cast<char*>(rec.data()) + 148, 2000, "%s", s->owner.server);
    browser_session_post(2, rec.data(), rec.size());
}

int bad_handshake(wss_session* s) {
    wss_send_answer(s, 100, "bad handshake");
    return WS_MSG_KEEP;
}

// Takes over the owner's state or makes this session the owner.
void login_ownership(wss_session* s) {
    wss_state* t = wss_thread_state();
    // A status message is "S" plus a letter, so the letter is its second byte; with no status yet
    // it is 0.
    char letter = t->status_len >= 2 ? t->status[1] : 0;
    bool same = s->owner.account == t->owner.account && strcmp(s->owner.server, t->owner.server) == 0;
    // A refusal stays with the owner, so a reloaded portal page is not asked again.
    if (same && t->owner_access == WSS_ACCESS_REJECTED) s->access = WSS_ACCESS_REJECTED;
    // The letter test is needed: for 0, strchr finds the string's own terminator, so "Ycse" alone
    // would match it.
    if (strchr("Ycse", letter) && letter && same) {
        // A validated owner whose approval is no longer cached is asked again.
        if (t->owner_access == WSS_ACCESS_VALIDATED && !account_approval_cached(t->owner.server, t->owner.account))
            t->owner_access = WSS_ACCESS_UNDECIDED;
        s->access = t->owner_access;
    }
    // Another account or server already owns the thread: this session takes nothing over and
    // changes nothing.
    if (t->owner.account && !same) return;
    // Only with status 'e', an active key and the same account and server does the new session
    // adopt the active connection; any other path forgets it.
    if (letter == 'e' && t->active_key && t->active_account == s->owner.account &&
        strcmp(t->owner.server, s->owner.server) == 0) {
        log_info("Take ownership of active connection");
        s->owner.key = t->active_key;
        s->access = t->owner_access;
    } else {
        t->active_account = 0;
        t->active_key = 0;
    }
    t->owner = s->owner;
    t->owner_access = s->access;
}

// The login's effects: ownership, the access state, the server link's login
// event, the status and the viewer list.
void login_apply(wss_session* s) {
    login_ownership(s);
    bool owner = wss_is_owner(s);
    if (s->access == WSS_ACCESS_UNDECIDED) {
        // A CONF_DISABLEAUTH of 2 or more validates without asking; otherwise an undecided owner
        // has its active connection dropped with mode 0.
        if (atoi(conf_get(CONF_DISABLEAUTH)) >= 2) {
            wss_set_access(s, WSS_ACCESS_VALIDATED);
        } else if (owner) {
            wss_thread_state()->active_account = 0;
            wss_thread_state()->active_key = 0;
            wss_remote_disconnect(s, 0);
        }
    }
    // The status is refreshed; only the owner's login is posted, while the viewer list goes to any
    // session that logs in.
    wss_status_refresh(0);
    if (owner) post_login(s);
    wss_viewer_list_send(s);
}

int on_login(wss_session* s, char* head, char* rest) {
    long version;
    // "V0", a non-number or a version with trailing text is a bad handshake; any version above 1
    // is kept as 1.
    if (!number(head + 1, &version) || version == 0) return bad_handshake(s);
    s->version = version > 1 ? 1 : uint8_t(version);
    char* text = rest;
    // rest holds text;server;account: "client.3.41;host;1a2b" gives account 0x1a2b and, from after
    // the text's last '.', build 41.
    char* server = text ? strchr(text, ';') : nullptr;
    char* account = server ? strchr(server + 1, ';') : nullptr;
    if (!server || !account) return bad_handshake(s);
    *server++ = 0;
    *account++ = 0;
    account[strcspn(account, ";")] = 0;
    // One to eight hex digits, so the value fits 32 bits; anything after the account was cut off
    // above.
    if (!*account || strspn(account, "0123456789abcdefABCDEF") != strlen(account) || strlen(account) > 8)
        return bad_handshake(s);
    snprintf(s->owner.server, sizeof s->owner.server, "%s", server);
    s->owner.account = uint32_t(strtoul(account, nullptr, 16));
    s->owner.key = 0;
    s->owner.account_name[0] = 0;
    log_info("Browser Connected (v%d). Keystead: %s [%s]", int(s->version), s->owner.server, text);
    const char* dot = strrchr(text, '.');
    s->build = dot ? atoi(dot + 1) : 0;
    // Until the portal is accepted the session only reports idle; wss_portal_accept applies a
    // login already received.
    if (s->portal_accepted) {
        login_apply(s);
    } else {
        // Idle as far as this portal may know, until the user accepts it.
        static const char k_idle[] = "SI;";
        // The idle status is also stored as the last status sent.
        memcpy(s->last_status, k_idle, 3);
        s->last_status_len = 3;
        wss_send_text(s, k_idle, 3);
    }
    return WS_MSG_KEEP;
}

}  // namespace

void wss_portal_accept(wss_session* s) {
    s->portal_accepted = true;
    wss_send_greeting(s);
    // version is nonzero once on_login has parsed one, so a login that came first is applied now.
    if (s->version) login_apply(s);
}

namespace {

int on_connect(wss_session* s, char* head, char* rest) {
    // Without rest the connect is answered with code 1 and no text.
    if (!rest) {
        wss_send_answer(s, 1, "");
        return WS_MSG_KEEP;
    }
    long n = 0;
    number(head + 1, &n);
    // The number after 'C' is passed on, 0 when there is none; a nonzero result closes with 1000
    // and sets drop_mode -1 before the owner ends the session.
    if (wss_connect_request(s, rest, uint32_t(n)) == 0) return WS_MSG_KEEP;
    // Closed without ending the remote connection.
    websocket_close(&s->ws, WS_CLOSE_NORMAL);
    s->drop_mode = -1;
    return WS_MSG_DROP;
}

int on_disconnect(wss_session* s, char* head, char*) {
    long mode = 0;
    number(head + 1, &mode);
    wss_remote_disconnect(s, int(mode));
    return WS_MSG_KEEP;
}

int on_options(wss_session* s, char* head, char*) {
    const char* p = head + 1;
    // "O+5" sets bits 0 and 2, "O-5" clears them, "O5" replaces all options; a bad number changes
    // nothing.
    char op = (*p == '+' || *p == '-') ? *p++ : '=';
    long m;
    if (!number(p, &m)) return WS_MSG_KEEP;
    if (op == '+') s->options |= uint32_t(m);
    else if (op == '-') s->options &= ~uint32_t(m);
    else s->options = uint32_t(m);
    return WS_MSG_KEEP;
}

int on_query(wss_session* s, char* head, char*) {
    wss_state* t = wss_thread_state();
    bool owner = wss_is_owner(s);
    bool yes = false;
    switch (head[1]) {
    case 'A': yes = s->portal_accepted && t->owner.account && wss_count_owner_sessions() > 0; break;
    case 'C': yes = owner; break;
    case 'L': yes = owner && wss_count_owner_sessions() == 1; break;
    default: break;
    }
    // Three bytes: 'Q', the asked letter ('?' for none), then '1' or '0': "QC" from the owner gets
    // "QC1".
    char out[4] = {'Q', head[1] ? head[1] : '?', yes ? '1' : '0', 0};
    wss_send_text(s, out, 3);
    return WS_MSG_KEEP;
}

int ask_proxy(const char* const* args, int count) { return popup_compose(1, args, count); }

// Sessions holding a revoked account's key lose their access; the owner's
// active remote connection goes with it.
void revoke_sessions(const std::string& key) {
    wss_state* t = wss_thread_state();
    // Every session whose server and account give the revoked key goes back to undecided.
    for (wss_session* s = t->head; s; s = s->next) {
        char k[41];
        account_key(k, s->owner.server, s->owner.account);
        if (key != k) continue;
        s->access = WSS_ACCESS_UNDECIDED;
        if (!wss_is_owner(s)) continue;
        t->owner_access = WSS_ACCESS_UNDECIDED;
        // Only when the owner holds the active connection is the owner block cleared, its options
        // reset and the connection ended with mode 2.
        if (t->active_key && s->owner.key == t->active_key) {
            t->owner = wss_owner_block{};
            s->options = 0;
            wss_remote_disconnect(s, 2);
        }
    }
}

// A 'P' message: the store's part, then the session's.
void wss_proxy_request(wss_session* s, char letter, const char* argument) {
    // The last field is true while the portal is not yet accepted.
    proxy_request rq{letter, argument, s->access, s->proxy_notice, s->owner.server, ask_proxy, !s->portal_accepted};
    proxy_outcome out = proxy_store_request(rq);
    // The outcome's parts are applied in order: answer, revocation, then this session's
    // disconnect.
    if (out.done & PROXY_DONE_ANSWER) wss_send_text(s, out.answer.data(), out.answer.size());
    if (out.done & PROXY_DONE_REVOKE) revoke_sessions(out.key);
    if (out.done & PROXY_DONE_DISCONNECT) wss_remote_disconnect(s, 2);
}

int on_proxy(wss_session* s, char* head, char* rest) {
    wss_proxy_request(s, head[1], rest ? rest : "");
    return WS_MSG_KEEP;
}

int on_unknown(wss_session* s, char* head, char*) {
    answer_head(s, head);
    return WS_MSG_KEEP;
}

// 'E' never reaches the table; 'W' and 'w' share one handler, and unlisted letters go to
// on_unknown.
const letter_row k_letters[] = {
    {'V', false, on_login},       {'C', false, on_connect}, {'D', true, on_disconnect},
    {'O', true, on_options},      {'Q', false, on_query},   {'G', true, wss_letter_port},
    {'J', true, wss_letter_viewer}, {'L', true, wss_letter_latency}, {'W', true, wss_letter_relay},
    {'w', true, wss_letter_relay},  {'P', false, on_proxy},
};

// A browser close code: option bits for the remote connection.
void close_code(wss_session* s, unsigned code) {
    // Only approved sessions and codes of 4000 or more change options: 4002 clears bits 0 and 1,
    // 4000 sets both, any other sets bit 0.
    if (s->access < WSS_ACCESS_APPROVED || code < 4000) return;
    if (code == 4002) s->options &= ~3u;
    else if (code == 4000) s->options |= 3u;
    else s->options |= 1u;
}

}  // namespace

int wss_browser_message(void* session, const char* text, size_t len) {
    auto* s = static_cast<wss_session*>(session);
    if (!text) {
        close_code(s, unsigned(len));
        return WS_MSG_FAILED;
    }
    // The websocket layer keeps a NUL after the text.
    char* msg = const_cast<char*>(text);
    // An empty message is answered with an empty head.
    if (len == 0) return on_unknown(s, msg, nullptr);
    // Echoed as 'F' before the split, so its ';' stay: "E;abc" returns "F;abc".
    if (msg[0] == 'E') {
        msg[0] = 'F';
        wss_send_text(s, msg, len);
        return WS_MSG_KEEP;
    }
    char* rest = strchr(msg, ';');
    // The first ';' becomes a NUL: "G1;h;22" gives head "G1" and rest "h;22".
    if (rest) *rest++ = 0;
    for (const letter_row& row : k_letters) {
        if (row.letter != msg[0]) continue;
        if (row.needs_access && s->access < WSS_ACCESS_APPROVED) return WS_MSG_KEEP;
        return row.fn(s, msg, rest);
    }
    return on_unknown(s, msg, rest);
}
