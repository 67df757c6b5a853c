// The relay driver's loop, tick and shutdown.
#include "relay/driver.h"

#include <arpa/inet.h>
#include <cstdio>
#include <string>

#include "core/conf.h"
#include "core/log.h"
#include "core/ui_addr.h"
#include "platform/clock.h"
#include "relay/apply.h"
#include "relay/datapath.h"
#include "relay/dispatch.h"
#include "relay/ping.h"
#include "relay/tunnel.h"

namespace {

// Indexed by lost_reason; entry 0 is never read, as zez_driver_end only looks up reasons 1 to
// LOST_SILENCE.
const char* const lost_texts[] = {"", "Data tunnel lost", "Secondary channel lost", "Connection keep-alive timeout"};
constexpr int LOST_SILENCE = 3;
constexpr int REPORT_LIVE = 0;
constexpr int REPORT_RESET = 7;
constexpr int REPORT_SETUP_FAILED = 6;
constexpr int REPORT_SERVICE = 27;
constexpr int REPORT_ADAPTER = 28;
constexpr int SESSION_DRIVER_ENDED = 7;
constexpr int ZEZ_LINGER_PASSES = 10;

using event_record = zez_state::event_record;

// An injected clock, when set, replaces the platform tick for all scheduling.
uint64_t now_ms(const zez_state* z) { return z->clock_ms ? z->clock_ms() : plat_tick_ms(); }

// Clears these status files so that none is left from before this driver began.
void remove_status_files(const zez_state* z) {
    for (const char* name : {"sagdisc.code", "has_datatunnel", "bwtest", "has_latency", "latency"})
        std::remove((z->status_dir + "/" + name).c_str());
}

// A consumer that failed ends the loop after this pass.
void event_failed(zez_state* z, const char* what) {
    log_info("%s (%d)", what, z->terminate_reason);
    z->event_failed = true;
}

int on_syn_event(ios_sock* rec, int) {
    auto* r = reinterpret_cast<event_record*>(rec);
    // The event is reset before draining, so a set that arrives during the poll wakes the loop
    // again rather than being lost.
    plat_event_reset(rec->mailbox_event);
    if (syn_poll(r->z) != 0) event_failed(r->z, "TERMINATE 3");
    return 0;
}

int on_udp_event(ios_sock* rec, int) {
    auto* r = reinterpret_cast<event_record*>(rec);
    plat_event_reset(rec->mailbox_event);
    int n;
    // Reads until udp_from_lan returns 0; a negative return marks the consumer failed.
    while ((n = udp_from_lan(r->z)) > 0) {
    }
    if (n < 0) event_failed(r->z, "TERMINATE 4");
    return 0;
}

int on_stop_event(ios_sock* rec, int) {
    auto* r = reinterpret_cast<event_record*>(rec);
    log_info("zez_driver_stop_event");
    // The pass sees this after its wait and returns ZEZ_STOP.
    r->z->stopping = true;
    return 0;
}

int on_listener(ios_sock* rec, int) {
    auto* r = reinterpret_cast<event_record*>(rec);
    if (relay_accept_redirect(r->z, r->z->listener) != 0) event_failed(r->z, "TERMINATE 3");
    return 0;
}

}  // namespace

namespace {

// An event record: a mailbox record whose event others set; its handle is
// what the stack glue or the creator is given.
plat_handle event_record_open(zez_state* z, event_record* r, ios_event_fn fn) {
    // Returns the mailbox event created by the registration; whoever holds it sets it to wake the
    // record's handler.
    r->z = z;
    r->ios.flags = IOS_MAILBOX_REC;
    ios_init(&r->ios, fn, nullptr, nullptr);
    ios_register(&r->ios, PLAT_INVALID_SOCKET, IOS_MAILBOX);
    r->ios.flags |= IOS_KEEP_FRONT;
    return r->ios.mailbox_event;
}

void event_record_close(event_record* r) {
    // A record never registered, such as the listener record when no list completed, is left
    // alone.
    if (r->ios.type != IOS_NONE) ios_unregister(&r->ios);
}

int end_pass(const char* what, int reason) {
    log_info("%s (%d)", what, reason);
    return ZEZ_STOP;
}

int end_quiet(const char* what) {
    log_info("%s", what);
    return ZEZ_STOP;
}

}  // namespace

