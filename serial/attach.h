// The desktop side of a relay's attach items: the relay driver hands over the
// COM-port, USB/IP and layer-2 items when its relay list is complete, and
// empty lists when it ends. The texts go to the serial session (on a thread
// of its own, one at a time) and to the two supervisors.
#pragma once
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "relay/relays.h"
#include "serial/com_pair.h"
#include "serial/session.h"
#include "serial/supervisor.h"

struct attach_hooks {
    serial_manager* serial = nullptr;
    attach_list* usbip = nullptr;
    attach_list* l2 = nullptr;
    // One log line (no line end); null: none. Lines of the debug level go to
    // debug when it is set, else to log.
    void (*log)(void* ctx, const char* line) = nullptr;
    void (*debug)(void* ctx, const char* line) = nullptr;
    void* log_ctx = nullptr;
    // The serial configuration: every text starts a thread of its own, so a
    // caller never waits for the port pair's set-up. The threads take the
    // serial lock one at a time, and each applies the newest text, so the
    // order they get the lock in cannot leave an older text applied.
    std::mutex com_lock;   // the serial lock
    std::mutex com_state;  // the three below; never held while applying
    std::condition_variable com_idle;
    std::string com_wanted;
    int com_threads = 0;
    // The driver's calls one at a time against the host's end; after the
    // end they do nothing.
    std::mutex driver_lock;
    bool ended = false;
    ~attach_hooks();  // waits for the configuration threads
};

// The texts the items make: "<text>" or "" for none.
std::string com_attach_text(const std::vector<relay_item>& items);
std::string usbip_attach_text(const std::vector<relay_item>& items);
std::string l2_attach_text(const std::vector<relay_item>& items);

// Hands a COM-port text to a configuration thread of its own and returns.
void com_config_start(attach_hooks* h, const std::string& text);
// Hand a text to the layer-2 and USB/IP supervisors; the USB/IP one then
// asks for a refresh of the tray's status (its env.refresh).
void l2_config_set(attach_hooks* h, const std::string& text);
void usbip_config_set(attach_hooks* h, const std::string& text);

// Each takes the items of its own kind from the list.
void set_com_port_config(attach_hooks* h, const std::vector<relay_item>& items);
void set_usbip_attach(attach_hooks* h, const std::vector<relay_item>& items);
void set_l2_attach(attach_hooks* h, const std::vector<relay_item>& items);

// The driver's two moments: the relay list is complete (USB/IP, layer 2, COM
// port), and the driver ends (COM port, USB/IP, layer 2, all empty).
void attach_hooks_list_complete(attach_hooks* h, const std::vector<relay_item>& items);
void attach_hooks_driver_end(attach_hooks* h);
// Waits until no serial configuration thread runs (tests, shutdown).
void attach_hooks_settle(attach_hooks* h);

// The layer-2 adapter of that name, found by its connection name or made and
// enabled through the service (procedure 0 on ctx, an rpc_client*); its GUID
// text, or empty. Fits attach_env::adapter_ensure.
std::string l2_adapter_ensure(void* ctx, const std::string& adapter_name);

// USB/IP attach or detach through the service (procedure 6 on a connection of
// its own to the socket ctx names, a std::string*). Fits attach_env::usbip_call.
int usbip_service_call(void* ctx, const std::vector<std::string>& words);

// Everything the desktop host needs behind the relay driver's attach items,
// set up for the installed program: the serial session with the service's
// port pair, the USB/IP and layer-2 supervisors with the service's adapters.
// The host calls attach_hooks_list_complete / attach_hooks_driver_end on
// `hooks`; destruction stops everything.
struct attach_host {
    com_pair_ctx pair;
    rpc_client adapters;  // a connection of its own: the pair is set up on another thread
    serial_manager serial;
    attach_list usbip{ATTACH_USBIP};
    attach_list l2{ATTACH_L2};
    attach_hooks hooks;
};
// refresh: the host's status changed (posted, never waited for); log: one
// line. Either may be null.
void attach_host_init(attach_host* h, const std::string& program_folder, void (*refresh)(void*), void* refresh_ctx,
                      void (*log)(void*, const char*), void* log_ctx);
// The host's end: the driver's later calls do nothing, the serial session
// stops (a set-up in progress starts none), and every supervised program is
// detached and ended.
void attach_host_stop(attach_host* h);
