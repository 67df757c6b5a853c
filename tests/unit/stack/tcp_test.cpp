// TCP of the stack against a fake PC (crafted segments) and fake host
// sockets, grouped by the way a connection comes about.
#include "stack_fixture.h"
#include "tests/unit/core/capture_log.h"

namespace {
constexpr uint32_t PC_ISS = 1000;

// A connection from the PC, seen from the PC's side.
struct pc_conn {
    uint16_t sport = 0;
    uint32_t dst = 0;
    uint16_t dport = 0;
    uint32_t snd = 0;  // next sequence the PC sends
    uint32_t rcv = 0;  // next sequence the PC expects
    stack_handle host = STACK_NO_HANDLE;
    bytes syn_options;  // of the PC's SYN
};
}  // namespace

class TcpTest : public StackTest {
  protected:
    stack_handle consumer = STACK_NO_HANDLE;
    bytes syn_ack_options;  // of the SYN+ACK of the last open

    void intercept() {
        consumer = fake_host_ops.event_new();
        relay_set_consumer(2, consumer);
        stack_addr target{2, be16(7777), ip4("127.0.0.1")};
        syn_set_redirect(&target);
    }
    bytes seg(const pc_conn& c, uint32_t seq, uint8_t flags, const bytes& data = {}, uint16_t win = 65535) {
        return tcp_segment(ip4(PC_IP), c.sport, c.dst, c.dport, seq, c.rcv, flags, win, data,
                           (flags & TH_SYN) ? c.syn_options : bytes{});
    }
    void send(pc_conn& c, uint8_t flags, const bytes& data = {}, uint16_t win = 65535) {
        input_ip(seg(c, c.snd, flags, data, win));
        c.snd += static_cast<uint32_t>(data.size()) + ((flags & (TH_SYN | TH_FIN)) ? 1 : 0);
    }
    uint32_t take_syn(pc_conn& c) {
        syn_info info{};
        EXPECT_EQ(syn_dequeue(&info), 1);
        EXPECT_EQ(info.dst.addr, c.dst);
        EXPECT_EQ(info.dst.port, be16(c.dport));
        EXPECT_EQ(info.src.addr, ip4(PC_IP));
        EXPECT_EQ(info.src.port, be16(c.sport));
        return info.id;
    }
    // SYN, verdict, host connect, SYN+ACK, ACK: an established connection.
    pc_conn open(uint16_t sport, const char* dst = GW_IP, uint16_t dport = 8080, int verdict = SYN_CONT,
                 const bytes& syn_options = {}) {
        pc_conn c{sport, ip4(dst), dport, PC_ISS, 0, STACK_NO_HANDLE, syn_options};
        send(c, TH_SYN);
        EXPECT_TRUE(sent().empty());
        syn_verdict(take_syn(c), verdict);
        EXPECT_EQ(syn_apply_verdicts(), 1);
        c.host = last_socket();
        EXPECT_TRUE(sent().empty());  // nothing before the host connect is done
        fake_sock(c.host).connect_done = true;
        pump();
        fake_sock(c.host).connecting = false;
        auto out = sent();
        EXPECT_EQ(out.size(), 1u);
        if (out.empty()) return c;
        EXPECT_EQ(out[0].flags, TH_SYN | TH_ACK);
        EXPECT_EQ(out[0].ack, PC_ISS + 1);
        syn_ack_options = out[0].options;
        c.rcv = out[0].seq + 1;
        send(c, TH_ACK);
        EXPECT_TRUE(sent().empty());
        return c;
    }
    // What the host far end sends reaches the PC; returns the segments.
    std::vector<sent_frame> host_sends(const pc_conn& c, const std::string& data) {
        fake_sock(c.host).to_stack += data;
        pump();
        return sent();
    }
    // A connection from the PC left half-open: its host connect pending, or
    // done with the SYN+ACK sent.
    pc_conn half_open(uint16_t sport, bool connected) {
        pc_conn c{sport, ip4(GW_IP), 8080, PC_ISS, 0};
        fake.next_connect_err = connected ? 0 : WSAEINPROGRESS;
        send(c, TH_SYN);
        syn_verdict(take_syn(c), SYN_CONT);
        syn_apply_verdicts();
        c.host = last_socket();
        pump();
        auto out = sent();
        if (connected && !out.empty()) c.rcv = out[0].seq + 1;
        return c;
    }
    int state_of(const pc_conn& c) {
        stack_sock* so = tcp_socket_for(c.sport);
        return so && so->tcb ? so->tcb->state : -1;
    }
};

