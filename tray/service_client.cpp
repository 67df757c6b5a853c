/*
 * Sends the tray's requests to the service over a kept RPC connection and folds each outcome into
 * the shared flags. guarded serialises the call on the client's mutex, then sends failures through
 * rpc_exception and answers through rpc_result, so service_down, service_denied and routes_stale
 * change in one place. A refresh is posted only when a flag flips. svc_hold_take and svc_holder
 * bypass that guard. The hold's notices are split into lines under the hold's own mutex.
 */
#include "tray/service_client.h"

#include "core/log.h"
#include "platform/local_socket.h"
#include "relay/stack/stack.h"

namespace {

constexpr char ADAPTER_NAME[] = "Fernlock Adapter";

// A call the service answered with a result.
int32_t rpc_result(svc_client* c, int32_t status) {
    c->shared->service_denied = false;
    service_error = 0;
    // exchange returns the old flag, so the log line and refresh happen once, on the change from
    // down to reachable.
    if (c->shared->service_down.exchange(false)) {
        log_info("Fernlock service reachable again");
        tray_post_refresh(c->shared);
    }
    return status;
}

// A call that ended without a result: the code is its status. A service
// that is gone, or that does not serve this user, counts as down; the user
// is told which of the two it is.
int32_t rpc_exception(svc_client* c, const char* label, int32_t code) {
    if (label && c->err) {
        std::fprintf(c->err, "%s exception 0x%x\n", label, static_cast<unsigned>(code));
        std::fflush(c->err);
    } else if (label) {
        log_debug("%s exception 0x%x", label, static_cast<unsigned>(code));
    }
    if (code == RPC_S_SERVER_UNAVAILABLE || code == RPC_FAULT_ACCESS_DENIED) {
        bool denied = code == RPC_FAULT_ACCESS_DENIED;
        // route_sync reads this flag and purges every route through the gateway before adding
        // routes again.
        c->shared->routes_stale = true;
        service_error = 1;  // the relay driver reports it to the browser
        bool was_denied = c->shared->service_denied.exchange(denied);
        // Logs and refreshes once per outage, or again when the cause switches between unreachable
        // and denied. For example, down then denied logs twice; denied twice logs once.
        if (!c->shared->service_down.exchange(true) || was_denied != denied) {
            if (denied) log_error("Fernlock: %s", TRAY_SERVICE_DENIED);
            else log_error("Fernlock service not running");
            tray_post_refresh(c->shared);
        }
    }
    return code;
}

int32_t guarded(svc_client* c, const rpc_call& call, const char* label) {
    rpc_reply reply{};
    int32_t rc;
    {
        std::lock_guard<std::mutex> hold(c->lock);
        // Only the transport call holds the lock; the flag updates after it run outside it.
        rc = rpc_client_call(&c->conn, call, &reply);
    }
    if (rc != RPC_OK) return rpc_exception(c, label, rc);
    // A fault reply carries its code in value and is treated like a failed call.
    if (reply.kind == RPC_REPLY_FAULT) return rpc_exception(c, label, reply.value);
    return rpc_result(c, reply.value);
}

int32_t row_call(svc_client* c, uint16_t opnum, const MIB_IPFORWARDROW& row, const char* label) {
    rpc_call call;
    call.opnum = opnum;
    call.row = row;
    return guarded(c, call, label);
}

}  // namespace

std::string svc_socket_path() { return rpc_socket_path(); }

void svc_client_init(svc_client* c, tray_shared* shared, const std::string& socket_path) {
    c->shared = shared;
    c->conn.socket_path = socket_path;
}

void svc_client_close(svc_client* c) {
    std::lock_guard<std::mutex> hold(c->lock);
    rpc_client_close(&c->conn);
}

int32_t rpc_tapmgr_call(svc_client* c, const std::vector<std::string>& argv) {
    rpc_call call;
    call.opnum = RPC_TAPMGR;
    for (auto& a : argv) call.argv.push_back({true, a});
    return guarded(c, call, "RPC");
}

int32_t svc_route_create(svc_client* c, const MIB_IPFORWARDROW& row) {
    return row_call(c, RPC_CREATE_IP_FORWARD_ENTRY, row, "rpc_CreateIpForwardEntry");
}

int32_t svc_route_delete(svc_client* c, const MIB_IPFORWARDROW& row) {
    return row_call(c, RPC_DELETE_IP_FORWARD_ENTRY, row, "rpc_DeleteIpForwardEntry");
}

