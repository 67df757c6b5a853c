// relay_host [core options] --server HOST[:PORT] --name NAME --domain DOMAIN --tap IFACE
//            --device HEX [--device-name TEXT] [--device-path TEXT] [--account TEXT]
// Runs what the tray will: the stack on a TAP interface with its TAP thread,
// the server link, and the relay driver that an activation starts. This
// program stands in for the browser session: it posts the connect event,
// and once the link is up it activates the device. The relays' routes go
// into the namespace's main table through rtnetlink, via the TAP and the
// virtual LAN's gateway.
// Lines on stdout: "session event N ...", "link state: connected",
// "route +|- A.B.C.D/P", "alias +|- A.B.C.D".
// With FL_HOST_SERVICE_DOWN set, the service counts as unreachable.
// With FL_HOST_REACTIVATE set, every end of the driver is followed by a new
// activation, as a browser session that connects again would.
#include <arpa/inet.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/conf.h"
#include "core/device.h"
#include "core/hooks.h"
#include "core/ioloop.h"
#include "core/ipc.h"
#include "core/log.h"
#include "core/port.h"
#include "platform/netlink.h"
#include "platform/signals.h"
#include "relay/driver_thread.h"
#include "relay/stack/stack.h"
#include "relay/ui_command.h"
#include "serverlink/activation.h"
#include "serverlink/statusline.h"
#include "serverlink/zid.h"

