// Activating a remote device and the relay driver's thread.
#include "serverlink/activation.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/addr.h"
#include "core/ipc.h"
#include "core/log.h"
#include "core/port.h"
#include "platform/clock.h"
#include "platform/named_event.h"
#include "serverlink/session.h"

namespace {

constexpr int SUB_ACTIVATE = 7;
constexpr uint8_t OP_BROWSER = 23;
constexpr uint8_t SUB_ATTACH = 9;
constexpr uint8_t SUB_DETACH = 10;
constexpr int ACTIVATE_VALUE = 1;
constexpr uint8_t FLAG_QUIET = 0x40;
constexpr uint8_t FLAG_NO_IDENTITY = 0x08;
constexpr uint8_t FLAG_AGAIN = 0x02;
// zez_activate_device cuts the account to this many bytes.
constexpr size_t MAX_ACCOUNT = 64;
// identity_name keeps its result below this length.
constexpr size_t MAX_DEVICE_NAME = 128;
// text_below accepts lengths below its max, so the selected name is at most 126 bytes.
constexpr size_t MAX_NAME = 127;
// The hex device id and the short text are each below this length.
constexpr size_t MAX_SHORT = 31;
// The token check passes MAX_TOKEN + 1, so a token of up to 126 bytes is accepted.
constexpr size_t MAX_TOKEN = 126;
constexpr int SESSION_ACTIVATION = 5;
// The interval for polling running and started while waiting on a driver thread.
constexpr unsigned STOP_POLL_MS = 10;
constexpr char EVENT_NAME[] = "Fernlock@ZEZ";

// The server-link thread's side.
struct link_side {
    int state = KS_ACT_NO_LINK;
    // True while an activation request awaits its answer; it makes zez_reset report a reset
    // instead of stopping the driver.
    bool report_owed = false;
    ks_activation act;
};
// thread_local: a call made from another thread works on a separate, freshly initialised state.
thread_local link_side t_side;

// The process's one driver.
struct driver_slot {
    // Guards thread, stop, ev, lines and args; running, ended and the start record's started are
    // atomics and are polled without the lock.
    std::mutex mu;
    std::thread thread;
    // Set by the starter before the thread exists, and cleared by the thread as its very last
    // step, after its cleanup. reap joins only once this is false.
    std::atomic<bool> running{false};
    // The driver has told the browser session that it ended; its thread may
    // still be finishing (unsent output lingers), but it is no driver to stop.
    std::atomic<bool> ended{false};
    // Handed to the body as stop_event; zez_driver_stop sets it.
    plat_handle stop = PLAT_INVALID_HANDLE;
    plat_named_event ev;
    std::string lines;  // "user=...\ndevice=...\n"
    // Incremented on each start, so it only yields 0, the failure value of zez_driver_start, once
    // it wraps.
    unsigned serial = 0;
    // The running thread's start record: kept until the thread is joined,
    // so the starter may read its result whenever the thread gets there.
    std::unique_ptr<ks_driver_args> args;
    // Set by ks_activation_set_driver; while it is null, every start is refused.
    ks_driver_body body = nullptr;
};
driver_slot& slot() {
    static driver_slot& s = *new driver_slot;  // outlives every thread
    return s;
}

// Joins a driver that has ended; the lock is held.
void reap(driver_slot& s) {
    // Joins only a thread that has finished its work, so the join does not wait on the body. The
    // start record is freed only after the join, because the thread reads it until then.
    if (s.thread.joinable() && !s.running.load()) {
        s.thread.join();
        s.args.reset();
        plat_handle_close(s.stop);
        s.stop = PLAT_INVALID_HANDLE;
    }
}

std::string event_path() { return status_file_path(EVENT_NAME); }

void driver_thread(ks_driver_args* start) {
    driver_slot& s = slot();
    // A body that returns without reporting is marked failed, which ends the starter's wait loop.
    s.body(start);
    if (start->started.load() == 0) ks_driver_started(start, false);
    {
        std::lock_guard<std::mutex> g(s.mu);
        plat_named_event_close(&s.ev);
        s.lines.clear();
    }
    // Cleared after the cleanup under the lock, so a reap that sees false finds the event closed
    // and lines cleared.
    s.running = false;
}

// A driver that has ended may still be finishing: waits for its thread.
void wait_ended(driver_slot& s, std::unique_lock<std::mutex>& g) {
    if (!s.thread.joinable() || !s.ended.load()) return;
    // The lock is released while polling because driver_thread takes it for its cleanup before it
    // clears running.
    g.unlock();
    while (s.running.load()) plat_sleep_ms(STOP_POLL_MS);
    g.lock();
    reap(s);
}

}  // namespace

