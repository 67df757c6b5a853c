// Ethernet, ARP, IPv4 input/output, reassembly, ICMP and the checksum.
#include <cstring>
#include <numeric>

#include "platform/wait.h"
#include "stack_fixture.h"

namespace {
// RFC 1071 straight from its definition, as the reference.
uint16_t reference_checksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}
}  // namespace

// Pairs of 0xFF at data[17] and data[18] form a 0xFFFF word when the run starts at 1 or 3, because
// the pair then lands on an even offset. Such words push the sum into carries that must be folded.
TEST(StackChecksum, MatchesTheDefinitionAtEveryLengthAndAlignment) {
    bytes data(300);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 37 + 11);
    data[17] = 0xFF;
    data[18] = 0xFF;
    // Starts 0 to 3 cover every pointer alignment. Lengths grow by 7 from zero, so odd and even
    // lengths alternate. Length 0 expects 0xFFFF, the complement of an empty sum.
    for (size_t start = 0; start < 4; start++)
        for (size_t n = 0; n + start <= data.size(); n += 7)
            EXPECT_EQ(stack_checksum(&data[start], n), reference_checksum(&data[start], n)) << start << "+" << n;
    // A buffer that carries its own checksum sums to zero.
    bytes hdr = ip_packet(ip4(PC_IP), ip4(GW_IP), 17, {});
    EXPECT_EQ(stack_checksum(hdr.data(), 20), 0);
}

TEST(StackBuffers, GrowAdjustAndConcatenate) {
    stack_instance* s = nullptr;
    // The pkt_* calls below use g_stack, so the instance is installed globally before any buffer
    // is made. It is cleared again at the end.
    ASSERT_EQ(stack_init(&s, "10.127.128.128", 0xFFFFFFE0, nullptr), 0);
    g_stack = s;
    pkt_buf* a = pkt_new_room();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->cap, 1562u);
    std::memcpy(a->data, "abcdef", 6);
    a->len = 6;
    // Adjusting by 2 drops two bytes from the front and by -1 drops one from the back: "abcdef"
    // becomes "cdef" and then "cde".
    pkt_adj(a, 2);
    pkt_adj(a, -1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(a->data), a->len), "cde");
    pkt_buf* b = pkt_new();
    bytes big(3000, 'x');
    ASSERT_TRUE(pkt_grow(b, 3000));
    std::memcpy(b->data, big.data(), big.size());
    b->len = 3000;
    // Appending 3000 bytes to the 3 left in a gives 3003, more than a's 1562-byte room. The buffer
    // must therefore move to the heap, as the PKT_HEAP check confirms.
    ASSERT_TRUE(pkt_cat(a, b));
    EXPECT_EQ(a->len, 3003u);
    EXPECT_TRUE(a->flags & PKT_HEAP);
    // The front trim survives the move, so the data still starts at 'c'.
    EXPECT_EQ(a->data[0], 'c');
    EXPECT_EQ(a->data[3002], 'x');
    pkt_free(a);
    // pkt_cat leaves b with the caller, so it is freed separately. Only then does the live count
    // return to zero.
    pkt_free(b);
    EXPECT_EQ(s->pkt_live, 0);
    stack_free(s);
    g_stack = nullptr;
}

TEST(StackInit, RefusesAMaskWithHostBitsAndSetsTheGateway) {
    stack_instance* s = nullptr;
    // The same address is refused with a /28 mask and accepted with a /27 mask.
    EXPECT_EQ(stack_init(&s, "10.127.128.128", 0xFFFFFFF0, nullptr), -1);
    ASSERT_EQ(stack_init(&s, "10.127.128.128", 0xFFFFFFE0, nullptr), 0);
    EXPECT_EQ(s->gateway, ip4("10.127.128.129"));
    EXPECT_EQ(s->loopback, ip4("127.0.0.1"));
    EXPECT_EQ(s->mtu, 1500);
    stack_free(s);
}

