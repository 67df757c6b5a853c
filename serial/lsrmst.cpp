/*
 * Decodes the port side's escaped stream one byte at a time with a three-state machine. Plain
 * bytes collect in the pending batch, and an escape followed by 0 stands for a literal escape
 * byte. An escape followed by a known code collects that code's fixed number of bytes into scratch
 * and then calls the code's handler. The handlers compare the announced setting with the link's
 * current params. Only on a change do they send the COM-PORT-OPTION to the peer, update the link
 * under its lock and trace it. Pending data is flushed before a sequence starts and at the end of
 * every parse call, so data and commands reach the peer in stream order.
 */
#include "serial/lsrmst.h"

#include "serial/telnet.h"

namespace {

constexpr uint8_t LSR_BREAK = 0x10;
// Modem status: change bits in the low nibble, line states in the high one.
constexpr uint8_t MST_DELTA_CTS = 0x01, MST_DELTA_DSR = 0x02, MST_CHANGES = 0x0F;
constexpr uint8_t MST_CTS = 0x10, MST_DSR = 0x20;
// Handshake bits (Windows' SERIAL_HANDFLOW).
constexpr uint32_t HS_CTS_HANDSHAKE = 0x08, HS_DSR_FLOW = 0x12, HS_INVALID = 0x7fffff84;
constexpr uint32_t FR_XON_XOFF = 0x03, FR_RTS_HANDSHAKE = 0x80, FR_INVALID = 0x7fffff20;

// Little-endian: the bytes 00 C2 01 00 give 0x0001C200, which is 115200.
uint32_t le32(const uint8_t* d) {
    return static_cast<uint32_t>(d[0]) | static_cast<uint32_t>(d[1]) << 8 | static_cast<uint32_t>(d[2]) << 16 |
           static_cast<uint32_t>(d[3]) << 24;
}

// scratch[0] is the line status and scratch[1] the data byte. The byte goes on as data unless the
// status shows a break and the byte is 0. Pending data is flushed before the break state is sent,
// keeping stream order.
void on_lsr_data(lsrmst_parser* ps, TelnetProtocol* p) {
    uint8_t status = ps->scratch[0], data = ps->scratch[1];
    if (!(status & LSR_BREAK) || data != 0) lsrmst_push(ps, data, p);
    lsrmst_flush(ps, p);
    comlog_printf(p->link()->log, "<LSR=0x%02X/%02X\n", status, data);
    send_break_state(p, status & LSR_BREAK);
}

void on_lsr(lsrmst_parser* ps, TelnetProtocol* p) {
    comlog_printf(p->link()->log, "<LSR=0x%02X>\n", ps->scratch[0]);
    send_break_state(p, ps->scratch[0] & LSR_BREAK);
}

// The pair's wiring shows the application's RTS as CTS and its DTR as DSR here.
void on_modem_status(lsrmst_parser* ps, TelnetProtocol* p) {
    // For the parser's first modem status, all change bits are forced on, so the peer learns both
    // lines' states even though nothing changed yet.
    uint8_t ms = ps->scratch[0];
    if (!ps->modem_status_seen) ms |= MST_CHANGES;
    ps->modem_status_seen = true;
    int32_t flow = link_params(p->link()).flow;
    // A line is not mirrored when the current flow mode is the one that uses it for handshaking.
    if ((ms & MST_DELTA_CTS) && flow != FLOW_RTSCTS) {
        bool on = ms & MST_CTS;
        p->SendComPort(cpo::SET_CONTROL, on ? cpo::RTS_ON : cpo::RTS_OFF);
        comlog_printf(p->link()->log, "<RTS %s>\n", on ? "on" : "off");
    }
    if ((ms & MST_DELTA_DSR) && flow != FLOW_DTRDSR) {
        bool on = ms & MST_DSR;
        p->SendComPort(cpo::SET_CONTROL, on ? cpo::DTR_ON : cpo::DTR_OFF);
        comlog_printf(p->link()->log, "<DTR %s>\n", on ? "on" : "off");
    }
}

void on_baud(lsrmst_parser* ps, TelnetProtocol* p) {
    serial_link* link = p->link();
    uint32_t baud = le32(ps->scratch);
    // A zero rate is only traced; nothing is sent and the link keeps its rate.
    if (baud == 0) {
        comlog_printf(link->log, "<BaudRate=0 - ignored\n");
        return;
    }
    if (static_cast<int32_t>(baud) == link_params(link).baud) return;
    p->SendBaud(baud);
    link_set(link, &serial_params::baud, static_cast<int32_t>(baud));
    comlog_printf(link->log, "<BaudRate=%lu>\n", static_cast<unsigned long>(baud));
    // Without a configured frame time-out, the derived one follows the new rate: at 9600 baud it
    // traces 50000/9600+1 = 6 ms.
    if (link_params(link).frame_timeout_ms == 0)
        comlog_printf(link->log, "Setting frame timeout %d ms\n", frame_timeout_for(0, static_cast<int32_t>(baud)));
}

void on_line_control(lsrmst_parser* ps, TelnetProtocol* p) {
    serial_link* link = p->link();
    serial_params cur = link_params(link);
    int32_t data_bits = ps->scratch[0], parity = ps->scratch[1], stop = ps->scratch[2];
    if (data_bits == 0) {
        comlog_printf(link->log, "<ByteSize=0 - ignored>\n");
    } else if (data_bits != cur.data_bits) {
        p->SendComPort(cpo::SET_DATASIZE, static_cast<uint8_t>(data_bits));
        link_set(link, &serial_params::data_bits, data_bits);
        comlog_printf(link->log, "<ByteSize=%d>\n", data_bits);
    }
    // The option's parity value is the Windows code plus one: None 0 becomes 1, Even 2 becomes 3.
    // Codes above Space are ignored.
    if (parity != cur.parity && parity <= PARITY_SPACE) {
        p->SendComPort(cpo::SET_PARITY, static_cast<uint8_t>(parity + 1));
        link_set(link, &serial_params::parity, parity);
        comlog_printf(link->log, "<Parity=%s>\n", parity_name(parity));
    }
    if (stop != cur.stop_bits && stop <= STOP_TWO) {
        // This maps the Windows stop codes 0, 1, 2 (1, 1.5 and 2 stop bits) to the option's values
        // 1, 3, 2.
        constexpr uint8_t stop_size[] = {1, 3, 2};
        p->SendComPort(cpo::SET_STOPSIZE, stop_size[stop]);
        link_set(link, &serial_params::stop_bits, stop);
        comlog_printf(link->log, "StopBits=%s>\n", stopbits_name(stop));
    }
}

void on_handflow(lsrmst_parser* ps, TelnetProtocol* p) {
    serial_link* link = p->link();
    // scratch holds four little-endian words: ControlHandShake, FlowReplace, XonLimit and
    // XoffLimit. The two limits are only traced. A reserved bit in either handshake word rejects
    // the whole sequence.
    uint32_t hs = le32(ps->scratch), fr = le32(ps->scratch + 4);
    bool valid = !(fr & FR_INVALID) && !(hs & HS_INVALID);
    comlog_printf(link->log, "<Handflow=%x,%x,%d,%d%s>\n", hs, fr, static_cast<int>(le32(ps->scratch + 8)),
                  static_cast<int>(le32(ps->scratch + 12)), valid ? "" : " - *INVALID*");
    if (!valid) return;
    int32_t flow = FLOW_NONE;
    uint8_t control = cpo::FLOW_NONE;
    // DSR flow takes precedence, then RTS/CTS, then XON/XOFF, and none of them gives FLOW_NONE.
    // For example, hs 0x09 with fr 0x80 yields RTS/CTS.
    if (hs & HS_DSR_FLOW) flow = FLOW_DTRDSR, control = cpo::FLOW_DSR;
    else if ((fr & FR_RTS_HANDSHAKE) || (hs & HS_CTS_HANDSHAKE)) flow = FLOW_RTSCTS, control = cpo::FLOW_HARDWARE;
    else if (fr & FR_XON_XOFF) flow = FLOW_XONXOFF, control = cpo::FLOW_XONXOFF;
    if (flow == link_params(link).flow) return;
    link_set(link, &serial_params::flow, flow);
    comlog_printf(link->log, "<Flow Control %s>\n", flow_name(flow));
    // The local port is told the new flow before the peer is.
    if (link->set_flow) link->set_flow(link->port, flow);
    p->SendComPort(cpo::SET_CONTROL, control);
}

struct sequence_row {
    uint8_t code;
    size_t length;  // bytes after the code
    void (*handle)(lsrmst_parser* ps, TelnetProtocol* p);
};
// length counts the bytes after the code. The largest is 16, the size of scratch, so collecting a
// sequence stays inside it.
constexpr sequence_row sequences[] = {
    {LSRMST_LSR_DATA, 2, on_lsr_data},   {LSRMST_LSR, 1, on_lsr},          {LSRMST_MST, 1, on_modem_status},
    {LSRMST_BAUD, 4, on_baud},           {LSRMST_LINE_CONTROL, 3, on_line_control},
    {LSRMST_HANDFLOW, 16, on_handflow},
};

const sequence_row* sequence_of(uint8_t code) {
    for (auto& r : sequences)
        if (r.code == code) return &r;
    return nullptr;
}

}  // namespace

