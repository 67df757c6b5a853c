// FernlockSvc: the privileged service program.
//
// Under the service manager (systemd, $NOTIFY_SOCKET set, no arguments) the
// process is a thin supervisor: it starts a second instance of its program
// with -service, which is the RPC server, reports ready, and on SIGTERM runs
// a third instance with -stop and waits for the server to end. From a console
// the program serves by itself until -stop or SIGTERM.
//
// Files: the socket "Fernlock" and the stop event "FernlockSvc@@Service.evt"
// in the runtime folder ($FL_RUN_DIR, else /run/fernlock); both go when the
// server stops. -install writes the unit under $FL_INSTALL_ROOT (default /)
// and enables it only when systemd runs there. Messages go to standard error.
#pragma once
#include <string>

#include "core/device.h"

constexpr char SERVICE_NAME[] = "FernlockSvc";
constexpr char SERVICE_DISPLAY_NAME[] = "Fernlock Service";
constexpr char SERVICE_DESCRIPTION[] = "Controls secure access to remote Wardbox Agents";
constexpr const char* SERVICE_VERSION = CORE_VERSION_TEXT;
constexpr int SERVICE_EXIT_USAGE = 2;   // an option it does not know
constexpr int SERVICE_EXIT_DENIED = 5;  // -stop by a caller who may not stop it

int service_entry(int argc, char** argv);
int service_run(int argc, char** argv);
// The supervisor's life under the service manager; the process exit code.
int service_main();
void service_install();
void service_remove();
// The unit file's text for the program at exe_path.
std::string service_unit_text(const std::string& exe_path);
// Where the unit goes, below the install root.
std::string service_unit_path();
std::string service_run_dir();