TEST_F(TcpTest, WithoutInterceptionTheGatewayResetsAndOthersAreUnreachable) {
    struct {
        const char* dst;
        bool reset;
        int code;
    } cases[] = {{GW_IP, true, 0}, {"10.127.128.140", false, 1}, {"192.0.2.1", false, 0}};
    for (auto& c : cases) {
        pc_conn pc{4000, ip4(c.dst), 80, PC_ISS, 0};
        send(pc, TH_SYN);
        auto out = sent();
        ASSERT_EQ(out.size(), 1u) << c.dst;
        if (c.reset) {
            EXPECT_EQ(out[0].flags, TH_RST | TH_ACK);
            EXPECT_EQ(out[0].ack, PC_ISS + 1);
            EXPECT_EQ(out[0].ttl, 255);
            EXPECT_EQ(out[0].src, ip4(c.dst));
            EXPECT_EQ(out[0].sport, 80);
            EXPECT_TRUE(out[0].l4_sum_ok);
        } else {
            EXPECT_EQ(out[0].proto, 1);
            EXPECT_EQ(out[0].payload[0], 3);
            EXPECT_EQ(out[0].payload[1], c.code);
        }
        EXPECT_EQ(socket_count(), 0);
    }
}

TEST_F(TcpTest, SegmentsWithoutAConnectionAreResetButResetsAreNot) {
    pc_conn c{4001, ip4(GW_IP), 80, 5000, 777};
    send(c, TH_ACK);
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TH_RST);
    EXPECT_EQ(out[0].seq, 777u);
    send(c, TH_FIN, text("abc"));
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TH_RST | TH_ACK);
    EXPECT_EQ(out[0].ack, 5000u + 3 + 1);
    for (int f : {TH_RST | 0, TH_RST | TH_ACK, TH_RST | TH_SYN}) {
        send(c, static_cast<uint8_t>(f));
        EXPECT_TRUE(sent().empty()) << f;
    }
    EXPECT_EQ(socket_count(), 0);
}

TEST_F(TcpTest, ParkedSynWaitsSilentlyAndFirstIdIsNotZero) {
    intercept();
    pc_conn c{4002, ip4("10.127.128.140"), 80, PC_ISS, 0};
    send(c, TH_SYN);
    c.snd = PC_ISS;
    send(c, TH_SYN);  // the PC retries
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(fake.events[consumer]);
    syn_info info{};
    ASSERT_EQ(syn_dequeue(&info), 1);
    EXPECT_EQ(info.id, 1u);
    EXPECT_FALSE(fake.events[consumer]);
    EXPECT_EQ(syn_dequeue(&info), 0);
    syn_verdict(99, SYN_REJECT);  // never dequeued: ignored
    EXPECT_EQ(syn_apply_verdicts(), 0);
    EXPECT_NE(tcp_socket_for(4002), nullptr);
}

TEST_F(TcpTest, VerdictsRejectDropAndTheLastOneWins) {
    intercept();
    pc_conn a{4003, ip4("10.127.128.140"), 80, PC_ISS, 0}, b{4004, ip4("10.127.128.140"), 80, PC_ISS, 0};
    send(a, TH_SYN);
    send(b, TH_SYN);
    uint32_t ida = take_syn(a), idb = take_syn(b);
    syn_verdict(ida, SYN_CONT);
    syn_verdict(ida, SYN_REJECT);  // given twice: the last counts
    syn_verdict(idb, SYN_DROP);
    syn_verdict(idb, 7);  // not a verdict
    EXPECT_EQ(syn_apply_verdicts(), 2);
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dport, 4003);
    EXPECT_EQ(out[0].flags, TH_RST | TH_ACK);
    EXPECT_EQ(out[0].ack, PC_ISS + 1);
    EXPECT_EQ(socket_count(), 0);
}

TEST_F(TcpTest, ClearingTheRedirectDropsSynsNotYetTaken) {
    intercept();
    pc_conn a{4005, ip4("10.127.128.140"), 80, PC_ISS, 0}, b{4006, ip4("10.127.128.140"), 80, PC_ISS, 0};
    send(a, TH_SYN);
    uint32_t ida = take_syn(a);
    send(b, TH_SYN);
    syn_set_redirect(nullptr);  // b was never dequeued
    EXPECT_EQ(syn_apply_verdicts(), 1);
    EXPECT_EQ(tcp_socket_for(4006), nullptr);
    syn_verdict(ida, SYN_REJECT);  // a keeps its pending verdict
    EXPECT_EQ(syn_apply_verdicts(), 1);
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(socket_count(), 0);
}

TEST_F(TcpTest, ParkedSynWithoutVerdictIsDroppedAfterTheEstablishmentTimer) {
    intercept();
    pc_conn c{4007, ip4("10.127.128.140"), 80, PC_ISS, 0};
    send(c, TH_SYN);
    ticks(149);
    EXPECT_NE(tcp_socket_for(4007), nullptr);
    ticks(2);
    EXPECT_EQ(tcp_socket_for(4007), nullptr);
    EXPECT_TRUE(sent().empty());
}

