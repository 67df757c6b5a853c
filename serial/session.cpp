/*
 * Runs one serial session on its own thread and lets other threads replace, stop or query it.
 * serial_apply builds the session under the manager's lock, starts serial_thread and waits on the
 * ready event, which the thread sets once its port has opened or failed. The thread then loops: it
 * waits the retry delay on the stop event, connects, runs the pump and disconnects, until the stop
 * event ends a wait or the pump. Readers of the running session take only status_lock, which
 * guards the session pointer.
 */
#include "serial/session.h"

#include <arpa/inet.h>
#include <climits>
#include <system_error>
#include <thread>

#include "platform/errors.h"
#include "platform/net.h"
#include "platform/wait.h"
#include "serial/lsrmst.h"
#include "serial/port.h"
#include "serial/pump.h"
#include "serial/telnet.h"

struct serial_session {
    serial_link link;
    comlog log;
    serial_port port;
    TelnetProtocol protocol{&link, SESSION_QUEUE_LIMIT, SESSION_QUEUE_LIMIT};
    lsrmst_parser parser;
    com_config config;
    int number = 0;
    plat_handle stop = PLAT_INVALID_HANDLE;
    plat_handle ready = PLAT_INVALID_HANDLE;
    // Set by the thread before it signals ready when the port fails to open, so
    // serial_session_start can tell that failure from a started session.
    std::atomic<bool> ended{false};
    std::thread thread;
    serial_env env;
};

