// Local ports, viewers, latency tests and relay-table requests of a browser
// session ('G', 'J', 'L', 'W').
#include "webconsole/wss_local.h"

#include "core/ipc.h"
#include "core/log.h"
#include "core/port.h"
#include "core/sockets.h"
#include "serverlink/payload.h"
#include "webconsole/wss_session.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

// Zero-initialized: every hook is null until a neighbour fills it in, and each caller checks its
// hook first.
wss_hook_table wss_hooks = {};

namespace {

enum : uint8_t { PORT_FLAG_OPEN = 0x01, PORT_FLAG_MARKED = 0x02 };

void put_be16(ks_writer* w, uint16_t v) {
    // High byte first: 3389 (0x0D3D) goes as 0x0D, 0x3D.
    const uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    w->bytes(b, 2);
}

// The value's bytes as held in memory, so an address already in network order keeps that order on
// the wire.
void put_raw32(ks_writer* w, uint32_t v) { w->bytes(&v, 4); }

uint32_t read_raw32(ks_reader* r) {
    uint32_t v = 0;
    // A reader that cannot give four more bytes leaves the result 0.
    if (const uint8_t* b = r->bytes(4)) memcpy(&v, b, 4);
    return v;
}

// Splits at the first sep: the text before it stays in *text, the cursor
// moves past it; false when there is none.
bool split(char** cursor, char sep, char** field) {
    // A null cursor (a message without rest) counts as a missing separator, so callers can chain
    // splits on rest unchecked.
    char* at = *cursor ? strchr(*cursor, sep) : nullptr;
    if (!at) return false;
    *at = 0;
    *field = *cursor;
    *cursor = at + 1;
    return true;
}

void send_to_relay(const char* text, size_t len) { ipc_send(IPC_ID_ZEZ, IPC_ZEZ_BROWSER_TEXT, text, len); }

// A local port for host:port from the browser-access proxy; false when
// there is none (no proxy, no answer, a host that is not an IPv4 address).
bool local_port(bool open, bool marked, const char* host, uint16_t port, wss_port_answer* out) {
    uint32_t address = 0;
    // Only dotted IPv4 text can be asked for; a name fails here before any request is written.
    if (!wss_hooks.port_request || !w32_inet_aton(host, &address)) return false;
    uint8_t req[WSS_PORT_REQUEST_SIZE];
    size_t n = wss_port_request_write({open, marked, port, address}, req);
    uint8_t answer[WSS_PORT_ANSWER_SIZE];
    // A close request gets no answer room, so the hook does not wait, and the function then
    // returns false whatever happened.
    int got = wss_hooks.port_request(req, n, open ? answer : nullptr, open ? sizeof answer : 0);
    // A port of 0 in the answer counts as no local port.
    return open && got >= 0 && wss_port_answer_read(answer, size_t(got), out) && out->port != 0;
}

// host and port: the first two fields of rest; false (no answer) for a
// missing ';' or port 0.
bool host_and_port(char** rest, char** host, char** port_text, uint16_t* port) {
    if (!split(rest, ';', host)) return false;
    *port_text = *rest;
    // Only leading digits count: "3389;x" gives 3389; 0, a negative value or one above 65535 gets
    // no answer.
    long v = strtol(*port_text, nullptr, 10);
    if (v <= 0 || v > 0xffff) return false;
    *port = uint16_t(v);
    return true;
}

void answer_port_result(wss_session* s, char letter, int result, const char* host, const char* port,
                        const std::string& text) {
    wss_send_printf(s, "%c%d;%s;%s%s%s", letter, result, host, port, text.empty() ? "" : ";", text.c_str());
}

// The parts of a 'J' request after host and port.
struct viewer_fields {
    char* service;
    char* server;
    char* path;
    char* user;
    char* password;
};

bool viewer_split(char* text, char** port_text, viewer_fields* f) {
    char* cursor = text;
    // Every field, password included, needs its closing separator: "22;ssh\tsrv\t/\tu\tpw\t"
    // splits, the same text without its last tab does not.
    return split(&cursor, ';', port_text) && split(&cursor, '\t', &f->service) &&
           split(&cursor, '\t', &f->server) && split(&cursor, '\t', &f->path) && split(&cursor, '\t', &f->user) &&
           split(&cursor, '\t', &f->password);
}

// Nanosecond ticks as tenths of a millisecond, rounded.
uint64_t tenths_ms(uint64_t ticks) {
    // Whole seconds and the remainder are scaled apart so the product stays within 64 bits;
    // 1,234,567 ns gives 1,234 µs, and (1,234 + 50) / 100 = 12 tenths.
    uint64_t us = ticks / WSS_PERF_FREQUENCY * 1000000 + ticks % WSS_PERF_FREQUENCY * 1000000 / WSS_PERF_FREQUENCY;
    return (us + 50) / 100;
}

void append_ms(std::string* out, uint64_t ticks) {
    uint64_t t = tenths_ms(ticks);
    char part[48];
    // 12 tenths is written ";1.2".
    snprintf(part, sizeof part, ";%" PRIu64 ".%u", t / 10, unsigned(t % 10));
    *out += part;
}

size_t read_status_file(const char* name, uint8_t* buf, size_t size, bool* opened) {
    std::ifstream in(status_file_path(name), std::ios::binary);
    *opened = bool(in);
    if (!in) return 0;
    in.read(reinterpret_cast<char*>(buf), std::streamsize(size));
    return size_t(in.gcount());
}

// The chain's stamps alternate between this side's counter (first, then
// every second one) and the site's, whose clock is another machine's: only
// the differences of this side's own stamps are round trips. Consecutive
// stamps would mix the two clocks into figures of no meaning.
void append_latency(std::string* out) {
    uint8_t buf[80];
    bool opened;
    // Whole stamps only: a trailing partial stamp is dropped, and at most ten fit in the buffer.
    size_t n = read_status_file("latency", buf, sizeof buf, &opened) / 8;
    // At least three stamps are needed for one round trip (stamps 0 and 2).
    if (n <= 2) return;
    ks_reader r(buf, n * 8);
    uint64_t stamps[10];
    for (size_t i = 0; i < n; i++) stamps[i] = uint64_t(r.le32()) | uint64_t(r.le32()) << 32;
    uint64_t lo = UINT64_MAX, hi = 0, sum = 0, count = 0;
    // With five stamps the round trips are stamps[2] - stamps[0] and stamps[4] - stamps[2]; count
    // is at least 1 past the check above, so the mean's division holds. A stamp earlier than its
    // partner counts as 0.
    for (size_t i = 2; i < n; i += 2) {
        uint64_t d = stamps[i] >= stamps[i - 2] ? stamps[i] - stamps[i - 2] : 0;
        lo = d < lo ? d : lo;
        hi = d > hi ? d : hi;
        sum += d;
        count++;
    }
    // Appended as minimum, mean and maximum.
    append_ms(out, lo);
    append_ms(out, sum / count);
    append_ms(out, hi);
}

void append_bandwidth(std::string* out) {
    uint8_t buf[16];
    bool opened;
    size_t n = read_status_file("bwtest", buf, sizeof buf, &opened);
    // Only a whole 16-byte file is read; a valid flag of 0 reports ";E".
    if (n == sizeof buf) {
        ks_reader r(buf, n);
        uint64_t rate = uint64_t(r.le32()) | uint64_t(r.le32()) << 32;
        uint64_t valid = uint64_t(r.le32()) | uint64_t(r.le32()) << 32;
        char part[48];
        // Bytes per second as whole kibibytes: 2,097,152 gives ";B;2048".
        if (valid) snprintf(part, sizeof part, ";B;%" PRIu64, rate / 1024);
        else snprintf(part, sizeof part, ";E");
        *out += part;
        return;
    }
    port_stat_info st;
    // A file that opened but was short adds nothing; a missing one adds ";X" only when port_stat
    // on "has_datatunnel" returns nonzero.
    if (!opened && port_stat(status_file_path("has_datatunnel"), &st) != 0) *out += ";X";
}

}  // namespace

