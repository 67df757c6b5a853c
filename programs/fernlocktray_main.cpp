// FernlockTray: the program a user runs. It hosts the device core with the
// server link, the web console and the relay engine, the stack on the TAP
// adapter, and asks FernlockSvc for everything that needs root (tray/).
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/way_out.h"
#include "core/conf.h"
#include "core/device.h"
#include "core/hooks.h"
#include "core/log.h"
#include "platform/clock.h"
#include "platform/display.h"
#include "platform/folders.h"
#include "platform/netlink.h"
#include "platform/popup.h"
#include "platform/signals.h"
#include "platform/sysinfo.h"
#include "platform/wait.h"
#include "relay/driver_thread.h"
#include "relay/stack/stack.h"
#include "relay/zez_state.h"
#include "serial/attach.h"
#include "serverlink/statusline.h"
#include "serverlink/zid.h"
#include "service/rpc/adapter_open.h"
#include "tray/dialogs.h"
#include "tray/icon.h"
#include "tray/instance.h"
#include "tray/link_watch.h"
#include "tray/routes.h"
#include "tray/service_notice.h"
#include "tray/shell.h"
#include "platform/errors.h"
#include "webconsole/access_proxy.h"
#include "webconsole/session_events.h"
#include "webconsole/web.h"

namespace {

constexpr int REFRESH_DELAY_MS = 100;
constexpr int SERVICE_RETRY_MS = 2500;
constexpr int EXIT_WAIT_MS = 60000;
// A console port another program held is tried again after these spans,
// doubling from the first to the longest.
constexpr uint64_t WEB_RETRY_FIRST_MS = 2500;
constexpr uint64_t WEB_RETRY_LONGEST_MS = 10000;
constexpr int CMD_BROWSE = 32773;  // a later start's -browse; nothing handles it
constexpr int CMD_REFRESH = 32778;
// Browser-session events that tell whether a device connection is up, and
// how the server link's connection attempts go.
constexpr int SESSION_LINK_WAITS = 2;     // without data: the link has no parameters
constexpr int SESSION_LINK_PASS = 3;      // an attempt to connect begins
constexpr int SESSION_LINK_RESULT = 4;    // one byte: the server refused the client
constexpr int SESSION_ACTIVATION = 5;     // the activation's report; code 0: up
constexpr int SESSION_DRIVER_ENDED = 7;   // the relay driver is gone
constexpr char LINK_REFUSED[] = "Connection rejected by Keystead";  // what the portal is told
constexpr int EXIT_SECOND_INSTANCE = 183;
constexpr int EXIT_OTHER_INSTALLATION = 170;
// The service's answers to the hold (service/tray_hold.h).
constexpr int32_t TRAY_PLACE_HELD = 0;
constexpr int32_t TRAY_PLACE_SAME = 183;   // this user's tray of this installation holds it
constexpr int32_t TRAY_PLACE_OTHER = 170;  // another tray holds it
constexpr int32_t SERVICE_NOT_ALLOWED = 5;  // the service does not serve this user
constexpr int EXIT_BY_SIGNAL = 128;  // plus the signal's number, as a shell reports it
constexpr int QUIET_CONFLICT_MAJOR = 8;  // an installation this new steps aside by itself
constexpr size_t LONG_PROGRAM_NAME = 25;
constexpr plat_popup_buttons CONFLICT_BUTTONS = {"Retry", "Cancel", false};
constexpr int DIALOG_MISSING_ADAPTER = 1;  // no menu command has this id
// The window title: the product's name in the tooltip and the boxes.
constexpr char TITLE[] = "Fernlock";
constexpr char MISSING_ADAPTER[] =
    "Could not open or install Fernlock Adapter.\nPlease make sure that the Fernlock service is running.\n"
    "Alternatively, you may need to reinstall the Fernlock application.";

// The shell's record: made by main, reached by the threads it starts.
struct tray_app {
    tray_shared shared;
    svc_client svc;
    vm_route_list routes;
    route_manager manager;
    tray_icon* icon = nullptr;
    tray_instance instance;
    tray_link_watch link;
    std::string last_balloon;
    plat_handle stop_event, kick_event, reset_event, commands, refresh_timer;
    std::mutex command_lock;
    std::deque<int> queued;  // commands posted to the window thread
    char adapter[16] = "";
    void (*session_event)(int code, const void* data, size_t len) = nullptr;
    // The relays' attach items: serial port, USB/IP and layer-2 supervisors.
    attach_host attach;
    com_pair_ctx options_pair;  // the Options dialog's own connection: the session sets the pair up on its thread
    std::mutex usbip_lock;
    std::string usbip_text;  // the applied USB/IP text, for the tooltip
    // About and Options, each on a thread of its own while it is open, so
    // that the icon keeps answering the panel; touched on the window thread.
    std::map<int, std::thread> dialogs;
    std::atomic<bool> session_connecting{false};  // a portal asked for a device, not connected yet
    int display_fd = -1;  // the desktop's X server, watched for its end
    uint64_t web_retry_ms = 0, web_retry_at = 0;  // the poll thread's back-off for a held console port
    std::atomic<bool> no_questions{false};  // questions cannot be put on this desktop
    std::atomic<bool> ending{false};
    // The machine's one tray: the place this tray holds with the service,
    // under its instance path.
    svc_hold hold;
    std::string instance_path;
    // Why the service refused or withdrew a route or address of this user's,
    // shown while a refusal stands: the tooltip's short text and the
    // service's own words for the notification.
    std::mutex problem_lock;
    std::string service_problem, service_detail;
    // The adapter's address is still to be made: at the start, when the
    // adapter came back, after a withdrawal, and while it is refused. The
    // poll thread's.
    bool lease_due = true;
    // Why the adapter's device could not be had ("" while it could); the
    // TAP thread's, shown with the adapter error.
    std::string adapter_problem;
};
tray_app app;

void post_command(int id) {
    {
        std::lock_guard<std::mutex> hold(app.command_lock);
        app.queued.push_back(id);
    }
    plat_event_set(app.commands);
}

int next_command() {
    std::lock_guard<std::mutex> hold(app.command_lock);
    if (app.queued.empty()) return 0;
    int id = app.queued.front();
    app.queued.pop_front();
    return id;
}

// The adapter gets the stack's lease from the service, as the system's DHCP
// client would take it: no user step, no DHCP client on this side. Due again
// until the service made it.
void report_lease() {
    uint32_t address, mask;
    stack_lease(&address, &mask);
    char a[INET_ADDRSTRLEN], m[INET_ADDRSTRLEN];
    if (!address || !inet_ntop(AF_INET, &address, a, sizeof a) || !inet_ntop(AF_INET, &mask, m, sizeof m)) {
        app.lease_due = false;  // nothing to make
        return;
    }
    app.lease_due = rpc_tapmgr_call(&app.svc, {"tapmgr", "address", TRAY_ADAPTER_NAME, a, m}) != 0;
}

// The service's problem: the tooltip's text, the notification's in *detail
// (both empty: none).
std::string service_problem(std::string* detail) {
    std::lock_guard<std::mutex> hold(app.problem_lock);
    *detail = app.service_detail;
    return app.service_problem;
}

// The one place the service's problem changes, logged with its cause:
// shown in the tooltip, detail (the service's own words) in the
// notification.
void set_service_problem(const std::string& shown, const std::string& detail, const char* cause) {
    {
        std::lock_guard<std::mutex> hold(app.problem_lock);
        if (app.service_problem == shown && app.service_detail == detail) return;
        app.service_problem = shown;
        app.service_detail = detail;
    }
    if (shown.empty()) log_info("tray: the service refuses nothing of this user's any more (%s)", cause);
    else log_info("tray: problem with the service: %s (%s)", shown.c_str(), cause);
    tray_post_refresh(&app.shared);
}

// A refusal or withdrawal of the service's: the tooltip says in short what
// is wrong and what to do, the notification gives the service's words too.
void service_refused(const std::string& notice) {
    std::string shown = tray_notice_summary(notice);
    set_service_problem(shown, shown + "\nFernlock service: " + notice, "the service said so");
}

// The one place the adapter's problem changes: said once a change, in the
// log and on the error stream, and shown with the adapter error.
void set_adapter_problem(const std::string& problem) {
    {
        std::lock_guard<std::mutex> hold(app.problem_lock);
        if (app.adapter_problem == problem) return;
        app.adapter_problem = problem;
    }
    if (problem.empty()) {
        log_info("Fernlock Adapter: its device is open again");
    } else {
        log_error("Fernlock Adapter error: %s", problem.c_str());
        std::fprintf(stderr, "FernlockTray: Fernlock Adapter error: %s\n", problem.c_str());
        std::fflush(stderr);
    }
    tray_post_refresh(&app.shared);
}

std::string adapter_problem() {
    std::lock_guard<std::mutex> hold(app.problem_lock);
    return app.adapter_problem;
}

// The TAP thread's device: handed over by the service (this user may not be
// allowed to open /dev/net/tun), else opened here.
int open_adapter(const char* name, bool* offload, int* err) {
    std::string why;
    int fd = rpc_adapter_open(app.svc.conn.socket_path, name, offload, err, &why);
    set_adapter_problem(why);
    return fd;
}

// What the service wrote on the held connection: its refusals and
// withdrawals of this user's routes and addresses, and that the host's
// networks changed. A withdrawal leaves the routes and the address to be
// made again (and refused again while its cause stands); a change of the
// networks has what was refused tried again, as its cause may have gone. A
// hold the service ended (it went away) is taken again once it is back.
void take_notices() {
    std::vector<std::string> notices;
    bool held = svc_hold_notices(&app.hold, &notices);
    for (const std::string& n : notices) {
        switch (tray_notice_kind_of(n)) {
        case TRAY_NOTICE_NETWORKS_CHANGED:
            log_debug("Fernlock service: %s: what was refused is tried again", n.c_str());
            plat_event_set(app.kick_event);
            continue;
        case TRAY_NOTICE_WITHDRAWN:
            app.shared.routes_stale = true;
            app.lease_due = true;
            plat_event_set(app.kick_event);
            break;
        case TRAY_NOTICE_REFUSED: break;
        }
        log_error("Fernlock service: %s", n.c_str());
        service_refused(n);
    }
    if (held || app.shared.service_down || app.ending) return;
    int32_t rc = svc_hold_take(&app.svc, &app.hold, app.instance_path);
    if (rc == 0) {
        log_info("tray: the tray's place is held again");
        // What was withdrawn while no hold was there to tell it is made again.
        app.lease_due = true;
        plat_event_set(app.kick_event);
        set_service_problem("", "", "the place is held again");
        return;
    }
    long holder = rc == TRAY_PLACE_OTHER ? svc_holder(&app.svc) : -1;
    if (holder >= 0) {
        std::string text = "the Fernlock of " + plat_user_name(holder) + " runs on this machine";
        set_service_problem(text, text, "the place is held by another tray");
    }
}

// A sync with the adapter's address: a refusal stands while the sync still
// meets one, or the address is not made.
void sync_routes() {
    if (app.lease_due) report_lease();
    route_sync(&app.manager, htonl(TRAY_GATEWAY), false);
    take_notices();
    if (app.manager.refused == 0 && !app.lease_due && svc_hold_fd(&app.hold) >= 0)
        set_service_problem("", "", "the last sync made every route and the adapter's address");
}

void tray_status_update() {
    std::string usbip;
    {
        std::lock_guard<std::mutex> hold(app.usbip_lock);
        usbip = app.usbip_text;
    }
    std::string problem = tray_link_problem(&app.link), detail;
    if (problem.empty()) problem = service_problem(&detail);
    if (problem.empty()) problem = plat_popup_problem();
    tray_status s = tray_status_compose(app.shared, adapter_error.load() != 0, serial_status_text(&app.attach.serial),
                                        usbip, problem, detail, adapter_problem());
    tray_icon_set_icon(app.icon, s.icon);
    tray_icon_set_tooltip(app.icon, s.tooltip.c_str());
    if (s.balloon != app.last_balloon) tray_icon_show_balloon(app.icon, s.balloon.c_str(), 10);
    app.last_balloon = s.balloon;
}

// A failed attempt's reason with what made it fail, when the link knows
// ("Could not connect to Keystead: the server's certificate is not trusted").
std::string with_cause(const std::string& reason) {
    const char* cause = status_cause();
    return *cause ? reason + ": " + cause : reason;
}

// The text the status line's letter 'f' names ("Could not connect to
// Keystead") in the status language, with its cause: the reason of a failed
// attempt that the line does not mark.
std::string link_failed_text() {
    char buf[256];
    const device_record* rec = core_record();
    return with_cause(
        core_message_text(buf, sizeof buf, rec ? rec->status_lang : nullptr, status_letter_message('f'), nullptr));
}

// The status line's connection sign (0 without a line) and, while it marks
// the link down, its message, the letter 'f''s with its cause.
char link_line(std::string* message) {
    status_line_info info = {};
    char sign = status_line_parse(&info) >= 0 ? info.sign[0] : 0;
    *message = info.message ? info.message : "";
    if (!message->empty() && info.message_id == status_letter_message('f')) *message = with_cause(*message);
    return sign;
}

// Why the link fails now: the status line's reason while it marks the link
// down, else the letter 'f''s text with what made the attempt fail.
std::string link_failure_reason() {
    std::string message;
    return link_line(&message) == '-' && !message.empty() ? message : link_failed_text();
}

// The link to Keystead being made, or a device connection being set up,
// shows as its own state, but only while the link does not fail: then the
// problem shows, with the status line's reason.
void watch_link() {
    std::string message;
    char sign = link_line(&message);
    bool changed = tray_link_status_seen(&app.link, sign, message, link_failed_text());
    bool connecting = tray_link_problem(&app.link).empty() && (app.session_connecting || sign == '?');
    if (app.shared.connecting.exchange(connecting) != connecting || changed) tray_post_refresh(&app.shared);
}

// The server link's attempts as its session events tell them; true when the
// problem shown changed.
bool link_event(int code, size_t len) {
    if (code == SESSION_LINK_PASS) return tray_link_event_seen(&app.link, TRAY_LINK_PASS_STARTS, link_failure_reason());
    if (code == SESSION_LINK_WAITS && len == 0) return tray_link_event_seen(&app.link, TRAY_LINK_WAITS, "");
    if (code == SESSION_LINK_RESULT && len == 1) return tray_link_event_seen(&app.link, TRAY_LINK_REFUSED, LINK_REFUSED);
    return false;
}

// On the poll thread: the console's port, while another program holds it,
// is tried again with a back-off; once the server listens the state clears.
void retry_web_port() {
    if (!app.shared.web_port_taken) {
        app.web_retry_ms = 0;
        return;
    }
    uint64_t now = plat_tick_ms();
    if (app.web_retry_ms == 0) {
        app.web_retry_ms = WEB_RETRY_FIRST_MS;
        app.web_retry_at = now + app.web_retry_ms;
    }
    if (now < app.web_retry_at) return;
    if (web_server_retry() != 0) {
        app.web_retry_ms = std::min(app.web_retry_ms * 2, WEB_RETRY_LONGEST_MS);
        app.web_retry_at = now + app.web_retry_ms;
        return;
    }
    app.web_retry_ms = 0;
    app.shared.web_port_taken = false;
    std::fprintf(stderr, "FernlockTray: web console served on 127.0.0.1:%u\n", app.shared.web_port.load());
    std::fflush(stderr);
    log_info("Web console served on 127.0.0.1:%u: the port was freed", app.shared.web_port.load());
    tray_post_refresh(&app.shared);
}

// A desktop without zenity: every question (the account approval) is
// answered No and About and Options do not open. Said once when it is found
// (and again when it ends); the tooltip shows it meanwhile.
void watch_questions() {
    const char* problem = plat_popup_problem();
    bool none = *problem != 0;
    if (app.no_questions.exchange(none) == none) return;
    if (none) {
        std::fprintf(stderr, "FernlockTray: %s: account approvals are answered No, About and Options do not open "
                             "(install the package zenity)\n", problem);
        std::fflush(stderr);
        log_error("%s: account approvals are answered No, About and Options do not open", problem);
    } else {
        log_info("zenity found: questions are put on the desktop again");
    }
    tray_post_refresh(&app.shared);
}

// Wakes at least every 2,500 ms: while the service is down to try it again,
// else to notice that it went away (a call that costs the service nothing),
// and to follow the link's state.
void poll_thread() {
    for (;;) {
        int held = svc_hold_fd(&app.hold);
        plat_wait_item w[4] = {{app.stop_event, 0, 0, 0}, {app.kick_event, 0, 0, 0}, {app.reset_event, 0, 0, 0},
                               {held, PLAT_WAIT_READ, 0, 0}};
        int n = plat_wait(w, held >= 0 ? 4 : 3, SERVICE_RETRY_MS);
        if (w[0].got) return;
        watch_link();
        retry_web_port();
        watch_questions();
        if (held < 0 || w[3].got) {
            take_notices();
            if (!w[1].got && !w[2].got && n > 0) continue;  // only the service spoke
        }
        if (w[2].got) {
            route_clear_all(&app.manager);
            plat_event_reset(app.reset_event);
            app.lease_due = true;  // the adapter came back without it
        } else if (n == 0 && app.shared.service_down) {
            route_clear_all(&app.manager);
        } else if (n == 0) {
            svc_loopback_exempt(&app.svc);
            continue;
        }
        sync_routes();
    }
}

// The Options dialog's port number goes to the service's port pair.
void options_com_port(int number) { com_port_setup(&app.options_pair, number); }

// What a box tells a user the service does not serve.
std::string not_allowed_text() { return std::string("Fernlock: ") + TRAY_SERVICE_DENIED; }

// The box of a missing adapter; OK (or its end by any other way) ends the
// tray. A user outside the service's group can mend it: the box says how.
void missing_adapter_box() {
    std::string text = app.shared.service_denied ? not_allowed_text() : MISSING_ADAPTER;
    int via;
    plat_popup_message(TITLE, text.c_str(), PLAT_POPUP_OK, &via);
}

// Every dialog, by the command (or the tray's own id) that opens it.
struct dialog_row {
    int id;
    void (*show)();
};
const dialog_row dialog_rows[] = {
    {TRAY_CMD_ABOUT, tray_about_dialog},
    {TRAY_CMD_OPTIONS, [] { tray_options_dialog(options_com_port); }},
    {DIALOG_MISSING_ADAPTER, missing_adapter_box},
};

// A dialog runs on a thread of its own, never on the window thread, which
// serves the icon and takes the session's end. One that ends posts its id
// negated; its menu item is off while it is open, so a second click does
// not open it twice.
void dialog_open(int id) {
    if (app.dialogs.count(id)) return;
    for (const dialog_row& row : dialog_rows) {
        if (row.id != id) continue;
        tray_icon_enable_command(app.icon, id, false);
        app.dialogs[id] = std::thread([row] {
            row.show();
            post_command(-row.id);
        });
    }
}

void dialog_ended(int id) {
    auto d = app.dialogs.find(id);
    if (d == app.dialogs.end()) return;
    d->second.join();
    app.dialogs.erase(d);
    tray_icon_enable_command(app.icon, id, true);
}

// At the end: every dialog still open is closed, as if cancelled.
void dialogs_close() {
    plat_popup_close_all();
    for (auto& d : app.dialogs) d.second.join();
    app.dialogs.clear();
}

// The user's session is over (its bus or its X server went, or the terminal
// the tray was started from closed): the tray goes the Exit road, as it does
// on Windows when the session ends.
void session_ended(const char* cause) {
    if (app.ending.exchange(true)) return;
    log_info("Session ended (%s): exiting", cause);
    std::fprintf(stderr, "FernlockTray: the session ended (%s): exiting\n", cause);
    std::fflush(stderr);
    post_command(TRAY_CMD_EXIT);
}

// A desktop's X server is watched when DISPLAY names a local one.
void watch_display() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return;
    std::string why;
    if (plat_display_connect(display, &app.display_fd, &why) == 0) return;
    app.display_fd = -1;
    log_info("X server %s not watched: %s", display, why.c_str());
}

