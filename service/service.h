// FernlockSvc: the privileged service program.
//
// Under the service manager (systemd, $NOTIFY_SOCKET set, no arguments) the
// process is a thin supervisor: it starts a second instance of its program
// with -service, which is the RPC server, reports ready, and on SIGTERM
// passes the signal to the server and waits for it to end. From a console
// the program serves by itself until -stop (root only) or SIGTERM, which
// ends it in every state. Any argument it does not know ends it with 2
// before it does anything; --help and --version answer on standard output.
//
// Files: the socket "Fernlock" and the stop event "FernlockSvc@@Service.evt"
// in the runtime folder ($FL_RUN_DIR, else /run/fernlock; a folder the unit
// made keeps its mode and group); both go when the server stops. Helpers
// (setupc, usbip) come from the install layout's helper folder. -install
// enables the installed unit: under /usr or /usr/local the packaged one as it
// is; under another prefix, which the service manager does not read, copies
// (0644) of the packaged unit, sysusers and tmpfiles entries in /etc; from a
// build tree a unit from the template. The administrator's folders are taken
// below $FL_INSTALL_ROOT (a test's root; then no tool runs). -remove disables
// the unit and deletes what -install wrote. Messages go to standard error, with the journal's
// priority prefix under the unit. Test hooks: $FL_SETUPC_WAIT_MS,
// $FL_VHCI_CONTROLLER_DIR (the virtual USB host controller's files),
// $FL_HOLD_GRACE_MS (how long a restart keeps the holder's place).
#pragma once
#include <string>

#include "core/device.h"

constexpr char SERVICE_NAME[] = "FernlockSvc";
constexpr char SERVICE_DISPLAY_NAME[] = "Fernlock Service";
constexpr char SERVICE_DESCRIPTION[] = "Controls secure access to remote Wardbox Agents";
constexpr const char* SERVICE_VERSION = CORE_VERSION_TEXT;
constexpr int SERVICE_EXIT_USAGE = 2;   // an option it does not know
constexpr int SERVICE_EXIT_DENIED = 5;  // -stop by a caller who may not stop it
constexpr int SERVICE_EXIT_RUNNING = 183;  // another server runs: this start did not serve

int service_entry(int argc, char** argv);
int service_run(int argc, char** argv);
// The supervisor's life under the service manager; the process exit code.
int service_main();
void service_install();
void service_remove();
// Whether the service is started automatically: the service manager has its
// unit enabled (asked over the system bus). No caller in the programs.
bool service_is_auto_start();
// The unit file's text for the program at exe_path.
std::string service_unit_text(const std::string& exe_path);
// Where -install writes a unit (a copy, or a build tree's), below the
// install root.
std::string service_unit_path();
std::string service_run_dir();
