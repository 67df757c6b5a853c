/*
 * Converts between the serial port's bytes and a telnet stream to the peer, and drives the
 * COM-PORT-OPTION exchange over it. TelnetProtocol::PortToNet doubles each 255 into to_net.
 * NetToPort runs the peer's bytes through a five-state machine: plain data goes to to_port,
 * negotiation commands are answered from the per-option local and remote states, and COM-PORT
 * subnegotiations are dispatched through the notices table to handlers that update the serial_link
 * and log. Reset sets the option states that Start's opening offers and the RTT probe rely on, and
 * the peer's DO for COM-PORT triggers SendSettings. Every send helper writes into to_net.
 */
#include "serial/telnet.h"

#include <ctime>

using namespace telnet;

namespace {

// The peer's subnegotiations are read up to this size; the notices use at most
// their first 32 bytes, and a longer one from a peer is cut rather than grown.
constexpr size_t SB_KEEP = 64;
// on_subnegotiation compares min(size, SB_USED) with the exact row lengths, which are at most 5,
// so a subnegotiation this long or longer never matches a notice.
constexpr size_t SB_USED = 32;

// Flow control as SET-CONTROL values, by the session's flow code.
constexpr uint8_t flow_control_value[] = {cpo::FLOW_NONE, cpo::FLOW_XONXOFF, cpo::FLOW_HARDWARE, cpo::FLOW_DSR};
// Stop bits as SET-STOPSIZE values (one, one and a half, two).
constexpr uint8_t stop_size_value[] = {1, 3, 2};

const char* on_off(bool b) { return b ? "on" : "off"; }

// Notices from the peer: code, exact length (code byte included), handler.
struct notice_row {
    uint8_t code;
    // Compared with the kept length, so a notice with a missing or extra byte is ignored rather
    // than read short.
    size_t length;
    // Receives the whole subnegotiation, with d[0] being the code byte.
    void (*handle)(TelnetProtocol* p, const uint8_t* d);
};

// Turns the peer's modem-state byte into link bits (0x01 DSR, 0x02 CTS, 0x04 RI, 0x08 DCD). mask
// marks which of these bits value reports.
void notice_modem_state(TelnetProtocol* p, const uint8_t* d) {
    serial_link* link = p->link();
    uint8_t m = d[1];
    comlog_printf(link->log, "  Remote modem state: DSR<%s DCD<%s CTS<%s RI<%s\n", on_off(m & cpo::MS_DSR),
                  on_off(m & cpo::MS_DCD), on_off(m & cpo::MS_CTS), on_off(m & cpo::MS_RI));
    int32_t flow = link_params(link).flow;
    uint32_t value = 0, mask = 0x04 | 0x08;
    // A line that carries the flow control is left out of the mask. For example, with RTS/CTS flow
    // and m = MS_DSR|MS_CTS, mask becomes 0x0d and value 0x01, so CTS is not reported.
    if (flow != FLOW_DTRDSR) {
        mask |= 0x01;
        if (m & cpo::MS_DSR) value |= 0x01;
    }
    if (flow != FLOW_RTSCTS) {
        mask |= 0x02;
        if (m & cpo::MS_CTS) value |= 0x02;
    }
    if (m & cpo::MS_RI) value |= 0x04;
    if (m & cpo::MS_DCD) value |= 0x08;
    // The measured round trip rides in the mask from bit 16 up, so modem_control gets it together
    // with the line bits.
    mask |= link->rtt_ms << 16;
    if (link->modem_control) link->modem_control(link->port, value, mask);
}

// Big-endian: the bytes 00 01 C2 00 give 115200.
int32_t be32(const uint8_t* d) {
    return static_cast<int32_t>(static_cast<uint32_t>(d[0]) << 24 | static_cast<uint32_t>(d[1]) << 16 |
                                static_cast<uint32_t>(d[2]) << 8 | d[3]);
}

void notice_baud(TelnetProtocol* p, const uint8_t* d) {
    int32_t baud = be32(d + 1);
    comlog_printf(p->link()->log, "  Remote baud rate: %d\n", baud);
    link_set(p->link(), &serial_params::baud, baud);
}

void notice_data_bits(TelnetProtocol* p, const uint8_t* d) {
    comlog_printf(p->link()->log, "  Remote data bits: %d\n", d[1]);
    link_set(p->link(), &serial_params::data_bits, d[1]);
}

void notice_parity(TelnetProtocol* p, const uint8_t* d) {
    // The wire value is one above the session's parity code; SendSettings adds the 1 back.
    int32_t parity = static_cast<int32_t>(d[1]) - 1;
    link_set(p->link(), &serial_params::parity, parity);
    comlog_printf(p->link()->log, "  Remote parity: %s\n", parity_name(parity));
}

void notice_stop_bits(TelnetProtocol* p, const uint8_t* d) {
    // Wire 1 gives 0 and wire 3 gives 1 by halving, and 2 is mapped explicitly; these match the
    // positions in stop_size_value.
    int32_t stop = d[1] == 2 ? STOP_TWO : d[1] / 2;
    link_set(p->link(), &serial_params::stop_bits, stop);
    comlog_printf(p->link()->log, "  Remote stop bits: %s\n", stopbits_name(stop));
}

void notice_control(TelnetProtocol* p, const uint8_t* d) {
    int32_t flow;
    switch (d[1]) {
    case cpo::FLOW_NONE: flow = FLOW_NONE; break;
    case cpo::FLOW_XONXOFF: flow = FLOW_XONXOFF; break;
    case cpo::FLOW_HARDWARE: flow = FLOW_RTSCTS; break;
    case cpo::FLOW_DSR: flow = FLOW_DTRDSR; break;
    // Other SET-CONTROL answers, such as break, DTR or RTS, carry no flow setting and are ignored.
    default: return;
    }
    serial_link* link = p->link();
    // An unchanged flow returns early, so repeats send no new mask and make no set_flow call.
    if (flow == link_params(link).flow) return;
    link_set(link, &serial_params::flow, flow);
    comlog_printf(link->log, "  Remote flow control: %s\n", flow_name(flow));
    // The modem-state mask is resent so that the line now carrying flow control is dropped from
    // notices.
    serial_set_modem_mask(p, flow);
    if (link->set_flow) link->set_flow(link->port, flow);
}

// NOTIFY-MODEMSTATE is accepted both under its own code and with SERVER_OFFSET; the other rows are
// only the server's answers. The baud row is 5 bytes long: the code plus 4 bytes of rate.
constexpr notice_row notices[] = {
    {cpo::NOTIFY_MODEMSTATE, 2, notice_modem_state},
    {cpo::SERVER_OFFSET + cpo::NOTIFY_MODEMSTATE, 2, notice_modem_state},
    {cpo::SERVER_OFFSET + cpo::SET_BAUDRATE, 5, notice_baud},
    {cpo::SERVER_OFFSET + cpo::SET_DATASIZE, 2, notice_data_bits},
    {cpo::SERVER_OFFSET + cpo::SET_PARITY, 2, notice_parity},
    {cpo::SERVER_OFFSET + cpo::SET_STOPSIZE, 2, notice_stop_bits},
    {cpo::SERVER_OFFSET + cpo::SET_CONTROL, 2, notice_control},
};

}  // namespace

