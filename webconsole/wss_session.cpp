// Browser sessions: adoption, status messages, ownership, the disconnect
// countdown and the messages posted to the WSS thread.
#include "webconsole/wss_session.h"

#include "core/conf.h"
#include "core/ipc.h"
#include "core/log.h"
#include "core/port.h"
#include "core/sockets.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "webconsole/approval.h"
#include "webconsole/wss.h"
#include "webconsole/wss_local.h"
#include "webconsole/proxy_store.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

thread_local wss_state t_wss = {};

// What a session may have waiting for its browser to read: past it, a
// message is refused whole and the session closes (1008).
constexpr uint64_t SESSION_QUEUE_MAX = 256 * 1024;

int session_send(void* owner, const void* data, size_t len) {
    auto* s = static_cast<wss_session*>(owner);
    if (s->rec.socket < 0) return WS_SEND_FAILED;
    // The close frame is always taken, so the browser learns why; while
    // nothing waits a message is taken whole, however long (a listing of
    // every record may pass the bound by itself).
    uint64_t queued = s->rec.txq ? s->rec.txq->total : 0;
    if (!s->ws.closed && queued > 0 && queued + len > SESSION_QUEUE_MAX) return WS_SEND_FULL;
    return ios_write(&s->rec, data, len) == IOS_OK ? WS_SENT : WS_SEND_FAILED;
}

// A browser that does not read: its input waits too (its echoes would only
// add to the queue), until what is queued has gone out.
void session_backlog(ios_sock* rec, int drained) {
    if (drained) rec->flags &= ~uint32_t(IOS_PAUSED);
    else rec->flags |= IOS_PAUSED;
    ios_set_type(rec, IOS_STREAM);
}

void wss_session_free(wss_session* s, int mode) {
    // The disconnect below refreshes every session's status; this one is
    // going and must not be sent to (and freed) on the way.
    s->freeing = true;
    ios_unregister(&s->rec);
    if (s->rec.socket >= 0) plat_closesocket(s->rec.socket);
    s->rec.socket = -1;
    if (mode >= 0) wss_remote_disconnect(s, -1);
    if (mode != 0) {
        for (wss_session** p = &t_wss.head; *p; p = &(*p)->next) {
            if (*p == s) {
                *p = s->next;
                break;
            }
        }
    }
    delete s;
}

// Read-ready: the frames received; a session that ends is freed here, after
// its message callbacks have returned.
int wss_session_io(ios_sock* rec, int error) {
    auto* s = reinterpret_cast<wss_session*>(rec);
    int rc = error ? -1 : websocket_fill(&s->ws, rec->socket);
    // A session closed by a send (its queue full) ends here too.
    if (rc < 0) wss_session_free(s, s->drop_mode);
    return 0;
}

uint32_t next_id() {
    if (++t_wss.next_id == 0) t_wss.next_id = 1;
    return t_wss.next_id;
}

bool same_owner(const wss_owner_block& a, const wss_owner_block& b) {
    return a.account && a.account == b.account && strcmp(a.server, b.server) == 0;
}

// The busy status a session of another account sees.
size_t busy_status(char* out, size_t size) {
    const wss_owner_block& o = t_wss.owner;
    int n = o.account_name[0] ? snprintf(out, size, "S%c;%s @ %s", 'B', o.account_name, o.server)
                              : snprintf(out, size, "S%c;%s", 'B', o.server);
    return n < 0 ? 0 : size_t(n) >= size ? size - 1 : size_t(n);
}

// Sessions a page may hold: a few per origin, and a bound on those of
// portals not accepted, so a page that opens sessions by the thousand holds
// a few descriptors, and the portal's own sessions are never the ones to go.
constexpr int SESSIONS_PER_ORIGIN = 6;
constexpr int UNACCEPTED_SESSIONS_MAX = 32;
constexpr uint64_t SESSION_REFUSAL_LOG_EVERY_MS = 1000;

// Refusals are logged at most once a second, with the count in between.
void log_refusal(const char* origin, const char* why) {
    static uint64_t logged_ms = 0;
    static unsigned unlogged = 0;
    uint64_t now = plat_tick_ms();
    if (logged_ms && now - logged_ms < SESSION_REFUSAL_LOG_EVERY_MS) {
        unlogged++;
        return;
    }
    log_info("WSS: session of %s refused: %s (%u more refused)", origin[0] ? origin : "(no portal)", why, unlogged);
    logged_ms = now;
    unlogged = 0;
}

int sessions_of(const char* origin) {
    int n = 0;
    for (wss_session* s = t_wss.head; s; s = s->next)
        if (!s->freeing && strcmp(s->portal, origin) == 0) n++;
    return n;
}