// One command on the window thread; false ends the loop, as the end of the
// missing adapter's box does.
bool run_command(int id) {
    if (id < 0) {
        dialog_ended(-id);
        return -id != DIALOG_MISSING_ADAPTER;
    }
    switch (id) {
    case TRAY_CMD_EXIT: return false;
    case CMD_REFRESH: plat_timer_set(app.refresh_timer, REFRESH_DELAY_MS * 1000ull, 0); break;
    case TRAY_CMD_ABOUT:
    case TRAY_CMD_OPTIONS: dialog_open(id); break;
    default: break;  // the default item (activating the icon) and -browse ask nothing of the main window
    }
    return true;
}

// The window thread's loop: menu commands, refresh requests and the bus.
void message_loop() {
    for (;;) {
        pollfd p{tray_icon_fd(app.icon), POLLIN, 0};
        plat_wait_item w[2] = {{app.commands, 0, 0, 0}, {app.refresh_timer, 0, 0, 0}};
        if (p.fd >= 0) poll(&p, 1, 0);
        plat_wait(w, 2, p.fd >= 0 ? 20 : 200);
        if (!tray_icon_process(app.icon)) session_ended("the session bus is gone");
        if (app.display_fd >= 0 && plat_display_gone(app.display_fd)) {
            plat_display_close(app.display_fd);
            app.display_fd = -1;
            session_ended("the X server is gone");
        }
        if (w[1].got) tray_status_update();
        for (int id; (id = next_command()) != 0;)
            if (!run_command(id)) return;
    }
}

