// The relay driver's state (`zez_state`): one record per driver thread,
// passed to every relay function, holding the relays, the 256 TCP channels and
// 256 UDP slots of the datapath, the ping routes and the other-clients table.
//
// The stack glue is reached through a table of operations chosen when the
// record is made (the real glue by default; unit tests give a fake one), and
// frames leave through the record's sender (relay/frame.h).
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "core/ioloop.h"
#include "platform/net.h"
#include "relay/frame.h"
#include "relay/probe.h"
#include "relay/tunnel.h"
#include "relay/relays.h"
#include "relay/stack/stack.h"
#include "serverlink/activation.h"

// Driver states (0-2 belong to the server-link thread's side of an activation).
enum : int { ZEZ_NO_LINK = 0, ZEZ_IDLE = 1, ZEZ_ACTIVATING = 2, ZEZ_UP = 3, ZEZ_CONNECTED = 4, ZEZ_LIVE = 5 };

// Why the driver ends.
enum : int {
    ZEZ_END_NONE = 0,
    ZEZ_END_RELAY_LIST = 1,
    ZEZ_END_LISTENER = 2,
    ZEZ_END_DISCONNECT = 3,
    ZEZ_END_SITE_NOTICE = 4,
    ZEZ_END_UDP_OPEN = 5,
};

// The stack glue as the datapath uses it.
struct relay_stack_ops {
    void (*syn_verdict)(uint32_t id, int verdict);
    int (*syn_dequeue)(syn_info* out);
    int (*send_ip)(const stack_piece* pieces, int count);
    int (*dequeue_datagram)(void* buf, size_t cap, stack_addr* src, stack_addr* dst);
    int (*listen)(const stack_addr& src, const stack_addr& guest);
    int (*is_alias)(uint32_t addr);
    void (*add_alias)(uint32_t addr);
    void (*del_alias)(uint32_t addr);
    void (*set_consumer)(int kind, stack_handle event);
    void (*register_range)(int kind, uint32_t first, uint32_t last, uint16_t low, uint16_t high);
    void (*set_redirect)(const stack_addr* target);
};
extern const relay_stack_ops relay_stack_glue;

constexpr int ZEZ_SLOTS = 256;
constexpr uint16_t ZEZ_FIRST_GENERATION = 0x100;

// A released slot's next id: the generation (high byte) grows and returns to
// 1 before it would reach 0x80.
inline uint16_t zez_next_id(uint16_t id) {
    unsigned gen = (id >> 8) + 1;
    return uint16_t((gen >= 0x80 ? 1 : gen) << 8 | (id & 0xff));
}

// Channel states.
enum : uint8_t { CH_FREE = 0, CH_OPENING = 2, CH_OPEN = 3, CH_BOUND = 4, CH_CONNECTING = 5, CH_SERVER = 6 };

struct zez_state;

struct zez_channel {
    ios_sock ios{};  // first: the event loop's callbacks get this record
    zez_state* drv = nullptr;
    uint16_t id = 0;
    uint8_t state = CH_FREE;
    bool swept = false;
    relay_record* relay = nullptr;
    uint32_t syn_id = 0;  // 0: none
    uint32_t hash = 0;
    stack_addr src{}, dst{};
    uint8_t request_id[4] = {};
    std::string queued;  // site data that came before the socket was bound
    struct codesys_state* codesys = nullptr;  // CODESYS relays: the adapter (relay/adapters.h)
};

struct udp_slot {
    uint16_t id = 0;
    bool used = false;
    uint32_t local_addr = 0;  // the PC's destination, network order
    uint16_t local_port = 0;
    stack_addr first_src{};
    uint32_t site_addr = 0;  // the destination in the site's space
    uint32_t last_use = 0;   // driver seconds
    relay_record* relay = nullptr;
};

// The desktop host behind the relays' attach items (COM port, USB/IP, layer
// 2): handed the items when the relay list is complete and told when the
// driver ends, both on the driver thread. Empty hooks are skipped.
struct zez_attach_hooks {
    void (*list_complete)(void* ctx, const std::vector<relay_item>& items) = nullptr;
    void (*driver_end)(void* ctx) = nullptr;
    void* ctx = nullptr;
};

