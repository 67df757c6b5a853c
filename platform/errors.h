// Error numbers of the Win32/Winsock world that the rest of the program
// compares against (10035 would block, 10061 refused, ...). Linux errno values
// are mapped to them here and nowhere else.
#pragma once

enum : int {
    FL_ERROR_SUCCESS = 0,
    FL_ERROR_FILE_NOT_FOUND = 2,
    FL_ERROR_ACCESS_DENIED = 5,
    FL_ERROR_NOT_ENOUGH_MEMORY = 8,
    FL_ERROR_INVALID_PARAMETER = 87,
    FL_ERROR_DISK_FULL = 112,
    FL_ERROR_BAD_FILE_TYPE = 222,  // something other than a regular file where one belongs
    FL_ERROR_MORE_DATA = 234,
    FL_ERROR_NO_MORE_ITEMS = 259,
    FL_ERROR_TIMEOUT = 1460,
    FL_RPC_S_SERVER_UNAVAILABLE = 1722,

    WSAEINTR = 10004,
    WSAEBADF = 10009,
    WSAEACCES = 10013,
    WSAEFAULT = 10014,
    WSAEINVAL = 10022,
    WSAEMFILE = 10024,
    WSAEWOULDBLOCK = 10035,
    WSAEINPROGRESS = 10036,
    WSAEALREADY = 10037,
    WSAENOTSOCK = 10038,
    WSAEDESTADDRREQ = 10039,
    WSAEMSGSIZE = 10040,
    WSAEPROTOTYPE = 10041,
    WSAENOPROTOOPT = 10042,
    WSAEPROTONOSUPPORT = 10043,
    WSAEOPNOTSUPP = 10045,
    WSAEAFNOSUPPORT = 10047,
    WSAEADDRINUSE = 10048,
    WSAEADDRNOTAVAIL = 10049,
    WSAENETDOWN = 10050,
    WSAENETUNREACH = 10051,
    WSAENETRESET = 10052,
    WSAECONNABORTED = 10053,
    WSAECONNRESET = 10054,
    WSAENOBUFS = 10055,
    WSAEISCONN = 10056,
    WSAENOTCONN = 10057,
    WSAESHUTDOWN = 10058,
    WSAETIMEDOUT = 10060,
    WSAECONNREFUSED = 10061,
    WSAEHOSTDOWN = 10064,
    WSAEHOSTUNREACH = 10065,
    WSAHOST_NOT_FOUND = 11001,
    WSATRY_AGAIN = 11002,
    WSANO_RECOVERY = 11003,
    WSANO_DATA = 11004,
};

// Winsock-style number for a Linux errno. `connecting` maps EINPROGRESS to
// 10035, as a non-blocking connect reports it there.
int plat_error_from_errno(int err, bool connecting = false);

// The calling thread's last-error value (GetLastError / WSAGetLastError).
int plat_last_error();
void plat_set_last_error(int code);
