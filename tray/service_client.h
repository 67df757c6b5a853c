// The tray's calls to FernlockSvc. Every call runs inside one guard: a call
// the service answered clears service_down; one it did not (no server, a
// dropped connection, a fault) becomes the call's status and the line
// "<label> exception 0x<code>" on the error stream (or in the debug log), and
// "server unavailable" or "access denied" marks the service down and the
// routes stale. Callers only ever see a
// status.
//
// Any thread may call; calls are serialised over one kept connection.
#pragma once
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "service/rpc/rpc_client.h"
#include "tray/shared.h"

struct svc_client {
    std::mutex lock;
    rpc_client conn;      // socket_path: <runtime folder>/Fernlock
    tray_shared* shared;  // flags the guard keeps
    FILE* err = stderr;   // where exception lines go; null: the debug log
    FILE* out = stdout;   // where adapter commands are announced
    std::string announced;        // the adapter command last announced
    bool announced_down = false;  // service_down after it
};

// What a user not allowed to call the service is told.
constexpr char TRAY_SERVICE_DENIED[] =
    "not allowed to use the Fernlock service: add your user to the group fernlock";

// The service's socket in its runtime folder ($FL_RUN_DIR, else /run/fernlock).
std::string svc_socket_path();
void svc_client_init(svc_client* c, tray_shared* shared, const std::string& socket_path);
void svc_client_close(svc_client* c);

// Procedure 0 with the strings; label "RPC".
int32_t rpc_tapmgr_call(svc_client* c, const std::vector<std::string>& argv);
// Procedures 2, 3 and 4 with one route row.
int32_t svc_route_create(svc_client* c, const MIB_IPFORWARDROW& row);
int32_t svc_route_delete(svc_client* c, const MIB_IPFORWARDROW& row);
int32_t svc_route_set(svc_client* c, const MIB_IPFORWARDROW& row);
// Procedure 5; no exception line, but 1722 still marks the service down.
int32_t svc_loopback_exempt(svc_client* c);

// A call made on a connection of its own (the port pair's set-up) found no
// service: marked as this client's own calls mark it, without a line.
void svc_unreachable(svc_client* c);

// "Fernlock Adapter: <command>" on the output stream, then the adapter
// command through procedure 0.
void adapter_command(svc_client* c, const char* command);

// The machine's one tray: the place this tray holds with the service over a
// connection of its own, for its whole life (service/tray_hold.h). Through
// it the service tells why it refused or withdrew a route or address of
// this user's, and that the host's networks changed (tray/service_notice.h).
struct svc_hold {
    std::mutex lock;
    int fd = -1;          // the held connection; -1 when not held
    std::string partial;  // a notice not yet whole
};
// Asks for the place under the instance path on a connection of its own:
// 0 held (the hold keeps the connection), 183 this user's tray of this
// installation holds it, 170 another tray holds it, or the call's status
// (1722 no service, 5 not allowed). No exception line.
int32_t svc_hold_take(svc_client* c, svc_hold* h, const std::string& instance);
// The user whose tray holds the place, -1 none, or below -1 when the
// service could not be asked.
long svc_holder(svc_client* c);
// The held connection's descriptor, to wait on (-1 none).
int svc_hold_fd(svc_hold* h);
// The notices that arrived, without waiting; false when the hold ended
// (the service went away): it is no longer held.
bool svc_hold_notices(svc_hold* h, std::vector<std::string>* out);
void svc_hold_release(svc_hold* h);