unsigned zez_driver_start(const ks_activation& a, bool report_owed) {
    driver_slot& s = slot();
    std::unique_lock<std::mutex> g(s.mu);
    // A finished driver is joined, and one that has announced its end is waited for. Only a driver
    // still running leaves the thread joinable and refuses the start below.
    reap(s);
    wait_ended(s, g);
    std::string path = event_path();
    if (!s.body || s.thread.joinable()) {
        log_info("Event %s already exists; is ZEZ driver already running?", path.c_str());
        return 0;
    }
    int e = plat_named_event_create(path.c_str(), &s.ev);
    // The named event already exists, which may be another process's driver.
    if (e == EADDRINUSE) {
        log_info("Event %s already exists; is ZEZ driver already running?", path.c_str());
        return 0;
    }
    if (e) {
        log_error("Failed to create event %s", path.c_str());
        return 0;
    }
    s.args = std::make_unique<ks_driver_args>();
    ks_driver_args* start = s.args.get();
    start->activation = a;
    start->current = *ks_current_conn();
    start->report_owed = report_owed;
    s.stop = plat_event_create(true, false);
    start->stop_event = s.stop;
    s.lines = "user=" + a.account + "\ndevice=" + a.selected_name + "\n";
    // running and ended are set before the thread starts, so driver_thread's final store is the
    // only thing that clears running.
    s.running = true;
    s.ended = false;
    unsigned serial = ++s.serial;
    start->serial = serial;
    try {
        s.thread = std::thread(driver_thread, start);
    } catch (const std::system_error&) {
        // No thread: nothing runs, so the marks of a running driver go again.
        log_info("Failed to start ZEZ driver");
        s.args.reset();
        s.running = false;
        s.lines.clear();
        plat_named_event_close(&s.ev);
        plat_handle_close(s.stop);
        s.stop = PLAT_INVALID_HANDLE;
        return 0;
    }
    // Until the thread says it is set up or ends: a driver given up on
    // while its thread goes on would run unseen by its activation.
    for (;;) {
        int st = start->started.load();
        if (st > 0) {
            log_info("Started ZEZ driver #%x", serial);
            return serial;
        }
        if (st < 0) break;
        plat_sleep_ms(STOP_POLL_MS);
    }
    log_info("Failed to initialize ZEZ driver #%x", serial);
    return 0;
}

namespace {

// A length-prefixed text of fewer than max bytes; false when it does not fit.
bool text_below(ks_reader& r, size_t max, std::string* out) {
    // A one-byte length followed by that many bytes. A null out only skips the text; with a max of
    // 256, any length fits.
    size_t n = r.u8();
    const uint8_t* b = r.bytes(n);
    if (!b || n >= max) return false;
    if (out) out->assign(reinterpret_cast<const char*>(b), n);
    return true;
}

// The accepted answer: name, device id, short text and token into the
// activation; false when it does not parse or names another device.
bool parse_accepted(ks_reader& r, ks_activation* a) {
    std::string hex;
    // The layout: 4 skipped bytes, a skipped text, the selected name, 2 skipped bytes, the hex
    // device id, the short text, and an optional token.
    r.skip(4);
    if (!text_below(r, 256, nullptr) || !text_below(r, MAX_NAME, &a->selected_name)) return false;
    r.le16();
    if (!text_below(r, MAX_SHORT, &hex) || !text_below(r, MAX_SHORT, &a->short_text)) return false;
    char want[16];
    snprintf(want, sizeof want, "%x", a->device_id);
    // Rejects the answer only when both forms fail. For device 0x1a2b, "1a2b", "1A2B" and "0x1a2b"
    // all pass, because strtoul in base 16 ignores case and accepts a 0x prefix.
    if (strtoul(hex.c_str(), nullptr, 16) != a->device_id && hex != want) return false;
    a->token.clear();
    if (r.left() && !text_below(r, MAX_TOKEN + 1, &a->token)) return false;
    // The unchecked skip and le16 reads are covered only by this final bad check.
    return !r.bad;
}

// The label the server shows for this client ("%M": serial and display
// name); control bytes cannot reach the server's texts.
std::string client_label() {
    char buf[256];
    int n = fmt_client_label(buf, buf + sizeof buf, "%M");
    // A negative length from the formatter gives an empty label.
    std::string label(buf, size_t(n > 0 ? n : 0));
    for (char& ch : label)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
    return label;
}

void put_text(uint8_t* at, size_t room, const std::string& t) {
    // Copies at most room - 1 bytes and always terminates, so room must be at least 1.
    size_t n = t.size() < room - 1 ? t.size() : room - 1;
    memcpy(at, t.data(), n);
    at[n] = 0;
}

std::string identity_name(const std::string& path, const std::string& name) {
    // For example, path "a.b" and name "dev" give "a.b :: dev" while the total stays below 128.
    if (path.size() + 4 + name.size() < MAX_DEVICE_NAME) return path + " :: " + name;
    // 7 is the ".." prefix plus the " :: " separator. The tail of the path from the first dot
    // within its last room bytes is kept. For example, with a 200-byte path and a 20-byte name,
    // room is 101 and the result is at most 127 bytes.
    size_t room = MAX_DEVICE_NAME - 7 - name.size();
    if (name.size() + 7 < MAX_DEVICE_NAME) {
        size_t dot = path.find('.', path.size() - room);
        if (dot != std::string::npos) return ".." + path.substr(dot) + " :: " + name;
    }
    // Used when the path has no such dot or the name leaves no room; the name alone is cut to 127
    // bytes.
    return name.substr(0, MAX_DEVICE_NAME - 1);
}

}  // namespace

