// The server-link thread's body: wait for the link's parameters, connect and
// serve until the connection ends, back off, and again until told to end.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/conf.h"
#include "core/host.h"
#include "core/ipc.h"
#include "core/log.h"
#include "core/loop.h"
#include "core/sockets.h"
#include "platform/clock.h"
#include "serverlink/doh.h"
#include "serverlink/statusline.h"
#include "serverlink/zid.h"

namespace {

constexpr uint32_t SIG_SUSPEND = 1u << 24;
constexpr uint32_t SIG_REPOLL = 1u << 25;
constexpr uint32_t SIG_PROXY = 1u << 26;
constexpr uint32_t SIG_HEARTBEAT = KS_SIGNAL_HEARTBEAT_BIT;

// Browser session events the thread posts.
enum : int {
    SESSION_WAITING = 2,
    SESSION_CONNECTING = 3,
    SESSION_FAILED = 4,
    SESSION_TICK = 9,
};

constexpr int IPC_BROWSER_SESSION = 10;
constexpr uint64_t TICK_MS = 10000;
constexpr uint64_t LOGIN_WAIT_MS = 30000;
constexpr uint64_t SETUP_SECONDS = 60;
constexpr uint32_t PERMISSION_ALL = 0xffd7;
// Module status of a shutdown before a reconnect, and of the thread's end.
constexpr int REASON_RESET = 1;
constexpr uint32_t RESET_VALUE = 120;
constexpr int REASON_END = 4;

// The thread's connection and where its loop has got to.
struct thread_ctx {
    ks_conn* c;
    bool after_reset;  // the last connection was reset: wait before the next
    int result;        // the last connect's or session's result
};

// How long to wait before the next pass, and whether to report it.
struct back_off {
    uint64_t wait_ms;
    bool report;
    bool barred;
};

// How a pass of the main loop ends.
enum pass_end { PASS_END_THREAD, PASS_AGAIN, PASS_BACK_OFF };

// Waiting results.
enum { WAIT_DONE = 0, WAIT_TERMINATE = 1, WAIT_SUSPEND = 2 };

const ks_zid_hook_table& hooks() { return ks_zid_hooks(); }

// A retry delay in ms: `seconds` plus a random part below `spread` seconds.
uint64_t retry_delay_ms(long seconds, uint32_t spread) {
    timeval tv{};
    ios_random_timeout(&tv, seconds, spread * 1000000u);
    return uint64_t(tv.tv_sec) * 1000u + uint64_t(tv.tv_usec) / 1000u;
}

void session_event(int code, const void* data = nullptr, size_t len = 0) {
    if (hooks().session_event)
        hooks().session_event(code, data, len);
    else
        browser_session_post(code, data, len);
}

// Status 'F' with a text for the portal's browser sessions.
void post_failure(const char* text) {
    constexpr uint32_t WSS_TEXT = 0;
    char msg[260];
    int n = snprintf(msg, sizeof msg, "S%c%x;%s", 'F', 0u, text);
    ipc_send(IPC_ID_WSS, WSS_TEXT, msg, size_t(n));
}

// Whether a suspend ends the connection at once (else it waits until no
// device request is in transfer).
std::atomic<bool> g_suspend_allowed{false};

void stop_services() {
    if (hooks().relay_reset) hooks().relay_reset();
    if (hooks().proxy_stop) hooks().proxy_stop();
}

// The console's reset (and every other suspend) starts the names afresh:
// the DNS service's fallback table is asked again when it is needed.
void suspend_taken() { ks_net_fallback_clear(); }

// Runs the event loop (IPC and sockets stay served) for ms milliseconds.
int loop_wait(uint64_t ms) {
    uint64_t end = plat_tick_ms() + ms;
    for (;;) {
        uint64_t now = plat_tick_ms();
        if (now >= end) return WAIT_DONE;
        uint32_t sig = 0;
        int r = ios_poll(int64_t(end - now) * 1000, &sig);
        if (r == 1) {
            if (sig & IOS_SIG_TERMINATE) return WAIT_TERMINATE;
            ios_signal_clear(sig);
            if (sig & SIG_SUSPEND) {
                suspend_taken();
                return WAIT_SUSPEND;
            }
        }
    }
}

// Another thread asks for a heartbeat: sent at the next pass of a session.
void heartbeat_wanted(const void*, size_t) {
    ks_zid_module* m0 = &ks_zid_modules()[0];
    if (!m0->conn || m0->conn->session.state != KS_ST_AUTHORISED) return;  // the login sends one
    ks_zid_mark_heartbeat(m0);
    ks_link()->loop_timeout_ms = 0;
}

bool params_present() { return conf_get(CONF_SERVER)[0] && !ks_link()->params_used; }

ks_conn* start_thread() {
    ks_conn* c = ks_conn_new();
    if (!c) {
        log_error("Cannot allocate the Keystead connection");
        return nullptr;
    }
    c->modules = ks_zid_modules();
    c->kind = KS_KIND_A;
    c->t.letter = 'A';
    for (int fd = 0; fd < 3; fd++) plat_socket_set_inherit(fd, false);
    // The browser side, and this thread's endpoint for it.
    if (hooks().start_wss) hooks().start_wss();
    ipc_set_own_id(IPC_ID_ZID);
    if (ipc_open() < 0) log_error("Cannot create ZID IPC socket");
    ipc_set_handler(IPC_BROWSER_SESSION, browser_session_msg);
    ipc_set_handler(KS_IPC_HEARTBEAT, heartbeat_wanted);
    // A request nobody here serves (a port request while no browser-access
    // proxy runs) is answered at once, so its sender does not wait.
    ipc_set_default_handler(ipc_reply_empty);
    // The device agent is module 0.
    ks_agent_identity* id = ks_agent_identity_get();
    ks_zid_register_module(id->service_id, id->sub_id, id->name, &ks_device_agent_ops, hooks().web_provider, c, id);
    if (hooks().relay_reset) hooks().relay_reset();
    return c;
}

int end_thread(ks_conn* c) {
    ipc_close();
    if (hooks().proxy_stop) hooks().proxy_stop();
    if (hooks().relay_cleanup) hooks().relay_cleanup();
    int r = ks_zid_shutdown(c, REASON_END, 0);
    // The thread may end before its process does (the tray runs the link on
    // a thread of its own): its connection and attempts go with it.
    ks_net_release();
    ks_conn_free(c);
    return r;
}

// Results of run_connected besides the connection's own result codes.
constexpr int RUN_TERMINATE = -2;
constexpr int RUN_SUSPENDED = -1;
constexpr int RUN_SUSPEND_NOW = -3;  // a suspend that may end the connection at once

// The loop's signals while connected: RUN_TERMINATE, RUN_SUSPEND_NOW, or 0
// to go on.
int take_signals(ks_conn* c, uint32_t sig) {
    ks_link_state* l = ks_link();
    if (sig & IOS_SIG_TERMINATE) return RUN_TERMINATE;
    ios_signal_clear(sig);
    if ((sig & SIG_PROXY) && hooks().proxy_start) hooks().proxy_start();
    if (sig & SIG_SUSPEND) suspend_taken();
    if ((sig & SIG_SUSPEND) && g_suspend_allowed.load()) {
        log_info("Keystead access suspended.");
        return RUN_SUSPEND_NOW;
    }
    if (sig & SIG_SUSPEND) l->suspend_pending = true;
    if (sig & SIG_REPOLL) ks_zid_mark_repoll(&c->modules[0], true);
    if (sig & SIG_HEARTBEAT) {
        ks_zid_mark_heartbeat(&c->modules[0]);
        l->loop_timeout_ms = 0;
    }
    return 0;
}

// The tick's work: the session's, the loop's and the subsystems'. 0, or the
// result that ends the connection.
int tick(ks_conn* c, int seconds) {
    ks_link_state* l = ks_link();
    l->seconds += uint64_t(seconds);
    if (hooks().proxy_tick) hooks().proxy_tick();
    int r = ks_zid_tick(c, seconds);
    if (r) return r;
    ios_tick();
    if (hooks().ping_tick) hooks().ping_tick();
    session_event(SESSION_TICK);
    if (l->setup_deadline && l->seconds >= l->setup_deadline) {
        log_info("Failed to setup connection with Keystead.");
        return 1;
    }
    return 0;
}

// One connected session: the event loop until the connection ends. Returns
// RUN_TERMINATE, RUN_SUSPENDED for a pending suspend carried out, or the
// connection's result.
int run_connected(ks_conn* c) {
    ks_link_state* l = ks_link();
    uint64_t last_tick = plat_tick_ms();
    for (;;) {
        uint64_t start = plat_tick_ms();
        int64_t wait_ms = last_tick + TICK_MS > start ? int64_t(last_tick + TICK_MS - start) : 0;
        int64_t custom = l->loop_timeout_ms;
        if (custom >= 0 && custom < wait_ms) wait_ms = custom;
        // Parallel attempts are looked after every 100 ms.
        if (ks_net_attempt_count() && wait_ms > 100) wait_ms = 100;
        uint32_t sig = 0;
        l->end_result = 0;
        int r = ios_poll(wait_ms ? wait_ms * 1000 : 10, &sig);
        if (r == 1) {
            int taken = take_signals(c, sig);
            if (taken) return taken;
        } else if (r < 0) {
            return l->end_result ? l->end_result : 1;
        } else if (int err = ios_wait_error()) {
            // Going on would only spin on the same failure until the tick.
            log_error("Select failed: %d", err);
            return 1;
        }
        if (l->suspend_pending && ks_transfer_count() == 0) {
            l->suspend_pending = false;
            stop_services();
            return RUN_SUSPENDED;
        }
        if (c->auto_connect && !ks_net_attempts_service()) return 1;
        uint64_t now = plat_tick_ms();
        int seconds = int(TICK_MS / 1000);
        if (custom >= 0 && l->loop_timeout_ms >= 0 && int64_t(now - start) >= l->loop_timeout_ms) {
            seconds = int((now - last_tick + 500) / 1000);
            l->loop_timeout_ms = -1;
        } else if (now - last_tick < TICK_MS - 100) {
            continue;
        }
        last_tick = now;
        int e = tick(c, seconds);
        if (e) return e;
    }
}

// Parameters are there: WAIT_DONE; else the wait's end.
int wait_for_login() {
    while (!params_present()) {
        log_info("Waiting for user login...");
        session_event(SESSION_WAITING);
        int w = loop_wait(LOGIN_WAIT_MS);
        if (w != WAIT_DONE) return w;
    }
    return WAIT_DONE;
}

// Serves a connection until it ends, then shuts it down.
pass_end serve(thread_ctx& t, back_off* b) {
    ks_link_state* l = ks_link();
    l->permission = PERMISSION_ALL;
    l->setup_deadline = l->seconds + SETUP_SECONDS;
    int e = run_connected(t.c);
    ks_net_attempts_drop();
    ks_net_discovery_free();
    if (e == RUN_TERMINATE) return PASS_END_THREAD;
    t.result = e;
    if (e == RUN_SUSPENDED || e == RUN_SUSPEND_NOW || l->barred == 0) {
        log_info("Reset all connections");
        stop_services();
        // A connection ended by the suspend itself goes as the thread's end
        // does; one reset while a suspend waited goes as any reset.
        if (e == RUN_SUSPEND_NOW) ks_zid_shutdown(t.c, REASON_END, 0);
        else ks_zid_shutdown(t.c, REASON_RESET, RESET_VALUE);
        l->setup_deadline = 0;
        t.after_reset = e != RUN_SUSPENDED && e != RUN_SUSPEND_NOW;
        return PASS_AGAIN;
    }
    ks_zid_shutdown(t.c, REASON_RESET, RESET_VALUE);
    l->setup_deadline = 0;
    b->barred = true;
    return PASS_BACK_OFF;
}

pass_end connect_and_serve(thread_ctx& t, back_off* b) {
    int r = ks_zid_connect(t.c, KS_KIND_A, false);
    t.result = r;
    if (r == 0) return serve(t, b);
    if (r == KS_INTERRUPTED) {
        uint32_t sig = ios_signal_word();
        if (sig & IOS_SIG_TERMINATE) return PASS_END_THREAD;
        ios_signal_clear(sig);
        return PASS_AGAIN;
    }
    if (r == KS_INCOMPLETE || r == KS_UNKNOWN_HOST) {
        if (r == KS_INCOMPLETE) log_at_level(4, "Incomplete Keystead configuration.");
        post_failure(r == KS_UNKNOWN_HOST ? "Cannot resolve hostname" : "");
        b->wait_ms = retry_delay_ms(30, 30);
        b->report = true;
    } else if (r == KS_BARRED) {
        b->barred = true;
    } else {
        b->wait_ms = retry_delay_ms(10, 10);
    }
    return PASS_BACK_OFF;
}

// A barred link waits long: 900-1000 s once after a long bar, else half a
// day.
void plan_barred(thread_ctx& t, back_off* b) {
    ks_link_state* l = ks_link();
    if (l->barred == 2) {
        l->barred = 1;
        b->wait_ms = retry_delay_ms(900, 100);
    } else {
        b->wait_ms = retry_delay_ms(43200, 100);
    }
    b->report = true;
    if (!t.result) t.result = KS_BARRED;
}

// One pass: parameters, connect and serve, back off.
pass_end pass(thread_ctx& t) {
    ks_link_state* l = ks_link();
    l->suspend_pending = false;
    if (status_line_parse(nullptr) >= 0) status_line_put_chars(-1, 0, 0);
    if (cert_lock_mismatch()) l->params_used = true;
    int w = wait_for_login();
    if (w == WAIT_TERMINATE) return PASS_END_THREAD;
    if (w == WAIT_SUSPEND) return PASS_AGAIN;
    // Before the pass is told: its listeners read the cause the last one met.
    status_cause_pass_starts();
    session_event(SESSION_CONNECTING);
    l->permission = 0;
    ks_setup profile;
    ks_setup_load(&profile, 0);
    l->tls_mode = cert_lock_kind();
    back_off b{};
    if (t.after_reset) {
        t.after_reset = false;
        b.wait_ms = retry_delay_ms(10, 10);
    } else if (l->barred == 2) {
        b.barred = true;
    } else {
        pass_end e = connect_and_serve(t, &b);
        if (e != PASS_BACK_OFF) return e;
    }
    ks_net_discovery_free();
    if (b.barred) plan_barred(t, &b);
    if (b.report) {
        session_event(SESSION_FAILED, "D", 1);
        log_info("ks_zid_initialize failed (%d), sleep %u", t.result, unsigned(b.wait_ms / 1000));
    }
    return loop_wait(b.wait_ms) == WAIT_TERMINATE ? PASS_END_THREAD : PASS_AGAIN;
}

}  // namespace

void ks_zid_set_suspend_allowed(bool allowed) { g_suspend_allowed = allowed; }

int ks_zid_set_loop_timeout(long ms) {
    if (ms < 0) return 1;
    ks_link()->loop_timeout_ms = ms;
    return 0;
}

int ks_zid_initialize() {
    thread_ctx t{start_thread(), false, 0};
    if (!t.c) return 1;
    while (pass(t) != PASS_END_THREAD) {}
    return end_thread(t.c);
}