uint64_t serial_now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // CLOCK_MONOTONIC is used so that wall-clock changes cannot distort the RTT difference.
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

int Protocol::PortToNet(const uint8_t* bytes, int n) { return to_net.write(bytes, n); }
int Protocol::NetToPort(const uint8_t* bytes, int n) { return to_port.write(bytes, n); }
// TelnetProtocol::Reset calls this after resetting its own state.
void Protocol::Reset() {
    to_net.clear();
    to_port.clear();
}

// Each 255 ends a run and also starts the next one, so it is written twice. For example, 41 FF 42
// goes out as 41 FF and then FF 42. The result is always n, whatever the queue accepted.
int TelnetProtocol::PortToNet(const uint8_t* bytes, int n) {
    int start = 0;
    for (int i = 0; i < n; i++) {
        if (bytes[i] != IAC) continue;
        to_net.write(bytes + start, i + 1 - start);  // the 255 itself, then once more below
        start = i;
    }
    to_net.write(bytes + start, n - start);
    return n;
}

// rx_, command_, sb_option_ and sb_ persist between calls, so a command or subnegotiation split
// across two reads carries on where it stopped.
int TelnetProtocol::NetToPort(const uint8_t* bytes, int n) {
    int run = 0;  // start of the current run of plain data
    for (int i = 0; i < n; i++) {
        uint8_t c = bytes[i];
        switch (rx_) {
        case RX_DATA:
            if (c != IAC) continue;  // part of the current run
            to_port.write(bytes + run, i - run);
            rx_ = RX_IAC;
            break;
        case RX_IAC:
            // SB through DONT take an option byte. After IAC, a doubled 255 becomes one data byte,
            // and any other command byte is dropped.
            if (c >= SB && c <= DONT) {
                command_ = c;
                rx_ = RX_OPTION;
            } else {
                if (c == IAC) to_port.write(&c, 1);
                rx_ = RX_DATA;
            }
            break;
        case RX_OPTION:
            // The state is set before on_command because on_command switches it to RX_SB when the
            // command is SB.
            rx_ = RX_DATA;
            on_command(c);
            break;
        case RX_SB:
            if (c == IAC) rx_ = RX_SB_IAC;
            else if (sb_.size() < SB_KEEP) sb_.push_back(c);
            break;
        case RX_SB_IAC:
            if (c == IAC) {
                if (sb_.size() < SB_KEEP) sb_.push_back(c);
                rx_ = RX_SB;
            } else {
                // IAC SE dispatches the notice. Any other command after IAC abandons the
                // subnegotiation without dispatching it.
                if (c == SE) on_subnegotiation();
                rx_ = RX_DATA;
            }
            break;
        }
        run = i + 1;
    }
    // In any other state the last byte already moved run to n, so only a trailing data run needs
    // flushing.
    if (rx_ == RX_DATA) to_port.write(bytes + run, n - run);
    return n;
}

