// The desktop's session bus through libsystemd's sd-bus, loaded only when a
// session bus is there to talk to: a tray without a desktop starts without
// the library and the seven it pulls in (about 70 page faults and 0.8 ms of
// CPU at every start).
#pragma once

#include <systemd/sd-bus.h>

// The sd-bus calls the tray makes, under their own names without "sd_bus_".
struct plat_sdbus_api {
    decltype(&::sd_bus_open_user) open_user;
    decltype(&::sd_bus_open_system) open_system;
    decltype(&::sd_bus_call_method) call_method;
    decltype(&::sd_bus_error_free) error_free;
    decltype(&::sd_bus_request_name) request_name;
    decltype(&::sd_bus_release_name) release_name;
    decltype(&::sd_bus_add_object_vtable) add_object_vtable;
    decltype(&::sd_bus_add_match) add_match;
    decltype(&::sd_bus_slot_unref) slot_unref;
    decltype(&::sd_bus_flush) flush;
    decltype(&::sd_bus_flush_close_unref) flush_close_unref;
    decltype(&::sd_bus_get_fd) get_fd;
    decltype(&::sd_bus_process) process;
    decltype(&::sd_bus_is_open) is_open;
    decltype(&::sd_bus_send) send;
    decltype(&::sd_bus_emit_signal) emit_signal;
    decltype(&::sd_bus_call_method_async) call_method_async;
    decltype(&::sd_bus_reply_method_return) reply_method_return;
    decltype(&::sd_bus_error_setf) error_setf;
    decltype(&::sd_bus_message_new_method_return) message_new_method_return;
    decltype(&::sd_bus_message_new_signal) message_new_signal;
    decltype(&::sd_bus_message_unref) message_unref;
    decltype(&::sd_bus_message_get_error) message_get_error;
    decltype(&::sd_bus_message_append) message_append;
    decltype(&::sd_bus_message_append_array) message_append_array;
    decltype(&::sd_bus_message_open_container) message_open_container;
    decltype(&::sd_bus_message_close_container) message_close_container;
    decltype(&::sd_bus_message_enter_container) message_enter_container;
    decltype(&::sd_bus_message_exit_container) message_exit_container;
    decltype(&::sd_bus_message_read) message_read;
    decltype(&::sd_bus_message_read_array) message_read_array;
    decltype(&::sd_bus_message_read_strv) message_read_strv;
    decltype(&::sd_bus_message_skip) message_skip;
    const unsigned* vtable_format;  // sd_bus_object_vtable_format
};

// Whether the user's session bus may be there: an address in
// DBUS_SESSION_BUS_ADDRESS whose unix:path= socket exists or that is of
// another kind, or without that variable $XDG_RUNTIME_DIR/bus.
bool plat_session_bus_present();

// The loaded library's calls; nullptr when it cannot be loaded. Loaded at the
// first call, from any thread.
const plat_sdbus_api* plat_sdbus();
// Why it could not be loaded ("" when it was).
const char* plat_sdbus_error();
