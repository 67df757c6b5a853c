// The element writers beyond the console's own pages: what each writes, one
// table, each case on a fresh page inside a started reply.
#include "core/hooks.h"
#include "core/log.h"
#include "core/device.h"
#include "core/record.h"
#include "tests/support/ram_log.h"
#include "webconsole/html.h"
#include "webconsole/web.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// One table row: the text is the failure message, the writer runs on a fresh page, and the body
// must match exactly.
struct family_case {
    const char* what;
    void (*write)(page*);
    const char* body;
};

// The expected row shows '[' giving align left and ']' align right, with the two tabs ending as
// colspan="3". Text between '$' signs is copied as attributes and the rest is escaped.
const char* const k_header_columns[] = {"[Name", "]\t\tSize", "$width=\"10\"$<b>"};

// The only "@@" in these bodies is where the nonce was written; the loop below swaps it in.
const family_case k_cases[] = {
    {"header inside a page is a meta element",
     [](page* p) {
         // With nesting 1 and PAGE_INFO, html_header writes a meta element into the body instead
         // of an HTTP header line (see HtmlHeader). The formatted value's quotes are escaped.
         p->nesting = 1;  // inside an information page
         p->kind = PAGE_INFO;
         html_header(p, "Refresh", "%d; url=/x?a=\"1\"", 5);
     },
     "<meta http-equiv=\"Refresh\" content=\"5; url=/x?a=&quot;1&quot;\"/>"},
    {"plain row", [](page* p) { html_tr(p); }, "<tr>"},
    {"row of a class", [](page* p) { html_tr_class(p, "list\"x"); }, "<tr class=\"list&quot;x\">"},
    {"odd rows are the alternate ones",
     [](page* p) {
         // Odd numbers take the _alt class: 1 gives generic_alt, 2 gives generic, and 3 with "dev"
         // gives dev_alt.
         html_tr_generic(p, 1);
         html_tr_generic(p, 2);
         html_tr_alt(p, "dev", 3);
     },
     "<tr class=\"generic_alt\"><tr class=\"generic\"><tr class=\"dev_alt\">"},
    {"status rows",
     [](page* p) {
         // Only the error and user-disabled states also add a bare attribute set to 1.
         for (int s : {ROW_ACTIVE, ROW_ERROR, ROW_NEW, ROW_USERDISABLED}) html_tr_status(p, s);
     },
     "<tr class=\"active\"><tr class=\"error\" error=1><tr class=\"new\">"
     "<tr class=\"userdisabled\" userdisabled=1>"},
    {"row breaks", [](page* p) { html_tr_next(p), html_tr_end(p); }, "</tr><tr></tr>"},
    {"cell with every attribute, the extra markup once and nobr",
     [](page* p) {
         // The extra markup is appended to the next cell only, as the plain second cell shows.
         // With nobr true the cell opens <nobr>, which html_cell_end closes.
         html_cell_extra(p, " colspan=\"2\"", " id=\"c\"");
         html_td(p, "x", "right", "top", true);
         html_cell_end(p);
         html_td(p, nullptr, nullptr, nullptr, false);
         html_cell_end(p);
     },
     "<td class=\"x\" align=\"right\" valign=\"top\" colspan=\"2\" id=\"c\"><nobr></nobr></td><td></td>"},
    {"cell shorthands escape their text",
     [](page* p) {
         // Each shorthand escapes its text. html_td_empty writes &nbsp; so the cell is not empty.
         html_td_text(p, "a<b");
         html_td_left(p, "l");
         html_td_right(p, "r");
         html_td_bold(p, "b&");
         html_td_nowrap(p, "n");
         html_td_empty(p);
     },
     "<td>a&lt;b</td><td align=\"left\">l</td><td align=\"right\">r</td><td><b>b&amp;</b></td>"
     "<td class=\"nowrap\">n</td><td>&nbsp;</td>"},
    {"generic element", [](page* p) { html_element(p, "center"), html_element_end(p, "center"); }, "<center></center>"},
    {"centred box from an escaped format",
     [](page* p) { html_center_box_escaped(p, "%s has %d <b>", "O'Neil", 3); },
     "<p><table align=\"center\"><tr><td align=\"center\">O&#39;Neil has 3 &lt;b&gt;</td></tr></table></p>"},
    {"centred box from a file",
     [](page* p) {
         // A missing file returns false and writes nothing, so "wrong" never appears. The second
         // call wraps the file's contents in the centred box.
         if (html_center_box_file(p, "no-such-file")) html_write(p, "wrong");
         html_center_box_file(p, "white.html");
     },
     "<p><table align=\"center\"><tr><td align=\"center\"><html><body style=\"background-color:#ffffff\"></body>"
     "</html>\n</td></tr></table></p>"},
    {"tables take the next letter",
     [](page* p) {
         // Each table takes the next id letter, tableA then tableB. A null class or attribute text
         // is left out, while cellspacing and cellpadding are always written.
         html_table_open(p, "list", "width=\"100%\"");
         html_table_open(p, nullptr, nullptr);
     },
     "<table id=\"tableA\" class=\"list\" width=\"100%\" cellspacing=\"0\" cellpadding=\"3\">"
     "<table id=\"tableB\" cellspacing=\"0\" cellpadding=\"3\">"},
    {"spacer and header rows",
     [](page* p) {
         // The spacer spans the given 3 columns with a bold centred title.
         html_table_spacer(p, 3, "Relays");
         html_table_header(p, k_header_columns, 3);
     },
     "<tr class=\"spacer\"><td colspan=\"3\" align=\"center\"><b>Relays</b></td></tr>"
     "<tr class=\"header\"><td align=\"left\">Name</td><td colspan=\"3\" align=\"right\">Size</td>"
     "<td width=\"10\">&lt;b&gt;</td></tr>"},
    {"select marks the current value",
     [](page* p) {
         // Index -1 adds no suffix to the name, and the value 2 marks the second option selected.
         html_select_int(p, "proto", -1, 2, nullptr, 0);
         html_option_int(p, 1, "One");
         html_option_int(p, 2, "Two");
         html_select_end(p);
     },
     "<select name=\"proto\" id=\"proto\"><option value=\"1\">One<option value=\"2\" selected>Two</select>"},
    {"select shows a value no option has",
     [](page* p) {
         // form_post opens a tracked form so the select gets the ck(this) change hook. Clearing
         // used drops the form's own markup from the comparison. Index 1 makes the name mode_1.
         form_post(p, "saveitems", nullptr);
         p->out->body.used = 0;
         // x"y matches no option, so html_select_end adds it as a selected "[ERROR: ...]" option,
         // escaped.
         html_select(p, "mode", 1, "x\"y", "go();", 0);
         html_option(p, "a", "A");
         html_select_end(p);
     },
     "<select name=\"mode_1\" id=\"mode_1\" onChange=\"ck(this);go();\"><option value=\"a\">A"
     "<option value=\"x&quot;y\" selected>[ERROR: x&quot;y]</select>"},
    {"text and file inputs",
     [](page* p) {
         // HTML_READONLY adds readonly and the rdonly class. Index 0 gives the suffix _0, while -1
         // gives none. A negative size of -4 becomes a width of 4em.
         html_input_text(p, "host", -1, "a\"b", 20, "Host", HTML_READONLY);
         html_input_file(p, "up", -1, 0, 0);
         html_input(p, "n", 0, "text", "1", -4, nullptr, 0, " maxlength=\"5\"");
     },
     "<input name=\"host\" id=\"host\" type=\"text\" value=\"a&quot;b\" size=\"20\" title=\"Host\" readonly "
     "class=\"rdonly\"><input name=\"up\" id=\"up\" type=\"file\">"
     "<input name=\"n_0\" id=\"n_0\" type=\"text\" value=\"1\" style=\"width:4em;\" maxlength=\"5\">"},
    {"checkboxes, tracked in a form",
     [](page* p) {
         // Inside a form, checkboxes get the ck(this) click hook. HTML_DISABLED adds disabled and
         // the unused class, and the title is built from "relay".
         form_post(p, "saveitems", nullptr);
         p->out->body.used = 0;
         html_checkbox(p, "on", -1, true, nullptr, 0);
         html_disable_checkbox(p, "off", 2, "relay", false, HTML_DISABLED);
     },
     "<input name=\"on\" id=\"on\" type=\"checkbox\" style=\"vertical-align: middle;\" value=\"1\" checked "
     "onClick=\"ck(this);\"><input name=\"off_2\" id=\"off_2\" type=\"checkbox\" style=\"vertical-align: middle;\" "
     "value=\"1\" title=\"Disable this relay\" onClick=\"ck(this);\" disabled class=\"unused\">"},
    {"password with its empty companion",
     [](page* p) { html_password(p, "pw", -1, "****", 30, 0); },
     "<input name=\"pw\" id=\"pw\" type=\"password\" autocomplete=\"off\" value=\"****\" size=\"30\">"
     "<input name=\"___pw\" id=\"___pw\" type=\"hidden\" value=\"\">"},
    {"text areas, tracked and one-row",
     [](page* p) {
         // The first text area is written inside the form and then discarded. After form_end, the
         // one-row area has no ck hooks. One row adds the exprows class, and HTML_TA_FOCUS adds
         // tafocus(this,null).
         form_post(p, "saveitems", nullptr);
         p->out->body.used = 0;
         html_textarea(p, "notes", -1, "</textarea>", 40, 5, 0);
         form_end(p, nullptr);
         p->out->body.used = 0;
         html_textarea(p, "one", -1, "", 20, 1, HTML_TA_FOCUS);
     },
     "<textarea name=\"one\" id=\"one\" cols=\"20\" rows=\"1\" class=\"exprows\" onFocus=\"tafocus(this,null);\">"
     "</textarea>"},
    {"tracked text area hooks",
     [](page* p) {
         // Inside a form, focus passes cko and key and change run ck. The content is escaped so
         // "</textarea>" cannot close the element.
         form_post(p, "saveitems", nullptr);
         p->out->body.used = 0;
         html_textarea(p, "notes", -1, "</textarea>", 40, 5, 0);
     },
     "<textarea name=\"notes\" id=\"notes\" cols=\"40\" rows=\"5\" onFocus=\"tafocus(this,cko);\" "
     "onKeyUp=\"ck(this);\" onChange=\"ck(this);\">&lt;/textarea&gt;</textarea>"},
    {"image", [](page* p) { html_img(p, "attn", ".gif"); },
     "<img src=\"/18513/attn.gif\" style=\"vertical-align: middle;\">"},
    {"delete and edit buttons ask and submit",
     [](page* p) {
         // Index 3 gives del_3, and the click asks dconfirm('relay') before submitting. The edit
         // button asks nothing, so "true" stands in both places.
         html_delete_button(p, "del", 3, "relay");
         html_edit_button(p, "ed", -1, "relay");
     },
     "<input name=\"del_3\" id=\"del_3\" type=\"button\" style=\"width: 16px; height: 16px; border: 0; "
     "background: url(/18513/wastebin.gif) no-repeat;\" title=\"Delete this relay\" border=\"0\" "
     "onClick=\"if(dconfirm('relay')&&true){return dconfirm('relay') && submitProcessForm(this);}\">"
     "<input name=\"ed\" id=\"ed\" type=\"button\" style=\"width: 16px; height: 16px; border: 0; "
     "background: url(/18513/properties.gif) no-repeat;\" title=\"Edit this relay\" border=\"0\" "
     "onClick=\"if(true&&true){return true && submitProcessForm(this);}\">"},
    {"device icon falls back to the generic one", [](page* p) { html_device_icon(p, 0x1234, 1); },
     "<img src=\"/18513/appl.gif\" style=\"vertical-align: middle;\">"},
    {"link", [](page* p) { html_link(p, "go('a\"')", "Go"); },
     "<a class=\"ulink\" href=\"javascript:go(&#39;a&quot;&#39;)\">Go</a>"},
    {"a written Save button leaves out the hidden one",
     [](page* p) {
         // Because the Save button was written, form_end adds no hidden saveitems input, unlike
         // SecondFormIsForm2WithoutTheSavingElement. It still adds _SUBMIT_ and the nonce.
         form_post(p, "saveitems", nullptr);
         p->out->body.used = 0;
         html_save_button(p);
         form_end(p, nullptr);
     },
     "<input type=\"submit\" class=\"button\" name=\"saveitems\" id=\"saveitems\" value=\"Save\" disabled>"
     "<input type=\"hidden\" name=\"_SUBMIT_\" value=\"\"><input type=\"hidden\" name=\"@@\" value=\"@@\"></form>"},
    {"a button's path is a script string inside an attribute",
     [](page* p) { html_button_link(p, "Go", "go", "x?a=%s", "\"1'"); },
     "<input name=\"go\" id=\"go\" type=\"button\" class=\"button\" value=\"Go\" "
     "onClick=\"activateContent('/cgi-bin/x?a=\\&quot;1\\&#39;');\">"},
    {"window button adds the nonce in the browser",
     [](page* p) { html_window_button(p, "Open", "/cgi-bin/x?a='1'"); },
     "<input type=\"button\" class=\"button\" value=\"Open\" onClick=\"window.open(noncify('\\/cgi-bin\\/x?a=\\&#39;1\\&#39;'));\">"},
    {"multipart and inline forms",
     [](page* p) {
         // Only the page's first form is preceded by the saving_form_data div. Forms are numbered
         // form_1, form_2 from a per-page count.
         form_multipart(p, nullptr, "cgi_up");
         form_inline(p, nullptr);
     },
     "<div id=\"saving_form_data\" style=\"display: none;\"></div><form name=\"form_1\" method=\"post\" "
     "enctype=\"multipart/form-data\" action=\"cgi_up\" charset=\"ISO-8859-1\"><form name=\"form_2\" method=\"post\" "
     "style=\"display: inline;\" charset=\"ISO-8859-1\">"},
    {"focus only a plain field name",
     [](page* p) {
         // html_focus writes a script only for a plain field name, so "x;alert(1)" writes nothing.
         form_post(p, nullptr, nullptr);
         p->out->body.used = 0;
         html_focus(p, "host");
         html_focus(p, "x;alert(1)");
     },
     "<script language=\"JavaScript\">document.forms.form_1.host.focus();</script>"},
};

