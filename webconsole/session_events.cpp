// Browser-session events on the server-link thread and the change flags
// they raise, applied in one place (apply_flags).
#include "webconsole/session_events.h"
#include "webconsole/viewer.h"

#include "core/conf.h"
#include "core/hooks.h"
#include "core/host.h"
#include "core/ioloop.h"
#include "core/ipc.h"
#include "core/log.h"
#include "core/sockets.h"
#include "serverlink/activation.h"
#include "serverlink/statusline.h"
#include "serverlink/zid.h"
#include "webconsole/access_proxy.h"
#include "webconsole/access_proxy_hook.h"
#include "webconsole/wss_local.h"
#include "webconsole/approval.h"
#include "webconsole/proxy_setup.h"
#include "webconsole/web.h"
#include "webconsole/webchan.h"
#include "webconsole/wss.h"
#include "webconsole/wss_session.h"
#include "platform/clock.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

enum : uint32_t {
    FLAG_RECONNECT = 0x01,
    FLAG_FORGET_LINK = 0x02,
    FLAG_ATTACH = 0x04,
    FLAG_ACTIVATE = 0x08,
    FLAG_DETACH = 0x10,
};
enum : uint32_t {
    EV_SESSION_FROM_LINK = 1,
    EV_STATUS = 2,
    EV_FORGET = 3,
    EV_ACTIVE_DEVICE = 4,
    EV_DETACHED = 5,
    EV_CONNECT_FAILED = 6,
    EV_VALIDATED = 11,
    EV_LOGOUT = 12,
};
constexpr uint32_t k_min_server_version = 3;
// Activation reports: the device is connected; the server asks to try again.
constexpr uint32_t REPORT_CONNECTED = 0;
constexpr uint32_t REPORT_RETRY = 1;
constexpr uint32_t REPORT_GAVE_UP = 14;
constexpr int ACTIVATION_RETRIES = 20;
// The server's approval may be stored by the WSS thread a moment after the
// server accepted the account: look a few times before giving up.
constexpr int REVALIDATE_TRIES = 4;
constexpr unsigned REVALIDATE_PAUSE_MS = 1000;
constexpr uint32_t FLAG_NO_SESSION = 1;  // record flag: parameters came without a browser session

thread_local browser_session_state t_bss = {BSS_IDLE};

constexpr unsigned RESET_PAUSE_MS = 2000;
// How a reset while accepted pauses (tests count it instead of waiting).
std::atomic<void (*)(unsigned ms)> g_reset_pause{plat_sleep_ms};

void status(char letter, uint32_t value, const char* text) { wss_post_status(letter, value, text); }
void event(uint32_t kind, uint32_t value) { wss_post_event(t_bss.session, kind, value); }

void set_state(int to, const char* cause) {
    if (t_bss.state == to) return;
    log_debug("browser session: state %d -> %d (%s)", t_bss.state, to, cause);
    t_bss.state = to;
}

// What a server entry holds after its host: ":port" and flags, or nothing.
const char* after_host(const char* server) {
    const char* scheme = strstr(server, "://");
    const char* host = scheme ? scheme + 3 : server;
    const char* colon = strchr(host, ':');
    return colon ? colon : "";
}

// Items Server, Name, Domain, Protocol and ProxyAddress from the parameters.
// An address alone ('!' hint) keeps the port the name gives: the server
// listens there, whichever way it is reached. Whatever the form, the lock is
// the named server's.
void config_update_from_server(const conn_params& p) {
    char server[300];
    uint32_t ip = 0;
    const char* hint = p.hint_address;
    if (hint[0] == '!' && w32_inet_aton(hint + 1, &ip))
        snprintf(server, sizeof server, "%s%s", hint + 1, after_host(p.server));
    else if (hint[0] && w32_inet_aton(hint, &ip)) snprintf(server, sizeof server, "%s %s", hint, p.server);
    else snprintf(server, sizeof server, "%s", p.server);
    conf_set(CONF_SERVER, server);
    cert_lock_server_named(conf_get(CONF_SERVER), p.server);
    conf_set(CONF_NAME, p.name);
    conf_set(CONF_DOMAIN, p.domain);
    conf_set(CONF_PROTOCOL, "0");
    conf_set(CONF_PROXYADDRESS, p.hint_proxy);
    int level = 0, kind = 0;
    uint32_t number = cert_sn_read(server, &level, &kind);
    cert_lock_update(number, level, kind);
    log_debug("Updated config => %s", server);
}

