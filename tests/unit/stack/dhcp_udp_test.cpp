// The DHCP server, UDP flows and the datagram queue, raw injection.
#include <cstring>

#include "stack_fixture.h"

namespace {
const uint8_t OTHER_MAC[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

// Inputs for bootp. The default is a discover from PC_MAC; setting cookie to false leaves out the
// magic cookie and every option.
struct dhcp_msg {
    int type = 1;  // 0 = no option 53
    const uint8_t* mac = PC_MAC;
    const char* requested = nullptr;
    const char* ciaddr = nullptr;
    bool cookie = true;
};

// Builds a 300-byte BOOTP request: op 1, Ethernet hardware type and length 6, transaction id at 4,
// ciaddr at 12, chaddr at 28, cookie at 236 and options from 240.
bytes bootp(const dhcp_msg& d) {
    bytes b(300, 0);
    b[0] = 1;
    b[1] = 1;
    b[2] = 6;
    wr32(&b[4], 0xA1B2C3D4);
    if (d.ciaddr) wraddr(&b[12], ip4(d.ciaddr));
    std::memcpy(&b[28], d.mac, 6);
    if (!d.cookie) return b;
    wr32(&b[236], 0x63825363);
    size_t p = 240;
    // The pad byte makes the server skip option 0 before it reads the first real option.
    b[p++] = 0;  // a pad byte first
    if (d.type) {
        b[p++] = 53;
        b[p++] = 1;
        b[p++] = static_cast<uint8_t>(d.type);
    }
    if (d.requested) {
        b[p++] = 50;
        b[p++] = 4;
        wraddr(&b[p], ip4(d.requested));
        p += 4;
    }
    // Every byte after the end option stays zero, as in a padded request.
    b[p] = 255;
    return b;
}

struct dhcp_reply {
    // A type of -1 means no option 53 was found.
    int type = -1;
    std::vector<int> options;
    uint32_t yiaddr = 0, siaddr = 0, server_id = 0, mask = 0, lease = 0;
};

dhcp_reply read_reply(const sent_frame& f) {
    dhcp_reply r;
    const bytes& b = f.payload;
    if (b.size() < 240) return r;
    r.yiaddr = rdaddr(&b[16]);
    r.siaddr = rdaddr(&b[20]);
    // Walks the options from 240 and records each code in order. Pad bytes are skipped and the
    // walk stops at the end option or the end of the payload.
    for (size_t p = 240; p < b.size() && b[p] != 255;) {
        if (b[p] == 0) {
            p++;
            continue;
        }
        int code = b[p], len = b[p + 1];
        r.options.push_back(code);
        const uint8_t* v = &b[p + 2];
        if (code == 53) r.type = v[0];
        if (code == 54) r.server_id = rdaddr(v);
        if (code == 1) r.mask = rd32(v);
        if (code == 51) r.lease = rd32(v);
        p += 2 + static_cast<size_t>(len);
    }
    return r;
}
}  // namespace

class DhcpTest : public StackTest {
  protected:
    std::vector<sent_frame> ask(const dhcp_msg& d, const char* dst = "255.255.255.255", const uint8_t* eth_src = nullptr) {
        bytes pkt = udp_datagram(ip4("0.0.0.0"), 68, ip4(dst), 67, bootp(d));
        input(eth_frame(pkt, 0x0800, BCAST_MAC, eth_src ? eth_src : d.mac));
        return sent();
    }
};

TEST_F(DhcpTest, DiscoverGetsTheOfferAndRequestTheAck) {
    auto out = ask({1});
    ASSERT_EQ(out.size(), 1u);
    const sent_frame& f = out[0];
    EXPECT_EQ(f.src, ip4(GW_IP));
    EXPECT_EQ(f.dst, ip4("255.255.255.255"));
    EXPECT_EQ(f.sport, 67);
    EXPECT_EQ(f.dport, 68);
    EXPECT_EQ(f.tos, 0x10);
    EXPECT_EQ(f.ttl, 64);
    EXPECT_TRUE(f.l4_sum_ok);
    // The reply payload is 548 bytes.
    EXPECT_EQ(f.payload.size(), 548u);
    // The offer is addressed to the client's MAC, not to broadcast.
    EXPECT_EQ(bytes(f.raw.begin(), f.raw.begin() + 6), bytes(PC_MAC, PC_MAC + 6));
    EXPECT_EQ(f.payload[0], 2);
    EXPECT_EQ(rd32(&f.payload[4]), 0xA1B2C3D4u);
    dhcp_reply r = read_reply(f);
    EXPECT_EQ(r.type, 2);
    EXPECT_EQ(r.yiaddr, ip4(PC_IP));
    EXPECT_EQ(r.siaddr, ip4(GW_IP));
    EXPECT_EQ(r.server_id, ip4(GW_IP));
    EXPECT_EQ(r.mask, 0xFFFFFFE0u);
    EXPECT_EQ(r.lease, 86400u);
    EXPECT_EQ(r.options, (std::vector<int>{53, 54, 1, 51}));

    struct {
        dhcp_msg msg;
        int type;
        std::vector<int> options;
    } cases[] = {
        {{3, PC_MAC, PC_IP}, 5, {53, 54, 1, 51}},
        {{3}, 5, {53, 54, 1, 51}},
        {{3, PC_MAC, "10.127.128.131"}, 6, {53, 54}},
        {{0}, 5, {53, 54, 1, 51}},  // plain BOOTP counts as a request
        {{0, PC_MAC, nullptr, nullptr, false}, 5, {53, 54, 1, 51}},
    };
    for (auto& c : cases) {
        out = ask(c.msg);
        ASSERT_EQ(out.size(), 1u);
        r = read_reply(out[0]);
        EXPECT_EQ(r.type, c.type);
        EXPECT_EQ(r.options, c.options);
    }
    // A renewal sent to the gateway itself is treated alike.
    out = ask({3}, GW_IP);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(read_reply(out[0]).type, 5);
}

TEST_F(DhcpTest, OneLeaseForTheFirstMacUntilItIsReleased) {
    ASSERT_EQ(ask({1}).size(), 1u);
    // The lease is held by PC_MAC, so a second MAC's discover goes unanswered.
    EXPECT_TRUE(ask({1, OTHER_MAC}).empty());
    EXPECT_TRUE(ask({7, OTHER_MAC, nullptr, "10.127.128.131"}).empty());  // not the lease: no effect
    EXPECT_TRUE(ask({1, OTHER_MAC}).empty());
    // A release from the holder with its own ciaddr frees the lease, and the next discover from
    // OTHER_MAC is answered to that MAC.
    EXPECT_TRUE(ask({7, PC_MAC, nullptr, PC_IP}).empty());  // release: no answer
    auto out = ask({1, OTHER_MAC});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(bytes(out[0].raw.begin(), out[0].raw.begin() + 6), bytes(OTHER_MAC, OTHER_MAC + 6));
    EXPECT_TRUE(ask({2}).empty());  // other message types are ignored
}

TEST_F(DhcpTest, ShortAndBrokenMessagesAreRefusedWithinTheirLength) {
    std::vector<bytes> bad;
    bad.push_back(bytes(10, 1));  // a 10-byte payload
    bytes b = bootp({1});
    // 235 bytes end before the fixed BOOTP fields do.
    bad.push_back(bytes(b.begin(), b.begin() + 235));  // fixed part incomplete
    bytes op2 = b;
    op2[0] = 2;  // a reply, not a request
    bad.push_back(op2);
    for (auto& payload : bad) {
        input(eth_frame(udp_datagram(ip4("0.0.0.0"), 68, ip4("255.255.255.255"), 67, payload)));
        EXPECT_TRUE(sent().empty());
    }
    // Options that run past the received bytes: the walk stops at the end
    // of the datagram, so option 53 cut in half is not read.
    bytes cut = bootp({1});
    // Resizing to 243, writing code 53, length 1 and a value, then cutting back to 242 leaves the
    // code and length but drops the value byte.
    cut.resize(243);
    cut[240] = 53;
    cut[241] = 1;
    cut[242] = 1;
    cut.resize(242);
    input(eth_frame(udp_datagram(ip4("0.0.0.0"), 68, ip4("255.255.255.255"), 67, cut)));
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);  // no type read: plain BOOTP, answered as a request
    EXPECT_EQ(read_reply(out[0]).type, 5);
    bytes odd = bootp({1});
    // This overwrites the discover's options with option 50 of length 2, which swallows bytes 242
    // and 243. It is followed by option 53 = 3 at 244 and the end at 247.
    odd[240] = 50;
    odd[241] = 2;  // requested address shorter than 4
    odd[244] = 53;
    odd[245] = 1;
    odd[246] = 3;
    odd[247] = 255;
    input(eth_frame(udp_datagram(ip4("0.0.0.0"), 68, ip4("255.255.255.255"), 67, odd)));
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    // The short option is skipped by its stated length and the request is read. It earns an ACK,
    // unlike the NAK a wrong 4-byte address gets.
    EXPECT_EQ(read_reply(out[0]).type, 5);
}