// Only the gateway and the registered alias get replies. The client's own address, a non-alias in
// the LAN and an address outside it stay silent.
TEST_F(StackTest, ArpAnswersForTheGatewayAndAliasesOnly) {
    stack_add_alias(ip4("10.127.128.140"));
    struct {
        const char* target;
        bool answered;
    } cases[] = {{GW_IP, true}, {"10.127.128.140", true}, {PC_IP, false}, {"10.127.128.141", false}, {"10.1.1.129", false}};
    for (auto& c : cases) {
        input(arp_request(ip4(PC_IP), ip4(c.target)));
        auto out = sent();
        ASSERT_EQ(out.size(), c.answered ? 1u : 0u) << c.target;
        if (!c.answered) continue;
        const bytes& r = out[0].raw;
        // The 42 bytes of ARP are padded to the 60-byte Ethernet minimum.
        ASSERT_EQ(r.size(), 60u);  // padded
        EXPECT_EQ(bytes(r.begin(), r.begin() + 6), bytes(PC_MAC, PC_MAC + 6));
        // Alias replies also carry STACK_GATEWAY_MAC, so one MAC answers for every address the
        // stack owns.
        EXPECT_EQ(bytes(r.begin() + 6, r.begin() + 12), bytes(STACK_GATEWAY_MAC, STACK_GATEWAY_MAC + 6));
        // The checks follow the ARP layout: EtherType at 12, opcode at 20 (2 = reply), sender MAC
        // and IP at 22 and 28, target MAC and IP at 32 and 38.
        EXPECT_EQ(rd16(&r[12]), 0x0806);
        EXPECT_EQ(rd16(&r[20]), 2);
        EXPECT_EQ(bytes(r.begin() + 22, r.begin() + 28), bytes(STACK_GATEWAY_MAC, STACK_GATEWAY_MAC + 6));
        EXPECT_EQ(rdaddr(&r[28]), ip4(c.target));
        EXPECT_EQ(bytes(r.begin() + 32, r.begin() + 38), bytes(PC_MAC, PC_MAC + 6));
        EXPECT_EQ(rdaddr(&r[38]), ip4(PC_IP));
    }
}

TEST_F(StackTest, ShortArpFramesAreIgnored) {
    bytes req = arp_request(ip4(PC_IP), ip4(GW_IP));
    // Every truncation from a bare 14-byte Ethernet header up to 41 bytes must be dropped. The
    // full request just below proves the frame itself is valid.
    for (size_t n = 14; n < 42; n++) {
        input(bytes(req.begin(), req.begin() + static_cast<long>(n)));
        EXPECT_TRUE(sent().empty()) << n;
    }
    input(req);
    EXPECT_EQ(sent().size(), 1u);
}

TEST_F(StackTest, EchoToTheGatewayIsAnsweredWithTtl255AndWithoutOptions) {
    ip_fields o;
    o.options = {1, 1, 1, 1};  // four NOPs
    bytes req = icmp_echo(8, 0x1234, 9, text("ping data"));
    input_ip(ip_packet(ip4(PC_IP), ip4(GW_IP), 1, req, o));
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    // The request had 24 header bytes because of its NOPs. A 20-byte reply header shows options
    // are not copied into replies.
    EXPECT_EQ(out[0].hlen, 20u);
    EXPECT_EQ(out[0].ttl, 255);
    EXPECT_EQ(out[0].src, ip4(GW_IP));
    EXPECT_EQ(out[0].dst, ip4(PC_IP));
    EXPECT_TRUE(out[0].ip_sum_ok);
    EXPECT_TRUE(out[0].l4_sum_ok);
    EXPECT_EQ(out[0].payload[0], 0);
    // Type 0 is an echo reply. Identifier, sequence and data from byte 4 on are echoed, while the
    // checksum at bytes 2 and 3 is recomputed.
    EXPECT_EQ(bytes(out[0].payload.begin() + 4, out[0].payload.end()), bytes(req.begin() + 4, req.end()));
}

TEST_F(StackTest, EchoToAnotherAddressGoesToThePingMailboxOnly) {
    ios_sock box{};
    box.flags = IOS_MAILBOX_REC;
    ios_init(&box, nullptr, nullptr, nullptr);
    ios_register(&box, -1, IOS_MAILBOX);
    bytes pkt = ip_packet(ip4(PC_IP), ip4("10.127.128.150"), 1, icmp_echo(8, 1, 1, text("x")));
    // With no mailbox registered yet, the packet is dropped and nothing is sent.
    input_ip(pkt);  // no handler: freed
    ping_mailbox_register(&box);
    input_ip(pkt);
    EXPECT_TRUE(sent().empty());
    // A wait result of 0 here means the mailbox event is set. After the only packet is popped, the
    // wait gives 1, so emptying the mailbox clears the event.
    EXPECT_EQ(plat_wait_one(box.mailbox_event, 0), 0);
    size_t len = 0;
    uint8_t* got = ping_mailbox_pop(&box, &len);
    ASSERT_TRUE(got);
    // The mailbox holds the whole IP packet as it arrived, header included.
    EXPECT_EQ(bytes(got, got + len), pkt);
    // The popped buffer belongs to the caller and is freed with delete[].
    delete[] got;
    EXPECT_EQ(plat_wait_one(box.mailbox_event, 0), 1);
    EXPECT_EQ(ping_mailbox_pop(&box, &len), nullptr);
    ios_unregister(&box);  // the event loop lets go of it: so does the stack
    input_ip(pkt);
    EXPECT_EQ(ping_mailbox_pop(&box, &len), nullptr);
}

