// The one loop of a stand-in system service: owns `name` on the bus named by
// DBUS_SYSTEM_BUS_ADDRESS with the manager object's methods, prints "ready",
// serves until SIGTERM. The process's exit code.
#pragma once
#include <systemd/sd-bus.h>

#include <csignal>
#include <cstdio>
#include <cstring>

inline volatile sig_atomic_t g_peer_stop = 0;

inline int serve_manager(const char* name, const char* path, const char* interface, const sd_bus_vtable* methods) {
    std::signal(SIGTERM, [](int) { g_peer_stop = 1; });
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r >= 0) r = sd_bus_add_object_vtable(bus, nullptr, path, interface, methods, nullptr);
    if (r >= 0) r = sd_bus_request_name(bus, name, 0);
    if (r < 0) {
        std::fprintf(stderr, "cannot serve %s on the system bus: %s\n", name, std::strerror(-r));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    while (!g_peer_stop) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) break;
        if (r == 0) sd_bus_wait(bus, 200000);
    }
    sd_bus_flush_close_unref(bus);
    return 0;
}