class UdpTest : public StackTest {
  protected:
    stack_handle consumer = STACK_NO_HANDLE;
    void SetUp() override {
        StackTest::SetUp();
        consumer = fake_host_ops.event_new();
        relay_set_consumer(0, consumer);
        relay_register(0, ip4("10.127.128.141"), ip4("10.127.128.141"), 5000, 5001);
    }
    void send_udp(const char* dst, uint16_t dport, const bytes& data, uint16_t sport = 3333) {
        input_ip(udp_datagram(ip4(PC_IP), sport, ip4(dst), dport, data));
    }
};

TEST_F(UdpTest, DatagramsInARangeAreQueuedOnceEach) {
    send_udp("10.127.128.141", 5000, text("one"));
    send_udp("10.127.128.141", 5000, text("two"));
    send_udp("10.127.128.141", 5001, text(""));
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(fake.events[consumer]);
    // Two flows exist: one per destination port from the same source.
    EXPECT_EQ(socket_count(), 2);
    char buf[16];
    stack_addr src, dst;
    ASSERT_EQ(relay_dequeue_datagram(buf, sizeof buf, &src, &dst), 3);
    EXPECT_EQ(std::string(buf, 3), "one");
    EXPECT_EQ(src.family, 2);
    EXPECT_EQ(src.addr, ip4(PC_IP));
    // Ports come back in network byte order.
    EXPECT_EQ(src.port, be16(3333));
    EXPECT_EQ(dst.addr, ip4("10.127.128.141"));
    EXPECT_EQ(dst.port, be16(5000));
    // A 2-byte buffer cuts "two" to "tw" and returns 2. The event stays set while a datagram is
    // still queued.
    ASSERT_EQ(relay_dequeue_datagram(buf, 2, &src, &dst), 2);  // cut to the buffer
    EXPECT_EQ(std::string(buf, 2), "tw");
    EXPECT_TRUE(fake.events[consumer]);
    EXPECT_EQ(relay_dequeue_datagram(buf, sizeof buf, &src, &dst), 0);  // the empty datagram
    // Taking the last datagram, even an empty one, clears the event.
    EXPECT_FALSE(fake.events[consumer]);
    EXPECT_EQ(relay_dequeue_datagram(buf, sizeof buf, &src, &dst), -1);  // nothing left
}

