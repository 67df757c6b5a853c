// The request framing by table: each input once whole, and once in every
// split (the parser must wait on every prefix of a good request).
#include "webconsole/http_request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace std::string_literals;

// One framing case. closed says the peer has finished sending. minor, chunked and body_len are
// checked only when the result is HTTP_COMPLETE.
struct framing_case {
    const char* name;
    std::string bytes;
    bool closed;
    int result;
    int minor;
    bool chunked;
    size_t body_len;
};

const std::string k_host = "Host: 127.0.0.1:11445\r\n";

// chunked is set only for HTTP/1.1 with a User-Agent. A POST with no length reads until the peer
// closes, so it waits while the connection is open. A short body on a closed connection is bad,
// and so is an overflowing length. Only GET and POST are accepted, and only with CRLF line ends.
const framing_case k_cases[] = {
    {"get11", "GET /a HTTP/1.1\r\n" + k_host + "User-Agent: x\r\n\r\n", false, HTTP_COMPLETE, 1, true, 0},
    {"get11_no_agent", "GET /a HTTP/1.1\r\n" + k_host + "\r\n", false, HTTP_COMPLETE, 1, false, 0},
    {"get10", "GET /a HTTP/1.0\r\nuser-agent: x\r\n\r\n", false, HTTP_COMPLETE, 0, false, 0},
    {"post_length", "POST /s HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", false, HTTP_COMPLETE, 1, false, 3},
    {"post_short", "POST /s HTTP/1.1\r\nContent-Length: 4\r\n\r\nabc", false, HTTP_NEED_MORE, 0, false, 0},
    {"post_short_closed", "POST /s HTTP/1.1\r\nContent-Length: 4\r\n\r\nabc", true, HTTP_BAD, 0, false, 0},
    {"post_until_close", "POST /s HTTP/1.1\r\n\r\nabcd", true, HTTP_COMPLETE, 1, false, 4},
    {"post_waits_for_close", "POST /s HTTP/1.1\r\n\r\nabcd", false, HTTP_NEED_MORE, 0, false, 0},
    {"post_huge_length", "POST /s HTTP/1.1\r\nContent-Length: 999999999999999999999\r\n\r\n", false, HTTP_BAD, 0,
     false, 0},
    {"put", "PUT / HTTP/1.1\r\n\r\n", false, HTTP_BAD, 0, false, 0},
    {"head", "HEAD / HTTP/1.1\r\n\r\n", false, HTTP_BAD, 0, false, 0},
    {"no_slash", "GET x HTTP/1.1\r\n\r\n", false, HTTP_BAD, 0, false, 0},
    {"http2", "GET / HTTP/2.0\r\n\r\n", false, HTTP_BAD, 0, false, 0},
    {"no_version", "GET /\r\n\r\n", false, HTTP_BAD, 0, false, 0},
    {"lf_only_open", "GET / HTTP/1.1\nHost: x\n\n", false, HTTP_BAD, 0, false, 0},
    {"lf_only_closed", "GET / HTTP/1.1\nHost: x\n\n", true, HTTP_BAD, 0, false, 0},
    {"partial_method", "GE", false, HTTP_NEED_MORE, 0, false, 0},
    {"empty_closed", "", true, HTTP_BAD, 0, false, 0},
    {"post_zero_length", "POST /s HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false, HTTP_COMPLETE, 1, false, 0},
    {"get_with_body", "GET /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nxy", false, HTTP_COMPLETE, 1, false, 2},
    {"same_length_twice", "POST /s HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 1\r\n\r\nx", false,
     HTTP_COMPLETE, 1, false, 1},
    {"tab_in_header_value", "GET /a HTTP/1.1\r\nX-A: a\tb\r\n\r\n", false, HTTP_COMPLETE, 1, false, 0},
    {"high_bytes_in_value", "GET /a HTTP/1.1\r\nX-A: \xc3\xa9\r\n\r\n", false, HTTP_COMPLETE, 1, false, 0},
};

// Never a request, however much more arrives: the class of each fault.
const std::string k_bad[] = {
    "GET /a\000b HTTP/1.1\r\n\r\n"s,
    "GET /a HTTP/1.1\r\nX-A: a\000b\r\n\r\n"s,
    "GET /a HTTP/1.1\r\nX-A: a\001b\r\n\r\n",
    "GET /a HTTP/1.1\r\nX-A: a\x1b[0m\r\n\r\n",
    "GET /a HTTP/1.1\r\nX-A: a\x7f\r\n\r\n",
    "GET /a HTTP/1.1\r\nX-A: a\rb\r\n\r\n",
    "GET /a HTTP/1.1\r\nX-A: a\nX-B: b\r\n\r\n",
    "GET /a\tb HTTP/1.1\r\n\r\n",
    "GET /a HTTP/1.1\000"s,
    "POST /s HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc",
    "POST /s HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
    "POST /s HTTP/1.1\r\nContent-Length: 3,3\r\n\r\nabc",
    "POST /s HTTP/1.1\r\nContent-Length: 3 3\r\n\r\nabc",
    "POST /s HTTP/1.1\r\nContent-Length: 0x3\r\n\r\nabc",
    "POST /s HTTP/1.1\r\nContent-Length:\r\n\r\n",
    "POST /s HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
    "GET /a HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 0\r\n\r\n",
    "POST /s HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    "GET /a HTTP/1.1\r\nHost: 127.0.0.1:11445\r\nHost: 127.0.0.1:11445\r\n\r\n",
    "GET /a HTTP/1.1\r\nHost: 127.0.0.1:11445\r\nhost: evil.test\r\n\r\n",
};

// Each hostile head must be rejected without waiting for more bytes (closed is false).
TEST(Framing, HostileHeadsAreBad) {
    for (const std::string& bytes : k_bad) {
        http_request q;
        EXPECT_EQ(http_parse(bytes.data(), bytes.size(), false, &q), HTTP_BAD) << bytes;
    }
}

// For 1.1, only a close token in the Connection list closes, matched case-blind, so "closed" does
// not count. A 1.0 request closes unless it asks for keep-alive.
TEST(Framing, ConnectionCloseAndHttp10) {
    struct {
        std::string bytes;
        bool close;
    } cases[] = {{"GET / HTTP/1.1\r\n\r\n", false},
                 {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", true},
                 {"GET / HTTP/1.1\r\nConnection: Keep-Alive, CLOSE\r\n\r\n", true},
                 {"GET / HTTP/1.1\r\nConnection: closed\r\n\r\n", false},
                 {"GET / HTTP/1.0\r\n\r\n", true},
                 {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false}};
    for (const auto& c : cases) {
        http_request q;
        ASSERT_EQ(http_parse(c.bytes.data(), c.bytes.size(), false, &q), HTTP_COMPLETE) << c.bytes;
        EXPECT_EQ(q.close, c.close) << c.bytes;
    }
}

class Framing : public ::testing::TestWithParam<framing_case> {};

TEST_P(Framing, WholeAndEverySplit) {
    const framing_case& c = GetParam();
    http_request q;
    ASSERT_EQ(http_parse(c.bytes.data(), c.bytes.size(), c.closed, &q), c.result);
    if (c.result == HTTP_COMPLETE) {
        EXPECT_EQ(q.minor, c.minor);
        EXPECT_EQ(q.chunked_ok, c.chunked);
        EXPECT_EQ(q.body.len, c.body_len);
        // total is the number of bytes this request consumed, head and body together.
        EXPECT_EQ(q.total, c.bytes.size());
        // Every proper prefix of a whole request waits for more.
        if (!c.closed) {
            for (size_t n = 0; n < c.bytes.size(); n++)
                EXPECT_EQ(http_parse(c.bytes.data(), n, false, &q), HTTP_NEED_MORE) << n;
        }
    }
}

// Each instance is named after its case, as in Framing/Table.get11.
INSTANTIATE_TEST_SUITE_P(Table, Framing, ::testing::ValuesIn(k_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Framing, PipelinedRequestFollowsTheFirst) {
    std::string two = "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n";
    http_request q;
    ASSERT_EQ(http_parse(two.data(), two.size(), false, &q), HTTP_COMPLETE);
    // total stops at the end of the first request, leaving the second for the next parse. Spans
    // are offsets into the buffer, and the path span leaves out the leading slash.
    EXPECT_EQ(q.total, two.size() / 2);
    EXPECT_EQ(two.substr(q.path.at, q.path.len), "a");
}

TEST(Framing, HeadersFoundCaseBlind) {
    // The header is found in lowercase and its leading space and tab are skipped. Lookup by name
    // is case-blind, and a missing name returns false.
    std::string r = "GET /x?y HTTP/1.1\r\nif-modified-since:  \tWed, 19 Dec 2018 02:12:23 GMT\r\nX-A: 1\r\n\r\n";
    http_request q;
    ASSERT_EQ(http_parse(r.data(), r.size(), false, &q), HTTP_COMPLETE);
    ASSERT_TRUE(q.has_ims);
    EXPECT_EQ(r.substr(q.ims.at, q.ims.len), "Wed, 19 Dec 2018 02:12:23 GMT");
    http_span v;
    ASSERT_TRUE(http_header_value(r.data(), q.headers, "x-a", &v));
    EXPECT_EQ(r.substr(v.at, v.len), "1");
    EXPECT_FALSE(http_header_value(r.data(), q.headers, "X-B", &v));
}

// The version a refusal answers in: the one the request line names, bad or not.
TEST(Framing, VersionOfARequestLine) {
    // Even a line the parser rejects, such as PUT or a path without a slash, yields its version.
    // HTTP/2.0, a missing minor digit, a lowercase "http" and an empty line give -1.
    struct {
        const char* line;
        int minor;
    } cases[] = {{"PUT / HTTP/1.0\r\n", 0}, {"GET x HTTP/1.0\r\nHost: a\r\n", 0}, {"GET / HTTP/1.1", 1},
                 {"GET /a b HTTP/1.9\n", 1}, {"GET / HTTP/2.0\r\n", -1},          {"GET / HTTP/1.\r\n", -1},
                 {"HTTP/1.0\r\n", -1},       {"GET / http/1.0\r\n", -1},           {"", -1}};
    for (const auto& c : cases) EXPECT_EQ(http_line_minor(c.line, strlen(c.line)), c.minor) << c.line;
}

TEST(HostCheck, OnlyTheServersOwnNames) {
    struct {
        const char* host;
        bool allowed;
    } cases[] = {{"127.0.0.1:11445", true}, {"localhost:11445", true},  {"LOCALHOST:11445", true},
                 {"127.0.0.1", false},      {"127.0.0.1:1144", false},  {"127.0.0.1:114450", false},
                 {"evil.test:11445", false}, {"127.0.0.2:11445", false}, {"", false}};
    for (const auto& c : cases)
        EXPECT_EQ(http_host_allowed(c.host, strlen(c.host), 11445), c.allowed) << c.host;
}

}  // namespace
