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

    peer() {
        ws.owner = this;
        ws.send = [](void* o, const void* d, size_t n) {
            static_cast<peer*>(o)->sent.append(static_cast<const char*>(d), n);
            return 1;
        };
        ws.on_message = [](void* o, const char* t, size_t n) {
            auto* p = static_cast<peer*>(o);
            if (t) p->messages.emplace_back(t, n);
            else p->closes.push_back(unsigned(n));
            return p->result;
        };
    }
    int feed(const std::string& bytes) { return websocket_input(&ws, bytes.data(), bytes.size()); }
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
    };
    for (const auto& c : cases) {
        peer p;
        EXPECT_EQ(p.feed(c.bytes), -1);
        std::string close = {char(0x88), 2, char(c.code >> 8), char(c.code & 0xFF)};
        EXPECT_EQ(p.sent, close);
        EXPECT_TRUE(p.messages.empty());
    }
}

TEST(WebSocket, FailedMessageClosesOnceWith1011) {
    peer p;
    p.result = WS_MSG_FAILED;
    EXPECT_EQ(p.feed(frame("x") + frame("y")), -1);
    EXPECT_EQ(p.sent, std::string("\x88\x02\x03\xf3", 4));
    websocket_close(&p.ws, 1000);
    EXPECT_EQ(p.sent.size(), 4u);
}

TEST(WebSocket, OutgoingLengthForms) {
    for (size_t n : {size_t(0), size_t(125), size_t(126), size_t(2000)}) {
        peer p;
        ASSERT_EQ(websocket_send(&p.ws, std::string(n, 'z').c_str(), n), 1);
        size_t header = n <= 125 ? 2 : 4;
        ASSERT_EQ(p.sent.size(), header + n);
        EXPECT_EQ(uint8_t(p.sent[0]), 0x81);
        if (header == 4) {
            EXPECT_EQ((uint8_t(p.sent[2]) << 8) | uint8_t(p.sent[3]), int(n));
        }
    }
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