size_t wss_port_request_write(const wss_port_request& r, uint8_t out[WSS_PORT_REQUEST_SIZE]) {
    // Flags, a zero byte, port, address and eight zeroes: 1 + 1 + 2 + 4 + 8 = 16 bytes.
    ks_writer w(out, WSS_PORT_REQUEST_SIZE);
    w.u8(uint8_t((r.open ? PORT_FLAG_OPEN : 0) | (r.marked ? PORT_FLAG_MARKED : 0)));
    w.u8(0);
    put_be16(&w, r.port);
    put_raw32(&w, r.address);
    w.zeroes(8);
    return w.len();
}

bool wss_port_request_read(const void* data, size_t len, wss_port_request* out) {
    // Only the exact size is read; the zero byte, the unused flag bits and the last eight bytes
    // are not checked.
    if (len != WSS_PORT_REQUEST_SIZE) return false;
    ks_reader r(static_cast<const uint8_t*>(data), len);
    uint8_t flags = r.u8();
    r.skip(1);
    out->open = flags & PORT_FLAG_OPEN;
    out->marked = flags & PORT_FLAG_MARKED;
    out->port = r.be16();
    out->address = read_raw32(&r);
    return !r.bad;
}

size_t wss_port_answer_write(const wss_port_answer& a, uint8_t out[WSS_PORT_ANSWER_SIZE]) {
    ks_writer w(out, WSS_PORT_ANSWER_SIZE);
    // Address, port and two zeroes fill the 8 bytes.
    put_raw32(&w, a.address);
    put_be16(&w, a.port);
    w.zeroes(2);
    return w.len();
}

