// Device core main routine, its operations table and process-wide words.
#include "core/device.h"

#include "core/conf.h"
#include "core/hooks.h"
#include "core/host.h"
#include "core/log.h"
#include "core/loop.h"
#include "core/port.h"
#include "platform/folders.h"
#include "platform/signals.h"

#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Null until core_main stores the table returned by core_entry; core_current_ops hands out this
// pointer, so callers before that point get null.
const core_ops* g_ops = nullptr;

// A hook installed in core_hooks takes precedence; without one the socket goes to the default
// socket layer with the same callback and user pointer.
void* core_ios_attach(int socket, void (*cb)(void*, int), void* user) {
    return core_hooks.ios_attach ? core_hooks.ios_attach(socket, cb, user) : ios_attach_socket(socket, cb, user);
}

// Must pair with core_ios_attach: the record is released by the same hook, or by the default layer
// when no hook is set.
void core_ios_detach(void* record) {
    if (core_hooks.ios_detach) core_hooks.ios_detach(record);
    else ios_detach_record(record);
}

// A non-null reboot_inhibit text blocks the restart and is logged as the reason. Delays under 5
// seconds are raised to 5, so 0 becomes 5. A missing reboot operation and a nonzero result both
// end in the same "Restarting failed." log line.
void core_reboot(int seconds) {
    device_record* rec = core_record();
    if (rec && rec->upgrade.reboot_inhibit) {
        log_error("Reboot inhibited: %s", rec->upgrade.reboot_inhibit);
        return;
    }
    if (seconds < 5) seconds = 5;
    log_info("Restarting in %d seconds...", seconds);
    if (!rec || !rec->upgrade.reboot || rec->upgrade.reboot(seconds) != 0) log_error("Restarting failed.");
}

void core_reset(int factory) { conf_reset(factory); }
void core_print_op(int all) { conf_print(all); }

// Positional aggregate: each entry fills the next core_ops field in declaration order, so the
// field order of core_ops and this list must change together. core_main reaches init, start, run,
// cleanup, reset, print_config and set_debug_level only through this table.
const core_ops k_core_ops = {
    "1.0",          core_init,      core_start,         core_run,
    core_cleanup,   core_signal,    core_ios_attach,    core_ios_detach,
    core_reboot,    core_reset,     core_print_op,      core_message_text,
    core_set_debug_level,
};

// Choose the data folder: "<config home>/Fernlock" (created when missing),
// else "<home>/.quorvel" when it exists, else the install folder.
std::string choose_data_dir(const core_options& o, const char* install) {
    // The configuration home is used only if it exists or can be created with its parents. The
    // product folder inside it is then used if it exists or can be made. Failing either step falls
    // through to the home-directory folder.
    std::string base = plat_config_home();
    if (!base.empty() && (plat_dir_exists(base.c_str()) || plat_mkdirs(base) == 0)) {
        std::string dir = base;
        if (base.size() + 49 < 260) dir += "/Fernlock";
        if (plat_dir_exists(dir.c_str()) || plat_mkdir(dir.c_str()) == 0) return dir;
    }
    std::string home = plat_home_dir();
    if (!home.empty()) {
        std::string dir = home + "/.quorvel";
        // The home-directory folder is only looked up, never created.
        if (plat_dir_exists(dir.c_str())) return dir;
        // Logged only above debug level 4, because missing this folder is the normal case.
        if (o.debug_level > 4) log_debug("Not found: %s", dir.c_str());
    }
    // Last fallback: the folder holding the executable.
    return install;
}

// Null becomes an empty text, and snprintf truncates to size - 1 bytes while always terminating
// when size > 0.
void copy_text(char* dst, size_t size, const char* src) { snprintf(dst, size, "%s", src ? src : ""); }

}  // namespace

const core_ops* core_current_ops() { return g_ops; }

// The platform's executable path is tried first. A cut at index 0 keeps the root, so "/prog" gives
// "/". Only when that path has no slash is argv0 used, split at its last '/' or '\', with "." when
// it holds neither.
void exe_directory(const char* argv0, char* out, size_t size) {
    std::string path = plat_exe_path();
    size_t cut = path.rfind('/');
    if (cut != std::string::npos) {
        copy_text(out, size, path.substr(0, cut == 0 ? 1 : cut).c_str());
        return;
    }
    std::string arg = argv0 ? argv0 : "";
    cut = arg.find_last_of("\\/");
    copy_text(out, size, cut != std::string::npos ? arg.substr(0, cut).c_str() : ".");
}

