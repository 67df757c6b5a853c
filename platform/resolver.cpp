#include "platform/resolver.h"

#include <cstring>

#include "platform/session_bus.h"

namespace {

constexpr char RESOLVER_NAME[] = "org.freedesktop.resolve1";
constexpr char RESOLVER_PATH[] = "/org/freedesktop/resolve1";
constexpr char RESOLVER_MANAGER[] = "org.freedesktop.resolve1.Manager";

// Answers of the bus itself that mean nobody serves the name.
bool nobody_serves(const sd_bus_error& e) {
    static const char* const k_absent[] = {"org.freedesktop.DBus.Error.ServiceUnknown",
                                           "org.freedesktop.DBus.Error.NameHasNoOwner",
                                           "org.freedesktop.systemd1.NoSuchUnit"};
    for (const char* name : k_absent)
        if (e.name && std::strcmp(e.name, name) == 0) return true;
    return false;
}

}  // namespace

int plat_resolver_flush_caches(std::string* why) {
    const plat_sdbus_api* api = plat_sdbus();
    if (!api) {
        *why = plat_sdbus_error();
        return PLAT_RESOLVER_NONE;
    }
    sd_bus* bus = nullptr;
    if (int rc = api->open_system(&bus); rc < 0) {
        *why = std::string("no system bus: ") + std::strerror(-rc);
        return PLAT_RESOLVER_NONE;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int rc = api->call_method(bus, RESOLVER_NAME, RESOLVER_PATH, RESOLVER_MANAGER, "FlushCaches", &error, &reply, "");
    int result = PLAT_RESOLVER_FLUSHED;
    if (rc < 0) {
        result = nobody_serves(error) ? PLAT_RESOLVER_NONE : PLAT_RESOLVER_FAILED;
        *why = error.name ? std::string(error.name) + (error.message ? std::string(": ") + error.message : "")
                          : std::strerror(-rc);
    }
    api->error_free(&error);
    if (reply) api->message_unref(reply);
    api->flush_close_unref(bus);
    return result;
}