// Whether a new session of origin may be held. At the bound of unaccepted
// sessions the oldest of the origin that holds the most gives way, when it
// holds more than this one does; else the new one is refused.
bool session_room(const char* origin, bool accepted) {
    int own = sessions_of(origin);
    if (own >= SESSIONS_PER_ORIGIN) {
        log_refusal(origin, "the most sessions one page may hold");
        return false;
    }
    if (accepted) return true;
    int unaccepted = 0;
    for (wss_session* s = t_wss.head; s; s = s->next)
        if (!s->freeing && !s->portal_accepted) unaccepted++;
    if (unaccepted < UNACCEPTED_SESSIONS_MAX) return true;
    wss_session* largest = nullptr;
    int largest_n = 0;
    for (wss_session* s = t_wss.head; s; s = s->next) {
        if (s->freeing || s->portal_accepted) continue;
        int n = sessions_of(s->portal);
        if (n > largest_n) {
            largest_n = n;
            largest = s;
        }
    }
    if (!largest || largest_n <= own + 1) {
        log_refusal(origin, "the most sessions unaccepted portals may hold");
        return false;
    }
    // The list is newest first: the origin's last one is its oldest.
    wss_session* oldest = nullptr;
    for (wss_session* s = t_wss.head; s; s = s->next)
        if (!s->freeing && !s->portal_accepted && strcmp(s->portal, largest->portal) == 0) oldest = s;
    log_refusal(oldest->portal, "gives way to another page's session");
    websocket_close(&oldest->ws, WS_CLOSE_POLICY);
    wss_session_free(oldest, 1);
    return true;
}

void forget_active() {
    t_wss.active_account = 0;
    t_wss.active_key = 0;
}

void start_countdown(int seconds, bool delayed) {
    t_wss.countdown = seconds;
    t_wss.delayed = delayed;
    t_wss.countdown_mark_ms = plat_tick_ms();
}

void send_to_owner_sessions(const char* text, size_t len) {
    for (wss_session* s = t_wss.head; s; s = s->next)
        if (wss_is_owner(s)) wss_send_text(s, text, len);
}

// Portals after this build show a web-proxy notice with the setup's name.
constexpr int NAMED_NOTICE_BUILD = 18209;

// The notice as a session's portal shows it: newer portals get the name of
// the stored setup for that proxy (then always as 106) and the address;
// older ones the host alone.
std::string notice_for(const wss_session* s, int code, const std::string& address) {
    size_t colon = address.find(':');
    std::string host = address.substr(0, colon);
    if (s->build <= NAMED_NOTICE_BUILD) return "A" + std::to_string(code) + ";" + host;
    proxies_list setups = proxies_read('P', "", false, false);
    proxies_record* r = proxies_find_name(setups, 'P', address);
    if (!r && colon != std::string::npos) r = proxies_find_name(setups, 'P', host);
    if (r) return "A106;" + r->field[0] + "\t" + address;
    return "A" + std::to_string(code) + ";" + host + "\t" + address;
}

// An answer 105/106 with host:port: the web-proxy notice.
void proxy_notice(const char* text, size_t len) {
    int code = text[3] == '6' ? 106 : 105;
    std::string address(text + 5, len - 5);
    for (wss_session* s = t_wss.head; s; s = s->next) {
        if (!wss_is_owner(s)) continue;
        // Only an account the user approved waits for the proxy question; a
        // refused or never asked account stays as it is.
        if (s->access == WSS_ACCESS_APPROVED) {
            snprintf(s->proxy_notice, sizeof s->proxy_notice, "%s", address.c_str());
            s->access = WSS_ACCESS_PROXY_NOTICE;
        }
        std::string shown = notice_for(s, code, address);
        wss_send_text(s, shown.data(), shown.size());
    }
}

// A device relay of the web page kind: the portal may open it at this address.
void device_page(uint32_t kind, uint32_t address) {
    char msg[80];
    int n = snprintf(msg, sizeof msg, "g%x;http%s://%s/", t_wss.active_key, kind == 9 ? "s" : "",
                     ip_ntoa(address));
    send_to_owner_sessions(msg, size_t(n));
}

void ipc_event(const wss_event& ev) {
    if (ev.session) {
        if (wss_session* s = wss_session_find(ev.session)) wss_remote_result(s, ev.kind, ev.value);
        return;
    }
    switch (ev.kind) {
    case 7: wss_send_test_results(nullptr); break;
    case 8:
    case 9: device_page(ev.kind, ev.value); break;
    case 12:
        for (wss_session* s = t_wss.head; s; s = s->next)
            if (wss_is_owner(s)) wss_send_answer(s, 107, "Logout forced by administrator");
        forget_active();
        break;
    default: break;
    }
}

}  // namespace

wss_state* wss_thread_state() { return &t_wss; }

