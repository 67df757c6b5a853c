// The page framework of the console: page_start / page_end around every
// generated page (security headers, head with style sheet, script library and
// nonce, title, body, outer element) and the small element writers the pages
// use, all writing into one web reply.
//
// Every value a page writes goes through the escaper of the place it lands:
// html_text for element text and attribute values, html_js_string for a
// JavaScript string inside a script element, html_js_attr for a JavaScript
// string inside an event attribute (first escaped for the script, then for
// the attribute), html_xmp_text for log text inside an <xmp> element.
// Format strings given to the writers are markup written as is; only their
// arguments are values, and callers escape those unless a writer says it does.
//
// The page record is per request and belongs to the connection thread; it is
// reset before every request and owns nothing that outlives it.
// Not offered: the select, row, cell and icon writer families, and the JSON and
// GIF kinds' bodies (no console page uses them).
#pragma once
#include "webconsole/cgi.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct web_conn;

// Page kinds (flags & 0xF) and option bits of page_start.
enum : uint32_t {
    PAGE_BARE = 1,
    PAGE_INFO = 2,
    PAGE_TEXT = 3,
    PAGE_PLAIN = 4,
    PAGE_TOPBAR = 5,
    PAGE_FRAME = 6,
    PAGE_GIF = 7,
    PAGE_WIDE = 8,
    PAGE_JSON = 9,
    PAGE_KIND_MASK = 0xF,
    PAGE_TITLE = 0x40,
    PAGE_NO_TITLE = 0x80,
    PAGE_NO_DEVICE = 0x100,
    PAGE_HEADING = 0x200,
    PAGE_CHARSET_SHIFT = 12,
    PAGE_CHARSET_MASK = 0xF000,
    PAGE_SCROLL_END = 0x10000,
    PAGE_LOADING = 0x20000,
    PAGE_ONLOAD = 0x40000,
    PAGE_COOKIE = 0x80000,
    PAGE_CONSOLE_TITLE = 0x100000,
    PAGE_TRANSPARENT = 0x400000,
};
// Charset index 3 and above name no charset.
constexpr uint32_t PAGE_NO_CHARSET = 3u << PAGE_CHARSET_SHIFT;

// Flags of html_input_state and html_input.
enum : uint32_t {
    HTML_DISABLED = 1,
    HTML_READONLY = 2,
    HTML_NO_HOOKS = 0x10,
    HTML_TA_FOCUS = 0x20,
};

// The per-request page state.
struct page {
    web_conn* out;
    cgi_var* vars;
    uint32_t kind;            // the flags given to page_start
    int nesting;
    const char* charset;      // in the Content-Type of this page, or null
    int forms;                // forms opened so far (form_1, form_2, ...)
    int form_kind;            // 1 post form
    std::string submit_name;  // enables change tracking when set
    bool submit_written;
    char table_letter;
    std::string change_check; // JavaScript condition before submitProcessForm
    int indent;
};

// Optional arguments of page_start, used when their flag is set.
struct page_args {
    const char* title;     // PAGE_TITLE
    const char* cookie;    // PAGE_COOKIE
    const char* onload;    // PAGE_ONLOAD (a statement; written as markup)
    const char* heading;   // PAGE_HEADING (escaped)
    const char* loading;   // PAGE_LOADING (escaped)
};

void page_reset(page* p, web_conn* out, cgi_var* vars);
void page_start(page* p, uint32_t flags, const page_args* args = nullptr);
void page_end(page* p);
// "var helpsection='...'" from the request's HELP, else from help; nothing
// when neither is there.
void page_help_section(page* p, const char* help);

// --- escapers (append to out) ---------------------------------------------------
// The port library's HTML escaper (html_escape_fput): < > & " ' as
// references; numeric references "&#123;" (the internal Latin-1 text form)
// pass unchanged.
void html_text(std::string* out, const char* text);
// Backslash before \ CR LF TAB " ' and '/' (CR, LF, TAB as r, n, t); '<' and
// '>' as \x3c and \x3e, so no "</script" or "<!--" can appear.
void html_js_string(std::string* out, const char* text);
// html_js_string, then html_text: a JavaScript string inside an attribute.
void html_js_attr(std::string* out, const char* text);
// Formats into a new text, then html_js_string.
void html_js_printf(std::string* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Log text for inside an <xmp> element: numeric references are written outside
// the element (so they show as characters), and any "</xmp" (any letter case)
// is written as "&lt;" outside the element followed by the rest as text.
void html_xmp_text(std::string* out, const char* text);
// %xx for bytes up to the blank, from 0x80, and \ " ' & + % # = ? /.
void html_url_escape(std::string* out, const char* text);

// --- writers -------------------------------------------------------------------------
void html_write(page* p, const std::string& markup);
void html_escaped(page* p, const char* text);
void html_nbsp(page* p);
void html_p(page* p);
void html_table(page* p);
void html_table_end(page* p);
// "<h5>", the formatted text (markup, not escaped), "</h5>".
void html_h5(page* p, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void html_h5_escaped(page* p, const char* text);
void html_center_box(page* p, const char* markup);
void html_center_box_warn(page* p, const char* markup);
void html_center_box_open(page* p);
void html_center_box_close(page* p);
void html_indent(page* p);
void html_input(page* p, const char* name, int index, const char* type, const char* value, int size,
                const char* title, uint32_t flags);
void html_hidden(page* p, const char* name, int index, const char* value);
void html_hidden_int(page* p, const char* name, int index, long number);
// A button with a label: script (markup) runs, then the form is submitted
// when the condition and the change check hold. (A text, not an image: a
// round arrow beside "not connected" reads as a spinner.)
void html_script_button(page* p, const char* name, const char* label, const char* script);
// A button that loads path (below /cgi-bin/ unless it starts with '/') into
// the content frame.
void html_button_link(page* p, const char* label, const char* name, const char* path);
void html_alert(page* p, const char* text);
// A post form; submit_name enables change tracking; action may be null.
void form_post(page* p, const char* submit_name, const char* action);
// The nonce and submit fields, an optional hidden flag field, "</form>".
void form_end(page* p, const char* hidden_name);

// The menu frames: the "menu" handler's page.
void cgi_menu(page* p);