// local tracks what this side does (WILL/WONT) and remote what the peer does (DO/DONT). Replies
// are sent only when a state changes, which keeps both sides from answering each other in a loop.
void TelnetProtocol::on_command(uint8_t option) {
    option_state& o = options_[option];
    switch (command_) {
    case SB:
        sb_option_ = option;
        sb_.clear();
        rx_ = RX_SB;
        break;
    case WILL:
        if (o.remote == OPTION_REFUSED) {
            SendOption(DONT, option);
        } else if (o.remote == OPTION_ALLOWED) {
            o.remote = OPTION_ENABLED;
            SendOption(DO, option);
        }
        break;
    case WONT:
        if (o.remote == OPTION_ENABLED) {
            o.remote = OPTION_ALLOWED;
            SendOption(DONT, option);
        }
        break;
    case DO:
        if (o.local == OPTION_REFUSED) {
            SendOption(WONT, option);
            break;
        }
        if (o.local == OPTION_ALLOWED) {
            o.local = OPTION_ENABLED;
            SendOption(WILL, option);
        }
        // This runs even when COM-PORT was already enabled by Start's offer, so every DO from the
        // peer resends the mask and all settings.
        if (option == OPT_COM_PORT) {
            link_->state = SERIAL_COM_PORT_AGREED;
            serial_set_modem_mask(this, link_params(link_).flow);
            SendSettings();
        }
        break;
    case DONT:
        // Start sends WONT for the probe option and the peer answers DONT; the elapsed time is the
        // RTT. A zero start time means no probe is outstanding, so later DONTs change nothing.
        if (option == OPT_PROBE) {
            if (link_->rtt_start_ms) {
                link_->rtt_ms = static_cast<uint32_t>(serial_now_ms() - link_->rtt_start_ms);
                comlog_printf(link_->log, "RTT: %lu ms\n", static_cast<unsigned long>(link_->rtt_ms));
                link_->rtt_start_ms = 0;
            }
        } else if (o.local == OPTION_ENABLED) {
            o.local = OPTION_ALLOWED;
            SendOption(WONT, option);
        }
        break;
    }
}

void TelnetProtocol::on_subnegotiation() {
    // Every row whose code and kept length match is called; no two rows share a code.
    if (sb_option_ != OPT_COM_PORT || sb_.empty()) return;
    size_t n = sb_.size() < SB_USED ? sb_.size() : SB_USED;
    for (auto& row : notices)
        if (row.code == sb_[0] && row.length == n) row.handle(this, sb_.data());
}

void TelnetProtocol::Reset() {
    rx_ = RX_DATA;
    // Everything is refused except binary both ways, SGA from the peer, and COM-PORT and the probe
    // on this side.
    for (auto& o : options_) o = {OPTION_REFUSED, OPTION_REFUSED};
    options_[OPT_BINARY] = {OPTION_ALLOWED, OPTION_ALLOWED};
    options_[OPT_SGA].remote = OPTION_ALLOWED;
    options_[OPT_COM_PORT].local = OPTION_ALLOWED;
    options_[OPT_PROBE].local = OPTION_ALLOWED;
    Protocol::Reset();
}

