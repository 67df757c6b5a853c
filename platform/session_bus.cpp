/*
 * Decides whether a session bus may be reachable, and loads libsystemd's sd-bus calls only when
 * they are asked for. plat_session_bus_present walks DBUS_SESSION_BUS_ADDRESS entry by entry and
 * checks unix:path= sockets on disk; without the variable it checks $XDG_RUNTIME_DIR/bus.
 * plat_sdbus opens the library once, fills a static plat_sdbus_api through dlsym and returns it,
 * or returns nullptr and keeps the reason in load_error for plat_sdbus_error.
 */
#include "platform/session_bus.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr char LIBRARY[] = "libsystemd.so.0";

// Whether any of the parts of text between the separators passes.
template <class Test>
bool any_part(std::string_view text, char separator, Test test) {
    // Every part is tested, empty ones included: "a;;b" gives "a", "" and "b", and an empty text
    // gives one empty part. find returns npos after the last separator, so min clamps end to the
    // size, and at then passes it to end the loop.
    for (size_t at = 0; at <= text.size();) {
        size_t end = std::min(text.find(separator, at), text.size());
        if (test(text.substr(at, end - at))) return true;
        at = end + 1;
    }
    return false;
}

// One value of a D-Bus address: %XX escapes undone.
std::string unescape(std::string_view v) {
    std::string out;
    for (size_t i = 0; i < v.size(); i++) {
        // An escape needs two hex digits after the '%', or the '%' is kept as it is: "%2F" becomes
        // "/" while a trailing "%4" stays "%4".
        if (v[i] == '%' && i + 2 < v.size() && std::isxdigit(static_cast<unsigned char>(v[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(v[i + 2]))) {
            out += char(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += v[i];
        }
    }
    return out;
}

bool socket_exists(const std::string& path) {
    struct stat st{};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// One ';'-separated entry: "transport:key=value,key=value". Only a
// unix:path= socket can be looked at; any other kind may lead to a bus.
bool entry_present(std::string_view entry) {
    if (entry.substr(0, 5) != "unix:") return !entry.empty();
    bool has_path = false;
    std::string_view path;
    // has_path is rewritten for each part, and the walk stops at the first path= part, so
    // afterwards it is true only when one was found; unix:abstract= and other keys leave it false
    // and the entry counts as present.
    any_part(entry.substr(5), ',', [&](std::string_view kv) {
        has_path = kv.substr(0, 5) == "path=";
        if (has_path) path = kv.substr(5);
        return has_path;
    });
    return !has_path || socket_exists(unescape(path));
}

// Why the library could not be loaded, set once by load().
std::string load_error;

const plat_sdbus_api* load() {
    void* lib = dlopen(LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* e = dlerror();
        load_error = e ? e : LIBRARY;
        return nullptr;
    }
    // Static, so the returned pointer stays valid; if a symbol is missing the table stays partly
    // filled, but nullptr is returned instead of it.
    static plat_sdbus_api api;
    struct entry {
        void** slot;
        const char* name;
    };
#define SDBUS_CALL(name) {reinterpret_cast<void**>(&api.name), "sd_bus_" #name}
    const entry table[] = {
        SDBUS_CALL(open_user),
        SDBUS_CALL(open_system),
        SDBUS_CALL(call_method),
        SDBUS_CALL(error_free),
        SDBUS_CALL(request_name),
        SDBUS_CALL(release_name),
        SDBUS_CALL(add_object_vtable),
        SDBUS_CALL(add_match),
        SDBUS_CALL(slot_unref),
        SDBUS_CALL(flush),
        SDBUS_CALL(flush_close_unref),
        SDBUS_CALL(get_fd),
        SDBUS_CALL(process),
        SDBUS_CALL(is_open),
        SDBUS_CALL(send),
        SDBUS_CALL(emit_signal),
        SDBUS_CALL(call_method_async),
        SDBUS_CALL(reply_method_return),
        SDBUS_CALL(error_setf),
        SDBUS_CALL(message_new_method_return),
        SDBUS_CALL(message_new_signal),
        SDBUS_CALL(message_unref),
        SDBUS_CALL(message_get_error),
        SDBUS_CALL(message_append),
        SDBUS_CALL(message_append_array),
        SDBUS_CALL(message_open_container),
        SDBUS_CALL(message_close_container),
        SDBUS_CALL(message_enter_container),
        SDBUS_CALL(message_exit_container),
        SDBUS_CALL(message_read),
        SDBUS_CALL(message_read_array),
        SDBUS_CALL(message_read_strv),
        SDBUS_CALL(message_skip),
        {reinterpret_cast<void**>(const_cast<unsigned**>(&api.vtable_format)), "sd_bus_object_vtable_format"},
    };
#undef SDBUS_CALL
    for (const entry& e : table) {
        *e.slot = dlsym(lib, e.name);
        if (!*e.slot) {
            load_error = std::string(LIBRARY) + " has no " + e.name;
            return nullptr;
        }
    }
    return &api;
}

}  // namespace

bool plat_session_bus_present() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        return runtime && *runtime && socket_exists(std::string(runtime) + "/bus");
    }
    return any_part(address, ';', entry_present);
}

const plat_sdbus_api* plat_sdbus() {
    // A function-local static is initialised exactly once even when first callers race, so the
    // library is loaded once from whichever thread comes first.
    static const plat_sdbus_api* api = load();
    return api;
}

const char* plat_sdbus_error() {
    // Forces the load first, so load_error is settled before it is read.
    plat_sdbus();
    return load_error.c_str();
}