[[noreturn]] void shut_down(std::thread& poll, std::thread& tap) {
    dialogs_close();
    plat_event_set(app.stop_event);
    // The poll thread is done before the routes it keeps are removed.
    poll.join();
    tap.join();
    tray_icon_destroy(app.icon);
    // The relays' attaches and the serial session go with the tray: its COM
    // link leads nowhere once the tray is gone.
    attach_host_stop(&app.attach);
    tray_up_marker(true);
    route_manager_destroy(&app.manager);
    svc_client_close(&app.svc);
    // The place goes last: the service then withdraws whatever is left.
    svc_hold_release(&app.hold);
    tray_instance_close(&app.instance);
    core_exit(0);
}

std::string program_folder(const char* argv0) {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string path = n > 0 ? std::string(buf, static_cast<size_t>(n)) : argv0;
    return path.substr(0, path.rfind('/'));
}

// How a start that finds an instance settles.
constexpr int START_FIRST = 0;       // this is the first instance: go on
constexpr int START_EXIT_ZERO = -1;  // an honoured exit request: end with 0
constexpr int START_AGAIN = -2;      // Retry: check again
constexpr int START_GONE = -3;       // the instance found did not answer: check again after a pause
constexpr int GONE_PAUSE_MS = 100;
constexpr int GONE_TRIES = 50;  // a name held by a socket that never answers ends the start

