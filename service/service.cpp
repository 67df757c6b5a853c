#include "service/service.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "platform/errors.h"
#include "platform/folders.h"
#include "platform/local_socket.h"
#include "platform/named_event.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/signals.h"
#include "platform/sysinfo.h"
#include "platform/system_bus.h"
#include "service/route.h"
#include "service/rpc_server.h"
#include "service/tray_hold.h"
#include "service/unit_template.h"
#include "service/usbip.h"

namespace {

enum service_option { OPT_SERVICE, OPT_STOP, OPT_INSTALL, OPT_REMOVE, OPT_COUNT };
const char* const service_options[OPT_COUNT] = {"service", "stop", "install", "remove"};

// What a failed start of the server says, by the step that failed.
const char* const server_step_failure[PLAT_LISTEN_STEPS] = {
    "Could not bind ncalrpc protocol",  // the socket made and bound to its name
    "Could not register RPC if",        // its group and mode
    "Could not listen for RPC",         // listening under its name
};

constexpr int STOP_SETTLE_MS = 1000;
constexpr int STOP_WAIT_MS = 10000;
constexpr uint32_t READY_POLL_MS = 20;
constexpr char SERVICE_GROUP[] = "fernlock";
constexpr unsigned SOCKET_MODE = 0666;
constexpr char HOLDER_RECORD[] = "holder";  // the tray that holds the place, for a restart

std::string run_dir_path(const char* leaf) { return service_run_dir() + "/" + leaf; }
std::string stop_event_path() { return run_dir_path((std::string(SERVICE_NAME) + "@@Service.evt").c_str()); }

std::string install_root() {
    const char* root = std::getenv("FL_INSTALL_ROOT");
    return root && *root ? root : "";
}

// The machine itself, not a test's install root: the system's tools may run.
bool on_this_machine() { return install_root().empty(); }
bool systemd_runs_here() { return on_this_machine() && plat_dir_exists("/run/systemd/system"); }

// The entries the install layout gives the service manager, below the
// prefix, and the administrator's folder (below the install root) that the
// manager reads the same kind of entry from.
struct system_entry {
    const char* packaged_dir;
    const char* admin_dir;
    const char* name;
};
const system_entry system_entries[] = {
    {"/lib/systemd/system", "/etc/systemd/system", "FernlockSvc.service"},
    {"/lib/sysusers.d", "/etc/sysusers.d", "fernlock.conf"},
    {"/lib/tmpfiles.d", "/etc/tmpfiles.d", "fernlock.conf"},
};
constexpr size_t UNIT_ENTRY = 0;
constexpr size_t SYSTEM_ENTRY_COUNT = sizeof system_entries / sizeof system_entries[0];
// The prefixes whose lib/ folders the service manager reads (the install
// rules treat the same two as the machine's own).
const char* const manager_prefixes[] = {"/usr", "/usr/local"};
constexpr size_t SYSTEM_ENTRY_MAX = 65536;
constexpr unsigned SYSTEM_ENTRY_MODE = 0644;
constexpr unsigned SYSTEM_DIR_MODE = 0755;

std::string admin_path(const system_entry& e) { return install_root() + e.admin_dir + "/" + e.name; }

std::string text_of(const std::string& path) {
    std::string text;
    if (plat_read_file(path.c_str(), SYSTEM_ENTRY_MAX, &text) != 0) text.clear();
    return text;
}

bool manager_reads(const std::string& prefix) {
    for (const char* p : manager_prefixes)
        if (prefix == p) return true;
    return false;
}

// What -install puts in the administrator's folders, by row of
// system_entries (empty: nothing). An installed program's unit is the
// packaged one: under a prefix the manager reads nothing is written; under
// another the packaged entries are copied whole. A build tree has no
// packaged unit: its unit comes from the template, naming this program.
// *packaged tells whether the packaged unit is there.
std::vector<std::string> admin_texts(const std::string& exe, bool* packaged) {
    std::vector<std::string> texts(SYSTEM_ENTRY_COUNT);
    std::string prefix = plat_install_prefix();
    auto packaged_text = [&](const system_entry& e) {
        return prefix.empty() ? std::string() : text_of(prefix + e.packaged_dir + "/" + e.name);
    };
    *packaged = !packaged_text(system_entries[UNIT_ENTRY]).empty();
    if (!*packaged) {
        texts[UNIT_ENTRY] = service_unit_text(exe);
    } else if (!manager_reads(prefix)) {
        for (size_t i = 0; i < SYSTEM_ENTRY_COUNT; i++) texts[i] = packaged_text(system_entries[i]);
    }
    return texts;
}

// The program a unit file starts (its ExecStart), or "".
std::string unit_program(const std::string& path) {
    const std::string key = "\nExecStart=";
    std::string text = text_of(path);
    size_t at = text.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return text.substr(at, text.find('\n', at) - at);
}

// A unit in the administrator's folder that starts a FernlockSvc: one
// -install wrote, for this install or another (an older -install wrote it
// beside the packaged unit). It hides a packaged unit.
bool starts_a_service_program(const std::string& path) {
    std::string program = unit_program(path);
    const std::string tail = std::string("/") + SERVICE_NAME;
    return program.size() > tail.size() && program.compare(program.size() - tail.size(), tail.size(), tail) == 0;
}

// Runs a tool and waits; its result is not needed (install and remove are
// silent about failures).
void run_quietly(std::initializer_list<const char*> args) {
    std::vector<const char*> argv(args);
    argv.push_back(nullptr);
    std::string ignored;
    plat_process_run(argv.data(), PLAT_WAIT_INFINITE, PLAT_CREATE_NO_WINDOW, &ignored);
}

// Options: case-blind, each word compared over its own length. Anything
// else (a word without a dash, an option of no row) is named and refused
// before the program does anything, so a typing error never starts the
// root service.
const char* parse_options(int argc, char** argv, bool flags[OPT_COUNT]) {
    for (int i = 1; i < argc; i++) {
        bool known = false;
        for (int o = 0; argv[i][0] == '-' && o < OPT_COUNT; o++) {
            const char* w = service_options[o];
            if (strncasecmp(argv[i] + 1, w, std::strlen(w)) == 0) {
                flags[o] = true;
                known = true;
                break;
            }
        }
        if (!known) return argv[i];
    }
    return nullptr;
}

void print_usage() {
    std::printf("usage: %s [-install] [-remove] [-stop] [-service]\n"
                "%s: the privileged half of Fernlock.\n"
                "  (none)     serve callers of the group \"%s\" on %s/%s until stopped\n"
                "  -service   serve without the console lines (the unit's server)\n"
                "  -stop      stop the running server (root only) and wait for it\n"
                "  -install   install and enable the unit; -remove disables it and deletes what -install wrote\n"
                "  --help     this text; --version the version\n"
                "Options are case-blind and may be longer than shown (-installnow).\n",
                SERVICE_NAME, SERVICE_DISPLAY_NAME, SERVICE_GROUP, service_run_dir().c_str(), RPC_ENDPOINT);
}

// The machine-wide store (the serial pair's name) is written here and read
// by the group's members, whoever started the service: the unit gives it the
// group as its own, a start by hand gives it root's. The folder is made the
// group's and set-group-id (as the tmpfiles entry makes it), so every file
// the service writes there carries the group, and files an earlier start
// left with another group get it.
constexpr unsigned STATE_FOLDER_MODE = 02750;

void share_state_folder() {
    long gid = plat_group_id(SERVICE_GROUP);
    if (!plat_is_root() || gid < 0) return;
    std::string folder = plat_reg_machine_root();
    if (int e = plat_group_folder(folder, gid, STATE_FOLDER_MODE))
        std::fprintf(stderr, "%s%s: the state folder %s could not be given to the group \"%s\" (error %d): its "
                             "members may not read the serial port's name\n",
                     plat_journal_prefix(PLAT_LOG_WARNING), SERVICE_NAME, folder.c_str(), SERVICE_GROUP, e);
}

// The server's own stop event, for the terminate signal.
std::atomic<plat_named_event*> g_own_event{nullptr};
void on_terminate(int) {
    // Wakes the wait below straight through the event's own socket, so the
    // server ends even when its runtime folder (and so the event's name) is
    // gone.
    if (plat_named_event* ev = g_own_event.load()) plat_local_shutdown(ev->listen_fd);
}

// A tray ended (or did not come back after a restart): what the service
// made for its user goes, its USB/IP attaches with it.
void tray_ended(long uid, void* ctx) {
    const rpc_server_config& cfg = *static_cast<const rpc_server_config*>(ctx);
    route_user_withdraw(uid, RPC_TRAY_ADAPTER_NAME, cfg.out);
    usbip_context u{uid, cfg.out, cfg.setupc_wait_ms, cfg.usbip_controller_folder};
    usbip_user_detach(u);
}

// At the start: whatever an earlier run of the service made for users other
// than the one whose place it keeps (a tray killed while the service was
// down, a crash) is withdrawn.
void withdraw_unserved(const rpc_server_config& cfg) {
    long kept = tray_hold_holder();
    for (long uid : route_users_with_state())
        if (uid != kept) {
            std::fprintf(cfg.out, "uid %ld holds no place: withdrawing what an earlier run made for it\n", uid);
            route_user_withdraw(uid, RPC_TRAY_ADAPTER_NAME, cfg.out);
        }
}

int serve(bool quiet, plat_named_event* ev) {
    rpc_server_config cfg;
    cfg.socket_path = run_dir_path(RPC_ENDPOINT);
    // Every local user reaches the socket: the server checks each caller
    // itself, refuses those outside the group and logs who they are.
    cfg.socket_mode = SOCKET_MODE;
    cfg.socket_gid = plat_group_id(SERVICE_GROUP);
    cfg.allowed_gid = cfg.socket_gid;
    cfg.tool_folder = plat_helper_dir();
    if (const char* ms = std::getenv("FL_SETUPC_WAIT_MS")) cfg.setupc_wait_ms = std::atoi(ms);
    if (const char* dir = std::getenv("FL_VHCI_CONTROLLER_DIR")) cfg.usbip_controller_folder = dir;
    cfg.kept = tray_hold_ready;
    // The place first, before any call: the routes' reconciliation keeps
    // only the rules of the user it is kept for.
    tray_hold_config hold;
    hold.out = stderr;
    hold.record_path = run_dir_path(HOLDER_RECORD);
    if (const char* ms = std::getenv("FL_HOLD_GRACE_MS")) hold.grace_ms = std::atoi(ms);
    hold.ended = tray_ended;
    hold.ctx = &cfg;
    tray_hold_start(hold);
    // The host's networks may change under routes made earlier: they are
    // held to the scope again at every change.
    route_watch_start(stderr);
    withdraw_unserved(cfg);
    rpc_server* server = nullptr;
    plat_listen_step step = PLAT_LISTEN_BIND;
    int e = rpc_server_start(cfg, &server, &step);
    if (e) {
        // The server's status is the errno of the failed step; the last
        // error its Win32-style number.
        std::fprintf(stderr, "%s%s: 08x%08x/0x%08x\n", plat_journal_prefix(PLAT_LOG_ERR), server_step_failure[step],
                     static_cast<unsigned>(e), static_cast<unsigned>(plat_error_from_errno(e)));
        tray_hold_stop();
        route_watch_stop();
        return e;
    }
    if (!quiet) std::fprintf(stderr, "RPC listening; awaiting stop event\n");
    plat_named_event_wait(ev);
    if (!quiet) std::fprintf(stderr, "Stop event; shutting down RPC\n");
    if (!quiet) std::fprintf(stderr, "Waiting for outstanding requests to complete...");
    rpc_server_stop(server);
    tray_hold_stop();
    route_watch_stop();
    if (!quiet) std::fprintf(stderr, " Done. Bye!\n");
    return 0;
}

}  // namespace

