/*
 * Turns calls and replies into the service's wire frames and back, using the bounded reader and
 * writer. A server decodes the fixed header first, reads exactly the body length it names, then
 * decodes the body in the shape body_of_opnum gives that opnum. rpc_decode_request does both steps
 * on one whole buffer. Encoding writes the header with a zero length, appends the body, then
 * patches the real length in.
 */
#include <cstring>

#include "service/rpc/rpc.h"
#include "service/rpc/wire.h"

const uint8_t RPC_INTERFACE_ID[16] = {0x54, 0x31, 0xe7, 0x95, 0x9b, 0xa7, 0x45, 0x27,
                                      0xb4, 0xf3, 0x22, 0x39, 0x86, 0x7e, 0x8c, 0x94};

namespace {

constexpr char REQUEST_MAGIC[4] = {'F', 'L', 'R', 'Q'};
constexpr char REPLY_MAGIC[4] = {'F', 'L', 'R', 'S'};

enum body_kind { BODY_ARGV, BODY_ROW, BODY_NONE };
// Indexed by opnum with one entry per opnum; every caller checks opnum < RPC_OPNUM_COUNT before
// indexing.
const body_kind body_of_opnum[RPC_OPNUM_COUNT] = {BODY_ARGV, BODY_ARGV, BODY_ROW, BODY_ROW,
                                                  BODY_ROW,  BODY_NONE, BODY_ARGV};

int32_t decode_argv(rpc_wire_reader* r, rpc_call* out) {
    int32_t argc = r->i32();
    // argc is bounded before resize, so a hostile count never sizes the vector.
    if (!r->ok() || argc < 0 || argc > RPC_ARGC_MAX) return RPC_FAULT_BAD_STUB_DATA;
    out->argv.resize(static_cast<size_t>(argc));
    for (auto& a : out->argv) {
        uint8_t present = r->u8();
        // Only 0 and 1 are valid presence bytes. Example: one present "abc" takes 4 + 1 + 4 + 3 =
        // 12 body bytes.
        if (!r->ok() || present > 1) return RPC_FAULT_BAD_STUB_DATA;
        a.present = present == 1;
        if (!a.present) continue;
        uint32_t len = r->u32();
        if (!r->ok() || len > RPC_STRING_MAX) return RPC_FAULT_BAD_STUB_DATA;
        const uint8_t* s = r->bytes(len);
        if (!s || std::memchr(s, 0, len)) return RPC_FAULT_BAD_STUB_DATA;
        a.text.assign(reinterpret_cast<const char*>(s), len);
    }
    return RPC_OK;
}

// Copies the row as raw 32-bit fields; this relies on the static_assert below that the struct is
// exactly fourteen packed fields.
void encode_row(rpc_wire_writer* w, const MIB_IPFORWARDROW& row) {
    uint32_t f[ROUTE_ROW_FIELDS];
    std::memcpy(f, &row, sizeof f);
    for (uint32_t v : f) w->u32(v);
}

}  // namespace

static_assert(sizeof(MIB_IPFORWARDROW) == RPC_ROW_SIZE, "the route row is 14 packed 32-bit fields");

int32_t rpc_decode_header(const uint8_t* data, size_t size, uint16_t* opnum, uint32_t* body_length) {
    rpc_wire_reader r(data, size);
    const uint8_t* magic = r.bytes(4);
    uint16_t major = r.u16();
    r.u16();  // minor versions add nothing a server must know
    const uint8_t* id = r.bytes(16);
    *opnum = r.u16();
    uint16_t flags = r.u16();
    *body_length = r.u32();
    // Every field is read before one ok() check; on a short buffer magic and id are null, but
    // !r.ok() short-circuits before either memcmp. Checks run in order: malformed (1783), then
    // unknown interface (1717), then length, then opnum (1745).
    if (!r.ok() || std::memcmp(magic, REQUEST_MAGIC, 4) != 0 || flags != 0) return RPC_FAULT_BAD_STUB_DATA;
    if (major != RPC_VERSION_MAJOR || std::memcmp(id, RPC_INTERFACE_ID, 16) != 0) return RPC_FAULT_UNKNOWN_IF;
    if (*body_length > RPC_BODY_MAX) return RPC_FAULT_BAD_STUB_DATA;
    if (*opnum >= RPC_OPNUM_COUNT) return RPC_FAULT_BAD_OPNUM;
    return RPC_OK;
}