bool wss_port_answer_read(const void* data, size_t len, wss_port_answer* out) {
    if (len != WSS_PORT_ANSWER_SIZE) return false;
    ks_reader r(static_cast<const uint8_t*>(data), len);
    out->address = read_raw32(&r);
    out->port = r.be16();
    return !r.bad;
}

int wss_port_request_ipc(const void* payload, size_t len, void* answer, size_t answer_size) {
    if (ipc_send(IPC_ID_ZID, IPC_ZID_PORT_REQUEST, payload, len) < 0) return -1;
    // Without answer room it returns at once, so close requests and "X" never wait.
    if (!answer) return 0;
    // Waits up to WSS_PORT_WAIT_MS for the answer type; a timeout or error is -1.
    int n = ipc_recv(IPC_ZID_PORT_ANSWER, answer, answer_size, WSS_PORT_WAIT_MS);
    return n < 0 ? -1 : n;
}

int wss_letter_port(wss_session* s, char* head, char* rest) {
    // "G" with nothing after it asks the proxy to close every local port.
    if (head[1] == 0 && (!rest || !*rest)) {
        if (wss_hooks.port_request) wss_hooks.port_request("X", 1, nullptr, 0);
        return WS_MSG_KEEP;
    }
    char *host, *port_text;
    uint16_t port;
    if (!host_and_port(&rest, &host, &port_text, &port)) return WS_MSG_KEEP;
    // Any second character other than '1', "G0" included, asks for a close, which is never
    // answered.
    bool open = head[1] == '1';
    wss_port_answer local{};
    bool got = local_port(open, false, host, port, &local);
    if (!open) return WS_MSG_KEEP;
    if (!got) {
        log_debug("Cannot get local np port");
        answer_port_result(s, 'G', 1, host, port_text, "");
        return WS_MSG_KEEP;
    }
    wss_send_printf(s, "G0;%s;%s;%s;%d", host, port_text, ip_ntoa(local.address), int(local.port));
    return WS_MSG_KEEP;
}