std::string service_run_dir() {
    const char* dir = std::getenv("FL_RUN_DIR");
    return dir && *dir ? dir : "/run/fernlock";
}

std::string service_unit_path() { return admin_path(system_entries[UNIT_ENTRY]); }

std::string service_unit_text(const std::string& exe) {
    std::string text = SERVICE_UNIT_TEMPLATE;
    const std::string mark = "@FERNLOCKSVC@";
    for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), exe);
    return text;
}

void service_install() {
    std::string exe = plat_exe_path();
    bool packaged = false;
    std::vector<std::string> texts = admin_texts(exe, &packaged);
    for (size_t i = 0; i < SYSTEM_ENTRY_COUNT; i++) {
        std::string path = admin_path(system_entries[i]);
        if (texts[i].empty()) {
            if (i == UNIT_ENTRY && starts_a_service_program(path)) plat_unlink(path.c_str());
            continue;
        }
        std::string dir = path.substr(0, path.rfind('/'));
        if (plat_mkdirs(dir, SYSTEM_DIR_MODE) != 0 ||
            plat_write_file_atomic(path.c_str(), texts[i].data(), texts[i].size(), SYSTEM_ENTRY_MODE) != 0)
            return;
    }
    if (!on_this_machine()) return;
    // The group and the state folder from the entries (the service manager
    // finds them by name), or the group alone for a build tree; enabling
    // works also where the manager does not run yet (an image being made).
    if (packaged) {
        run_quietly({"systemd-sysusers", "fernlock.conf"});
        run_quietly({"systemd-tmpfiles", "--create", "fernlock.conf"});
    } else {
        run_quietly({"systemd-sysusers", "--inline", "g fernlock - -"});
    }
    if (systemd_runs_here()) run_quietly({"systemctl", "daemon-reload"});
    run_quietly({"systemctl", "enable", "FernlockSvc.service"});
}

