// The WSS thread: its loop, the adoption of upgraded sockets, and posting to
// it from other threads.
#include "webconsole/wss.h"

#include "core/host.h"
#include "core/ioloop.h"
#include "core/ipc.h"
#include "core/log.h"
#include "core/sockets.h"
#include "webconsole/web.h"
#include "webconsole/wss_session.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// Handler types on the WSS endpoint: text goes to the session layer, a socket record is adopted as
// a browser session.
enum : unsigned { IPC_WSS_TEXT = 0, IPC_WSS_SOCKET = 1 };
constexpr int WSS_THREAD_EXIT = 157;
// Answer codes of the web-proxy notices.
constexpr int NOTICE_PROXY_REQUIRED = 105;  // "Proxy authentication required"
constexpr int NOTICE_PROXY_FAILED = 106;    // "Proxy Authorization failed"

std::thread g_thread;
std::atomic<bool> g_stop{false};
std::mutex g_start_lock;
std::condition_variable g_started;
// Stays -1 until the thread stores web_server_start's result; the start wait ends only on a value
// of 0 or more.
int g_start_result = -1;

// The hand-over record: the socket and the Origin host it was upgraded for.
struct socket_handover {
    int64_t socket;
    char origin[256];
};

void wss_adopt_socket(const void* data, size_t len) {
    // A payload that is not exactly one record is dropped, so a short or foreign message never
    // becomes a socket.
    if (len != sizeof(socket_handover)) return;
    socket_handover h;
    // Copied out so the fields are read without relying on how the IPC buffer is aligned.
    memcpy(&h, data, sizeof h);
    // Balances the -1 taken by wss_transfer_socket on the sending thread.
    socket_transfer_count(plat_socket_t(h.socket), 1);
    wss_session_adopt(h.socket, h.origin);
}

void ipc_text(const void* data, size_t len) { wss_ipc_message(data, len); }

int wss_thread_main(unsigned port) {
    core_thread_init_hook();  // the host's chance to set the thread up
    ipc_set_own_id(IPC_ID_WSS);
    if (ipc_reopen() < 0) log_error("Cannot create WSS IPC socket");
    ipc_set_handler(IPC_WSS_TEXT, ipc_text);
    ipc_set_handler(IPC_WSS_SOCKET, wss_adopt_socket);
    int rc = web_server_start("127.0.0.1", port);
    {
        // Set under the lock the starter waits on, so its predicate cannot miss the change between
        // its test and its sleep.
        std::lock_guard<std::mutex> hold(g_start_lock);
        g_start_result = rc;
    }
    g_started.notify_all();
    // Ends on wss_thread_stop's flag or the process-wide terminate signal; each turn sleeps no
    // longer than the next countdown needs.
    while (!g_stop && !(ios_signal_word() & IOS_SIG_TERMINATE)) {
        uint32_t signals = 0;
        ios_poll(wss_countdown_timeout_us(), &signals);
        wss_countdown_tick();
    }
    // Teardown runs in reverse of start: sessions, then the listener, then the IPC endpoint.
    wss_sessions_free_all();
    web_server_shutdown();
    ipc_close();
    return WSS_THREAD_EXIT;
}

void wss_thread_proc(unsigned port) { wss_thread_main(port); }

}  // namespace

int wss_thread_start(unsigned port) {
    g_stop = false;
    g_start_result = -1;
    g_thread = std::thread(wss_thread_proc, port);
    std::unique_lock<std::mutex> hold(g_start_lock);
    g_started.wait(hold, [] { return g_start_result >= 0; });
    return g_start_result;
}

void wss_thread_stop() {
    if (!g_thread.joinable()) return;
    g_stop = true;
    // An empty text wakes the thread's poll, so the loop tests g_stop again before the join.
    ipc_send(IPC_ID_WSS, IPC_WSS_TEXT, "", 0);
    g_thread.join();
}

int wss_transfer_socket(plat_socket_t s, const char* origin) {
    socket_handover h{};
    h.socket = s;
    // An origin longer than 255 bytes is cut; the record was zeroed, so its tail is NUL.
    snprintf(h.origin, sizeof h.origin, "%s", origin);
    int rc = ipc_send(IPC_ID_WSS, IPC_WSS_SOCKET, &h, sizeof h);
    if (rc < 0) {
        log_error("Could not transfer socket %d to WSS thread (res %d)", int(s), rc);
        return -1;
    }
    // Only after a successful send; on failure the count and the socket stay with the caller.
    socket_transfer_count(s, -1);  // the WSS thread counts it from here
    return 0;
}

void wss_post_text(const char* text, size_t len) {
    // On the WSS thread itself the text is handled at once instead of through IPC to its own
    // endpoint.
    if (ipc_own_id() == IPC_ID_WSS) wss_ipc_message(text, len);
    else ipc_send(IPC_ID_WSS, IPC_WSS_TEXT, text, len);
}

void wss_post_status(char letter, uint32_t value, const char* text) {
    char msg[260];
    int n = snprintf(msg, sizeof msg, "S%c%x;%s", letter, value, text ? text : "");
    // A negative result sends nothing; a truncated one, such as a 300-byte text, sends the 259
    // bytes that fit.
    wss_post_text(msg, n < 0 ? 0 : size_t(n) >= sizeof msg ? sizeof msg - 1 : size_t(n));
}

void wss_post_proxy_notice(const char* host, int port, int failed) {
    char text[300];
    int n = snprintf(text, sizeof text, "A%d;%s:%d", failed ? NOTICE_PROXY_FAILED : NOTICE_PROXY_REQUIRED,
                     host ? host : "", port);
    // An encoding error posts nothing; otherwise the length is clamped to 299 and the NUL added:
    // "A105;h:80" goes as 10 bytes.
    if (n < 0) return;
    // Posted with its terminating NUL.
    wss_post_text(text, (size_t(n) < sizeof text ? size_t(n) : sizeof text - 1) + 1);
}

void wss_post_event(uint32_t session, uint32_t kind, uint32_t value) {
    // The zero first word is what marks these 16 bytes as an event and not text.
    wss_event ev = {0, session, kind, value};
    wss_post_text(reinterpret_cast<const char*>(&ev), sizeof ev);
}