int32_t rpc_decode_body(uint16_t opnum, const uint8_t* data, size_t size, rpc_call* out) {
    if (opnum >= RPC_OPNUM_COUNT) return RPC_FAULT_BAD_OPNUM;
    out->opnum = opnum;
    out->argv.clear();
    rpc_wire_reader r(data, size);
    int32_t rc = RPC_OK;
    switch (body_of_opnum[opnum]) {
    case BODY_ARGV: rc = decode_argv(&r, out); break;
    case BODY_ROW: {
        uint32_t f[ROUTE_ROW_FIELDS];
        // A short row body leaves the reader failed, so at_end() below is false and the call
        // faults with 1783.
        for (uint32_t& v : f) v = r.u32();
        std::memcpy(&out->row, f, sizeof f);
        break;
    }
    case BODY_NONE: break;
    }
    // Bytes behind the body mean the sender and we disagree about its shape.
    if (rc == RPC_OK && !r.at_end()) rc = RPC_FAULT_BAD_STUB_DATA;
    return rc;
}

int32_t rpc_decode_request(const uint8_t* data, size_t size, rpc_call* out) {
    uint16_t opnum;
    uint32_t body_length;
    if (size < RPC_HEADER_SIZE) return RPC_FAULT_BAD_STUB_DATA;
    int32_t rc = rpc_decode_header(data, RPC_HEADER_SIZE, &opnum, &body_length);
    if (rc) return rc;
    // The body must fill the buffer exactly: a 32-byte header with a 56-byte row makes size 88 and
    // length 56.
    if (body_length != size - RPC_HEADER_SIZE) return RPC_FAULT_BAD_STUB_DATA;
    return rpc_decode_body(opnum, data + RPC_HEADER_SIZE, body_length, out);
}

std::vector<uint8_t> rpc_encode_request(const rpc_call& call) {
    rpc_wire_writer w(RPC_HEADER_SIZE + RPC_BODY_MAX);
    w.bytes(REQUEST_MAGIC, 4);
    w.u16(RPC_VERSION_MAJOR);
    w.u16(RPC_VERSION_MINOR);
    w.bytes(RPC_INTERFACE_ID, 16);
    w.u16(call.opnum);
    w.u16(0);
    // The length field sits at offset 28 (4 + 2 + 2 + 16 + 2 + 2) and is patched once the body is
    // written.
    size_t length_at = w.size();
    w.u32(0);
    if (call.opnum >= RPC_OPNUM_COUNT) return {};
    switch (body_of_opnum[call.opnum]) {
    case BODY_ARGV:
        if (call.argv.size() > static_cast<size_t>(RPC_ARGC_MAX)) return {};
        w.i32(static_cast<int32_t>(call.argv.size()));
        for (auto& a : call.argv) {
            w.u8(a.present ? 1 : 0);
            if (!a.present) continue;
            if (a.text.size() > RPC_STRING_MAX) return {};
            w.u32(static_cast<uint32_t>(a.text.size()));
            w.bytes(a.text.data(), a.text.size());
        }
        break;
    case BODY_ROW: encode_row(&w, call.row); break;
    case BODY_NONE: break;
    }
    w.patch_u32(length_at, static_cast<uint32_t>(w.size() - RPC_HEADER_SIZE));
    // Any write past header plus RPC_BODY_MAX fails the writer, so such a call comes back empty.
    return w.ok() ? w.take() : std::vector<uint8_t>{};
}

void rpc_encode_reply(const rpc_reply& reply, uint8_t out[RPC_REPLY_SIZE]) {
    rpc_wire_writer w(RPC_REPLY_SIZE);
    w.bytes(REPLY_MAGIC, 4);
    w.u32(reply.kind);
    w.i32(reply.value);
    std::memcpy(out, w.data().data(), RPC_REPLY_SIZE);
}

bool rpc_decode_reply(const uint8_t* data, size_t size, rpc_reply* out) {
    rpc_wire_reader r(data, size);
    const uint8_t* magic = r.bytes(4);
    out->kind = r.u32();
    out->value = r.i32();
    // at_end() is true only when no read failed and all 12 bytes were used, which also guards the
    // memcmp on a short buffer. Kinds above 1 are refused.
    return r.at_end() && std::memcmp(magic, REPLY_MAGIC, 4) == 0 && out->kind <= RPC_REPLY_FAULT;
}