uint32_t on_parameters(const void* data, size_t len) {
    if (!data || len <= 8) return 0;
    uint32_t session, n;
    memcpy(&session, data, 4);
    memcpy(&n, static_cast<const char*>(data) + 4, 4);
    std::string setup;
    std::string text = connect_event_split(std::string(static_cast<const char*>(data) + 8, len - 8), &setup);
    conn_params p;
    if (!conn_params_parse(&p, text.c_str())) return 0;
    t_bss.session = session;
    if (n && p.device) event(EV_ACTIVE_DEVICE, p.device);
    else event(EV_STATUS, 0);
    config_update_from_server(p);
    // The browser's current web-proxy setup outranks the parameters' hint.
    connect_proxy_apply(setup);
    uint32_t flags = 0;
    if (strcmp(p.server, t_bss.server) != 0 || t_bss.state == BSS_REJECTED) {
        if (t_bss.server[0]) flags |= FLAG_FORGET_LINK;
        snprintf(t_bss.server, sizeof t_bss.server, "%s", p.server);
        t_bss.device = 0;
        t_bss.account = 0;
        flags |= FLAG_RECONNECT | FLAG_DETACH;
    }
    if (p.account) {
        snprintf(t_bss.account_name, sizeof t_bss.account_name, "%s", p.account_name);
        if (t_bss.account && !account_approval_cached(t_bss.server, t_bss.account)) {
            t_bss.account = 0;
            flags |= FLAG_RECONNECT | FLAG_FORGET_LINK;
        }
        if (p.account != t_bss.account) {
            if (t_bss.device) flags |= FLAG_DETACH;
            t_bss.account = p.account;
            t_bss.device = 0;
        }
    }
    if (p.device) {
        snprintf(t_bss.device_path, sizeof t_bss.device_path, "%s", p.device_path);
        snprintf(t_bss.device_name, sizeof t_bss.device_name, "%s", p.device_name);
        if (p.device != t_bss.device || t_bss.state == BSS_REJECTED) {
            t_bss.device = p.device;
            t_bss.retries = 0;
            flags |= FLAG_ACTIVATE | FLAG_DETACH;
        }
    } else if (t_bss.device) {
        t_bss.device = 0;
        flags |= FLAG_DETACH;
    }
    memcpy(t_bss.token, p.token, sizeof t_bss.token);
    t_bss.token_len = p.token_len;
    if (!session) {
        t_bss.flags |= FLAG_NO_SESSION;
        if (t_bss.state > BSS_LINK_UP) flags |= FLAG_ATTACH;
    } else if (flags & FLAG_ACTIVATE) {
        event(EV_SESSION_FROM_LINK, t_bss.device);
    } else if (flags & FLAG_RECONNECT) {
        event(EV_SESSION_FROM_LINK, 0);
    } else if (!t_bss.device) {
        status('Y', 0, nullptr);
    }
    return flags;
}

uint32_t on_disconnect(const void* data, size_t len) {
    uint32_t mode = 0;
    if (data && len >= 4) memcpy(&mode, data, 4);
    uint32_t flags = FLAG_DETACH;
    t_bss.device = 0;
    if (mode >= 1) {
        t_bss.account = 0;
        t_bss.token_len = 0;
        t_bss.token[0] = 0;
    }
    // Only a server that a browser session named is forgotten; one the user
    // configured directly stays for the link's next attempt.
    if (mode >= 2 && t_bss.server[0]) {
        conf_set(CONF_SERVER, "");
        flags |= FLAG_FORGET_LINK;
        t_bss.server[0] = 0;
    }
    if (mode > 2) wss_post_event(0, EV_LOGOUT, 0);
    return flags;
}

