// The data tunnel: the offer's exact bytes, the reply, the record keys of
// both formats, and the driver's way from the offer to frames on the tunnel.
#include <cstring>
#include <fstream>

#include "crypto/aes.h"
#include "crypto/tls.h"
#include "relay/probe.h"
#include "relay/tunnel.h"
#include "serverlink/records.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/relay/relay_fixture.h"

namespace {

// The token and TLS choose the key length, the flags byte and the first byte. For example, 0x20000
// gives a 64-byte key without TLS and a 96-byte key with it.
TEST(tunnel_keys, the_offer_carries_its_header_and_key_length) {
    struct {
        uint32_t token;
        bool tls;
        size_t key_len;
        uint8_t flags;
        uint8_t first;
    } cases[] = {
        {0x11, false, 48, 0, 1},
        {0x20000, false, 64, 1, 1},
        {0x40000, false, 48, 0, 1},  // SHA-256 needs TLS
        {0x40000, true, 64, 2, 3},
        {0x60000, true, 96, 3, 3},
        {0x20000, true, 96, 1, 3},
    };
    for (const auto& c : cases) {
        tunnel_setup_record s;
        tunnel_setup_init(&s, c.token, c.tls);
        // The buffer holds the head plus the largest key, so every case fits and the size returned
        // is the only limit in play.
        uint8_t out[TUNNEL_REQUEST_HEAD + TUNNEL_KEY_MAX];
        size_t n = tunnel_setup_request(s, out, sizeof out);
        ASSERT_EQ(n, 16 + c.key_len) << c.token;
        // The length field counts the key plus 4. A 96-byte key gives 100, written LE16 at offsets
        // 10 and 11.
        uint16_t len = uint16_t(c.key_len + 4);
        // Head layout: the first byte (1 without TLS, 3 with it), then 0, 2, 0, the token as LE32
        // at offsets 4 to 7, two zero bytes, the LE16 length, then 1, the flags, and two zero
        // bytes.
        bytes head = {c.first, 0, 2, 0, uint8_t(c.token), uint8_t(c.token >> 8), uint8_t(c.token >> 16),
                      uint8_t(c.token >> 24), 0, 0, uint8_t(len), uint8_t(len >> 8), 1, c.flags, 0, 0};
        EXPECT_EQ(bytes(out, out + 16), head) << c.token;
        EXPECT_EQ(0, memcmp(out + 16, s.key, c.key_len));
        // A buffer one byte short gives 0, so a partial offer is never reported as written.
        EXPECT_EQ(tunnel_setup_request(s, out, n - 1), 0u);
    }
}

TEST(tunnel_keys, the_reply_is_bounded_and_introduces_the_connection) {
    tunnel_setup_record s;
    tunnel_setup_init(&s, 0, false);
    // This reply makes the record format TUNNEL_FORMAT_TLS12. Its eight bytes 0xa1 to 0xb4 and the
    // length-prefixed "xyz" are what the connected message carries on.
    bytes reply = {1, 0, 0, 0, 4, 0, 0, 0, 0xa1, 0xa2, 0xa3, 0xa4, 0xb1, 0xb2, 0xb3, 0xb4, 3, 'x', 'y', 'z'};
    // Every shorter prefix, the empty one included, has to be refused. So each field is checked
    // against the length passed in, not only the last one.
    for (size_t cut = 0; cut < reply.size(); cut++)
        EXPECT_FALSE(tunnel_setup_reply(&s, reply.data(), cut)) << cut;
    ASSERT_TRUE(tunnel_setup_reply(&s, reply.data(), reply.size()));
    EXPECT_EQ(tunnel_record_format(s), TUNNEL_FORMAT_TLS12);
    uint8_t out[64];
    size_t n = tunnel_connected_message(s, out, sizeof out);
    // The eight reply bytes are echoed. The text length 3 then follows, widened to eight bytes
    // with the high bytes first, and then the text itself.
    bytes want = {0xa1, 0xa2, 0xa3, 0xa4, 0xb1, 0xb2, 0xb3, 0xb4, 0, 0, 0, 0, 0, 0, 0, 3, 'x', 'y', 'z'};
    EXPECT_EQ(bytes(out, out + n), want);
}

// Used as the TLS write callback: it replaces the buffer it is bound to with the newest record, so
// wire only ever holds the last one sent.
int keep(void* owner, const uint8_t* data, size_t len) {
    auto* b = static_cast<bytes*>(owner);
    b->assign(data, data + len);
    return 0;
}

// Both record formats: what the client seals under keys from the material,
// the mirrored server side opens, and the other way round.
TEST(tunnel_keys, both_formats_seal_and_open_under_the_split_keys) {
    for (int format : {TUNNEL_FORMAT_LINK, TUNNEL_FORMAT_TLS12}) {
        for (uint32_t token : {0x0u, 0x20000u, 0x40000u, 0x60000u}) {
            tunnel_setup_record s;
            tunnel_setup_init(&s, token, true);
            tunnel_keys k;
            // Derivation splits the setup's key material into the keys of the chosen format, for
            // each of the four tokens.
            ASSERT_EQ(tunnel_keys_derive(s, format, &k), 0);
            aes_ctx ca{}, sa{};
            bytes wire;
            tls_callbacks cb{keep, nullptr, nullptr};
            tls_context* ct = tls_record_new(&cb);
            tls_context* st = tls_record_new(&cb);
            // Both contexts write into the one wire buffer. Since keep overwrites it, the receiver
            // always opens exactly the record just sent.
            tls_context_bind(ct, &wire, nullptr);
            tls_context_bind(st, &wire, nullptr);
            if (format == TUNNEL_FORMAT_TLS12) {
                // true marks the client side and false the server side. The directions are
                // mirrored, so the key one side sends with is the key the other side receives
                // with.
                ASSERT_EQ(tunnel_keys_apply_tls(k, ct, &ca, true), 0);
                ASSERT_EQ(tunnel_keys_apply_tls(k, st, &sa, false), 0);
                EXPECT_EQ(ct->suite_id, tunnel_suite(s.flags));
            } else {
                tunnel_keys_apply_link(k, &ca, true);
                tunnel_keys_apply_link(k, &sa, false);
            }
            for (int dir = 0; dir < 2; dir++) {
                for (size_t n : {0, 1, 8, 100, 4096}) {
                    ks_msgbuf m;
                    // m.start leaves room before h; the link format writes its 5-byte record
                    // header there, at h - 5.
                    uint8_t* h = m.start(0, 0, 0, 0);
                    for (size_t i = 0; i < n; i++) m.payload()[i] = uint8_t(i * 7 + dir);
                    // The payload length goes as LE16 at offset 6 of the 8-byte header, so n of 0
                    // through 4096 each make a well-formed message.
                    ks_put_le16(h + 6, uint16_t(n));
                    // The plain message is copied before sending, because the link seal builds its
                    // record in place in the buffer at h.
                    bytes msg(h, h + 8 + n);
                    tls_context *tx = dir ? st : ct, *rx = dir ? ct : st;
                    aes_ctx *txa = dir ? &sa : &ca, *rxa = dir ? &ca : &sa;
                    bytes got;
                    if (format == TUNNEL_FORMAT_TLS12) {
                        ASSERT_EQ(tls_send_app_data(tx, h, 8 + n), 0);
                        // The application data begins after the 5-byte TLS record header;
                        // tls_open_app_data points body at the plaintext and returns its length.
                        uint8_t* body = wire.data() + 5;
                        int len = tls_open_app_data(rx, wire.data(), &body);
                        ASSERT_EQ(len, int(8 + n));
                        got.assign(body, body + len);
                    } else {
                        size_t rec = ks_zid_pxp_seal(txa, h, n);
                        // The link record begins 5 bytes before h and is rec bytes long, counting
                        // its header.
                        bytes w(h - 5, h - 5 + rec);
                        ASSERT_EQ(ks_zid_pxp_open(rxa, w.data() + 5, w.size() - 5), 0);
                        // After opening in place, the 8 + n plaintext bytes follow the 5-byte
                        // header.
                        got.assign(w.begin() + 5, w.begin() + 5 + 8 + long(n));
                    }
                    EXPECT_EQ(got, msg) << format << " " << token << " " << dir << " " << n;
                }
            }
            tls_context_free(ct);
            tls_context_free(st);
        }
    }
}

// The tunnel connection as a test double: what it was asked to do.
struct fake_conn {
    // When set, the open call reports 1 and does not count an open.
    bool open_fails = false;
    int opened = 0;
    int closed = 0;
    // Counts down: each failing send uses one up, and sends succeed once it reaches zero.
    int send_fails = 0;
    std::vector<bytes> sent;
    // The key format of each keys call, in order; an empty list means no keys were ever applied.
    std::vector<int> formats;
    bool paused = false;
    bool dead = false;  // the connection ended on its own
};
fake_conn g_conn;

// The slots, in order: open, send, apply keys, pause, close, and the ended check, which reports
// g_conn.dead.
const tunnel_conn_ops fake_conn_ops = {
    [](zez_state*) { return g_conn.open_fails ? 1 : (g_conn.opened++, 0); },
    [](zez_state*, const uint8_t* m, size_t n) {
        if (g_conn.send_fails > 0) return (g_conn.send_fails--, 1);
        g_conn.sent.emplace_back(m, m + n);
        return 0;
    },
    [](zez_state*, const tunnel_keys& k) { return (g_conn.formats.push_back(k.format), 0); },
    [](zez_state*, bool p) { g_conn.paused = p; },
    [](zez_state*) { g_conn.closed++; },
    [](zez_state*) { return g_conn.dead; },
};

class tunnel : public relay_test {
 protected:
    temp_dir dir;