TEST_F(TcpTest, ContinueConnectsTheGatewayToLoopbackAndAnswersWithMss) {
    intercept();
    pc_conn c{4008, ip4(GW_IP), 8080, PC_ISS, 0};
    send(c, TH_SYN);
    syn_verdict(take_syn(c), SYN_CONT);
    syn_apply_verdicts();
    fake_socket& h = fake_sock(last_socket());
    EXPECT_EQ(h.faddr, ip4("127.0.0.1"));
    EXPECT_EQ(h.fport, be16(8080));
    EXPECT_EQ(h.options[STACK_OPT_NODELAY], 1);
    EXPECT_EQ(h.options[STACK_OPT_REUSEADDR], 1);
    EXPECT_EQ(h.options[STACK_OPT_SNDBUF], 65537);
    send(c, TH_SYN);  // retried while connecting: silence
    pump();
    EXPECT_TRUE(sent().empty());
    h.connect_done = true;
    pump();
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TH_SYN | TH_ACK);
    EXPECT_EQ(out[0].options, (bytes{2, 4, 0x05, 0xB4}));
    EXPECT_EQ(out[0].ttl, 64);
    EXPECT_LE(out[0].win, 65535);
    EXPECT_TRUE(out[0].l4_sum_ok);
}

// The PC's own SYN tells its MSS: the stack sends it no larger segments
// (RFC 1122) and still offers its own 1460 in the SYN+ACK.
TEST_F(TcpTest, SegmentsToThePcKeepToTheMssOfItsSyn) {
    const struct {
        bytes syn_options;
        size_t largest;
    } cases[] = {
        {{}, 1460},
        {{2, 4, 0x02, 0x18}, 536},
        {{1, 1, 2, 4, 0x01, 0x00, 0, 0}, 256},
        {{2, 4, 0x10, 0x00}, 1460},
    };
    intercept();
    uint16_t port = 4015;
    for (const auto& k : cases) {
        SCOPED_TRACE(port);
        pc_conn c = open(port++, GW_IP, 8080, SYN_CONT, k.syn_options);
        EXPECT_EQ(syn_ack_options, (bytes{2, 4, 0x05, 0xB4}));
        fake_sock(c.host).to_stack = std::string(6000, 'm');
        pump();
        size_t got = 0, largest = 0;
        for (int i = 0; i < 50 && got < 6000; i++) {
            auto out = sent();
            for (const auto& f : out) {
                largest = std::max(largest, f.payload.size());
                got += f.payload.size();
            }
            if (out.empty()) pump(500);
            c.rcv = tcp_socket_for(c.sport)->tcb->snd_nxt;
            send(c, TH_ACK);
        }
        EXPECT_EQ(got, 6000u);
        EXPECT_EQ(largest, k.largest);
    }
}

TEST_F(TcpTest, RedirectConnectsToTheTargetAndTheLookupsFindThePc) {
    intercept();
    pc_conn c = open(4009, "10.127.128.140", 80, SYN_REDIR);
    fake_socket& h = fake_sock(c.host);
    EXPECT_EQ(h.faddr, ip4("127.0.0.1"));
    EXPECT_EQ(h.fport, be16(7777));
    stack_handle accepted = fake_peer_of(c.host);
    stack_addr dst{}, src{};
    ASSERT_EQ(stack_get_orig_dst(accepted, &dst), 0);
    ASSERT_EQ(stack_get_orig_src(accepted, &src), 0);
    EXPECT_EQ(dst.addr, ip4("10.127.128.140"));
    EXPECT_EQ(dst.port, be16(80));
    EXPECT_EQ(src.addr, ip4(PC_IP));
    EXPECT_EQ(src.port, be16(4009));
    EXPECT_EQ(stack_get_orig_dst(12345, &dst), -1);
}

TEST_F(TcpTest, ConnectErrorsGiveResetOrUnreachable) {
    intercept();
    struct {
        int err;
        bool at_once;
        bool reset;
    } cases[] = {{WSAECONNREFUSED, true, true}, {WSAENETUNREACH, true, false}, {WSAECONNREFUSED, false, true}};
    uint16_t port = 4010;
    for (auto& k : cases) {
        pc_conn c{port++, ip4("10.127.128.140"), 80, PC_ISS, 0};
        send(c, TH_SYN);
        fake.next_connect_err = k.at_once ? k.err : WSAEINPROGRESS;
        syn_verdict(take_syn(c), SYN_CONT);
        syn_apply_verdicts();
        if (!k.at_once) {
            fake_socket& h = fake_sock(last_socket());
            h.connect_done = true;
            h.so_error = k.err;
            pump();
        }
        auto out = sent();
        ASSERT_EQ(out.size(), 1u);
        if (k.reset) {
            EXPECT_EQ(out[0].flags, TH_RST | TH_ACK);
            EXPECT_EQ(out[0].ack, PC_ISS + 1);
        } else {
            EXPECT_EQ(out[0].proto, 1);
            EXPECT_EQ(out[0].payload[1], 1);
        }
        EXPECT_EQ(tcp_socket_for(c.sport), nullptr);
        EXPECT_TRUE(fake_sock(last_socket()).closed);
    }
}

