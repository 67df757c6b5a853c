// The stack's host operations on Linux: poll(), eventfds, non-blocking
// sockets. Used by the test programs until the program's own event loop and
// socket layer take this place.
#pragma once
#include "relay/stack/host.h"

extern const stack_host_ops posix_host_ops;