TEST_F(StackTest, LargeReplyLeavesInFragmentsAndLargeDfPacketIsDropped) {
    // A 2000-byte echo request arrives in two fragments, the reply leaves in
    // fragments of 1480 and 500 payload bytes.
    bytes req = icmp_echo(8, 5, 6, bytes(1972, 0xAB));
    ip_fields first, second;
    // 0x2000 sets more-fragments at offset 0. The second piece starts at offset 185 (1480 / 8)
    // with the flag clear.
    first.frag = 0x2000;
    second.frag = 1480 / 8;
    bytes whole = ip_packet(ip4(PC_IP), ip4(GW_IP), 1, req);
    bytes p1(req.begin(), req.begin() + 1480), p2(req.begin() + 1480, req.end());
    // The tail arrives first, so reassembly must not depend on arrival order.
    input_ip(ip_packet(ip4(PC_IP), ip4(GW_IP), 1, p2, second));
    input_ip(ip_packet(ip4(PC_IP), ip4(GW_IP), 1, p1, first));
    auto out = sent();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].total, 1500);
    EXPECT_EQ(out[0].frag, 0x2000);
    EXPECT_EQ(out[1].total, 520);
    EXPECT_EQ(out[1].frag, 1480 / 8);
    EXPECT_EQ(rd16(out[0].ip + 4), rd16(out[1].ip + 4));  // one id for all fragments
    EXPECT_TRUE(out[0].ip_sum_ok && out[1].ip_sum_ok);

    pkt_buf* m = pkt_new_room();
    // 1980 bytes of UDP payload plus 20 header bytes make 2000 bytes, more than the 1500-byte MTU.
    bytes df = ip_packet(ip4(GW_IP), ip4(PC_IP), 17, bytes(1980, 0));
    ASSERT_TRUE(pkt_grow(m, 2100));
    std::memcpy(m->data, df.data(), df.size());
    m->len = static_cast<uint32_t>(df.size());
    // Bytes 6 and 7 hold flags and offset, and 0x4000 sets don't-fragment. Output must then fail
    // with -1 and send nothing.
    wr16(m->data + 6, 0x4000);
    EXPECT_EQ(stack_ip_output(nullptr, m), -1);
    EXPECT_TRUE(sent().empty());
}

TEST_F(StackTest, ReversedOverlappingFragmentsReassemble) {
    bytes req = icmp_echo(8, 5, 6, bytes(3000 - 8, 0));
    // Filling each byte with its index (wrapping at 256) makes any misplaced byte show up in the
    // comparison.
    for (size_t i = 8; i < req.size(); i++) req[i] = static_cast<uint8_t>(i);
    // The checksum field is zeroed first so the computed checksum covers the message as sent.
    wr16(&req[2], 0);
    wr16(&req[2], stack_checksum(req.data(), req.size()));
    // Pieces (offset, length) in reverse order, overlapping at both ends.
    struct piece {
        size_t off, len;
        bool more;
    } pieces[] = {{2400, 600, false}, {1600, 1000, true}, {1200, 400, true}, {800, 1200, true},
                  {808, 16, true},    {0, 8, true},       {0, 1000, true}};
    for (auto& p : pieces) {
        ip_fields o;
        // Offsets are in 8-byte units, so every offset here is a multiple of 8.
        o.frag = static_cast<uint16_t>(p.off / 8 | (p.more ? 0x2000 : 0));
        input_ip(ip_packet(ip4(PC_IP), ip4(GW_IP), 1, bytes(req.begin() + p.off, req.begin() + p.off + p.len), o));
    }
    // Once the datagram is complete, its queue is gone.
    EXPECT_EQ(g_stack->reass_queues, 0);
    auto out = sent();
    ASSERT_EQ(out.size(), 3u);  // the 3028-byte reply in fragments
    bytes back;
    // The payloads joined in send order must rebuild the ICMP reply, so the fragments leave in
    // offset order.
    for (auto& f : out) back.insert(back.end(), f.payload.begin(), f.payload.end());
    ASSERT_EQ(back.size(), req.size());
    EXPECT_EQ(back[0], 0);
    EXPECT_EQ(bytes(back.begin() + 4, back.end()), bytes(req.begin() + 4, req.end()));
}

