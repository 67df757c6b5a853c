// The browser-access proxy on the server-link thread: the module, its local
// ports and its connection slots.
#include "webconsole/access_proxy.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/addr.h"
#include "core/ipc.h"
#include "core/log.h"
#include "core/sendq.h"
#include "core/sockets.h"
#include "core/ui_addr.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "serverlink/agent.h"
#include "serverlink/conn.h"
#include "serverlink/modules.h"
#include "serverlink/session.h"
#include "serverlink/zid.h"
#include "webconsole/access_proxy_internal.h"
#include "webconsole/web.h"
#include "webconsole/webchan_io.h"

namespace {

thread_local proxy_state* t_nppx = nullptr;

constexpr const char* LOG_PREFIX = "nppx";
constexpr uint16_t SERVICE_ID = 0x9001;
constexpr uint32_t PROXY_PERMISSION = 2;  // link flag: the server carries proxy channels
constexpr int CHANNEL_FLAGS = 0x200 | 0x400;
constexpr int CHANNEL_VALUE = 20;
constexpr int LISTEN_BACKLOG = 10;
constexpr int WRITE_FAILED = 15;
constexpr int TOO_MANY = 1;
// Bytes gathered for one browser before they go out without waiting for the
// end of the link's read.
constexpr size_t GATHER_MAX = 65536;
static_assert(PROXY_SLOTS <= 32, "one bit a slot in proxy_state::gathering");

struct refusal_text {
    int code;
    const char* text;
};
const refusal_text REFUSALS[] = {
    {1, "Too many connections"}, {2, "Target address is blocked"}, {4, "Not attached"},
    {5, "Keystead Down"},        {6, "Bad request"},               {8, "Connection refused"},
    {11, "Unknown remote web proxy name"},
};

proxy_conn* conn_at(proxy_state* p, int slot) {
    return p && slot >= 0 && slot < PROXY_SLOTS ? &p->conns[slot] : nullptr;
}

}  // namespace

proxy_state* proxy_current() { return t_nppx; }

void proxy_free_port(proxy_state* p, proxy_port* port) {
    for (proxy_port** at = &p->ports; *at; at = &(*at)->next) {
        if (*at != port) continue;
        *at = port->next;
        break;
    }
    // No slot may keep pointing at a freed port.
    for (proxy_conn& c : p->conns)
        if (c.port == port) c.port = nullptr;
    ios_unregister(&port->rec);
    free(port);
}

// Every full port waits again for connections.
static void rearm_full_ports(proxy_state* p) {
    for (proxy_port* port = p->ports; port; port = port->next) {
        if (!port->full) continue;
        port->full = false;
        ios_set_type(&port->rec, IOS_READER);
    }
}

// Sends what was gathered for a browser: IOS_OK, or IOS_ERR.
static int send_gathered(proxy_conn* c) {
    size_t len = c->gathered_len;
    if (!len) return IOS_OK;
    c->gathered_len = 0;
    return ios_write_block(&c->rec, &c->gathered, len);
}

void proxy_close_slot(proxy_state* p, int slot) {
    proxy_conn* c = conn_at(p, slot);
    if (!c) return;
    // What the link delivered before the close still goes to the browser.
    send_gathered(c);
    free(c->gathered);
    c->gathered = nullptr;
    p->gathering &= ~(1u << slot);
    if (c->state == PROXY_CONN_FREE) return;
    log_debug("nppx.%d: ui_close %d %d", slot, c->state, int(c->rec.socket));
    log_debug("Proxy[%s]: Close", c->client[0] ? c->client : "?");
    c->port = nullptr;
    p->totals.sent.packets += c->sent.packets;
    p->totals.sent.bytes += c->sent.bytes;
    p->totals.received.packets += c->received.packets;
    p->totals.received.bytes += c->received.bytes;
    ios_unregister(&c->rec);
    c->state = PROXY_CONN_FREE;
    c->rec.flags &= ~uint32_t(IOS_PAUSED);
    c->sent = c->received = {};
    c->client[0] = 0;
    c->next_free = p->free;
    p->free = c;
    rearm_full_ports(p);
}

void proxy_end_channel(proxy_state* p, proxy_conn* c) {
    ks_msgbuf b;
    ks_zid_send_channel_data(p->module, c->index, b.payload(), 0);
    proxy_close_slot(p, c->index);
}

