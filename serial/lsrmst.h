// The port side's in-band stream: data bytes with escape sequences (escape
// byte 0x01, a code, the code's bytes) telling line status, modem status,
// speed, line control and handshake changes. The parser turns them into
// COM-PORT-OPTION commands for the peer and passes data bytes on in batches
// of up to 2048. Its state carries over between reads and connections.
#pragma once
#include <cstddef>
#include <cstdint>

class TelnetProtocol;

constexpr uint8_t LSRMST_ESCAPE = 0x01;
enum lsrmst_code : uint8_t {
    LSRMST_ESCAPED_BYTE = 0,  // the escape byte as data
    LSRMST_LSR_DATA = 1,      // line status, then a data byte
    LSRMST_LSR = 2,           // line status
    LSRMST_MST = 3,           // modem status
    LSRMST_BAUD = 16,         // u32 little-endian
    LSRMST_LINE_CONTROL = 17, // data bits, parity, stop bits (Windows codes)
    LSRMST_HANDFLOW = 18,     // ControlHandShake, FlowReplace, XonLimit, XoffLimit (u32 LE each)
};
constexpr size_t LSRMST_BATCH = 2048;

struct lsrmst_parser {
    enum { DATA, AFTER_ESCAPE, IN_SEQUENCE } state = DATA;
    uint8_t code = 0;
    size_t pos = 0;
    uint8_t scratch[16] = {};
    uint8_t pending[LSRMST_BATCH] = {};
    size_t pending_len = 0;
    bool modem_status_seen = false;  // the session's first modem status was handled
};

void lsrmst_parse(lsrmst_parser* parser, const uint8_t* bytes, size_t n, TelnetProtocol* protocol);
void lsrmst_push(lsrmst_parser* parser, uint8_t byte, TelnetProtocol* protocol);
void lsrmst_flush(lsrmst_parser* parser, TelnetProtocol* protocol);
