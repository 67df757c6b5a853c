#include "tapcord/stop_event.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "platform/folders.h"
#include "platform/local_socket.h"
#include "platform/signals.h"
#include "platform/tap.h"

namespace {
constexpr char RUN_DIR_DEFAULT[] = "/run/fernlock";

// The signal thread's view of the open event: its listening socket, which
// the signal wakes directly, so the tool ends even when the event's file (or
// its whole runtime folder) was removed under it.
std::atomic<int> g_signal_fd{-1};

void sigint_handler(int) {
    int fd = g_signal_fd.load();
    if (fd >= 0) plat_local_shutdown(fd);
}

std::string run_dir() {
    const char* dir = std::getenv("FL_RUN_DIR");
    if (dir && *dir) return dir;
    const char* user = std::getenv("XDG_RUNTIME_DIR");
    if (user && *user) return std::string(user) + "/fernlock";
    return RUN_DIR_DEFAULT;
}
}  // namespace

bool tapcord_stop_path(const char* guid, std::string* path) {
    // Only adapter names (no '/', no blanks) become file names.
    char name[16];
    if (!plat_tap_name(guid, name)) return false;
    *path = run_dir() + "/" + guid + ".evt";
    return true;
}

int open_stop_event(const char* guid, tapcord_stop_event* stop) {
    std::string path;
    if (!tapcord_stop_path(guid, &path)) return -1;
    plat_mkdirs(run_dir());
    if (plat_named_event_create(path.c_str(), &stop->ev) != 0) return -1;
    g_signal_fd = stop->ev.listen_fd;
    plat_signals_set_handler(sigint_handler);
    return 0;
}

int64_t stop_event_waitable(const tapcord_stop_event* stop) { return stop->ev.listen_fd; }

void stop_event_take(tapcord_stop_event* stop) {
    plat_named_event_wait(&stop->ev);
    stop->set = true;
}

void close_stop_event(tapcord_stop_event* stop) {
    // From here on a signal ends the process as it normally would.
    g_signal_fd = -1;
    plat_signals_set_handler(nullptr);
    plat_named_event_close(&stop->ev);
}

int set_stop_event(const char* guid) {
    std::string path;
    if (!tapcord_stop_path(guid, &path)) return -1;
    if (plat_named_event_set(path.c_str(), 0) == 0) return 0;
    // No copy runs for the adapter: the event is made, set and released, as
    // its first holder would; with no other holder it goes with it.
    plat_mkdirs(run_dir());
    plat_named_event made;
    int e = plat_named_event_create(path.c_str(), &made);
    if (e == EADDRINUSE) return plat_named_event_set(path.c_str(), 0);  // a copy started meanwhile
    if (e) return e;
    plat_named_event_close(&made);
    return 0;
}