// A null record returns the table without installing anything. Otherwise the record is installed
// first, so later operations find it through core_record. Its vendor fields are then defaulted:
// the login OEM id copies the OEM vendor id, and that id is itself replaced when zero.
const core_ops* core_entry(device_record* record) {
    if (!record) return &k_core_ops;
    core_record_install(record);
    vendor_info& v = record->vendor;
    if (v.oem_vendor_id == 0) {
        log_error("OEM VENDOR ID NOT SPECIFIED");
        v.oem_vendor_id = 0x9001;
    }
    if (v.login_oem_id == 0) v.login_oem_id = v.oem_vendor_id;
    if (v.login_type_id == 0) v.login_type_id = 229;
    // A positive serial_file_state without a serial_file is reset to 0, so code reading the state
    // need not check the pointer as well.
    if (record->store.serial_file_state > 0 && !record->store.serial_file) record->store.serial_file_state = 0;
    return &k_core_ops;
}

// Uninstalls the record, so core_record no longer finds the static record core_main owns.
void core_release() { core_record_install(nullptr); }

// The record is zeroed first and the RAM log is set up before anything else, so a failure there
// returns with nothing else touched. The host init steps then run in a fixed order. Each runs only
// if the previous one returned 0, and the first nonzero code is returned unchanged.
int device_record_init(device_record* record, const core_options* options, const char* install,
                       const char* config, const char* status) {
    *record = device_record{};
    int rc = ramlog_init(record, options->ramlog_size);
    if (rc) return rc;
    record->vendor.version_text = CORE_VERSION_TEXT;
    record->vendor.platform_text = CORE_PLATFORM_TEXT;
    record->vendor.short_name = CORE_SHORT_NAME;
    record->vendor.product_name = CORE_PRODUCT_NAME;
    record->vendor.copyright_text = CORE_COPYRIGHT_TEXT;
    record->model_number = static_cast<uint32_t>(options->model_number);
    record->option_flags = options->option_flags;
    host_vendor_init(record);
    // Each path is copied into the record's own fixed array, truncated to fit, so the caller's
    // strings need not outlive the record.
    copy_text(record->platform.install_dir, sizeof record->platform.install_dir, install);
    copy_text(record->platform.config_dir, sizeof record->platform.config_dir, config);
    copy_text(record->platform.status_dir, sizeof record->platform.status_dir, status);
    if ((rc = host_platform_init(record)) != 0) return rc;
    if ((rc = host_store_init(record)) != 0) return rc;
    if ((rc = host_upgrade_ops_init(record)) != 0) return rc;
    if ((rc = host_net_ops_init(record)) != 0) return rc;
    return host_status_ops_init(record);
}

// Configuration is loaded before the languages are read from it. Only languages left unset by host
// init are filled in. conf_init's code is returned even when the record is missing.
int core_init(char** args) {
    int rc = conf_init(args);
    device_record* rec = core_record();
    if (rec) {
        if (!rec->tray_lang) rec->tray_lang = conf_get(CONF_TRAYLANG);
        if (!rec->status_lang) rec->status_lang = conf_get(CONF_STATLANG);
    }
    return rc;
}

// Returns 1 without a record. Ids are generated only when either serial setting is empty; if that
// fails the service refuses to start, so the core never runs without an identity.
int core_start() {
    device_record* rec = core_record();
    if (!rec) return 1;
    log_info("%s v. %s - %s", rec->vendor.product_name, rec->vendor.version_text, rec->platform.os_name);
    log_info("%s", rec->vendor.copyright_text);
    if (!rec->platform.ping_support) log_info("No ping support - assuming devices are always on");
    log_debug("Platform: %s %s", rec->vendor.maker_name, rec->vendor.platform_text);
    log_debug("Install Path: %s", rec->platform.install_dir);
    log_debug("Config Path: %s", rec->platform.config_dir);
    log_debug("Status Path: %s", rec->platform.status_dir);
    core_hooks.status_line_put_chars(-1, 0, 0);
    if (!conf_get(CONF_SERIAL)[0] || !conf_get(CONF_SERIAL2)[0]) {
        if (conf_ensure_ids() != 0) {
            log_error("Cannot start service without a serial number.");
            return 1;
        }
    }
    core_serial();
    return 0;
}

// core_uptime is called before the loop starts.
int core_run() {
    core_uptime();
    // The core thread's event loop with the server link's 10-second tick,
    // until the terminate signal, unless the program runs its own.
    int rc = core_hooks.run ? core_hooks.run() : ios_run_until_terminate(10000);
    core_hooks.status_line_put_chars(-1, 0, 0);
    return rc;
}

int core_cleanup() {
    // The web server is shut down before the RAM log is written out.
    core_hooks.web_server_shutdown();
    ramlog_write_file();
    return 0;
}

// Types 0 to 4 index k_codes, so type 0 raises code 15. Type -1 only flags a configuration change.
// Any other type is ignored.
void core_signal(int type) {
    static constexpr int k_codes[] = {15, 24, 25, 26, 27};
    if (type >= 0 && type <= 4)
        core_hooks.raise_signal(k_codes[type]);
    else if (type == -1)
        core_config_changed_set(1);
}

