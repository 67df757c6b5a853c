// The data path of a serial session: bytes between the port and the TCP
// connection to the relayed serial device, through the telnet protocol and
// the port-side parser. One chunk of at most 2048 bytes in flight each way,
// a 100 ms wait granularity, nothing else running on the thread.
//
// The pump ends on the stop event, on an error, or when the peer has closed
// and everything it sent has been handed to the port (at most one second is
// given to that); it never turns without waiting once the peer has gone.
#pragma once
#include <cstdint>

#include "platform/net.h"
#include "platform/wait.h"

struct serial_port;
struct lsrmst_parser;
class TelnetProtocol;

enum pump_end : int {
    PUMP_STOPPED = 0,     // the stop event
    PUMP_PEER_CLOSED = 1, // the peer's end of stream
    PUMP_ERROR = 2,       // a socket, port or wait failure
};

pump_end InOut(serial_port* port, plat_socket_t sock, TelnetProtocol* protocol, lsrmst_parser* parser,
               plat_handle stop);
