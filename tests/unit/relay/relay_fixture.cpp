/*
 * Stands in for the relay's network stack and its frame link during tests. The fake stack ops read
 * queued SYNs and datagrams from the global `glue` and record verdicts, packets, consumers, port
 * ranges and redirects back into it. relay_test::SetUp resets `glue`, installs these ops and
 * routes every outgoing frame through `sink` to sink_frame, which decodes it into `frames` for
 * `take` to drain. Reports and session events also reach the test through tx.link.ctx, so that
 * context must stay the test object. The record builders produce relay-list bytes that `load`
 * parses and indexes.
 */
#include "tests/unit/relay/relay_fixture.h"

#include "core/hooks.h"
#include "core/sockets.h"
#include "platform/errors.h"
#include <cstring>

#include "relay/frame.h"

// Shared by every test; SetUp overwrites it with a fresh value so nothing queued or recorded
// carries over between tests.
fake_glue glue;

namespace {

void f_verdict(uint32_t id, int v) { glue.verdicts.emplace_back(id, v); }
// Hands out queued SYNs first-in first-out: returns 0 with *out untouched when none are left, else
// 1.
int f_dequeue(syn_info* out) {
    if (glue.syns.empty()) return 0;
    *out = glue.syns.front();
    glue.syns.erase(glue.syns.begin());
    return 1;
}
// The stack's redirect look-up as the program installs it (core_hooks.redirect).
int f_redirect_lookup(plat_socket_t, int client, sockaddr_in* out) {
    // A nonzero `client` answers with the original source, zero with the original destination.
    const stack_addr& a = client ? glue.orig_src : glue.orig_dst;
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    out->sin_port = a.port;
    out->sin_addr.s_addr = a.addr;
    return 0;
}
int f_send_ip(const stack_piece* pieces, int count) {
    bytes p;
    for (int i = 0; i < count; i++) {
        auto* d = static_cast<const uint8_t*>(pieces[i].data);
        p.insert(p.end(), d, d + pieces[i].len);
    }
    // A packet larger than glue.mtu is refused with -1 and the last error set, and it is not
    // recorded.
    if (p.size() > glue.mtu) {
        plat_set_last_error(10040);
        return -1;
    }
    glue.packets.push_back(p);
    return int(p.size());
}
int f_dgram(void* buf, size_t cap, stack_addr* src, stack_addr* dst) {
    if (glue.datagrams.empty()) return -1;
    bytes d = glue.datagrams.front();
    glue.datagrams.erase(glue.datagrams.begin());
    // A datagram longer than the buffer is cut to fit: 10 bytes into a 4-byte buffer returns 4,
    // and the other 6 are lost.
    size_t n = std::min(cap, d.size());
    memcpy(buf, d.data(), n);
    *src = glue.dgram_src;
    *dst = glue.dgram_dst;
    return int(n);
}
int f_listen(const stack_addr&, const stack_addr&) { return glue.listen_port; }
int f_is_alias(uint32_t) { return 0; }
void f_alias(uint32_t) {}

// ctx is the relay_test that SetUp placed in tx.link.
int sink(void* ctx, const uint8_t* msg, size_t len) {
    auto* t = static_cast<relay_test*>(ctx);
    return t->sink_frame(msg, len);
}

void f_consumer(int kind, stack_handle event) { glue.consumers.emplace_back(kind, event); }
void f_register(int kind, uint32_t first, uint32_t last, uint16_t low, uint16_t high) {
    glue.ranges.push_back({kind, first, last, low, high});
}
void f_redirect(const stack_addr* target) { glue.redirect = target ? *target : stack_addr{}; }

}  // namespace

// The functions fill the struct's fields in order, and f_alias fills two neighbouring slots.
const relay_stack_ops fake_stack_ops = {f_verdict, f_dequeue, f_send_ip, f_dgram,  f_listen,
                                        f_is_alias, f_alias,  f_alias,    f_consumer, f_register, f_redirect};

// The 16-bit little-endian length counts the 3-byte header too: a 5-byte body gives 8, 0, tag,
// then the body.
bytes raw_record(char tag, const bytes& body) {
    bytes r(3 + body.size());
    uint16_t n = uint16_t(r.size());
    r[0] = uint8_t(n);
    r[1] = uint8_t(n >> 8);
    r[2] = uint8_t(tag);
    memcpy(r.data() + 3, body.data(), body.size());
    return r;
}

bytes version_record(uint8_t version, uint32_t capability) {
    return raw_record('V', {version, uint8_t(capability), uint8_t(capability >> 8), uint8_t(capability >> 16),
                            uint8_t(capability >> 24)});
}

