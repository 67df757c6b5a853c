// The telnet framing and the port-side escape stream, fed crafted bytes; what
// goes to the peer and to the port is read back from the queues.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <vector>

#include "serial/comlog.h"
#include "serial/lsrmst.h"
#include "serial/port.h"
#include "serial/telnet.h"

namespace {

using bytes = std::vector<uint8_t>;

// Sizes the buffer from the queue's current size, so one read takes every queued byte and a later
// drain of the same queue sees only newer output.
bytes drain(byte_queue* q) {
    bytes out(static_cast<size_t>(q->size()));
    q->read(out.data(), static_cast<int>(out.size()));
    return out;
}

// Fixture whose protocol has 0, 0 as its two limits; from_peer returns what reaches the port side
// and sent returns what goes to the peer, each draining its queue.
struct Telnet : ::testing::Test {
    serial_link link;
    TelnetProtocol p{&link, 0, 0};
    uint32_t modem_value = 0, modem_mask = 0;
    int modem_calls = 0;
    void SetUp() override {
        // The link hands the fixture back as the port pointer, so the capture-free callback below
        // can cast it and record each modem-control call.
        link.port = this;
        link.modem_control = [](void* port, uint32_t value, uint32_t mask) {
            auto* f = static_cast<Telnet*>(port);
            f->modem_value = value;
            f->modem_mask = mask;
            f->modem_calls++;
        };
        // Reset comes after the callback is installed, so every test starts from a fresh protocol
        // state wired to this fixture.
        p.Reset();
    }
    bytes from_peer(const bytes& b) {
        p.NetToPort(b.data(), static_cast<int>(b.size()));
        return drain(&p.to_port);
    }
    bytes sent() { return drain(&p.to_net); }
};

TEST_F(Telnet, StartOffersTheOptionsInOrder) {
    p.Start();
    // Fifteen bytes, five three-byte commands; the second Start repeats only the first, so the
    // other four are sent once per session.
    EXPECT_EQ(sent(), (bytes{0xFF, 0xFC, 0x2F, 0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x00, 0xFF, 0xFD, 0x03, 0xFF, 0xFB, 0x2C}));
    p.Start();  // offers already enabled are not repeated
    EXPECT_EQ(sent(), (bytes{0xFF, 0xFC, 0x2F}));
}

TEST_F(Telnet, PeerCommandsAreAnsweredOneForOne) {
    struct row {
        bytes in;
        bytes answer;
    } rows[] = {
        {{0xFF, 0xFB, 0x01}, {0xFF, 0xFE, 0x01}},  // WILL 1 refused
        {{0xFF, 0xFD, 0x18}, {0xFF, 0xFC, 0x18}},  // DO 24 refused
        {{0xFF, 0xFB, 0x03}, {0xFF, 0xFD, 0x03}},  // WILL SGA accepted
        {{0xFF, 0xFB, 0x03}, {}},                  // and not again
        {{0xFF, 0xF1}, {}},                        // NOP ignored
    };
    // Rows run in order on one protocol: the repeated WILL row expects silence only because the
    // row before already accepted it.
    for (auto& r : rows) {
        EXPECT_TRUE(from_peer(r.in).empty());
        EXPECT_EQ(sent(), r.answer);
    }
}

TEST_F(Telnet, ComPortAgreementSendsMaskThenSettings) {
    link.params = serial_params{115200, 7, PARITY_EVEN, STOP_TWO, FLOW_NONE, 0, 0};
    p.Start();
    // Throws away Start's offers so b holds only the reply to the peer's DO.
    sent();
    from_peer({0xFF, 0xFD, 0x2C});
    bytes b = sent();
    const bytes mask = {0xFF, 0xFA, 0x2C, 0x0B, 0xFF, 0xFF, 0xFF, 0xF0};
    ASSERT_GE(b.size(), mask.size());
    EXPECT_EQ(bytes(b.begin(), b.begin() + 8), mask);
    // 115200 is 0x0001C200, sent as four big-endian bytes 00 01 C2 00.
    const bytes baud = {0xFF, 0xFA, 0x2C, 0x01, 0x00, 0x01, 0xC2, 0x00, 0xFF, 0xF0};
    EXPECT_EQ(bytes(b.begin() + 8, b.begin() + 18), baud);
    // After the baud come data bits (7), then each remaining setting in its own subnegotiation.
    const bytes rest = {0xFF, 0xFA, 0x2C, 0x02, 7, 0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 0x03, 3, 0xFF, 0xF0,
                        0xFF, 0xFA, 0x2C, 0x04, 2, 0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 0x05, 1, 0xFF, 0xF0,
                        0xFF, 0xFA, 0x2C, 0x05, 8, 0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 0x05, 11, 0xFF, 0xF0};
    EXPECT_EQ(bytes(b.begin() + 18, b.end()), rest);
    EXPECT_EQ(link.state, SERIAL_COM_PORT_AGREED);
}

TEST_F(Telnet, DataCrossesWithIacDoubledAndUndoubled) {
    const bytes app = {0x41, 0xFF, 0xFF, 0x00, 0xFF};
    p.PortToNet(app.data(), static_cast<int>(app.size()));
    EXPECT_EQ(sent(), (bytes{0x41, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF}));
    // Split at every offset, the peer's stream gives the same bytes.
    const bytes wire = {0x41, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFB, 0x00, 0x42, 0xFF, 0xFF};
    // The cut runs to wire.size() inclusive, so an empty first or second half is tested too.
    for (size_t cut = 0; cut <= wire.size(); cut++) {
        // Each cut starts from a freshly reset protocol, so no parse state from the previous split
        // leaks in.
        p.Reset();
        bytes got = from_peer(bytes(wire.begin(), wire.begin() + cut));
        bytes tail = from_peer(bytes(wire.begin() + cut, wire.end()));
        got.insert(got.end(), tail.begin(), tail.end());
        EXPECT_EQ(got, (bytes{0x41, 0xFF, 0xFF, 0x42, 0xFF})) << "cut " << cut;
    }
}

TEST_F(Telnet, NoticesUpdateTheSession) {
    link.rtt_ms = 3;
    // The notice's value 0xB0 arrives in the callback shifted down a nibble as 0x0B, and the mask
    // carries rtt_ms (3) from bit 16 up.
    from_peer({0xFF, 0xFA, 0x2C, 107, 0xB0, 0xFF, 0xF0});
    EXPECT_EQ(modem_value, 0x0Bu);
    EXPECT_EQ(modem_mask, 0x0Fu | (3u << 16));
    from_peer({0xFF, 0xFA, 0x2C, 101, 0x00, 0x01, 0xC2, 0x00, 0xFF, 0xF0});
    from_peer({0xFF, 0xFA, 0x2C, 103, 3, 0xFF, 0xF0});
    from_peer({0xFF, 0xFA, 0x2C, 104, 3, 0xFF, 0xF0});
    from_peer({0xFF, 0xFA, 0x2C, 105, 3, 0xFF, 0xF0});
    EXPECT_EQ(link.params.baud, 115200);
    EXPECT_EQ(link.params.parity, PARITY_EVEN);
    EXPECT_EQ(link.params.stop_bits, STOP_ONE_HALF);
    EXPECT_EQ(link.params.flow, FLOW_RTSCTS);
    EXPECT_EQ(sent(), (bytes{0xFF, 0xFA, 0x2C, 0x0B, 238, 0xFF, 0xF0}));
    // Wrong length, an unknown control value and an overlong subnegotiation change nothing.
    serial_params before = link.params;
    // Baud notice with three value bytes instead of four, then a flow value of 4; both are
    // ignored.
    from_peer({0xFF, 0xFA, 0x2C, 101, 0x00, 0x01, 0xFF, 0xF0});
    from_peer({0xFF, 0xFA, 0x2C, 105, 4, 0xFF, 0xF0});
    bytes big = {0xFF, 0xFA, 0x2C, 102};
    // A 5000-byte subnegotiation is discarded whole, yet the 0x43 after its end still reaches the
    // port.
    big.resize(5000, 5);
    big.insert(big.end(), {0xFF, 0xF0, 0x43});
    EXPECT_EQ(from_peer(big), bytes{0x43});
    EXPECT_EQ(link.params.baud, before.baud);
    EXPECT_EQ(link.params.flow, before.flow);
    EXPECT_EQ(link.params.data_bits, before.data_bits);
    EXPECT_TRUE(sent().empty());
}

// A peer that floods COM-port notices: comlog.txt stays within its cap and
// keeps the latest lines.
TEST_F(Telnet, AFloodOfNoticesKeepsComlogCapped) {
    // mkdtemp replaces the X's in place, so dir names the created folder afterwards.
    char dir[] = "/tmp/fl-comlog-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/comlog.txt";
    comlog log;
    ASSERT_TRUE(comlog_open(&log, path));
    link.log = &log;
    bytes notice = {0xFF, 0xFA, 0x2C, 101, 0x00, 0x00, 0x25, 0x80, 0xFF, 0xF0};  // baud rate 9600
    bytes flood;
    // 1000 ten-byte notices make 10000 bytes per round; 200 rounds feed 2,000,000 bytes in all.
    for (int i = 0; i < 1000; i++) flood.insert(flood.end(), notice.begin(), notice.end());
    long most = 0;
    for (int i = 0; i < 200; i++) {
        from_peer(flood);
        std::ifstream f(path, std::ios::ate | std::ios::binary);
        // Opened at end, tellg gives the file's size; the peak over all rounds is what is checked
        // against the cap.
        most = std::max(most, long(f.tellg()));
    }
    // The protocol's log pointer is cleared before the log is closed, so nothing writes through it
    // afterwards.
    link.log = nullptr;
    comlog_close(&log);
    std::ifstream f(path);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    rmdir(dir);
    EXPECT_LE(most, COMLOG_MAX_BYTES + 200);
    EXPECT_NE(text.find("earlier lines dropped"), std::string::npos);
    EXPECT_NE(text.find("  Remote baud rate: 9600\n"), std::string::npos);
}

// Reuses the Telnet fixture; parse runs the escape parser into p and returns what p queued for the
// peer.
struct EscapeStream : Telnet {
    lsrmst_parser parser;
    bytes parse(const bytes& b) {
        lsrmst_parse(&parser, b.data(), b.size(), &p);
        return sent();
    }
};

TEST_F(EscapeStream, EscapeStreamBecomesDataAndCommands) {
    // Default settings, so the first non-zero baud counts as a change and is reported.
    link.params = serial_params{};
    struct row {
        bytes in;
        bytes out;
    } rows[] = {
        {{0x30, 0x01, 0x00, 0x31}, {0x30, 0x01, 0x31}},
        {{0x01, 16, 0, 0, 0, 0}, {}},                                           // baud 0 ignored
        {{0x01, 16, 0x00, 0xC2, 0x01, 0x00}, {0xFF, 0xFA, 0x2C, 0x01, 0x00, 0x01, 0xC2, 0x00, 0xFF, 0xF0}},
        {{0x01, 16, 0x00, 0xC2, 0x01, 0x00}, {}},                               // unchanged
        {{0x01, 17, 8, 0, 2}, {0xFF, 0xFA, 0x2C, 0x04, 2, 0xFF, 0xF0}},         // two stop bits
        {{0x01, 18, 0x09, 0, 0, 0, 0x80, 0, 0, 0, 20, 0, 0, 0, 20, 0, 0, 0},
         {0xFF, 0xFA, 0x2C, 0x05, 3, 0xFF, 0xF0}},                              // RTS/CTS
        {{0x01, 18, 0x04, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0, 20, 0, 0, 0}, {}},  // invalid handshake
        {{0x01, 99, 0x55}, {0x55}},                                             // unknown code dropped
    };
    // Rows share one parser and protocol, so the repeated baud row sends nothing because the
    // previous row already set it.
    for (auto& r : rows) EXPECT_EQ(parse(r.in), r.out);
    EXPECT_EQ(link.params.flow, FLOW_RTSCTS);
}

TEST_F(EscapeStream, SynthesisedStreamSurvivesAnyCut) {
    bytes stream;
    const bytes data = {0x01, 0xFF, 0x01, 0x00, 0x7E};
    escape_data(data.data(), data.size(), &stream);
    plat_line_settings s{921600, true, false, true};
    escape_settings(s, serial_params{}, &stream);
    escape_data(data.data(), data.size(), &stream);
    bytes whole;
    {
        // A fresh link, protocol and parser per pass, so the whole-stream result is compared free
        // of earlier state.
        serial_link l2;
        TelnetProtocol p2(&l2, 0, 0);
        lsrmst_parser ps2;
        lsrmst_parse(&ps2, stream.data(), stream.size(), &p2);
        whole = drain(&p2.to_net);
        EXPECT_EQ(l2.params.baud, 921600);
        EXPECT_EQ(l2.params.stop_bits, STOP_TWO);
        EXPECT_EQ(l2.params.flow, FLOW_XONXOFF);
    }
    for (size_t cut = 0; cut <= stream.size(); cut++) {
        serial_link l2;
        TelnetProtocol p2(&l2, 0, 0);
        lsrmst_parser ps2;
        // Both halves go through the same parser, which must carry any partial escape across the
        // cut and yield exactly the unsplit output.
        lsrmst_parse(&ps2, stream.data(), cut, &p2);
        lsrmst_parse(&ps2, stream.data() + cut, stream.size() - cut, &p2);
        EXPECT_EQ(drain(&p2.to_net), whole) << "cut " << cut;
    }
}

}  // namespace