TEST_F(TcpTest, DataFlowsBothWaysAndEscapeIsAcknowledgedAtOnce) {
    intercept();
    pc_conn c = open(4020);
    EXPECT_EQ(state_of(c), TCPS_ESTABLISHED);
    send(c, TH_ACK, text("a"));
    EXPECT_EQ(fake_sock(c.host).from_stack, "");  // unpushed data waits for the poll step
    pump();
    EXPECT_EQ(fake_sock(c.host).from_stack, "a");
    EXPECT_TRUE(sent().empty());  // delayed
    pump(5);
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, c.snd);
    send(c, TH_ACK, bytes{27});
    out = sent();
    ASSERT_EQ(out.size(), 1u);  // at once
    EXPECT_EQ(out[0].ack, c.snd);
    pump();
    send(c, TH_ACK | TH_PUSH, text("pushed"));
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(fake_sock(c.host).from_stack, std::string("a\033pushed"));  // pushed data goes straight on

    out = host_sends(c, "reply from host");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::string(out[0].payload.begin(), out[0].payload.end()), "reply from host");
    EXPECT_TRUE(out[0].flags & TH_PUSH);
    EXPECT_EQ(out[0].seq, c.rcv);
    c.rcv += 15;
    send(c, TH_ACK);
    EXPECT_EQ(tcp_socket_for(4020)->snd.cc, 0u);
}

TEST_F(TcpTest, BulkDataIsWrittenInOnePieceAndAcknowledgedByTheWindowUpdate) {
    intercept();
    pc_conn c = open(4021);
    bytes full(1460, 'z');
    for (int i = 0; i < 10; i++) send(c, TH_ACK, full);
    EXPECT_TRUE(sent().empty());  // the data waits in the ring, the window shrinks
    size_t before = fake_sock(c.host).from_stack.size();
    pump();
    EXPECT_EQ(before, 0u);
    EXPECT_EQ(fake_sock(c.host).from_stack.size(), 14600u);
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, c.snd);
    EXPECT_EQ(out[0].win, 65535);
}

// With the TAP's offloads the PC's kernel hands over segments larger than the
// MSS with their checksum left partial: taken whole when the kernel vouches
// for them, dropped as corrupt otherwise.
TEST_F(TcpTest, OffloadedLargeSegmentIsTakenOnlyWhenTrusted) {
    intercept();
    pc_conn c = open(4022);
    bytes big(20000, 'g');
    bytes frame = eth_frame(seg(c, c.snd, TH_ACK, big));
    frame[14 + 20 + 16] ^= 0x5a;  // the TCP checksum, as a partial one would differ
    input(frame);
    pump();
    EXPECT_EQ(fake_sock(c.host).from_stack.size(), 0u);
    stack_frame_input_trusted(frame.data(), frame.size());
    c.snd += static_cast<uint32_t>(big.size());
    pump();
    EXPECT_EQ(fake_sock(c.host).from_stack, std::string(big.begin(), big.end()));
    auto out = sent();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().ack, c.snd);
}

TEST_F(TcpTest, OutOfOrderSegmentsWaitForTheGap) {
    intercept();
    pc_conn c = open(4022);
    uint32_t base = c.snd;
    input_ip(seg(c, base + 6, TH_ACK, text("world")));
    input_ip(seg(c, base + 6, TH_ACK, text("world")));  // duplicate
    input_ip(seg(c, base + 3, TH_ACK, text("lo wo")));  // overlaps both sides
    EXPECT_EQ(fake_sock(c.host).from_stack, "");
    auto out = sent();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().ack, base);  // duplicate ACKs for the gap
    input_ip(seg(c, base, TH_ACK, text("hel")));
    pump();
    EXPECT_EQ(fake_sock(c.host).from_stack, "hello world");
    out = sent();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().ack, base + 11);
}

TEST_F(TcpTest, OutOfOrderQueueIsBounded) {
    intercept();
    pc_conn c = open(4031);
    // Single bytes with a gap in front of each: every one would wait.
    for (uint32_t i = 0; i < 400; i++) input_ip(seg(c, c.snd + 2 + 2 * i, TH_ACK, text("o")));
    stack_sock* so = tcp_socket_for(4031);
    ASSERT_TRUE(so);
    EXPECT_EQ(so->tcb->reass_count, TCP_REASS_MAX_SEGS);
    EXPECT_LE(g_stack->pkt_live, TCP_REASS_MAX_SEGS);
    sent();
}

TEST_F(TcpTest, HostBackPressureClosesTheWindowAndWritesDrainIt) {
    intercept();
    pc_conn c = open(4023);
    fake_sock(c.host).send_room = 0;
    bytes full(1460, 'q');
    for (int i = 0; i < 46; i++) send(c, TH_ACK, full);
    auto out = sent();
    ASSERT_FALSE(out.empty());  // the segment beyond the window
    EXPECT_EQ(out.back().win, 0);  // closed: under a quarter of the ring and one MSS
    EXPECT_EQ(out.back().ack, c.snd - 46 * 1460 + 65700);  // the whole ring was taken
    fake_sock(c.host).send_room = SIZE_MAX;
    pump();
    out = sent();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().win, 65535);  // window update after the drain
    EXPECT_EQ(fake_sock(c.host).from_stack.size(), 65700u);
}