// A full batch is sent before the byte is added, so pending_len never exceeds LSRMST_BATCH.
void lsrmst_push(lsrmst_parser* ps, uint8_t byte, TelnetProtocol* p) {
    if (ps->pending_len == LSRMST_BATCH) lsrmst_flush(ps, p);
    ps->pending[ps->pending_len++] = byte;
}

void lsrmst_flush(lsrmst_parser* ps, TelnetProtocol* p) {
    if (ps->pending_len == 0) return;
    p->PortToNet(ps->pending, static_cast<int>(ps->pending_len));
    ps->pending_len = 0;
}

void lsrmst_parse(lsrmst_parser* ps, const uint8_t* bytes, size_t n, TelnetProtocol* p) {
    for (size_t i = 0; i < n; i++) {
        uint8_t c = bytes[i];
        switch (ps->state) {
        case lsrmst_parser::DATA:
            if (c == LSRMST_ESCAPE) ps->state = lsrmst_parser::AFTER_ESCAPE;
            else lsrmst_push(ps, c, p);
            break;
        case lsrmst_parser::AFTER_ESCAPE:
            ps->state = lsrmst_parser::DATA;
            if (c == LSRMST_ESCAPED_BYTE) {
                lsrmst_push(ps, LSRMST_ESCAPE, p);
            } else if (sequence_of(c)) {
                lsrmst_flush(ps, p);
                ps->code = c;
                ps->pos = 0;
                ps->state = lsrmst_parser::IN_SEQUENCE;
            } else {
                comlog_printf(p->link()->log, "<SERIAL_LSRMST: unknown code %d>", c);
            }
            break;
        case lsrmst_parser::IN_SEQUENCE: {
            // row is found here because IN_SEQUENCE is entered only for a code that sequence_of
            // matched. A sequence split across reads continues from pos on the next call.
            const sequence_row* row = sequence_of(ps->code);
            ps->scratch[ps->pos++] = c;
            // The state returns to DATA before the handler runs, so the next byte is read as data
            // whatever the handler does.
            if (ps->pos == row->length) {
                ps->state = lsrmst_parser::DATA;
                row->handle(ps, p);
            }
            break;
        }
        }
    }
    lsrmst_flush(ps, p);
}