// Priming last_frame makes the silence count start now, and the first tick is due one interval
// ahead; when connect fails the -1 makes zez_driver_main skip every pass but still run the end.
int zez_driver_begin(zez_state* z, const zez_link_ops* link, plat_handle stop_event) {
    remove_status_files(z);
    z->syn_event = event_record_open(z, &z->syn_rec, on_syn_event);
    z->udp_event = event_record_open(z, &z->udp_rec, on_udp_event);
    if (stop_event != PLAT_INVALID_HANDLE) {
        // The creator's event: the record waits on it instead of its own.
        event_record_open(z, &z->stop_rec, on_stop_event);
        // The record's own event is replaced by the creator's; zez_driver_end sets the handle back
        // to invalid before closing the record.
        plat_handle_close(z->stop_rec.ios.mailbox_event);
        z->stop_rec.ios.mailbox_event = stop_event;
    }
    z->state = ZEZ_UP;
    z->last_frame = z->seconds;
    z->next_tick_ms = now_ms(z) + ZEZ_TICK_MS;
    return link->connect(z) == 0 ? 0 : -1;
}

int zez_driver_tick(zez_state* z, const zez_link_ops* link) {
    // Each tick advances the driver's clock by 5 seconds.
    z->seconds += ZEZ_TICK_MS / 1000;
    if (z->state == ZEZ_CONNECTED || z->state == ZEZ_LIVE) {
        if (z->lost_reason == 0 && z->tx.lost_reason) z->lost_reason = z->tx.lost_reason;
        // Silence is measured only while connected or live: with silence_seconds 60 and the last
        // frame at 100, seconds 160 goes on but 165 sets reason 3.
        if (z->seconds - z->last_frame > z->silence_seconds && !z->lost_reason) z->lost_reason = LOST_SILENCE;
        if (z->lost_reason) return ZEZ_STOP;
    }
    if (z->state == ZEZ_LIVE) {
        ios_tick();
        if (tunnel_tick(z)) return ZEZ_STOP;
        std::string notice = relay_status_notice(&z->relays);
        // The notice hook fires only when the text changes, so an unchanged status is not posted
        // again.
        if (notice != z->last_notice) {
            z->last_notice = notice;
            if (z->hooks.status_notice) z->hooks.status_notice(z, notice.c_str());
        }
    } else if (z->state == ZEZ_UP && link->tick && link->tick(z, int(ZEZ_TICK_MS / 1000)) != 0) {
        return ZEZ_STOP;
    }
    channel_sweep(z);
    return ZEZ_GO_ON;
}

int zez_driver_pass(zez_state* z, const zez_link_ops* link) {
    if (z->terminate_reason) return end_pass("TERMINATE 0", z->terminate_reason);
    if (ios_signal_pending(IOS_SIG_TERMINATE)) return end_quiet("SIGTERM 0");
    uint64_t now = now_ms(z);
    // The wait lasts only until the next tick is due, and 0 when it is already overdue.
    int64_t wait_ms = now >= z->next_tick_ms ? 0 : int64_t(z->next_tick_ms - now);
    uint32_t signals = 0;
    int r = ios_poll(wait_ms * 1000, &signals);
    if (signals & IOS_SIG_TERMINATE) return end_quiet("SIGTERM 1");
    // The loop retries an interrupted wait itself: any error left is real.
    if (int err = ios_wait_error()) {
        log_info("Select: err=%d", err);
        return ZEZ_STOP;
    }
    // The checks after the wait are ordered: a stop request, a failed wait, a terminate reason set
    // by a handler, then a failed consumer.
    if (z->stopping) return ZEZ_STOP;
    if (r < 0) return end_pass("TERMINATE 1", z->terminate_reason);
    if (z->terminate_reason) return end_pass("TERMINATE 2", z->terminate_reason);
    if (z->event_failed) return ZEZ_STOP;
    // The tick runs from the last tick, however busy the loop is.
    now = now_ms(z);
    if (now < z->next_tick_ms) return ZEZ_GO_ON;
    // The next tick is one interval after the previous one, but a loop more than an interval
    // behind restarts from now: with next at 10000, now 10200 gives 15000, while now 21000 gives
    // 26000.
    z->next_tick_ms += ZEZ_TICK_MS;
    if (z->next_tick_ms <= now) z->next_tick_ms = now + ZEZ_TICK_MS;
    return zez_driver_tick(z, link);
}

