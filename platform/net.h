// BSD sockets behind Winsock-shaped calls.
//
// Every call returns what its Winsock namesake returns (-1 for SOCKET_ERROR /
// INVALID_SOCKET) and leaves the Winsock error number of a failure in the
// thread's last-error value (plat_last_error, platform/errors.h). Socket
// addresses are the system's own sockaddr records; option levels and names are
// Winsock's (level 0xffff, SO_ERROR 0x1007, ...) and are translated here.
//
// Deliberately: every descriptor is close-on-exec from birth, sends never raise
// SIGPIPE, and select waits with poll, so descriptors above 1024 work. The set
// record holds at most PLAT_FD_SETSIZE sockets, as Winsock's does.
#pragma once
#include <cstddef>
#include <cstdint>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

using plat_socket_t = int64_t;
constexpr plat_socket_t PLAT_INVALID_SOCKET = -1;

// Winsock option levels and names (translated to Linux ones).
enum : int {
    PLAT_SOL_SOCKET = 0xffff,
    PLAT_SO_REUSEADDR = 0x0004,
    PLAT_SO_KEEPALIVE = 0x0008,
    PLAT_SO_BROADCAST = 0x0020,
    PLAT_SO_LINGER = 0x0080,
    PLAT_SO_SNDBUF = 0x1001,
    PLAT_SO_RCVBUF = 0x1002,
    PLAT_SO_SNDTIMEO = 0x1005,  // DWORD milliseconds, as Winsock takes them
    PLAT_SO_RCVTIMEO = 0x1006,
    PLAT_SO_ERROR = 0x1007,
    PLAT_SO_TYPE = 0x1008,
    PLAT_IPPROTO_IP = 0,
    PLAT_IP_HDRINCL = 2,
    PLAT_IP_TTL = 4,
    PLAT_IPPROTO_TCP = 6,
    PLAT_TCP_NODELAY = 1,
    // Linux's own, no Winsock name: a listener hands out a connection only
    // once its first bytes have arrived (the value: seconds to wait for them).
    PLAT_TCP_DEFER_ACCEPT = 0x7001,
};
// Winsock's linger record (two u16), as callers of PLAT_SO_LINGER pass it.
struct plat_linger {
    uint16_t l_onoff;
    uint16_t l_linger;
};

// ioctlsocket commands.
constexpr long PLAT_FIONBIO = static_cast<long>(0x8004667eL);
constexpr long PLAT_FIONREAD = 0x4004667fL;

// Winsock's fd_set: a count and an array. select keeps the ready sockets at the
// front and sets the count to them; on time-out the count becomes 0 and the
// array is left as it was (callers that wait in slices restore the counts).
constexpr unsigned PLAT_FD_SETSIZE = 256;
struct plat_fd_set {
    unsigned count;
    plat_socket_t array[PLAT_FD_SETSIZE];
};
void plat_fd_zero(plat_fd_set* set);
// false when the set is full (the socket is not added); a socket already in the
// set is not added twice.
bool plat_fd_add(plat_fd_set* set, plat_socket_t s);
void plat_fd_remove(plat_fd_set* set, plat_socket_t s);
bool plat_fd_isset(const plat_fd_set* set, plat_socket_t s);

plat_socket_t plat_socket(int family, int type, int protocol);
plat_socket_t plat_accept(plat_socket_t s, sockaddr* addr, int* addrlen);
// As plat_accept, with the blocking mode given instead of the listener's (one
// call). Linux hands the listener's options on (no delay, send and receive
// time-outs).
plat_socket_t plat_accept_mode(plat_socket_t s, sockaddr* addr, int* addrlen, bool non_blocking);
int plat_closesocket(plat_socket_t s);
int plat_bind(plat_socket_t s, const sockaddr* addr, int addrlen);
// A non-blocking connect that is under way fails with 10035.
int plat_connect(plat_socket_t s, const sockaddr* addr, int addrlen);
int plat_listen(plat_socket_t s, int backlog);
int plat_getpeername(plat_socket_t s, sockaddr* addr, int* addrlen);
int plat_getsockname(plat_socket_t s, sockaddr* addr, int* addrlen);
// SO_ERROR yields a Winsock number; SO_LINGER takes and gives plat_linger.
int plat_getsockopt(plat_socket_t s, int level, int name, void* value, int* len);
int plat_setsockopt(plat_socket_t s, int level, int name, const void* value, int len);
int plat_send(plat_socket_t s, const void* buf, int len, int flags);
int plat_recv(plat_socket_t s, void* buf, int len, int flags);
// One receive into two buffers in turn (a ring around its wrap).
long plat_recv2(plat_socket_t s, void* buf1, size_t len1, void* buf2, size_t len2);
// One send of two buffers in turn (a reply's head and its body), no SIGPIPE.
long plat_send2(plat_socket_t s, const void* buf1, size_t len1, const void* buf2, size_t len2);
int plat_recvfrom(plat_socket_t s, void* buf, int len, int flags, sockaddr* from, int* fromlen);
int plat_sendto(plat_socket_t s, const void* buf, int len, int flags, const sockaddr* to, int tolen);
// how: 0 receive, 1 send, 2 both.
int plat_shutdown(plat_socket_t s, int how);
// PLAT_FIONBIO (arg non-zero: non-blocking) and PLAT_FIONREAD.
int plat_ioctlsocket(plat_socket_t s, long cmd, unsigned long* arg);
// The system's ioctl on a socket (request and argument as the system defines
// them); 0, or -1 with the last error set.
int plat_ioctl(plat_socket_t s, unsigned long request, void* arg);
// Whether child processes receive the socket (they do not unless asked).
int plat_socket_set_inherit(plat_socket_t s, bool inherit);

// Winsock select on poll. The first argument is ignored as on Winsock. Without
// any socket it sleeps for the time-out. Returns the number of ready entries
// over the three sets, 0 on time-out, -1 on error.
int plat_select(int nfds, plat_fd_set* readfds, plat_fd_set* writefds, plat_fd_set* exceptfds,
                const timeval* timeout);

// Name look-ups through getaddrinfo/getnameinfo; the result lives in a
// per-thread record until the thread's next look-up. IPv4 only, as Winsock's
// gethostbyname. Failures leave 11001 (no such host), 11002 (try again),
// 11003 (unrecoverable) or 11004 (no address).
hostent* plat_gethostbyname(const char* name);
hostent* plat_gethostbyaddr(const void* addr, int len, int family);
int plat_gethostname(char* name, int len);
// The system's name of an IP protocol number, or of a port's service
// ("tcp"/"udp" database); false when it has none.
bool plat_protocol_name(int proto, char* out, size_t size);
bool plat_service_name(int port, const char* proto, char* out, size_t size);
// The port of a service name in the system's database, -1 when unknown.
int plat_service_port(const char* name, const char* proto);
// getaddrinfo over any address family for stream sockets, for callers that
// try each address in turn. 0, or the resolver's own code (text through
// plat_gai_text); the list is freed with plat_freeaddrinfo.
int plat_getaddrinfo_stream(const char* host, const char* port, addrinfo** out);
void plat_freeaddrinfo(addrinfo* list);
// Numeric host and port texts of an address; 0 or the resolver's code.
int plat_getnameinfo_numeric(const sockaddr* addr, socklen_t len, char* host, size_t host_len, char* port,
                             size_t port_len);
const char* plat_gai_text(int code);
// Dotted IPv4 text in network order, accepting the classic short, octal and
// hexadecimal forms; false when it is not an address.
bool plat_inet_aton(const char* text, in_addr* out);
