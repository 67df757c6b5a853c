// systemd1-peer STATE: owns org.freedesktop.systemd1 on the bus named by
// DBUS_SYSTEM_BUS_ADDRESS and serves the manager object
// /org/freedesktop/systemd1, interface org.freedesktop.systemd1.Manager, with
// GetUnitFileState(s name) -> s state, as org.freedesktop.systemd1(5)
// documents it: STATE for the unit "FernlockSvc.service", else the error
// org.freedesktop.systemd1.NoSuchUnit. Prints "ready" once it owns the name,
// then "GetUnitFileState <name>" for every call; ends on SIGTERM.
#include <cstdio>
#include <cstring>

#include "serve.h"

namespace {

const char* g_state = "";

int get_unit_file_state(sd_bus_message* m, void*, sd_bus_error* error) {
    const char* name = nullptr;
    if (int r = sd_bus_message_read(m, "s", &name); r < 0) return r;
    std::printf("GetUnitFileState %s\n", name);
    std::fflush(stdout);
    if (std::strcmp(name, "FernlockSvc.service") != 0)
        return sd_bus_error_setf(error, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s does not exist.", name);
    return sd_bus_reply_method_return(m, "s", g_state);
}

const sd_bus_vtable manager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetUnitFileState", "s", "s", get_unit_file_state, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    g_state = argv[1];
    return serve_manager("org.freedesktop.systemd1", "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", manager);
}
