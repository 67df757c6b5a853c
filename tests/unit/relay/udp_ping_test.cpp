// UDP slots, pieces and fragments; relayed ping.
#include <cstring>

#include "core/helpers.h"
#include "relay/datapath.h"
#include "relay/ping.h"
#include "tests/unit/relay/relay_fixture.h"

namespace {

class udp_ping : public relay_test {
 protected:
    void setup(uint8_t version) {
        relay_spec udp;
        udp.protocol = RELAY_UDP;
        udp.id = 0x2002;
        udp.given = "192.168.1.20";
        udp.lan = "10.127.128.141";
        udp.ranges = {{5000, 5001}};
        relay_spec subnet;
        subnet.id = 0x3003;
        subnet.given = "10.127.128.144";
        subnet.lan = nullptr;
        subnet.prefix = 28;
        load(join({version_record(version), relay_record_bytes(udp), relay_record_bytes(subnet)}));
    }
    void datagram(size_t n) {
        bytes d(n);
        // The pattern i * 7 lets a test tell which part of the datagram a piece carries from its
        // first byte.
        for (size_t i = 0; i < n; i++) d[i] = uint8_t(i * 7);
        glue.datagrams.push_back(d);
        glue.dgram_src = {AF_INET, htons(40000), ip4("10.127.128.130")};
        glue.dgram_dst = {AF_INET, htons(5000), ip4("10.127.128.141")};
    }
    // An ICMP packet of type from src to dst with size bytes in all.
    static bytes icmp(uint8_t type, const char* src, const char* dst, size_t size) {
        // A bare IPv4 header: 0x45 for a 20-byte header, the total length in the low byte only (so
        // size must stay under 256), TTL 64, protocol 1, and the ICMP type at byte 20. Checksums
        // are left at zero.
        bytes p(size);
        p[0] = 0x45;
        p[3] = uint8_t(size);
        p[8] = 64;
        p[9] = 1;
        uint32_t s = ip4(src), d = ip4(dst);
        memcpy(&p[12], &s, 4);
        memcpy(&p[16], &d, 4);
        p[20] = type;
        return p;
    }
    // An ICMP echo (request 8 or reply 0) packet.
    static bytes echo(uint8_t type, const char* src, const char* dst, uint16_t id) {
        // 32 bytes in all: the 20-byte IP header, the 8-byte ICMP header, and 4 bytes of data. The
        // identifier sits big-endian at bytes 24 and 25.
        bytes p = icmp(type, src, dst, 28 + 4);
        p[24] = uint8_t(id >> 8);
        p[25] = uint8_t(id);
        return p;
    }
    // A router's ICMP error (type, code) about the request it quotes (its
    // IPv4 header and first 8 bytes).
    static bytes icmp_error(uint8_t type, uint8_t code, const char* from, const char* to, const bytes& request) {
        // 56 bytes, so that the 28 quoted bytes fit after the error's own 28-byte IP and ICMP
        // headers.
        bytes p = icmp(type, from, to, 28 + 28);
        p[21] = code;
        // The quote is the request's 20-byte header plus its first 8 ICMP bytes, placed where the
        // error's data begins.
        std::copy(request.begin(), request.begin() + 28, p.begin() + 28);
        return p;
    }
    // Two echo requests relayed with the relays of version 3 and one more
    // whose address is rewritten (10.127.128.142 -> 192.168.9.9): the frames.
    std::vector<sent_frame> ping_two(const bytes& a, const bytes& b) {
        setup(3);
        relay_spec other;
        other.id = 0x4004;
        other.given = "192.168.9.9";
        other.lan = "10.127.128.142";
        load(relay_record_bytes(other));
        // ping_relay and ping replies act only with icmp_on set; the last test shows even a valid
        // reply dropped once it is cleared.
        z.icmp_on = true;
        ping_relay(&z, a.data(), a.size());
        ping_relay(&z, b.data(), b.size());
        return take();
    }
    static std::string addr_at(const bytes& p, size_t off) {
        char buf[16];
        snprintf(buf, sizeof buf, "%d.%d.%d.%d", p[off], p[off + 1], p[off + 2], p[off + 3]);
        return buf;
    }
};

TEST_F(udp_ping, large_datagram_goes_in_pieces_cut_from_the_end) {
    setup(3);
    datagram(10000);
    EXPECT_EQ(udp_from_lan(&z), 1);
    auto f = take();
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0].f.type, ZEZ_T_UDP_OPEN);
    // The open carries the relay id 0x2002 as LE32, then 8 and 1, the port 5000 big-endian as 0x13
    // 0x88, and the relay's given address 192.168.1.20.
    EXPECT_EQ(f[0].payload, (bytes{0x02, 0x20, 0, 0, 8, 1, 0x13, 0x88, 192, 168, 1, 20}));
    struct {
        uint8_t op;
        size_t data;
    } want[] = {{ZEZ_UDP_FIRST, 4096}, {ZEZ_UDP_PIECE, 4096}, {ZEZ_UDP_LAST, 1808}};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(f[1 + i].f.type, ZEZ_T_UDP);
        EXPECT_EQ(f[1 + i].f.op, want[i].op);
        // All the pieces share the slot's channel 0x100, the channel the open was made on.
        EXPECT_EQ(f[1 + i].f.channel, 0x100);
    }
    EXPECT_EQ(f[1].payload.size(), 4096u);
    EXPECT_EQ(f[1].payload[0], uint8_t(5904 * 7));
    // The last frame holds an LE16 length of 1808, the datagram's leading 1808 bytes, and an
    // 8-byte address trailer.
    EXPECT_EQ(f[3].payload.size(), 2 + 1808 + 8u);
    EXPECT_EQ(f[3].payload[0] | f[3].payload[1] << 8, 1808);
    // The same destination reuses its slot.
    datagram(10);
    udp_from_lan(&z);
    f = take();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].f.op, ZEZ_UDP_WHOLE);
}

