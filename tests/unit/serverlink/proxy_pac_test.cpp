// PAC files over HTTP: the request for a URL and the judging of answers, by
// table.
#include "serverlink/proxy_pac.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each row gives a URL, whether a URL without a scheme may be taken as http, and the expected
// request. The expected host name and port are given for accepted rows. The refused rows cover
// https, an empty host, port 0, a port above 65535, junk after the port, CR/LF in the URL and a
// user part.
TEST(PacRequest, Urls) {
    struct {
        const char* url;
        bool bare_ok;
        const char* want;  // the request, "" when refused; then name and port
        const char* name;
        int port;
    } cases[] = {
        {"http://wpad.test/proxy.pac", false,
         "GET http://wpad.test/proxy.pac HTTP/1.1\r\nHost: wpad.test\r\nConnection: close\r\n\r\n", "wpad.test", 80},
        {"HTTP://127.0.0.1:8000/p.pac", false,
         "GET http://127.0.0.1:8000/p.pac HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nConnection: close\r\n\r\n", "127.0.0.1",
         8000},
        {"wpad.test/proxy.pac", true,
         "GET http://wpad.test/proxy.pac HTTP/1.1\r\nHost: wpad.test\r\nConnection: close\r\n\r\n", "wpad.test", 80},
        {"wpad.test/proxy.pac", false, "", "", 0},
        {"https://wpad.test/proxy.pac", true, "", "", 0},
        {"http:///proxy.pac", false, "", "", 0},
        {"http://wpad.test:0/p", false, "", "", 0},
        {"http://wpad.test:99999/p", false, "", "", 0},
        {"http://wpad.test:80x/p", false, "", "", 0},
        {"http://wpad.test/p\r\nX-Forged: 1", false, "", "", 0},
        {"http://user@wpad.test/p", false, "", "", 0},
    };
    for (const auto& c : cases) {
        pac_target t;
        bool ok = pac_request(c.url, c.bare_ok, &t);
        // A refused URL is compared as "", so t.request is only read when pac_request succeeded.
        EXPECT_EQ(ok ? t.request : "", c.want) << c.url;
        // Refused rows carry no name or port to compare, so the remaining checks run only on
        // success.
        if (!ok) continue;
        EXPECT_EQ(t.name, c.name) << c.url;
        EXPECT_EQ(t.port, c.port) << c.url;
    }
}

TEST(PacReply, Answers) {
    // The script's one answer names two proxies, which the parser is expected to return as "a:1"
    // and "b:2"; len is the body's exact byte count, used for Content-Length.
    const std::string body = "function FindProxyForURL(u,h){return \"PROXY a:1; PROXY b:2\";}";
    const std::string len = std::to_string(body.size());
    struct {
        std::string text;
        bool closed;
        // One of PAC_DONE, PAC_MORE or PAC_BAD, as returned by pac_reply_parse.
        int want;
        const char* proxies;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: " + len + "\r\n\r\n" + body, false, PAC_DONE, "a:1 b:2 "},
        {"HTTP/1.0 200 OK\r\nContent-length: " + len + "\r\n\r\n" + body, false, PAC_DONE, "a:1 b:2 "},
        {"HTTP/1.0 200 OK\r\ncontent-length: " + len + "\r\n\r\n" + body, false, PAC_DONE, "a:1 b:2 "},
        // Without a length the body ends with the stream.
        {"HTTP/1.1 200 OK\r\n\r\n" + body, false, PAC_MORE, ""},
        {"HTTP/1.1 200 OK\r\n\r\n" + body, true, PAC_DONE, "a:1 b:2 "},
        // Short of its length: more to come, unless the server closed.
        {"HTTP/1.1 200 OK\r\nContent-Length: 999\r\n\r\n" + body, false, PAC_MORE, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 999\r\n\r\n" + body, true, PAC_DONE, "a:1 b:2 "},
        // Bytes past the length are not the file's.
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + body, false, PAC_DONE, ""},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false, PAC_BAD, ""},
        {"HTTP/1.1 2000 OK\r\n\r\n" + body, true, PAC_BAD, ""},
        {"SPDY/1 200 OK\r\n\r\n", false, PAC_BAD, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", false, PAC_MORE, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", true, PAC_BAD, ""},
        {"HTT", false, PAC_MORE, ""},
    };
    for (const auto& c : cases) {
        // Starting from a "stale" entry proves the parser resets its output: a row expecting ""
        // means the vector was emptied, including on PAC_MORE and PAC_BAD.
        std::vector<std::string> found{"stale"};
        EXPECT_EQ(pac_reply_parse(c.text.data(), c.text.size(), c.closed, &found), c.want) << c.text;
        std::string got;
        // Each entry is followed by a space, so two proxies read "a:1 b:2 " and an empty result
        // reads "".
        for (const std::string& p : found) got += p + " ";
        EXPECT_EQ(got, c.proxies) << c.text;
    }
}

}  // namespace
