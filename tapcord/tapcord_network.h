// tapcord's network side: connecting to the peer, the socket options, and
// sending a whole buffer.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/net.h"

constexpr char TAPCORD_DEFAULT_PORT[] = "1200";
constexpr size_t TAPCORD_TARGET_MAX = 64;  // the host[:port] operand is cut to 63 characters

struct tapcord_target {
    char host[TAPCORD_TARGET_MAX];
    char port[TAPCORD_TARGET_MAX];
};

// "host[:port]" split at the first ':' (so IPv6 literals do not work); the
// port is 1200 when none is given.
tapcord_target tapcord_split_target(const char* operand);

// Tries every address of the host in turn with a blocking connect; the
// connected socket, or PLAT_INVALID_SOCKET.
plat_socket_t tcp_connect(const char* operand);

// TCP_NODELAY on, but only until that has worked once in this process: later
// calls do nothing and return 0. 0 or -1.
int tapcord_set_nodelay(plat_socket_t s);
// SO_KEEPALIVE on. 0 or -1.
int tapcord_set_keepalive(plat_socket_t s);
// Lets a later process take the server port at once.
int tapcord_set_reuseaddr(plat_socket_t s);

constexpr int TAPCORD_SEND_STOPPED = -2;
// Sends n bytes on a non-blocking socket, waiting for room whenever the socket
// is full. n when all went out; -1 when the peer failed; TAPCORD_SEND_STOPPED
// when `stop` (a descriptor) became readable while waiting for room.
long send_all(plat_socket_t s, const uint8_t* buf, size_t n, int64_t stop);

// Test hook: forget that TCP_NODELAY was set once.
void tapcord_nodelay_forget();
