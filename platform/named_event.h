// A named manual-reset event shared between processes: the stop event of a
// service. Its owner listens on a socket file; setting it means connecting
// and sending one byte, and the setter may then wait until the owner closes
// the event (its work is done). The file's existence with a listener behind
// it means "an owner runs". Only the owner's user may set it (mode 0600).
#pragma once
#include <vector>

struct plat_named_event {
    int listen_fd = -1;
    std::vector<int> setters;  // kept open until close, so setters can wait
    char path[108] = "";
};

// 0 when this process now owns the event; EADDRINUSE when another owns it.
int plat_named_event_create(const char* path, plat_named_event* ev);
// Waits until some process sets the event.
void plat_named_event_wait(plat_named_event* ev);
// Sets another process's (or this one's) event; waits at most wait_ms for its
// owner to close it. 0, or ECONNREFUSED/ENOENT when nobody owns it.
int plat_named_event_set(const char* path, int wait_ms);
// Releases the event: waiting setters return, the file goes.
void plat_named_event_close(plat_named_event* ev);
// For the process's end, from any thread: the files of every event it still
// owns go (the process's end closes the rest), as a named event goes with
// the last process that holds it.
void plat_named_events_release();