    void SetUp() override {
        relay_test::SetUp();
        // g_conn is a global that outlives each fixture, so it is reset here to keep state from
        // earlier tests out.
        g_conn = fake_conn{};
        // Status files such as has_datatunnel are written under the temporary directory, where
        // exists() looks for them.
        z.status_dir = dir.path;
        z.relays.version = 4;
        // Token 0x20000 with link level 4 and TLS permits an offer, and its 96-byte key gives the
        // 16 + 96 that offered() checks for.
        z.relays.token = 0x20000;
        z.tunnel.link_level = 4;
        z.tunnel.link_tls = true;
        z.tunnel.conn = &fake_conn_ops;
    }

    // The sub-op travels in the frame's ext byte on channel 0.
    void sub_in(uint8_t type, uint8_t op, uint8_t sub, const bytes& p = {}) { frame_in(type, op, 0, p, sub); }

    bool exists(const char* name) { return std::ifstream(dir / name).good(); }

    // The offer, answered: true when a 22/0 of the right length went out.
    bool offered() {
        tunnel_begin(&z);
        auto out = take(ZEZ_T_TUNNEL);
        return out.size() == 1 && out[0].f.ext == TUNNEL_SETUP && out[0].payload.size() == 16 + 96;
    }
};

const bytes good_reply = {1, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 2, 'o', 'k'};

TEST_F(tunnel, a_refusal_is_never_followed_by_another_offer) {
    ASSERT_TRUE(offered());
    EXPECT_TRUE(exists("has_datatunnel"));
    EXPECT_FALSE(exists("has_datatunnel_"));  // written beside it and moved over it
    // Op 1 on a TUNNEL_SETUP is the refusal. The driver answers it by probing on its own
    // connection instead.
    sub_in(ZEZ_T_TUNNEL, 1, TUNNEL_SETUP);
    auto out = take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].f.type, ZEZ_T_PROBE);
    EXPECT_TRUE(z.tunnel.refused);
    // Because refused stays set, a later tunnel_begin goes straight to the probe and never opens a
    // connection.
    tunnel_begin(&z);
    out = take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].f.type, ZEZ_T_PROBE);
    EXPECT_EQ(g_conn.opened, 0);
}

