#include "serial/pump.h"

#include <algorithm>
#include <vector>

#include "platform/errors.h"
#include "serial/lsrmst.h"
#include "serial/params.h"
#include "serial/port.h"
#include "serial/telnet.h"

namespace {

constexpr int CHUNK = 2048;
constexpr int64_t WAIT_MS = 100;
constexpr uint64_t DRAIN_MS = 1000;

// One chunk taken from a queue, sent piece by piece.
struct chunk {
    uint8_t data[CHUNK];
    int len = 0;
    int off = 0;
    bool empty() const { return off == len; }
    void fill(byte_queue* q) {
        if (!empty()) return;
        off = 0;
        len = q->read(data, CHUNK);
        if (len < 0) len = 0;
    }
};

struct pump {
    serial_port* port;
    plat_socket_t sock;
    TelnetProtocol* protocol;
    lsrmst_parser* parser;
    comlog* log;
    chunk to_net, to_port;
    std::vector<uint8_t> stream;
    bool peer_eof = false;
    uint64_t eof_at = 0;
    // Bytes from the application are held until the line has been quiet for
    // the frame time-out (or a chunk is full), as a port's read with that
    // inter-character time-out completes: a frame goes out in one piece.
    uint64_t hold_until = 0;  // 0: nothing held
};

void parse_stream(pump* p) {
    if (p->stream.empty()) return;
    lsrmst_parse(p->parser, p->stream.data(), p->stream.size(), p->protocol);
    p->stream.clear();
}

// Sends what the socket takes now. false on a socket error.
bool send_some(pump* p) {
    for (;;) {
        p->to_net.fill(&p->protocol->to_net);
        if (p->to_net.empty()) return true;
        int n = plat_send(p->sock, p->to_net.data + p->to_net.off, p->to_net.len - p->to_net.off, 0);
        if (n < 0) {
            if (plat_last_error() == WSAEWOULDBLOCK) return true;
            comlog_error(p->log, "InOut(): WriteFile(hSock)");
            return false;
        }
        p->to_net.off += n;
    }
}

// Writes what the port takes now. false on a port error.
bool write_some(pump* p) {
    for (;;) {
        p->to_port.fill(&p->protocol->to_port);
        if (p->to_port.empty()) return true;
        long n = serial_port_write(p->port, p->to_port.data + p->to_port.off,
                                   static_cast<size_t>(p->to_port.len - p->to_port.off));
        if (n < 0) {
            if (plat_last_error() == WSAEWOULDBLOCK) return true;
            comlog_error(p->log, "InOut(): WriteFile(hC0C)");
            return false;
        }
        p->to_port.off += static_cast<int>(n);
    }
}

// One socket read. false on an error.
bool receive(pump* p) {
    uint8_t buf[CHUNK];
    int n = plat_recv(p->sock, buf, sizeof buf, 0);
    if (n < 0) {
        if (plat_last_error() == WSAEWOULDBLOCK) return true;
        comlog_error(p->log, "InOut(): ReadFile(hSock)");
        return false;
    }
    if (n == 0) {
        comlog_printf(p->log, "Received EOF\n");
        p->peer_eof = true;
        p->eof_at = serial_now_ms();
        return true;
    }
    p->protocol->NetToPort(buf, n);
    return true;
}

// One port read. false on an error.
bool read_port(pump* p) {
    serial_params params = link_params(p->protocol->link());
    long r = serial_port_read(p->port, params, &p->stream);
    if (r < 0 && plat_last_error() != WSAEWOULDBLOCK) {
        comlog_error(p->log, "InOut(): ReadFile(hC0C)");
        return false;
    }
    int32_t quiet_ms = frame_timeout_for(params.frame_timeout_ms, params.baud);
    if (r > 0 && quiet_ms > 0 && p->stream.size() < static_cast<size_t>(CHUNK)) {
        p->hold_until = serial_now_ms() + static_cast<uint64_t>(quiet_ms);
        return true;
    }
    p->hold_until = 0;
    parse_stream(p);
    return true;
}

// How long the next wait may be: up to the end of a held frame's quiet time.
int64_t wait_ms(const pump& p) {
    if (!p.hold_until) return WAIT_MS;
    uint64_t now = serial_now_ms();
    return p.hold_until <= now ? 0 : std::min<int64_t>(WAIT_MS, static_cast<int64_t>(p.hold_until - now));
}

// A held frame whose quiet time is over goes on.
void release_frame(pump* p) {
    if (!p->hold_until || serial_now_ms() < p->hold_until) return;
    p->hold_until = 0;
    parse_stream(p);
}

bool to_port_empty(const pump& p) { return p.to_port.empty() && p.protocol->to_port.size() == 0; }

}  // namespace

pump_end InOut(serial_port* port, plat_socket_t sock, TelnetProtocol* protocol, lsrmst_parser* parser,
               plat_handle stop) {
    pump p{port, sock, protocol, parser, protocol->link()->log, {}, {}, {}, false, 0};
    comlog_printf(p.log, "InOut() START\n");
    unsigned long nb = 1;
    plat_ioctlsocket(sock, PLAT_FIONBIO, &nb);
    protocol->Reset();
    protocol->Start();
    // The port's current settings open the stream, as a port switched into
    // escape mode reports them.
    serial_port_settings(port, link_params(protocol->link()), &p.stream, true);
    parse_stream(&p);
    for (;;) {
        if (!send_some(&p) || !write_some(&p)) return comlog_printf(p.log, "InOut() - STOP\n"), PUMP_ERROR;
        if (p.peer_eof && (to_port_empty(p) || serial_now_ms() - p.eof_at >= DRAIN_MS)) {
            comlog_printf(p.log, "EVENT_CLOSE\n");
            break;
        }
        plat_wait_item items[3] = {
            {stop, 0, 0, 0},
            {sock, 0, 0, 0},
            {serial_port_handle(*port), 0, 0, 0},
        };
        // The peer's bytes fill both queues: data goes to the port, and its
        // commands get answers towards itself, which a peer that never reads
        // would otherwise pile up here without end.
        if (!p.peer_eof && !protocol->to_port.over_limit() && !protocol->to_net.over_limit())
            items[1].want |= PLAT_WAIT_READ;
        if (!p.to_net.empty()) items[1].want |= PLAT_WAIT_WRITE;
        if (!protocol->to_net.over_limit()) items[2].want |= PLAT_WAIT_READ;
        if (!p.to_port.empty()) items[2].want |= PLAT_WAIT_WRITE;
        int n = plat_wait(items, 3, wait_ms(p));
        if (n < 0) {
            comlog_error(p.log, "InOut(): WaitForMultipleObjects()");
            comlog_printf(p.log, "InOut() - STOP\n");
            return PUMP_ERROR;
        }
        if (items[0].got) {
            comlog_printf(p.log, "EVENT_TERMINATE\n");
            comlog_printf(p.log, "InOut() - STOP\n");
            return PUMP_STOPPED;
        }
        if ((items[1].got & PLAT_WAIT_READ) && !receive(&p)) break;
        if ((items[2].got & PLAT_WAIT_READ) && !read_port(&p)) break;
        release_frame(&p);
        if (n == 0 && !p.hold_until) {
            // A quiet line: look for setting changes the notices missed.
            serial_port_settings(port, link_params(protocol->link()), &p.stream, false);
            parse_stream(&p);
        }
    }
    comlog_printf(p.log, "InOut() - STOP\n");
    return p.peer_eof ? PUMP_PEER_CLOSED : PUMP_ERROR;
}