TEST_F(StackTest, IncompleteFragmentsVanishAfterThirtySeconds) {
    ip_fields o;
    o.frag = 0x2000;
    input_ip(ip_packet(ip4(PC_IP), ip4(GW_IP), 1, bytes(16, 1), o));
    EXPECT_EQ(g_stack->reass_queues, 1);
    // The queue must survive 59 ticks and be gone after 61, which pins the timeout between the
    // two.
    ticks(59);
    EXPECT_EQ(g_stack->reass_queues, 1);
    ticks(2);
    EXPECT_EQ(g_stack->reass_queues, 0);
}

TEST_F(StackTest, MalformedFragmentsAreNotKept) {
    struct {
        uint16_t frag;
        size_t len;
    } cases[] = {
        {0x2000, 0},            // more fragments with no payload
        {0x2000, 12},           // not a multiple of 8
        {0x2000 | 8190, 80},    // would end beyond 65535
    };
    for (auto& c : cases) {
        ip_fields o;
        o.frag = c.frag;
        input_ip(ip_packet(ip4(PC_IP), ip4(GW_IP), 1, bytes(c.len, 1), o));
        EXPECT_EQ(g_stack->reass_queues, 0) << c.frag << "/" << c.len;
    }
}

TEST_F(StackTest, FragmentFloodIsBounded) {
    for (int id = 0; id < REASS_MAX_FRAGS + 100; id++) {
        ip_fields o;
        o.id = static_cast<uint16_t>(id);
        o.frag = 0x2000;
        // Each id opens its own queue with one 8-byte fragment. Past REASS_MAX_FRAGS the extras
        // are refused and their buffers freed, so live packets equal the cap.
        input_ip(ip_packet(ip4(PC_IP), ip4(GW_IP), 1, bytes(8, 1), o));
    }
    EXPECT_EQ(g_stack->reass_frags, REASS_MAX_FRAGS);
    EXPECT_EQ(g_stack->pkt_live, REASS_MAX_FRAGS);
}

TEST_F(StackTest, BadIpHeadersAreDropped) {
    bytes good = ip_packet(ip4(PC_IP), ip4(GW_IP), 1, icmp_echo(8, 1, 1, {}));
    auto mutate = [&](auto f) {
        bytes p = good;
        f(p);
        return p;
    };
    std::vector<bytes> bad = {
        bytes(good.begin(), good.begin() + 19),                                   // shorter than a header
        mutate([](bytes& p) { p[0] = 0x65; }),                                   // version 6
        mutate([](bytes& p) { p[0] = 0x44; }),                                   // header length 16
        mutate([](bytes& p) { p[0] = 0x4F; }),                                   // header length beyond the packet
        mutate([](bytes& p) { p[10] ^= 1; }),                                    // checksum
        ip_packet(ip4(PC_IP), ip4(GW_IP), 1, icmp_echo(8, 1, 1, {}), {64, 0, 7, 0, {}, 12}),   // total < header
        ip_packet(ip4(PC_IP), ip4(GW_IP), 1, icmp_echo(8, 1, 1, {}), {64, 0, 7, 0, {}, 200}),  // total > buffer
        ip_packet(ip4(PC_IP), ip4(GW_IP), 1, {0, 0, 0}),                        // ICMP shorter than 8
        ip_packet(ip4(PC_IP), ip4(GW_IP), 1, bytes{8, 0, 0, 0, 0, 0, 0, 0}),     // ICMP checksum
        ip_packet(ip4(PC_IP), ip4(GW_IP), 99, bytes(8, 0)),                      // unknown protocol
    };
    // Each malformed packet must vanish without any reply, ICMP errors included.
    for (size_t i = 0; i < bad.size(); i++) {
        input_ip(bad[i]);
        EXPECT_TRUE(sent().empty()) << i;
    }
    // Bytes beyond the total length are trimmed, not an error.
    bytes padded = good;
    padded.resize(good.size() + 10, 0xEE);
    input_ip(padded);
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    // The reply echoes the trimmed request, so its total equals the packet's size without the 10
    // padding bytes.
    EXPECT_EQ(out[0].total, good.size());
}