void zez_driver_end(zez_state* z, const zez_link_ops* link) {
    // Only reasons 1 to 3 have a text to log.
    if (z->lost_reason > 0 && z->lost_reason <= LOST_SILENCE)
        log_error("Connection to remote device lost: %s", lost_texts[z->lost_reason]);
    log_info("Shutting down ZEZ driver ...");
    if (z->state == ZEZ_LIVE && z->hooks.relays_gone) z->hooks.relays_gone(z);
    if (z->hooks.attach.driver_end) z->hooks.attach.driver_end(z->hooks.attach.ctx);
    // An activation not yet reported gets the reset code here.
    if (z->report_owed) zez_report(z, REPORT_RESET);
    if (z->state == ZEZ_LIVE) relay_lan_release(z);
    icmp_listener_stop(z);
    // Every channel not yet free is closed before the link goes.
    for (auto& ch : z->channels)
        if (ch.state != CH_FREE) channel_close(z, &ch, false);
    server_aliases_release(z);
    event_record_close(&z->listen_rec);
    tunnel_end(z);
    link->close(z);
    event_record_close(&z->syn_rec);
    event_record_close(&z->udp_rec);
    if (z->stop_rec.ios.type != IOS_NONE) {
        z->stop_rec.ios.mailbox_event = PLAT_INVALID_HANDLE;  // the creator's
        event_record_close(&z->stop_rec);
    }
    // Channels closed above may still hold output for their programs: it
    // gets ten passes a second apart, then every socket of this thread goes,
    // so no loopback pair outlives the driver.
    ios_shutdown(ZEZ_LINGER_PASSES);
    ios_close_wsa_event();
    // The service or adapter error is mentioned only for a driver that was live.
    if (z->state == ZEZ_LIVE && (service_error.load() || adapter_error.load()))
        log_error("Fernlock Service or Adapter Error - Disconnect may be incomplete");
    log_info("Shutting down ZEZ driver ... done");
    // The session hears that the driver ended only after everything above has been shut down.
    if (z->hooks.session_event) z->hooks.session_event(z, SESSION_DRIVER_ENDED, "");
}

int zez_driver_main(zez_state* z, const zez_link_ops* link, plat_handle stop_event) {
    int r = zez_driver_begin(z, link, stop_event);
    // The loop never runs when begin failed, but the end always runs and begin's result is
    // returned.
    while (r == 0 && zez_driver_pass(z, link) == ZEZ_GO_ON) {
    }
    zez_driver_end(z, link);
    return r;
}

void zez_session_answer(zez_state* z, uint8_t status, const uint8_t* payload, size_t len) {
    // Status 0 opens the session and needs nothing here.
    if (status == 0) return;
    std::string t1, t2;
    ks_activation_refusal_texts(payload, len, &t1, &t2);
    zez_report(z, zez_report_code(status), t1.c_str(), t2.c_str());
    // No relay list will come: the driver ends as for the list's own
    // refusal, instead of holding the one-driver guard until the silence.
    z->terminate_reason = ZEZ_END_RELAY_LIST;
}

void zez_connected(zez_state* z, const char* server) {
    z->state = ZEZ_CONNECTED;
    log_info("Fernlock connection #%d: %s", int(z->relays.connection), server);
}

int zez_send_local_address(zez_state* z) {
    constexpr uint8_t LOCAL_ADDRESS_IPV4 = 1;
    in_addr a{};
    // A missing or non-IPv4 address sends nothing and returns 0.
    if (inet_pton(AF_INET, conf_get(CONF_HOSTIP), &a) != 1) return 0;
    uint8_t payload[UI_ADDR_MAX];
    wire_writer w(payload, sizeof payload);
    w.ipv4_addr(a.s_addr, 0);
    return zez_send_frame(&z->tx, ZEZ_T_LOCAL_ADDRESS, LOCAL_ADDRESS_IPV4, 0, payload, w.pos);
}

void zez_list_complete(zez_state* z) {
    std::remove((z->status_dir + "/latency").c_str());
    // On failure, anything already set up in the LAN is released here, and the report prefers the
    // service error, then the adapter error, then the general setup failure.
    if (!relay_redirect_listen(z)) {
        // What was set up before the failure goes again: the driver's end
        // takes back only the relays of a live list.
        relay_lan_release(z);
        zez_report(z, service_error.load()   ? REPORT_SERVICE
                      : adapter_error.load() ? REPORT_ADAPTER
                                             : REPORT_SETUP_FAILED);
        z->terminate_reason = ZEZ_END_LISTENER;
        return;
    }
    // A successful listen may leave no listener socket, and then no listener record is registered.
    if (z->listener != PLAT_INVALID_SOCKET) {
        z->listen_rec.z = z;
        ios_init(&z->listen_rec.ios, on_listener, nullptr, nullptr);
        ios_register(&z->listen_rec.ios, z->listener, IOS_READER);
        z->listen_rec.ios.flags |= IOS_KEEP_FRONT;
    }
    // Reporting 0 settles the activation, so the end sends no reset report.
    zez_report(z, REPORT_LIVE);
    z->state = ZEZ_LIVE;
    if (z->hooks.relays_live) z->hooks.relays_live(z);
    // The channels start reading whatever the link's backlog said before.
    ios_set_blocked_classes(ios_blocked_classes() & ~ZEZ_LINK_BACKLOG_CLASS);
    zez_send_local_address(z);
    // ICMP relaying starts only for list version 2 or later and only when enabled.
    if (z->relays.version >= 2 && z->icmp_enabled) icmp_listener_start(z);
    if (z->hooks.attach.list_complete) z->hooks.attach.list_complete(z->hooks.attach.ctx, z->relays.items);
    tunnel_begin(z);
}
