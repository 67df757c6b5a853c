// FernlockTray: the program a user runs. It hosts the device core with the
// server link and the web console, the stack on the TAP adapter, and asks
// FernlockSvc for everything that needs root (tray/).
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/conf.h"
#include "core/device.h"
#include "core/hooks.h"
#include "platform/named_event.h"
#include "platform/netlink.h"
#include "platform/signals.h"
#include "platform/wait.h"
#include "relay/stack/stack.h"
#include "serverlink/zid.h"
#include "tray/icon.h"
#include "tray/routes.h"
#include "tray/shell.h"
#include "webconsole/session_events.h"

namespace {

constexpr int REFRESH_DELAY_MS = 100;
constexpr int SERVICE_RETRY_MS = 2500;
constexpr int EXIT_WAIT_MS = 60000;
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
    std::string last_balloon;
    plat_handle stop_event, kick_event, reset_event, commands, refresh_timer;
    std::atomic<int> command{0};  // the last command posted to the window thread
    char adapter[16] = "";
};
tray_app app;

void post_command(int id) {
    app.command = id;
    plat_event_set(app.commands);
}

void tray_status_update() {
    tray_status s = tray_status_compose(app.shared, adapter_error.load() != 0);
    tray_icon_set_icon(app.icon, s.icon);
    tray_icon_set_tooltip(app.icon, s.tooltip.c_str());
    if (s.balloon != app.last_balloon) tray_icon_show_balloon(app.icon, s.balloon.c_str(), 10);
    app.last_balloon = s.balloon;
}

void poll_thread() {
    for (;;) {
        plat_wait_item w[3] = {{app.stop_event, 0, 0, 0}, {app.kick_event, 0, 0, 0}, {app.reset_event, 0, 0, 0}};
        int n = plat_wait(w, 3, app.shared.service_down ? SERVICE_RETRY_MS : -1);
        if (w[0].got) return;
        if (w[2].got) {
            route_clear_all(&app.manager);
            plat_event_reset(app.reset_event);
        } else if (n == 0 && app.shared.service_down) {
            route_clear_all(&app.manager);
        }
        route_sync(&app.manager, htonl(TRAY_GATEWAY), false);
    }
}

// The window thread's loop: menu commands, refresh requests and the bus.
void message_loop() {
    for (;;) {
        pollfd p{tray_icon_fd(app.icon), POLLIN, 0};
        plat_wait_item w[2] = {{app.commands, 0, 0, 0}, {app.refresh_timer, 0, 0, 0}};
        if (p.fd >= 0) poll(&p, 1, 0);
        plat_wait(w, 2, p.fd >= 0 ? 20 : 200);
        tray_icon_process(app.icon);
        if (w[1].got) tray_status_update();
        if (!w[0].got) continue;
        int id = app.command.exchange(0);
        if (id == TRAY_CMD_EXIT) return;
        if (id == -1) plat_timer_set(app.refresh_timer, REFRESH_DELAY_MS * 1000ull, 0);
    }
}

[[noreturn]] void shut_down(std::thread& poll, std::thread& tap, plat_named_event* instance) {
    plat_event_set(app.stop_event);
    // The poll thread is done before the routes it keeps are removed.
    poll.join();
    tap.join();
    tray_icon_destroy(app.icon);
    tray_up_marker(true);
    route_manager_destroy(&app.manager);
    svc_client_close(&app.svc);
    plat_named_event_close(instance);
    core_exit(0);
}

std::string program_folder(const char* argv0) {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string path = n > 0 ? std::string(buf, static_cast<size_t>(n)) : argv0;
    return path.substr(0, path.rfind('/'));
}

// 0 when this is the first instance; else the second instance's exit code.
int single_instance(const std::string& event_path, bool exit_asked, plat_named_event* instance) {
    if (plat_named_event_create(event_path.c_str(), instance) == 0) return 0;
    if (!exit_asked) return 183;
    return plat_named_event_set(event_path.c_str(), EXIT_WAIT_MS) == 0 ? -1 : 183;
}

void start_events() {
    app.stop_event = plat_event_create(true, false);
    app.kick_event = plat_event_create(false, false);
    app.reset_event = plat_event_create(true, false);
    app.commands = plat_event_create(false, false);
    app.refresh_timer = plat_timer_create();
    app.shared.post_refresh = [](void*) { post_command(-1); };
    app.routes.kick = [](void*) { plat_event_set(app.kick_event); };
}

}  // namespace

int main(int argc, char** argv) {
    if (plat_signals_start() != 0) return 1;
    bool opt[OPT_COUNT];
    tray_parse_options(argc, argv, opt);
    std::string folder = program_folder(argv[0]);
    plat_named_event instance;
    int second = single_instance(tray_instance_event_path(folder), opt[OPT_EXIT], &instance);
    if (second) return second < 0 ? 0 : second;
    if (opt[OPT_EXIT] || (!opt[OPT_START] && (opt[OPT_INSTALL] || opt[OPT_REMOVE]))) {
        plat_named_event_close(&instance);
        return 0;
    }
    start_events();
    std::thread([&instance] {
        plat_named_event_wait(&instance);
        post_command(TRAY_CMD_EXIT);
    }).detach();
    plat_signals_set_handler([](int) { post_command(TRAY_CMD_EXIT); });
    tray_icon_config ic{"Fernlock", "Fernlock", TRAY_ICON_NORMAL,
                        [](void*, int id, int) { post_command(id); }, nullptr, stdout};
    app.icon = tray_icon_create(ic);
    svc_client_init(&app.svc, &app.shared, svc_socket_path());
    svc_loopback_exempt(&app.svc);
    app.routes.lan_addr = inet_addr(conf_get(21));
    app.routes.lan_mask = inet_addr(conf_get(22));
    // Only the first instance touches the marker and the adapter.
    route_manager_init(&app.manager, &app.svc, &app.routes, tray_up_marker(false) == 1);
    int index = tray_adapter_index(TRAY_ADAPTER_NAME);
    if (!index) {
        adapter_error = 1;
        tray_status_update();
        std::fprintf(stderr, "%s\n", MISSING_ADAPTER);
        tray_up_marker(true);
        plat_named_event_close(&instance);
        core_exit(1);
    }
    plat_link_info link;
    if (plat_link_by_index(index, &link) == 0) std::snprintf(app.adapter, sizeof app.adapter, "%s", link.name.c_str());
    stack_set_tray_hooks({app.stop_event, app.reset_event, [] { post_command(-1); }});
    stack_start();
    std::thread tap([] { tap_thread(app.adapter); });
    std::thread poll(poll_thread);
    std::thread([argc, argv] {
        ks_zid_hook_table hooks = {};
        webconsole_install(&hooks);
        serverlink_install(&hooks);
        core_exit(core_main_entry(argc, argv));
    }).detach();
    tray_status_update();
    message_loop();
    shut_down(poll, tap, &instance);
}
