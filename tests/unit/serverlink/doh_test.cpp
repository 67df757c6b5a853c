// DNS over HTTP: the request's exact bytes, the judging of answers, and the
// service address.
#include "serverlink/doh.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>
#include <string>

namespace {

TEST(DohRequest, Names) {
    const std::string long_name(1000, 'a');
    // Names are lowercased and joined by '+', digits and dots stay, and other characters such as
    // '_', ' ', '/', '?', '=' and '&' are dropped.
    struct {
        std::vector<const char*> names;
        const char* serial;
        const char* want;
    } cases[] = {
        {{"ks1.test"}, "SN1", "GET /dns/cgi/q?q=ks1.test HTTP/1.1\r\nHost: 127.0.0.25\r\nConnection: close\r\nX-Serial: SN1\r\n\r\n"},
        {{"KS1.Test", "b_2 .x"}, "", "GET /dns/cgi/q?q=ks1.test+b2.x HTTP/1.1\r\nHost: 127.0.0.25\r\nConnection: close\r\nX-Serial: \r\n\r\n"},
        {{"a/?q=b&c", "127.0.0.3"}, "s", "GET /dns/cgi/q?q=aqbc+127.0.0.3 HTTP/1.1\r\nHost: 127.0.0.25\r\nConnection: close\r\nX-Serial: s\r\n\r\n"},
        // A serial that would add a header line is refused.
        {{"ks1.test"}, "x\r\nHost: evil", ""},
        {{long_name.c_str()}, "s", ""},
    };
    // A length of 0 means refused: this happens for a serial containing CR/LF or for a
    // 1000-character name that cannot fit DOH_REQUEST_MAX.
    for (const auto& c : cases) {
        char out[DOH_REQUEST_MAX];
        size_t n = doh_request_text(out, sizeof out, c.names.data(), int(c.names.size()), "127.0.0.25", c.serial);
        EXPECT_EQ(std::string(out, n), c.want) << c.names[0];
    }
}

TEST(DohReply, Answers) {
    // The closed flag says whether the peer has ended the stream, and table is the expected text
    // from the body offset onward; nullptr skips that check.
    struct {
        std::string text;
        bool closed;
        int want;
        const char* table;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n?ks1.test=ks2.test\n", true, DOH_DONE,
         "?ks1.test=ks2.test\n"},
        // The answer is read to the end of the stream.
        {"HTTP/1.1 200 OK\r\n\r\n?a=b\n", false, DOH_MORE, ""},
        {"HTTP/1.0 200 OK\r\n\r\n", true, DOH_DONE, ""},
        {"HTTP/1.1 404 Not Found\r\n\r\n?a=b\n", true, DOH_BAD, ""},
        {"HTTP/1.1 2000 OK\r\n\r\n?a=b\n", true, DOH_BAD, ""},
        {"HTTP/1.1 200 OK\r\n?a=b\n", true, DOH_BAD, ""},
        {"ICY 200 OK\r\n\r\n?a=b\n", false, DOH_BAD, ""},
        {"", true, DOH_BAD, ""},
        // A full buffer ends the answer.
        {"HTTP/1.1 200 OK\r\n\r\n" + std::string(DOH_REPLY_MAX - 19, 'x'), false, DOH_DONE, nullptr},
    };
    // Body starts at 99, so an offset that doh_reply never wrote shows up as a mismatch.
    for (const auto& c : cases) {
        size_t body = 99;
        EXPECT_EQ(doh_reply(c.text.data(), c.text.size(), c.closed, &body), c.want) << c.text.substr(0, 40);
        // Success needs status 200, a blank line ending the headers and either a closed stream or
        // a full buffer; a 19-byte header plus DOH_REPLY_MAX - 19 bytes fills it exactly.
        if (c.want == DOH_DONE && c.table) {
            EXPECT_EQ(c.text.substr(body), c.table);
        }
    }
}

TEST(DohService, LastDigitDrawn) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; i++) {
        char a[32];
        doh_service_address(a, sizeof a);
        ASSERT_EQ(std::string(a).substr(0, 9), "127.0.0.2") << a;
        seen.insert(a);
    }
    EXPECT_GT(seen.size(), 1u);
}

}  // namespace
