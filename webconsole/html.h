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
// Not offered: the JSON and GIF kinds' bodies (no console page uses them).
#pragma once
#include "webconsole/cgi.h"

#include <cstdarg>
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
    int form_kind;            // FORM_POST, FORM_MULTIPART, FORM_INLINE
    std::string submit_name;  // enables change tracking when set
    bool submit_written;
    char table_letter;
    std::string change_check; // JavaScript condition before submitProcessForm
    int indent;
    std::string cell_attr;    // markup added to the next cell's tag, then dropped
    std::string cell_text;
    int nobr;                 // <nobr> opened by cells, closed by html_cell_end
    bool select_open;
    std::string select_value; // the value to mark selected in the open select
    bool select_marked;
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
// "var helpsection='...'" from the request's HELP, else from the formatted
// text (fmt null: none); nothing when neither is there.
void page_help_section(page* p, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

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
// The formatted text, HTML-escaped, into the page.
void html_escaped_vprintf(page* p, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
// "<tag" and, with a name, its name and id ("name_index" for index 0 and up;
// the name escaped).
void html_tag_name(std::string* h, const char* tag, const char* name, int index);
// The end of an input's tag by its flags: disabled, read-only, ">".
void html_input_state(std::string* h, uint32_t flags);
// The change tracking of a field of type (checkbox, textarea, any other),
// with extra (markup) run after it on change.
void html_change_hooks(const page* p, std::string* h, const char* type, uint32_t flags, const char* extra);
void html_nbsp(page* p);
void html_p(page* p);
void html_table(page* p);
void html_table_end(page* p);
// "<h5>", the formatted text (markup, not escaped), "</h5>".
void html_h5(page* p, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The same with the formatted text HTML-escaped.
void html_h5_escaped(page* p, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// A centred box around the formatted text (markup).
void html_center_box(page* p, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void html_center_box_warn(page* p, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void html_center_box_open(page* p);
void html_center_box_close(page* p);
void html_indent(page* p);
// extra: markup added to the tag after the title.
void html_input(page* p, const char* name, int index, const char* type, const char* value, int size,
                const char* title, uint32_t flags, const char* extra = nullptr);
void html_hidden(page* p, const char* name, int index, const char* value);
void html_hidden_int(page* p, const char* name, int index, long number);
// A button that loads the formatted path (below /cgi-bin/ unless it starts
// with '/') into the content frame.
void html_button_link(page* p, const char* label, const char* name, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void html_alert(page* p, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Form kinds (page::form_kind).
enum : int { FORM_POST = 1, FORM_MULTIPART = 2, FORM_INLINE = 3 };
// The opening of the next form ("form_1", "form_2", ...) up to its tag's
// end; submit_name (may be null) enables change tracking, change_check
// (null: "true") guards its submissions. form_post and the other kinds end the tag.
void form_open(page* p, const char* submit_name, const char* change_check);
// A post form; submit_name enables change tracking; action may be null.
void form_post(page* p, const char* submit_name, const char* action);
// The nonce and submit fields, an optional hidden flag field, "</form>".
void form_end(page* p, const char* hidden_name);

// --- the rest of the family: rows, cells, boxes, tables, selects, inputs,
// images, buttons and forms beyond the console's own --------------------------
// Before the page's status line an HTTP header "name: value"; inside an HTML
// page a meta element naming it (value escaped).
void html_header(page* p, const char* name, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Rows. html_tr_alt: class, with "_alt" on odd rows; html_tr_generic is it
// with "generic".
void html_tr(page* p);
void html_tr_class(page* p, const char* cls);
void html_tr_alt(page* p, const char* cls, int row);
void html_tr_generic(page* p, int row);
enum : int { ROW_ACTIVE, ROW_ERROR, ROW_NEW, ROW_USERDISABLED };
// A status row: class "active", "error", "new" or "userdisabled" (the last
// two marked for the page script by " error=1" / " userdisabled=1").
void html_tr_status(page* p, int state);
void html_tr_next(page* p);
void html_tr_end(page* p);

// Cells. Markup (attr) and text for the next cell's tag, used once.
void html_cell_extra(page* p, const char* attr, const char* text);
// "<td" with the given class, align ("left", "right") and valign ("top",
// "bottom"), any of them null, the extra markup, ">" and with nobr "<nobr>".
void html_td(page* p, const char* cls, const char* align, const char* valign, bool nobr);
// "</nobr>" for each the cells opened, "</td>".
void html_cell_end(page* p);
// Whole cells around escaped text.
void html_td_text(page* p, const char* text);
void html_td_left(page* p, const char* text);
void html_td_right(page* p, const char* text);
void html_td_bold(page* p, const char* text);
void html_td_nowrap(page* p, const char* text);
void html_td_empty(page* p);
void html_b(page* p);
void html_b_end(page* p);

// Boxes.
void html_element(page* p, const char* tag);
void html_element_end(page* p, const char* tag);
void html_center_box_escaped(page* p, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// A centred box holding an embedded file; false (nothing written) when
// there is no such file.
bool html_center_box_file(page* p, const char* name);
// "<table id="tableA"" (the next letter each time), class and attrs when
// given, " cellspacing="0" cellpadding="3">".
void html_table_open(page* p, const char* cls, const char* attrs);
// The width a text takes on screen, in characters: a numeric reference
// counts one, the rest three quarters of its length.
int html_text_width(const char* text);

// Escapers into new heap texts (free()); null when memory is short.
char* html_url_escape_dup(const char* text);
char* html_js_string_dup(const char* text);

// Table headers. A spacer row across cols columns with a bold title; a
// "header" row from column texts: a leading '[' aligns left, ']' right, each
// leading TAB widens the column by one more, and text between two '$' is
// markup for the cell's tag.
void html_table_spacer(page* p, int cols, const char* title);
void html_table_header(page* p, const char* const* columns, size_t count);

// A select whose options mark current (text or number) as selected; a
// current value that no option has is shown as "[ERROR: value]". script
// (markup, may be null) runs on change after the change tracking.
void html_select(page* p, const char* name, int index, const char* current, const char* script, uint32_t flags);
void html_select_int(page* p, const char* name, int index, long current, const char* script, uint32_t flags);
void html_option(page* p, const char* value, const char* label);
void html_option_int(page* p, long value, const char* label);
void html_select_end(page* p);

// Inputs (value and title escaped).
void html_input_text(page* p, const char* name, int index, const char* value, int size, const char* title,
                     uint32_t flags);
void html_input_file(page* p, const char* name, int index, int size, uint32_t flags);
void html_checkbox(page* p, const char* name, int index, bool checked, const char* title, uint32_t flags);
// A checkbox titled "Disable this <what>".
void html_disable_checkbox(page* p, const char* name, int index, const char* what, bool checked, uint32_t flags);
// A password input and its empty companion "___<name>".
void html_password(page* p, const char* name, int index, const char* value, int size, uint32_t flags);
// rows 1 or fewer: the one-row area that grows as it is typed into.
void html_textarea(page* p, const char* name, int index, const char* text, int cols, int rows, uint32_t flags);

// Images and icon buttons (images below /18513/).
void html_img(page* p, const char* image, const char* ext);
// A 16 x 16 image button: script (markup) runs, then the form is submitted
// when the condition (null: "true") and the change check hold.
void html_image_button(page* p, const char* name, int index, const char* image, const char* title,
                       const char* extra, const char* condition, const char* script);
void html_delete_button(page* p, const char* name, int index, const char* what);
void html_edit_button(page* p, const char* name, int index, const char* what);
void html_move_icon(page* p);
// The icon of a device kind ("A%04x%d" of kind and variant), "appl" when
// the kind has no icon of its own.
void html_device_icon(page* p, unsigned kind, int variant);
// "<a class="ulink" href="javascript:<script>">" label "</a>".
void html_link(page* p, const char* script, const char* label);

// Buttons and forms.
void html_save_button(page* p);  // the form's submit button "saveitems"
void html_new_button(page* p, const char* what);  // "___new"
// A button that opens url (with the nonce added) in a new window.
void html_window_button(page* p, const char* label, const char* url);
// A collapsible area "<name>_area", shown or hidden by its title line.
void html_area_open(page* p, const char* name, const char* title, bool open);
void html_area_close(page* p);
void html_mandatory_note(page* p);  // "= Mandatory field"
void form_multipart(page* p, const char* submit_name, const char* action);
void form_inline(page* p, const char* action);  // a form inside a line of text
void html_focus(page* p, const char* field);  // a field of the open form

// The nonce test, for a page to call before it starts: true when the request
// carries the page nonce in "@@" (query or body). Otherwise the reply is a
// bare page that reloads the top frame ("<!-- nonce expired -->"), so the
// console is loaded afresh with the current nonce, and the log says why:
// "<what>: no nonce", or "<what>: invalid <query|body> nonce: ..." with the
// given and the expected nonce masked. The console's own pages rely on the
// CGI runtime's refusals of nonce-less variables instead.
bool html_nonce_test(page* p, const char* what);

// The menu frames: the "menu" handler's page.
void cgi_menu(page* p);
