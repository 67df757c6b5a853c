// Who made the other end of a local TCP connection.
//
// Both ends of a connection on the loopback address are sockets of this
// machine, and the kernel knows the user that made each (sock_diag: one
// inet_diag look-up by the connection's four addresses, answering the
// socket's uid). A peer that has closed may be left as a time-wait record,
// which keeps no owner: it is reported as unknown, never as root's.
//
// The process keeps one NETLINK_SOCK_DIAG socket, opened on first use, and
// look-ups take turns on it: each costs one send and one receive.
#pragma once
#include "platform/net.h"

#include <cstdint>

// 0 with *uid the owner of s's peer socket; else an errno value: ENOENT when
// the peer is not a live socket of this machine's namespace, ENOTCONN when s
// has no peer, or the netlink socket's own error.
int plat_socket_peer_uid(plat_socket_t s, uint32_t* uid);

// This process's effective user.
uint32_t plat_own_uid();