void TelnetProtocol::Start() {
    // The timestamp is taken before the probe is queued, so the RTT covers the whole round trip.
    link_->rtt_start_ms = serial_now_ms();
    SendOption(WONT, OPT_PROBE);
    struct offer {
        uint8_t command;
        uint8_t option;
    };
    constexpr offer offers[] = {{WILL, OPT_BINARY}, {DO, OPT_BINARY}, {DO, OPT_SGA}, {WILL, OPT_COM_PORT}};
    for (auto& f : offers) {
        option_state& o = options_[f.option];
        // WILL offers set the local state and DO offers the remote one. They are marked enabled
        // before sending, so the peer's agreeing reply draws no second offer and a repeated Start
        // sends nothing again.
        uint8_t& mine = f.command == WILL ? o.local : o.remote;
        if (mine == OPTION_ENABLED) continue;
        mine = OPTION_ENABLED;
        SendOption(f.command, f.option);
    }
}

void TelnetProtocol::SendOption(uint8_t command, uint8_t option) {
    const uint8_t b[3] = {IAC, command, option};
    to_net.write(b, 3);
}

void TelnetProtocol::SendSubnegotiation(uint8_t option, const uint8_t* data, int n) {
    const uint8_t head[3] = {IAC, SB, option};
    const uint8_t tail[2] = {IAC, SE};
    to_net.write(head, 3);
    // The payload goes through PortToNet so that any 255 in it, such as a baud byte, is doubled;
    // the head and tail stay raw.
    PortToNet(data, n);
    to_net.write(tail, 2);
}

void TelnetProtocol::SendComPort(uint8_t command, uint8_t value) {
    const uint8_t d[2] = {command, value};
    SendSubnegotiation(OPT_COM_PORT, d, 2);
}

void TelnetProtocol::SendBaud(uint32_t baud) {
    // 9600 goes out as 00 00 25 80 after the code byte.
    const uint8_t d[5] = {cpo::SET_BAUDRATE, static_cast<uint8_t>(baud >> 24), static_cast<uint8_t>(baud >> 16),
                          static_cast<uint8_t>(baud >> 8), static_cast<uint8_t>(baud)};
    SendSubnegotiation(OPT_COM_PORT, d, 5);
}

void TelnetProtocol::SendSettings() {
    serial_params p = link_params(link_);
    // Each value is sent only when it is set and in range, so an unset field leaves the peer's own
    // default.
    if (p.baud > 0) SendBaud(static_cast<uint32_t>(p.baud));
    if (p.data_bits > 0) SendComPort(cpo::SET_DATASIZE, static_cast<uint8_t>(p.data_bits));
    if (p.parity >= PARITY_NONE && p.parity <= PARITY_SPACE) SendComPort(cpo::SET_PARITY, static_cast<uint8_t>(p.parity + 1));
    if (p.stop_bits >= STOP_ONE && p.stop_bits <= STOP_TWO) SendComPort(cpo::SET_STOPSIZE, stop_size_value[p.stop_bits]);
    if (p.flow >= FLOW_NONE && p.flow <= FLOW_DTRDSR) SendComPort(cpo::SET_CONTROL, flow_control_value[p.flow]);
    // DTR and RTS are raised only when they do not carry the flow control.
    if (p.flow != FLOW_DTRDSR) SendComPort(cpo::SET_CONTROL, cpo::DTR_ON);
    if (p.flow != FLOW_RTSCTS) SendComPort(cpo::SET_CONTROL, cpo::RTS_ON);
}

void send_break_state(TelnetProtocol* p, bool on) {
    serial_link* link = p->link();
    // The request is compared with the stored break state, so a repeated request sends and logs
    // nothing.
    if (static_cast<int32_t>(on) == link_params(link).break_state) return;
    p->SendComPort(cpo::SET_CONTROL, on ? cpo::BREAK_ON : cpo::BREAK_OFF);
    comlog_printf(link->log, "<BREAK %s>\n", on_off(on));
    link_set(link, &serial_params::break_state, on);
}

void serial_set_modem_mask(TelnetProtocol* p, int32_t flow) {
    // Any flow other than RTS/CTS or DTR/DSR gets a mask with all bits set.
    uint8_t mask = flow == FLOW_RTSCTS ? 238 : flow == FLOW_DTRDSR ? 221 : 255;
    p->SendComPort(cpo::SET_MODEMSTATE_MASK, mask);
}