uint32_t on_login(const void* data, size_t len) {
    if (!data) {
        status('I', t_bss.state < BSS_ACCEPTED ? 1 : 0, nullptr);
        // The link was reset while a device was accepted or connected: give
        // the driver's end a moment before the browser is detached.
        if (t_bss.state > BSS_LINK_UP) g_reset_pause.load()(RESET_PAUSE_MS);
        set_state(BSS_IDLE, "link reset");
        return FLAG_DETACH;
    }
    if (len < 2148) return 0;
    uint32_t account;
    memcpy(&account, data, 4);
    char server[2001];
    snprintf(server, sizeof server, "%.2000s", static_cast<const char*>(data) + 148);
    uint32_t flags = 0;
    if ((t_bss.server[0] && strcmp(t_bss.server, server) != 0) || t_bss.account != account) {
        t_bss.server[0] = 0;
        t_bss.device = 0;
        t_bss.account = account;
        flags = FLAG_DETACH | FLAG_FORGET_LINK;
    }
    return flags;
}

// The server accepted the client: the certificate lock the link holds is
// recorded for the server, so that the next connect request for it (which
// reloads the lock from "serials.ks") keeps it.
void keep_cert_lock(const char* server) {
    uint32_t held;
    int level, kind, stored_level, stored_kind;
    cert_lock_get(&held, &level, &kind);
    uint32_t stored = cert_sn_read(server, &stored_level, &stored_kind);
    if (held != stored || level > stored_level || kind > stored_kind) write_cert_sn(server, held, level, kind);
}

uint32_t on_link_result(const void* data, size_t len) {
    if (len == 1) {
        log_at_level(2, "Keystead Server rejected Fernlock connection.");
        set_state(BSS_REJECTED, "server rejected the client");
        status('F', 0, "Connection rejected by Keystead");
        return 0;
    }
    if (len != 4 || t_bss.state != BSS_LINK_UP) return 0;
    uint32_t version;
    memcpy(&version, data, 4);
    if (version < k_min_server_version) {
        log_at_level(2, "Keystead Server does not support this Fernlock version.");
        set_state(BSS_REJECTED, "server too old");
        status('F', 0, "Keystead version too old");
        return 0;
    }
    set_state(BSS_ACCEPTED, "relay services enabled");
    if (t_bss.server[0]) keep_cert_lock(t_bss.server);
    event(EV_VALIDATED, t_bss.account);
    uint32_t attach = (t_bss.flags & FLAG_NO_SESSION) ? uint32_t(FLAG_ATTACH) : 0u;
    if (t_bss.device) return FLAG_ACTIVATE | attach;
    status('Y', 0, nullptr);
    return attach;
}

void wake_link() {
    core_hooks.raise_signal(24);
    ks_zid_set_loop_timeout(0);
}

// The activation report of the relay engine (276 bytes): the result, the
// device's text at 4 and at 200 the value that goes with 'e'.
uint32_t on_activation_report(const void* data, size_t len) {
    if (t_bss.state != BSS_ACTIVATING || !data || len < 204) return 0;
    const char* rec = static_cast<const char*>(data);
    uint32_t result, value;
    memcpy(&result, rec, 4);
    memcpy(&value, rec + 200, 4);
    if (result == REPORT_CONNECTED) {
        char text[300];
        snprintf(text, sizeof text, "%s\t%.127s", t_bss.server, rec + 4);
        status('e', value, text);
        t_bss.retries = ACTIVATION_RETRIES;
        set_state(BSS_ACTIVATED, "device connected");
        return 0;
    }
    if (result == REPORT_RETRY && t_bss.device) {
        if (t_bss.retries >= 2) {
            t_bss.retries--;
            set_state(BSS_ACCEPTED, "activation to be retried");
            status('R', 0, nullptr);
            return 0;
        }
        if (t_bss.retries == 1) {
            t_bss.retries = 0;
            result = REPORT_GAVE_UP;
        }
    }
    event(EV_CONNECT_FAILED, result);
    t_bss.account = 0;
    t_bss.device = 0;
    return FLAG_DETACH;
}

