/*
 * Turns a driver's relay attach items into three texts (COM port, USB/IP, layer 2) and hands them
 * to the serial session and the two supervisors. The driver's calls pass through driver_lock and
 * the ended flag, so once attach_host_stop sets it, later calls do nothing. COM texts go to
 * detached threads that are counted under com_state. Each thread takes com_lock and applies the
 * newest com_wanted, and the destructor waits until the count is zero. The service is reached over
 * RPC: tapmgr makes and enables adapters, and each USB/IP call opens its own connection.
 */
#include "serial/attach.h"

#include <arpa/inet.h>

#include <system_error>
#include <thread>

#include "platform/tap.h"
#include "service/rpc/rpc_client.h"

namespace {

// The address is in network order.
std::string dotted(uint32_t addr_net) {
    char buf[INET_ADDRSTRLEN];
    in_addr a{addr_net};
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// Code 2 gives 'x', 1 gives 'r', and any other value gives 'n'.
char flow_letter(uint8_t code) { return code == 2 ? 'x' : code == 1 ? 'r' : 'n'; }

enum log_level { LOG_LEVEL_INFO, LOG_LEVEL_DEBUG };

void log_text(attach_hooks* h, const char* label, const std::string& text, log_level level = LOG_LEVEL_INFO) {
    // A debug-level line falls back to log when debug is unset, and with neither set it is
    // dropped.
    auto* out = level == LOG_LEVEL_DEBUG && h->debug ? h->debug : h->log;
    if (!out) return;
    // An empty text, as the driver's end produces, is logged as "<close>".
    std::string line = std::string(label) + ": " + (text.empty() ? "<close>" : text);
    out(h->log_ctx, line.c_str());
}

// Items of one kind written with entry, joined by sep.
template <typename F>
std::string join(const std::vector<relay_item>& items, uint8_t kind, const char* sep, F entry) {
    std::string out;
    for (auto& it : items) {
        // Items of other kinds are skipped, and the separator goes only between entries. One item
        // has none, and no items give "".
        if (it.kind != kind) continue;
        if (!out.empty()) out += sep;
        out += entry(it);
    }
    return out;
}

}  // namespace

std::string com_attach_text(const std::vector<relay_item>& items) {
    return join(items, RELAY_ITEM_COM, "", [](const relay_item& it) {
        const uint8_t* s = it.settings;
        char buf[160];
        // The port is converted from network order. For example, settings {2,8,1,0,1,0,5} make
        // "c810r0T50": 'a' plus 2, the three digits, flow 'r', 0, then 5 times 10. A long name is
        // cut at the 160-byte buffer.
        std::snprintf(buf, sizeof buf, "%s:%u %c%d%d%d%c%dT%lu [%s]", dotted(it.lan_addr).c_str(), ntohs(it.port),
                      'a' + s[0], s[1], s[2], s[3], flow_letter(s[4]), s[5], static_cast<unsigned long>(s[6]) * 10,
                      it.name.c_str());
        return std::string(buf);
    });
}

std::string usbip_attach_text(const std::vector<relay_item>& items) {
    return join(items, RELAY_ITEM_USBIP, ";", [](const relay_item& it) {
        return dotted(it.lan_addr) + ":" + std::to_string(ntohs(it.port)) + " " + it.text + " [" + it.name + "]";
    });
}

std::string l2_attach_text(const std::vector<relay_item>& items) {
    return join(items, RELAY_ITEM_L2, ";", [](const relay_item& it) {
        return dotted(it.lan_addr) + ":" + std::to_string(ntohs(it.port)) + " " + std::to_string(it.number) + " [" +
               it.name + "]";
    });
}

void attach_hooks_settle(attach_hooks* h) {
    std::unique_lock<std::mutex> g(h->com_state);
    // Checked under com_state, which each thread holds while it decrements the count.
    h->com_idle.wait(g, [h] { return h->com_threads == 0; });
}

namespace {

void com_config_thread(attach_hooks* h) {
    {
        // com_lock lets the threads apply one at a time. The text is read only once a thread holds
        // it, so a thread that waited applies the newest text.
        std::lock_guard<std::mutex> serial(h->com_lock);
        std::string text;
        {
            std::lock_guard<std::mutex> g(h->com_state);
            text = h->com_wanted;
        }
        // The user is told where the port is: a folder of the user's own.
        std::string path = serial_apply(h->serial, text.c_str()) == 0 ? serial_port_path(h->serial) : "";
        if (!path.empty() && h->log) h->log(h->log_ctx, ("COM-port: applications open " + path).c_str());
    }
    const serial_env& env = h->serial->env;
    // The refresh runs after com_lock is released but before the count drops, so a settle that
    // returns has seen it finish.
    if (env.refresh) env.refresh(env.refresh_ctx);
    // Told under the lock: a waiter wakes only once this thread is done with h.
    std::lock_guard<std::mutex> g(h->com_state);
    if (--h->com_threads == 0) h->com_idle.notify_all();
}

}  // namespace

void com_config_start(attach_hooks* h, const std::string& text) {
    // Without a serial session the text is dropped and no thread starts.
    if (!h->serial) return;
    std::lock_guard<std::mutex> g(h->com_state);
    h->com_wanted = text;
    try {
        std::thread(com_config_thread, h).detach();
        // The count rises while com_state is still held, so the new thread cannot decrement it
        // first. If thread creation throws, the count and com_wanted stay as they are.
        h->com_threads++;
    } catch (const std::system_error&) {
        if (h->log) h->log(h->log_ctx, "COM-port config: no thread to apply it");
    }
}

void set_com_port_config(attach_hooks* h, const std::vector<relay_item>& items) {
    std::string text = com_attach_text(items);
    log_text(h, "COM-port config", text, LOG_LEVEL_DEBUG);
    com_config_start(h, text);
}

void usbip_config_set(attach_hooks* h, const std::string& text) {
    // Without a supervisor nothing happens, not even the refresh.
    if (!h->usbip) return;
    usbip_apply(h->usbip, text.c_str());
    // The tray's status names the USB devices: it is told after every text,
    // an unchanged or an empty one too.
    const attach_env& env = h->usbip->env;
    if (env.refresh) env.refresh(env.refresh_ctx);
}

void l2_config_set(attach_hooks* h, const std::string& text) {
    if (h->l2) l2_apply(h->l2, text.c_str());
}

void set_usbip_attach(attach_hooks* h, const std::vector<relay_item>& items) {
    std::string text = usbip_attach_text(items);
    log_text(h, "USBIP attach", text);
    usbip_config_set(h, text);
}

void set_l2_attach(attach_hooks* h, const std::vector<relay_item>& items) {
    std::string text = l2_attach_text(items);
    log_text(h, "L2 attach", text);
    l2_config_set(h, text);
}

void attach_hooks_list_complete(attach_hooks* h, const std::vector<relay_item>& items) {
    std::lock_guard<std::mutex> g(h->driver_lock);
    // After the host's end, a completed list attaches nothing. The order is USB/IP, layer 2, then
    // COM port.
    if (h->ended) return;
    set_usbip_attach(h, items);
    set_l2_attach(h, items);
    set_com_port_config(h, items);
}

void attach_hooks_driver_end(attach_hooks* h) {
    std::lock_guard<std::mutex> g(h->driver_lock);
    if (h->ended) return;
    // Empty lists make empty texts, which detach everything in the order COM port, USB/IP, layer
    // 2.
    set_com_port_config(h, {});
    set_usbip_attach(h, {});
    set_l2_attach(h, {});
}

// The configuration threads still use this record, so destruction waits for them.
attach_hooks::~attach_hooks() { attach_hooks_settle(this); }

namespace {

int32_t tapmgr(rpc_client* client, const char* command, const std::string& name) {
    rpc_call call;
    call.opnum = RPC_TAPMGR;
    call.argv = {{true, "tapmgr"}, {true, command}, {true, name}};
    rpc_reply reply{};
    // A transport error is returned as it is. Otherwise the service's reply value is returned,
    // where 0 is success.
    int32_t e = rpc_client_call(client, call, &reply);
    return e ? e : reply.value;
}

// The service's adapters carry the GUID's first 13 digits in their name
// ("fl" + digits) and zeros in the rest; empty for another name.
std::string adapter_guid_text(const char* ifname) {
    std::string d(ifname);
    // The name must be "fl" plus 13 characters. For example, "fl0123456789abc" becomes
    // "{01234567-89ab-c000-0000-000000000000}".
    if (d.size() != 15 || d.compare(0, 2, "fl") != 0) return {};
    std::string guid = "{";
    guid.append(d, 2, 8).append("-").append(d, 10, 4).append("-").append(d, 14, 1);
    guid.append("000-0000-000000000000}");
    return guid;
}

}  // namespace

std::string l2_adapter_ensure(void* ctx, const std::string& adapter_name) {
    auto* client = static_cast<rpc_client*>(ctx);
    char ifname[16];
    // An adapter that is missing is created and then looked up again. An existing one skips
    // creation but is still enabled below, and any failure gives "".
    if (!plat_tap_find_by_alias(adapter_name.c_str(), ifname)) {
        if (tapmgr(client, "create", adapter_name) != 0 || !plat_tap_find_by_alias(adapter_name.c_str(), ifname))
            return {};
    }
    if (tapmgr(client, "enable", adapter_name) != 0) return {};
    return adapter_guid_text(ifname);
}

int usbip_service_call(void* ctx, const std::vector<std::string>& words) {
    // One connection per call: several items attach on threads of their own.
    rpc_client c{*static_cast<const std::string*>(ctx)};
    rpc_call call;
    call.opnum = RPC_USBIP;
    call.argv.push_back({true, "usbip"});
    for (auto& w : words) call.argv.push_back({true, w});
    rpc_reply reply{};
    int32_t e = rpc_client_call(&c, call, &reply);
    rpc_client_close(&c);
    return e ? e : reply.value;
}

void attach_host_init(attach_host* h, const std::string& program_folder, void (*refresh)(void*), void* refresh_ctx,
                      void (*log)(void*, const char*), void* log_ctx) {
    // The pair's environment is set up first, and the adapters connection then reuses the pair's
    // socket path.
    com_pair_env(&h->serial.env, &h->pair);
    h->serial.env.refresh = refresh;
    h->serial.env.refresh_ctx = refresh_ctx;
    h->adapters.socket_path = h->pair.client.socket_path;
    // Both supervisors share the adapter lookup on h->adapters. Only USB/IP gets the refresh and
    // the service call, whose ctx points to the socket path inside h.
    for (attach_list* l : {&h->usbip, &h->l2}) {
        l->env.program_folder = program_folder;
        l->env.adapter_ensure = l2_adapter_ensure;
        l->env.adapter_ctx = &h->adapters;
        l->env.log = log;
        l->env.log_ctx = log_ctx;
    }
    h->usbip.env.refresh = refresh;
    h->usbip.env.refresh_ctx = refresh_ctx;
    h->usbip.env.usbip_call = usbip_service_call;
    h->usbip.env.usbip_ctx = &h->adapters.socket_path;
    h->hooks.serial = &h->serial;
    h->hooks.usbip = &h->usbip;
    h->hooks.l2 = &h->l2;
    h->hooks.log = log;
    h->hooks.log_ctx = log_ctx;
}

void attach_host_stop(attach_host* h) {
    // Taken under driver_lock, so a driver call in progress finishes first and every later one
    // sees ended.
    std::lock_guard<std::mutex> g(h->hooks.driver_lock);
    h->hooks.ended = true;
    attach_clear(&h->l2);
    attach_clear(&h->usbip);
    serial_manager_end(&h->serial);
}
