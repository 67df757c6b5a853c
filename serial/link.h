// What the telnet protocol and the port-side parser share with their serial
// session: the current settings, the session's state, the trace, and the
// port's reactions to the peer. One record per session, passed in.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "serial/comlog.h"
#include "serial/params.h"

enum serial_state : int {
    SERIAL_CREATED = 0,
    SERIAL_PORT_KNOWN = 1,
    SERIAL_CONNECTED = 2,
    SERIAL_COM_PORT_AGREED = 3,
};

struct serial_link {
    // Written on the serial thread; read for the status text under the lock.
    serial_params params;
    std::mutex params_lock;
    std::atomic<int> state{SERIAL_CREATED};
    comlog* log = nullptr;
    // Response time: set when the options go out, measured at the peer's
    // first DONT of the probe option.
    uint64_t rtt_start_ms = 0;
    uint32_t rtt_ms = 0;
    // The port's side of the peer's notices; null: nothing to do.
    void (*modem_control)(void* port, uint32_t value, uint32_t mask) = nullptr;
    void (*set_flow)(void* port, int32_t flow) = nullptr;
    void* port = nullptr;
};

// Changes one setting where the status text may be reading.
inline void link_set(serial_link* link, int32_t serial_params::*field, int32_t value) {
    std::lock_guard<std::mutex> g(link->params_lock);
    link->params.*field = value;
}
inline serial_params link_params(serial_link* link) {
    std::lock_guard<std::mutex> g(link->params_lock);
    return link->params;
}