TEST_F(UdpTest, OutsideEveryRangeTheSenderHearsUnreachable) {
    struct {
        const char* dst;
        uint16_t port;
        int code;
    } cases[] = {{"10.127.128.141", 6000, 1}, {"10.127.128.142", 5000, 1}, {GW_IP, 53, 3}, {"192.0.2.1", 53, 0}};
    for (auto& c : cases) {
        send_udp(c.dst, c.port, text("x"));
        auto out = sent();
        ASSERT_EQ(out.size(), 1u) << c.dst;
        EXPECT_EQ(out[0].payload[0], 3);
        EXPECT_EQ(out[0].payload[1], c.code);
    }
    EXPECT_EQ(socket_count(), 0);
    // With nothing queued, the dequeue returns -1 even with null arguments.
    EXPECT_EQ(relay_dequeue_datagram(nullptr, 0, nullptr, nullptr), -1);
}

TEST_F(UdpTest, FlowExpiresFourMinutesAfterItsLastDatagram) {
    send_udp("10.127.128.141", 5000, text("a"));
    pump(200000);
    send_udp("10.127.128.141", 5000, text("b"));
    // 239000 after the second datagram the flow is still there. 1001 more makes 240001, so expiry
    // counts from the last datagram, not the first.
    pump(239000);
    EXPECT_EQ(socket_count(), 1);
    pump(1001);
    EXPECT_EQ(socket_count(), 0);
}

