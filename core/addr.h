// Text forms of socket addresses, the client label, and the address look-ups
// of sockets that the user-mode stack redirected to a local listener.
//
// addr_text hands out two per-thread buffers in turn: a result stays valid
// until addr_text has run twice more on the thread.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/net.h"

// "a.b.c.d:port" of an IPv4 address; "??" for anything else.
const char* addr_text(const sockaddr* sa);

// "%M" gives "<Serial> [<display name>]"; any other template "" and 0.
int fmt_client_label(char* out, char* out_end, const char* tmpl);

// For a socket that the user-mode stack redirected to a local listener: the
// address the client asked for, and the client's own address (0, or -1 when
// the stack knows no such connection). The stack fills in the hook,
// core_hooks.redirect (core/hooks.h).
int addr_redirect_dest(plat_socket_t s, sockaddr_in* out);
int addr_redirect_client(plat_socket_t s, sockaddr_in* out);
extern int (*&addr_redirect_hook)(plat_socket_t s, int client, sockaddr_in* out);

// A name beginning with '#' is put behind the device agent's name prefix; the
// heap copy is returned and stored in *copy for the caller to free. Other
// names come back unchanged. A result over 255 bytes is refused: null. The
// prefix comes from core_hooks.name_prefix.
const char* addr_expand_name(const char* name, char** copy);
extern const char* (*&addr_name_prefix_hook)();
