// Request variables: decoding, unpacking, lookups by source and the nonce.
#include "webconsole/cgi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// Holds the strings a request list points into, so they outlive the list, and frees the list when
// the test's scope ends.
struct vars {
    std::vector<std::string> texts;  // storage the list points into
    cgi_var* list = nullptr;
    ~vars() { cgi_vars_free(&list); }
    char* keep(const std::string& s) {
        // Reserving 64 slots stops the vector from reallocating, which could move each string's
        // characters and leave the list pointing at old storage. One vars object must therefore
        // keep no more than 64 strings.
        texts.reserve(64);
        texts.push_back(s);
        // The parser and cgi_add take char*, so each call gets a writable copy.
        return texts.back().data();
    }
    void query(const std::string& q, uint32_t source = CGI_SRC_QUERY) { cgi_parse_query(&list, keep(q), source); }
    // A wanted value of 0 applies no source filter. SourcesAndHeaderNames shows this lookup still
    // finds x when both a query x and a body x exist.
    const char* get(const char* name, uint32_t wanted = 0) { return cgi_get_value(name, list, wanted); }
};

TEST(Cgi, QueryDecoding) {
    vars v;
    // Traced: "%41+x" decodes to "A x". "%4" lacks its second hex digit and is kept as written.
    // "c" has no '=' and is not found. "_SUBMIT_=apply%3Dyes" is unpacked into apply=yes.
    // "___save" is found as save. _SUBMIT_ is not found under its own name.
    v.query("a=1&b=%41+x&bad=%4&c&_SUBMIT_=apply%3Dyes&___save=1&_SUBMIT_=");
    EXPECT_STREQ(v.get("a"), "1");
    EXPECT_STREQ(v.get("b"), "A x");
    EXPECT_STREQ(v.get("bad"), "%4");
    EXPECT_EQ(v.get("c"), nullptr);
    EXPECT_STREQ(v.get("apply"), "yes");
    EXPECT_STREQ(v.get("save"), "1");
    EXPECT_EQ(v.get("_SUBMIT_"), nullptr);
}

// The same name from query and body stays apart by source. The header name "Host" is found as
// "host".
TEST(Cgi, SourcesAndHeaderNames) {
    vars v;
    v.query("x=q");
    v.query("x=b", CGI_SRC_BODY);
    cgi_add(&v.list, v.keep("Host"), v.keep("127.0.0.1:11445"), CGI_SRC_HEADER);
    EXPECT_STREQ(v.get("x", CGI_SRC_QUERY), "q");
    EXPECT_STREQ(v.get("x", CGI_SRC_BODY), "b");
    // Which of the two x values a lookup with no filter returns is not pinned here.
    EXPECT_NE(v.get("x"), nullptr);
    EXPECT_STREQ(v.get("host", CGI_SRC_HEADER), "127.0.0.1:11445");
    EXPECT_EQ(v.get("host", CGI_SRC_QUERY), nullptr);
}

// The nonce is 32 lowercase hex digits. A lookup with CGI_NONCE_ANY finds save only when "@@"
// carries this process's nonce, so 32 zeros and an absent nonce both fail. A plain lookup ignores
// the nonce.
TEST(Cgi, NonceGuardsProtectedLookups) {
    const std::string nonce = session_nonce();
    ASSERT_EQ(nonce.size(), 32u);
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
    struct {
        std::string query;
        bool found;
    } cases[] = {{"save=1&@@=" + nonce, true}, {"save=1&@@=" + std::string(32, '0'), false}, {"save=1", false}};
    for (const auto& c : cases) {
        vars v;
        v.query(c.query);
        EXPECT_EQ(v.get("save", CGI_NONCE_ANY) != nullptr, c.found) << c.query;
        EXPECT_NE(v.get("save"), nullptr);
    }
}