wss_session* wss_session_find(uint32_t id) {
    for (wss_session* s = t_wss.head; s; s = s->next)
        if (s->owner.id == id) return s;
    return nullptr;
}

bool wss_is_owner(const wss_session* s) { return s->portal_accepted && same_owner(s->owner, t_wss.owner); }

void wss_set_access(wss_session* s, uint8_t access) {
    if (wss_is_owner(s)) t_wss.owner_access = access;
    s->access = access;
}

void wss_send_text(wss_session* s, const char* text, size_t len) { websocket_send(&s->ws, text, len); }

void wss_send_printf(wss_session* s, const char* fmt, ...) {
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string text(n > 0 ? size_t(n) : 0, '\0');
    if (n > 0) vsnprintf(text.data(), text.size() + 1, fmt, again);
    va_end(again);
    wss_send_text(s, text.data(), text.size());
}

void wss_send_answer(wss_session* s, int code, const char* text) {
    wss_send_printf(s, "A%d;%s", code, text ? text : "");
}

void wss_session_adopt(int64_t socket, const char* origin) {
    unsigned long non_blocking = 1;
    plat_ioctlsocket(socket, PLAT_FIONBIO, &non_blocking);
    // A session is a portal's only with an accepted origin, never without one.
    bool accepted = origin[0] && portal_origin_accepted(origin);
    if (!session_room(origin, accepted)) {
        websocket_close_socket(socket, WS_CLOSE_POLICY);
        w32_closesocket(socket);
        return;
    }
    auto* s = new (std::nothrow) wss_session{};
    if (!s) {
        w32_closesocket(socket);
        return;
    }
    ios_init(&s->rec, wss_session_io, session_backlog, nullptr);
    ios_register(&s->rec, socket, IOS_STREAM);
    s->ws.owner = s;
    s->ws.send = session_send;
    s->ws.on_message = wss_browser_message;
    s->owner.id = next_id();
    s->drop_mode = 1;
    s->next = t_wss.head;
    t_wss.head = s;
    snprintf(s->portal, sizeof s->portal, "%s", origin);
    s->portal_accepted = accepted;
    log_debug("WSS: session %u for portal %s", s->owner.id, origin[0] ? origin : "(none)");
    if (s->portal_accepted) wss_send_greeting(s);
    else if (origin[0]) log_info("Portal %s not accepted yet: session %u waits for the user", origin, s->owner.id);
    else log_info("Session %u names no portal: it is none, and is served as an unaccepted one", s->owner.id);
}

void wss_send_greeting(wss_session* s) {
    bool active = t_wss.active_key != 0;
    char line[600];
    int n = snprintf(line, sizeof line, "V%d;%x_%d/%s;%s;%x;%x;%s;", 1, 0x9001, 241, conf_get(CONF_SERIAL),
                     "8.4.18513", t_wss.active_key, t_wss.active_account, active ? t_wss.owner.server : "");
    wss_send_text(s, line, size_t(n));
}

void wss_sessions_free_all() {
    while (t_wss.head) wss_session_free(t_wss.head, 1);
}

void wss_status_refresh(char letter) {
    if (letter && !(t_wss.status_len >= 2 && t_wss.status[1] == letter)) {
        int n = snprintf(t_wss.status, sizeof t_wss.status, "S%c;", letter);
        t_wss.status_len = size_t(n);
    }
    bool has_owner = t_wss.owner.account != 0;
    wss_session* next;
    for (wss_session* s = t_wss.head; s; s = next) {
        next = s->next;  // a failed send frees s
        if (!s->owner.account || !s->portal_accepted || s->freeing) continue;
        char busy[600];
        const char* msg = t_wss.status;
        size_t len = t_wss.status_len;
        if (has_owner && !wss_is_owner(s)) {
            len = busy_status(busy, sizeof busy);
            msg = busy;
        }
        if (len == s->last_status_len && memcmp(msg, s->last_status, len) == 0) continue;
        memcpy(s->last_status, msg, len < sizeof s->last_status ? len : sizeof s->last_status);
        s->last_status_len = len;
        if (!websocket_send(&s->ws, msg, len)) wss_session_free(s, 1);
    }
}