TEST_F(StackTest, TtlZeroGetsTimeExceeded) {
    ip_fields o;
    o.ttl = 0;
    o.tos = 0x10;
    bytes pkt = ip_packet(ip4(PC_IP), ip4(GW_IP), 17, bytes(8, 0), o);
    input_ip(pkt);
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].proto, 1);
    // Type 11 code 0 is "time exceeded in transit".
    EXPECT_EQ(out[0].payload[0], 11);
    EXPECT_EQ(out[0].payload[1], 0);
    // The expected 0xD0 is the arriving 0x10 with 0xC0 added.
    EXPECT_EQ(out[0].tos, 0xD0);
    EXPECT_EQ(out[0].ttl, 255);
    EXPECT_EQ(out[0].src, ip4(GW_IP));
    EXPECT_TRUE(out[0].l4_sum_ok);
    // The quote is the offending packet as it arrived, at most 548 bytes of it.
    EXPECT_EQ(bytes(out[0].payload.begin() + 8, out[0].payload.end()), pkt);
    bytes big = ip_packet(ip4(PC_IP), ip4(GW_IP), 17, bytes(1000, 0), o);
    input_ip(big);
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    // The 1020-byte packet is quoted only up to its first 548 bytes.
    EXPECT_EQ(bytes(out[0].payload.begin() + 8, out[0].payload.end()), bytes(big.begin(), big.begin() + 548));
}

TEST_F(StackTest, NoIcmpErrorAboutErrorsGroupsOrLaterFragments) {
    // A SYN with nobody intercepting, to an address inside the LAN, normally
    // gets "host unreachable"; each case below must get nothing.
    bytes syn = tcp_segment(ip4(PC_IP), 1000, ip4("10.127.128.140"), 80, 1, 0, TH_SYN, 1000);
    input_ip(syn);
    // The baseline shows that the SYN alone does draw one error, so the silence in each case below
    // is caused by that case.
    ASSERT_EQ(sent().size(), 1u);

    input(eth_frame(syn, 0x0800, BCAST_MAC));  // broadcast frame
    EXPECT_TRUE(sent().empty());
    bytes udp_mc = udp_datagram(ip4(PC_IP), 5353, ip4("224.0.0.251"), 5353, text("q"));
    input_ip(udp_mc);  // multicast destination
    EXPECT_TRUE(sent().empty());
    input_ip(udp_datagram(ip4("0.0.0.0"), 68, ip4(GW_IP), 99, text("q")));  // nobody to tell
    EXPECT_TRUE(sent().empty());
    ip_fields later;
    later.ttl = 0;
    // Offset 4 units (32 bytes) makes this a later fragment.
    later.frag = 0x2000 | 4;  // a non-first fragment with TTL 0
    input_ip(ip_packet(ip4(PC_IP), ip4(GW_IP), 17, bytes(16, 0), later));
    EXPECT_TRUE(sent().empty());
    ip_fields ttl0;
    ttl0.ttl = 0;
    input_ip(ip_packet(ip4(PC_IP), ip4(GW_IP), 1, icmp_echo(3, 0, 0, {}), ttl0));  // about an ICMP error
    EXPECT_TRUE(sent().empty());
    // An echo request is not an error, so at TTL 0 it gets a time-exceeded reply.
    input_ip(ip_packet(ip4(PC_IP), ip4(GW_IP), 1, icmp_echo(8, 0, 0, {}), ttl0));  // an echo may get one
    EXPECT_EQ(sent().size(), 1u);
}

TEST_F(StackTest, ShortAndForeignFramesAreIgnored) {
    for (size_t n = 0; n < 14; n++) input(bytes(n, 0x08));
    input(eth_frame(bytes(40, 0), 0x86DD));  // IPv6
    EXPECT_TRUE(sent().empty());
    // No live packets remain, so ignored frames are freed rather than leaked.
    EXPECT_EQ(g_stack->pkt_live, 0);
}