void service_remove() {
    if (systemd_runs_here()) run_quietly({"systemctl", "disable", "--now", "FernlockSvc.service"});
    else if (on_this_machine()) run_quietly({"systemctl", "disable", "FernlockSvc.service"});
    // What -install put in the administrator's folders, and no one else's.
    std::string exe = plat_exe_path();
    bool packaged = false;
    std::vector<std::string> texts = admin_texts(exe, &packaged);
    for (size_t i = 0; i < SYSTEM_ENTRY_COUNT; i++) {
        std::string path = admin_path(system_entries[i]);
        bool ours = i == UNIT_ENTRY ? unit_program(path) == exe : !texts[i].empty() && text_of(path) == texts[i];
        if (ours) plat_unlink(path.c_str());
    }
    if (systemd_runs_here()) run_quietly({"systemctl", "daemon-reload"});
}

bool service_is_auto_start() { return plat_unit_enabled((std::string(SERVICE_NAME) + ".service").c_str()); }

int service_run(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            print_usage();
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s %s\n", SERVICE_NAME, SERVICE_VERSION);
            return 0;
        }
    }
    bool opt[OPT_COUNT] = {};
    if (const char* bad = parse_options(argc, argv, opt)) {
        std::fprintf(stderr, "%s: unknown option %s (--help lists them)\n", SERVICE_NAME, bad);
        return SERVICE_EXIT_USAGE;
    }
    std::string exe = plat_exe_path();
    if (!exe.empty()) plat_chdir(exe.substr(0, exe.rfind('/') + 1).c_str());
    if (opt[OPT_INSTALL]) service_install();
    if (opt[OPT_REMOVE]) service_remove();
    if (opt[OPT_INSTALL] || opt[OPT_REMOVE]) return 0;

    std::string ev_path = stop_event_path();
    if (opt[OPT_STOP]) {
        // Waits for the server to close its event, which it does only once
        // its calls are answered. A caller the event refuses is told so: the
        // service runs on.
        int e = plat_named_event_set(ev_path.c_str(), STOP_SETTLE_MS + STOP_WAIT_MS);
        if (e == EACCES || e == EPERM) {
            std::fprintf(stderr, "%s: not allowed to stop the service (only root may); it still runs\n", SERVICE_NAME);
            return SERVICE_EXIT_DENIED;
        }
        if (e == ENOENT || e == ECONNREFUSED) std::fprintf(stderr, "%s: no server runs; nothing to stop\n", SERVICE_NAME);
        else if (e == 0) std::fprintf(stderr, "%s: the server stopped\n", SERVICE_NAME);
        return 0;
    }
    // A folder the unit made keeps the unit's mode and group.
    if (!plat_dir_exists(service_run_dir().c_str())) plat_local_dir(service_run_dir().c_str(), 0755);
    plat_named_event ev;
    int e = plat_named_event_create(ev_path.c_str(), &ev);
    bool existed = e == EADDRINUSE;
    if (e && !existed) {
        std::fprintf(stderr, "%sCould not create global stop event (0x%08x)\n", plat_journal_prefix(PLAT_LOG_ERR),
                     static_cast<unsigned>(e));
        if (!plat_is_root())
            std::fprintf(stderr, "%s: %s is not writable for this user: the service runs as root\n", SERVICE_NAME,
                         service_run_dir().c_str());
        return 1;
    }
    if (existed) {
        // It did not serve: a caller (or the service manager) learns so.
        std::fprintf(stderr, "%s: a server runs already; this start ends\n", SERVICE_NAME);
        return SERVICE_EXIT_RUNNING;
    }
    if (!plat_is_root())
        std::fprintf(stderr, "%s: not running as root: adapter, route and port-pair changes will be refused\n",
                     SERVICE_NAME);
    share_state_folder();
    g_own_event = &ev;
    plat_signals_start();
    plat_signals_set_handler(on_terminate);
    int rc = serve(opt[OPT_SERVICE], &ev);
    plat_signals_set_handler(nullptr);
    g_own_event = nullptr;
    plat_named_event_close(&ev);
    return rc;
}

