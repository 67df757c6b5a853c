#include "service/rpc_server.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/folders.h"
#include "platform/local_socket.h"
#include "platform/wait.h"

struct rpc_server {
    rpc_server_config cfg;
    int listen_fd = -1;
    std::vector<std::thread> workers;
    std::mutex lock;          // guards conns against a stop shutting them down
    std::vector<int> conns;   // each worker's connection, -1 when none
    std::vector<long> uids;   // the user behind each worker's connection
    std::vector<char> between_calls;  // each connection has had its answer, and no next call has begun
    std::set<std::pair<long, uint16_t>> refusals_logged;  // (uid, opnum) refused and logged
    bool refusing = false;  // a refused caller's call is being read
    bool stopping = false;
};

namespace {

// Distinct (caller, procedure) refusals remembered for logging each once.
constexpr size_t RPC_REFUSALS_REMEMBERED = 4096;
// How long a refused caller's call is waited for (a client sends it as it
// connects).
constexpr int RPC_REFUSED_READ_MS = 250;

bool send_reply(int fd, uint32_t kind, int32_t value, int pass = -1) {
    uint8_t out[RPC_REPLY_SIZE];
    rpc_encode_reply(rpc_reply{kind, value}, out);
    if (pass >= 0) return plat_local_write_passing(fd, out, sizeof out, pass) == 0;
    return plat_local_write(fd, out, sizeof out) == 0;
}

bool caller_allowed(const rpc_server_config& cfg, int fd, const plat_peer& peer) {
    if (peer.uid == 0) return cfg.allow_root;
    return (cfg.allowed_uid >= 0 && peer.uid == cfg.allowed_uid) || plat_local_peer_in_group(fd, cfg.allowed_gid);
}

// Milliseconds left until a deadline, never below 0.
int ms_left(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void set_between_calls(rpc_server* s, size_t slot, bool between) {
    std::lock_guard<std::mutex> g(s->lock);
    s->between_calls[slot] = between;
}

// One call: false when the connection is to end (after a clean end, a fault
// that leaves the stream out of step, or a write that failed) or was kept
// (*kept).
bool serve_call(rpc_server* s, size_t slot, int fd, const rpc_call_context& ctx, std::vector<uint8_t>* body,
                bool* kept) {
    uint8_t header[RPC_HEADER_SIZE];
    size_t got = 0;
    // Header and body share one deadline: a caller that trickles its bytes
    // loses its slot as soon as one that sends none.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(s->cfg.call_timeout_ms);
    // The next call begins (its bytes are there) before the slot leaves
    // "between calls", so a slot between calls never has a call in hand
    // (take_slot); a caller that hung up ends here.
    plat_wait_item next{fd, PLAT_WAIT_READ, 0, 0};
    if (plat_wait(&next, 1, s->cfg.call_timeout_ms) <= 0 || plat_local_peer_gone(fd)) return false;
    set_between_calls(s, slot, false);
    // Every answer is marked first: a caller that has it may hang up and
    // connect again before this worker sees the hang-up.
    auto answer = [&](uint32_t kind, int32_t value, int pass = -1) {
        set_between_calls(s, slot, true);
        return send_reply(fd, kind, value, pass);
    };
    int e = plat_local_read(fd, header, sizeof header, ms_left(deadline), &got);
    if (got == 0) return false;  // the caller is done
    if (e || got < sizeof header) {
        answer(RPC_REPLY_FAULT, RPC_FAULT_BAD_STUB_DATA);
        return false;
    }
    uint16_t opnum;
    uint32_t length;
    int32_t fault = rpc_decode_header(header, sizeof header, &opnum, &length);
    if (fault) {
        answer(RPC_REPLY_FAULT, fault);
        return false;
    }
    body->resize(length);
    e = plat_local_read(fd, body->data(), length, ms_left(deadline), &got);
    if (e || got < length) {
        answer(RPC_REPLY_FAULT, RPC_FAULT_BAD_STUB_DATA);
        return false;
    }
    rpc_call call;
    fault = rpc_decode_body(opnum, body->data(), length, &call);
    if (fault) {
        answer(RPC_REPLY_FAULT, fault);
        return true;  // the whole body was read: the stream is still in step
    }
    int passed = -1;
    rpc_call_context call_ctx = ctx;
    call_ctx.reply_fd = &passed;
    int32_t value = rpc_procedures[opnum].run(&call_ctx, call);
    bool written = answer(RPC_REPLY_RESULT, value, value == 0 ? passed : -1);
    plat_local_close(passed);
    if (*kept && s->cfg.kept) {
        s->cfg.kept(fd);
        return false;
    }
    *kept = false;
    return written;
}

// Whether one more connection of this user leaves a worker for the others.
// A connection the user has hung up between calls holds nothing: its worker
// only has yet to see the end (a caller that calls again at once on a new
// connection was refused while it did).
bool take_slot(rpc_server* s, size_t slot, long uid) {
    std::lock_guard<std::mutex> g(s->lock);
    int held = 0;
    for (size_t i = 0; i < s->uids.size(); i++)
        held += s->uids[i] == uid && !(s->between_calls[i] && plat_local_peer_gone(s->conns[i]));
    if (uid != 0 && held >= s->cfg.max_per_caller) return false;
    s->uids[slot] = uid;
    return true;
}

// Whether this refusal is the caller's first of that procedure (opnum
// RPC_OPNUM_COUNT: no readable call). Past the bound every refusal counts as
// a first: none goes unlogged for want of room.
bool first_refusal(rpc_server* s, long uid, uint16_t opnum) {
    std::lock_guard<std::mutex> g(s->lock);
    if (s->refusals_logged.size() >= RPC_REFUSALS_REMEMBERED) return true;
    return s->refusals_logged.emplace(uid, opnum).second;
}

// A caller who may not call: only the request's fixed header is read, for
// the procedure to name in the log, briefly and for one such caller at a
// time, so that callers outside the group never hold the workers the
// group's members need.
void refuse(rpc_server* s, int fd, const plat_peer& peer) {
    uint8_t header[RPC_HEADER_SIZE];
    size_t got = 0;
    uint16_t opnum = RPC_OPNUM_COUNT;
    uint32_t length = 0;
    bool read = false;
    {
        std::lock_guard<std::mutex> g(s->lock);
        read = !s->refusing;
        s->refusing = true;
    }
    if (read) {
        int e = plat_local_read(fd, header, sizeof header, RPC_REFUSED_READ_MS, &got);
        if (e || got < sizeof header || rpc_decode_header(header, sizeof header, &opnum, &length) != 0)
            opnum = RPC_OPNUM_COUNT;
        std::lock_guard<std::mutex> g(s->lock);
        s->refusing = false;
    }
    if (first_refusal(s, peer.uid, opnum)) {
        const char* procedure = opnum < RPC_OPNUM_COUNT ? rpc_procedures[opnum].name : "no readable call";
        std::fprintf(s->cfg.out, "%s%s: refused a caller: uid %ld (pid %ld) calling %s is not in the group \"%s\"\n",
                     plat_journal_prefix(PLAT_LOG_WARNING), s->cfg.name.c_str(), peer.uid, peer.pid, procedure,
                     s->cfg.group.c_str());
        std::fflush(s->cfg.out);
    }
    send_reply(fd, RPC_REPLY_FAULT, RPC_FAULT_ACCESS_DENIED);
}

// Serves the connection's calls; true when a procedure kept it.
bool serve_connection(rpc_server* s, size_t slot, int fd) {
    plat_peer peer{};
    if (plat_local_peer(fd, &peer) != 0) {
        send_reply(fd, RPC_REPLY_FAULT, RPC_FAULT_ACCESS_DENIED);  // a caller the kernel cannot name
        return false;
    }
    if (!caller_allowed(s->cfg, fd, peer)) {
        refuse(s, fd, peer);
        return false;
    }
    if (!take_slot(s, slot, peer.uid)) {
        // Its other connections still hold their workers: this one waits for
        // none of them.
        send_reply(fd, RPC_REPLY_FAULT, RPC_S_SERVER_TOO_BUSY);
        return false;
    }
    bool kept = false;
    rpc_call_context ctx{peer.uid, s->cfg.out, s->cfg.tool_folder.c_str(), s->cfg.setupc_wait_ms,
                         s->cfg.usbip_controller_folder.c_str(), fd, peer.pid,
                         s->cfg.kept ? &kept : nullptr, nullptr};
    std::vector<uint8_t> body;
    while (serve_call(s, slot, fd, ctx, &body, &kept)) {}
    return kept;
}

void worker(rpc_server* s, size_t slot) {
    for (;;) {
        int fd;
        if (plat_local_accept(s->listen_fd, &fd) != 0) return;
        {
            std::lock_guard<std::mutex> g(s->lock);
            s->conns[slot] = fd;
            if (s->stopping) plat_local_shutdown(fd);
        }
        bool kept = serve_connection(s, slot, fd);
        {
            std::lock_guard<std::mutex> g(s->lock);
            s->conns[slot] = -1;
            s->uids[slot] = -1;
            s->between_calls[slot] = false;
        }
        if (!kept) plat_local_close(fd);
    }
}

}  // namespace

int rpc_server_start(const rpc_server_config& config, rpc_server** out, plat_listen_step* failed_step) {
    auto* s = new rpc_server;
    s->cfg = config;
    int e = plat_local_listen(config.socket_path.c_str(), config.socket_mode, config.socket_gid, &s->listen_fd,
                              failed_step);
    if (e) {
        delete s;
        return e;
    }
    int n = config.workers > 0 ? config.workers : 1;
    s->conns.assign(static_cast<size_t>(n), -1);
    s->uids.assign(static_cast<size_t>(n), -1);
    s->between_calls.assign(static_cast<size_t>(n), false);
    if (s->cfg.max_per_caller <= 0) s->cfg.max_per_caller = n > 1 ? n - 1 : 1;
    for (size_t i = 0; i < static_cast<size_t>(n); i++) s->workers.emplace_back(worker, s, i);
    *out = s;
    return 0;
}

void rpc_server_stop(rpc_server* s) {
    if (!s) return;
    {
        std::lock_guard<std::mutex> g(s->lock);
        s->stopping = true;
        plat_local_shutdown(s->listen_fd);
        // Calls in progress finish and are answered; a connection waiting
        // for its next call sees its end.
        for (int fd : s->conns)
            if (fd >= 0) plat_local_shutdown(fd);
    }
    for (auto& t : s->workers) t.join();
    plat_local_close(s->listen_fd);
    plat_unlink(s->cfg.socket_path.c_str());
    delete s;
}
