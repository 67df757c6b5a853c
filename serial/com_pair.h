// The virtual port pair as the privileged service keeps it: its COM number is
// recorded in the machine's registry store ("PortName" of the pair's first
// end), and the service's setup tool makes or renames it.
#pragma once
#include <string>

#include "serial/session.h"
#include "service/rpc/rpc_client.h"

constexpr char COM_PAIR_KEY[] = "System\\CurrentControlSet\\Enum\\com0com\\port\\CNCA%d\\Device Parameters";

struct com_pair_ctx {
    rpc_client client;
    int poll_ms = 500;
    int polls = 60;
    // Shown when the pair cannot be made or renamed; null: standard error.
    void (*error)(void* ctx, const std::string& text) = nullptr;
    void* error_ctx = nullptr;
    // Told the new number once the pair is renamed; null: nobody.
    void (*renamed)(void* ctx, int n) = nullptr;
    void* renamed_ctx = nullptr;
    // Told when a call finds no service (1722), so the tray can show the
    // service down; null: nobody.
    void (*service_down)(void* ctx) = nullptr;
    void* service_down_ctx = nullptr;
};

// n of COM<n> recorded for the pair, or 0.
int com_port_number(int pair);
// Makes sure the pair exists and, with wanted not 0, is named COM<wanted>;
// its number, or 0 when there is none. Fits serial_env::port_setup.
int com_port_setup(void* ctx, int wanted);
// One command of the setup tool through the service: its exit code, or the
// call's exception (1722 when the service does not run, which is also told
// to service_down).
int setupc_run(com_pair_ctx* ctx, const std::string& command);

// A session's surroundings in the installed program: comlog.txt in the
// per-user data folder, links in the user's own runtime folder
// ("$XDG_RUNTIME_DIR/fernlock"; without one, "<data folder>/serial"), the
// pair set up through the service's socket in its runtime folder
// ($FL_RUN_DIR, else /run/fernlock).
void com_pair_env(serial_env* env, com_pair_ctx* ctx);
