// The frame codec, the send operation and the dispatcher's site-level frames.
#include <fstream>
#include <sstream>

#include "core/device.h"
#include "core/log.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/relay/relay_fixture.h"

namespace {

TEST(frame, header_round_trip_and_bounds) {
    zez_frame f;
    f.type = ZEZ_T_EXTENDED;
    f.op = 3;
    f.ext = ZEZ_T_DATA;
    f.channel = 0x1234;
    f.length = 2;
    uint8_t buf[10] = {};
    // The header is eight bytes: the type, the op, the extended kind, a zero byte, then the
    // channel and the length, both little-endian (0x1234 gives 0x34, 0x12).
    zez_frame_encode(f, buf);
    EXPECT_EQ(bytes(buf, buf + 8), (bytes{21, 3, 0, 0, 0x34, 0x12, 2, 0}));
    zez_frame g;
    const uint8_t* p;
    // Ten bytes hold the eight-byte header and the two payload bytes; nine leaves the payload
    // short and seven leaves the header short, so both of those decodes fail.
    ASSERT_TRUE(zez_frame_decode(buf, 10, &g, &p));
    // For an extended frame, kind() gives the inner type carried in ext rather than the extended
    // type itself.
    EXPECT_EQ(g.kind(), ZEZ_T_DATA);
    EXPECT_EQ(g.channel, 0x1234);
    EXPECT_EQ(p, buf + 8);
    EXPECT_FALSE(zez_frame_decode(buf, 9, &g, &p));
    EXPECT_FALSE(zez_frame_decode(buf, 7, &g, &p));
}

TEST(frame, reader_stops_at_its_end) {
    const uint8_t d[] = {1, 2, 3, 4, 5};
    wire_reader r(d, sizeof d);
    // Little-endian: bytes 1, 2, 3, 4 give 0x04030201, leaving one byte, too few for le16.
    EXPECT_EQ(r.le32(), 0x04030201u);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.le16(), 0);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.u8(), 0);  // stays failed
    const uint8_t short_text[] = {3, 'a'};
    wire_reader t(short_text, sizeof short_text);
    size_t n = 9;
    // The length prefix asks for 3 bytes but only 1 follows, so text fails, returns null and sets
    // the length to 0.
    EXPECT_EQ(t.text(&n), nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(t.ok);
}

struct capture {
    std::vector<bytes> msgs;
    int result = 0;
    // Records each message and returns the preset result, so a test can make a transport fail by
    // setting result nonzero.
    static int send(void* ctx, const uint8_t* m, size_t n) {
        auto* c = static_cast<capture*>(ctx);
        c->msgs.emplace_back(m, m + n);
        return c->result;
    }
};

TEST(frame, tunnel_frames_travel_extended_and_a_failure_is_a_loss) {
    capture link, tunnel;
    zez_sender s;
    s.link = {capture::send, &link};
    s.tunnel = {capture::send, &tunnel};
    s.on_tunnel = true;
    zez_frame f;
    f.type = ZEZ_T_CLOSE;
    f.channel = 0x101;
    // While on_tunnel is set, an ordinary frame is sent on the tunnel wrapped as extended, with
    // its own type in the third byte.
    EXPECT_EQ(zez_send(&s, f, nullptr), 0);
    ASSERT_EQ(tunnel.msgs.size(), 1u);
    EXPECT_EQ(tunnel.msgs[0], (bytes{21, 0, 3, 0, 1, 1, 0, 0}));
    // The tunnel's own send, whatever the current transport.
    s.on_tunnel = false;
    f.type = ZEZ_T_TUNNEL_READY;
    f.op = 1;
    f.channel = 0;
    f.length = 2;
    const uint8_t two[] = {7, 9};
    // zez_send_ext on s.tunnel goes to the tunnel even with on_tunnel cleared, and the link stays
    // untouched.
    EXPECT_EQ(zez_send_ext(s.tunnel, f, two), 0);
    EXPECT_EQ(tunnel.msgs.back(), (bytes{21, 1, 20, 0, 0, 0, 2, 0, 7, 9}));
    EXPECT_TRUE(link.msgs.empty());
    s.on_tunnel = true;
    f.type = ZEZ_T_CLOSE;
    f.op = 0;
    f.channel = 0x101;
    f.length = 0;
    // zez_send_link uses the link even while on_tunnel is set.
    EXPECT_EQ(zez_send_link(&s, f, nullptr), 0);
    EXPECT_EQ(link.msgs.size(), 1u);
    tunnel.result = -1;
    EXPECT_NE(zez_send(&s, f, nullptr), 0);
    // A failing tunnel send makes zez_send return nonzero and records the tunnel as the reason for
    // the loss.
    EXPECT_EQ(s.lost_reason, ZEZ_LOST_TUNNEL);
}

class dispatch : public relay_test {};