// The conflict box; true for Retry. other: what the text names to shut down
// (the other's file name, or whose Fernlock it is).
bool conflict_box(const std::string& other) {
    const char* sep = other.size() > LONG_PROGRAM_NAME ? "\n" : " ";
    char text[772];
    std::snprintf(text, sizeof text,
                  "Another Fernlock is already running.\nThese two applications can't run concurrently without "
                  "disturbing each other's operation.\n\nPlease shut down%s%s%sfirst, then press Retry.\nPress "
                  "Cancel to abort the start of this %s.",
                  sep, other.empty() ? "the other Fernlock" : other.c_str(), sep, TITLE);
    int via;
    return plat_popup_message("Conflicting application", text, CONFLICT_BUTTONS, &via) != 0;
}

// This user's tray of this installation runs: -browse and -exit go to it
// over its instance socket, where only this user's own is listened to.
int to_running_instance(const std::string& path, const bool opt[OPT_COUNT]) {
    long owner = -1;
    if (tray_instance_owner(path, &owner) != 0 || owner != long(getuid())) return EXIT_SECOND_INSTANCE;
    if (opt[OPT_BROWSE]) tray_instance_send(path, CMD_BROWSE, 0);
    if (!opt[OPT_EXIT]) return EXIT_SECOND_INSTANCE;
    return tray_instance_send(path, TRAY_CMD_EXIT, EXIT_WAIT_MS) == 0 ? START_EXIT_ZERO : EXIT_SECOND_INSTANCE;
}

