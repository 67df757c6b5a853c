// The serial session: a configuration text asks for one; the session opens
// the virtual port, connects to the relayed serial device and runs the pump,
// reconnecting with a growing delay (500 ms more per failed attempt, waited
// on the stop event) until it is stopped. At most one session exists; a new
// text replaces it, an empty one removes it, an unchanged one does nothing.
// Every step is traced in "comlog.txt" in the log folder.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "serial/params.h"

constexpr int SESSION_RETRY_STEP_MS = 500;
constexpr int SESSION_STOP_WAIT_MS = 5000;
// The wait before the given attempt (1, 2, ...) of a connect: 500 ms times
// the attempt's number, without bound (a stop ends any wait at once).
int session_retry_delay_ms(int attempt);
// Bytes held for either side before the pump stops reading from the other,
// so a fast peer and a slow application (or the reverse) cannot grow memory.
constexpr int SESSION_QUEUE_LIMIT = 256 * 1024;

// Where the session finds its port pair and its folders.
struct serial_env {
    std::string log_folder;  // comlog.txt goes here
    std::string port_folder; // links COM<n> live here
    // Fills the two folders when a session starts, for a host whose folders
    // are known only once it runs (the program's data folder comes with the
    // configuration the device core loads); null: the two as they are.
    void (*folders)(serial_env* env) = nullptr;
    // The pair's number n (of COM<n>), setting it up when missing; 0 when
    // there is none. wanted 0: any.
    int (*port_setup)(void* ctx, int wanted) = nullptr;
    void* port_setup_ctx = nullptr;
    // Called on the session's thread when its status text may have changed;
    // it must only post the news (the manager's lock may be held meanwhile).
    void (*refresh)(void* ctx) = nullptr;
    void* refresh_ctx = nullptr;
};

struct serial_session;

struct serial_manager {
    serial_env env;
    // Held through a whole apply or clear, the port pair's set-up included
    // (which may poll for 30 s or wait on an error box).
    std::mutex lock;
    // Held only to put a session in place or take it away, so the status
    // text never waits for a set-up.
    std::mutex status_lock;
    std::unique_ptr<serial_session> session;
    std::string last_text;
    bool have_last = false;
    // The host is ending: no session starts any more.
    std::atomic<bool> ended{false};
    serial_manager();
    ~serial_manager();
};

// 0 on success, -1 bad text or no port pair, -2 the session could not start.
// Null or empty text stops the session.
int serial_apply(serial_manager* m, const char* text);
inline int serial_stop(serial_manager* m) { return serial_apply(m, nullptr); }
void serial_manager_clear(serial_manager* m);
// The host's end: the session stops and no other starts, without waiting for
// an apply in progress (a port pair's set-up may take 30 s or wait on a box).
void serial_manager_end(serial_manager* m);
// "COM<n>: host:port baud,bits<parity><stop> <flow> <suffix>", or empty while
// no connection has been made. Never waits for an apply in progress.
std::string serial_status_text(serial_manager* m);
// The pair was renamed to COM<n> (the Options dialog): a running session
// takes the number, and the application finds the port under the new name.
void serial_port_renamed(serial_manager* m, int n);
// The link path of COM<n> in the port folder.
std::string serial_port_link(const serial_env& env, int n);
// Where applications open the running session's port; empty without one.
std::string serial_port_path(serial_manager* m);
