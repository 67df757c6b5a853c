// WebSocket frames in memory: the reader against crafted frames, with a sink
// that records what it sends back and the messages it delivers.
#include "webconsole/websocket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct peer {
    websocket_conn ws{};
    std::string sent;
    std::vector<std::string> messages;
    std::vector<unsigned> closes;
    int result = WS_MSG_KEEP;
    bool full = false;  // the queue refuses all but the close frame

    peer() {
        ws.owner = this;
        ws.send = [](void* o, const void* d, size_t n) {
            auto* p = static_cast<peer*>(o);
            if (p->full && !p->ws.closed) return int(WS_SEND_FULL);
            p->sent.append(static_cast<const char*>(d), n);
            return int(WS_SENT);
        };
        ws.on_message = [](void* o, const char* t, size_t n) {
            auto* p = static_cast<peer*>(o);
            if (t) p->messages.emplace_back(t, n);
            else p->closes.push_back(unsigned(n));
            return p->result;
        };
    }
    int feed(const std::string& bytes) { return websocket_recv(&ws, bytes.data(), bytes.size()); }
};

std::string frame(const std::string& payload, uint8_t first = 0x81) {
    std::string f(1, char(first));
    const char mask[4] = {1, 2, 3, 4};
    if (payload.size() <= 125) {
        f += char(0x80 | payload.size());
    } else {
        f += char(0x80 | 126);
        f += char(payload.size() >> 8);
        f += char(payload.size() & 0xFF);
    }
    f.append(mask, 4);
    for (size_t i = 0; i < payload.size(); i++) f += char(payload[i] ^ mask[i & 3]);
    return f;
}