TEST_F(TcpTest, StreamToThePcKeepsThePeersWindowFull) {
    intercept();
    pc_conn c = open(4033);
    fake_sock(c.host).to_stack = std::string(8000000, 'h');
    stack_sock* so = tcp_socket_for(4033);
    ASSERT_TRUE(so);
    // What the TAP loop does after each frame it hands to the stack.
    auto after_input = [] {
        if (g_stack->host_read_wanted) {
            g_stack->host_read_wanted = 0;
            stack_sock_refill();
        }
    };
    pump();
    // Slow start: acknowledge everything until the window, not the
    // congestion window, limits the stream.
    for (int i = 0; i < 100 && so->tcb->snd_cwnd < 65535; i++) {
        auto out = sent();
        ASSERT_FALSE(out.empty());
        c.rcv = out.back().seq + static_cast<uint32_t>(out.back().payload.size());
        send(c, TH_ACK);
        after_input();
    }
    sent();
    uint32_t in_flight = so->tcb->snd_nxt - so->tcb->snd_una;
    EXPECT_GT(in_flight, 65535u - 1460u);
    // Part of the flight is acknowledged: the ring is still more than half
    // full, but all of it is on the wire, so the host is read at once and the
    // window filled again.
    for (uint32_t acked : {10 * 1460u, 3 * 1460u, 1460u, 2 * 1460u}) {
        c.rcv = so->tcb->snd_una + acked;
        send(c, TH_ACK);
        after_input();
        EXPECT_GT(so->snd.cc, so->snd.size / 2);
        EXPECT_GT(so->tcb->snd_nxt - so->tcb->snd_una, 65535u - 2 * 1460u) << "after acknowledging " << acked;
        sent();
    }
}

TEST_F(TcpTest, HostEndOfFileSendsFinAndTheCloseEndsInTimeWait) {
    intercept();
    pc_conn c = open(4024);
    fake_sock(c.host).eof = true;
    pump();
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TH_FIN | TH_ACK);
    EXPECT_EQ(state_of(c), TCPS_FIN_WAIT_1);
    c.rcv++;
    send(c, TH_ACK);
    EXPECT_EQ(state_of(c), TCPS_FIN_WAIT_2);
    send(c, TH_ACK, text("late data"));  // the PC may still send
    send(c, TH_FIN | TH_ACK);
    EXPECT_FALSE(fake_sock(c.host).shut_wr);  // its data first
    pump();
    EXPECT_EQ(fake_sock(c.host).from_stack, "late data");
    EXPECT_TRUE(fake_sock(c.host).shut_wr);
    EXPECT_EQ(state_of(c), TCPS_TIME_WAIT);
    out = sent();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().ack, c.snd);
    ticks(19);
    EXPECT_EQ(state_of(c), TCPS_TIME_WAIT);
    ticks(2);
    EXPECT_EQ(tcp_socket_for(4024), nullptr);
    EXPECT_TRUE(fake_sock(c.host).closed);
}

TEST_F(TcpTest, PcFinShutsTheHostSideAfterItsDataAndLastAckCloses) {
    intercept();
    pc_conn c = open(4025);
    fake_sock(c.host).send_room = 3;
    send(c, TH_ACK, text("abcdef"));
    send(c, TH_FIN | TH_ACK);
    EXPECT_EQ(state_of(c), TCPS_CLOSE_WAIT);
    EXPECT_FALSE(fake_sock(c.host).shut_wr);  // data still in the ring
    fake_sock(c.host).send_room = SIZE_MAX;
    pump();
    EXPECT_EQ(fake_sock(c.host).from_stack, "abcdef");
    EXPECT_TRUE(fake_sock(c.host).shut_wr);
    sent();
    fake_sock(c.host).eof = true;
    pump();
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].flags & TH_FIN);
    EXPECT_EQ(state_of(c), TCPS_LAST_ACK);
    c.rcv++;
    send(c, TH_ACK);
    EXPECT_EQ(tcp_socket_for(4025), nullptr);
}

TEST_F(TcpTest, ResetFromThePcClosesOnlyInsideTheWindow) {
    intercept();
    pc_conn c = open(4026);
    input_ip(seg(c, c.snd + 100000, TH_RST));
    EXPECT_EQ(state_of(c), TCPS_ESTABLISHED);
    input_ip(seg(c, c.snd - 5, TH_RST));
    EXPECT_EQ(state_of(c), TCPS_ESTABLISHED);
    input_ip(seg(c, c.snd, TH_RST));
    EXPECT_EQ(tcp_socket_for(4026), nullptr);
    EXPECT_TRUE(sent().empty());  // a reset is never answered with a reset
    EXPECT_TRUE(fake_sock(c.host).closed);
}

TEST_F(TcpTest, RetransmissionBacksOffThenHalvesTheMssThenDrops) {
    intercept();
    pc_conn c = open(4027);
    std::string data(3000, 'r');
    auto out = host_sends(c, data);
    ASSERT_EQ(out.size(), 2u);  // the congestion window after the handshake
    EXPECT_EQ(out[0].payload.size(), 1460u);
    std::vector<int> gaps;
    int since = 0;
    size_t last_size = 0;
    std::vector<size_t> sizes;
    for (int t = 0; t < 2000 && tcp_socket_for(4027); t++) {
        ticks(1);
        since++;
        for (auto& f : sent()) {
            if (f.flags & TH_RST) continue;
            gaps.push_back(since);
            since = 0;
            sizes.push_back(f.payload.size());
            last_size = f.payload.size();
        }
    }
    EXPECT_EQ(tcp_socket_for(4027), nullptr);  // dropped at last
    ASSERT_GE(gaps.size(), 13u);
    // Intervals grow and never exceed 12 s (24 ticks).
    EXPECT_EQ(gaps[0] * 8, gaps[3]);
    for (int g : gaps) EXPECT_LE(g, 24);
    // After 12 retransmissions the segment shrinks instead of the drop.
    EXPECT_EQ(sizes[11], 1460u);
    EXPECT_EQ(sizes[12], 730u);
    EXPECT_LT(last_size, 64u);
}

