// The page framework: escapers per context, page_start/page_end nesting,
// titles and forms, written into a reply that is only buffered.
#include "core/conf.h"
#include "core/hooks.h"
#include "webconsole/html.h"
#include "webconsole/pages.h"
#include "webconsole/web.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>

namespace {

// A reply that is never sent (socket -1) and only buffered. body() and headers() copy the buffers,
// treating null data as empty.
struct reply_fixture : ::testing::Test {
    std::unique_ptr<web_conn> c = std::make_unique<web_conn>();
    page p;
    void SetUp() override {
        c->socket = -1;
        c->no_chunk = true;
        c->minor = 1;
        page_reset(&p, c.get(), nullptr);
        core_hooks.web_write = web_current_write;  // as the web console installs it
    }
    void TearDown() override {
        core_hooks_reset();
        web_buffer_free(&c->status_line);
        web_buffer_free(&c->header);
        web_buffer_free(&c->body);
    }
    std::string body() const { return std::string(c->body.data ? c->body.data : "", c->body.used); }
    std::string headers() const { return std::string(c->header.data ? c->header.data : "", c->header.used); }
};

// The search restarts one past each match, so overlapping matches are counted too.
size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
    return n;
}

struct escape_case {
    void (*fn)(std::string*, const char*);
    const char* in;
    const char* out;
};

TEST(HtmlEscape, EachContextGetsItsOwnEscaping) {
    // Traced: html_text keeps the decimal reference "&#233;" but escapes "&#x41;", "&#;" and "&x".
    // The script escaper turns < and > into \x3c and \x3e so "</script>" cannot end a script. The
    // xmp escaper breaks any case of "</xmp" out of the element and moves numeric references
    // outside it, while "&#;" stays.
    const escape_case cases[] = {
        {html_text, "a<b>&\"'", "a&lt;b&gt;&amp;&quot;&#39;"},
        {html_text, "caf&#233; &#x41; &#; &x", "caf&#233; &amp;#x41; &amp;#; &amp;x"},
        {html_js_string, "it's \"q\"\r\n\t\\/", "it\\'s \\\"q\\\"\\r\\n\\t\\\\\\/"},
        {html_js_string, "</script><!--", "\\x3c\\/script\\x3e\\x3c!--"},
        {html_js_attr, "a\"b'c", "a\\&quot;b\\&#39;c"},
        {html_xmp_text, "x</XMP><script>alert(1)</script>", "x</xmp>&lt;<xmp>/XMP><script>alert(1)</script>"},
        {html_xmp_text, "</xmp >", "</xmp>&lt;<xmp>/xmp >"},
        {html_xmp_text, "A&#65;B&#x42;", "A</xmp>&#65;<xmp>B</xmp>&#x42;<xmp>"},
        {html_xmp_text, "&#99999999; &#;", "</xmp>&#99999999;<xmp> &#;"},
        {html_url_escape, "a b/c?d=e&f%", "a%20b%2fc%3fd%3de%26f%25"},
    };
    for (const escape_case& e : cases) {
        std::string out;
        e.fn(&out, e.in);
        EXPECT_EQ(out, e.out) << e.in;
    }
}

// The port library's escaper writes to standard output as the calling
// thread's current reply, which a page writer makes its own page.
TEST_F(reply_fixture, EscapedTextLandsInThePageThroughTheCurrentReply) {
    core_hooks.web_write = web_current_write;
    web_status_line(c.get(), 200);
    web_conn other{};
    // The writer makes the page's reply current for its output, then puts back whatever was
    // current before.
    web_conn* outer = web_current_set(&other);
    html_escaped(&p, "<b>'x'&#233;");
    EXPECT_EQ(web_current_set(outer), &other);  // the writer put the outer reply back
    core_hooks_reset();
    EXPECT_EQ(body(), "&lt;b&gt;&#39;x&#39;&#233;");
    EXPECT_EQ(other.body.used, 0u);
}

TEST_F(reply_fixture, NestedStartsWriteOneHeadAndOneTail) {
    // The nested start and end only count depth, so one head and one tail are written. With no
    // charset set, the header names ISO-8859-1 and the page is framed only from the same origin.
    page_start(&p, PAGE_INFO | PAGE_NO_TITLE);
    page_start(&p, PAGE_INFO | PAGE_NO_TITLE);
    html_write(&p, "X");
    page_end(&p);
    page_end(&p);
    std::string b = body();
    EXPECT_EQ(count(b, "<head>"), 1u);
    EXPECT_EQ(count(b, "</body></html>"), 1u);
    EXPECT_NE(b.find("X</td></tr></table></body></html>"), std::string::npos);
    EXPECT_NE(b.find(std::string("nonce=\"") + session_nonce() + "\""), std::string::npos);
    std::string h = headers();
    EXPECT_NE(h.find("X-Frame-Options: SAMEORIGIN\r\n"), std::string::npos);
    EXPECT_NE(h.find("Content-Type: text/html; charset=ISO-8859-1\r\n"), std::string::npos);
}