namespace {

// A browser's bytes go to its channel, one receive a readiness (the loop
// comes back while more is waiting); the end of its stream or an error ends
// the channel.
void forward_input(proxy_state* p, proxy_conn* c) {
    if (c->state != PROXY_CONN_OPEN) return;
    ks_msgbuf b;
    uint8_t* data = b.payload();
    int n = w32_recv(c->rec.socket, data, WEBCHAN_READ_MAX, 0);
    if (log_debug_level > 2) log_debug("%s.%d: input ready sock=%d len=%d", LOG_PREFIX, c->index, int(c->rec.socket), n);
    if (n < 0 && ios_would_block()) return;
    if (n > 0) {
        c->sent.packets++;
        c->sent.bytes += uint64_t(n);
        c->idle = 0;
    }
    if (ks_zid_send_channel_data(p->module, c->index, data, n > 0 ? n : 0)) {
        log_error("nppx deliver output failed");
        proxy_close_slot(p, c->index);
        return;
    }
    if (n <= 0) proxy_close_slot(p, c->index);
}

// The browser's send backlog becomes the channel's flow control.
void nppx_conn_control(ios_sock* rec, int what) {
    auto* c = reinterpret_cast<proxy_conn*>(rec);
    if (t_nppx) webchan_backlog(t_nppx->module, c->index, what);
}

// A free slot for an accepted socket, or null: then the port is full, and
// leaves the wait set until a slot frees (the connection stays queued).
proxy_conn* take_slot(proxy_state* p, proxy_port* port) {
    if (p->free) return p->free;
    port->full = true;
    p->refused++;
    ios_set_type(&port->rec, IOS_PARKED);
    return nullptr;
}

void accept_connection(proxy_state* p, proxy_port* port) {
    ios_sock* rec = &port->rec;
    proxy_conn* c = take_slot(p, port);
    if (!c) return;
    sockaddr_in from = {};
    int len = sizeof from;
    plat_socket_t s = w32_accept(rec->socket, reinterpret_cast<sockaddr*>(&from), &len);
    if (s == PLAT_INVALID_SOCKET) {
        if (!ios_would_block()) log_error("%s: NP accept failed, err=%d", port->label, plat_last_error());
        return;
    }
    log_debug("%s: NP accept => %d", port->label, int(s));
    // The ports serve the user's own programs, as the console does.
    if (!web_peer_allowed(s, port->label)) {
        w32_closesocket(s);
        return;
    }
    socket_set_mode(s, 1, 4096);
    socket_set_mode(s, 2, 2);
    uint8_t client[UI_ADDR_MAX];
    ui_addr_encode(client, reinterpret_cast<sockaddr*>(&from));
    p->counter = p->counter == UINT32_MAX ? 1 : p->counter + 1;
    c->number = p->counter;
    c->start_ms = plat_tick_ms();
    if (ks_zid_open_channel(p->module, c->index, port->target, client, CHANNEL_FLAGS, CHANNEL_VALUE, 0)) {
        w32_closesocket(s);
        return;
    }
    p->free = c->next_free;
    c->idle = 0;
    c->port = port;
    c->state = PROXY_CONN_WAITING;
    snprintf(c->client, sizeof c->client, "%s", ui_addr_text(client));
    p->opened++;
    log_info("WebProxy: NP %s -> %s", c->client, port->label);
    ios_register(&c->rec, s, IOS_PARKED);
}

// Both kinds of record: a slot's socket has input, a local port a
// connection to accept.
int nppx_socket_event(ios_sock* rec, int) {
    proxy_state* p = t_nppx;
    if (!p) return 0;
    auto* c = reinterpret_cast<proxy_conn*>(rec);
    if (c >= p->conns && c < p->conns + PROXY_SLOTS)
        forward_input(p, c);
    else
        accept_connection(p, reinterpret_cast<proxy_port*>(rec));
    return 0;
}

// A listening socket on 127.0.0.1 at a random port; PLAT_INVALID_SOCKET
// after logging why not.
plat_socket_t listen_local(sockaddr_in* bound) {
    plat_socket_t s = w32_socket(AF_INET, SOCK_STREAM, 0);
    if (s == PLAT_INVALID_SOCKET) {
        log_error("Web Proxy: Failed to create server socket (%d)", plat_last_error());
        return s;
    }
    bound->sin_family = AF_INET;
    bound->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof *bound;
    const char* fail = nullptr;
    if (w32_bind(s, reinterpret_cast<sockaddr*>(bound), sizeof *bound))
        fail = "NP Proxy: Failed to get random np proxy port (%d)";
    else if (ios_listen(s, LISTEN_BACKLOG) || w32_getsockname(s, reinterpret_cast<sockaddr*>(bound), &len))
        fail = "NP Proxy: Cannot listen on web proxy socket (%d)";
    if (!fail) return s;
    log_error(fail, plat_last_error());
    w32_closesocket(s);
    return PLAT_INVALID_SOCKET;
}

// Opens a local port for the target; the answer's local address and port
// (zero when none).
void open_port(proxy_state* p, const proxy_request& r, uint8_t answer[PROXY_ANSWER_SIZE]) {
    sockaddr_in target = {};
    target.sin_family = AF_INET;
    target.sin_port = r.port;
    target.sin_addr.s_addr = r.address;
    uint8_t enc[UI_ADDR_MAX];
    size_t enc_len = ui_addr_encode(enc, reinterpret_cast<sockaddr*>(&target));
    sockaddr_in bound = {};
    plat_socket_t s = enc_len <= sizeof(proxy_port{}.target) ? listen_local(&bound) : PLAT_INVALID_SOCKET;
    if (s == PLAT_INVALID_SOCKET) return;
    auto* port = static_cast<proxy_port*>(calloc(1, sizeof(proxy_port)));
    if (!port) {
        w32_closesocket(s);
        return;
    }
    log_debug("nppx_alloc_np_port(%s) => %d", addr_text(reinterpret_cast<sockaddr*>(&target)), int(ntohs(bound.sin_port)));
    memcpy(port->target, enc, enc_len);
    port->target_address = r.address;
    port->target_port = r.port;
    port->local_address = bound.sin_addr.s_addr;
    port->local_port = bound.sin_port;
    port->marked = (r.flags & PROXY_MARKED) != 0;
    snprintf(port->label, sizeof port->label, "%s", addr_text(reinterpret_cast<sockaddr*>(&bound)));
    ios_init(&port->rec, nppx_socket_event, nullptr, nullptr);
    port->next = p->ports;
    p->ports = port;
    ios_register(&port->rec, s, IOS_READER);
    memcpy(answer, &port->local_address, 4);
    memcpy(answer + 4, &port->local_port, 2);
}

void close_port(proxy_state* p, const proxy_request& r) {
    proxy_port* port = p->ports;
    while (port && !(port->target_address == r.address && port->target_port == r.port)) port = port->next;
    sockaddr_in t = {};
    t.sin_family = AF_INET;
    t.sin_port = r.port;
    t.sin_addr.s_addr = r.address;
    log_debug("nppx: %s port %s", port ? "closed" : "closing unknown", addr_text(reinterpret_cast<sockaddr*>(&t)));
    if (port) proxy_free_port(p, port);
}

}  // namespace