int32_t svc_route_set(svc_client* c, const MIB_IPFORWARDROW& row) {
    return row_call(c, RPC_SET_IP_FORWARD_ENTRY, row, "rpc_SetIpForwardEntry");
}

int32_t svc_loopback_exempt(svc_client* c) {
    rpc_call call;
    call.opnum = RPC_LOOPBACK_EXEMPT;
    return guarded(c, call, nullptr);
}

void svc_unreachable(svc_client* c) { rpc_exception(c, nullptr, RPC_S_SERVER_UNAVAILABLE); }

// Every synchronisation repeats the same command: it is announced when it
// changes or the service came or went since it was last announced.
void adapter_command(svc_client* c, const char* command) {
    // announced is a string, so this compares text. Two syncs sending "enable" with the service up
    // print once; a service outage between them prints it again.
    bool announce = c->announced != command || c->shared->service_down != c->announced_down;
    if (announce) {
        std::fprintf(c->out, "%s: %s\n", ADAPTER_NAME, command);
        std::fflush(c->out);
    }
    // The command is sent even when it is not announced. Its status is dropped here, but a failure
    // still marks the service down through the guard.
    rpc_tapmgr_call(c, {"tapmgr", command, ADAPTER_NAME});
    if (!announce) return;
    c->announced = command;
    c->announced_down = c->shared->service_down;
}

int32_t svc_hold_take(svc_client* c, svc_hold* h, const std::string& instance) {
    // A separate connection to the same socket, outside the guard, so no exception line is written
    // and no flag changes.
    rpc_client own{c->conn.socket_path};
    rpc_call call;
    call.opnum = RPC_TAPMGR;
    call.argv = {{true, "tapmgr"}, {true, "hold"}, {true, instance}};
    rpc_reply reply{};
    int32_t rc = rpc_client_call(&own, call, &reply);
    if (rc == RPC_OK) rc = reply.value;
    if (rc != 0) {
        rpc_client_close(&own);
        return rc;
    }
    std::lock_guard<std::mutex> hold(h->lock);
    // Any connection held before is closed and replaced, and a stale partial notice is dropped.
    plat_local_close(h->fd);
    h->fd = own.fd;
    h->partial.clear();
    return 0;
}

long svc_holder(svc_client* c) {
    rpc_call call;
    call.opnum = RPC_TAPMGR;
    call.argv = {{true, "tapmgr"}, {true, "holder"}};
    rpc_reply reply{};
    int32_t rc;
    {
        std::lock_guard<std::mutex> hold(c->lock);
        rc = rpc_client_call(&c->conn, call, &reply);
    }
    // Called without the guard, so a failure leaves the service flags as they are and gives -2.
    if (rc != RPC_OK || reply.kind == RPC_REPLY_FAULT) return -2;
    return reply.value;
}

int svc_hold_fd(svc_hold* h) {
    std::lock_guard<std::mutex> hold(h->lock);
    return h->fd;
}

bool svc_hold_notices(svc_hold* h, std::vector<std::string>* out) {
    std::lock_guard<std::mutex> hold(h->lock);
    if (h->fd < 0) return false;
    char buf[RPC_NOTICE_MAX];
    for (;;) {
        size_t got = 0;
        int e = plat_local_read(h->fd, buf, sizeof buf, 0, &got);
        h->partial.append(buf, got);
        // Each complete line becomes a notice; the unfinished rest waits in partial for the next
        // read.
        for (size_t nl; (nl = h->partial.find('\n')) != std::string::npos;) {
            out->push_back(h->partial.substr(0, nl));
            h->partial.erase(0, nl + 1);
        }
        // A line longer than any notice is no notice.
        if (h->partial.size() > RPC_NOTICE_MAX) h->partial.clear();
        // A full buffer may mean more is waiting, so it reads again at once.
        if (got == sizeof buf) continue;
        // Zero bytes without a timeout means the service closed the connection, so the hold is
        // ended and -1 marks it released.
        if (got == 0 && e != ETIMEDOUT) {
            plat_local_close(h->fd);
            h->fd = -1;
            return false;
        }
        return true;
    }
}

void svc_hold_release(svc_hold* h) {
    std::lock_guard<std::mutex> hold(h->lock);
    plat_local_close(h->fd);
    h->fd = -1;
}