TEST_F(reply_fixture, TitleIsEscapedForTheTitleElementAndTheScript) {
    page_args a = {};
    // The title is escaped twice: as HTML text for the title element and as a script string for
    // decode_unicode.
    a.title = "O'Neil\n<b>";
    page_start(&p, PAGE_INFO | PAGE_TITLE, &a);
    page_end(&p);
    std::string b = body();
    EXPECT_NE(b.find("<title>O&#39;Neil\n&lt;b&gt;</title>"), std::string::npos) << b;
    EXPECT_NE(b.find("decode_unicode('O\\'Neil\\n\\x3cb\\x3e');"), std::string::npos) << b;
}

TEST_F(reply_fixture, DeviceNameAtTheStartOfTheModelIsLeftOut) {
    // When the device name begins the model, it is left out of the title. Otherwise it follows as
    // " - Desk".
    conf_init(nullptr);
    conf_set(CONF_MODEL, "Fernlock Lab");
    conf_set(CONF_NAME, "Fernlock");
    page_start(&p, PAGE_INFO);
    page_end(&p);
    EXPECT_NE(body().find("<title>Fernlock Lab</title>"), std::string::npos);
    conf_set(CONF_NAME, "Desk");
    // page_reset lets page_start write a head again. The body still holds the first title, so only
    // the " - Desk" form proves the second.
    page_reset(&p, c.get(), nullptr);
    page_start(&p, PAGE_INFO);
    EXPECT_NE(body().find("<title>Fernlock Lab - Desk</title>"), std::string::npos);
    conf_set(CONF_MODEL, nullptr);
    conf_set(CONF_NAME, nullptr);
}

TEST_F(reply_fixture, SecondFormIsForm2WithoutTheSavingElement) {
    web_status_line(c.get(), 200);
    // Only the first form gets the saving element, and every form carries the nonce. The saveitems
    // form has no Save button, so form_end writes a disabled hidden saveitems. The name "flag"
    // becomes a hidden input set to 1.
    form_post(&p, "saveitems", nullptr);
    form_end(&p, nullptr);
    size_t first_end = body().size();
    form_post(&p, nullptr, "cgi_status?status=KS");
    form_end(&p, "flag");
    std::string b = body();
    EXPECT_EQ(count(b, "saving_form_data"), 1u);
    EXPECT_LT(b.find("saving_form_data"), first_end);
    EXPECT_NE(b.find("<form name=\"form_2\" method=\"post\" action=\"cgi_status?status=KS\">", first_end),
              std::string::npos);
    EXPECT_EQ(count(b, std::string("name=\"@@\" value=\"") + session_nonce() + "\""), 2u);
    EXPECT_NE(b.find("<input type=\"hidden\" name=\"saveitems\" id=\"saveitems\" disabled>"), std::string::npos);
    EXPECT_NE(b.find("<input type=\"hidden\" name=\"flag\" value=\"1\">"), std::string::npos);
}

TEST_F(reply_fixture, TextPageKeepsLogTextInsideItsElement) {
    // A text page wraps its body in pre and xmp with the onload handler.
    page_start(&p, PAGE_TEXT);
    std::string h;
    html_xmp_text(&h, "evil </XmP><script>x()</script>");
    html_write(&p, h);
    page_end(&p);
    std::string b = body();
    EXPECT_NE(b.find("<body class=\"xmp\" onload=\"_onLoadHandler();\"><pre><xmp id=\"xmp_text\">"), std::string::npos);
    // The only closing sequences are the escaper's own and the page's.
    EXPECT_EQ(count(b, "</xmp>"), 2u);
    EXPECT_NE(b.find("</xmp>&lt;<xmp>/XmP><script>"), std::string::npos);
}

TEST(StatusUptime, ShowsTheTwoLargestUnits) {
    // Traced: 90061 s is 1 day, 1 hour, 1 min and 1 s, and only day and hour show. 7200 shows "0
    // mins" as the second unit. Singular units get a trailing space to line up with plurals.
    const std::pair<unsigned long, const char*> cases[] = {
        {90061, "1 day,  1 hour "}, {3661, " 1 hour,  1 min "}, {61, " 1 min,  1 sec"}, {7200, " 2 hours,  0 mins "},
        {5, " 0 mins  5 secs"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(status_uptime_text(seconds), text) << seconds;
}

// The System table's plain-text form: a padded label a line, then the time
// and the uptime in seconds.
TEST(StatusSystemText, LabelsPaddedThenTimeAndUptimeInSeconds) {
    // Each label line starts with the given prefix and is padded to one width. Time and Uptime end
    // the text without the prefix.
    conf_init(nullptr);
    conf_set(CONF_DEVNAME, "Box");
    std::string text = status_system_text("- ");
    EXPECT_EQ(text.rfind("- Device Name     : Box\n", 0), 0u) << text;
    EXPECT_NE(text.find("\n- SW Release      : 8.4\n"), std::string::npos) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("\n- Primary IP      : [^\n]*\nTime: [0-9]+\nUptime: [0-9]+\n$")))
        << text;
    conf_set(CONF_DEVNAME, nullptr);
}

}  // namespace