void ks_activation_refusal_texts(const uint8_t* payload, size_t len, std::string* text1, std::string* text2) {
    ks_reader r(payload, len);
    r.skip(4);
    for (std::string* t : {text1, text2}) {
        size_t n = r.u8();
        const uint8_t* b = r.bytes(n);
        // A text that runs past the end of the payload leaves its string unchanged.
        if (b) t->assign(reinterpret_cast<const char*>(b), n);
    }
}

void ks_activation_set_driver(ks_driver_body body) {
    std::lock_guard<std::mutex> g(slot().mu);
    slot().body = body;
}

// started is 1 on success and -1 on failure; 0 means the thread has not reported yet.
void ks_driver_started(ks_driver_args* start, bool ok) { start->started = ok ? 1 : -1; }

int ks_activation_code(int status) {
    static const int mapped[12] = {11, 3, 9, 3, 7, 4, 1, 12, 7, 13, 2, 10};
    // Statuses 1 to 12 go through the table, and statuses above 139 drop by 120 (145 gives 25);
    // all others pass unchanged.
    if (status >= 1 && status <= 12) return mapped[status - 1];
    if (status > 139) return status - 120;
    return status;
}

size_t ks_activation_record(const ks_activation& a, int code, const char* text1, const char* text2,
                            uint32_t version, uint8_t* out) {
    memset(out, 0, KS_ACT_REPORT_SIZE);
    ks_writer w(out, KS_ACT_REPORT_SIZE);
    w.le32(uint32_t(code));
    // A null or empty text falls back to the selected name, and likewise to the account for the
    // second text. The texts sit at offsets 4 and 132, which the log in ks_activation_report
    // reads.
    put_text(w.reserve(128), 128, text1 && *text1 ? text1 : a.selected_name);
    put_text(w.reserve(64), 64, text2 && *text2 ? text2 : a.account);
    w.le32(version);
    w.le32(a.device_id);
    // The identity fields and the device string are filled only for code 0 without
    // FLAG_NO_IDENTITY; otherwise they stay zero from the memset.
    bool identity = code == 0 && !(a.session_flags & FLAG_NO_IDENTITY);
    w.le16(identity ? a.identity[0] : 0);
    w.le16(identity ? a.identity[1] : 0);
    uint8_t* s = w.reserve(68);
    if (identity) put_text(s, 68, a.device_string);
    return w.len();
}

void ks_activation_report(const ks_activation& a, int code, const char* text1, const char* text2,
                          uint32_t version) {
    uint8_t rec[KS_ACT_REPORT_SIZE];
    ks_activation_record(a, code, text1, text2, version, rec);
    // FLAG_QUIET suppresses only the log line; the record is posted to the browser session either
    // way.
    if (!(a.session_flags & FLAG_QUIET))
        log_info("Fernlock Activate: %u [%s] [%s]", unsigned(code), reinterpret_cast<char*>(rec + 4),
                 reinterpret_cast<char*>(rec + 132));
    browser_session_post(SESSION_ACTIVATION, rec, sizeof rec);
}

int zez_activate_device(const ks_activation_request& req) {
    ks_conn* c = ks_zid_modules()[0].conn;
    ks_activation& a = t_side.act;
    // Each request starts from a fresh activation, so nothing from an earlier one carries over.
    a = ks_activation{};
    a.device_id = req.device_id;
    a.session_flags = uint8_t((a.session_flags & ~FLAG_AGAIN) | 0x01 | 0x04 | 0x10);
    a.account = req.account.substr(0, MAX_ACCOUNT);
    a.device_name = identity_name(req.device_path, req.device_name);
    a.selected_name = req.device_name;
    a.token = req.token;
    a.client_label = client_label();
    // 4 prefix bytes, the device id, one length byte, 3 zero bytes and up to 255 parameter bytes.
    uint8_t payload[12 + 255];
    ks_writer w(payload, sizeof payload);
    w.bytes(req.prefix, 4);
    w.le32(req.device_id);
    size_t n = req.parameter.size() > 255 ? 255 : req.parameter.size();
    w.u8(uint8_t(n));
    w.zeroes(3);
    w.bytes(req.parameter.data(), n);
    // A missing connection or a failed send leaves the state idle, with no report owed.
    if (!c || ks_zid_send_ext(c, SUB_ACTIVATE, ACTIVATE_VALUE, payload, w.len()) != 0) {
        t_side.state = KS_ACT_IDLE;
        return 1;
    }
    t_side.state = KS_ACT_WAITING;
    t_side.report_owed = true;
    return 0;
}

