// The stop event a running tool shares with the copy started to stop it
// (-d GUID): the socket file "<GUID>.evt" in the runtime folder ($FL_RUN_DIR,
// else $XDG_RUNTIME_DIR/fernlock, else /run/fernlock). The running tool owns
// it; setting it is connecting and sending one byte. Filesystem paths, not
// abstract sockets: abstract names belong to one network namespace, and the
// tool may run in another one than the copy that stops it.
//
// Once set it stays set for the rest of the process. SIGINT and SIGTERM set
// it too while it is open.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/named_event.h"

struct tapcord_stop_event {
    plat_named_event ev;
    std::atomic<bool> set{false};
};

// The event's path for an adapter; false for a name that is no adapter.
bool tapcord_stop_path(const char* guid, std::string* path);
// 0, or -1 when it cannot be created (another tool owns it, no folder).
int open_stop_event(const char* guid, tapcord_stop_event* stop);
// The descriptor that becomes readable when someone sets the event.
int64_t stop_event_waitable(const tapcord_stop_event* stop);
// After the descriptor became readable: take the setter's word.
void stop_event_take(tapcord_stop_event* stop);
void close_stop_event(tapcord_stop_event* stop);
// Sets the event of another process; with no process holding it, the event
// is made and released at once (it stops nothing). 0, or an error number
// when it can be neither set nor made.
int set_stop_event(const char* guid);
