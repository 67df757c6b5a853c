// The program's end of the virtual port pair: a pty master whose slave the
// application opens through a stable link (like /dev/serial/by-id). Reads come
// back as the escape stream the port-side parser reads (lsrmst.h): data with
// the escape byte escaped, and the application's setting changes as speed,
// line control and handshake sequences. Data bits and parity cannot live on a
// pty, so the line control carries the session's configured ones.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/serial.h"
#include "serial/params.h"

struct serial_port {
    plat_pty pty;
    plat_line_settings last{};
    bool have_last = false;
    std::string link_path;
};

// Opens the pair, applies the configured speed, stop bits and flow control to
// it and links link_path to the slave (through this process's own handle on
// it, platform/serial.h). 0 or an error number.
int serial_port_open(serial_port* port, const serial_params& params, const std::string& link_path);
// Closes the pair; its link goes with it.
void serial_port_close(serial_port* port);
// The pair got another name: link_path now leads to the slave and the old
// link goes. 0 or an error number (the old link then stays).
int serial_port_relink(serial_port* port, const std::string& link_path);
// The descriptor to wait on.
int64_t serial_port_handle(const serial_port& port);

// Appends what one read gives to out: >0 bytes read, 0 nothing (or a status
// notice only), -1 error.
long serial_port_read(serial_port* port, const serial_params& params, std::vector<uint8_t>* out);
// Appends the setting sequences when the application's settings changed
// since the last call (always on the first).
void serial_port_settings(serial_port* port, const serial_params& params, std::vector<uint8_t>* out, bool force);
long serial_port_write(serial_port* port, const uint8_t* data, size_t n);

// The escape stream for data and for a settings snapshot (tests, benchmarks).
void escape_data(const uint8_t* data, size_t n, std::vector<uint8_t>* out);
void escape_settings(const plat_line_settings& s, const serial_params& params, std::vector<uint8_t>* out);