// With every slot in use a new destination takes over the slot used longest
// ago, under the next generation of its id: answers to the old id are
// orphans, answers to the new one come from the new destination.
TEST_F(udp_ping, the_slot_used_longest_ago_is_taken_over_with_its_next_id) {
    relay_spec ports;
    ports.protocol = RELAY_UDP;
    ports.id = 0x2002;
    ports.lan = "10.127.128.141";
    // A single relay on ports 1 to 1000 lets 256 different destinations be created on one relay
    // address.
    ports.ranges = {{1, 1000}};
    load(join({version_record(3), relay_record_bytes(ports)}));
    auto to_port = [&](uint16_t port) {
        glue.datagrams.push_back(bytes{1, 2, 3});
        glue.dgram_src = {AF_INET, htons(40000), ip4("10.127.128.130")};
        glue.dgram_dst = {AF_INET, htons(port), ip4("10.127.128.141")};
        EXPECT_EQ(udp_from_lan(&z), 1);
    };
    // Each port takes a new slot stamped with the current second: port 1 at second 1, port 256 at
    // second 256. After this every slot is in use.
    for (uint16_t port = 1; port <= 256; port++) {
        z.seconds = port;
        to_port(port);  // slot port - 1
    }
    z.seconds = 300;
    // Reusing port 1 at second 300 refreshes slot 0. Slot 1, last used at second 2, becomes the
    // oldest.
    to_port(1);  // slot 0 again: slot 1 is now the one used longest ago
    take();
    to_port(999);
    auto f = take();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].f.type, ZEZ_T_UDP_OPEN);
    // Slot 1 is reopened as 0x201 where it had been 0x101: the low byte keeps the slot and the
    // high byte moves on.
    EXPECT_EQ(f[0].f.channel, 0x201);
    EXPECT_EQ(f[0].payload, (bytes{0x02, 0x20, 0, 0, 8, 1, 0x03, 0xe7, 192, 168, 1, 17}));
    EXPECT_EQ(f[1].f.type, ZEZ_T_UDP);
    EXPECT_EQ(f[1].f.channel, 0x201);
    const bytes answer = {1, 0, 'x', 8, 1, 0x9c, 0x40, 10, 127, 128, 130};
    // An answer to the old id 0x101 reaches nothing, although its slot now exists under 0x201.
    frame_in(ZEZ_T_UDP_REPLY, 0, 0x101, answer);
    EXPECT_TRUE(glue.packets.empty());
    frame_in(ZEZ_T_UDP_REPLY, 0, 0x201, answer);
    ASSERT_EQ(glue.packets.size(), 1u);
    // The UDP source port at bytes 20 and 21 is 999, so the answer appears to come from the new
    // destination.
    EXPECT_EQ(glue.packets[0][20] << 8 | glue.packets[0][21], 999);
}

