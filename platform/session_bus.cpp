#include "platform/session_bus.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char LIBRARY[] = "libsystemd.so.0";

// One value of a D-Bus address: %XX escapes undone.
std::string unescape(const std::string& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); i++) {
        if (v[i] == '%' && i + 2 < v.size()) {
            out += char(std::strtol(v.substr(i + 1, 2).c_str(), nullptr, 16));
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

// One ';'-separated entry: "transport:key=value,key=value".
bool entry_present(const std::string& entry) {
    if (entry.rfind("unix:", 0) != 0) return !entry.empty();
    std::string keys = entry.substr(5);
    for (size_t at = 0; at <= keys.size();) {
        size_t end = keys.find(',', at);
        if (end == std::string::npos) end = keys.size();
        std::string kv = keys.substr(at, end - at);
        if (kv.rfind("path=", 0) == 0) return socket_exists(unescape(kv.substr(5)));
        at = end + 1;
    }
    return true;  // abstract, runtime or dir: nothing to look at
}

// Why the library could not be loaded, set once by load().
std::string load_error;

bool resolve(void* lib, void** slot, const char* name) {
    *slot = dlsym(lib, name);
    if (!*slot) load_error = std::string(LIBRARY) + " has no " + name;
    return *slot != nullptr;
}

const plat_sdbus_api* load() {
    void* lib = dlopen(LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* e = dlerror();
        load_error = e ? e : LIBRARY;
        return nullptr;
    }
    static plat_sdbus_api api;
    struct entry {
        void** slot;
        const char* name;
    };
    const entry table[] = {
        {reinterpret_cast<void**>(&api.open_user), "sd_bus_open_user"},
        {reinterpret_cast<void**>(&api.request_name), "sd_bus_request_name"},
        {reinterpret_cast<void**>(&api.release_name), "sd_bus_release_name"},
        {reinterpret_cast<void**>(&api.add_object_vtable), "sd_bus_add_object_vtable"},
        {reinterpret_cast<void**>(&api.add_match), "sd_bus_add_match"},
        {reinterpret_cast<void**>(&api.slot_unref), "sd_bus_slot_unref"},
        {reinterpret_cast<void**>(&api.flush), "sd_bus_flush"},
        {reinterpret_cast<void**>(&api.flush_close_unref), "sd_bus_flush_close_unref"},
        {reinterpret_cast<void**>(&api.get_fd), "sd_bus_get_fd"},
        {reinterpret_cast<void**>(&api.process), "sd_bus_process"},
        {reinterpret_cast<void**>(&api.send), "sd_bus_send"},
        {reinterpret_cast<void**>(&api.emit_signal), "sd_bus_emit_signal"},
        {reinterpret_cast<void**>(&api.call_method_async), "sd_bus_call_method_async"},
        {reinterpret_cast<void**>(&api.reply_method_return), "sd_bus_reply_method_return"},
        {reinterpret_cast<void**>(&api.error_setf), "sd_bus_error_setf"},
        {reinterpret_cast<void**>(&api.message_new_method_return), "sd_bus_message_new_method_return"},
        {reinterpret_cast<void**>(&api.message_new_signal), "sd_bus_message_new_signal"},
        {reinterpret_cast<void**>(&api.message_unref), "sd_bus_message_unref"},
        {reinterpret_cast<void**>(&api.message_get_error), "sd_bus_message_get_error"},
        {reinterpret_cast<void**>(&api.message_append), "sd_bus_message_append"},
        {reinterpret_cast<void**>(&api.message_append_array), "sd_bus_message_append_array"},
        {reinterpret_cast<void**>(&api.message_open_container), "sd_bus_message_open_container"},
        {reinterpret_cast<void**>(&api.message_close_container), "sd_bus_message_close_container"},
        {reinterpret_cast<void**>(&api.message_enter_container), "sd_bus_message_enter_container"},
        {reinterpret_cast<void**>(&api.message_exit_container), "sd_bus_message_exit_container"},
        {reinterpret_cast<void**>(&api.message_read), "sd_bus_message_read"},
        {reinterpret_cast<void**>(&api.message_read_array), "sd_bus_message_read_array"},
        {reinterpret_cast<void**>(&api.message_read_strv), "sd_bus_message_read_strv"},
        {reinterpret_cast<void**>(&api.message_skip), "sd_bus_message_skip"},
        {reinterpret_cast<void**>(const_cast<unsigned**>(&api.vtable_format)), "sd_bus_object_vtable_format"},
    };
    for (const entry& e : table)
        if (!resolve(lib, e.slot, e.name)) return nullptr;
    return &api;
}

}  // namespace

bool plat_session_bus_present() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        return runtime && *runtime && socket_exists(std::string(runtime) + "/bus");
    }
    std::string all = address;
    for (size_t at = 0; at <= all.size();) {
        size_t end = all.find(';', at);
        if (end == std::string::npos) end = all.size();
        if (entry_present(all.substr(at, end - at))) return true;
        at = end + 1;
    }
    return false;
}

const plat_sdbus_api* plat_sdbus() {
    static const plat_sdbus_api* api = load();
    return api;
}

const char* plat_sdbus_error() {
    plat_sdbus();
    return load_error.c_str();
}
