// Telnet framing of the serial session's TCP stream, with the RFC 2217
// COM-PORT-OPTION (44) commands this side sends and the peer's notices.
//
// `Protocol` keeps the two byte queues (to the peer, to the port) and passes
// bytes through unchanged; `TelnetProtocol` doubles 255 towards the peer and
// runs the receive state machine on the peer's bytes. Unknown commands,
// unknown subnegotiations and notices of the wrong length are ignored, never
// fatal. Not implemented: any option beyond binary, suppress-go-ahead and
// COM-PORT-OPTION (all others are refused).
#pragma once
#include <cstdint>
#include <vector>

#include "serial/link.h"
#include "serial/queue.h"

namespace telnet {
enum : uint8_t {
    SE = 240, SB = 250, WILL = 251, WONT = 252, DO = 253, DONT = 254, IAC = 255,
};
enum : uint8_t { OPT_BINARY = 0, OPT_SGA = 3, OPT_COM_PORT = 44, OPT_PROBE = 47 };
enum : uint8_t { OPTION_REFUSED = 0, OPTION_ALLOWED = 1, OPTION_ENABLED = 2 };
}  // namespace telnet

// COM-PORT-OPTION commands (client to server); the server answers with the
// same code plus 100.
namespace cpo {
enum : uint8_t {
    SET_BAUDRATE = 1, SET_DATASIZE = 2, SET_PARITY = 3, SET_STOPSIZE = 4, SET_CONTROL = 5,
    NOTIFY_MODEMSTATE = 7, SET_MODEMSTATE_MASK = 11, SERVER_OFFSET = 100,
};
// SET-CONTROL values.
enum : uint8_t {
    FLOW_NONE = 1, FLOW_XONXOFF = 2, FLOW_HARDWARE = 3, BREAK_ON = 5, BREAK_OFF = 6,
    DTR_ON = 8, DTR_OFF = 9, RTS_ON = 11, RTS_OFF = 12, FLOW_DSR = 19,
};
// Modem state bits.
enum : uint8_t { MS_CTS = 0x10, MS_DSR = 0x20, MS_RI = 0x40, MS_DCD = 0x80 };
}  // namespace cpo

class Protocol {
public:
    Protocol(int to_net_limit, int to_port_limit) : to_net(to_net_limit), to_port(to_port_limit) {}
    virtual ~Protocol() = default;
    virtual int PortToNet(const uint8_t* bytes, int n);
    virtual int NetToPort(const uint8_t* bytes, int n);
    virtual void Reset();
    virtual void Start() {}

    byte_queue to_net;
    byte_queue to_port;
};

class TelnetProtocol : public Protocol {
public:
    TelnetProtocol(serial_link* link, int to_net_limit, int to_port_limit)
        : Protocol(to_net_limit, to_port_limit), link_(link) {}
    int PortToNet(const uint8_t* bytes, int n) override;
    int NetToPort(const uint8_t* bytes, int n) override;
    void Reset() override;
    void Start() override;

    void SendOption(uint8_t command, uint8_t option);
    void SendSubnegotiation(uint8_t option, const uint8_t* data, int n);
    // One COM-PORT-OPTION command with a one-byte value, or a 4-byte one.
    void SendComPort(uint8_t command, uint8_t value);
    void SendBaud(uint32_t baud);
    // Every setting and line this side holds, for a peer that has just
    // agreed to COM-PORT-OPTION (a new peer starts from its own defaults).
    void SendSettings();

    serial_link* link() const { return link_; }

private:
    enum rx_state { RX_DATA, RX_IAC, RX_OPTION, RX_SB, RX_SB_IAC };
    void on_command(uint8_t option);
    void on_subnegotiation();

    serial_link* link_;
    rx_state rx_ = RX_DATA;
    uint8_t command_ = 0;
    uint8_t sb_option_ = 0;
    std::vector<uint8_t> sb_;
    struct option_state {
        uint8_t local;
        uint8_t remote;
    } options_[256]{};
};

// SET-CONTROL for break on or off when it differs from the session's state.
void send_break_state(TelnetProtocol* p, bool on);
// SET-MODEMSTATE-MASK for the flow control: DSR or CTS left out when they
// carry the flow control.
void serial_set_modem_mask(TelnetProtocol* p, int32_t flow);
// Milliseconds of the monotonic clock.
uint64_t serial_now_ms();