TEST_F(tunnel, no_offer_without_token_or_level_and_bad_replies_fall_back) {
    // Token 0 or link level 1 each lead straight to the probe, with no 22/0 offer.
    for (auto [token, level] : {std::pair{0u, 4}, std::pair{0x20000u, 1}}) {
        z.relays.token = token;
        z.tunnel.link_level = uint8_t(level);
        tunnel_begin(&z);
        auto out = take();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].f.type, ZEZ_T_PROBE);
    }
    z.relays.token = 0x20000;
    z.tunnel.link_level = 4;
    // Keys with no offer are ignored.
    sub_in(ZEZ_T_TUNNEL, 0, TUNNEL_KEYS);
    EXPECT_TRUE(take().empty());
    // Short, and a data length past the end.
    for (bytes reply : {bytes(good_reply.begin(), good_reply.begin() + 16), bytes{good_reply.begin(), good_reply.end() - 1}}) {
        ASSERT_TRUE(offered());
        sub_in(ZEZ_T_TUNNEL, 0, TUNNEL_SETUP, reply);
        // A rejected reply writes no status file, opens nothing, and falls back to a single probe.
        EXPECT_FALSE(exists("has_datatunnel"));
        EXPECT_EQ(take(ZEZ_T_PROBE).size(), 1u);
        EXPECT_EQ(g_conn.opened, 0);
    }
    // A connection that cannot start.
    g_conn.open_fails = true;
    ASSERT_TRUE(offered());
    sub_in(ZEZ_T_TUNNEL, 0, TUNNEL_SETUP, good_reply);
    EXPECT_EQ(take(ZEZ_T_PROBE).size(), 1u);
    EXPECT_FALSE(z.tunnel.setup);
}

