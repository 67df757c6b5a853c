/*
 * Parses the attach hook's configuration text into a com_config and gives display names for
 * settings. The parse builds a fresh com_config and moves it into out only after the whole grammar
 * matched, so a failed parse leaves out as it was. Number fields go through read_number, which
 * stops at the first non-digit and rejects a value as soon as it passes its bound.
 */
#include "serial/params.h"

#include <cctype>
#include <cstring>

namespace {

// The baud letter is an index into this table: 'a' gives 300, 'k' gives 115200, and 'l' gives 0,
// which keeps the port's rate.
constexpr int32_t baud_by_letter[] = {300, 1200, 2400, 4800, 9600, 14400, 19200, 28800, 38400, 57600, 115200, 0};
constexpr const char* parity_names[] = {"None", "Odd", "Even", "Mark", "Space"};
constexpr const char* stop_names[] = {"1", "1.5", "2"};
constexpr const char* flow_names[] = {"None", "XON/XOFF", "RTS/CTS", "DTR/DSR"};

template <size_t N>
const char* name_of(const char* const (&names)[N], int32_t v) {
    // Negative and too-large values both give "?".
    return v >= 0 && static_cast<size_t>(v) < N ? names[v] : "?";
}

// Decimal digits at *p into *out (at most max); false when there are none or
// the value exceeds max.
bool read_number(const char** p, uint64_t max, uint64_t* out) {
    const char* s = *p;
    uint64_t v = 0;
    while (std::isdigit(static_cast<unsigned char>(*s))) {
        v = v * 10 + static_cast<uint64_t>(*s - '0');
        // The value is checked after every digit: with max 65535, "65536" fails at its fifth
        // digit, before any further multiplication.
        if (v > max) return false;
        s++;
    }
    if (s == *p) return false;
    *p = s;
    *out = v;
    return true;
}

}  // namespace

const char* parity_name(int32_t parity) { return name_of(parity_names, parity); }
const char* stopbits_name(int32_t stop) { return name_of(stop_names, stop); }
const char* flow_name(int32_t flow) { return name_of(flow_names, flow); }

int32_t frame_timeout_for(int32_t timeout_ms, int32_t baud) {
    // At 19200 baud this gives 50000/19200+1 = 3 ms. A non-zero timeout_ms comes back unchanged,
    // and baud 0 with no time-out gives 0.
    return timeout_ms == 0 && baud > 0 ? 50000 / baud + 1 : timeout_ms;
}

bool com_config_parse(const char* text, com_config* out) {
    if (!text) return false;
    com_config c;
    const char* p = text;
    size_t host_len = std::strspn(p, "0123456789.");
    if (host_len < 7 || host_len > 15 || p[host_len] != ':') return false;
    c.host.assign(p, host_len);
    p += host_len + 1;
    uint64_t port = 0;
    if (!read_number(&p, 65535, &port) || port == 0) return false;
    c.port = static_cast<uint16_t>(port);
    while (*p == ' ' || *p == '\t') p++;
    // Six setting characters must follow; the sixth is required but its value is not read.
    if (std::strlen(p) < 6) return false;
    if (p[0] < 'a' || p[0] > 'l') return false;
    int32_t baud = baud_by_letter[p[0] - 'a'];
    c.params.baud = baud;  // 0: the port keeps its rate
    switch (p[1]) {
    case '0': c.params.parity = PARITY_NONE; break;
    // In the text, digit 1 means even parity, while the Windows code for even is 2.
    case '1': c.params.parity = PARITY_EVEN; break;
    case '2': c.params.parity = PARITY_ODD; break;
    default: return false;
    }
    if (p[2] != '7' && p[2] != '8') return false;
    c.params.data_bits = p[2] - '0';
    if (p[3] != '1' && p[3] != '2') return false;
    c.params.stop_bits = p[3] == '1' ? STOP_ONE : STOP_TWO;
    switch (p[4]) {
    case 'n': c.params.flow = FLOW_NONE; break;
    case 'r': c.params.flow = FLOW_RTSCTS; break;
    case 'x': c.params.flow = FLOW_XONXOFF; break;
    default: return false;
    }
    p += 6;
    // "T" followed by no digits fails the whole text.
    if (*p == 'T') {
        p++;
        uint64_t t = 0;
        if (!read_number(&p, 0x7fffffff, &t)) return false;
        c.params.frame_timeout_ms = static_cast<int32_t>(t);
    }
    // The suffix starts at the first '[' anywhere in the rest of the text, past the settings and
    // any time-out.
    if (const char* b = std::strchr(p, '[')) c.suffix = b;
    *out = std::move(c);
    return true;
}
