// The logged socket layer: one wrapper per Winsock call.
//
// Each wrapper returns what the call returns; on failure the Winsock error
// (10035 would block, 10061 refused, ...) is in the thread's last-error value
// (plat_last_error), which is what callers compare; errno never carries a
// Winsock number. At high debug levels calls are traced (to stderr and the
// log) without changing either error value.
// Each thread counts the sockets it opened, accepted and closed; a socket that
// changes threads moves its count with socket_transfer_count.
//
// w32_select gives up with -1, last error 10004 (WSAEINTR), as soon as a signal of the signal
// word's default mask is pending (core/signal_word.h), waiting or not.
#pragma once
#include "platform/net.h"

#include <cstdint>

plat_socket_t w32_socket(int family, int type, int protocol);
plat_socket_t w32_accept(plat_socket_t s, sockaddr* addr, int* addrlen);
// As w32_accept, with the blocking mode given instead of the listener's.
plat_socket_t w32_accept_mode(plat_socket_t s, sockaddr* addr, int* addrlen, bool non_blocking);
int w32_closesocket(plat_socket_t s);
int w32_bind(plat_socket_t s, const sockaddr* addr, int addrlen);
int w32_connect(plat_socket_t s, const sockaddr* addr, int addrlen);
int w32_listen(plat_socket_t s, int backlog);
int w32_getpeername(plat_socket_t s, sockaddr* addr, int* addrlen);
int w32_getsockname(plat_socket_t s, sockaddr* addr, int* addrlen);
int w32_getsockopt(plat_socket_t s, int level, int name, void* value, int* len);
int w32_setsockopt(plat_socket_t s, int level, int name, const void* value, int len);
int w32_send(plat_socket_t s, const void* buf, int len, int flags);
int w32_recv(plat_socket_t s, void* buf, int len, int flags);
// When the system leaves the sender's address out (a connected stream), it is
// filled in from the peer's name.
int w32_recvfrom(plat_socket_t s, void* buf, int len, int flags, sockaddr* from, int* fromlen);
int w32_select(int count, plat_fd_set* readfds, plat_fd_set* writefds, plat_fd_set* exceptfds, timeval* timeout);
hostent* w32_gethostbyname(const char* name);
int w32_ioctlsocket(plat_socket_t s, long cmd, unsigned long* arg);
int w32_sendto(plat_socket_t s, const void* buf, int len, int flags, const sockaddr* to, int tolen);
int w32_shutdown(plat_socket_t s, int how);
hostent* w32_gethostbyaddr(const void* addr, int len, int family);
int w32_gethostname(char* name, int len);
// ioctl on the socket (Linux request numbers), with the same error copy.
int w32_ioctl(plat_socket_t s, unsigned long request, void* arg);
// Files opened the way the core opens its own: no text translation exists
// here, and with O_CREAT the permission mode keeps only its read and write
// bits. The descriptor, or -1 with errno set.
int w32_open(const char* path, int flags, unsigned mode);
// w32_open for writing, created and truncated.
int w32_creat(const char* path, unsigned mode);

// kind 1, value 4096: non-blocking; kind 1, value 0: blocking; kind 2, value 2:
// not inherited by child processes. Anything else does nothing. Returns 0.
int socket_set_mode(plat_socket_t s, int kind, int value);
// Moves delta sockets into (or, negative, out of) the calling thread's count.
void socket_transfer_count(plat_socket_t s, int delta);
// The calling thread's count of open sockets.
int socket_open_count();

// Sockets for event-loop records: non-blocking and not inherited, then
// connect or listen. Return what w32_connect and w32_listen return.
int ios_connect(plat_socket_t s, const sockaddr* addr, int len);
int ios_listen(plat_socket_t s, int backlog);
// Winsock error 10035 or 10036: the call would block or is under way.
// True when the thread's last socket error (plat_last_error, a Winsock
// number, never errno) says the call would block or is under way. It reads
// the error itself, so call it right after the failed socket call.
bool ios_would_block();

// Dotted text into a network-order address: 1 when valid, else 0. The
// broadcast address 255.255.255.255 counts as invalid.
int w32_inet_aton(const char* text, uint32_t* out);
// Splits *text at the first byte of delim: returns the token, moves *text past
// the delimiter (null when none was found).
char* w32_strsep(char** text, const char* delim);
// "host" or "host:port" into an IPv4 address; a name is resolved, and an
// unresolvable name or a bad port gives 255.255.255.255. Returns 0 or -1.
int sockaddr_parse(const char* text, sockaddr_in* out);
