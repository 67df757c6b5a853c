// resolve1-peer: owns org.freedesktop.resolve1 on the bus named by
// DBUS_SYSTEM_BUS_ADDRESS and serves the manager object
// /org/freedesktop/resolve1, interface org.freedesktop.resolve1.Manager,
// with FlushCaches() taking and returning nothing. Like the resolver, it
// serves that call to privileged callers only (uid 0); others get
// org.freedesktop.DBus.Error.AccessDenied. Prints "ready" once it owns the
// name, then "FlushCaches uid=<caller>" for every call (refused ones too),
// and ends on SIGTERM.
#include <cstdio>

#include "serve.h"

namespace {


int flush_caches(sd_bus_message* m, void*, sd_bus_error* error) {
    sd_bus_creds* creds = nullptr;
    uid_t uid = static_cast<uid_t>(-1);
    if (sd_bus_query_sender_creds(m, SD_BUS_CREDS_EUID | SD_BUS_CREDS_UID | SD_BUS_CREDS_AUGMENT, &creds) >= 0 &&
        sd_bus_creds_get_euid(creds, &uid) < 0)
        sd_bus_creds_get_uid(creds, &uid);
    sd_bus_creds_unref(creds);
    std::printf("FlushCaches uid=%d\n", static_cast<int>(uid));
    std::fflush(stdout);
    if (uid != 0) return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Access denied");
    return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable manager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("FlushCaches", "", "", flush_caches, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main() { return serve_manager("org.freedesktop.resolve1", "/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager", manager); }