namespace {

constexpr int EVENT_ACTIVATE = 100;  // this stand-in's own session event
constexpr int EVENT_TICK = 9;

struct host_args {
    std::string server, name, domain, tap, account = "tester", device_name = "plc-7", device_path = "site.hall";
    uint32_t device = 0;
};
host_args g_args;
std::atomic<bool> g_link_done{false};
std::atomic<bool> g_relays_live{false};
std::atomic<bool> g_driver_ended{false};  // the driver reported 0: ask it as the browser would
int g_tap_index = 0;
uint32_t g_gateway = 0;

__attribute__((format(printf, 1, 2))) void out(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::printf("\n");
    std::fflush(stdout);
}

const char* text(uint32_t a) {
    static thread_local char b[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, b, sizeof b);
}

int prefix_of(uint32_t mask) { return __builtin_popcount(mask); }

int route(plat_route_op op, uint32_t addr, uint32_t mask) {
    plat_route4 r{};
    r.dest = addr & mask;
    r.prefix = uint8_t(prefix_of(mask));
    r.gateway = g_gateway;
    r.ifindex = g_tap_index;
    int e = plat_route_change(op, &r);
    out("route %c %s/%d%s", op == PLAT_ROUTE_ADD ? '+' : '-', text(r.dest), r.prefix, e ? " failed" : "");
    return e ? -1 : 0;
}
int route_add(uint32_t addr, uint32_t mask) { return route(PLAT_ROUTE_ADD, addr, mask); }
int route_delete(uint32_t addr, uint32_t mask) { return route(PLAT_ROUTE_DELETE, addr, mask); }
int alias_add(uint32_t addr) {
    stack_add_alias(addr);
    out("alias + %s", text(addr));
    return 0;
}
int alias_del(uint32_t addr) {
    stack_del_alias(addr);
    out("alias - %s", text(addr));
    return 0;
}

// The parameters as the link driver sends them: session id, n, then the text.
std::vector<unsigned char> connect_event() {
    char t[1024];
    std::snprintf(t, sizeof t, "server=%s\tname=%s\tdomain=%s", g_args.server.c_str(), g_args.name.c_str(),
                  g_args.domain.c_str());
    std::vector<unsigned char> ev(8, 0);
    ev.insert(ev.end(), t, t + std::strlen(t) + 1);
    return ev;
}

std::string field(const std::string& t, const char* key) {
    std::string k = std::string(key) + "=";
    size_t at = t.find(k);
    if (at == std::string::npos) return {};
    size_t end = t.find('\t', at);
    return t.substr(at + k.size(), end == std::string::npos ? std::string::npos : end - at - k.size());
}

void apply_parameters(const void* data, size_t len) {
    std::string t(static_cast<const char*>(data) + 8, len - 8);
    t = t.c_str();
    std::string server = field(t, "server");
    conf_set(CONF_SERVER, server.c_str());
    conf_set(CONF_NAME, field(t, "name").c_str());
    conf_set(CONF_DOMAIN, field(t, "domain").c_str());
    conf_set(CONF_PROTOCOL, "0");
    conf_set(CONF_PROXYADDRESS, "");
    int level = 0, kind = 0;
    uint32_t number = cert_sn_read(server.c_str(), &level, &kind);
    cert_lock_update(number, level, kind);
    out("session event 0: parameters for %s", server.c_str());
    ios_raise_signal(24);
    ks_zid_set_loop_timeout(0);
}

void activate() {
    ks_activation_request req;
    req.device_id = g_args.device;
    req.account = g_args.account;
    req.device_name = g_args.device_name;
    req.device_path = g_args.device_path;
    int r = zez_activate_device(req);
    out("activation request %x: %s", g_args.device, r == 0 ? "sent" : "not sent");
}

// The browser session's stand-in, on the server-link thread.
void session_event(int code, const void* data, size_t len) {
    switch (code) {
    case 0:
        if (data && len > 8) apply_parameters(data, len);
        return;
    case EVENT_ACTIVATE:
        activate();
        return;
    case 5: {
        uint32_t c = 0;
        if (len >= 200) std::memcpy(&c, data, 4);
        const char* p = static_cast<const char*>(data);
        out("session event 5: activation report %u [%s] [%s]", c, len >= 200 ? p + 4 : "", len >= 200 ? p + 132 : "");
        if (len >= 200 && c == 0) g_relays_live = true;
        return;
    }
    case 6:
        out("session event 6: %.*s", int(len), data ? static_cast<const char*>(data) : "");
        return;
    case 7:
        out("session event 7: relay driver ended");
        g_driver_ended = true;
        return;
    case EVENT_TICK:
        return;
    default:
        out("session event %d", code);
    }
}

// A browser command to the driver, as the WSS thread posts it; its answer.
void ask_driver(const char* command) {
    char answer[ZEZ_UI_PIECE];
    int n = -1;
    if (ipc_send(IPC_ID_ZEZ, ZEZ_UI_REQUEST, command, std::strlen(command)) >= 0)
        n = ipc_recv(ZEZ_UI_ANSWER, answer, sizeof answer, 10000);
    if (n < 0) out("driver answer %s: none (%d)", command, n);
    else out("driver answer %s: %.*s", command, n, answer);
}

// With FL_HOST_THROUGHPUT_TEST set: the browser's throughput test, asked
// until the driver has the data tunnel to run it on ("bwtest" says it is on).
bool throughput_test_on() {
    FILE* f = std::fopen(status_file_path("bwtest"), "rb");
    unsigned char b[16] = {};
    size_t n = f ? std::fread(b, 1, sizeof b, f) : 0;
    if (f) std::fclose(f);
    return n == sizeof b && b[8] == 1;
}

int run_host() {
    bool throughput_test = std::getenv("FL_HOST_THROUGHPUT_TEST") != nullptr, live = false;
    bool reactivate = std::getenv("FL_HOST_REACTIVATE") != nullptr;
    // As the tray's service client sets it when the service cannot be reached.
    if (std::getenv("FL_HOST_SERVICE_DOWN")) service_error = 1;
    const stack_host_ops& host = stack_host();
    stack_handle stop = host.event_new(), reset = host.event_new();
    stack_set_tray_hooks({stop, reset, nullptr});
    if (stack_start() != 0) {
        out("stack not started");
        return 1;
    }
    // Named for the relay benchmark's CPU shares: the stack on the TAP, and
    // the core with the server link and the relay driver (the threads it
    // starts take its name).
    std::thread tap([] {
        pthread_setname_np(pthread_self(), "stack-tap");
        tap_thread(g_args.tap.c_str());
    });
    std::thread link([] {
        pthread_setname_np(pthread_self(), "core-relay");
        ks_zid_initialize();
        g_link_done = true;
    });
    ipc_set_own_id(IPC_ID_WSS);
    ipc_open();
    bool activated = false;
    // The link's endpoint exists once its thread is set up.
    for (int passes = 0; !g_link_done; passes++) {
        if (passes == 20) {
            std::vector<unsigned char> ev = connect_event();
            browser_session_post(0, ev.data(), ev.size());
        }
        if (g_driver_ended.exchange(false) && reactivate) browser_session_post(EVENT_ACTIVATE, nullptr, 0);
        if (g_relays_live.exchange(false)) {
            live = true;
            for (const char* command : {"C", "D"}) ask_driver(command);
        }
        if (live && throughput_test) {
            if (throughput_test_on()) {
                out("throughput test on");
                throughput_test = false;
            } else {
                ipc_send(IPC_ID_ZEZ, ZEZ_UI_REQUEST, "T1", 2);
            }
        }
        char line[256];
        status_line_copy(line, sizeof line);
        bool up = line[0] == 'V' && line[1] && line[2] == '+';
        if (up && !activated) {
            out("link state: connected");
            browser_session_post(EVENT_ACTIVATE, nullptr, 0);
            activated = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    link.join();
    host.event_set(stop);
    tap.join();
    ipc_close();
    out("stopped");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> core_argv{argv[0]};
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "relay_host: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--server") g_args.server = value();
        else if (a == "--name") g_args.name = value();
        else if (a == "--domain") g_args.domain = value();
        else if (a == "--tap") g_args.tap = value();
        else if (a == "--account") g_args.account = value();
        else if (a == "--device-name") g_args.device_name = value();
        else if (a == "--device-path") g_args.device_path = value();
        else if (a == "--device") g_args.device = uint32_t(std::strtoul(value(), nullptr, 16));
        else core_argv.push_back(argv[i]);
    }
    plat_link_info link{};
    if (g_args.server.empty() || g_args.tap.empty() || plat_link_get(g_args.tap.c_str(), &link) != 0) {
        std::fprintf(stderr, "relay_host: --server and an existing --tap are required\n");
        return 2;
    }
    g_tap_index = link.index;
    inet_pton(AF_INET, "10.127.128.129", &g_gateway);
    core_argv.push_back(nullptr);
    if (plat_signals_start() != 0) return 1;
    ks_zid_hook_table hooks{};
    relay_install(&hooks);
    serverlink_install(&hooks);
    core_hooks.run = run_host;
    core_hooks.vlan = {stack_is_alias, alias_add, alias_del, route_add, route_delete};
    core_hooks.browser_session_event = session_event;
    return core_main_entry(int(core_argv.size() - 1), core_argv.data());
}