// The server took the device away while it was connected.
uint32_t on_deactivated(const void* data, size_t len) {
    if (t_bss.state != BSS_ACTIVATED) return 0;
    int n = data ? int(len > 1800 ? 1800 : len) : 0;
    const char* text = data ? static_cast<const char*>(data) : "";
    log_debug("Deactivated: %.*s", n, text);
    if (t_bss.device && t_bss.session) {
        char msg[1900];
        int m = snprintf(msg, sizeof msg, "<%x>A104;%.*s", t_bss.session, n, text);
        wss_post_text(msg, size_t(m));
        set_state(BSS_DEACTIVATED, "deactivated by the server");
    }
    t_bss.device = 0;
    return 0;
}

// The relay driver has ended: a selected device is activated again.
uint32_t on_driver_ended() {
    if (t_bss.state < BSS_DEACTIVATED) return 0;
    bool released = t_bss.state == BSS_DEACTIVATED;
    set_state(BSS_ACCEPTED, "relay driver ended");
    if (t_bss.device) return FLAG_ACTIVATE;
    status(released ? 'Y' : 'R', 0, nullptr);
    return 0;
}

// The browser's device is gone or changes: the server's relay session for
// the browser ends and the relay driver is released.
void detach(uint32_t* flags) {
    event(EV_DETACHED, t_bss.device);
    if (!t_bss.device) set_state(BSS_ACCEPTED, "device dropped");
    if (zez_browser_detach() != 0) *flags |= FLAG_RECONNECT;
    if (zez_release() == 0) {
        if (!t_bss.device) status('s', 0, nullptr);
        set_state(BSS_DEACTIVATED, "relay driver released");
    }
}

void attach(uint32_t* flags) {
    if (zez_browser_attach(t_bss.account, t_bss.token, t_bss.token_len) != 0) {
        *flags |= FLAG_RECONNECT;
        return;
    }
    t_bss.flags &= ~FLAG_NO_SESSION;
}

// The account must still be approved before the device is activated.
bool revalidated() {
    for (int i = 0; i < REVALIDATE_TRIES; i++) {
        if (i) plat_sleep_ms(REVALIDATE_PAUSE_MS);
        if (account_approval_cached(t_bss.server, t_bss.account)) return true;
    }
    log_error("Account %x on %s no longer validated", t_bss.account, t_bss.server);
    t_bss.device = 0;
    status('F', 0, "Account no longer validated");
    return false;
}

// The chosen device, once the server has accepted the account: the server
// answers with the activation that starts the relay driver.
void activate_device() {
    if (!revalidated()) return;
    ks_activation_request req;
    req.device_id = t_bss.device;
    req.account = t_bss.account_name;
    req.device_path = t_bss.device_path;
    req.device_name = t_bss.device_name;
    req.token.assign(t_bss.token, t_bss.token_len);
    if (zez_activate_device(req) != 0) {
        log_error("Activation request for device %x not sent", t_bss.device);
        set_state(BSS_IDLE, "activation not sent");
        return;
    }
    set_state(BSS_ACTIVATING, "activation requested");
    status('c', 0, nullptr);
}