// Served only once the server accepted the module; before, every request is
// answered with zeros.
bool proxy_serve_request(const uint8_t* data, size_t len, uint8_t answer[PROXY_ANSWER_SIZE]) {
    proxy_state* p = t_nppx;
    memset(answer, 0, PROXY_ANSWER_SIZE);
    proxy_request r = {};
    int kind = access_proxy_parse(data, len, &r);
    if (!p || p->state != PROXY_ACCEPTED) return true;
    switch (kind) {
    case PROXY_REQ_CLOSE_ALL: nppx_teardown(-1); return false;
    case PROXY_REQ_CLOSE: close_port(p, r); return false;
    case PROXY_REQ_OPEN: open_port(p, r, answer); return true;
    default: return false;
    }
}

void nppx_alloc_np_port(const void* data, size_t len) {
    uint8_t answer[PROXY_ANSWER_SIZE];
    if (proxy_serve_request(static_cast<const uint8_t*>(data), len, answer))
        ipc_send(0, PROXY_IPC_ANSWER, answer, sizeof answer);
}

namespace {

const char* refusal(int code, char* buf, size_t size) {
    for (const refusal_text& r : REFUSALS)
        if (r.code == code) {
            snprintf(buf, size, "Remote connect failed: %s", r.text);
            return buf;
        }
    snprintf(buf, size, "Remote connect failed: err = %d", code);
    return buf;
}

int nppx_ack(ks_zid_module*, int slot, int code, ks_zid_module*) {
    proxy_state* p = t_nppx;
    if (!p) return KS_REFUSED;
    proxy_conn* c = conn_at(p, slot);
    log_debug("nppx ack(%d): %s: code=%d", slot, c && c->client[0] ? c->client : "?", code);
    if (slot == -1) {
        p->state = code == 0 ? PROXY_ACCEPTED : PROXY_REFUSED;
        return 0;
    }
    if (slot < 0) return 0;
    if (!c) return KS_REFUSED;
    if (c->state != PROXY_CONN_WAITING) {
        log_error("bad ui state: %d", c->state);
        return KS_REFUSED;
    }
    if (code == 0) {
        c->state = PROXY_CONN_OPEN;
        ios_set_type(&c->rec, IOS_STREAM);
        return 0;
    }
    log_error("%s", refusal(code, p->last_error, sizeof p->last_error));
    p->failures++;
    if (code != TOO_MANY && c->port) proxy_free_port(p, c->port);
    proxy_close_slot(p, slot);
    return 0;
}

int nppx_ui_control(ks_zid_module*, int slot, int value, ks_zid_module*) {
    proxy_conn* c = conn_at(t_nppx, slot);
    if (!c) return KS_REFUSED;
    if (c->state != PROXY_CONN_OPEN) return 0;
    log_debug("nppx.%d: ui_control %d", slot, value);
    return webchan_flow(&c->rec, value);
}

int nppx_send_input(ks_zid_module*, int slot, const uint8_t* data, size_t len) {
    proxy_conn* c = conn_at(t_nppx, slot);
    if (!c) return KS_REFUSED;
    if (log_debug_level > 2) log_debug("send_input(%d,%d)", slot, int(len));
    // A free slot has no socket: the write to it fails.
    if (c->state == PROXY_CONN_FREE) return WRITE_FAILED;
    c->idle = 0;
    c->received.packets++;
    c->received.bytes += len;
    // Only open slots are flushed at the end of a read: a slot still waiting
    // for its acknowledgement is written at once.
    if (c->state != PROXY_CONN_OPEN) return ios_write(&c->rec, data, len) == IOS_OK ? 0 : WRITE_FAILED;
    // Gathered until the link's read is handled, so that the records of one
    // read reach the browser in one send (one wake-up of its reader).
    if (c->gathered_len + len > GATHER_MAX && send_gathered(c) != IOS_OK) return WRITE_FAILED;
    if (len > GATHER_MAX || (!c->gathered && !(c->gathered = ios_block_new(GATHER_MAX))))
        return ios_write(&c->rec, data, len) == IOS_OK ? 0 : WRITE_FAILED;
    memcpy(c->gathered->data + c->gathered_len, data, len);
    c->gathered_len += len;
    t_nppx->gathering |= 1u << slot;
    return 0;
}

// The end of a read of the link: every browser gets what it brought. A
// browser that cannot take it ends its channel.
void flush_gathered() {
    proxy_state* p = t_nppx;
    if (!p) return;
    while (uint32_t bits = p->gathering) {
        int slot = std::countr_zero(bits);
        p->gathering &= ~(1u << slot);
        proxy_conn& c = p->conns[slot];
        if (c.state != PROXY_CONN_OPEN || send_gathered(&c) == IOS_OK) continue;
        proxy_end_channel(p, &c);
    }
}

void nppx_ui_close(ks_zid_module*, int slot) { proxy_close_slot(t_nppx, slot); }

int nppx_ui_init(ks_zid_module*, uint8_t* count) {
    *count = PROXY_SLOTS;
    return 0;
}

// Ends every connection's channel (the link's close comes back through
// nppx_ui_close).
void nppx_ui_terminate(ks_zid_module*) {
    proxy_state* p = t_nppx;
    if (!p) return;
    log_debug("nppx_ui_terminate %d", PROXY_SLOTS);
    for (proxy_conn& c : p->conns)
        if (c.state != PROXY_CONN_FREE) proxy_end_channel(p, &c);
}

// The proxy offers the server no service, and the server opens no channel
// towards it.
int nppx_query_service(ks_zid_module*, int, const char**, int) { return KS_REFUSED; }
int nppx_refuse_open(ks_zid_module*, const char*, int*, int*, int*) { return KS_REFUSED; }

const uint32_t NO_TYPES[] = {255};

const ks_channel_provider PROVIDER = {
    NO_TYPES,         nppx_ui_init, nppx_ui_terminate, nullptr,         nullptr,           nppx_query_service,
    nppx_refuse_open, nppx_ack,     nppx_ui_control,   nppx_send_input, nullptr,           nppx_ui_close,
};

int nppx_get_name(ks_zid_module*, char* out) {
    snprintf(out, 256, "NP Proxy");
    return 0;
}

// The module carries the device's name, as the device agent does.
int nppx_device_name(ks_zid_module* m, char* out) { return ks_device_agent_ops.name(m, out); }
int nppx_refuse_read(ks_zid_module*, const char*, int) { return KS_REFUSED; }
int nppx_refuse_write(ks_zid_module*, const char*, const uint8_t*, long) { return KS_REFUSED; }
int nppx_refuse_action(ks_zid_module*, const char*, size_t, int) { return KS_REFUSED; }
int nppx_after_action(ks_zid_module*) { return 0; }
// The server's value notice asks without a place for the answer.
int nppx_value(ks_zid_module*, uint16_t* out) {
    if (out) *out = 0;
    return 0;
}

constexpr char FIRMWARE_ID[] = "qapg:w2164_26094";

// The proxy's one UI entry: its firmware identity.
int nppx_firmware_id(ks_zid_module*, int index, char* out, size_t* size) {
    if (index != 0 || *size < sizeof FIRMWARE_ID) return KS_REFUSED;
    memcpy(out, FIRMWARE_ID, sizeof FIRMWARE_ID);
    *size = sizeof FIRMWARE_ID - 1;
    return 0;
}

// Slots 9 and 14 make the module take command blocks and heartbeats: without
// them its status never reaches the server.
const ks_agent_ops AGENT = {
    nullptr,           nppx_device_name, nullptr,          nppx_get_name,    nullptr,
    nullptr,           nullptr,          nullptr,          nullptr,          "1",
    nppx_refuse_read,  nppx_refuse_write, nppx_refuse_action, nppx_after_action, "1",
    nullptr,           nppx_status_text, nppx_firmware_id, nppx_value,       nullptr,
    nullptr,
};

}  // namespace

