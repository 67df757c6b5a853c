/*
 * Keeps one background thread per entry of a configuration text, each holding an attachment to a
 * remote peer open. attach_apply parses the text into items and refuses entries with unsafe
 * arguments, and start_item launches supervise for each item it accepts. supervise either reruns
 * the kind's external program with a growing delay after failures, or, for USB/IP with a service
 * callback, attaches, polls the status and attaches again. Every wait watches the item's stop
 * event, which attach_clear sets before it joins each thread.
 */
#include "serial/supervisor.h"

#include <cstdarg>
#include <cstring>
#include <thread>

#include "platform/process.h"

// env points into the owning list, which joins each thread before freeing its item, so the pointer
// outlives the thread.
struct attach_item {
    std::string peer, arg, name;
    std::string guid, adapter;  // layer 2
    plat_handle stop = PLAT_INVALID_HANDLE;
    std::thread thread;
    const attach_env* env = nullptr;
    attach_kind kind = ATTACH_L2;
};

namespace {

// How each kind's program is run. The USB/IP tool of the distribution takes
// its own command line: host and port apart, the bus id behind -b.
struct kind_row {
    // kinds is indexed by attach_kind, so its rows follow the enum's values: the layer-2 program
    // first, then USB/IP.
    const char* program;
    bool needs_adapter;
    std::vector<std::string> (*attach_args)(const attach_item& it);
    std::vector<std::string> (*detach_args)(const attach_item& it);
};

std::vector<std::string> l2_attach(const attach_item& it) { return {"-a", it.peer, it.guid}; }
std::vector<std::string> l2_detach(const attach_item& it) { return {"-d", it.guid}; }

// The USB/IP peer "host[:port]" apart, the port 3240 when none is given.
void usbip_peer(const attach_item& it, std::string* host, std::string* port) {
    size_t colon = it.peer.find(':');
    *host = it.peer.substr(0, colon);
    *port = colon == std::string::npos ? "3240" : it.peer.substr(colon + 1);
}

std::vector<std::string> usbip_attach(const attach_item& it) {
    std::string host, port;
    usbip_peer(it, &host, &port);
    return {"--tcp-port", port, "attach", "-r", host, "-b", it.arg};
}
std::vector<std::string> usbip_detach(const attach_item&) { return {"detach", "-p", "0"}; }

constexpr kind_row kinds[] = {
    {"tapcord", true, l2_attach, l2_detach},
    {"usbip", false, usbip_attach, usbip_detach},
};

void log_line(const attach_env* env, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_line(const attach_env* env, const char* format, ...) {
    if (!env->log) return;
    char line[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    env->log(env->log_ctx, line);
}

uint32_t scaled(const attach_env* env, uint32_t ms) { return static_cast<uint32_t>(ms * env->time_scale); }

// Starts the item's program with args; 0 with *pid, or the start's error.
int start(const attach_item& it, const std::vector<std::string>& args, long* pid) {
    std::string program = it.env->program_folder + "/" + kinds[it.kind].program;
    std::vector<const char*> argv{program.c_str()};
    for (auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return plat_process_start(argv.data(), PLAT_CREATE_NO_WINDOW, pid);
}

// Waits while the service's attach lasts (the stand-in for the tool still
// running): true when the item was stopped (and is detached), false when the
// device went.
bool attached_until_stop_or_gone(attach_item* it, const std::string& host, const std::string& port) {
    // A non-zero wait result is a poll time-out, so the status is asked once each scaled interval;
    // only USBIP_GONE ends the wait, without a detach, while a stop detaches and logs the
    // service's code.
    while (plat_wait_one(it->stop, scaled(it->env, SUPERVISOR_ATTACH_POLL_MS)) != 0) {
        if (it->env->usbip_call(it->env->usbip_ctx, {"status", host, port, it->arg}) != USBIP_GONE) continue;
        log_line(it->env, "attach: usbip %s %s ended", it->peer.c_str(), it->arg.c_str());
        return false;
    }
    int code = it->env->usbip_call(it->env->usbip_ctx, {"detach", host, port, it->arg});
    log_line(it->env, "attach: usbip %s %s detached (%d)", it->peer.c_str(), it->arg.c_str(), code);
    return true;
}

// A USB/IP item through the service: attached and, whenever the attach ends
// (the device or its server went), attached again after the same delays as a
// tool that ended; detached when the item goes (the service knows the port
// its attach recorded).
void supervise_through_service(attach_item* it) {
    std::string host, port;
    usbip_peer(*it, &host, &port);
    // After a refused attach, the wait grows with failures through supervisor_delay_after; an
    // attach that held and then ended waits only the first delay.
    int failures = 0;
    for (;;) {
        int code = it->env->usbip_call(it->env->usbip_ctx, {"attach", host, port, it->arg});
        uint32_t delay = SUPERVISOR_FIRST_DELAY_MS;
        if (code == 0) {
            log_line(it->env, "attach: usbip %s %s attached", it->peer.c_str(), it->arg.c_str());
            if (attached_until_stop_or_gone(it, host, port)) return;
            failures = 0;  // a clean end, as a tool that exits with 0
        } else {
            failures++;
            delay = supervisor_delay_after(failures);
            log_line(it->env, "attach: usbip for %s failed (%d), failures %d, next attach in %u ms", it->peer.c_str(),
                     code, failures, delay);
        }
        if (plat_wait_one(it->stop, scaled(it->env, delay)) == 0) return;
    }
}

void supervise(attach_item* it) {
    // The service path is taken only for USB/IP when the env supplies usbip_call; otherwise the
    // kind's program is run.
    if (it->kind == ATTACH_USBIP && it->env->usbip_call) {
        supervise_through_service(it);
        return;
    }
    const kind_row& k = kinds[it->kind];
    int failures = 0;
    uint32_t delay = SUPERVISOR_FIRST_DELAY_MS;
    long pid = -1;
    for (;;) {
        // A start that fails leaves code at -1 and counts as a failure, like a non-zero exit.
        int code = -1;
        if (start(*it, k.attach_args(*it), &pid) == 0) {
            // PLAT_STILL_ACTIVE means the stop event fired first; the loop then leaves with pid
            // still set, so the detach below runs.
            code = plat_process_wait_or(pid, it->stop, PLAT_WAIT_INFINITE);
            if (code == PLAT_STILL_ACTIVE) break;  // stopped while it runs
            pid = -1;
        }
        if (code == 0) {
            failures = 0;
            delay = SUPERVISOR_FIRST_DELAY_MS;
        } else {
            failures++;
            delay = supervisor_delay_after(failures);
        }
        log_line(it->env, "attach: %s for %s ended (%d), failures %d, next start in %u ms", k.program,
                 it->peer.c_str(), code, failures, delay);
        if (plat_wait_one(it->stop, scaled(it->env, delay)) == 0) break;
    }
    // pid is -1 when the stop came during a delay with no program running, so nothing is detached.
    if (pid < 0) return;
    long detach = -1;
    // The detach program starts before the attach program is awaited; each then gets the same
    // scaled bound and is killed if it runs longer.
    if (start(*it, k.detach_args(*it), &detach) != 0) detach = -1;
    uint32_t bound = scaled(it->env, SUPERVISOR_STOP_WAIT_MS);
    if (plat_process_wait_or(pid, PLAT_INVALID_HANDLE, bound) == PLAT_STILL_ACTIVE) {
        log_line(it->env, "attach: %s for %s did not end within %u ms of its stop: killed", k.program,
                 it->peer.c_str(), bound);
        plat_process_kill(pid);
    }
    if (detach >= 0 && plat_process_wait_or(detach, PLAT_INVALID_HANDLE, bound) == PLAT_STILL_ACTIVE) {
        log_line(it->env, "attach: the stopping %s for %s did not end within %u ms: killed", k.program,
                 it->peer.c_str(), bound);
        plat_process_kill(detach);
    }
}

// Server text becomes program arguments: no blanks (they are split on)
// and, for a USB bus id, only its own form ("1-1.2").
bool plain_argument(attach_kind kind, const std::string& a) {
    // For USB/IP, "1-1.2" passes, while "1-", "-1", "a-1" and "1-2x" fail; for layer 2 only digits
    // pass, such as "0" or "12".
    if (a.empty() || a[0] == '-') return false;
    if (kind == ATTACH_USBIP) {
        size_t dash = a.find('-');
        return dash != std::string::npos && dash > 0 && a.find_first_not_of("0123456789") == dash &&
               a.find_first_not_of("0123456789.", dash + 1) == std::string::npos && dash + 1 < a.size();
    }
    return a.find_first_not_of("0123456789") == std::string::npos;
}

void start_item(attach_list* list, const std::string& peer, const std::string& arg, const std::string& name) {
    auto it = std::make_unique<attach_item>();
    it->peer = peer;
    it->arg = arg;
    it->name = name;
    it->env = &list->env;
    it->kind = list->kind;
    if (!plain_argument(list->kind, arg) || peer.empty() || peer[0] == '-') {
        log_line(&list->env, "attach: entry refused: %s %s", peer.c_str(), arg.c_str());
        return;
    }
    if (kinds[list->kind].needs_adapter) {
        it->adapter = l2_adapter_name(arg);
        // Without adapter_ensure, or when it returns an empty guid, the layer-2 entry is refused.
        if (list->env.adapter_ensure) it->guid = list->env.adapter_ensure(list->env.adapter_ctx, it->adapter);
        if (it->guid.empty()) {
            log_line(&list->env, "attach: no adapter %s for %s", it->adapter.c_str(), peer.c_str());
            return;
        }
    }
    it->stop = plat_event_create(true, false);
    // The thread gets the raw pointer; the item lives on the heap under its unique_ptr, so moving
    // that into the vector keeps the address.
    it->thread = std::thread(supervise, it.get());
    list->items.push_back(std::move(it));
}

// Entries: peer, argument and a name that runs to a ']' followed by ';'
// (which ends the entry) or to the end of the text.
void parse_and_start(attach_list* list, const std::string& text) {
    size_t pos = 0;
    // "h1 0 Desk];h2 0 Lab" gives h1 with 0 and the name "Desk]" (the ']' stays), then h2 with 0
    // and "Lab"; an entry with an empty peer is skipped.
    while (pos < text.size()) {
        auto field = [&](std::string* out) {
            while (pos < text.size() && text[pos] == ' ') pos++;
            size_t s = pos;
            while (pos < text.size() && text[pos] != ' ') pos++;
            *out = text.substr(s, pos - s);
        };
        std::string peer, arg;
        field(&peer);
        field(&arg);
        while (pos < text.size() && text[pos] == ' ') pos++;
        size_t end = text.find("];", pos);
        std::string name = text.substr(pos, end == std::string::npos ? std::string::npos : end + 1 - pos);
        if (!peer.empty()) start_item(list, peer, arg, name);
        if (end == std::string::npos) break;
        pos = end + 2;
    }
}

}  // namespace

// The delay doubles once for each full step of SUPERVISOR_FAILURES_PER_STEP failures while it is
// below the cap; with a step of 3, failures 3 to 5 give twice the first delay and 6 to 8 four
// times it. The result may end above the cap, but below twice it.
uint32_t supervisor_delay_after(int failures) {
    uint32_t delay = SUPERVISOR_FIRST_DELAY_MS;
    for (int f = SUPERVISOR_FAILURES_PER_STEP; f <= failures; f += SUPERVISOR_FAILURES_PER_STEP)
        if (delay < SUPERVISOR_DELAY_CAP_MS) delay *= 2;
    return delay;
}

std::string l2_adapter_name(const std::string& id) {
    // Id "0" gets the bare adapter name; any other id gets the name followed by "-" and the id.
    return id == "0" ? "Fernlock L2 Adapter" : "Fernlock L2 Adapter-" + id;
}

void attach_clear(attach_list* list) {
    // Items stop last to first: each stop event is set and its thread joined before its handle is
    // closed and the item freed; last is emptied so the same text can start again.
    while (!list->items.empty()) {
        attach_item* it = list->items.back().get();
        plat_event_set(it->stop);
        it->thread.join();
        plat_handle_close(it->stop);
        list->items.pop_back();
    }
    list->last.clear();
}

void attach_apply(attach_list* list, const char* text) {
    if (!text || !*text) {
        attach_clear(list);
        return;
    }
    if (list->last == text) return;
    attach_clear(list);
    parse_and_start(list, text);
    // last is recorded even when every entry was refused, so repeating the text does not parse it
    // again.
    list->last = text;
}

void l2_apply(attach_list* list, const char* text) {
    if (list->kind == ATTACH_L2) attach_apply(list, text);
}

void usbip_apply(attach_list* list, const char* text) {
    if (list->kind == ATTACH_USBIP) attach_apply(list, text);
}

size_t attach_count(const attach_list* list) { return list->items.size(); }

attach_list::attach_list(attach_kind k, attach_env e) : kind(k), env(std::move(e)) {}
attach_list::~attach_list() { attach_clear(this); }