bytes join(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

plat_socket_t loopback_listener(sockaddr_in* at) {
    plat_socket_t s = w32_socket(AF_INET, SOCK_STREAM, 0);
    *at = sockaddr_in{};
    at->sin_family = AF_INET;
    at->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof *at;
    EXPECT_EQ(w32_bind(s, reinterpret_cast<sockaddr*>(at), sizeof *at), 0);
    EXPECT_EQ(w32_listen(s, 8), 0);
    EXPECT_EQ(w32_getsockname(s, reinterpret_cast<sockaddr*>(at), &len), 0);
    return s;
}

namespace {

// Writes a length byte and the text, then zeros until the field is a multiple of 4 bytes: "ab"
// takes 3+1, "cam" takes 4, and "abcd" takes 5+3.
void padded(wire_writer& w, const std::string& s) {
    w.u8(uint8_t(s.size()));
    w.bytes(s.data(), s.size());
    for (size_t i = 1 + s.size(); i < 4 * (s.size() / 4 + 1); i++) w.u8(0);
}

}  // namespace

bytes relay_record_bytes(const relay_spec& s) {
    uint8_t buf[1024];
    wire_writer w(buf, sizeof buf);
    w.u8(0);  // ignored byte 3
    // Numbers are little-endian, while the addresses are written raw in the byte order ip4
    // returns.
    w.le16(s.key);
    w.le32(s.id);
    w.le16(s.protocol);
    w.le16(s.limit);
    w.le16(s.flags);
    w.le16(0);
    w.u8(uint8_t(s.ranges.size()));
    w.u8(1);
    w.u8(0);
    w.u8(s.e);
    w.u8(s.owner_or_prefix);
    w.u8(s.sub);
    for (int i = 0; i < 8; i++) w.u8(0);
    w.bytes(s.items.data(), s.items.size());
    w.raw32(ip4(s.given));
    w.raw32(s.lan ? ip4(s.lan) : 0);
    w.u8(s.prefix);
    w.u8(0);
    for (auto [lo, hi] : s.ranges) {
        w.le16(lo);
        w.le16(hi);
    }
    w.le16(0);
    w.le16(0);
    padded(w, s.name1);
    padded(w, s.name2);
    return raw_record(s.tag, bytes(buf, buf + w.pos));
}

int relay_test::sink_frame(const uint8_t* msg, size_t len) {
    // Each pending failure refuses one send with -1 and records nothing; the count then drops by
    // one.
    if (fail_sends > 0) {
        fail_sends--;
        return -1;
    }
    sent_frame s;
    const uint8_t* p;
    EXPECT_TRUE(zez_frame_decode(msg, len, &s.f, &p));
    // The message must hold exactly the header and the payload length it declares.
    EXPECT_EQ(len, ZEZ_HDR + s.f.length);
    s.payload.assign(p, p + s.f.length);
    frames.push_back(s);
    return 0;
}

void relay_test::SetUp() {
    glue = fake_glue{};
    z.stack = &fake_stack_ops;
    core_hooks.redirect = f_redirect_lookup;
    z.tx.link = {sink, this};
    z.gateway = ip4("10.127.128.129");
    z.host_addr = ip4("10.127.128.130");
    z.hooks.report = [](zez_state* s, int code, const char*, const char*) {
        relay_test* t = static_cast<relay_test*>(s->tx.link.ctx);
        t->reports.push_back(code);
    };
    z.hooks.session_event = [](zez_state* s, int code, const char* text) {
        relay_test* t = static_cast<relay_test*>(s->tx.link.ctx);
        t->events.emplace_back(code, text);
    };
}

// Only the global redirect hook is cleared here; `glue` is reset by the next SetUp.
void relay_test::TearDown() { core_hooks.redirect = nullptr; }

void relay_test::load(const bytes& records) {
    relay_list_records(&z.relays, records.data(), records.size());
    range_list_build(&z.relays);
}

void relay_test::frame_in(uint8_t type, uint8_t op, uint16_t ch, const bytes& payload, uint8_t ext) {
    zez_frame f;
    f.type = type;
    f.op = op;
    f.ext = ext;
    f.channel = ch;
    f.length = uint16_t(payload.size());
    zez_dispatch(&z, f, payload.data());
}

// A negative type returns every frame. Any other type returns only the matching frames, but all
// frames are cleared in both cases.
std::vector<sent_frame> relay_test::take(int type) {
    std::vector<sent_frame> out;
    for (auto& s : frames)
        if (type < 0 || s.f.type == type) out.push_back(s);
    frames.clear();
    return out;
}

syn_info relay_test::syn(uint32_t id, const char* src, uint16_t sport, const char* dst, uint16_t dport) {
    syn_info s{};
    s.id = id;
    s.src = {AF_INET, htons(sport), ip4(src)};
    s.dst = {AF_INET, htons(dport), ip4(dst)};
    return s;
}