// A slot whose open cannot be sent ends the driver (terminate reason 5) and
// holds no destination.
TEST_F(udp_ping, a_slot_that_cannot_be_opened_ends_the_driver) {
    setup(3);
    // Only the next send fails, and that is the slot's open frame.
    fail_sends = 1;
    datagram(10);
    udp_from_lan(&z);
    EXPECT_EQ(z.terminate_reason, ZEZ_END_UDP_OPEN);
    // With the open failed, the datagram frame is not sent either.
    EXPECT_TRUE(take().empty());
    datagram(10);
    // The slot kept no destination, so the same datagram leads to a fresh open followed by the
    // data.
    udp_from_lan(&z);
    auto f = take();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].f.type, ZEZ_T_UDP_OPEN);
}

TEST_F(udp_ping, old_sites_do_not_get_large_datagrams) {
    setup(2);
    // Under site version 2 a datagram of 3995 bytes is not sent at all, where version 3 would cut
    // it into pieces.
    datagram(3995);
    udp_from_lan(&z);
    EXPECT_TRUE(take().empty());
}

// A 5,000-byte answer in pieces is put together and goes into the LAN in
// fragments of 1480 bytes with TTL 16.
TEST_F(udp_ping, answer_pieces_are_joined_and_fragmented) {
    setup(3);
    datagram(10);
    udp_from_lan(&z);
    // Discards the open and datagram frames, leaving only the answer's effects to check.
    take();
    bytes whole(5000);
    for (size_t i = 0; i < whole.size(); i++) whole[i] = uint8_t(i);
    // The pieces come in the same order as outgoing ones: first the tail of 4096 bytes (904 to
    // 4999), then a LAST piece with the leading 904 bytes.
    bytes tail(whole.begin() + 904, whole.end());
    frame_in(ZEZ_T_UDP_REPLY, ZEZ_UDP_FIRST, 0x100, tail);
    bytes last = {0x88, 0x03};
    last.insert(last.end(), whole.begin(), whole.begin() + 904);
    bytes to = {8, 1, 0x9c, 0x40, 10, 127, 128, 130};
    last.insert(last.end(), to.begin(), to.end());
    frame_in(ZEZ_T_UDP_REPLY, ZEZ_UDP_LAST, 0x100, last);
    // 5000 data bytes plus the 8-byte UDP header make 5008. At 1480 per fragment that is 1480 × 3
    // = 4440 bytes plus a last fragment of 568, so four packets.
    ASSERT_EQ(glue.packets.size(), 4u);
    bytes joined;
    for (size_t i = 0; i < glue.packets.size(); i++) {
        const bytes& p = glue.packets[i];
        EXPECT_EQ(p[8], 16);
        uint16_t frag = uint16_t(p[6] << 8 | p[7]);
        // Offsets count 8-byte units: 0, 185, 370 and 555.
        EXPECT_EQ(frag & 0x1fff, i * 1480 / 8);
        // More-fragments is set on the first three packets only.
        EXPECT_EQ(bool(frag & 0x2000), i < 3);
        EXPECT_EQ(addr_at(p, 12), "10.127.128.141");
        joined.insert(joined.end(), p.begin() + 20, p.end());
    }
    ASSERT_EQ(joined.size(), 5008u);
    // The joined fragments start with the 8-byte UDP header and then carry the answer byte for
    // byte.
    EXPECT_TRUE(std::equal(whole.begin(), whole.end(), joined.begin() + 8));
    relay_record* r = relay_by_id(&z.relays, RELAY_LIST_DEVICE_UDP, 0x2002);
    EXPECT_EQ(r->count.bytes_received, 5000u);
}

