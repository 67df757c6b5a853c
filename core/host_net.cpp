// The network-interface operations of the device record (net_ops): the
// adapter list and the address-change trigger.
#include "core/device.h"
#include "core/host.h"
#include "core/log.h"
#include "core/port.h"
#include "platform/ifaces.h"
#include "platform/random.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Hardware types as the interface list reports them; only these two kinds of link can qualify for
// the walk.
constexpr int ARP_ETHER = 1;
constexpr int ARP_PPP = 512;
constexpr int HW_ETHER_LEN = 6;

// A PPP link qualifies whatever its hardware address; an Ethernet interface qualifies only with a
// full 6-byte address.
bool qualifies(const plat_iface& i) { return i.arp_type == ARP_PPP || (i.arp_type == ARP_ETHER && i.hw_len == HW_ETHER_LEN); }

// Empty, unspecified, loopback and link-local addresses say nothing about the network.
bool usable_address(uint32_t a_net) {
    uint32_t a = ntohl(a_net);
    return a != 0 && (a >> 24) != 127 && (a >> 16) != 0xA9FE;
}

// Shared by both passes, so that a spare hardware address found in the first pass still serves PPP
// links in the second, and a stop in the first pass prevents the second.
struct walk_state {
    // Lent to PPP links, which have no address of their own: the first qualifying Ethernet
    // interface without a usable address gives its own, otherwise random bytes are drawn once.
    uint8_t spare_hw[HW_ETHER_LEN];
    bool have_spare;
    int reported;
    bool stopped;
};

// One pass over the list: with or without the interfaces that have no device.
void walk_pass(const plat_iface* list, size_t count, bool virtual_pass, walk_state* w, void* user, host_adapter_cb cb) {
    // The list can hold one entry per address, so an interface with several addresses appears
    // several times; its name is recorded so that it is handled only once per pass.
    std::vector<std::string> seen;
    for (size_t k = 0; k < count && !w->stopped; k++) {
        const plat_iface& i = list[k];
        // The first pass walks only interfaces with a device. The second walks every qualifying
        // interface, but the ones with a device found no usable address in the first pass, so they
        // report nothing new.
        if (!qualifies(i) || (!i.physical && !virtual_pass)) continue;
        bool done = false;
        for (const std::string& n : seen) done = done || n == i.name;
        if (done) continue;
        // The interface's first usable address, in the list's order.
        const plat_iface* first = nullptr;
        for (size_t j = k; j < count && !first; j++)
            if (list[j].name == i.name && usable_address(list[j].addr)) first = &list[j];
        seen.push_back(i.name);
        // An interface without a usable address is not reported, but an Ethernet one can still
        // lend its hardware address to PPP links that come later.
        if (!first) {
            if (i.arp_type == ARP_ETHER && !w->have_spare) {
                memcpy(w->spare_hw, i.hw, HW_ETHER_LEN);
                w->have_spare = true;
            }
            continue;
        }
        uint8_t hw[HW_ETHER_LEN];
        // Every PPP link in the walk receives the same spare address.
        if (i.arp_type == ARP_PPP) {
            if (!w->have_spare) {
                plat_random_bytes(w->spare_hw, sizeof w->spare_hw);
                w->have_spare = true;
            }
            memcpy(hw, w->spare_hw, sizeof hw);
        } else {
            memcpy(hw, i.hw, sizeof hw);
        }
        char addr[16], mask[16], gw[16];
        snprintf(addr, sizeof addr, "%s", ip_ntoa(first->addr));
        snprintf(mask, sizeof mask, "%s", ip_ntoa(first->mask));
        // A zero gateway is passed to the callback as an empty string.
        snprintf(gw, sizeof gw, "%s", first->gateway ? ip_ntoa(first->gateway) : "");
        // Counted before the callback, so the adapter whose callback stops the walk is included in
        // the returned number.
        w->reported++;
        if (cb(user, i.name.c_str(), addr, mask, gw, hw, i.arp_type == ARP_ETHER ? 1 : 0) != 0) w->stopped = true;
    }
}

int net_enumerate(void* user, host_adapter_cb cb) {
    std::vector<plat_iface> list;
    int rc = plat_iface_list(&list);
    // ENOMEM gets its own message; any other non-zero result is logged with its number. Both
    // return -1 without walking.
    if (rc == ENOMEM) {  // the list reports the system's number
        log_error("Error allocating memory needed to call GetAdaptersinfo");
        return -1;
    }
    if (rc != 0) {
        log_error("GetAdaptersInfo failed with error: %lu", static_cast<unsigned long>(rc));
        return -1;
    }
    return host_adapter_walk(list.data(), list.size(), user, cb);
}

// The address-change trigger: one netlink watch for the process.
int g_watch = -1;

// A second call while the watch is open returns 0 without opening another one.
int net_arm() {
    if (g_watch >= 0) return 0;
    g_watch = plat_addr_watch_open();
    if (g_watch < 0) {
        log_error("Failed to arm ip change trigger (%d)", errno);
        return -1;
    }
    return 0;
}

// Without an armed watch, polling reports 0.
int net_poll() { return g_watch >= 0 ? plat_addr_watch_poll(g_watch) : 0; }

}  // namespace

int host_adapter_walk(const plat_iface* list, size_t count, void* user, host_adapter_cb cb) {
    // Zero-initialised: no spare address, nothing reported, not stopped.
    walk_state w{};
    walk_pass(list, count, false, &w, user, cb);
    // The pass that includes interfaces without a device runs only when the first pass reported
    // nothing and the callback did not stop the walk.
    if (w.reported == 0 && !w.stopped) walk_pass(list, count, true, &w, user, cb);
    return w.reported;
}

// Fills the three net operations of the record and always returns 0.
int host_net_ops_init(device_record* record) {
    record->net.enumerate = net_enumerate;
    record->net.arm = net_arm;
    record->net.poll = net_poll;
    return 0;
}
