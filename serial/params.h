// Serial settings of a session and the configuration text that asks for one.
//
// The text, as the attach hook writes it: "<dotted IPv4>:<port> " then six
// setting characters (baud letter a-l, parity digit 0 none / 1 even / 2 odd,
// data bits 7/8, stop bits 1/2, flow letter n/r/x, one more character), an
// optional "T<frame time-out in ms>", and free text whose part from the first
// '[' on is shown in the status. Settings use the Windows codes throughout.
#pragma once
#include <cstdint>
#include <string>

enum serial_parity : int32_t { PARITY_NONE = 0, PARITY_ODD = 1, PARITY_EVEN = 2, PARITY_MARK = 3, PARITY_SPACE = 4 };
enum serial_stop : int32_t { STOP_ONE = 0, STOP_ONE_HALF = 1, STOP_TWO = 2 };
enum serial_flow : int32_t { FLOW_NONE = 0, FLOW_XONXOFF = 1, FLOW_RTSCTS = 2, FLOW_DTRDSR = 3 };

struct serial_params {
    int32_t baud = 19200;
    int32_t data_bits = 8;
    int32_t parity = PARITY_NONE;
    int32_t stop_bits = STOP_ONE;
    int32_t flow = FLOW_NONE;
    int32_t break_state = 0;
    int32_t frame_timeout_ms = 0;
};

struct com_config {
    std::string host;
    uint16_t port = 0;
    serial_params params;
    std::string suffix;  // from the first '[' on, or empty
};

// false when the text does not follow the grammar.
bool com_config_parse(const char* text, com_config* out);

// Display names; "?" out of range.
const char* parity_name(int32_t parity);
const char* stopbits_name(int32_t stop);
const char* flow_name(int32_t flow);

// The inter-character time-out the port uses: the configured one, or the
// time of five characters (50000 / baud + 1 ms) when none is configured.
int32_t frame_timeout_for(int32_t timeout_ms, int32_t baud);