namespace {

std::atomic<long> g_server_pid{0};

// Stop and shutdown reach the server as its own terminate signal, which ends
// it in every state (the -stop instance needs the runtime folder).
void supervisor_terminate(int) {
    plat_sd_notify("STOPPING=1");
    if (long pid = g_server_pid.load()) plat_process_terminate(pid);
}
}  // namespace

int service_main() {
    plat_signals_start();
    plat_sd_notify("STATUS=starting\nEXTEND_TIMEOUT_USEC=3000000");
    std::string exe = plat_exe_path();
    const char* argv[] = {exe.c_str(), "-service", nullptr};
    long pid = 0;
    if (plat_process_start(argv, PLAT_CREATE_NEW_PROCESS_GROUP, &pid) != 0) {
        std::fprintf(stderr, "%s%s: could not start the server\n", plat_journal_prefix(PLAT_LOG_ERR), SERVICE_NAME);
        return 1;
    }
    g_server_pid = pid;
    plat_signals_set_handler(supervisor_terminate);
    // Ready means callable: the server's socket answers (or the server ended
    // before it ever served).
    std::string socket_path = run_dir_path(RPC_ENDPOINT);
    int code = PLAT_STILL_ACTIVE;
    for (int fd; code == PLAT_STILL_ACTIVE;) {
        if (plat_local_connect(socket_path.c_str(), &fd) == 0) {
            plat_local_close(fd);
            break;
        }
        code = plat_process_wait_or(pid, -1, READY_POLL_MS);
    }
    if (code == PLAT_STILL_ACTIVE) {
        plat_sd_notify("READY=1\nSTATUS=running");
        code = plat_process_wait_or(pid, -1, PLAT_WAIT_INFINITE);
    }
    plat_signals_set_handler(nullptr);
    g_server_pid = 0;
    if (code == 0) return 0;
    // An exit status carries 8 bits: the server's own code is logged.
    std::fprintf(stderr, "%s%s: server ended with %d\n", plat_journal_prefix(PLAT_LOG_ERR), SERVICE_NAME, code);
    return 1;
}

int service_entry(int argc, char** argv) {
    if (argc < 2 && plat_sd_notify_available()) return service_main();
    return service_run(argc, argv);
}