TEST_F(udp_ping, malformed_answers_are_dropped) {
    setup(3);
    datagram(10);
    udp_from_lan(&z);
    // None of these carries the full layout of the good answer: a length, the data, and a complete
    // 8-byte trailer. None may reach the LAN.
    bytes cases[] = {{1, 0}, {9, 0, 1, 2}, {1, 0, 7, 8, 1, 0, 0}, {1, 0, 7, 3, 1, 0, 0}};
    for (const auto& c : cases) frame_in(ZEZ_T_UDP_REPLY, 0, 0x100, c);
    // A LAST piece without a FIRST before it is dropped, even though its own content is complete.
    frame_in(ZEZ_T_UDP_REPLY, ZEZ_UDP_LAST, 0x100, {1, 0, 7, 8, 1, 0, 0, 10, 127, 128, 130});  // no pieces
    // Channel 0x200 names slot 0 under an id never handed out, so it is an orphan.
    frame_in(ZEZ_T_UDP_REPLY, 0, 0x200, {1, 0, 7, 8, 1, 0, 0, 10, 127, 128, 130});  // orphan
    EXPECT_TRUE(glue.packets.empty());
}

// A server UDP relay's datagram (type 4): byte 0, flags, length, relay id,
// data, then the site's source and destination.
bytes server_datagram(uint8_t flags, uint32_t id, const bytes& data, const bytes& src, const bytes& dst) {
    // The datagram is byte 0, flags, the LE16 data length, the LE32 relay id, the data, and then
    // the 8-byte source and destination.
    bytes p = {0, flags, uint8_t(data.size()), uint8_t(data.size() >> 8), uint8_t(id), uint8_t(id >> 8),
               uint8_t(id >> 16), uint8_t(id >> 24)};
    for (const bytes* b : {&data, &src, &dst}) p.insert(p.end(), b->begin(), b->end());
    return p;
}

const bytes site_src = {8, 1, 0x9c, 0x40, 192, 168, 2, 77};  // 192.168.2.77:40000
const bytes site_dst = {8, 1, 0x23, 0x8c, 10, 1, 1, 1};      // 10.1.1.1:9100

TEST_F(udp_ping, server_udp_datagram_enters_the_lan_from_the_relay) {
    relay_spec single;
    single.tag = 'S';
    single.protocol = RELAY_UDP;
    single.id = 0x5005;
    single.given = "192.168.2.51";
    single.lan = "10.127.128.151";
    relay_spec subnet = single;
    subnet.id = 0x5006;
    subnet.given = "192.168.2.0";
    subnet.lan = "10.127.129.0";
    subnet.prefix = 24;
    load(join({version_record(3), relay_record_bytes(single), relay_record_bytes(subnet)}));
    ASSERT_EQ(z.relays.lists[RELAY_LIST_SERVER_UDP].size(), 2u);
    const bytes data = {'h', 'e', 'l', 'l', 'o'};
    frame_in(ZEZ_T_UDP, 0, 0, server_datagram(0, 0x5005, data, site_src, site_dst));
    frame_in(ZEZ_T_UDP, 0, 0, server_datagram(0, 0x5006, data, site_src, site_dst));
    ASSERT_EQ(glue.packets.size(), 2u);
    const bytes& p = glue.packets[0];
    EXPECT_EQ(addr_at(p, 12), "10.127.128.151");
    EXPECT_EQ(addr_at(p, 16), "10.127.128.130");
    EXPECT_EQ(p[20] << 8 | p[21], 40000);
    EXPECT_EQ(p[22] << 8 | p[23], 9100);
    EXPECT_EQ(bytes(p.begin() + 28, p.end()), data);
    EXPECT_EQ(addr_at(glue.packets[1], 12), "10.127.129.77");
    relay_record* r = relay_by_id(&z.relays, RELAY_LIST_SERVER_UDP, 0x5005);
    EXPECT_EQ(r->count.packets_received, 1u);
    EXPECT_EQ(r->count.bytes_received, 5u);

    // Dropped: no such relay, byte 0 not 0, too short.
    bytes bad = server_datagram(0, 0x5005, data, site_src, site_dst);
    bad[0] = 1;
    frame_in(ZEZ_T_UDP, 0, 0, server_datagram(0, 0x5007, data, site_src, site_dst));
    frame_in(ZEZ_T_UDP, 0, 0, bad);
    // Eight zero bytes are shorter than the fixed part, so nothing is sent.
    frame_in(ZEZ_T_UDP, 0, 0, bytes(8, 0));
    EXPECT_EQ(glue.packets.size(), 2u);

    // A datagram in pieces; one the stack cannot take counts as failed.
    bytes big(6000);
    for (size_t i = 0; i < big.size(); i++) big[i] = uint8_t(i * 3);
    // The first piece carries bytes 2000 to 5999. The LAST piece is a full datagram record holding
    // bytes 0 to 1999 and the addresses.
    frame_in(ZEZ_T_UDP, ZEZ_UDP_FIRST, 0, bytes(big.begin() + 2000, big.end()));
    frame_in(ZEZ_T_UDP, ZEZ_UDP_LAST, 0, server_datagram(0, 0x5005, bytes(big.begin(), big.begin() + 2000), site_src,
                                                         site_dst));
    bytes joined;
    for (size_t i = 2; i < glue.packets.size(); i++)
        joined.insert(joined.end(), glue.packets[i].begin() + 20, glue.packets[i].end());
    ASSERT_EQ(joined.size(), 8 + big.size());
    EXPECT_TRUE(std::equal(big.begin(), big.end(), joined.begin() + 8));
    // With mtu 100 the 1000-byte datagram is refused by send_ip, and the relay counts the failure.
    glue.mtu = 100;
    frame_in(ZEZ_T_UDP, 0, 0, server_datagram(0, 0x5005, bytes(1000), site_src, site_dst));
    EXPECT_EQ(r->count.failed, 1u);
    EXPECT_EQ(r->count.packets_received, 2u);
}

