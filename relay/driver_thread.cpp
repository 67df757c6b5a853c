// The relay driver's thread body.
#include "relay/driver_thread.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/conf.h"
#include "core/ipc.h"
#include "core/log.h"
#include "core/signal_word.h"
#include "core/port.h"
#include "platform/sysinfo.h"
#include "relay/driver.h"
#include "relay/link_adapter.h"
#include "relay/ping_targets.h"
#include "relay/tunnel_link.h"
#include "relay/ui_command.h"
#include "serverlink/zid.h"

namespace {

zez_attach_hooks attach_hooks;  // set once at start, before any driver runs

constexpr char DEFAULT_GATEWAY[] = "10.127.128.129";
constexpr char DEFAULT_MASK[] = "255.255.255.224";
constexpr char DEFAULT_HOST[] = "10.127.128.130";

uint32_t conf_addr(int item, const char* fallback) {
    const char* v = conf_get(item);
    in_addr a{};
    if (v && *v && inet_pton(AF_INET, v, &a) == 1) return a.s_addr;
    inet_pton(AF_INET, fallback, &a);
    return a.s_addr;
}

std::string status_dir() {
    std::string p = status_file_path("sagdisc.code");
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

void on_report(zez_state* z, int code, const char* t1, const char* t2) {
    ks_activation_report(z->activation, code, t1, t2, z->relays.version);
}

void on_session_event(zez_state*, int code, const char* text) {
    constexpr int SESSION_DRIVER_ENDED = 7;
    if (code == SESSION_DRIVER_ENDED) ks_driver_ended();
    browser_session_post(code, text, text ? strlen(text) : 0);
}

// Browser events, for every session of the portal's owner.
enum : uint32_t { EVENT_TEST_RESULTS = 7, EVENT_PAGE = 8, EVENT_PAGE_TLS = 9 };
void post_browser_event(uint32_t kind, uint32_t value) {
    constexpr uint32_t WSS_TEXT = 0;
    uint32_t ev[4] = {0, 0, kind, value};
    ipc_send(IPC_ID_WSS, WSS_TEXT, ev, sizeof ev);
}

// The latency and bandwidth files changed.
void on_probe_results(zez_state*) { post_browser_event(EVENT_TEST_RESULTS, 0); }

// The portal may open the device's page directly.
void on_device_page(zez_state*, int port, uint32_t lan) {
    post_browser_event(port == 443 ? EVENT_PAGE_TLS : EVENT_PAGE, lan);
}

void on_relays_live(zez_state*) { zez_heartbeat_request(); }
void on_relays_gone(zez_state*) {
    ks_activation_info_clear();
    zez_heartbeat_request();
}

void on_status_notice(zez_state*, const char* text) { ipc_send(IPC_ID_WSS, 0, text, strlen(text)); }

// The driver is starting: the portal is shown 'c' until the device connects.
void post_starting() {
    constexpr char STATUS_STARTING[] = "Sc0;";
    ipc_send(IPC_ID_WSS, 0, STATUS_STARTING, sizeof STATUS_STARTING - 1);
}

void setup(zez_state* z, const ks_driver_args* s) {
    z->activation = s->activation;
    z->report_owed = s->report_owed;
    z->status_dir = status_dir();
    z->gateway = conf_addr(CONF_LANADDR, DEFAULT_GATEWAY);
    z->relays.vlan_mask = conf_addr(CONF_LANMASK, DEFAULT_MASK);
    z->host_addr = conf_addr(CONF_HOSTIP, DEFAULT_HOST);
    z->host_name = plat_host_name();
    // Each driver has one relay connection: until the site numbers it, it
    // carries the driver's number.
    z->relays.connection = uint16_t(s->serial);
    z->hooks.report = on_report;
    z->hooks.session_event = on_session_event;
    z->hooks.list_complete = zez_list_complete;
    z->hooks.relays_live = on_relays_live;
    z->hooks.relays_gone = on_relays_gone;
    z->hooks.status_notice = on_status_notice;
    z->hooks.device_page = on_device_page;
    z->hooks.attach = attach_hooks;
    z->probe.results_changed = on_probe_results;
    z->tunnel.conn = &tunnel_server_link;
    if (const char* v = getenv("FL_RELAY_SILENCE")) z->silence_seconds = uint32_t(atoi(v));
}

void zez_driver_thread(ks_driver_args* s) {
    // A relay driver never raises the process's signals: what it shares with
    // the server link (the heartbeat) it sets explicitly.
    ios_set_signal_mute(true);
    *ks_current_conn() = s->current;
    ipc_set_own_id(IPC_ID_ZEZ);
    if (ipc_open() < 0) log_error("Cannot create ZEZ status socket");
    post_starting();
    auto z = std::make_unique<zez_state>();
    setup(z.get(), s);
    zez_ui_attach(z.get());
    ks_driver_started(s, true);
    // Whatever the thread has of its creator's event loop and browser-access
    // proxy is not the driver's: it goes before the driver's own records.
    ios_close_all();
    if (const auto release = ks_zid_hooks().proxy_release) release();
    zez_driver_main(z.get(), &zez_server_link, s->stop_event);
    zez_ui_attach(nullptr);
    z.reset();
    ipc_close();
}

void on_link_end() { zez_driver_stop(true); }

}  // namespace

void relay_install(ks_zid_hook_table* hooks) {
    ks_activation_set_driver(zez_driver_thread);
    hooks->relay_reset = zez_reset;
    hooks->relay_cleanup = on_link_end;
    hooks->ping_tick = relay_ping_tick;
}

void zez_heartbeat_request() { ipc_send(IPC_ID_ZID, KS_IPC_HEARTBEAT, nullptr, 0); }

void relay_set_attach_hooks(const zez_attach_hooks* hooks) { attach_hooks = *hooks; }