TEST_F(UdpTest, BadLengthsAndChecksumsAreDropped) {
    bytes good = udp_datagram(ip4(PC_IP), 3333, ip4("10.127.128.141"), 5000, text("hello"));
    bytes longer = good;
    // The UDP length at 24 (20 IP bytes in) is 40, more than the 13 bytes present. Flipping byte
    // 27 spoils the UDP checksum.
    wr16(&longer[24], 40);  // UDP length beyond the IP payload
    bytes badsum = good;
    badsum[27] ^= 1;
    for (const bytes& p : {longer, badsum}) {
        input_ip(p);
        EXPECT_EQ(relay_dequeue_datagram(nullptr, 0, nullptr, nullptr), -1);
    }
    // A checksum the TAP's kernel vouches for (left partial) is not checked.
    bytes trusted = eth_frame(badsum);
    // The trusted entry point skips the UDP checksum check, so the spoiled datagram is queued with
    // its 5 bytes.
    stack_frame_input_trusted(trusted.data(), trusted.size());
    char hello[8];
    EXPECT_EQ(relay_dequeue_datagram(hello, sizeof hello, nullptr, nullptr), 5);
    bytes shorter = good;
    // A length of 10 is the 8-byte header plus 2 data bytes. A zero checksum means none is
    // checked.
    wr16(&shorter[24], 10);  // a shorter UDP length trims
    wr16(&shorter[26], 0);   // and no checksum
    input_ip(shorter);
    char buf[16];
    EXPECT_EQ(relay_dequeue_datagram(buf, sizeof buf, nullptr, nullptr), 2);
    EXPECT_EQ(std::string(buf, 2), "he");
}

TEST_F(UdpTest, ResettingTheConsumerForgetsRangesAndEntries) {
    send_udp("10.127.128.141", 5000, text("a"));
    // Dropping the consumer drops the queued datagram and the range. A new datagram then gets
    // unreachable.
    relay_set_consumer(0, STACK_NO_HANDLE);
    EXPECT_EQ(relay_dequeue_datagram(nullptr, 0, nullptr, nullptr), -1);
    send_udp("10.127.128.141", 5001, text("b"));  // a new flow: no range any more
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].payload[0], 3);
}

TEST_F(StackTest, SendIpInjectsWholePacketsUpToTheMtu) {
    bytes pkt = udp_datagram(ip4("10.127.128.141"), 5000, ip4(PC_IP), 3333, bytes(1500 - 28, 7));
    // Two pieces are gathered into one packet of 28 header bytes plus 1472 data bytes. The call
    // returns the 1500 bytes sent.
    stack_piece pieces[] = {{pkt.data(), 100}, {pkt.data() + 100, pkt.size() - 100}};
    EXPECT_EQ(stack_send_ip(pieces, 2), 1500);
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(bytes(out[0].raw.begin() + 14, out[0].raw.end()), pkt);
    bytes more(1501, 0);
    stack_piece one[] = {{more.data(), more.size()}};
    // 1501 bytes exceed the MTU, so the call fails with WSAEMSGSIZE through plat_last_error and
    // sends nothing.
    EXPECT_EQ(stack_send_ip(one, 1), -1);
    EXPECT_EQ(plat_last_error(), WSAEMSGSIZE);
    EXPECT_NE(errno, WSAEMSGSIZE); // Winsock numbers stay out of errno
    EXPECT_TRUE(sent().empty());
}

TEST_F(StackTest, AliasesKeepOrderAndDuplicates) {
    uint32_t a = ip4("10.127.128.140");
    // Each add counts, so the second add needs a second delete before the alias is gone.
    stack_add_alias(a);
    stack_add_alias(a);
    stack_del_alias(a);
    EXPECT_EQ(stack_is_alias(a), 1);
    stack_del_alias(a);
    EXPECT_EQ(stack_is_alias(a), 0);
    stack_del_alias(a);  // nothing to remove
}

TEST_F(StackTest, TransmitQueuePadsShortFramesAndRefusesRunts) {
    // The queue takes ownership of buffers from new[]. A 13-byte frame is shorter than an Ethernet
    // header and is dropped.
    tx_queue_push(nullptr, new uint8_t[13], 13);
    uint8_t* f = new uint8_t[20];
    std::memset(f, 0xAA, 20);
    tx_queue_push(nullptr, f, 20);
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].raw.size(), 60u);
    EXPECT_EQ(out[0].raw[19], 0xAA);
    // The 20-byte frame is zero-padded to 60 bytes, and the queue's event is signalled.
    EXPECT_EQ(out[0].raw[20], 0);
    EXPECT_TRUE(fake.events[tx_queue_event()]);
}
