// Command blocks: the server's reads, writes and actions on a module's
// agent, in pieces; their errors are answered to the server.
#include <cstring>

#include "core/log.h"
#include "serverlink/agent.h"
#include "serverlink/dispatch.h"
#include "serverlink/session.h"

namespace {

// Command results: completion, and completion followed by the after-action
// hook (a forced logout for module 0 unless the hook answers KEEP_LINK).
constexpr int COMMAND_DONE = 0;
constexpr int COMMAND_DONE_AFTER = 3;
constexpr int AFTER_ACTION_KEEP_LINK = 3;
// A write's abort answers this when the request was refused.
constexpr int ABORT_REFUSED = 5;

// Piece flags: the first piece, the last piece; block flag: no reply.
constexpr int PIECE_FIRST = 1;
constexpr int PIECE_LAST = 2;
constexpr int BLOCK_NO_REPLY = 2;
enum : uint8_t { BLOCK_READ = 1, BLOCK_WRITE = 2, BLOCK_ACTION = 3 };

void close_block(ks_zid_module* m) {
    m->cb_open = m->cb_writing = m->cb_noreply = false;
    m->cb_id = 0;
}

}  // namespace

int ks_zid_command_error(ks_zid_module* m, int result) {
    ks_conn* c = m->conn;
    if (result == KS_WOULD_BLOCK) {
        close_block(m);
        return 0;
    }
    if (result == COMMAND_DONE || result == COMMAND_DONE_AFTER) {
        if (m->cb_open && !m->cb_noreply) {
            ks_msgbuf b;
            ks_zid_send_record(c, b.start(KS_OP_OUTPUT, 0, m->final_piece ? 1 : 0, m->index), 0);
        }
        close_block(m);
        if (result == COMMAND_DONE_AFTER) {
            int ah = m->ops && m->ops->after_action ? m->ops->after_action(m) : 0;
            if (m->index == 0 && ah != AFTER_ACTION_KEEP_LINK && !c->relay) {
                if (ks_zid_forced_logout() != 0) ks_link()->forced_logout = 1;
            }
        }
        return 0;
    }
    int status;
    if (m->cb_open && m->cb_writing) {
        int ar = m->ops && m->ops->write ? m->ops->write(m, nullptr, nullptr, -1) : 0;
        status = (result == 1 || result == KS_REFUSED || ar == ABORT_REFUSED) ? KS_STATUS_WRITE_ABORTED
                                                                              : KS_STATUS_WRITE_FAILED;
    } else {
        status = result == KS_REFUSED ? KS_STATUS_REFUSED : KS_STATUS_FAILED;
    }
    if (m->cb_open && !m->cb_noreply) ks_zid_send_status(c, m->index, status);
    close_block(m);
    return (result == 1 || result == KS_REFUSED) ? 0 : result;
}

namespace {

// The first piece of a block: kind, flags, the name's length (big-endian,
// its NUL included), the name, then data.
int open_block(ks_zid_module* m, const uint8_t* body, size_t len, int flags, uint32_t id) {
    const ks_agent_ops* ops = m->ops;
    m->cb_open = true;
    m->cb_writing = m->cb_noreply = false;
    m->cb_id = id;
    ks_reader r(body, len);
    int kind = r.u8(), bflags = r.u8();
    size_t nl = r.be16();
    const uint8_t* name_bytes = r.bytes(nl);
    if (!name_bytes || nl == 0 || name_bytes[nl - 1] != 0) {
        log_info("command error: bad format");
        return ks_zid_command_error(m, KS_REFUSED);
    }
    const char* name = reinterpret_cast<const char*>(name_bytes);
    int res;
    switch (kind) {
    case BLOCK_READ:
        res = ops->read ? ops->read(m, name, bflags) : KS_REFUSED;
        return ks_zid_command_error(m, res);
    case BLOCK_ACTION:
        m->cb_noreply = (bflags & BLOCK_NO_REPLY) != 0;
        res = ops->action ? ops->action(m, name, nl - 1, bflags) : KS_REFUSED;
        return ks_zid_command_error(m, res);
    case BLOCK_WRITE:
        m->cb_noreply = (bflags & BLOCK_NO_REPLY) != 0;
        res = ops->write ? ops->write(m, name, nullptr, bflags & 3) : KS_REFUSED;
        if (res) return ks_zid_command_error(m, res);
        m->cb_writing = true;
        if (r.rest_len() && (res = ops->write(m, nullptr, r.rest(), long(r.rest_len()))) != 0)
            return ks_zid_command_error(m, res);
        if (flags & PIECE_LAST) return ks_zid_command_error(m, ops->write(m, nullptr, nullptr, 0));
        return 0;
    default:
        log_info("command error: unknown");
        return ks_zid_command_error(m, KS_REFUSED);
    }
}

}  // namespace

int ks_zid_command_block(ks_zid_module* m, const uint8_t* body, size_t len, int flags, uint32_t id,
                         uint32_t) {
    const ks_agent_ops* ops = m->ops;
    // The module's heartbeats wait for the server's first command block.
    m->cb_seen = true;
    if (!m->cb_open) return (flags & PIECE_FIRST) ? open_block(m, body, len, flags, id) : 0;
    if ((flags & PIECE_FIRST) || id != m->cb_id || !m->cb_writing) {
        log_error("command error: bad state. iwf=%d ok=%d fl=%x cc=%x/%x", m->cb_writing ? 1 : 0,
                  m->cb_open ? 1 : 0, unsigned(flags), unsigned(id), unsigned(m->cb_id));
        return ks_zid_command_error(m, KS_REFUSED);
    }
    int r = len ? ops->write(m, nullptr, body, long(len)) : 0;
    if (r) return ks_zid_command_error(m, r);
    if (flags & PIECE_LAST) return ks_zid_command_error(m, ops->write(m, nullptr, nullptr, 0));
    return 0;
}
