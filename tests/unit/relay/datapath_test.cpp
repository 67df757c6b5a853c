// TCP channels: SYN verdicts, open requests, the site's answers, sweeps,
// limits and the redirected connection.
#include <sys/socket.h>
#include <unistd.h>

#include "core/sockets.h"
#include "relay/datapath.h"
#include "tests/unit/relay/relay_fixture.h"

namespace {

class channels : public relay_test {
 protected:
    void SetUp() override {
        relay_test::SetUp();
        relay_spec r;
        r.limit = 2;
        relay_spec backlog;
        backlog.key = 2;
        backlog.id = 0x1002;
        backlog.lan = "10.127.128.141";
        backlog.limit = 1;
        backlog.flags = RELAY_WF_SYN_BACKLOG;
        load(join({version_record(4), relay_record_bytes(r), relay_record_bytes(backlog)}));
    }
    relay_record* relay(uint32_t id) { return relay_by_id(&z.relays, RELAY_LIST_DEVICE_TCP, id); }
    syn_info web(uint32_t id, uint16_t sport) { return syn(id, "10.127.128.130", sport, "10.127.128.140", 80); }
    std::vector<std::pair<uint32_t, int>> verdicts() {
        auto v = glue.verdicts;
        glue.verdicts.clear();
        return v;
    }
    using vlist = std::vector<std::pair<uint32_t, int>>;
};

TEST_F(channels, syn_sends_open_request_and_pause) {
    relay_on_syn(&z, web(1, 5000));
    auto f = take();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].f.type, ZEZ_T_OPEN);
    EXPECT_EQ(f[0].f.channel, 0x100);
    bytes want = {0x01, 0x10, 0, 0, 8, 1, 0, 80, 192, 168, 1, 17, 8, 1, 0x13, 0x88, 10, 127, 128, 130};
    EXPECT_EQ(f[0].payload, want);
    EXPECT_EQ(f[1].f.type, ZEZ_T_CONTROL);
    EXPECT_EQ(f[1].f.op, ZEZ_CTL_PAUSE);
    EXPECT_TRUE(verdicts().empty());
    EXPECT_EQ(relay(0x1001)->pending_opens, 1);
}

TEST_F(channels, repeated_syn_is_dropped_without_second_request) {
    relay_on_syn(&z, web(1, 5000));
    take();
    relay_on_syn(&z, web(2, 5000));
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(verdicts(), (vlist{{2, SYN_DROP}}));
}

TEST_F(channels, site_answer_gives_redir_or_reject) {
    relay_on_syn(&z, web(1, 5000));
    relay_on_syn(&z, web(2, 5001));
    take();
    frame_in(ZEZ_T_OPEN, 0, 0x100);
    frame_in(ZEZ_T_OPEN, 1, 0x101);
    EXPECT_EQ(verdicts(), (vlist{{1, SYN_REDIR}, {2, SYN_REJECT}}));
    auto f = take();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].f.type, ZEZ_T_CLOSE);
    EXPECT_EQ(f[0].f.channel, 0x101);
    EXPECT_EQ(relay(0x1001)->count.opened, 1u);
    EXPECT_EQ(relay(0x1001)->count.failed, 1u);
    // The refused slot comes back with its next generation, at the free list's tail.
    EXPECT_EQ(z.channels[1].id, 0x201);
    EXPECT_EQ(z.free_slots.back(), 1);
}

TEST_F(channels, unknown_target_rejected_gateway_continued) {
    relay_on_syn(&z, web(1, 5000));
    take();
    relay_on_syn(&z, syn(2, "10.127.128.130", 5001, "10.127.128.140", 81));
    relay_on_syn(&z, syn(3, "10.127.128.130", 5002, "10.127.128.129", 8082));
    EXPECT_EQ(verdicts(), (vlist{{2, SYN_REJECT}, {3, SYN_CONT}}));
    EXPECT_TRUE(take().empty());
}

TEST_F(channels, limit_drops_or_backlogs_until_a_channel_closes) {
    for (uint32_t i = 1; i <= 3; i++) relay_on_syn(&z, web(i, uint16_t(5000 + i)));
    EXPECT_EQ(verdicts(), (vlist{{3, SYN_DROP}}));
    auto at141 = [&](uint32_t id, uint16_t port) { return syn(id, "10.127.128.130", port, "10.127.128.141", 80); };
    relay_on_syn(&z, at141(4, 6000));
    relay_on_syn(&z, at141(5, 6001));
    take();
    EXPECT_TRUE(verdicts().empty());
    EXPECT_EQ(relay(0x1002)->syn_backlog.size(), 1u);
    frame_in(ZEZ_T_OPEN, 1, 0x102);  // refused: the backlogged SYN is opened now
    EXPECT_EQ(verdicts(), (vlist{{4, SYN_REJECT}}));
    auto f = take(ZEZ_T_OPEN);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(relay(0x1002)->syn_backlog.empty());
}