// The flags are read from the list's first element after the Referer is added. Host text must
// match exactly: localhost does not match 127.0.0.1. A Referer of "none" still counts as the same
// host.
TEST(Cgi, RefererSameHost) {
    struct {
        const char* referer;
        bool same;
    } cases[] = {{"http://127.0.0.1:11445/menu", true}, {"http://localhost:11445/menu", false}, {"none", true}};
    for (const auto& c : cases) {
        vars v;
        cgi_add(&v.list, v.keep("Host"), v.keep("127.0.0.1:11445"), CGI_SRC_HEADER);
        cgi_add(&v.list, v.keep("Referer"), v.keep(c.referer), CGI_SRC_HEADER);
        EXPECT_TRUE(v.list->flags & CGI_REFERER);
        EXPECT_EQ((v.list->flags & CGI_REFERER_SAME_HOST) != 0, c.same) << c.referer;
    }
}

// The boundary may be bare or quoted. The file name is percent-decoded, so "x%20y.txt" becomes "x
// y.txt". The ""s literal keeps the NUL inside "da\0ta".
TEST(Cgi, Multipart) {
    struct {
        const char* content_type;
        std::string body;
        const char* field;
        const char* file;
    } cases[] = {
        {"multipart/form-data; boundary=XY",
         "--XY\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XY\r\nContent-Disposition: form-data; "
         "name=\"f\"; filename=\"x%20y.txt\"\r\nContent-Type: text/plain\r\n\r\nda\0ta\r\n--XY--\r\n"s,
         "1", "x y.txt"},
        {"multipart/form-data; boundary=\"XY\"",
         "--XY\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XY--\r\n", "1", nullptr},
        // The final delimiter lacks its CRLF: malformed, the field stays.
        {"multipart/form-data; boundary=XY", "--XY\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XY--",
         "1", nullptr},
    };
    for (auto& c : cases) {
        vars v;
        char* body = v.keep(c.body);
        // The length is passed because the body holds a NUL that strlen would stop at.
        cgi_parse_multipart(&v.list, c.content_type, body, c.body.size());
        EXPECT_STREQ(v.get("a"), c.field);
        cgi_var* f = cgi_get("f", v.list, 0);
        if (c.file) {
            ASSERT_NE(f, nullptr);
            EXPECT_STREQ(f->file_name, c.file);
            // f->length is used because the file value's NUL would cut a C-string comparison
            // short.
            EXPECT_EQ(std::string(f->value, f->length), std::string("da\0ta", 5));
        }
    }
}

TEST(Cgi, Base64RoundTrip) {
    // Lengths 0 to 6 cover each remainder of a three-byte group, and so each padding case.
    const char* texts[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
    for (const char* t : texts) {
        char* enc = nullptr;
        // The encoder returns 1 and a buffer released with free.
        ASSERT_EQ(cgi_base64_encode(t, strlen(t), &enc), 1);
        // The text is copied so the encoder's buffer can be freed before decoding in place.
        std::string copy = enc;
        free(enc);
        ASSERT_EQ(cgi_base64_decode(copy.data()), 1);
        EXPECT_STREQ(copy.c_str(), t);
    }
    std::string bad = "ab!d";
    // '!' is outside the alphabet, so decoding returns 0.
    EXPECT_EQ(cgi_base64_decode(bad.data()), 0);
}

// "7-abc" makes printf return 5. Realloc grows a temporary string but returns null for a pointer
// it never handed out. Adopt takes over a malloc'd block, and free_all releases every one of them
// together.
TEST(Cgi, TemporaryStringsAreFreedPerRequest) {
    char* a = cgi_temp_strdup("abc");
    char* b = nullptr;
    EXPECT_EQ(cgi_temp_printf(&b, "%d-%s", 7, a), 5);
    EXPECT_STREQ(b, "7-abc");
    b = static_cast<char*>(cgi_temp_realloc(b, 4096));
    ASSERT_NE(b, nullptr);
    int foreign = 0;
    EXPECT_EQ(cgi_temp_realloc(&foreign, 8), nullptr);
    cgi_temp_adopt(malloc(10));
    cgi_temp_free_all();  // the leak check of the sanitizer build sees the rest
}

}  // namespace