TEST_F(TcpTest, ZeroWindowIsProbedByThePersistTimer) {
    intercept();
    pc_conn c = open(4028);
    send(c, TH_ACK, {}, 0);  // the PC closes its window
    auto out = host_sends(c, "waiting");
    EXPECT_TRUE(out.empty());
    int probes = 0;
    for (int t = 0; t < 60; t++) {
        ticks(1);
        for (auto& f : sent())
            if (f.payload.size() == 1) probes++;
    }
    EXPECT_GE(probes, 2);
    send(c, TH_ACK, {}, 65535);  // the window opens again
    out = sent();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(std::string(out.back().payload.begin(), out.back().payload.end()).back(), 'g');
}

TEST_F(TcpTest, IdleConnectionInFinWait2IsClosedAfterTheIdleLimit) {
    intercept();
    pc_conn c = open(4029);
    fake_sock(c.host).eof = true;
    pump();
    sent();
    c.rcv++;
    send(c, TH_ACK);
    ASSERT_EQ(state_of(c), TCPS_FIN_WAIT_2);
    ticks(1200);
    EXPECT_NE(tcp_socket_for(4029), nullptr);
    ticks(200);
    EXPECT_EQ(tcp_socket_for(4029), nullptr);
}

TEST_F(TcpTest, ListenerReachesThePcAsAConnectionFromTheSource) {
    stack_addr src{2, be16(40000), ip4("10.127.128.151")};
    stack_addr guest{2, be16(9100), ip4(PC_IP)};
    int port = relay_listen(src, guest);
    ASSERT_GT(port, 0);
    stack_handle l = last_socket();
    EXPECT_TRUE(fake_sock(l).listener);
    EXPECT_EQ(fake_sock(l).laddr, ip4("127.0.0.1"));
    EXPECT_EQ(fake_sock(l).lport, port);
    fake_sock(l).pending_accepts = 1;
    pump();
    EXPECT_TRUE(fake_sock(l).closed);  // accepted once
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TH_SYN);
    EXPECT_EQ(out[0].src, ip4("10.127.128.151"));
    EXPECT_EQ(out[0].sport, 40000);
    EXPECT_EQ(out[0].dst, ip4(PC_IP));
    EXPECT_EQ(out[0].dport, 9100);
    EXPECT_EQ(out[0].options, (bytes{2, 4, 0x05, 0xB4, 1, 3, 3, 0}));  // MSS, window scale 0
    stack_handle h = last_socket();
    // The PC answers with a smaller MSS, which the stack takes.
    input_ip(tcp_segment(ip4(PC_IP), 9100, ip4("10.127.128.151"), 40000, 5000, out[0].seq + 1, TH_SYN | TH_ACK,
                         65535, {}, bytes{2, 4, 0x02, 0x00}));
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TH_ACK);
    EXPECT_EQ(out[0].ack, 5001u);
    stack_sock* so = tcp_socket_for(9100);
    ASSERT_TRUE(so);
    EXPECT_EQ(so->tcb->state, TCPS_ESTABLISHED);
    EXPECT_EQ(so->tcb->maxseg, 512u);
    fake_sock(h).to_stack = std::string(2000, 'm');
    pump();
    out = sent();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].payload.size(), 512u);
}

TEST_F(TcpTest, UnusedOneShotListenerGoesAfter150Seconds) {
    stack_addr src{2, be16(40000), ip4("10.127.128.151")};
    stack_addr guest{2, be16(9100), ip4(PC_IP)};
    ASSERT_GT(relay_listen(src, guest), 0);
    stack_handle l = last_socket();
    ticks(299);
    EXPECT_FALSE(fake_sock(l).closed);
    ticks(2);
    EXPECT_TRUE(fake_sock(l).closed);
    EXPECT_EQ(socket_count(), 0);
}

TEST_F(TcpTest, ListenFailureReportsTheError) {
    fake.next_socket_err = WSAEMFILE;
    stack_addr any{2, 0, 0};
    EXPECT_EQ(relay_listen(any, any), -1);
    EXPECT_EQ(plat_last_error(), WSAEMFILE);
    EXPECT_EQ(socket_count(), 0);
}