// A tray of this user's from another installation runs: START_FIRST when
// none is found (go on), EXIT_OTHER_INSTALLATION to end this start,
// START_AGAIN (Retry). One of a current version steps aside without a word;
// any other gets the conflict box.
int other_installation(const std::string& own) {
    std::string other = tray_instance_other(own, long(getuid()));
    if (other.empty()) return START_FIRST;
    int major = 0;
    std::string program;
    if (tray_instance_query(other, &major, &program) && major >= QUIET_CONFLICT_MAJOR) return EXIT_OTHER_INSTALLATION;
    return conflict_box(program) ? START_AGAIN : EXIT_OTHER_INSTALLATION;
}

// The place is held by another tray: another user's (named in the box and
// on the error stream), or this user's of another installation.
int held_by_other(const std::string& own) {
    long holder = svc_holder(&app.svc);
    if (holder == -1) return START_GONE;  // it ended meanwhile: ask again
    if (holder == long(getuid())) {
        int other = other_installation(own);
        return other == START_FIRST ? START_GONE : other;
    }
    std::string who = holder >= 0 ? "the Fernlock of " + plat_user_name(holder) : "";
    if (holder >= 0) {
        std::fprintf(stderr, "FernlockTray: %s runs on this machine; one Fernlock runs at a time\n", who.c_str());
        std::fflush(stderr);
    }
    return conflict_box(who) ? START_AGAIN : EXIT_OTHER_INSTALLATION;
}

