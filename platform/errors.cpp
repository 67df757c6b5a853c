/*
 * Translates Linux errno values into the Win32/Winsock numbers the rest of the program compares
 * against, and keeps a per-thread last-error value that failing wrappers set and callers read back
 * later.
 */
#include "platform/errors.h"

#include <cerrno>

// Several errno values fold onto one number (EMFILE/ENFILE, ECONNRESET/EPIPE, ENOBUFS/ENOMEM,
// EACCES/EPERM), and any unlisted errno becomes 10022. For example, EINPROGRESS gives 10035 with
// connecting set and 10036 without.
int plat_error_from_errno(int err, bool connecting) {
    switch (err) {
    case 0: return 0;
    case EAGAIN: return WSAEWOULDBLOCK;
    case EINPROGRESS: return connecting ? WSAEWOULDBLOCK : WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EBADF: return WSAENOTSOCK;
    case EINTR: return WSAEINTR;
    case EINVAL: return WSAEINVAL;
    case EFAULT: return WSAEFAULT;
    case EMFILE: case ENFILE: return WSAEMFILE;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: case EPIPE: return WSAECONNRESET;
    case ENOBUFS: case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    case EACCES: case EPERM: return WSAEACCES;
    case ENOENT: return FL_ERROR_FILE_NOT_FOUND;
    case ENOSPC: case EDQUOT: return FL_ERROR_DISK_FULL;
    default: return WSAEINVAL;
    }
}

namespace {
// Each thread has its own copy, starting at 0.
thread_local int t_last_error = 0;
}

int plat_last_error() { return t_last_error; }
void plat_set_last_error(int code) { t_last_error = code; }