void nppx_teardown(int mode) {
    proxy_state* p = t_nppx;
    if (!p) return;
    while (p->ports) proxy_free_port(p, p->ports);
    if (mode < 0) return;
    if (mode == 0) {
        nppx_ui_terminate(p->module);
        ks_zid_module_close(p->module, 4, 0);
    }
    // Whatever the mode, no socket outlives the proxy that owns its record.
    for (proxy_conn& c : p->conns) proxy_close_slot(p, c.index);
    ipc_set_handler(PROXY_IPC_STATUS, nullptr);
    ipc_set_handler(PROXY_IPC_REQUEST, nullptr);
    ks_zid_set_burst_end(nullptr);
    free(p->name_copy);
    free(p);
    t_nppx = nullptr;
}

void nppx_start() {
    if (t_nppx) return;
    if (!(ks_link()->link_flags & PROXY_PERMISSION)) {
        log_at_level(4, "Keystead has no WebProxy support.");
        return;
    }
    log_at_level(6, "Starting NP Proxy");
    auto* p = static_cast<proxy_state*>(calloc(1, sizeof(proxy_state)));
    if (!p) return;
    for (int i = PROXY_SLOTS - 1; i >= 0; i--) {
        proxy_conn& c = p->conns[i];
        c.index = i;
        ios_init(&c.rec, nppx_socket_event, nppx_conn_control, nppx_conn_tick);
        c.rec.socket = PLAT_INVALID_SOCKET;
        c.next_free = p->free;
        p->free = &c;
    }
    p->start_ms = plat_tick_ms();
    t_nppx = p;
    const char* name = addr_expand_name("#NP", &p->name_copy);
    ks_conn* conn = ks_zid_modules()[0].conn;
    p->module = name ? ks_zid_register_module(SERVICE_ID, 0, name, &AGENT, &PROVIDER, conn, p) : nullptr;
    if (!p->module) {
        log_error("Cannot attach nppx %s", name ? name : "#NP");
        nppx_teardown(1);
        return;
    }
    log_debug("Attached Web Proxy %s", name);
    uint8_t count = 0;
    nppx_ui_init(p->module, &count);
    p->module->channel_count = count;
    ks_zid_set_loop_timeout(0);
    p->state = PROXY_ATTACHED;
    ipc_set_handler(PROXY_IPC_STATUS, nppx_get_status);
    ipc_set_handler(PROXY_IPC_REQUEST, nppx_alloc_np_port);
    ks_zid_set_burst_end(flush_gathered);
}

void nppx_release() { nppx_teardown(1); }

void KsWebProxyDeinitialize() {
    log_debug("KsWebProxyDeinitialize");
    nppx_teardown(0);
}

int access_proxy_state() { return t_nppx ? t_nppx->state : 0; }