TEST_F(channels, all_slots_taken_drops_the_next_syn) {
    relay(0x1001)->conn_limit = 1000;
    for (uint32_t i = 1; i <= 257; i++) relay_on_syn(&z, web(i, uint16_t(1000 + i)));
    EXPECT_EQ(verdicts(), (vlist{{257, SYN_DROP}}));
    EXPECT_EQ(channel_count(&z, CH_OPENING), 256);
}

TEST_F(channels, waiting_channel_is_closed_on_its_second_sweep) {
    relay_on_syn(&z, web(1, 5000));
    frame_in(ZEZ_T_OPEN, 0, 0x100);
    take();
    verdicts();
    channel_sweep(&z);
    EXPECT_TRUE(take().empty());
    channel_sweep(&z);
    auto f = take();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].f.type, ZEZ_T_CLOSE);
    EXPECT_EQ(channel_count(&z, CH_OPEN), 0);
    EXPECT_EQ(relay(0x1001)->open_channels, 0);
}

// The site answers just before a tick, after one tick of waiting: the PC's
// connection is being established, and its redirected connection still
// gets two ticks (closing it here left the PC an accepted, then closed one).
TEST_F(channels, the_sites_slow_answer_leaves_the_redirected_connection_two_sweeps) {
    relay_on_syn(&z, web(1, 5000));
    take();
    channel_sweep(&z);
    frame_in(ZEZ_T_OPEN, 0, 0x100);
    EXPECT_EQ(verdicts(), (vlist{{1, SYN_REDIR}}));
    channel_sweep(&z);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(channel_count(&z, CH_OPEN), 1);
    channel_sweep(&z);
    EXPECT_EQ(take(ZEZ_T_CLOSE).size(), 1u);
    EXPECT_EQ(channel_count(&z, CH_OPEN), 0);
}

// A relay that goes down answers its pending SYNs; answers that still come
// for its channels never take the pending count below zero.
TEST_F(channels, relay_down_drops_pending_syns_and_counts_stay_sane) {
    relay_on_syn(&z, web(1, 5000));
    take();
    frame_in(ZEZ_T_CONTROL, ZEZ_CTL_RELAY_DOWN, 1);
    EXPECT_EQ(verdicts(), (vlist{{1, SYN_DROP}}));
    EXPECT_FALSE(relay(0x1001)->active());
    frame_in(ZEZ_T_OPEN, 0, 0x100);
    EXPECT_EQ(relay(0x1001)->pending_opens, 0);
    EXPECT_TRUE(verdicts().empty());
    frame_in(ZEZ_T_CONTROL, ZEZ_CTL_RELAY_UP, 1);
    EXPECT_TRUE(relay(0x1001)->active());
}

// Only opens still waiting for the site's answer count as pending: a channel
// the site accepted leaves the count alone when it closes.
TEST_F(channels, pending_opens_count_only_unanswered_opens) {
    relay_on_syn(&z, web(1, 5000));
    relay_on_syn(&z, web(2, 5001));
    frame_in(ZEZ_T_OPEN, 0, 0x100);  // accepted: waits for its redirected connection
    EXPECT_EQ(relay(0x1001)->pending_opens, 1);
    frame_in(ZEZ_T_CLOSE, 0, 0x100);
    EXPECT_EQ(relay(0x1001)->pending_opens, 1);
    frame_in(ZEZ_T_CLOSE, 0, 0x101);
    EXPECT_EQ(relay(0x1001)->pending_opens, 0);
}

TEST_F(channels, orphan_frames_are_ignored) {
    relay_on_syn(&z, web(1, 5000));
    take();
    frame_in(ZEZ_T_DATA, 0, 0x200, {1, 2});  // wrong generation
    frame_in(ZEZ_T_OPEN, 0, 0x105);          // free slot
    EXPECT_TRUE(take().empty());
    EXPECT_TRUE(verdicts().empty());
}

