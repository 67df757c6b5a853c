// The RPC server: a listening socket and a fixed set of worker threads, each
// serving one connection at a time (so at most `workers` calls run at once;
// further callers wait in the listen queue). Every caller is checked with its
// socket credentials: root, the allowed user, or a member of the allowed
// group (supplementary groups count). Of a refused caller only the request's
// fixed header is read, for the procedure it called; it gets fault 5, and
// the log names its uid and the procedure, once per caller and procedure
// (a caller that keeps trying does not fill the journal). One user holds
// at most max_per_caller workers (a connection it has hung up between calls
// holds none, whether or not its worker has seen the end yet), and each
// call's request must arrive whole within call_timeout_ms, so slow or silent
// callers never hold every worker.
//
// A procedure may keep its connection (the tray's hold): the worker answers
// and hands it over, and is free for the next caller. A procedure may also
// give one descriptor to pass with its successful answer (the adapter's
// "open"): it goes with the answer's bytes (SCM_RIGHTS) and the server
// closes its own copy.
//
// Stopping closes the listener, lets calls in progress finish, ends idle
// connections, and removes the socket file.
#pragma once
#include <cstdio>
#include <string>

#include "platform/local_socket.h"
#include "service/rpc/rpc.h"

// What a procedure knows of its call.
struct rpc_call_context {
    long caller_uid;
    FILE* out;                // the service's messages (standard error)
    const char* tool_folder;  // where the serial setup tool lives
    int setupc_wait_ms;
    const char* usbip_controller_folder;  // the virtual host controller's sysfs folder
    int connection_fd;        // the caller's connection
    long caller_pid;
    // Set by a procedure that keeps the connection past its answer: the
    // server answers, hands it to the config's kept callback and serves it
    // no more.
    bool* keep_connection;
    // Where a procedure puts a descriptor for the caller (-1 none); it is
    // passed with a result of 0 only, and closed by the server either way.
    int* reply_fd = nullptr;
};

// One row per procedure, by opnum: its name (in log lines) and its code. The
// server checks the call shape; the procedure gets a well-formed call (no
// absent strings for opnums 0 and 1).
using rpc_procedure = int32_t (*)(const rpc_call_context* ctx, const rpc_call& call);
struct rpc_procedure_row {
    const char* name;
    rpc_procedure run;
};
extern const rpc_procedure_row rpc_procedures[RPC_OPNUM_COUNT];

struct rpc_server_config {
    std::string socket_path;
    int workers = 5;
    int call_timeout_ms = 5000;   // the whole of one call's request; a caller slower loses its slot
    int max_per_caller = 0;       // connections one user (not root) may hold; 0: all workers but one
    long allowed_uid = -1;        // besides root; -1: nobody else
    long allowed_gid = -1;        // callers of this group; -1: none
    unsigned socket_mode = 0660;
    long socket_gid = -1;
    FILE* out = stderr;
    std::string tool_folder = ".";
    int setupc_wait_ms = 60000;
    std::string usbip_controller_folder = "/sys/devices/platform/vhci_hcd.0";
    bool allow_root = true;
    std::string name = "FernlockSvc";  // in its log lines
    std::string group = "fernlock";    // named when a caller is refused
    // Gets a connection a procedure kept, once its answer went out; it is
    // the callback's to close from then on. Null: such a connection closes.
    void (*kept)(int fd) = nullptr;
};

struct rpc_server;
// 0 with a running server, or an errno value with the step of the socket's
// set-up that failed in *failed_step (when given).
int rpc_server_start(const rpc_server_config& config, rpc_server** out, plat_listen_step* failed_step = nullptr);
void rpc_server_stop(rpc_server* server);
