/*
 * Makes one blocking method call on a fresh system bus connection per request, through the lazily
 * loaded sd-bus table, and releases the error, the reply and the connection before returning.
 */
#include "platform/system_bus.h"

#include <cerrno>
#include <cstring>

#include "platform/session_bus.h"

plat_bus_answer plat_system_bus_call(const char* destination, const char* path, const char* interface,
                                     const char* method, const char* arg, bool string_reply) {
    plat_bus_answer a;
    const plat_sdbus_api* api = plat_sdbus();
    if (!api) {
        a.result = -ENOSYS;
        a.text = plat_sdbus_error();
        return a;
    }
    sd_bus* bus = nullptr;
    if (int rc = api->open_system(&bus); rc < 0) {
        a.result = rc;
        a.text = std::string("no system bus: ") + std::strerror(-rc);
        return a;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    a.result = arg ? api->call_method(bus, destination, path, interface, method, &error, &reply, "s", arg)
                   : api->call_method(bus, destination, path, interface, method, &error, &reply, "");
    if (a.result < 0) {
        if (error.name) a.error_name = error.name;
        a.text = error.message ? error.message : std::strerror(-a.result);
    } else {
        // call_method returns a non-negative number on success, and the answer normalises it to 0.
        a.result = 0;
        const char* value = nullptr;
        // The string read from the reply belongs to the message, so it is copied into text before
        // the message is unreferenced below.
        if (string_reply && api->message_read(reply, "s", &value) >= 0 && value) a.text = value;
    }
    api->error_free(&error);
    if (reply) api->message_unref(reply);
    api->flush_close_unref(bus);
    return a;
}

bool plat_unit_enabled(const char* unit) {
    plat_bus_answer a = plat_system_bus_call("org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                             "org.freedesktop.systemd1.Manager", "GetUnitFileState", unit, true);
    // Any failure, including a missing library or bus, leaves a result other than 0 and gives
    // false.
    return a.result == 0 && (a.text == "enabled" || a.text == "enabled-runtime");
}