TEST_F(dispatch, relay_list_error_reports_mapped_code_and_ends) {
    frame_in(ZEZ_T_RELAY_LIST, 5, 0);
    EXPECT_EQ(reports, (std::vector<int>{7}));
    EXPECT_EQ(z.terminate_reason, ZEZ_END_RELAY_LIST);
    EXPECT_EQ(zez_report_code(1), 11);
    // The mapping changes some codes (1 to 11, 200 to 80) and passes others through unchanged
    // (13).
    EXPECT_EQ(zez_report_code(200), 80);
    EXPECT_EQ(zez_report_code(13), 13);
}

TEST_F(dispatch, site_notice_three_reports_nine) {
    frame_in(ZEZ_T_SITE_NOTICE, 2, 0);
    EXPECT_EQ(z.terminate_reason, ZEZ_END_NONE);
    // Status 2 does not end the session; only status 3 reports 9 and ends it.
    frame_in(ZEZ_T_SITE_NOTICE, 3, 0);
    EXPECT_EQ(reports, (std::vector<int>{9}));
    EXPECT_EQ(z.terminate_reason, ZEZ_END_SITE_NOTICE);
}

TEST_F(dispatch, disconnect_writes_code_and_tells_the_browser) {
    struct {
        uint8_t status;
        bytes payload;
        const char* event;  // null: nothing posted
    } cases[] = {
        {1, {}, "Disconnected by Administrator"},
        {2, {}, nullptr},
        {1, {3, 'b', 'o', 'b', 3, 'p', 'c', '7'}, "Connection taken over by user bob on pc7"},
        {1, {0, 0}, "Forced disconnect"},
        {4, {'g', 'o', 'n', 'e'}, "gone"},
    };
    for (const auto& c : cases) {
        // A fresh directory for each case, so the file read below holds only this case's status.
        temp_dir dir;
        z.status_dir = dir.path;
        events.clear();
        frame_in(ZEZ_T_DISCONNECT, c.status, 0, c.payload);
        EXPECT_EQ(z.terminate_reason, ZEZ_END_DISCONNECT);
        std::ifstream in(dir / "sagdisc.code");
        std::stringstream ss;
        ss << in.rdbuf();
        EXPECT_EQ(ss.str(), std::to_string(c.status) + "\n");
        // The user's own, as every file of the data folder.
        struct stat st {};
        ASSERT_EQ(stat((dir / "sagdisc.code").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        if (c.event) {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].first, 6);
            EXPECT_EQ(events[0].second, c.event);
        } else {
            EXPECT_TRUE(events.empty());
        }
    }
}

TEST_F(dispatch, other_clients_own_relays_until_they_detach) {
    load(relay_record_bytes(relay_spec{}));
    relay_record* r = z.relays.lists[RELAY_LIST_DEVICE_TCP][0].get();
    // Attaching client 4 makes it the owner of the relay and sets bit 4 of its client mask.
    frame_in(ZEZ_T_CLIENTS, 0, 0, {4, 0, 2, 'p', 'c', 3, 'a', 'n', 'n', 1, 0, 1, 0});
    EXPECT_EQ(r->owner, 4);
    EXPECT_EQ(r->client_mask, 1u << 4);
    EXPECT_EQ(z.clients[4].user, "ann");
    frame_in(ZEZ_T_CLIENTS, 0, 0, {4, 0, 2, 'p', 'c', 3, 'a', 'n', 'n', 9, 0});  // key count overruns
    frame_in(ZEZ_T_CLIENTS, 0, 0, {30, 1});
    // Neither the overrunning frame nor the {30, 1} frame counts as a change, so the count stays
    // at 1.
    EXPECT_EQ(z.clients_changed, 1);
    // The site's texts reach the log without their control bytes.
    log_capture log;
    frame_in(ZEZ_T_CLIENTS, 0, 0, {5, 0, 3, 'p', '\n', 'c', 2, 'b', 0x1b, 0, 0});
    // Control bytes in the site's texts are logged as '?'.
    EXPECT_TRUE(log.has("Another Fernlock attached: b? @ p?c"));
    frame_in(ZEZ_T_CLIENTS, 0, 0, {5, 1});
    EXPECT_TRUE(log.has("Another Fernlock detached: b? @ p?c"));
    frame_in(ZEZ_T_CLIENTS, 0, 0, {4, 1});
    EXPECT_EQ(r->owner, RELAY_NO_OWNER);
    EXPECT_EQ(r->client_mask, 0u);
    EXPECT_FALSE(z.clients[4].used);
    // Four changes: client 4 attached, client 5 attached and detached, then client 4 detached.
    EXPECT_EQ(z.clients_changed, 4);
}

TEST_F(dispatch, every_frame_refreshes_the_last_frame_time) {
    z.seconds = 55;
    // Neither frame needs any handling to refresh the time, and neither sends anything back.
    frame_in(6, 0, 0);
    frame_in(ZEZ_T_EXTENDED, 0, 0);
    EXPECT_EQ(z.last_frame, 55u);
    EXPECT_TRUE(frames.empty());
}

}  // namespace