TEST_F(TcpTest, GarbageOptionsAndBadSegmentsDoNoHarm) {
    intercept();
    pc_conn c = open(4030);
    // Options of every shape on a SYN inside the window and on data.
    std::vector<bytes> options = {{2, 4, 0, 0}, {2, 0, 0, 0}, {2, 40, 1, 1}, {1, 1, 1, 2}, {3, 1, 0, 0}, {2, 4, 0xFF, 0xFF}};
    for (auto& o : options) input_ip(tcp_segment(ip4(PC_IP), 4030, c.dst, c.dport, c.snd, c.rcv, TH_ACK, 65535, text("x"), o));
    bytes bad = seg(c, c.snd, TH_ACK, text("y"));
    bad[20 + 16] ^= 1;  // checksum
    input_ip(bad);
    bytes short_off = seg(c, c.snd, TH_ACK);
    short_off[20 + 12] = 0x40;  // data offset below 20
    input_ip(short_off);
    bytes long_off = seg(c, c.snd, TH_ACK);
    long_off[20 + 12] = 0xF0;  // data offset beyond the segment
    input_ip(long_off);
    EXPECT_EQ(state_of(c), TCPS_ESTABLISHED);
    pump();
    EXPECT_EQ(fake_sock(c.host).from_stack, "x");
    sent();
    // A SYN inside the window of a synchronized connection resets it.
    input_ip(seg(c, c.snd + 1, TH_SYN));
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].flags & TH_RST);
    EXPECT_EQ(tcp_socket_for(4030), nullptr);
}

TEST_F(TcpTest, SynFloodKeepsTheNewestHalfOpenConnectionsAndTheirHostSockets) {
    intercept();
    pc_conn est = open(4040);
    std::vector<pc_conn> flood;
    for (int i = 0; i < TCP_BACKLOG_MAX + 50; i++)
        flood.push_back(half_open(static_cast<uint16_t>(20000 + i), i >= 30));
    // The oldest fifty went without a word, their host sockets with them.
    EXPECT_EQ(socket_count(), TCP_BACKLOG_MAX + 1);
    for (int i = 0; i < TCP_BACKLOG_MAX + 50; i++) {
        EXPECT_EQ(tcp_socket_for(flood[i].sport) == nullptr, i < 50) << i;
        EXPECT_EQ(fake_sock(flood[i].host).closed, i < 50) << i;
    }
    EXPECT_TRUE(sent().empty());
    // A half-open connection holds no ring memory; its establishment gives it
    // rings and takes it out of the backlog, so the next SYN drops nobody.
    pc_conn& newest = flood.back();
    EXPECT_EQ(tcp_socket_for(newest.sport)->rcv.buf, nullptr);
    send(newest, TH_ACK);
    EXPECT_EQ(state_of(newest), TCPS_ESTABLISHED);
    EXPECT_NE(tcp_socket_for(newest.sport)->rcv.buf, nullptr);
    half_open(30000, true);
    EXPECT_NE(tcp_socket_for(flood[50].sport), nullptr);
    // The established connection carried on through it all.
    auto out = host_sends(est, "still here");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::string(out[0].payload.begin(), out[0].payload.end()), "still here");
}

TEST_F(TcpTest, SynFloodLeavesOnlyTheBackloggedSynsInTheQueue) {
    intercept();
    for (int i = 0; i < TCP_BACKLOG_MAX + 50; i++) {
        pc_conn c{static_cast<uint16_t>(20000 + i), ip4("10.127.128.140"), 80, PC_ISS, 0};
        send(c, TH_SYN);
    }
    EXPECT_EQ(socket_count(), TCP_BACKLOG_MAX);
    syn_info info{};
    int queued = 0;
    uint16_t first = 0;
    while (syn_dequeue(&info)) {
        if (!queued++) first = port_host(info.src.port);
        syn_verdict(info.id, SYN_REJECT);
    }
    EXPECT_EQ(queued, TCP_BACKLOG_MAX);
    EXPECT_EQ(first, 20050);
    EXPECT_EQ(syn_apply_verdicts(), TCP_BACKLOG_MAX);
    EXPECT_EQ(sent().size(), static_cast<size_t>(TCP_BACKLOG_MAX));
    EXPECT_EQ(socket_count(), 0);
}

// Window scale (RFC 7323): the SYN+ACK offers it only when the PC's SYN did,
// and the PC's shift, at most 14, applies to windows after the SYNs.
TEST_F(TcpTest, WindowScaleIsAnsweredOnlyWhenOfferedAndScalesLaterWindows) {
    const bytes mss_only{2, 4, 0x05, 0xB4};
    const bytes with_scale{2, 4, 0x05, 0xB4, 1, 3, 3, 0};
    struct {
        bytes syn_options;
        bytes syn_ack_options;
        uint32_t window;  // of the PC's ACK with a window field of 1000
    } const cases[] = {
        {{}, mss_only, 1000},
        {{2, 4, 0x05, 0xB4}, mss_only, 1000},
        {{1, 3, 3, 7}, with_scale, 1000u << 7},
        {{2, 4, 0x05, 0xB4, 1, 3, 3, 0}, with_scale, 1000},
        {{1, 3, 3, 20, 1, 1, 1, 1}, with_scale, 1000u << 14},
    };
    intercept();
    uint16_t port = 4100;
    for (const auto& k : cases) {
        SCOPED_TRACE(port);
        pc_conn c = open(port, GW_IP, 8080, SYN_CONT, k.syn_options);
        EXPECT_EQ(syn_ack_options, k.syn_ack_options);
        input_ip(seg(c, c.snd, TH_ACK, {}, 1000));
        stack_sock* so = tcp_socket_for(port);
        ASSERT_TRUE(so);
        EXPECT_EQ(so->tcb->snd_wnd, k.window);
        port++;
    }
}