// The browser-facing side of the driver that the datapath and dispatcher
// report to; empty hooks are skipped.
struct zez_hooks {
    void (*report)(zez_state* z, int code, const char* text1, const char* text2);
    void (*session_event)(zez_state* z, int code, const char* text);
    void (*list_complete)(zez_state* z);
    void (*status_notice)(zez_state* z, const char* text);
    // The relays are live: the link's next heartbeat tells the server.
    void (*relays_live)(zez_state* z);
    // ... and they are gone: told before the driver's teardown, which may
    // wait on the service and on programs still reading.
    void (*relays_gone)(zez_state* z);
    // The device's web page on port 80 or 443 at lan (network order).
    void (*device_page)(zez_state* z, int port, uint32_t lan);
    zez_attach_hooks attach;
};

constexpr int ZEZ_OTHER_CLIENTS = 30;
struct other_client {
    bool used = false;
    std::string user, host;
};

// What the activation gave the driver for its session request.
using zez_activation = ks_activation;

struct zez_state {
    int state = ZEZ_UP;
    int terminate_reason = ZEZ_END_NONE;
    int lost_reason = 0;
    uint32_t seconds = 0;
    uint32_t last_frame = 0;
    uint32_t silence_seconds = 60;  // no frame for longer ends the driver
    zez_sender tx;
    zez_hooks hooks{};
    const relay_stack_ops* stack = &relay_stack_glue;
    std::string status_dir;  // where "sagdisc.code" goes

    relay_set relays;
    plat_socket_t listener = PLAT_INVALID_SOCKET;  // the TCP redirect listener
    uint16_t listener_port = 0;                     // network order
    stack_handle syn_event = STACK_NO_HANDLE;       // consumer events of the glue's queues
    stack_handle udp_event = STACK_NO_HANDLE;
    uint32_t gateway = 0;    // network order
    uint32_t host_addr = 0;  // the PC's address in the virtual LAN
    std::string host_name;   // this computer's name for the relay texts ("" unknown)
    std::vector<uint32_t> server_aliases;

    zez_channel channels[ZEZ_SLOTS];
    std::deque<int> free_slots;  // released slots at the tail, new channels from the head

    udp_slot udp[ZEZ_SLOTS];
    std::vector<int> udp_used;  // newest first
    int udp_never_used = 0;
    std::vector<uint8_t> reassembly;
    size_t reassembly_offset = 0;

    // Ping routes: which PC source asked the site, keyed by the address the
    // request was sent to and its ICMP id.
    struct ping_route {
        uint32_t site_addr;
        uint16_t icmp_id;
        uint32_t lan_addr;
        uint32_t lan_src;
    };
    std::vector<ping_route> ping_routes;
    bool icmp_on = false;
    struct icmp_listener {
        ios_sock ios;  // first: the stack's ping mailbox
        zez_state* drv;
    } icmp{};

    other_client clients[ZEZ_OTHER_CLIENTS];
    int clients_changed = 0;
    int clients_seen = 0;  // clients_changed when the browser last read the status

    // The driver loop (relay/driver.h).
    uint64_t (*clock_ms)() = nullptr;  // null: the platform's monotonic clock
    uint64_t next_tick_ms = 0;
    bool report_owed = true;  // the activation's result still goes to the browser
    bool stopping = false;    // the stop event was set
    bool event_failed = false;  // a consumer (SYNs, datagrams, the listener) failed: the loop ends
    bool icmp_enabled = true;  // tests without a stack leave the ping mailbox alone
    std::string last_notice;
    void* link = nullptr;     // the server connection's adapter state
    zez_activation activation;
    struct event_record {
        ios_sock ios;  // first: a mailbox record waiting on its event
        zez_state* z;
    } syn_rec{}, udp_rec{}, stop_rec{}, listen_rec{};

    probe_state probe;                   // latency and bandwidth (relay/probe.h)
    tunnel_state tunnel;                 // the data tunnel (relay/tunnel.h)

    zez_state();
    ~zez_state();
    zez_state(const zez_state&) = delete;
    zez_state& operator=(const zez_state&) = delete;
};