namespace {

void no_modem_control(void* port, uint32_t value, uint32_t mask) {
    // A pty has no modem lines to mirror the peer's into; the trace keeps them.
    (void)port;
    (void)value;
    (void)mask;
}

// Connects, waiting on the stop event as well. The socket, or -1.
plat_socket_t Connect(serial_session* s) {
    // The host must be in the numeric form plat_inet_aton takes; anything else fails with a
    // host-not-found error before any socket is made.
    comlog* log = &s->log;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(s->config.port);
    if (!plat_inet_aton(s->config.host.c_str(), &a.sin_addr)) {
        plat_set_last_error(WSAHOST_NOT_FOUND);
        comlog_error(log, "SetAddr(): gethostbyname(\"%s\")", s->config.host.c_str());
        return -1;
    }
    plat_socket_t sock = plat_socket(AF_INET, SOCK_STREAM, 0);
    if (sock == PLAT_INVALID_SOCKET) {
        comlog_error(log, "Connect(): socket()");
        return -1;
    }
    // With Nagle's algorithm off, a frame the pump releases is sent at once instead of waiting to
    // be merged with later bytes.
    if (s->config.params.frame_timeout_ms) {
        comlog_printf(log, "Frame Timeout specified; using TCP_NODELAY\n");
        int one = 1;
        plat_setsockopt(sock, PLAT_IPPROTO_TCP, PLAT_TCP_NODELAY, &one, sizeof one);
    }
    unsigned long nb = 1;
    plat_ioctlsocket(sock, PLAT_FIONBIO, &nb);
    int err = 0;
    // While a non-blocking connect is in progress, the wait has no time-out and ends on the stop
    // event (reported as WSAEINTR) or on the socket, whose SO_ERROR then gives the result.
    if (plat_connect(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        err = plat_last_error();
        if (err == WSAEWOULDBLOCK || err == WSAEINPROGRESS) {
            plat_wait_item w[2] = {{s->stop, 0, 0, 0}, {sock, PLAT_WAIT_WRITE | PLAT_WAIT_EXCEPT, 0, 0}};
            plat_wait(w, 2, -1);
            int len = sizeof err;
            err = w[0].got ? WSAEINTR : 0;
            if (!err) plat_getsockopt(sock, PLAT_SOL_SOCKET, PLAT_SO_ERROR, &err, &len);
        }
    }
    const char* host = s->config.host.c_str();
    if (err) {
        plat_set_last_error(err);
        comlog_error(log, "Connect(): connect(\"%s\", \"%u\")", host, s->config.port);
        plat_closesocket(sock);
        return -1;
    }
    comlog_printf(log, "Connect(\"%s\", \"%u\") - OK\n", host, s->config.port);
    return sock;
}

void Disconnect(serial_session* s, plat_socket_t sock) {
    if (plat_shutdown(sock, SHUT_RDWR) != 0) comlog_error(&s->log, "Disconnect(): shutdown()");
    if (plat_closesocket(sock) != 0) comlog_error(&s->log, "Disconnect(): closesocket()");
    comlog_printf(&s->log, "Disconnect() - OK\n");
}

void serial_thread(serial_session* s) {
    // ready is set on both paths below, so serial_session_start never waits forever; on failure
    // ended is set first, so it returns -2.
    std::string link = serial_port_link(s->env, s->number);
    int e = serial_port_open(&s->port, s->config.params, link);
    if (e) {
        plat_set_last_error(e);
        comlog_error(&s->log, "OpenC0C(): CreateFile(\"%s\")", link.c_str());
        s->ended = true;
        plat_event_set(s->ready);
        return;
    }
    comlog_printf(&s->log, "Applications open COM%d as %s\n", s->number, link.c_str());
    comlog_printf(&s->log, "Setting frame timeout %d ms\n",
                  frame_timeout_for(s->config.params.frame_timeout_ms, s->config.params.baud));
    plat_event_set(s->ready);
    // attempt counts connects since the last success: three failures in a row wait 500, 1000 and
    // 1500 ms before their attempts, and a made connection starts again at 500.
    int attempt = 0;
    for (;;) {
        attempt++;
        // 0 is the stop event: a stop during a retry wait ends the thread without another connect.
        if (plat_wait_one(s->stop, session_retry_delay_ms(attempt)) == 0) break;
        plat_socket_t sock = Connect(s);
        if (sock == PLAT_INVALID_SOCKET) continue;
        s->link.state = SERIAL_CONNECTED;  // until this peer agrees to COM-PORT-OPTION
        attempt = 0;
        if (s->env.refresh) s->env.refresh(s->env.refresh_ctx);
        pump_end end = InOut(&s->port, sock, &s->protocol, &s->parser, s->stop);
        Disconnect(s, sock);
        // A peer close or an error only leads to the next connect; the port is closed only after
        // the loop, so its link stays across reconnects.
        if (end == PUMP_STOPPED) break;
    }
    serial_port_close(&s->port);
}

// Stops the thread (it watches the stop event everywhere it waits) and
// releases the session.
void serial_session_stop(serial_session* s) {
    // A session whose set-up failed before its thread started has nothing to join; only its
    // handles and log are released.
    if (s->thread.joinable()) {
        plat_event_set(s->stop);
        s->thread.join();
    }
    plat_handle_close(s->stop);
    plat_handle_close(s->ready);
    comlog_close(&s->log);
    s->protocol.Reset();
}

int serial_session_start(serial_session* s, const char* text) {
    // Only a session whose port pair is known may start; -1 also covers text com_config_parse
    // rejects, and -2 covers a thread that could not be made or a port that did not open.
    if (s->link.state != SERIAL_PORT_KNOWN) return -1;
    comlog_printf(&s->log, "Using virtual port COM%u\n", static_cast<unsigned>(s->number));
    if (!com_config_parse(text, &s->config)) return -1;
    s->link.params = s->config.params;
    try {
        s->thread = std::thread(serial_thread, s);
    } catch (const std::system_error&) {
        // What the system answers when it makes no more threads.
        plat_set_last_error(FL_ERROR_NOT_ENOUGH_MEMORY);
        comlog_error(&s->log, "CreateThread()");
        return -2;
    }
    plat_wait_one(s->ready, -1);
    return s->ended ? -2 : 0;
}

}  // namespace

std::string serial_port_link(const serial_env& env, int n) { return env.port_folder + "/COM" + std::to_string(n); }

// The session is taken out under status_lock but stopped after that lock is released, so status
// queries do not wait for the join; forgetting last_text makes the next apply start afresh.
void serial_manager_clear(serial_manager* m) {
    std::lock_guard<std::mutex> g(m->lock);
    std::unique_ptr<serial_session> gone;
    {
        std::lock_guard<std::mutex> shown(m->status_lock);
        gone = std::move(m->session);
    }
    if (gone) serial_session_stop(gone.get());
    m->have_last = false;
    m->last_text.clear();
}

void serial_manager_end(serial_manager* m) {
    // ended is set before the session is taken, without m->lock, so an apply in progress either
    // sees it at its status_lock check and stops its own session, or has put it in place and it is
    // stopped here.
    m->ended = true;
    std::unique_ptr<serial_session> gone;
    {
        std::lock_guard<std::mutex> shown(m->status_lock);
        gone = std::move(m->session);
    }
    if (gone) serial_session_stop(gone.get());
}

serial_manager::serial_manager() = default;
serial_manager::~serial_manager() { serial_manager_clear(this); }

int serial_apply(serial_manager* m, const char* text) {
    if (!text || !*text) {
        serial_manager_clear(m);
        return 0;
    }
    {
        std::lock_guard<std::mutex> g(m->lock);
        // An unchanged text leaves the running session alone; the lock is let go first because
        // serial_manager_clear takes it itself.
        if (m->have_last && m->last_text == text) return 0;
    }
    serial_manager_clear(m);
    std::lock_guard<std::mutex> g(m->lock);
    if (m->ended) return -2;
    m->last_text = text;
    m->have_last = true;
    auto s = std::make_unique<serial_session>();
    s->env = m->env;
    if (s->env.folders) s->env.folders(&s->env);
    comlog_open(&s->log, s->env.log_folder + "/comlog.txt");
    s->link.log = &s->log;
    s->link.modem_control = no_modem_control;
    s->link.port = &s->port;
    s->stop = plat_event_create(true, false);
    s->ready = plat_event_create(true, false);
    // 0 from port_setup means no pair: the session, which has no thread yet, is released and -1 is
    // returned.
    s->number = m->env.port_setup ? m->env.port_setup(m->env.port_setup_ctx, 0) : 0;
    if (s->number == 0) {
        serial_session_stop(s.get());
        return -1;
    }
    s->link.state = SERIAL_PORT_KNOWN;
    int r = serial_session_start(s.get(), text);
    if (r != 0) {
        serial_session_stop(s.get());
        return r;
    }
    // Put in place unless the host ended meanwhile (it looks under the same
    // lock once it has said so).
    std::unique_lock<std::mutex> shown(m->status_lock);
    if (m->ended) {
        shown.unlock();
        serial_session_stop(s.get());
        return -2;
    }
    m->session = std::move(s);
    return 0;
}

// The number changes only when the relink succeeds, so after a failure the old link and the status
// text stay; an n of 0 or below, or the current number, changes nothing.
void serial_port_renamed(serial_manager* m, int n) {
    // Under the status lock only: a set-up in progress (which holds the
    // manager's lock) must not hold up the dialog that renamed the pair.
    std::lock_guard<std::mutex> g(m->status_lock);
    serial_session* s = m->session.get();
    if (!s || n <= 0 || n == s->number) return;
    if (serial_port_relink(&s->port, serial_port_link(s->env, n)) == 0) s->number = n;
}

std::string serial_port_path(serial_manager* m) {
    std::lock_guard<std::mutex> g(m->status_lock);
    return m->session ? m->session->port.link_path : std::string();
}

std::string serial_status_text(serial_manager* m) {
    std::lock_guard<std::mutex> g(m->status_lock);
    serial_session* s = m->session.get();
    // Empty until the link state reaches SERIAL_CONNECTED, which the thread sets on each made
    // connection; snprintf cuts the text to 127 characters.
    if (!s || s->link.state < SERIAL_CONNECTED) return {};
    serial_params p = link_params(&s->link);
    char parity = p.parity == PARITY_ODD ? 'o' : p.parity == PARITY_EVEN ? 'e' : 'n';
    char buf[128];
    std::snprintf(buf, sizeof buf, "COM%d: %s:%d %d,%d%c%s %s %s", s->number, s->config.host.c_str(),
                  s->config.port, p.baud, p.data_bits, parity, stopbits_name(p.stop_bits), flow_name(p.flow),
                  s->config.suffix.c_str());
    return buf;
}

int session_retry_delay_ms(int attempt) {
    // Multiplied in long long so a large attempt cannot overflow before the clamp: attempt 4 gives
    // 2000 ms.
    long long delay = static_cast<long long>(SESSION_RETRY_STEP_MS) * attempt;
    // Kept within an int wait; millions of attempts (years) from being reached.
    return static_cast<int>(std::min<long long>(delay, INT_MAX));
}
