// The proxy's status request (IPC type 4): a listing of its connections, or
// an action on one of them.
#include <cstdio>
#include <cstring>

#include "core/ipc.h"
#include "core/log.h"
#include "platform/clock.h"
#include "webconsole/access_proxy_internal.h"

namespace {

constexpr char END_CONNECTION = 'C';
// The digit count is capped so the parsed number cannot overflow. A ten-digit value above 32 bits
// simply matches no connection.
constexpr size_t NUMBER_DIGITS_MAX = 10;  // a connection number fits 32 bits
constexpr uint64_t SECONDS_A_DAY = 86400;
constexpr size_t LINE_ROOM = 256;         // the longest line is under 200 bytes
// A 64-bit value has at most 20 digits plus 6 commas, which fits with its NUL.
constexpr size_t COUNT_ROOM = 32;         // 2^64 with its separators

// Decimal with ',' between thousands.
const char* thousands(uint64_t v, char out[COUNT_ROOM]) {
    char digits[COUNT_ROOM];
    int n = snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(v));
    size_t o = 0;
    // A comma goes before each digit whose remaining count is a multiple of three. Example:
    // 1234567 gives n=7, so commas go before i=1 and i=4, giving "1,234,567".
    for (int i = 0; i < n; i++) {
        if (i && (n - i) % 3 == 0) out[o++] = ',';
        out[o++] = digits[i];
    }
    out[o] = 0;
    return out;
}

// "<days> day(s) " past a day, then hh:mm:ss.
void age_text(uint64_t seconds, char* out, size_t size) {
    uint64_t days = seconds / SECONDS_A_DAY, rest = seconds % SECONDS_A_DAY;
    int n = 0;
    // Example: 90061 seconds is 1 day with 3661 left, which gives "1 day 01:01:01".
    if (days) n = snprintf(out, size, "%lu day%s ", static_cast<unsigned long>(days), days == 1 ? "" : "s");
    snprintf(out + n, size - size_t(n), "%02lu:%02lu:%02lu", static_cast<unsigned long>(rest / 3600),
             static_cast<unsigned long>(rest / 60 % 60), static_cast<unsigned long>(rest % 60));
}

// One tab-separated line per connection: its number, the port label or "NP target", the client or
// "?", age, idle seconds, then packets and bytes each way with thousands separators.
size_t status_line(const proxy_conn& c, uint64_t now_ms, char* out, size_t size) {
    char age[48], txp[COUNT_ROOM], rxp[COUNT_ROOM], txb[COUNT_ROOM], rxb[COUNT_ROOM];
    age_text((now_ms - c.start_ms) / 1000, age, sizeof age);
    int n = snprintf(out, size, "%d\t%s\t%s\t%s\t%d\t%s\t%s\t%s\t%s\n", int(c.number),
                     c.port ? c.port->label : "NP target", c.client[0] ? c.client : "?", age, c.idle,
                     thousands(c.sent.packets, txp), thousands(c.received.packets, rxp),
                     thousands(c.sent.bytes, txb), thousands(c.received.bytes, rxb));
    // The result is clamped to what was actually stored, so list_connections' running offset never
    // passes a truncated line's end.
    return n < 0 ? 0 : size_t(n) < size ? size_t(n) : size - 1;
}

// The length of the next piece: whole lines while they fit.
size_t piece_length(const char* text, size_t len) {
    // Example: when the text is longer than PROXY_STATUS_PIECE, the piece ends after the last '\n'
    // within that many bytes. A single longer line with no newline in range is cut at the limit.
    if (len <= PROXY_STATUS_PIECE) return len;
    for (size_t n = PROXY_STATUS_PIECE; n > 0; n--)
        if (text[n - 1] == '\n') return n;
    return PROXY_STATUS_PIECE;
}

void list_connections(proxy_state* p) {
    // Each slot in use gets LINE_ROOM bytes, so a line for every slot always fits.
    char text[PROXY_SLOTS * LINE_ROOM];
    size_t len = 0;
    uint64_t now = plat_tick_ms();
    for (const proxy_conn& c : p->conns)
        if (c.state != PROXY_CONN_FREE) len += status_line(c, now, text + len, LINE_ROOM);
    // An empty listing carries the proxy's last error instead, marked by a leading 'E'.
    if (!len && p->last_error[0]) len = size_t(snprintf(text, sizeof text, "E%s", p->last_error));
    proxy_status_answer(text, len);
}

// The connection numbered by the text after the letter; null when none is
// in use or the text is no number.
proxy_conn* numbered(proxy_state* p, const char* text, size_t len) {
    uint64_t number = 0;
    size_t digits = 0;
    for (; digits < len && text[digits] >= '0' && text[digits] <= '9'; digits++) {
        if (digits == NUMBER_DIGITS_MAX) return nullptr;
        number = number * 10 + uint64_t(text[digits] - '0');
    }
    // The digits must run to the end of the text or to a NUL. "12x" and an empty number both give
    // null.
    if (!digits || (digits < len && text[digits])) return nullptr;
    for (proxy_conn& c : p->conns)
        if (c.state != PROXY_CONN_FREE && c.number == number) return &c;
    return nullptr;
}

}  // namespace

void proxy_status_answer(const char* text, size_t len) {
    char piece[PROXY_STATUS_PIECE + 1];
    size_t at = 0;
    // The do-while sends at least one piece. An empty text becomes a single NUL, which is the
    // empty answer.
    do {
        size_t n = piece_length(text + at, len - at);
        memcpy(piece, text + at, n);
        piece[n] = 0;
        // n + 1 includes the NUL, so each piece arrives as its own C string.
        ipc_send(0, PROXY_IPC_STATUS_ANSWER, piece, n + 1);
        at += n;
    } while (at < len);
}

void nppx_get_status(const void* data, size_t len) {
    proxy_state* p = proxy_current();
    if (!p) return;
    const char* text = static_cast<const char*>(data);
    // Only 'C' with the number of a connection in use acts, and it goes unanswered. Any other
    // letter, or an unknown number, gets the empty answer.
    if (len && text[0]) {
        proxy_conn* c = numbered(p, text + 1, len - 1);
        if (text[0] == END_CONNECTION && c) {
            proxy_end_channel(p, c);
            return;
        }
        proxy_status_answer("", 0);
        return;
    }
    if (log_debug_level > 1) log_debug("nppx_get_status");
    list_connections(p);
}