void apply_flags(uint32_t flags, int state_at_arrival) {
    if ((flags & FLAG_DETACH) && t_bss.state > BSS_DEACTIVATED) detach(&flags);
    if ((flags & FLAG_ATTACH) && t_bss.state == BSS_ACCEPTED) attach(&flags);
    if ((flags & FLAG_FORGET_LINK) && t_bss.state > BSS_IDLE) {
        if (!(flags & FLAG_RECONNECT)) event(EV_FORGET, 0);
        set_state(BSS_IDLE, "link forgotten");
        wake_link();
    }
    if (flags & FLAG_RECONNECT) {
        int before = t_bss.state;
        set_state(t_bss.server[0] ? BSS_LINK_UP : BSS_IDLE, "reconnect");
        uint32_t letter = 0;
        if (before >= BSS_ACCEPTED) letter = 'R';
        else if (state_at_arrival + (t_bss.server[0] ? 0 : 2) != BSS_LINK_UP)
            letter = t_bss.device ? 0 : t_bss.server[0] ? 'K' : 'I';
        event(EV_STATUS, letter);
        wake_link();
    }
    if ((flags & FLAG_ACTIVATE) && t_bss.device && t_bss.state == BSS_ACCEPTED) activate_device();
}

// Relay services switched by the server: the browser-access proxy, and the
// link result a browser session waits for, with the link's protocol level.
thread_local bool t_services_on = false;

void relay_services_set(int on) {
    if (on > 0) {
        nppx_start();
        ks_conn* c = ks_zid_modules()[0].conn;
        uint32_t level = c ? c->protocol_level : 0;
        t_services_on = true;
        browser_session_post(4, &level, sizeof level);
        return;
    }
    // The proxy may have been started by a signal too: it always stops.
    KsWebProxyDeinitialize();
    if (t_services_on) {
        t_services_on = false;
        browser_session_post(8, nullptr, 0);
    }
    log_info("Keystead Relay services disabled.");
}

// FL_WEB_PORT moves the server off 11445 so tests can run side by side.
void start_wss() {
    const char* port = getenv("FL_WEB_PORT");
    if (wss_thread_start(port ? unsigned(atoi(port)) : 0) != 0) log_error("Web server not started");
}

void stop_web() {
    wss_thread_stop();
    web_server_shutdown();
}

}  // namespace

void browser_session_pause_hook(void (*pause)(unsigned ms)) { g_reset_pause = pause ? pause : plat_sleep_ms; }

browser_session_state* browser_session() { return &t_bss; }

void browser_session_event(int code, const void* data, size_t len) {
    int arrival = t_bss.state;
    uint32_t flags = 0;
    switch (code) {
    case 0: flags = on_parameters(data, len); break;
    case 1: flags = on_disconnect(data, len); break;
    case 2: flags = on_login(data, len); break;
    case 3:
        if (t_bss.state != BSS_LINK_UP && !t_bss.device) status('K', 0, nullptr);
        set_state(BSS_LINK_UP, "link up");
        flags = FLAG_DETACH;
        break;
    case 4: flags = on_link_result(data, len); break;
    case 5: flags = on_activation_report(data, len); break;
    case 6: flags = on_deactivated(data, len); break;
    case 7: flags = on_driver_ended(); break;
    case 8:
        if (t_bss.state >= BSS_LINK_UP) {
            set_state(BSS_IDLE, "relay services disabled");
            status('F', 0, "Fernlock not attached");
            flags = FLAG_DETACH;
        }
        break;
    case 9:
        if (t_bss.device && t_bss.state == BSS_ACCEPTED) flags = FLAG_ACTIVATE;
        break;
    default:
        break;
    }
    apply_flags(flags, arrival);
}

void webconsole_install(ks_zid_hook_table* hooks) {
    hooks->start_wss = start_wss;
    hooks->web_provider = &webchan_provider;
    hooks->proxy_start = nppx_start;
    hooks->proxy_stop = KsWebProxyDeinitialize;
    hooks->proxy_tick = nppx_tick;
    if (!hooks->relay_services) hooks->relay_services = relay_services_set;
    hooks->proxy_notice = wss_post_proxy_notice;
    core_hooks.browser_session_event = browser_session_event;
    core_hooks.web_server_shutdown = stop_web;
    viewer_install_hooks();
    wss_hooks.port_request = access_proxy_port_request;
    proxy_store_install(hooks);
}