TEST_F(udp_ping, server_udp_flags_choose_the_destination) {
    z.relays.vlan_mask = ip4("255.255.255.224");
    const struct {
        uint8_t flags;
        const char* dst;
    } rows[] = {
        {0x00, "10.127.128.130"}, {0x04, "10.127.128.130"},  {0x01, "10.127.128.159"},
        {0x05, "255.255.255.255"}, {0x02, "10.1.1.1"},       {0x07, "10.1.1.1"},
    };
    // Flag 0x02 wins whatever else is set and gives the site's destination. Otherwise 0x01 gives
    // .159, 0x05 gives all ones, and 0x04 alone acts like 0.
    for (const auto& row : rows) {
        in_addr a{server_udp_destination(&z, row.flags, ip4("10.1.1.1"))};
        EXPECT_STREQ(inet_ntoa(a), row.dst) << int(row.flags);
    }
}

TEST_F(udp_ping, ping_to_a_relay_goes_to_the_site_and_its_reply_back) {
    setup(3);
    z.icmp_on = true;
    bytes req = echo(8, "10.127.128.130", "10.127.128.150", 7);
    ping_relay(&z, req.data(), req.size());
    auto f = take();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].f.type, ZEZ_T_PING);
    EXPECT_EQ(f[0].f.op, 0);
    EXPECT_EQ(f[0].payload, req);  // a subnet relay keeps the address
    bytes rep = echo(0, "10.127.128.150", "10.127.128.130", 7);
    // The reply's TTL of 61 is kept on its way into the LAN.
    rep[8] = 61;
    frame_in(ZEZ_T_PING, 0, 0, rep);
    ASSERT_EQ(glue.packets.size(), 1u);
    EXPECT_EQ(glue.packets[0][8], 61);
    // Both checksums are recomputed: the 20-byte IP header and the 12-byte ICMP part each fold to
    // 0.
    EXPECT_EQ(ping_checksum(glue.packets[0].data(), 20), 0);
    EXPECT_EQ(ping_checksum(glue.packets[0].data() + 20, 12), 0);
}

// The Internet checksum, against RFC 1071's own example and odd lengths.
TEST(ping_checksum, internet_checksum) {
    struct {
        bytes data;
        bytes wire;
    } cases[] = {
        {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, {0x22, 0x0d}},
        {{0x00, 0x01, 0xf2}, {0x0d, 0xfe}},
        {{}, {0xff, 0xff}},
    };
    for (const auto& c : cases) {
        uint16_t sum = ping_checksum(c.data.data(), c.data.size());
        bytes wire(2);
        // The sum is copied as it lies in memory, so the expected values are the two bytes on the
        // wire whatever the host's byte order.
        memcpy(wire.data(), &sum, 2);
        EXPECT_EQ(wire, c.wire) << c.data.size();
    }
}