TEST(WebSocket, AcceptValueOfTheRfcExample) {
    char out[29];
    websocket_accept_value("dGhlIHNhbXBsZSBub25jZQ==", out);
    EXPECT_STREQ(out, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocket, MessageOfTheLimitSplitAtEveryByte) {
    std::string bytes = frame(std::string(1000, 'a'), 0x01) + frame(std::string(1000, 'b'), 0x80);
    peer p;
    for (char b : bytes) ASSERT_EQ(p.feed(std::string(1, b)), 0);
    ASSERT_EQ(p.messages.size(), 1u);
    EXPECT_EQ(p.messages[0], std::string(1000, 'a') + std::string(1000, 'b'));
}

TEST(WebSocket, RefusalsCloseWithTheirCodes) {
    struct {
        std::string bytes;
        unsigned code;
    } cases[] = {
        {frame(std::string(2001, 'x')), WS_CLOSE_TOO_BIG},
        {frame(std::string(1500, 'x'), 0x01) + frame(std::string(501, 'y'), 0x80), WS_CLOSE_TOO_BIG},
        {std::string("\x81\x03" "abc", 5), WS_CLOSE_PROTOCOL},
        {std::string("\x81\xff", 2), WS_CLOSE_ERROR},
        {frame("x", 0x83), WS_CLOSE_ERROR},
        // Reserved bits, with no extension agreed.
        {frame("Ex", 0xC1), WS_CLOSE_PROTOCOL},
        {frame("Ex", 0xA1), WS_CLOSE_PROTOCOL},
        {frame("Ex", 0x91), WS_CLOSE_PROTOCOL},
        // Control frames: at most 125 bytes, never fragmented.
        {frame(std::string(126, 'p'), 0x89), WS_CLOSE_PROTOCOL},
        {frame("p", 0x09), WS_CLOSE_PROTOCOL},
        {frame(std::string(126, 'c'), 0x88), WS_CLOSE_PROTOCOL},
        // Continuations only inside a message, new messages only outside one.
        {frame("x", 0x80), WS_CLOSE_PROTOCOL},
        {frame("x", 0x00), WS_CLOSE_PROTOCOL},
        {frame("Ea", 0x01) + frame("b", 0x81), WS_CLOSE_PROTOCOL},
        // Close payloads: a code alone or with a UTF-8 reason, from the codes a peer may send.
        {frame("\x03", 0x88), WS_CLOSE_PROTOCOL},
        {frame("\x03\xe7", 0x88), WS_CLOSE_PROTOCOL},              // 999
        {frame("\x03\xec", 0x88), WS_CLOSE_PROTOCOL},              // 1004
        {frame("\x03\xed", 0x88), WS_CLOSE_PROTOCOL},              // 1005
        {frame("\x03\xee", 0x88), WS_CLOSE_PROTOCOL},              // 1006
        {frame("\x03\xf7", 0x88), WS_CLOSE_PROTOCOL},              // 1015
        {frame("\x0b\xb7", 0x88), WS_CLOSE_PROTOCOL},              // 2999
        {frame("\x13\x88", 0x88), WS_CLOSE_PROTOCOL},              // 5000
        {frame("\x03\xe8\xff", 0x88), WS_CLOSE_BAD_DATA},
        // Text that is not UTF-8: overlong, surrogate, above U+10FFFF, cut short, stray byte.
        {frame("E\xc0\x80"), WS_CLOSE_BAD_DATA},
        {frame("E\xed\xa0\x80"), WS_CLOSE_BAD_DATA},
        {frame("E\xf4\x90\x80\x80"), WS_CLOSE_BAD_DATA},
        {frame("E\xe2\x82"), WS_CLOSE_BAD_DATA},
        {frame("E\x80"), WS_CLOSE_BAD_DATA},
        {frame("E\xfe", 0x82), WS_CLOSE_UNSUPPORTED},
    };
    for (const auto& c : cases) {
        peer p;
        EXPECT_EQ(p.feed(c.bytes), -1);
        std::string close = {char(0x88), 2, char(c.code >> 8), char(c.code & 0xFF)};
        EXPECT_EQ(p.sent, close);
        EXPECT_TRUE(p.messages.empty());
    }
}

TEST(WebSocket, WellFormedEdgesAreTaken) {
    struct {
        std::string bytes;
        std::string message;  // delivered, or the close code echoed when empty
        unsigned close;
    } cases[] = {
        {frame("E\xe2\x82", 0x01) + frame("\xac", 0x80), "E\xe2\x82\xac", 0},  // a character split over fragments
        {frame("Ea", 0x01) + frame(std::string(125, 'p'), 0x89) + frame("b", 0x80), "Eab", 0},
        {frame("E\xf0\x9f\x98\x80"), "E\xf0\x9f\x98\x80", 0},
        {frame("\x03\xf4", 0x88), "", 1012},
        {frame("\x0b\xb8", 0x88), "", 3000},
        {frame("\x13\x87" "bye \xc3\xa9", 0x88), "", 4999},
        {frame("", 0x88), "", 1000},
    };
    for (const auto& c : cases) {
        peer p;
        int rc = p.feed(c.bytes);
        if (c.close) {
            EXPECT_EQ(rc, -1);
            ASSERT_EQ(p.closes.size(), 1u);
            EXPECT_EQ(p.closes[0], c.close);
            std::string close = {char(0x88), 2, char(c.close >> 8), char(c.close & 0xFF)};
            EXPECT_EQ(p.sent, close);
        } else {
            EXPECT_EQ(rc, 0);
            ASSERT_EQ(p.messages.size(), 1u);
            EXPECT_EQ(p.messages[0], c.message);
        }
    }
    // A ping's payload comes back whole in the pong.
    peer p;
    EXPECT_EQ(p.feed(frame(std::string(125, 'q'), 0x89)), 0);
    EXPECT_EQ(p.sent, "\x8a\x7d" + std::string(125, 'q'));
}

TEST(WebSocket, FullQueueRefusesTheMessageWholeAndClosesWith1008) {
    peer p;
    ASSERT_EQ(websocket_send(&p.ws, "first", 5), 1);
    p.full = true;
    EXPECT_EQ(websocket_send(&p.ws, "second", 6), 0);
    EXPECT_EQ(p.sent, std::string("\x81\x05" "first" "\x88\x02\x03\xf0", 11));
    EXPECT_TRUE(p.ws.closed);
    // Nothing more after the close, whatever the queue says.
    p.full = false;
    EXPECT_EQ(websocket_send(&p.ws, "third", 5), 0);
    EXPECT_EQ(p.feed(frame("Ex")), -1);
    EXPECT_EQ(p.sent.size(), 11u);
}

TEST(WebSocket, TextOutIsAlwaysUtf8) {
    peer p;
    std::string in = "Fa\xff\xc3\xa9\xe2\x82";  // a stray byte, a good character, a cut one
    ASSERT_EQ(websocket_send(&p.ws, in.data(), in.size()), 1);
    EXPECT_EQ(p.sent.substr(2), "Fa?\xc3\xa9??");
}

TEST(WebSocket, FailedMessageClosesOnceWith1011) {
    peer p;
    p.result = WS_MSG_FAILED;
    EXPECT_EQ(p.feed(frame("x") + frame("y")), -1);
    EXPECT_EQ(p.sent, std::string("\x88\x02\x03\xf3", 4));
    websocket_close(&p.ws, 1000);
    EXPECT_EQ(p.sent.size(), 4u);
}

// Out, a message is never cut: a 16-bit length carries up to 65,535 bytes
// in one frame, a longer message goes as a text frame and continuations.
TEST(WebSocket, OutgoingLengthForms) {
    for (size_t n : {size_t(0), size_t(125), size_t(126), size_t(2000), size_t(2001), size_t(65535)}) {
        peer p;
        ASSERT_EQ(websocket_send(&p.ws, std::string(n, 'z').c_str(), n), 1);
        size_t header = n <= 125 ? 2 : 4;
        ASSERT_EQ(p.sent.size(), header + n);
        EXPECT_EQ(uint8_t(p.sent[0]), 0x81);
        if (header == 4) {
            EXPECT_EQ((uint8_t(p.sent[2]) << 8) | uint8_t(p.sent[3]), int(n));
        }
    }
    // Pieces of 65,535 bytes; a character across a piece's end stays whole.
    std::string text = std::string(65534, 'a') + "\xc3\xa9" + std::string(70000, 'b');
    peer p;
    ASSERT_EQ(websocket_send(&p.ws, text.data(), text.size()), 1);
    std::string joined;
    std::vector<int> firsts;
    for (size_t at = 0; at < p.sent.size();) {
        ASSERT_EQ(uint8_t(p.sent[at + 1]), 126);
        size_t len = (uint8_t(p.sent[at + 2]) << 8) | uint8_t(p.sent[at + 3]);
        firsts.push_back(uint8_t(p.sent[at]));
        joined += p.sent.substr(at + 4, len);
        at += 4 + len;
    }
    EXPECT_EQ(firsts, (std::vector<int>{0x01, 0x00, 0x80}));
    EXPECT_EQ(joined, text);
}

TEST(Wsifm, OnlyPlainOriginsAreQuoted) {
    struct {
        const char* h;
        const char* quoted;
    } cases[] = {{"http://127.0.0.1:8000", "'http://127.0.0.1:8000'"},
                 {"https://portal.example.com", "'https://portal.example.com'"},
                 {"';alert(1)//", nullptr},
                 {"http://a'b", nullptr},
                 {"http://", nullptr},
                 {"http://a:123456", nullptr},
                 {"http://a/path", nullptr},
                 {"ftp://a", nullptr}};
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(wsifm_origin_quote(c.h, &out), c.quoted != nullptr) << c.h;
        if (c.quoted) {
            EXPECT_EQ(out, c.quoted);
        }
    }
}

}  // namespace