TEST(HtmlFamily, EachWriterWritesItsElement) {
    for (const family_case& fc : k_cases) {
        // With socket -1 nothing is sent and the reply stays in the connection's buffers.
        auto c = std::make_unique<web_conn>();
        c->socket = -1;
        c->no_chunk = true;
        c->minor = 1;
        // The hook routes standard-output writes into the current reply, as the web console sets
        // it.
        core_hooks.web_write = web_current_write;
        page p;
        page_reset(&p, c.get(), nullptr);
        p.charset = "ISO-8859-1";
        // Once the status line is written, writers append to c->body.
        web_status_line(c.get(), 200);
        fc.write(&p);
        std::string body(c->body.data ? c->body.data : "", c->body.used);
        // The nonce is the process's own; the table names it "@@".
        for (size_t at; (at = body.find(session_nonce())) != std::string::npos;) body.replace(at, 32, "@@");
        EXPECT_EQ(body, fc.body) << fc.what;
        // Hooks are reset and buffers freed on every pass, since each case makes its own
        // connection.
        core_hooks_reset();
        web_buffer_free(&c->status_line);
        web_buffer_free(&c->header);
        web_buffer_free(&c->body);
    }
}

// Before the status line a header writer writes a header line, without any
// line end the value carried.
TEST(HtmlHeader, BeforeThePageIsAnHttpHeader) {
    auto c = std::make_unique<web_conn>();
    c->socket = -1;
    page p;
    page_reset(&p, c.get(), nullptr);
    // The CR and LF in the value are dropped, so "5;\r\nSet-Cookie: x=%d" becomes the one line
    // "Refresh: 5;Set-Cookie: x=1".
    html_header(&p, "Refresh", "5;\r\nSet-Cookie: x=%d", 1);
    EXPECT_EQ(std::string(c->header.data, c->header.used), "Refresh: 5;Set-Cookie: x=1\r\n");
    web_buffer_free(&c->header);
}