// The redirected connection is bound to its channel; data flows both ways.
TEST_F(channels, redirected_connection_carries_data_both_ways) {
    sockaddr_in sin;
    plat_socket_t l = loopback_listener(&sin);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);

    relay_on_syn(&z, web(1, 5000));
    frame_in(ZEZ_T_DATA, 0, 0x100, {'e', 'a', 'r', 'l', 'y'});
    frame_in(ZEZ_T_OPEN, 0, 0x100);
    take();
    glue.orig_src = web(1, 5000).src;
    glue.orig_dst = web(1, 5000).dst;
    relay_accept_redirect(&z, l);
    EXPECT_EQ(channel_count(&z, CH_BOUND), 1);
    auto f = take();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].f.op, ZEZ_CTL_RESUME);
    char got[16] = {};
    EXPECT_EQ(read(client, got, 5), 5);
    EXPECT_STREQ(got, "early");

    ASSERT_EQ(write(client, "hello", 5), 5);
    uint32_t signals = 0;
    for (int i = 0; i < 50 && frames.empty(); i++) ios_poll(20000, &signals);
    f = take();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].f.type, ZEZ_T_DATA);
    EXPECT_EQ(f[0].payload, (bytes{'h', 'e', 'l', 'l', 'o'}));

    close(client);
    for (int i = 0; i < 50 && frames.empty(); i++) ios_poll(20000, &signals);
    f = take();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].f.type, ZEZ_T_CLOSE);
    EXPECT_EQ(channel_count(&z, CH_BOUND), 0);
    w32_closesocket(l);
}

}  // namespace

// Server relays: requests the driver answers at once, each with its result
// and the request id (a listener the stack cannot open fails the connect).
class server_relays : public relay_test {
 protected:
    void SetUp() override {
        relay_test::SetUp();
        relay_spec s;
        s.tag = 'S';
        s.key = 4;
        s.id = 0x2001;
        load(join({version_record(4), relay_record_bytes(s)}));
    }
};

TEST_F(server_relays, requests_that_cannot_connect_are_answered_at_once) {
    const bytes to_pc = {8, 1, 0x23, 0x8c, 10, 127, 128, 130}, from = {8, 1, 0x9c, 0x40, 10, 127, 128, 151};
    const struct {
        const char* what;
        bytes relay_id;
        bytes source;
        bool slots_taken;
        uint8_t result;
        const char* logged;  // the refusal names both records as received
    } cases[] = {
        {"connect fails", {0x01, 0x20, 0, 0}, from, false, 1, "Add IP Alias 10.127.128.151"},
        // The stack no longer has the alias this driver added.
        {"alias gone", {0x01, 0x20, 0, 0}, from, false, 1, "Failed to bind tcp server socket on 10.127.128.151 (10049)"},
        {"no such relay", {0x02, 0x20, 0, 0}, from, false, 2,
         "No server relay 8194 for 10.127.128.151:40000 => 10.127.128.130:9100"},
        {"malformed source", {0x01, 0x20, 0, 0}, {8, 2, 0, 0}, false, 3, nullptr},
        {"no free slot", {0x01, 0x20, 0, 0}, from, true, 4,
         "Too many connections.  Reject server relay for 10.127.128.151:40000 => 10.127.128.130:9100"},
    };
    log_capture log;
    for (const auto& c : cases) {
        std::deque<int> slots = z.free_slots;
        if (c.slots_taken) z.free_slots.clear();
        frame_in(ZEZ_T_SERVER_OPEN, 0, 0, join({{'R', 'Q', '0', '1'}, c.relay_id, to_pc, c.source}));
        z.free_slots = slots;
        auto f = take(ZEZ_T_SERVER_OPEN);
        ASSERT_EQ(f.size(), 1u) << c.what;
        EXPECT_EQ(f[0].f.op, c.result) << c.what;
        EXPECT_EQ(f[0].payload, (bytes{'R', 'Q', '0', '1'})) << c.what;
        EXPECT_EQ(channel_count(&z, CH_CONNECTING), 0) << c.what;
        EXPECT_TRUE(!c.logged || log.has(c.logged)) << c.what;
    }
}