TEST_F(tunnel, frames_switch_to_the_tunnel_and_its_loss_ends_the_driver) {
    ASSERT_TRUE(offered());
    sub_in(ZEZ_T_TUNNEL, 0, TUNNEL_SETUP, good_reply);
    EXPECT_EQ(g_conn.opened, 1);
    tunnel_on_connected(&z);
    ASSERT_EQ(g_conn.sent.size(), 1u);
    // The hello's body is the connected message built from good_reply: 8 bytes, the length 2 in
    // eight bytes, and "ok", which makes 18. That 18 is written LE16 at offsets 6 and 7 of the
    // frame header.
    bytes hello = {22, 0, TUNNEL_CONNECTED, 0, 0, 0, 18, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 2, 'o', 'k'};
    EXPECT_EQ(g_conn.sent[0], hello);

    sub_in(ZEZ_T_TUNNEL, 0, TUNNEL_KEYS);
    // Accepted keys are applied in the format the reply chose; the ready frame then goes on the
    // tunnel while it is paused.
    EXPECT_EQ(g_conn.formats, std::vector<int>{TUNNEL_FORMAT_TLS12});
    ASSERT_EQ(g_conn.sent.size(), 2u);
    EXPECT_EQ(g_conn.sent[1], (bytes{21, TUNNEL_READY, ZEZ_T_TUNNEL_READY, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(g_conn.paused);
    EXPECT_EQ(take(ZEZ_T_PROBE).size(), 1u);  // still on the driver's connection
    EXPECT_FALSE(z.tx.on_tunnel);

    // Only the operational answer switches the driver to the tunnel. The answer is echoed on the
    // driver's connection before the switch, and the tunnel is unpaused.
    sub_in(ZEZ_T_TUNNEL_READY, TUNNEL_OPERATIONAL, 0);
    auto out = take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].f.type, ZEZ_T_TUNNEL_READY);
    EXPECT_EQ(out[0].f.op, TUNNEL_OPERATIONAL);
    EXPECT_TRUE(z.tx.on_tunnel);
    EXPECT_FALSE(g_conn.paused);

    // Every frame now goes through the tunnel as an extended frame.
    zez_send_frame(&z.tx, ZEZ_T_CLOSE, 0, 0x105);
    EXPECT_TRUE(take().empty());
    // The channel 0x105 shows up little-endian as 5, 1 inside the extended frame that goes on the
    // tunnel.
    EXPECT_EQ(g_conn.sent.back(), (bytes{21, 0, ZEZ_T_CLOSE, 0, 5, 1, 0, 0}));

    // Keep-alives every fourth tick on the driver's server connection, none
    // through the tunnel; an answer starts the count again, and 12 ticks
    // without one lose the tunnel.
    size_t before = g_conn.sent.size();
    // Eight ticks give two keep-alives, one every fourth tick. Both go on the driver's connection,
    // and nothing is added on the tunnel.
    for (int i = 0; i < 8; i++) tunnel_tick(&z);
    EXPECT_EQ(g_conn.sent.size(), before);
    auto alive = take(ZEZ_T_TUNNEL);
    ASSERT_EQ(alive.size(), 2u);
    EXPECT_EQ(alive[1].f.ext, TUNNEL_KEEPALIVE);
    sub_in(ZEZ_T_TUNNEL, 0, TUNNEL_KEEPALIVE);
    EXPECT_EQ(z.tunnel.keepalive_ticks, 0);
    // After the answer resets the count, 11 ticks are tolerated and the 12th records the loss.
    for (int i = 0; i < 11; i++) tunnel_tick(&z);
    EXPECT_EQ(z.lost_reason, 0);
    tunnel_tick(&z);
    EXPECT_EQ(z.lost_reason, ZEZ_LOST_TUNNEL);
    // Drains the frames left from the loss, so that they do not count against the next step.
    take();

    // A failed send on the tunnel is a loss too.
    z.lost_reason = 0;
    g_conn.send_fails = 1;
    zez_send_frame(&z.tx, ZEZ_T_CLOSE, 0, 0x105);
    // A failed tunnel send is recorded on z.tx, the sender's state, rather than on z.
    EXPECT_EQ(z.tx.lost_reason, ZEZ_LOST_TUNNEL);

    tunnel_end(&z);
    EXPECT_EQ(g_conn.closed, 1);
}

TEST_F(tunnel, refused_keys_end_the_connection_and_probe_on_the_link) {
    ASSERT_TRUE(offered());
    sub_in(ZEZ_T_TUNNEL, 0, TUNNEL_SETUP, good_reply);
    // Op 3 on the keys is a refusal. The connection is closed without any keys applied, and the
    // driver probes on its link.
    sub_in(ZEZ_T_TUNNEL, 3, TUNNEL_KEYS);
    EXPECT_EQ(g_conn.closed, 1);
    EXPECT_TRUE(g_conn.formats.empty());
    EXPECT_EQ(take(ZEZ_T_PROBE).size(), 1u);
    EXPECT_FALSE(z.tx.on_tunnel);
}

// A connection that ends before it carries the frames is a failed setup;
// once it carries them, it is the tunnel lost.
TEST_F(tunnel, a_connection_that_ends_falls_back_before_the_switch_and_is_a_loss_after) {
    ASSERT_TRUE(offered());
    sub_in(ZEZ_T_TUNNEL, 0, TUNNEL_SETUP, good_reply);
    g_conn.dead = true;
    // The connection is found ended before the keys arrive, so the tick closes it and falls back
    // to a probe without setting lost_reason.
    tunnel_tick(&z);
    EXPECT_EQ(g_conn.closed, 1);
    EXPECT_EQ(take(ZEZ_T_PROBE).size(), 1u);
    EXPECT_EQ(z.lost_reason, 0);

    // The fake is reset so the second run starts with a live connection and zero counts.
    g_conn = fake_conn{};
    ASSERT_TRUE(offered());
    sub_in(ZEZ_T_TUNNEL, 0, TUNNEL_SETUP, good_reply);
    sub_in(ZEZ_T_TUNNEL, 0, TUNNEL_KEYS);
    sub_in(ZEZ_T_TUNNEL_READY, TUNNEL_OPERATIONAL, 0);
    ASSERT_TRUE(z.tx.on_tunnel);
    g_conn.dead = true;
    // Once frames go through the tunnel, the same ended connection counts as losing the tunnel.
    tunnel_tick(&z);
    EXPECT_EQ(z.lost_reason, ZEZ_LOST_TUNNEL);
}

}  // namespace
