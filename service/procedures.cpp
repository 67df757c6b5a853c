// The six procedures behind the service's socket.
#include <arpa/inet.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/local_socket.h"
#include "platform/process.h"
#include "service/adapter.h"
#include "service/route.h"
#include "service/rpc_server.h"
#include "service/tray_hold.h"
#include "service/usbip.h"

namespace {

constexpr int32_t INVALID_PARAMETER = 87;

// The strings of an argv call, or false when one is absent: an absent string
// is refused here so that no procedure ever sees one.
bool strings_of(const rpc_call& call, std::vector<const char*>* out) {
    for (auto& a : call.argv) {
        if (!a.present) return false;
        out->push_back(a.text.c_str());
    }
    return true;
}

int32_t rpc_tapmgr(const rpc_call_context* ctx, const rpc_call& call) {
    std::vector<const char*> argv;
    if (!strings_of(call, &argv)) return INVALID_PARAMETER;
    // A server that cannot keep a connection past its answer has none to give.
    tapmgr_connection connection{ctx->keep_connection ? ctx->connection_fd : -1, ctx->caller_pid, false};
    tapmgr_context t{ctx->out, ctx->caller_uid, &connection, ctx->reply_fd};
    int32_t rc = tapmgr_run(&t, static_cast<int>(argv.size()), argv.data());
    if (ctx->keep_connection) *ctx->keep_connection = connection.kept;
    std::fflush(ctx->out);
    return rc;
}

// Only the user the service works for (the holder of the tray's place) has
// anything made: 0, or the refusal.
int32_t served(const rpc_call_context* ctx, const char* what) { return tray_hold_serves(ctx->caller_uid, what); }

// The serial port-pair setup tool from the service's folder, with the
// caller's arguments after its own name. A tool still running at the bound
// is ended with what it started: it runs as root for any member.
int32_t rpc_setupc(const rpc_call_context* ctx, const rpc_call& call) {
    if (int32_t rc = served(ctx, "set up the serial port pair")) return rc;
    std::vector<const char*> argv;
    if (!strings_of(call, &argv) || argv.empty()) return INVALID_PARAMETER;
    std::string tool = std::string(ctx->tool_folder) + "/setupc";
    argv[0] = tool.c_str();
    return run_argv(static_cast<uint32_t>(ctx->setupc_wait_ms), PLAT_CREATE_NO_WINDOW | PLAT_CREATE_ENDS_WITH_WAIT,
                    static_cast<int>(argv.size()), argv.data());
}

// A refused route is logged with the caller, so an administrator sees who
// tried to steer traffic.
using route_change = int (*)(const MIB_IPFORWARDROW*, long, std::string*);

int32_t logged(const rpc_call_context* ctx, const char* what, route_change change, const rpc_call& call) {
    std::string call_name = std::string(what) + " a route";
    if (int32_t rc = served(ctx, call_name.c_str())) return rc;
    std::string why;
    int32_t status = change(&call.row, ctx->caller_uid, &why);
    if (status == ROUTE_ACCESS_DENIED) {
        char dest[16], mask[16];
        inet_ntop(AF_INET, &call.row.dwForwardDest, dest, sizeof dest);
        inet_ntop(AF_INET, &call.row.dwForwardMask, mask, sizeof mask);
        std::string line = "refused: uid " + std::to_string(ctx->caller_uid) + " may not " + what + " the route " +
                           dest + "/" + mask + " on interface " + std::to_string(call.row.dwForwardIfIndex) + ": " +
                           why;
        std::fprintf(ctx->out, "%s%s\n", plat_journal_prefix(PLAT_LOG_WARNING), line.c_str());
        std::fflush(ctx->out);
        // The user's tray shows it: a refused route is no connection.
        tray_hold_notice(ctx->caller_uid, line);
    }
    return status;
}

// USB/IP attach and detach with the caller's strings (service/usbip.h).
int32_t rpc_usbip(const rpc_call_context* ctx, const rpc_call& call) {
    if (int32_t rc = served(ctx, "attach USB devices")) return rc;
    std::vector<const char*> argv;
    if (!strings_of(call, &argv)) return INVALID_PARAMETER;
    usbip_context u{ctx->caller_uid, ctx->out, ctx->setupc_wait_ms,
                    ctx->usbip_controller_folder ? ctx->usbip_controller_folder : ""};
    return usbip_run(u, static_cast<int>(argv.size()), argv.data());
}

int32_t rpc_CreateIpForwardEntry(const rpc_call_context* ctx, const rpc_call& call) {
    return logged(ctx, "add", route_create, call);
}
int32_t rpc_DeleteIpForwardEntry(const rpc_call_context* ctx, const rpc_call& call) {
    return logged(ctx, "delete", route_delete, call);
}
int32_t rpc_SetIpForwardEntry(const rpc_call_context* ctx, const rpc_call& call) {
    return logged(ctx, "change", route_set, call);
}

// Linux keeps no loopback isolation for browser containers: nothing to lift.
int32_t rpc_LoopbackExempt(const rpc_call_context*, const rpc_call&) { return 0; }

}  // namespace

const rpc_procedure_row rpc_procedures[RPC_OPNUM_COUNT] = {
    {"rpc_tapmgr", rpc_tapmgr},
    {"rpc_setupc", rpc_setupc},
    {"rpc_CreateIpForwardEntry", rpc_CreateIpForwardEntry},
    {"rpc_DeleteIpForwardEntry", rpc_DeleteIpForwardEntry},
    {"rpc_SetIpForwardEntry", rpc_SetIpForwardEntry},
    {"rpc_LoopbackExempt", rpc_LoopbackExempt},
    {"rpc_usbip", rpc_usbip},
};