int wss_letter_viewer(wss_session* s, char* head, char* rest) {
    char *host, *port_text;
    viewer_fields f;
    // The host, then the port and five tab-ended fields; a malformed request gets no answer.
    if (!split(&rest, ';', &host) || !viewer_split(rest, &port_text, &f)) return WS_MSG_KEEP;
    long port = strtol(port_text, nullptr, 10);
    if (port <= 0 || port > 0xffff) return WS_MSG_KEEP;
    const char* owner_server = wss_thread_state()->owner.server;
    // A local port is offered only when the request names the owner's own server, and that name is
    // nonempty.
    bool may_use_port = f.server[0] && strcmp(f.server, owner_server) == 0;
    if (!may_use_port) log_info("Do not use proxy for %s %s %s", host, f.server, owner_server);
    wss_viewer v;
    if (!wss_hooks.viewer_find || !wss_hooks.viewer_find(f.service, may_use_port, &v)) {
        log_debug("Unsupported service: %s", f.service);
        answer_port_result(s, 'J', 0, host, port_text, "");
        return WS_MSG_KEEP;
    }
    bool open = head[1] == '1';
    std::string use_host = host, use_port = port_text;
    // Without the viewer's any-host flag, only hosts written as 127.x get a local port.
    bool wants_port = may_use_port && (strncmp(host, "127.", 4) == 0 || (v.flags & WSS_VIEWER_ANY_HOST));
    if (wants_port) {
        wss_port_answer local{};
        bool got = local_port(open, v.flags & WSS_VIEWER_MARKED_PORT, host, uint16_t(port), &local);
        if (!open) return WS_MSG_KEEP;
        // When no local port comes, the viewer is still launched with the browser's host and port.
        if (got) {
            use_host = ip_ntoa(local.address);
            use_port = std::to_string(local.port);
        } else {
            log_debug("Cannot get local np port");
        }
    }
    // r points into use_host and use_port, which live until the launch below returns.
    wss_viewer_request r{f.service, use_host.c_str(), use_port.c_str(), host,  port_text,
                         f.server,  f.path,           f.user,          f.password};
    std::string text;
    // Without a launcher the result is 0 and no text.
    int result = wss_hooks.viewer_launch ? wss_hooks.viewer_launch(v, r, &text) : 0;
    answer_port_result(s, 'J', result, host, port_text, text);
    return WS_MSG_KEEP;
}

int wss_letter_latency(wss_session* s, char* head, char*) {
    if (strcmp(head, "LT0") == 0 || strcmp(head, "LT1") == 0) {
        // "LT0" or "LT1" goes to the relay driver as "T0" or "T1".
        send_to_relay(head + 1, 2);
    } else if (strcmp(head, "LR") == 0) {
        // With the stamps removed, a results request made before new stamps arrive reports no
        // latency figures.
        port_unlink(status_file_path("latency"));
        send_to_relay("L", 1);
    } else {
        // Every other 'L' message, "L" alone included, sends the current results back.
        wss_send_test_results(s);
    }
    return WS_MSG_KEEP;
}

int wss_letter_relay(wss_session* s, char* head, char* rest) {
    // The message was split at its first ';': the relay driver gets it whole.
    if (rest) rest[-1] = ';';
    char prefix[16];
    // The session id in hex goes first: id 0x1f and "W;x" give "<1f>W;x".
    int n = snprintf(prefix, sizeof prefix, "<%x>", s->owner.id);
    std::string msg(prefix, size_t(n));
    msg += head;
    // A text too long for one IPC payload is dropped without an answer.
    if (msg.size() <= IPC_MAX_PAYLOAD) send_to_relay(msg.data(), msg.size());
    return WS_MSG_KEEP;
}

void wss_viewer_list_send(wss_session* s) {
    if (!wss_hooks.viewer_list) return;
    std::vector<std::string> lines;
    wss_hooks.viewer_list(&lines);
    for (const std::string& line : lines) wss_send_text(s, line.data(), line.size());
}

void wss_send_test_results(wss_session* s) {
    wss_state* t = wss_thread_state();
    char start[40];
    // With a session the results carry its id and key, without one only the active key; they then
    // take the same path as text posted from other threads.
    int n = s ? snprintf(start, sizeof start, "<%x>L%x", s->owner.id, s->owner.key)
              : snprintf(start, sizeof start, "L%x", t->active_key);
    std::string msg(start, size_t(n));
    append_latency(&msg);
    append_bandwidth(&msg);
    wss_ipc_message(msg.data(), msg.size());
}
