// The desktop's X server, watched for its end: when the server goes, the
// user's session has ended.
//
// A connection of its own, opened with the protocol's connection setup (with
// the MIT-MAGIC-COOKIE-1 entry of the user's authority file for this display
// when there is one, as every client of a display manager's server needs),
// then left idle: the server sends nothing that was not asked for, and
// closes the connection when it ends. Nothing is drawn, no request is made.
//
// Only local displays (":N", "unix:N", each optionally ".S"): the socket
// /tmp/.X11-unix/XN, else its abstract twin (which only the server's own
// network namespace reaches). A display over TCP is not watched.
#pragma once
#include <string>

// 0 and the descriptor to watch; else an error number with the reason in
// *why: EINVAL for a display of another kind, ENOENT/ECONNREFUSED when no
// server answers, EACCES when the server refused the connection, ETIMEDOUT
// when it did not answer the setup within 5 s.
int plat_display_connect(const char* display, int* fd, std::string* why);
// Takes what the server sent (and drops it) without waiting; true once the
// server has closed the connection.
bool plat_display_gone(int fd);
void plat_display_close(int fd);

// The authority file's cookie for a display number on this host ("" when
// there is none): the first entry of the file's bytes that is of the local
// host (or any host) and of that display (or any) and named
// MIT-MAGIC-COOKIE-1. Entries that run past the end of the bytes end the
// search.
std::string plat_display_cookie(const std::string& file_bytes, const std::string& host, const std::string& number);
