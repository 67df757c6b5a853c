// The calling side of the service's socket. A client keeps its connection
// for further calls and opens a new one when the server has closed it.
#pragma once
#include <string>

#include "service/rpc/rpc.h"

struct rpc_client {
    std::string socket_path;
    int fd = -1;
};

// 0 with the server's reply, or the exception a caller sees: 1722 when no
// server answers, 5 when the caller may not open the server's socket, 1726 when the connection dropped before the reply, 87 when
// the call cannot be encoded.
int32_t rpc_client_call(rpc_client* client, const rpc_call& call, rpc_reply* reply);
// The same for a call whose successful answer carries a descriptor (the
// adapter's "open"): *passed is it, or -1. A descriptor that comes with any
// other answer is closed, as every descriptor rpc_client_call meets is.
int32_t rpc_client_call_passed(rpc_client* client, const rpc_call& call, rpc_reply* reply, int* passed);
void rpc_client_close(rpc_client* client);

// The service's socket in its runtime folder ($FL_RUN_DIR, else /run/fernlock).
std::string rpc_socket_path();
