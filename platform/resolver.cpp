#include "platform/resolver.h"

#include <string_view>

#include "platform/system_bus.h"

namespace {

// Answers of the bus itself that mean nobody serves the name.
bool nobody_serves(std::string_view error) {
    static const std::string_view k_absent[] = {"org.freedesktop.DBus.Error.ServiceUnknown",
                                                "org.freedesktop.DBus.Error.NameHasNoOwner",
                                                "org.freedesktop.systemd1.NoSuchUnit"};
    for (std::string_view name : k_absent)
        if (error == name) return true;
    return false;
}

}  // namespace

int plat_resolver_flush_caches(std::string* why) {
    plat_bus_answer a = plat_system_bus_call("org.freedesktop.resolve1", "/org/freedesktop/resolve1",
                                             "org.freedesktop.resolve1.Manager", "FlushCaches", nullptr, false);
    if (a.result == 0) return PLAT_RESOLVER_FLUSHED;
    *why = a.error_name.empty() ? a.text : a.error_name + ": " + a.text;
    // No library or no bus: no resolver to ask either.
    return a.error_name.empty() || nobody_serves(a.error_name) ? PLAT_RESOLVER_NONE : PLAT_RESOLVER_FAILED;
}