// The instance socket, which carries this user's later starts' commands.
// Another program may hold the name (any local user can take an abstract
// name): this tray runs all the same, since the service's hold says it is
// the one, but later starts cannot reach it.
void claim_instance_socket(const std::string& path) {
    int e = tray_instance_claim(path, &app.instance);
    if (e == 0) return;
    long owner = -1;
    tray_instance_owner(path, &owner);
    std::fprintf(stderr, "FernlockTray: instance socket %s is held by another program (uid %ld): later starts' "
                         "-exit and -browse do not reach this tray (%s)\n",
                 path.c_str(), owner, std::strerror(e));
    std::fflush(stderr);
}

// A user the service does not serve is told so first: that is what the
// user can change (another user's tray is not the user's to end).
void tell_not_allowed() {
    std::fprintf(stderr, "FernlockTray: %s\n", TRAY_SERVICE_DENIED);
    std::fflush(stderr);
    int via;
    plat_popup_message("", not_allowed_text().c_str(), PLAT_POPUP_OK, &via);
}

// Without the service to ask (none, or it does not serve this user: not
// allowed): the instance socket alone, which another user's tray (or a
// program of another user's) may hold.
int instance_socket_only(const std::string& path, const bool opt[OPT_COUNT], bool not_allowed) {
    int e = tray_instance_claim(path, &app.instance);
    if (e == 0) return START_FIRST;
    if (e != EADDRINUSE) {
        std::fprintf(stderr, "FernlockTray: instance socket %s: %s\n", path.c_str(), std::strerror(e));
        return 1;
    }
    long owner = -1;
    if (tray_instance_owner(path, &owner) != 0) return START_GONE;
    if (owner == long(getuid())) return to_running_instance(path, opt);
    if (not_allowed) tell_not_allowed();
    return conflict_box("the Fernlock of " + plat_user_name(owner)) ? START_AGAIN : EXIT_OTHER_INSTALLATION;
}

// START_FIRST when this is the machine's one tray (or, without the service,
// the first instance of this installation); else how this start goes on or
// its exit code. Which tray runs is the service's to say: this tray holds
// its place with it for its whole life.
int single_instance(const std::string& path, const bool opt[OPT_COUNT]) {
    switch (int32_t rc = svc_hold_take(&app.svc, &app.hold, path)) {
    case TRAY_PLACE_HELD:
        claim_instance_socket(path);
        return START_FIRST;
    case TRAY_PLACE_SAME: return to_running_instance(path, opt);
    case TRAY_PLACE_OTHER: return held_by_other(path);
    default: return instance_socket_only(path, opt, rc == SERVICE_NOT_ALLOWED);
    }
}

// An instance that was found and did not answer: it was ending, or its
// name is held by a socket that is not one. False after the last try.
bool instance_pause(int* tries, const std::string& own) {
    if (++*tries < GONE_TRIES) {
        plat_sleep_ms(GONE_PAUSE_MS);
        return true;
    }
    std::fprintf(stderr, "FernlockTray: a Fernlock instance (%s or another) is held by a socket that does not answer\n",
                 own.c_str());
    return false;
}

// Whether this start runs: nothing when it goes on as the first instance;
// else its exit code.
std::optional<int> settle_start(const std::string& own, const bool opt[OPT_COUNT]) {
    app.instance.version_major = std::atoi(TRAY_VERSION);
    for (int gone = 0;;) {
        int second = single_instance(own, opt);
        if (second == START_GONE || second == START_AGAIN) {
            if (second == START_GONE && !instance_pause(&gone, own)) return 1;
            continue;
        }
        if (second != START_FIRST) return second == START_EXIT_ZERO ? 0 : second;
        proxy_override_local();
        if (opt[OPT_EXIT] || (!opt[OPT_START] && (opt[OPT_INSTALL] || opt[OPT_REMOVE]))) {
            tray_instance_close(&app.instance);
            svc_hold_release(&app.hold);
            return 0;
        }
        // With the place held, no other tray runs; without the service, one
        // of this user's other installations may.
        int other = svc_hold_fd(&app.hold) >= 0 ? START_FIRST : other_installation(own);
        if (other == START_FIRST) return std::nullopt;
        tray_instance_close(&app.instance);
        if (other == START_GONE && !instance_pause(&gone, own)) return 1;
        if (other != START_AGAIN && other != START_GONE) return other;
    }
}