TEST(HtmlWidth, ReferencesCountOnceTheRestThreeQuarters) {
    // Traced: "abcd" is 4 × 3/4 = 3. Two references give 2. "ab&#233;cdef" is one reference plus
    // six characters, 1 + 4 = 5 after truncation. "&#;x" is not a reference, so its 4 characters
    // give 3.
    const std::pair<const char*, int> cases[] = {{"", 0}, {"abcd", 3}, {"&#8364;&#x41;", 2}, {"ab&#233;cdef", 5},
                                                 {"&#;x", 3}};
    for (const auto& [text, width] : cases) EXPECT_EQ(html_text_width(text), width) << text;
}

TEST(HtmlEscapeDup, HeapTextsOfTheUrlAndScriptEscapers) {
    // Both return heap copies released with free. The URL escaper writes lowercase hex, as in
    // "%2f".
    char* url = html_url_escape_dup("a b/c");
    char* js = html_js_string_dup("it's\n");
    ASSERT_TRUE(url && js);
    EXPECT_STREQ(url, "a%20b%2fc");
    EXPECT_STREQ(js, "it\\'s\\n");
    free(url);
    free(js);
}

// The nonce test: a request with the page nonce passes and nothing is
// written; without it the reply reloads the top frame and the log tells why,
// never showing a nonce, given or expected.
TEST(HtmlNonceTest, RefusalReloadsTheTopFrameAndLogsTheNonceMasked) {
    // Its lines go out at warning level, through the device record.
    device_record rec{};
    // The RAM log is installed as the device record so warning lines can be read back with
    // ram_log_texts.
    ramlog_init(&rec, 0);
    core_record_install(&rec);
    const std::string nonce = session_nonce();
    const struct {
        std::string query;
        std::string body;
        const char* line;  // null: passes
    } cases[] = {
        {"a=1", "", "form: no nonce"},
        {"@@=" + std::string(32, '0'), "", "form: invalid query nonce: \"****\"; expected \"****\""},
        {"", "@@=" + nonce.substr(0, 30), "form: invalid body nonce: \"****\", length 30; expected \"****\""},
        {"@@=" + nonce, "", nullptr},
        {"", "x=1&@@=" + nonce, nullptr},
    };
    for (const auto& c : cases) {
        ramlog_clear_all();
        auto con = std::make_unique<web_conn>();
        con->socket = -1;
        con->no_chunk = true;
        con->minor = 1;
        std::string query = c.query, body = c.body;
        cgi_var* vars = nullptr;
        // Query and body go into one list with separate sources, so the log can say which nonce
        // was wrong.
        cgi_parse_query(&vars, query.data(), CGI_SRC_QUERY);
        cgi_parse_query(&vars, body.data(), CGI_SRC_BODY);
        page p;
        page_reset(&p, con.get(), vars);
        // Only a matching nonce returns true. A refusal writes the reload script and exactly one
        // line with both nonces masked as "****". A short body nonce also reports its length, 30.
        EXPECT_EQ(html_nonce_test(&p, "form"), c.line == nullptr) << c.query << c.body;
        std::string out(con->body.data ? con->body.data : "", con->body.used);
        std::vector<std::string> lines = ram_log_texts();
        if (c.line) {
            EXPECT_EQ(out, "<html><!-- nonce expired --><script type=\"text/javascript\">top.location.reload();</script>"
                           "</html>");
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], c.line);
        } else {
            EXPECT_EQ(out, "");
            EXPECT_TRUE(lines.empty());
        }
        cgi_vars_free(&vars);
        web_buffer_free(&con->status_line);
        web_buffer_free(&con->header);
        web_buffer_free(&con->body);
    }
    // Uninstalling matters because rec goes out of scope at the end of this test.
    core_record_install(nullptr);
}

}  // namespace
