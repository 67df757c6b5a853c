// What the console's traces show of browser texts and requests: every
// secret as "****", everything else as it was.
#include "webconsole/log_mask.h"

#include "webconsole/cgi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

// Each case pairs a browser text with its traced form; texts with no secret field, or too short to
// reach one, come back unchanged.
TEST(LogMask, BrowserTextsHideTheirSecrets) {
    struct {
        const char* in;
        const char* shown;
    } cases[] = {
        {"C1;FL1abcdef", "C1;****"},
        {"Pd;home\t10.0.0.1:3128\tanna\tS3cret", "Pd;home\t10.0.0.1:3128\tanna\t****"},
        {"Pe;a\th:1\tu\tpw1\tb\th:2\tu\tpw2", "Pe;a\th:1\tu\t****\tb\th:2\tu\t****"},
        {"Pd;home\t10.0.0.1:3128\t\t", "Pd;home\t10.0.0.1:3128\t\t"},
        {"J1;10.0.0.5;3389;rdp\tks\t\tanna\tS3cret\t", "J1;10.0.0.5;3389;rdp\tks\t\tanna\t****\t"},
        {"J1;10.0.0.5;3389", "J1;10.0.0.5;3389"},
        {"V1;portal.1.18300;ks;1a2b", "V1;portal.1.18300;ks;1a2b"},
        {"C1", "C1"},
        {"Ehello", "Ehello"},
    };
    // Each input is passed with its length, and a failure names the case by printing the input.
    for (const auto& c : cases) EXPECT_EQ(log_mask_browser_text(c.in, strlen(c.in)), c.shown) << c.in;
    // Text the console sends out is masked by its own function; in this greeting only the part
    // after the slash in the second field is hidden.
    const char greeting[] = "V1;9001_241/7310:SERIAL;8.4.18513;0;0;;";
    EXPECT_EQ(log_mask_sent_text(greeting, strlen(greeting)), "V1;9001_241/****;8.4.18513;0;0;;");
}

// Values are hidden by parameter name: a percent-encoded name counts too, each form field and its
// ___orig_ copy are masked together, and a capitalised Password is caught.
TEST(LogMask, RequestsHideSecretValues) {
    struct {
        const char* in;
        const char* shown;
    } cases[] = {
        {"GET /direct?cp=FL1abc&@@=0123 HTTP/1.1", "GET /direct?cp=****&@@=**** HTTP/1.1"},
        {"GET /cgi-bin/cgi_log?debug=7&%40%40=0123 HTTP/1.1", "GET /cgi-bin/cgi_log?debug=7&%40%40=**** HTTP/1.1"},
        {"subject=1&item_1_13=pw&___orig_1_13=pw&item_1_8=Lab", "subject=1&item_1_13=****&___orig_1_13=****&item_1_8=Lab"},
        {"user=a&Password=b", "user=a&Password=****"},
        {"GET /status HTTP/1.1", "GET /status HTTP/1.1"},
    };
    for (const auto& c : cases) EXPECT_EQ(log_mask_query(c.in, strlen(c.in)), c.shown) << c.in;
    // A page carrying the live session nonce must show it only as ****, so the nonce never reaches
    // the trace.
    std::string page = std::string("nonce=\"") + session_nonce() + "\";";
    EXPECT_EQ(log_mask_page(page.data(), page.size()), "nonce=\"****\";");
}