void start_events() {
    app.stop_event = plat_event_create(true, false);
    app.kick_event = plat_event_create(false, false);
    app.reset_event = plat_event_create(true, false);
    app.commands = plat_event_create(false, false);
    app.refresh_timer = plat_timer_create();
    app.shared.post_refresh = [](void*) { post_command(CMD_REFRESH); };
    app.routes.kick = [](void*) { plat_event_set(app.kick_event); };
    // The server connections' addresses go to the service at the next sync.
    way_out_set_notify([](void*) { plat_event_set(app.kick_event); }, nullptr);
}

int prefix_of(uint32_t mask) { return __builtin_popcount(mask); }

// The relays' remote networks: single addresses become stack aliases, and
// every network goes into the route list the poll thread keeps.
void install_vlan_hooks() {
    core_hooks.vlan.is_alias = stack_is_alias;
    core_hooks.vlan.add_alias = [](uint32_t a) {
        stack_add_alias(a);
        return 0;
    };
    core_hooks.vlan.del_alias = [](uint32_t a) {
        stack_del_alias(a);
        return 0;
    };
    core_hooks.vlan.route_add = [](uint32_t a, uint32_t mask) {
        vm_route_add(&app.routes, a, prefix_of(mask));
        return 0;
    };
    core_hooks.vlan.route_delete = [](uint32_t a, uint32_t mask) {
        vm_route_delete(&app.routes, a, prefix_of(mask));
        return 0;
    };
}

// The browser session sees a device connection come and go; the tooltip
// says " Connected" while it is up, and " Connecting" from the portal's
// request for a device until the connection is up or the request is gone.
void session_event(int code, const void* data, size_t len) {
    if (app.session_event) app.session_event(code, data, len);
    bool was = app.shared.connected, was_asked = app.session_connecting;
    if (code == SESSION_ACTIVATION && data && len >= 4) {
        uint32_t report;
        std::memcpy(&report, data, 4);
        app.shared.connected = report == 0;
    } else if (code == SESSION_DRIVER_ENDED) {
        app.shared.connected = false;
    }
    // On the server link's thread, which owns the browser session.
    const browser_session_state* b = browser_session();
    app.session_connecting = b->device && !app.shared.connected && b->state != BSS_REJECTED &&
                             b->state != BSS_DEACTIVATED && b->state != BSS_ACTIVATED;
    bool link_changed = link_event(code, len);
    if (was != app.shared.connected || was_asked != app.session_connecting || link_changed) {
        watch_link();
        tray_post_refresh(&app.shared);
    }
}

// The USB/IP list asks for it once each text is applied, on the thread that
// applied it (the relay driver's, or the tray's end), which holds the list:
// the text just applied is kept for the tooltip before the refresh that
// shows it.
void usbip_applied(void*) {
    {
        std::lock_guard<std::mutex> hold(app.usbip_lock);
        app.usbip_text = app.attach.usbip.last;
    }
    post_command(CMD_REFRESH);
}

// The relay driver hands its attach items to the serial session and the
// supervisors, and takes them back when it ends.
void install_attach_hooks(const std::string& folder) {
    attach_host_init(
        &app.attach, folder, [](void*) { post_command(CMD_REFRESH); }, nullptr,
        [](void*, const char* line) { log_info("%s", line); }, nullptr);
    app.attach.hooks.debug = [](void*, const char* line) { log_debug("%s", line); };
    app.attach.usbip.env.refresh = usbip_applied;
    auto error = [](void*, const std::string& text) {
        int via;
        plat_popup_message("Error", text.c_str(), PLAT_POPUP_OK, &via);
    };
    app.attach.pair.error = error;
    app.options_pair.client.socket_path = app.attach.pair.client.socket_path;
    app.options_pair.error = error;
    for (com_pair_ctx* pair : {&app.attach.pair, &app.options_pair})
        pair->service_down = [](void*) { svc_unreachable(&app.svc); };
    app.options_pair.renamed = [](void*, int n) {
        serial_port_renamed(&app.attach.serial, n);
        std::string path = serial_port_path(&app.attach.serial);
        if (!path.empty()) log_info("COM-port: applications open %s", path.c_str());
        post_command(CMD_REFRESH);
    };
    zez_attach_hooks hooks;
    // The USB/IP text the tooltip shows is kept as each is applied
    // (usbip_applied).
    hooks.list_complete = [](void*, const std::vector<relay_item>& items) {
        attach_hooks_list_complete(&app.attach.hooks, items);
    };
    hooks.driver_end = [](void*) { attach_hooks_driver_end(&app.attach.hooks); };
    relay_set_attach_hooks(&hooks);
}

// Another program (another user's tray, say) holds the console's port: a
// browser reaching it would talk to that program, so the user is told, in
// the tooltip and on the error stream whatever the debug level, once: the
// poll thread tries the port again until it is served, and each retry that
// fails tells it again.
void web_port_failed(unsigned port, int error) {
    app.shared.web_port = port;
    if (error == WSAEADDRINUSE) {
        if (app.shared.web_port_taken.exchange(true)) return;
        std::fprintf(stderr, "FernlockTray: web console not served: 127.0.0.1:%u is in use by another program\n", port);
        log_error("Web console not served: 127.0.0.1:%u is in use by another program", port);
    } else {
        std::fprintf(stderr, "FernlockTray: web console not served: cannot listen on 127.0.0.1:%u (error %d)\n", port,
                     error);
    }
    std::fflush(stderr);
    tray_post_refresh(&app.shared);
}