namespace {

// Saving is allowed for the program's own requests, else by SaveOK.
TEST(WebSave, AllowedInsideTheProgramOrBySaveOk) {
    // SaveOK "0" refuses unless the request comes from inside the program. SaveOK "1" allows it
    // anyway.
    conf_init(nullptr);
    conf_set(CONF_SAVEOK, "0");
    EXPECT_FALSE(web_save_allowed());
    web_request_inside_set(true);
    EXPECT_TRUE(web_save_allowed());
    web_request_inside_set(false);
    conf_set(CONF_SAVEOK, "1");
    EXPECT_TRUE(web_save_allowed());
    conf_set(CONF_SAVEOK, nullptr);
}

TEST(CgiEnv, TheClientIsAlwaysLocalAndNeverNamesItsBrowser) {
    setenv("FL_CGI_ENV_TEST", "x", 1);
    setenv("REMOTE_ADDR", "10.1.2.3", 1);
    setenv("HTTP_USER_AGENT", "curl", 1);
    EXPECT_STREQ(cgi_getenv("REMOTE_ADDR"), "127.0.0.1");
    EXPECT_EQ(cgi_getenv("HTTP_USER_AGENT"), nullptr);
    EXPECT_STREQ(cgi_getenv("FL_CGI_ENV_TEST"), "x");
    EXPECT_EQ(cgi_getenv("FL_CGI_ENV_UNSET"), nullptr);
    for (const char* n : {"FL_CGI_ENV_TEST", "REMOTE_ADDR", "HTTP_USER_AGENT"}) unsetenv(n);
}

}  // namespace

namespace {

TEST_F(reply_fixture, HeadingFromAFormatAndAFormattedScriptString) {
    // html_h5 keeps the format's markup (the <i> stays). html_js_printf escapes the whole
    // formatted result as a script string, so '/', quotes and the newline are escaped.
    page_start(&p, PAGE_INFO);
    html_h5(&p, "%s <i>%d</i>", "Step", 2);
    EXPECT_NE(body().find("<h5>Step <i>2</i></h5>"), std::string::npos) << body();
    std::string js;
    html_js_printf(&js, "%s='%d'\n", "a/b", 7);
    EXPECT_EQ(js, "a\\/b=\\'7\\'\\n");
}

}  // namespace

namespace {

// Standard output of the page code is the current reply; another stream is
// written as the standard library does.
TEST_F(reply_fixture, PageCodePrintsToStandardOutputIntoTheReply) {
    web_status_line(c.get(), 200);
    // The page code's standard output goes to the current reply, so that reply is set here and
    // restored at the end.
    web_conn* outer = web_current_set(c.get());
    // Return values follow fputc and fputs: the character, and a value other than EOF on success.
    EXPECT_EQ(web_fputc('<', stdout), '<');
    EXPECT_NE(web_fputs("b>", stdout), EOF);
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    ASSERT_NE(f, nullptr);
    web_fputc('x', f);
    web_fputs("yz", f);
    fclose(f);
    web_current_set(outer);
    EXPECT_EQ(body(), "<b>");
    EXPECT_EQ(std::string(buf, len), "xyz");
    free(buf);
}

}  // namespace

namespace {

// The settings form's field readers: the request's field when there is a
// request list, else the stored item.
TEST(ConfigFields, RequestFieldElseTheStoredItem) {
    // The item reader returns the request field for subject 1. Subject 2 has none, so it falls
    // back to the stored value, and a null list always does. The check reader gives "1" or "0"
    // when a list exists.
    conf_init(nullptr);
    conf_set(CONF_NAME, "Stored");
    std::string query = "item_1_8=Posted&orig_1_8=Shown";
    cgi_var* vars = nullptr;
    cgi_parse_query(&vars, query.data(), CGI_SRC_QUERY);
    struct {
        const char* (*read)(cgi_var*, int, int);
        cgi_var* list;
        int subject;
        const char* want;
    } const cases[] = {
        {config_item_field, vars, 1, "Posted"}, {config_item_field, nullptr, 1, "Stored"},
        {config_item_field, vars, 2, "Stored"}, {config_orig_field, vars, 1, "Shown"},
        {config_orig_field, nullptr, 1, "Stored"}, {config_check_field, vars, 1, "1"},
        {config_check_field, vars, 2, "0"},     {config_check_field, nullptr, 1, "Stored"},
    };
    for (const auto& c : cases) EXPECT_STREQ(c.read(c.list, c.subject, CONF_NAME), c.want) << c.subject;
    cgi_vars_free(&vars);
    // Releases any temporary strings the readers made.
    cgi_temp_free_all();
    conf_set(CONF_NAME, nullptr);
}

}  // namespace