// FTP relays: the site's FTP client reaches the PC's server through a server
// FTP relay, and the device's FTP server (a device FTP relay) is the pair's
// other end. The PC's server listens on a real socket here.
class ftp : public relay_test {
 protected:
    plat_socket_t server = PLAT_INVALID_SOCKET;
    void SetUp() override {
        relay_test::SetUp();
        relay_spec control;
        control.tag = 'S';
        control.key = 4;
        control.id = 0x2001;
        control.flags = RELAY_WF_FTP;
        relay_spec device;
        device.key = 5;
        device.id = 0x1001;
        device.flags = RELAY_WF_FTP;
        device.e = 0x03;
        device.ranges = {{21, 21}};
        relay_spec plain;
        plain.key = 6;
        plain.id = 0x1003;
        plain.lan = "10.127.128.141";
        load(join({version_record(4), relay_record_bytes(control), relay_record_bytes(device),
                   relay_record_bytes(plain)}));
        sockaddr_in sin;
        server = loopback_listener(&sin);
        glue.listen_port = sin.sin_port;
    }
    void TearDown() override {
        w32_closesocket(server);
        relay_test::TearDown();
    }
    relay_record* relay(int list, uint32_t id) { return relay_by_id(&z.relays, list, id); }
    // The site asks for a connection to the PC on relay id: its answer, once
    // the connect has ended (or at once).
    sent_frame open_from_site(uint32_t id) {
        const bytes to_pc = {8, 1, 0, 21, 10, 127, 128, 130}, from = {8, 1, 0x9c, 0x40, 10, 127, 128, 151};
        frame_in(ZEZ_T_SERVER_OPEN, 0, 0,
                 join({{'R', 'Q', '0', '2'}, {uint8_t(id), uint8_t(id >> 8), 0, 0}, to_pc, from}));
        uint32_t signals = 0;
        for (int i = 0; i < 50; i++) {
            auto f = take(ZEZ_T_SERVER_OPEN);
            if (!f.empty()) return f[0];
            ios_poll(20000, &signals);
        }
        ADD_FAILURE() << "no answer for relay " << id;
        return {};
    }
    void data_port(uint16_t channel, uint16_t port) {
        frame_in(ZEZ_T_CONTROL, ZEZ_CTL_FTP_PORT, channel, {2, 0, uint8_t(port), uint8_t(port >> 8)});
    }
};

// The site's connections come on server relays and on device relays of an
// FTP pair (the device's server opening its data connection), on no other.
TEST_F(ftp, the_site_connects_through_server_and_ftp_device_relays) {
    const struct {
        uint32_t id;
        uint8_t result;
    } rows[] = {{0x2001, 0}, {0x1001, 0}, {0x1003, 2}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        sent_frame f = open_from_site(row.id);
        EXPECT_EQ(f.f.op, row.result);
        EXPECT_EQ(f.payload, (bytes{'R', 'Q', '0', '2'}));
        if (row.result == 0) {
            zez_channel* ch = channel_lookup(&z, f.f.channel);
            ASSERT_TRUE(ch);
            EXPECT_EQ(ch->relay->relay_id, row.id);
        }
    }
    EXPECT_EQ(channel_count(&z, CH_BOUND), 2);
}

// Data ports the site announces on the control connection go to the device
// relay of the pair, the newest 32 of them; the PC's connection to one is
// relayed once, whatever the relay's own ports.
TEST_F(ftp, data_ports_go_to_the_pair_newest_32_each_taken_once) {
    sent_frame control = open_from_site(0x2001);
    ASSERT_EQ(control.f.op, 0);
    for (uint16_t port = 40001; port <= 40033; port++) data_port(control.f.channel, port);
    relay_record* device = relay(RELAY_LIST_DEVICE_TCP, 0x1001);
    EXPECT_TRUE(relay(RELAY_LIST_SERVER_TCP, 0x2001)->ftp_ports.empty());
    ASSERT_EQ(device->ftp_ports.size(), size_t(RELAY_FTP_PORTS));
    EXPECT_EQ(device->ftp_ports.front(), 40002);
    EXPECT_EQ(device->ftp_ports.back(), 40033);
    take();
    const struct {
        uint16_t sport, dport;
        int open_requests;
    } syns[] = {{5000, 40033, 1}, {5001, 40033, 0}, {5002, 40001, 0}, {5003, 40020, 1}};
    uint32_t id = 1;
    for (const auto& s : syns) {
        SCOPED_TRACE(s.dport);
        relay_on_syn(&z, syn(id++, "10.127.128.130", s.sport, "10.127.128.140", s.dport));
        EXPECT_EQ(int(take(ZEZ_T_OPEN).size()), s.open_requests);
    }
    EXPECT_EQ(device->ftp_ports.size(), size_t(RELAY_FTP_PORTS - 2));
    // A device relay's own connection keeps the ports it is told of.
    sent_frame data = open_from_site(0x1001);
    ASSERT_EQ(data.f.op, 0);
    data_port(data.f.channel, 40100);
    EXPECT_EQ(device->ftp_ports.back(), 40100);
}