// Two pings in flight to two rewritten relays each get their own replies;
// the log names where each request went.
TEST_F(udp_ping, replies_are_matched_to_their_own_request) {
    log_capture log;
    auto f = ping_two(echo(8, "10.127.128.130", "10.127.128.141", 1), echo(8, "10.127.128.131", "10.127.128.142", 2));
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(addr_at(f[0].payload, 16), "192.168.1.20");
    EXPECT_EQ(addr_at(f[1].payload, 16), "192.168.9.9");
    EXPECT_TRUE(log.has("Ping 10.127.128.130 -> 192.168.1.20"));
    EXPECT_TRUE(log.has("Ping 10.127.128.131 -> 192.168.9.9"));
    // Each reply is matched by its identifier. Its source goes back to the LAN address that was
    // pinged, and its destination to that request's pinger.
    frame_in(ZEZ_T_PING, 0, 0, echo(0, "192.168.1.20", "10.127.128.130", 1));
    frame_in(ZEZ_T_PING, 0, 0, echo(0, "192.168.9.9", "10.127.128.131", 2));
    ASSERT_EQ(glue.packets.size(), 2u);
    EXPECT_EQ(addr_at(glue.packets[0], 12), "10.127.128.141");
    EXPECT_EQ(addr_at(glue.packets[0], 16), "10.127.128.130");
    EXPECT_EQ(addr_at(glue.packets[1], 12), "10.127.128.142");
    EXPECT_EQ(addr_at(glue.packets[1], 16), "10.127.128.131");
}

