/*
 * Backs a session's COM port with a pseudo-terminal that is reached through a link at link_path.
 * It renders the terminal's line settings in the same escaped in-band format the lsrmst parser
 * reads. A read with data yields escaped bytes. A read with no data but a status flag yields a
 * settings report, which goes out only when the settings differ from the last report, unless
 * forced. serial_port_open must succeed before the other calls, and serial_port_close removes both
 * the link and the terminal.
 */
#include "serial/port.h"

#include "serial/lsrmst.h"

namespace {

constexpr size_t READ_CHUNK = 2048;
// Handshake words as the parser reads them (Windows' SERIAL_HANDFLOW bits).
constexpr uint32_t HS_DTR_CONTROL = 0x01, HS_CTS_HANDSHAKE = 0x08;
constexpr uint32_t FR_AUTO_XON_XOFF = 0x03, FR_RTS_CONTROL = 0x40, FR_RTS_HANDSHAKE = 0x80;
constexpr uint32_t XON_XOFF_LIMIT = 20;

void put32(std::vector<uint8_t>* out, uint32_t v) {
    for (int i = 0; i < 4; i++) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

int serial_port_open(serial_port* port, const serial_params& params, const std::string& link_path) {
    // The initial settings are read from the master, then the requested rate (only when positive),
    // stop bits and flow are laid over them and written through the slave. Data bits and parity
    // are not applied here.
    int e = plat_pty_open(&port->pty);
    if (e) return e;
    plat_line_settings s{};
    plat_line_get(port->pty.master, &s);
    if (params.baud > 0) s.baud = static_cast<uint32_t>(params.baud);
    s.two_stop_bits = params.stop_bits == STOP_TWO;
    s.rtscts = params.flow == FLOW_RTSCTS;
    s.xonxoff = params.flow == FLOW_XONXOFF;
    plat_line_set(port->pty.slave, s);
    // If the link cannot be made, the terminal is closed again and the port's link_path stays
    // unchanged.
    e = plat_link_replace(port->pty.link_target, link_path);
    if (e) {
        plat_pty_close(&port->pty);
        return e;
    }
    port->link_path = link_path;
    // Clearing have_last makes the first settings report after opening always go out.
    port->have_last = false;
    return 0;
}

int serial_port_relink(serial_port* port, const std::string& link_path) {
    if (link_path == port->link_path) return 0;
    // The new link is made before the old one is removed, so if the new one fails, the old link
    // still works.
    int e = plat_link_replace(port->pty.link_target, link_path);
    if (e) return e;
    plat_link_remove(port->pty.link_target, port->link_path);
    port->link_path = link_path;
    return 0;
}

void serial_port_close(serial_port* port) {
    plat_link_remove(port->pty.link_target, port->link_path);
    plat_pty_close(&port->pty);
}

int64_t serial_port_handle(const serial_port& port) { return port.pty.master; }

void escape_data(const uint8_t* data, size_t n, std::vector<uint8_t>* out) {
    for (size_t i = 0; i < n; i++) {
        out->push_back(data[i]);
        // Each escape byte is doubled as 01 00: the input 41 01 42 becomes 41 01 00 42.
        if (data[i] == LSRMST_ESCAPE) out->push_back(LSRMST_ESCAPED_BYTE);
    }
}

void escape_settings(const plat_line_settings& s, const serial_params& params, std::vector<uint8_t>* out) {
    out->insert(out->end(), {LSRMST_ESCAPE, LSRMST_BAUD});
    put32(out, s.baud);
    out->insert(out->end(), {LSRMST_ESCAPE, LSRMST_LINE_CONTROL, static_cast<uint8_t>(params.data_bits),
                             static_cast<uint8_t>(params.parity),
                             static_cast<uint8_t>(s.two_stop_bits ? STOP_TWO : STOP_ONE)});
    // These words map back through the parser's on_handflow. rtscts gives hs 0x09 and fr 0x80,
    // read as RTS/CTS. xonxoff gives fr 0x43, read as XON/XOFF. Neither gives hs 0x01 and fr 0x40,
    // read as none.
    uint32_t hs = HS_DTR_CONTROL, fr = FR_RTS_CONTROL;
    if (s.rtscts) hs |= HS_CTS_HANDSHAKE, fr = FR_RTS_HANDSHAKE;
    else if (s.xonxoff) fr |= FR_AUTO_XON_XOFF;
    out->insert(out->end(), {LSRMST_ESCAPE, LSRMST_HANDFLOW});
    put32(out, hs);
    put32(out, fr);
    put32(out, XON_XOFF_LIMIT);
    put32(out, XON_XOFF_LIMIT);
}

void serial_port_settings(serial_port* port, const serial_params& params, std::vector<uint8_t>* out, bool force) {
    plat_line_settings s{};
    if (plat_line_get(port->pty.master, &s) != 0) return;
    // Unchanged settings are not reported again unless force is set.
    if (!force && port->have_last && s == port->last) return;
    port->last = s;
    port->have_last = true;
    escape_settings(s, params, out);
}

long serial_port_read(serial_port* port, const serial_params& params, std::vector<uint8_t>* out) {
    uint8_t buf[READ_CHUNK];
    uint8_t status = 0;
    // A positive result is data to escape. A zero result with status set means the terminal's
    // settings changed. Negative results are returned unchanged.
    long r = plat_pty_read(port->pty, buf, sizeof buf, &status);
    if (r > 0) escape_data(buf, static_cast<size_t>(r), out);
    else if (r == 0 && status) serial_port_settings(port, params, out, false);
    return r;
}

long serial_port_write(serial_port* port, const uint8_t* data, size_t n) {
    return plat_fd_write(port->pty.master, data, n);
}