void wss_ipc_message(const void* data, size_t len) {
    const char* text = static_cast<const char*>(data);
    if (len == 0) return;
    if (len == sizeof(wss_event) && text[0] == 0) {
        wss_event ev;
        memcpy(&ev, data, sizeof ev);
        return ipc_event(ev);
    }
    // A text posted with its terminating NUL (the web-proxy notice) is the
    // text without it.
    if (text[len - 1] == 0 && --len == 0) return;
    if (text[0] == 'S') {
        size_t n = len < 260 ? len : 260;
        memcpy(t_wss.status, text, n);
        t_wss.status[n] = 0;
        t_wss.status_len = n;
        return wss_status_refresh(0);
    }
    if (text[0] == '<') {
        char* end = nullptr;
        std::string copy(text, len);
        uint32_t id = uint32_t(strtoul(copy.c_str() + 1, &end, 16));
        if (!end || *end != '>') return;
        size_t at = size_t(end - copy.c_str()) + 1;
        if (wss_session* s = wss_session_find(id)) wss_send_text(s, copy.c_str() + at, len - at);
        return;
    }
    if (len > 5 && (memcmp(text, "A105;", 5) == 0 || memcmp(text, "A106;", 5) == 0)) return proxy_notice(text, len);
    send_to_owner_sessions(text, len);
}

void wss_remote_result(wss_session* s, uint32_t kind, uint32_t value) {
    switch (kind) {
    case 1:
        t_wss.owner = s->owner;
        t_wss.owner_access = s->access;
        if (value == 0) wss_status_refresh('K');
        else if (value == s->owner.key) wss_status_refresh('c');
        break;
    case 2:
        t_wss.owner = s->owner;
        t_wss.owner_access = s->access;
        if (value) wss_status_refresh(char(value));
        break;
    case 3:
        t_wss.owner.account = 0;
        t_wss.owner_access = 0;
        wss_status_refresh('I');
        break;
    case 4:
        s->owner.key = value;
        t_wss.active_key = value;
        t_wss.active_account = t_wss.owner.account;
        wss_status_refresh(0);
        break;
    case 5:
        forget_active();
        if (value == 0) wss_status_refresh('Y');
        break;
    case 6:
        wss_post_status('Y', 0, "Remote device connection failed");
        wss_send_answer(s, int(value), "Remote connect failed");
        forget_active();
        break;
    case 11:
        if (s->access >= WSS_ACCESS_APPROVED && value == s->owner.account) {
            if (s->access < WSS_ACCESS_VALIDATED && !account_approval_cached(s->owner.server, s->owner.account))
                account_approval_store(s);
            wss_set_access(s, WSS_ACCESS_VALIDATED);
        }
        break;
    default:
        break;
    }
}

void wss_remote_disconnect(wss_session* s, int mode) {
    if (!s) {
        // The countdown ran out. A page of the owner's account that came
        // back meanwhile keeps the connection; an owner without a page (the
        // delayed end keeps the account for such a page) does not.
        if (t_wss.owner.account && wss_count_owner_sessions() > 0) {
            t_wss.countdown = 0;
            t_wss.delayed = false;
            return;
        }
        forget_active();
        t_wss.owner.account = 0;
        t_wss.owner_access = 0;
        uint32_t m = uint32_t(mode);
        browser_session_post(1, &m, sizeof m);
        return;
    }
    if (mode < 0) {
        if (!wss_is_owner(s)) return;
        bool last = wss_count_owner_sessions() <= 1;
        if (s->owner.key != t_wss.active_key) {
            if (last) {
                start_countdown(300, false);
                forget_active();
                t_wss.owner.account = 0;
                t_wss.owner_access = 0;
                wss_status_refresh('I');
            }
            return;
        }
        if (s->options & 1) {
            if (!(s->options & 2)) {
                log_info("Keeping remote connection active");
            } else if (last) {
                start_countdown(15, true);
                log_info("Delayed remote connection shutdown");
            }
            return;
        }
        mode = 0;
    }
    forget_active();
    if (mode != 0) {
        t_wss.owner.account = 0;
        t_wss.owner_access = 0;
    }
    if (mode > 1) t_wss.owner.server[0] = 0;
    uint32_t m = uint32_t(mode);
    browser_session_post(1, &m, sizeof m);
}

int wss_count_owner_sessions() {
    int n = 0;
    for (wss_session* s = t_wss.head; s; s = s->next)
        if (wss_is_owner(s)) n++;
    return n;
}

int64_t wss_countdown_timeout_us() {
    int seconds = t_wss.countdown > 0 && t_wss.countdown < 60 ? t_wss.countdown : 60;
    return int64_t(seconds) * 1000000;
}

void wss_countdown_tick() {
    if (t_wss.countdown <= 0) return;
    uint64_t now = plat_tick_ms();
    int passed = int((now - t_wss.countdown_mark_ms) / 1000);
    if (passed <= 0) return;
    t_wss.countdown_mark_ms += uint64_t(passed) * 1000;
    t_wss.countdown -= passed;
    if (t_wss.countdown > 0) return;
    t_wss.countdown = 0;
    wss_remote_disconnect(nullptr, t_wss.delayed ? 0 : 2);
    if (t_wss.delayed) {
        t_wss.delayed = false;
        start_countdown(300, false);
    }
}
