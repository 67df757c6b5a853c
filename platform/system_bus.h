// One method call on the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the
// standard socket) through libsystemd's sd-bus, loaded as for the session
// bus (platform/session_bus.h).
#pragma once
#include <string>

struct plat_bus_answer {
    int result = 0;          // 0, or a negative errno (no library, no bus, a failed call)
    std::string error_name;  // the D-Bus error of a failed call ("" when none came)
    std::string text;        // the error's message, or the reply's one string when asked for
};

// Calls method with no argument, or with the one string `arg`; with
// `string_reply` the reply's first value (a string) goes to answer.text.
plat_bus_answer plat_system_bus_call(const char* destination, const char* path, const char* interface,
                                     const char* method, const char* arg, bool string_reply);

// Whether the service manager starts the unit at boot: its unit file state
// (org.freedesktop.systemd1.Manager.GetUnitFileState) is "enabled", or
// "enabled-runtime". false without a service manager on the bus.
bool plat_unit_enabled(const char* unit);