int zez_activate_response(ks_conn*, const uint8_t* hdr, const uint8_t* payload, size_t len) {
    // Answers that arrive when no request is waiting, whether late or duplicate, are ignored.
    if (t_side.state != KS_ACT_WAITING) return 0;
    ks_activation& a = t_side.act;
    ks_reader r(payload, len);
    uint8_t status = hdr[1];
    // The state goes idle and the owed report is cleared before reporting, so each request
    // produces at most one report here.
    t_side.state = KS_ACT_IDLE;
    t_side.report_owed = false;
    if (status != 0) {
        std::string t1, t2;
        ks_activation_refusal_texts(payload, len, &t1, &t2);
        ks_activation_report(a, ks_activation_code(status), t1.c_str(), t2.c_str(), 0);
        return 0;
    }
    // The driver is started with report_owed true; only a parse failure or a failed start is
    // reported here.
    if (!parse_accepted(r, &a) || zez_driver_start(a, true) == 0) ks_activation_report(a, KS_ACT_BAD_ANSWER, "", "", 0);
    return 0;
}

int ks_activation_state() { return t_side.state; }
void zez_state_reset() { t_side.state = KS_ACT_NO_LINK; }
void zez_state_idle() { t_side.state = KS_ACT_IDLE; }

void zez_reset() {
    zez_state_reset();
    // A request still waiting gets a reset report; otherwise a running driver is signalled to stop
    // without waiting.
    if (t_side.report_owed) {
        t_side.report_owed = false;
        ks_activation_report(t_side.act, KS_ACT_RESET, "", "", 0);
    } else {
        zez_driver_stop(false);
    }
}

int zez_release() {
    int stopped = zez_driver_stop(false);
    t_side.state = KS_ACT_IDLE;
    // Returns 1 when there was no running driver to signal.
    return stopped ? 0 : 1;
}

int zez_browser_attach(uint32_t account, const void* data, size_t len) {
    ks_conn* c = ks_zid_modules()[0].conn;
    // The length travels in one byte, so longer data is refused.
    if (!c || len > 255) return 1;
    ks_msgbuf b;
    uint8_t* h = b.start(OP_BROWSER, 0, SUB_ATTACH);
    ks_writer w(b.payload(), KS_MSG_PAYLOAD);
    w.le32(account);
    w.zeroes(3);
    w.u8(uint8_t(len));
    w.bytes(data, len);
    return ks_zid_send_record(c, h, w.len()) != 0;
}

int zez_browser_detach() {
    ks_conn* c = ks_zid_modules()[0].conn;
    if (!c) return 1;
    ks_msgbuf b;
    uint8_t* h = b.start(OP_BROWSER, 0, SUB_DETACH);
    return ks_zid_send_record(c, h, 0) != 0;
}

bool zez_driver_running() { return slot().running.load(); }

// After this, start and stop treat the driver as gone even while its thread is still finishing.
void ks_driver_ended() { slot().ended = true; }

int zez_driver_stop(bool wait) {
    driver_slot& s = slot();
    std::unique_lock<std::mutex> g(s.mu);
    reap(s);
    // An ended driver needs no signal; with wait, its thread is joined.
    if (s.ended.load()) {
        if (wait) wait_ended(s, g);
        return 0;
    }
    if (!s.thread.joinable()) return 0;
    log_info("Stopping ZEZ driver...");
    plat_event_set(s.stop);
    if (!wait) return 1;
    // The lock is released so driver_thread can take it for its cleanup before clearing running.
    g.unlock();
    while (s.running.load()) plat_sleep_ms(STOP_POLL_MS);
    g.lock();
    reap(s);
    return 1;
}

void ks_activation_info_clear() {
    driver_slot& s = slot();
    std::lock_guard<std::mutex> g(s.mu);
    s.lines.clear();
}

std::string zez_user_device_text() {
    driver_slot& s = slot();
    std::lock_guard<std::mutex> g(s.mu);
    // The lines are returned only while a driver runs; the thread clears them as it ends.
    return s.running.load() ? s.lines : std::string();
}
