/*
 * Builds the named event on the local socket layer. Create listens at the path with mode 0600 and
 * records the path in a process-wide set. Wait accepts connections until one sends the set byte,
 * and set connects and writes that byte. Close unlinks the file and closes the listener and every
 * held setter. g_owned_lock guards the set, so plat_named_events_release can unlink still-owned
 * files from any thread.
 */
#include "platform/named_event.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <unistd.h>

#include "platform/local_socket.h"

namespace {
constexpr char SET_BYTE = 'S';
constexpr int SETTER_QUIET_MS = 1000;  // a connection that says nothing is dropped

// The files of the events this process owns, for its end.
std::mutex g_owned_lock;
std::set<std::string>& owned() {
    // Never destroyed, so a release during static destruction still finds the set.
    static auto& files = *new std::set<std::string>;  // outlives every thread
    return files;
}
}  // namespace

int plat_named_event_create(const char* path, plat_named_event* ev) {
    // snprintf returns the full length, so a path of 108 characters or more is refused before
    // anything is made.
    if (std::snprintf(ev->path, sizeof ev->path, "%s", path) >= static_cast<int>(sizeof ev->path))
        return ENAMETOOLONG;
    int e = plat_local_listen(path, 0600, -1, &ev->listen_fd);
    if (e == 0) {
        std::lock_guard<std::mutex> hold(g_owned_lock);
        owned().insert(path);
    }
    return e;
}

void plat_named_event_wait(plat_named_event* ev) {
    for (;;) {
        int fd;
        if (plat_local_accept(ev->listen_fd, &fd) != 0) return;
        char b = 0;
        size_t got = 0;
        // A connection silent for a second, or sending another byte, is closed and accepting goes
        // on. A setter's connection stays open so it can wait for close.
        plat_local_read(fd, &b, 1, SETTER_QUIET_MS, &got);
        if (got == 1 && b == SET_BYTE) {
            ev->setters.push_back(fd);
            return;
        }
        plat_local_close(fd);
    }
}

int plat_named_event_set(const char* path, int wait_ms) {
    int fd;
    int e = plat_local_connect(path, &fd);
    if (e) return e;
    e = plat_local_write(fd, &SET_BYTE, 1);
    if (e == 0 && wait_ms != 0) {
        // The owner never writes: the read ends when it closes the event.
        char b;
        size_t got;
        plat_local_read(fd, &b, 1, wait_ms, &got);
    }
    plat_local_close(fd);
    return e;
}

void plat_named_event_close(plat_named_event* ev) {
    if (ev->listen_fd >= 0) {
        std::lock_guard<std::mutex> hold(g_owned_lock);
        owned().erase(ev->path);
        ::unlink(ev->path);
        plat_local_close(ev->listen_fd);
        ev->listen_fd = -1;
    }
    for (int fd : ev->setters) plat_local_close(fd);
    ev->setters.clear();
}

void plat_named_events_release() {
    std::lock_guard<std::mutex> hold(g_owned_lock);
    for (const std::string& file : owned()) ::unlink(file.c_str());
    owned().clear();
}
