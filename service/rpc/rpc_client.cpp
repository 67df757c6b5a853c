#include "service/rpc/rpc_client.h"

#include <cerrno>
#include <cstdlib>

#include "platform/local_socket.h"

namespace {

constexpr int REPLY_WAIT_MS = -1;  // procedures may run long (the setup tool)

// Sends and reads the reply on the open connection: 0, or 1726 with
// *nothing_arrived telling whether the server may not have seen the call.
int32_t exchange(rpc_client* c, const std::vector<uint8_t>& request, rpc_reply* reply, int* passed,
                 bool* nothing_arrived) {
    *nothing_arrived = true;
    // A server that refuses the caller answers at once and closes, maybe
    // before the call is written: its answer is still there to be read.
    bool sent = plat_local_write(c->fd, request.data(), request.size()) == 0;
    uint8_t buf[RPC_REPLY_SIZE];
    size_t got = 0;
    int e = plat_local_read_passed(c->fd, buf, sizeof buf, sent ? REPLY_WAIT_MS : 0, &got, passed);
    *nothing_arrived = got == 0 && e != ETIMEDOUT;
    if (e || got < sizeof buf || !rpc_decode_reply(buf, sizeof buf, reply)) return RPC_S_CALL_FAILED;
    return RPC_OK;
}

}  // namespace

int32_t rpc_client_call(rpc_client* c, const rpc_call& call, rpc_reply* reply) {
    return rpc_client_call_passed(c, call, reply, nullptr);
}

int32_t rpc_client_call_passed(rpc_client* c, const rpc_call& call, rpc_reply* reply, int* passed) {
    if (passed) *passed = -1;
    std::vector<uint8_t> request = rpc_encode_request(call);
    if (request.empty()) return 87;
    bool reused = c->fd >= 0;
    if (!reused) {
        int e = plat_local_connect(c->socket_path.c_str(), &c->fd);
        if (e != 0) {
            c->fd = -1;
            // A socket the caller may not open: the same answer the server
            // gives a caller it does not serve.
            return e == EACCES || e == EPERM ? RPC_FAULT_ACCESS_DENIED : RPC_S_SERVER_UNAVAILABLE;
        }
    }
    bool nothing;
    int32_t rc = exchange(c, request, reply, passed, &nothing);
    // Only a successful result carries a descriptor.
    if (passed && *passed >= 0 && (rc != RPC_OK || reply->kind != RPC_REPLY_RESULT || reply->value != 0)) {
        plat_local_close(*passed);
        *passed = -1;
    }
    if (rc != RPC_OK) {
        rpc_client_close(c);
        // A kept connection the server had already ended: once more afresh.
        if (reused && nothing) return rpc_client_call_passed(c, call, reply, passed);
    }
    if (rc == RPC_OK && reply->kind == RPC_REPLY_FAULT) rpc_client_close(c);
    return rc;
}

void rpc_client_close(rpc_client* c) {
    plat_local_close(c->fd);
    c->fd = -1;
}

std::string rpc_socket_path() {
    const char* dir = std::getenv("FL_RUN_DIR");
    return std::string(dir && *dir ? dir : "/run/fernlock") + "/" + RPC_ENDPOINT;
}