namespace {
// Debug levels above this value switch on loop tracing in core_set_debug_level.
constexpr int LOOP_TRACE_LEVEL = 15;
} // namespace

// A level above 100 also turns console echo on and keeps only level % 100, so 105 gives level 5
// with echo; exactly 100 stays 100, echoing only when console is set. The previous level is
// returned so a caller can restore it.
int core_set_debug_level(int level, int console) {
    int previous = log_debug_level;
    log_debug_level = level > 100 ? level % 100 : level;
    log_console_echo = (level > 100 || console) ? 100 : 0;
    // The core thread runs the server link's loop: its waits are traced at
    // the level where the socket layer logs every call.
    ios_set_trace(log_debug_level > LOOP_TRACE_LEVEL);
    return previous;
}

// The signal number is ignored. The stop flag and status are set first, then core_signal(0) raises
// the first code of k_codes.
void core_on_signal(int) {
    core_stop_set();
    core_status_set(3, 22, nullptr);
    core_signal(0);
}

int core_main_entry(int, char** argv) { return core_main(argv); }

int core_main(char** argv) {
    // Static storage keeps this buffer, data_dir, config_copy and record valid for the whole
    // process, whatever later code keeps pointers into them.
    static char install[CORE_PATH_MAX];
    exe_directory(argv[0], install, sizeof install);
    core_options options;
    // Help and version requests print and exit 0 before any folder is chosen or record built.
    int first_arg = core_parse_options(&options, argv);
    if (first_arg == CORE_OPTIONS_HELP) {
        core_print_usage(stdout, argv[0]);
        return 0;
    }
    if (first_arg == CORE_OPTIONS_VERSION) {
        const char* slash = strrchr(argv[0], '/');
        printf("%s %s\n", slash ? slash + 1 : argv[0], CORE_VERSION_TEXT);
        return 0;
    }
    // A usage error exits 2, as command-line tools do; 1 stays the core's own failure.
    if (first_arg < 0) return 2;
    if (options.version_request) return 0;  // -v: the options parse, nothing more

    // Static because config_dir points into it after the assignment below.
    static std::string data_dir;
    const char* config_dir = options.config_dir;
    if (!config_dir) {
        data_dir = choose_data_dir(options, install);
        config_dir = data_dir.c_str();
    }
    // The returned path is copied into config_copy, so the record's config path does not depend on
    // how long that pointer stays valid.
    const char* config = path_set_config_dir(config_dir, install, 0);
    static std::string config_copy;
    config_copy = config;
    const char* status = path_set_status_dir(options.status_dir, install, 0);

    static device_record record;
    int rc = device_record_init(&record, &options, install, config_copy.c_str(), status);
    if (rc) return rc;
    // Set after device_record_init, so this text replaces any value the host init steps left.
    record.upgrade.upgrade_inhibit = "Can only be performed when running as a service";

    // g_ops must be set before any operation is called through it, and core_entry also installs
    // the record those operations read.
    g_ops = core_entry(&record);
    g_ops->set_debug_level(options.debug_level, options.console);

    int result = 0;
    // A factory reset does only the reset, without init. Otherwise init runs first: run mode 0
    // then starts the service, modes 2 and 3 print the configuration (3 prints all of it), and
    // mode 1 stops after init.
    if (options.factory_reset) {
        g_ops->reset(1);
    } else if (int rc = g_ops->init(argv + first_arg); rc != 0) {
        // A store that cannot be read may hold the identity: the core stops
        // rather than run (and later store) without it.
        const char* problem = host_store_problem(rc);
        log_error("%s", problem);
        fprintf(stderr, "%s\n", problem);
        // The RAM log is written to its file only in service mode, as in core_cleanup.
        if (options.run_mode == 0) ramlog_write_file();
        result = 1;
    } else {
        if (options.run_mode == 0) {
            core_host_start_hook();
            // A hosting program (the tray) takes the signals on its own road
            // out, which ends this core too.
            plat_signals_set_handler_if_none(core_on_signal);
            if (g_ops->start() == 0) {
                g_ops->run();
                // After the loop ends for any reason, the stop flag and status are set as on a
                // signal; the argument 15 is unused by the handler.
                core_on_signal(15);
            } else {
                // A core that cannot start says so in its exit code.
                result = 1;
            }
            // The stop hook and cleanup run whether or not start succeeded.
            core_host_stop_hook();
            g_ops->cleanup();
        } else if (options.run_mode >= 2) {
            g_ops->print_config(options.run_mode == 3);
        }
    }
    // Every path after core_entry ends here, so the record is always uninstalled before return.
    core_release();
    return result;
}