// The tray ends with 1 once the box is answered, and also when it ends
// before (Exit, the session's end): the icon shows the error meanwhile.
[[noreturn]] void missing_adapter() {
    set_adapter_problem("there is no Fernlock Adapter of this user's: the Fernlock service did not make it");
    adapter_error = 1;
    tray_status_update();
    // The core has not loaded the store the COM port goes to.
    tray_icon_enable_command(app.icon, TRAY_CMD_OPTIONS, false);
    dialog_open(DIALOG_MISSING_ADAPTER);
    message_loop();
    dialogs_close();
    tray_icon_destroy(app.icon);
    tray_up_marker(true);
    tray_instance_close(&app.instance);
    core_exit(1);
}

// The tray's own options above the device core's; shown by --help.
void print_usage(const char* argv0) {
    std::printf("usage: %s [-start] [-stop] [-install] [-remove] [-exit] [-browse] [core options]\n"
                "Fernlock's tray program (runs as the user; asks FernlockSvc for what needs root).\n"
                "  -exit     end the running instance (waits up to 60 s)\n"
                "  -browse   ask the running instance to open its page\n"
                "  -install, -remove   set up this user's proxy exemption and end, unless -start\n"
                "  -start, -stop       accepted with the above\n"
                "These are case-blind and may be longer (-exitnow). The rest goes to the device core:\n\n",
                argv0);
    core_print_usage(stdout, argv0);
}

}  // namespace

int main(int argc, char** argv) {
    // The device core sees only its own options; both sets are checked
    // before anything starts.
    static std::vector<char*> core_argv = tray_core_arguments(argc, argv);
    core_options checked;
    int first = core_parse_options(&checked, core_argv.data());
    if (first == CORE_OPTIONS_HELP) {
        print_usage(argv[0]);
        return 0;
    }
    if (first == CORE_OPTIONS_VERSION) {
        std::printf("FernlockTray %s\n", TRAY_VERSION);
        return 0;
    }
    if (first < 0) return 2;
    // Options that only check or list (-v, -q, -qp, -qa) are the core's
    // alone: no instance, no adapter, no marker.
    if (checked.version_request || checked.run_mode != 0)
        return core_main_entry(static_cast<int>(core_argv.size()) - 1, core_argv.data());
    if (plat_signals_start(PLAT_SIGNALS_HANGUP) != 0) return 1;
    // Until the tray runs, a signal ends the start, and the conflict box
    // with it.
    plat_signals_set_handler([](int sig) {
        plat_popup_close_all();
        core_exit(EXIT_BY_SIGNAL + sig);
    });
    bool opt[OPT_COUNT];
    tray_parse_options(argc, argv, opt);
    svc_client_init(&app.svc, &app.shared, svc_socket_path());
    app.instance_path = tray_instance_path(program_folder(argv[0]));
    if (std::optional<int> code = settle_start(app.instance_path, opt)) return *code;
    start_events();
    std::thread(tray_instance_serve, &app.instance, post_command).detach();
    plat_signals_set_handler([](int sig) {
        if (sig == SIGHUP) session_ended("hang-up: the terminal it was started from closed");
        else post_command(TRAY_CMD_EXIT);
    });
    tray_icon_config ic{TITLE, TITLE, TRAY_ICON_NORMAL,
                        [](void*, int id, int) { post_command(id); }, nullptr, stdout};
    app.icon = tray_icon_create(ic);
    watch_display();
    svc_loopback_exempt(&app.svc);
    // The configuration is loaded by the core thread, before any relay.
    app.routes.read_lan = [](uint32_t* addr, uint32_t* mask) {
        *addr = inet_addr(conf_get(CONF_LANADDR));
        *mask = inet_addr(conf_get(CONF_LANMASK));
    };
    // Only the first instance touches the marker and the adapter.
    route_manager_init(&app.manager, &app.svc, &app.routes, tray_up_marker(false) == 1);
    int index = tray_adapter_index(TRAY_ADAPTER_NAME);
    if (!index) missing_adapter();
    plat_link_info link;
    if (plat_link_by_index(index, &link) == 0) std::snprintf(app.adapter, sizeof app.adapter, "%s", link.name.c_str());
    stack_set_tray_hooks({app.stop_event, app.reset_event, [] { post_command(CMD_REFRESH); }, open_adapter});
    stack_start();
    report_lease();
    std::thread tap([] { tap_thread(app.adapter); });
    std::thread poll(poll_thread);
    install_attach_hooks(plat_helper_dir());
    web_server_on_bind_failure(web_port_failed);
    std::thread([] {
        ks_zid_hook_table hooks = {};
        relay_install(&hooks);
        webconsole_install(&hooks);
        hooks.proxy_release = nppx_release;  // each relay driver's start
        serverlink_install(&hooks);
        install_vlan_hooks();
        app.session_event = core_hooks.browser_session_event;
        core_hooks.browser_session_event = session_event;
        core_exit(core_main_entry(static_cast<int>(core_argv.size()) - 1, core_argv.data()));
    }).detach();
    watch_questions();
    tray_status_update();
    message_loop();
    shut_down(poll, tap);
}