// The windows of SYNs are never scaled: the PC's SYN+ACK of our SYN gives
// the window as it stands, its ACK afterwards a scaled one.
TEST_F(TcpTest, WindowOfTheSynAckIsTakenUnscaled) {
    struct {
        bytes syn_ack_options;
        uint32_t syn_ack_window, ack_window;
    } const cases[] = {
        {{}, 1000, 1000},
        {{1, 3, 3, 7}, 1000, 1000u << 7},
        {{1, 3, 3, 15}, 1000, 1000u << 14},
    };
    uint16_t gport = 9100;
    for (const auto& k : cases) {
        SCOPED_TRACE(gport);
        stack_addr src{2, be16(40000), ip4("10.127.128.151")};
        stack_addr guest{2, be16(gport), ip4(PC_IP)};
        ASSERT_GT(relay_listen(src, guest), 0);
        fake_sock(last_socket()).pending_accepts = 1;
        pump();
        auto out = sent();
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0].flags, TH_SYN);
        input_ip(tcp_segment(ip4(PC_IP), gport, ip4("10.127.128.151"), 40000, 5000, out[0].seq + 1, TH_SYN | TH_ACK,
                             1000, {}, k.syn_ack_options));
        stack_sock* so = tcp_socket_for(gport);
        ASSERT_TRUE(so);
        ASSERT_EQ(so->tcb->state, TCPS_ESTABLISHED);
        EXPECT_EQ(so->tcb->snd_wnd, k.syn_ack_window);
        sent();
        input_ip(tcp_segment(ip4(PC_IP), gport, ip4("10.127.128.151"), 40000, 5001, out[0].seq + 1, TH_ACK, 1000));
        EXPECT_EQ(so->tcb->snd_wnd, k.ack_window);
        gport++;
    }
}

// A scaled window lets a stream to the PC have more than 64 KiB in flight;
// without the option the flight stays within 64 KiB.
TEST_F(TcpTest, ScaledWindowCarriesMoreThan64KibInFlight) {
    struct {
        bytes syn_options;
        uint16_t window_field;
        bool beyond_64k;
    } const cases[] = {
        {{}, 65535, false},
        {{1, 3, 3, 7}, 1000, true},
    };
    intercept();
    uint16_t port = 4120;
    for (const auto& k : cases) {
        SCOPED_TRACE(port);
        pc_conn c = open(port, GW_IP, 8080, SYN_CONT, k.syn_options);
        stack_sock* so = tcp_socket_for(port);
        ASSERT_TRUE(so);
        fake_sock(c.host).to_stack = std::string(8000000, 'h');
        pump();
        // Slow start: acknowledge everything sent, refilling from the host
        // as the TAP loop does, until the flight stops growing.
        uint32_t most = 0;
        for (int i = 0; i < 200; i++) {
            auto out = sent();
            if (out.empty()) break;
            c.rcv = out.back().seq + static_cast<uint32_t>(out.back().payload.size());
            input_ip(seg(c, c.snd, TH_ACK, {}, k.window_field));
            if (g_stack->host_read_wanted) {
                g_stack->host_read_wanted = 0;
                stack_sock_refill();
            }
            uint32_t in_flight = so->tcb->snd_nxt - so->tcb->snd_una;
            if (in_flight > most) most = in_flight;
        }
        EXPECT_EQ(most > 65535u, k.beyond_64k) << most;
        EXPECT_LE(most, static_cast<uint32_t>(k.window_field) << (k.beyond_64k ? 7 : 0));
        port++;
    }
}

// The debug listing (offered, nothing calls it): one line per connection
// with its state's name and per UDP flow with the seconds it has left.
TEST_F(TcpTest, SocketListingNamesConnectionsAndFlows) {
    intercept();
    pc_conn c = open(4000);
    relay_set_consumer(0, fake_host_ops.event_new());
    relay_register(0, ip4("10.127.128.141"), ip4("10.127.128.141"), 5000, 5000);
    input_ip(udp_datagram(ip4(PC_IP), 3333, ip4("10.127.128.141"), 5000, text("x")));
    pump(60000);
    capture_log cap;
    stack_sock_dump();
    const std::string log = cap.done();
    EXPECT_NE(log.find("tcp[ESTABLISHED] 10.127.128.130:4000 -> 10.127.128.129:8080"), std::string::npos) << log;
    EXPECT_NE(log.find("udp[180 sec] 10.127.128.130:3333 -> 10.127.128.141:5000"), std::string::npos) << log;
    send(c, TH_RST);
    capture_log again;
    stack_sock_dump();
    EXPECT_EQ(again.done().find("tcp["), std::string::npos);
}