// The site's ICMP errors about relayed requests reach each pinger through
// the request they quote, with the addresses the pinger used; errors about
// nothing the PC asked, and other ICMP messages, stay out.
TEST_F(udp_ping, errors_reach_the_pinger_through_the_request_they_quote) {
    auto f = ping_two(echo(8, "10.127.128.130", "10.127.128.142", 1),   // rewritten to 192.168.9.9
                      echo(8, "10.127.128.131", "10.127.128.150", 2));  // a subnet relay's address
    ASSERT_EQ(f.size(), 2u);
    const bytes& sent_a = f[0].payload;
    const bytes& sent_b = f[1].payload;

    // An echo reply quotes no request. The unknown echo request has id 9, which was never sent.
    bytes reply_to_a = echo(0, "192.168.9.9", "10.127.128.130", 1);
    bytes unknown = echo(8, "10.127.128.130", "10.127.128.150", 9);
    bytes short_quote = icmp_error(3, 1, "192.168.9.1", "10.127.128.130", sent_a);
    // One byte is dropped and the total length lowered with it, so the header stays consistent
    // while the quote falls one byte short.
    short_quote.resize(short_quote.size() - 1);
    short_quote[3]--;
    const bytes dropped[] = {
        icmp_error(3, 1, "192.168.9.1", "10.127.128.130", unknown),      // no such request
        icmp_error(3, 1, "192.168.9.1", "10.127.128.130", reply_to_a),   // quotes no request
        icmp_error(5, 1, "192.168.9.1", "10.127.128.130", sent_a),       // a redirect
        short_quote,
        echo(8, "192.168.9.9", "10.127.128.130", 1),
    };
    for (const auto& p : dropped) frame_in(ZEZ_T_PING, 0, 0, p);
    EXPECT_TRUE(glue.packets.empty());

    // The error about b comes from inside the subnet; the one about a comes from the site. Each
    // source is passed on as it is.
    frame_in(ZEZ_T_PING, 0, 0, icmp_error(11, 0, "10.127.128.145", "10.127.128.131", sent_b));
    frame_in(ZEZ_T_PING, 0, 0, icmp_error(3, 1, "192.168.9.1", "10.127.128.130", sent_a));
    ASSERT_EQ(glue.packets.size(), 2u);
    const struct {
        uint8_t type;
        const char *src, *dst, *quoted_src, *quoted_dst;
    } want[] = {{11, "10.127.128.145", "10.127.128.131", "10.127.128.131", "10.127.128.150"},
                {3, "192.168.9.1", "10.127.128.130", "10.127.128.130", "10.127.128.142"}};
    for (size_t i = 0; i < 2; i++) {
        const bytes& p = glue.packets[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(p[20], want[i].type);
        EXPECT_EQ(addr_at(p, 12), want[i].src);
        EXPECT_EQ(addr_at(p, 16), want[i].dst);
        EXPECT_EQ(addr_at(p, 28 + 12), want[i].quoted_src);
        EXPECT_EQ(addr_at(p, 28 + 16), want[i].quoted_dst);
        EXPECT_EQ(ping_checksum(p.data(), 20), 0);
        EXPECT_EQ(ping_checksum(p.data() + 20, p.size() - 20), 0);
        // After the rewrite all three checksums are valid again: the outer header, the whole ICMP
        // part, and the quoted header.
        EXPECT_EQ(ping_checksum(p.data() + 28, 20), 0);  // the quoted header
    }
}

// A broadcast ping, to all ones or to a subnet relay's directed broadcast,
// goes to the site as op 1 and any host it reaches may answer; a host of the
// subnet goes as op 0.
TEST_F(udp_ping, broadcasts_go_as_op_one_and_any_host_may_answer) {
    setup(3);
    relay_spec net;
    net.id = 0x6006;
    net.given = "192.168.7.0";
    net.lan = nullptr;
    net.prefix = 24;
    load(relay_record_bytes(net));
    z.icmp_on = true;
    const struct {
        const char* dst;
        uint8_t op;
        const char* line;
    } rows[] = {
        {"255.255.255.255", 1, "Ping/bc 10.127.128.130 -> 255.255.255.255"},
        {"192.168.7.255", 1, "Ping/bc 10.127.128.130 -> 192.168.7.255"},
        {"10.127.128.159", 1, "Ping/bc 10.127.128.130 -> 10.127.128.159"},
        {"192.168.7.5", 0, "Ping 10.127.128.130 -> 192.168.7.5"},
    };
    uint16_t id = 20;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.dst);
        log_capture log;
        bytes req = echo(8, "10.127.128.130", row.dst, id);
        ping_relay(&z, req.data(), req.size());
        auto f = take();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].f.op, row.op);
        EXPECT_EQ(f[0].payload, req);
        EXPECT_TRUE(log.has(row.line));
        glue.packets.clear();
        frame_in(ZEZ_T_PING, 0, 0, echo(0, "192.168.7.9", "10.127.128.130", id));
        ASSERT_EQ(glue.packets.size(), row.op == 1 ? 1u : 0u);
        if (row.op == 1) {
            EXPECT_EQ(addr_at(glue.packets[0], 12), "192.168.7.9");
        }
        // A new identifier for each row keeps earlier requests from matching later replies.
        id++;
    }
}

TEST_F(udp_ping, unrelayed_broadcast_and_bad_replies) {
    setup(3);
    z.icmp_on = true;
    bytes none = echo(8, "10.127.128.130", "10.127.128.135", 1);
    ping_relay(&z, none.data(), none.size());
    EXPECT_TRUE(take().empty());
    // The all-ones broadcast still goes to the site as op 1 with only these relays loaded.
    bytes bc = echo(8, "10.127.128.130", "255.255.255.255", 3);
    ping_relay(&z, bc.data(), bc.size());
    auto f = take();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].f.op, 1);
    bytes ok = echo(0, "10.127.128.140", "10.127.128.130", 3);
    // Dropped: a copy cut to 27 bytes whose length field is set to 27, an echo request in place of
    // a reply, and a reply with id 4 where the request was 3.
    bytes cases[] = {bytes(ok.begin(), ok.begin() + 27), echo(8, "10.127.128.140", "10.127.128.130", 3),
                     echo(0, "10.127.128.140", "10.127.128.130", 4)};
    cases[0][3] = 27;
    for (const auto& c : cases) frame_in(ZEZ_T_PING, 0, 0, c);
    EXPECT_TRUE(glue.packets.empty());
    // With icmp_on cleared, even the valid reply to the broadcast is dropped.
    z.icmp_on = false;
    frame_in(ZEZ_T_PING, 0, 0, ok);
    EXPECT_TRUE(glue.packets.empty());
}

}  // namespace
