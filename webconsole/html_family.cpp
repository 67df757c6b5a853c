// The rest of the element writers: rows, cells, boxes, table headers,
// selects, inputs, images, icon buttons and the further forms. They keep the
// same per-request page state as the console's own writers.
#include "webconsole/html.h"

#include "core/log.h"
#include "webconsole/log_mask.h"
#include "webconsole/web.h"
#include "webconsole/web_files.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Path prefix shared by html_img, html_image_button and html_move_icon.
constexpr char IMAGE_BASE[] = "/18513/";

// The value of a header or meta element: formatted, without line ends (a
// line end in a header would start a header of its own).
std::string header_value(const char* fmt, va_list ap) {
    char* text = nullptr;
    std::string value;
    // A formatting failure yields an empty value. Line ends are dropped rather than replaced, so
    // "a\r\nb" becomes "ab".
    if (vasprintf(&text, fmt, ap) >= 0 && text) {
        for (const char* c = text; *c; c++)
            if (*c != '\r' && *c != '\n') value += *c;
        free(text);
    }
    return value;
}

// True only while a page is open (nesting above zero) and its kind carries HTML markup. Before
// page_start, or for plain, GIF and JSON pages, html_header writes a raw header line instead.
bool html_page_open(const page* p) {
    uint32_t kind = p->kind & PAGE_KIND_MASK;
    return p->nesting > 0 && kind != PAGE_PLAIN && kind != PAGE_GIF && kind != PAGE_JSON;
}

void attr(std::string* h, const char* name, const char* value) {
    // A null value leaves the attribute out entirely. The name is written as given; only the value
    // is escaped.
    if (!value) return;
    *h += ' ';
    *h += name;
    *h += "=\"";
    html_text(h, value);
    *h += '"';
}

char* dup_of(const std::string& s) {
    // Copies the terminating NUL too; returns null when malloc fails, and the caller frees the
    // result.
    char* out = static_cast<char*>(malloc(s.size() + 1));
    if (out) memcpy(out, s.c_str(), s.size() + 1);
    return out;
}

// Goes through html_td, so any pending html_cell_extra markup lands on this cell; a null text
// gives an empty cell.
void whole_cell(page* p, const char* align, const char* cls, bool bold, const char* text) {
    html_td(p, cls, align, nullptr, false);
    if (bold) html_b(p);
    html_escaped(p, text ? text : "");
    if (bold) html_b_end(p);
    html_cell_end(p);
}

}  // namespace

void html_header(page* p, const char* name, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string value = header_value(fmt, ap);
    va_end(ap);
    std::string h;
    if (html_page_open(p)) {
        h = "<meta http-equiv=\"";
        html_text(&h, name);
        h += "\" content=\"";
        html_text(&h, value.c_str());
        h += "\"/>";
    } else {
        // Raw header form: neither name nor value is escaped, but header_value has already removed
        // line ends from the value.
        h = std::string(name) + ": " + value + "\r\n";
    }
    html_write(p, h);
}

// --- rows ------------------------------------------------------------------------------

void html_tr(page* p) { html_write(p, "<tr>"); }

void html_tr_class(page* p, const char* cls) {
    std::string h = "<tr class=\"";
    html_text(&h, cls);
    html_write(p, h + "\">");
}

void html_tr_alt(page* p, const char* cls, int row) {
    std::string h = "<tr class=\"";
    html_text(&h, cls);
    // Any odd row gets "_alt": row 3 gives "generic_alt". In C++ -1 % 2 is -1, which is nonzero,
    // so negative odd rows get it as well.
    html_write(p, h + (row % 2 ? "_alt" : "") + "\">");
}

void html_tr_generic(page* p, int row) { html_tr_alt(p, "generic", row); }

void html_tr_status(page* p, int state) {
    static const char* const k_rows[] = {
        "<tr class=\"active\">",
        "<tr class=\"error\" error=1>",
        "<tr class=\"new\">",
        "<tr class=\"userdisabled\" userdisabled=1>",
    };
    // The table follows the enum order. A state outside ROW_ACTIVE..ROW_USERDISABLED falls back to
    // the active row instead of indexing out of range.
    html_write(p, k_rows[state >= ROW_ACTIVE && state <= ROW_USERDISABLED ? state : ROW_ACTIVE]);
}

void html_tr_next(page* p) { html_write(p, "</tr><tr>"); }
void html_tr_end(page* p) { html_write(p, "</tr>"); }

// --- cells -----------------------------------------------------------------------------

void html_cell_extra(page* p, const char* attr_markup, const char* text) {
    // Stored until the next html_td, which writes both pieces and clears them.
    p->cell_attr = attr_markup ? attr_markup : "";
    p->cell_text = text ? text : "";
}

void html_td(page* p, const char* cls, const char* align, const char* valign, bool nobr) {
    std::string h = "<td";
    attr(&h, "class", cls);
    attr(&h, "align", align);
    attr(&h, "valign", valign);
    // Extra markup and text go inside the tag unescaped. Clearing them afterwards makes them apply
    // to exactly one cell.
    h += p->cell_attr + p->cell_text + ">";
    p->cell_attr.clear();
    p->cell_text.clear();
    if (nobr) {
        h += "<nobr>";
        // A page-wide count, not a per-cell one.
        p->nobr++;
    }
    html_write(p, h);
}

void html_cell_end(page* p) {
    std::string h;
    // Closes every <nobr> opened since the last cell end. Two html_td calls with nobr followed by
    // one html_cell_end write "</nobr></nobr></td>".
    for (; p->nobr > 0; p->nobr--) h += "</nobr>";
    html_write(p, h + "</td>");
}

void html_td_text(page* p, const char* text) { whole_cell(p, nullptr, nullptr, false, text); }
void html_td_left(page* p, const char* text) { whole_cell(p, "left", nullptr, false, text); }
void html_td_right(page* p, const char* text) { whole_cell(p, "right", nullptr, false, text); }
void html_td_bold(page* p, const char* text) { whole_cell(p, nullptr, nullptr, true, text); }
void html_td_nowrap(page* p, const char* text) { whole_cell(p, nullptr, "nowrap", false, text); }
void html_td_empty(page* p) { html_write(p, "<td>&nbsp;</td>"); }
void html_b(page* p) { html_write(p, "<b>"); }
void html_b_end(page* p) { html_write(p, "</b>"); }

// --- boxes -----------------------------------------------------------------------------

void html_element(page* p, const char* tag) { html_write(p, std::string("<") + tag + ">"); }
void html_element_end(page* p, const char* tag) { html_write(p, std::string("</") + tag + ">"); }

void html_center_box_escaped(page* p, const char* fmt, ...) {
    // The same opening as html_center_box_file; html_center_box_close writes the matching end.
    html_write(p, "<p><table align=\"center\"><tr><td align=\"center\">");
    va_list ap;
    va_start(ap, fmt);
    html_escaped_vprintf(p, fmt, ap);
    va_end(ap);
    html_center_box_close(p);
}

bool html_center_box_file(page* p, const char* name) {
    const web_file* f = web_file_find(name);
    if (!f) return false;
    html_write(p, "<p><table align=\"center\"><tr><td align=\"center\">");
    // The embedded file's bytes are written as they are, without escaping.
    web_page_write(p->out, f->data, long(f->size));
    html_center_box_close(p);
    return true;
}

void html_table_open(page* p, const char* cls, const char* attrs) {
    std::string h = "<table id=\"table";
    h += p->table_letter;
    h += '"';
    // Letters advance only up to 'Z'; after that, every further table on the page gets the id
    // "tableZ".
    if (p->table_letter < 'Z') p->table_letter++;
    attr(&h, "class", cls);
    // attrs is markup and is appended unescaped.
    if (attrs) h += std::string(" ") + attrs;
    html_write(p, h + " cellspacing=\"0\" cellpadding=\"3\">");
}

int html_text_width(const char* text) {
    int refs = 0, rest = 0;
    for (const char* c = text; c && *c;) {
        // A reference here is "&#", one or more hex-digit characters, then ';'. For "&#233;ab"
        // that gives refs 1 and rest 2, so 1 + 2*3/4 = 2.
        const char* end = c[0] == '&' && c[1] == '#' ? strchr(c + 2, ';') : nullptr;
        // The check end > c + 2 requires at least one character between "&#" and ';'.
        bool ref = end && end > c + 2 && strspn(c + 2, "0123456789xXabcdefABCDEF") == size_t(end - c - 2);
        if (ref) {
            refs++;
            c = end + 1;
        } else {
            rest++;
            c++;
        }
    }
    // Integer division rounds down: 5 plain characters count 15/4 = 3.
    return refs + rest * 3 / 4;
}

// --- escapers into heap texts ------------------------------------------------------

char* html_url_escape_dup(const char* text) {
    // Null is returned when dup_of's malloc fails; otherwise the caller frees the text.
    std::string out;
    html_url_escape(&out, text);
    return dup_of(out);
}

char* html_js_string_dup(const char* text) {
    std::string out;
    html_js_string(&out, text);
    return dup_of(out);
}

// --- table headers -------------------------------------------------------------------

void html_table_spacer(page* p, int cols, const char* title) {
    // cols is written as a decimal number into colspan; the title is escaped.
    std::string h = "<tr class=\"spacer\"><td colspan=\"" + std::to_string(cols) + "\" align=\"center\"><b>";
    html_text(&h, title ? title : "");
    html_write(p, h + "</b></td></tr>");
}

void html_table_header(page* p, const char* const* columns, size_t count) {
    std::string h = "<tr class=\"header\">";
    for (size_t i = 0; i < count; i++) {
        const char* c = columns[i] ? columns[i] : "";
        const char* align = nullptr;
        // Prefixes are read in the order align, tabs, then '$'. "]\t\t$width=\"10\"$Name" gives
        // align right, colspan 3, the cell markup width="10" and the text "Name".
        if (*c == '[' || *c == ']') align = *c++ == '[' ? "left" : "right";
        int span = 1;
        for (; *c == '\t'; c++) span++;
        std::string cell_attrs;
        if (*c == '$') {
            const char* end = strchr(c + 1, '$');
            // Without a closing '$', nothing is taken as markup and the whole rest, '$' included,
            // is escaped as text.
            if (end) {
                cell_attrs.assign(c + 1, size_t(end - c - 1));
                c = end + 1;
            }
        }
        h += "<td";
        if (span > 1) h += " colspan=\"" + std::to_string(span) + "\"";
        attr(&h, "align", align);
        // The text between the '$' signs is markup and goes into the tag unescaped.
        if (!cell_attrs.empty()) h += " " + cell_attrs;
        h += ">";
        html_text(&h, c);
        h += "</td>";
    }
    html_write(p, h + "</tr>");
}

// --- select --------------------------------------------------------------------------

void html_select(page* p, const char* name, int index, const char* current, const char* script, uint32_t flags) {
    std::string h;
    html_tag_name(&h, "select", name, index);
    // Change tracking (ck(this)) applies only when the form has a submit name and the field is
    // neither read-only nor hook-free. The script then runs after it inside the same attribute.
    if (!p->submit_name.empty() && !(flags & (HTML_READONLY | HTML_NO_HOOKS)))
        h += std::string(" onChange=\"ck(this);") + (script ? script : "") + "\"";
    else if (script)
        h += std::string(" onChange=\"") + script + "\"";
    // A disabled select is also passed as read-only to html_input_state.
    html_input_state(&h, flags & HTML_DISABLED ? flags | HTML_READONLY : flags);
    // With a null current value no option is ever marked, and html_select_end adds no error
    // option.
    p->select_open = current != nullptr;
    p->select_value = current ? current : "";
    p->select_marked = false;
    html_write(p, h);
}

void html_select_int(page* p, const char* name, int index, long current, const char* script, uint32_t flags) {
    html_select(p, name, index, std::to_string(current).c_str(), script, flags);
}

void html_option(page* p, const char* value, const char* label) {
    // Matching compares text, so html_select_int(..., 5, ...) matches html_option_int(p, 5, ...).
    // Only the first matching option is selected; any later duplicate is not.
    bool selected = p->select_open && !p->select_marked && p->select_value == value;
    if (selected) p->select_marked = true;
    std::string h = "<option value=\"";
    html_text(&h, value);
    h += selected ? "\" selected>" : "\">";
    html_text(&h, label ? label : "");
    html_write(p, h);
}

void html_option_int(page* p, long value, const char* label) { html_option(p, std::to_string(value).c_str(), label); }

void html_select_end(page* p) {
    std::string h;
    // Example: current "7" with options 1 to 3 appends a selected option with value 7 labelled
    // "[ERROR: 7]".
    if (p->select_open && !p->select_marked) {
        // The stored value is shown as it is, not replaced by the first option.
        h = "<option value=\"";
        html_text(&h, p->select_value.c_str());
        h += "\" selected>[ERROR: ";
        html_text(&h, p->select_value.c_str());
        h += "]";
    }
    // The select state is reset so the next select starts unmarked.
    p->select_open = false;
    p->select_value.clear();
    p->select_marked = false;
    html_write(p, h + "</select>");
}

// --- inputs --------------------------------------------------------------------------

void html_input_text(page* p, const char* name, int index, const char* value, int size, const char* title,
                     uint32_t flags) {
    html_input(p, name, index, "text", value ? value : "", size, title, flags);
}

void html_input_file(page* p, const char* name, int index, int size, uint32_t flags) {
    html_input(p, name, index, "file", nullptr, size, nullptr, flags);
}

void html_checkbox(page* p, const char* name, int index, bool checked, const char* title, uint32_t flags) {
    std::string h;
    html_tag_name(&h, "input", name, index);
    // The value is 1, so a checked box submits 1; by HTML rules an unchecked box submits nothing.
    h += " type=\"checkbox\" style=\"vertical-align: middle;\" value=\"1\"";
    if (checked) h += " checked";
    attr(&h, "title", title);
    html_change_hooks(p, &h, "checkbox", flags, nullptr);
    html_input_state(&h, flags);
    html_write(p, h);
}

void html_disable_checkbox(page* p, const char* name, int index, const char* what, bool checked, uint32_t flags) {
    std::string title = std::string("Disable this ") + (what ? what : "");
    html_checkbox(p, name, index, checked, title.c_str(), flags);
}

void html_password(page* p, const char* name, int index, const char* value, int size, uint32_t flags) {
    std::string h;
    html_tag_name(&h, "input", name, index);
    h += " type=\"password\" autocomplete=\"off\" value=\"";
    html_text(&h, value ? value : "");
    h += "\"";
    if (size > 0) h += " size=\"" + std::to_string(size) + "\"";
    html_change_hooks(p, &h, "password", flags, nullptr);
    html_input_state(&h, flags);
    html_write(p, h);
    // The companion field "___<name>" with an empty value follows the password input, using the
    // same index.
    html_hidden(p, (std::string("___") + name).c_str(), index, "");
}

void html_textarea(page* p, const char* name, int index, const char* text, int cols, int rows, uint32_t flags) {
    std::string h;
    html_tag_name(&h, "textarea", name, index);
    // Rows of 1 or fewer are written as one row with class "exprows"; cols is written in both
    // cases.
    if (rows > 1) h += " cols=\"" + std::to_string(cols) + "\" rows=\"" + std::to_string(rows) + "\"";
    else h += " cols=\"" + std::to_string(cols) + "\" rows=\"1\" class=\"exprows\"";
    html_change_hooks(p, &h, "textarea", flags, nullptr);
    html_input_state(&h, flags);
    // The content follows the tag end written by html_input_state and is escaped, so a value
    // holding "</textarea>" stays text.
    html_text(&h, text ? text : "");
    html_write(p, h + "</textarea>");
}

// --- images and icon buttons ------------------------------------------------------

void html_img(page* p, const char* image, const char* ext) {
    // Both the image name and the extension are escaped within src.
    std::string h = std::string("<img src=\"") + IMAGE_BASE;
    html_text(&h, image);
    html_text(&h, ext ? ext : "");
    html_write(p, h + "\" style=\"vertical-align: middle;\">");
}

void html_image_button(page* p, const char* name, int index, const char* image, const char* title,
                       const char* extra, const char* condition, const char* script) {
    std::string h;
    html_tag_name(&h, "input", name, index);
    h += " type=\"button\" style=\"width: 16px; height: 16px; border: 0; background: url(";
    h += IMAGE_BASE;
    html_text(&h, image);
    h += ".gif) no-repeat;\"";
    attr(&h, "title", title);
    const char* cond = condition ? condition : "true";
    // condition, script and change_check are markup placed in the handler unescaped. The click
    // proceeds only when condition and change check both hold; the handler then returns condition
    // && submitProcessForm(this).
    h += std::string(" border=\"0\" onClick=\"if(") + cond + "&&" +
         (p->change_check.empty() ? "true" : p->change_check) + "){" + (script ? script : "") + "return " + cond +
         " && submitProcessForm(this);}\"";
    if (extra) h += std::string(" ") + extra;
    html_write(p, h + ">");
}

void html_delete_button(page* p, const char* name, int index, const char* what) {
    std::string title = std::string("Delete this ") + (what ? what : "");
    // what is escaped first for the JavaScript string, then for the attribute, because
    // dconfirm('...') ends up inside onClick (the same order as html_js_attr).
    std::string cond = "dconfirm('";
    std::string js;
    html_js_string(&js, what ? what : "");
    html_text(&cond, js.c_str());
    cond += "')";
    html_image_button(p, name, index, "wastebin", title.c_str(), nullptr, cond.c_str(), nullptr);
}

void html_edit_button(page* p, const char* name, int index, const char* what) {
    std::string title = std::string("Edit this ") + (what ? what : "");
    html_image_button(p, name, index, "properties", title.c_str(), nullptr, nullptr, nullptr);
}

void html_move_icon(page* p) {
    html_write(p, std::string("<img src=\"") + IMAGE_BASE +
                      "updown.gif\" title=\"Drag to move\" style=\"vertical-align: middle; cursor: move;\" "
                      "onMouseDown=\"dragStart(event);\" onMouseMove=\"dragDo(event);\">");
}

void html_device_icon(page* p, unsigned kind, int variant) {
    char name[32];
    // Only the low 16 bits of kind are used, as four hex digits: kind 0x1A2 with variant 3 gives
    // "A01a23".
    snprintf(name, sizeof name, "A%04x%d", kind & 0xFFFF, variant);
    // The icon file is looked up among the embedded files; without "<name>.gif" the generic "appl"
    // image is used.
    html_img(p, web_file_find((std::string(name) + ".gif").c_str()) ? name : "appl", ".gif");
}

void html_link(page* p, const char* script, const char* label) {
    std::string h = "<a class=\"ulink\" href=\"javascript:";
    // The script is escaped for the attribute only; it is markup that runs as written.
    html_text(&h, script);
    h += "\">";
    html_text(&h, label ? label : "");
    html_write(p, h + "</a>");
}

// --- buttons and forms -------------------------------------------------------------

void html_save_button(page* p) {
    // Without a submit name the button is called "saveitems". It is written disabled, and
    // submit_written records that the form has its button.
    std::string name = p->submit_name.empty() ? "saveitems" : p->submit_name;
    html_write(p, "<input type=\"submit\" class=\"button\" name=\"" + name + "\" id=\"" + name +
                      "\" value=\"Save\" disabled>");
    p->submit_written = true;
}

void html_new_button(page* p, const char* what) {
    std::string h = "<input type=\"submit\" class=\"button\" name=\"___new\" id=\"___new\" value=\"New\"";
    if (what) {
        h += " title=\"New ";
        html_text(&h, what);
        h += "\"";
    }
    html_write(p, h + ">");
}

void html_window_button(page* p, const char* label, const char* url) {
    std::string h = "<input type=\"button\" class=\"button\" value=\"";
    html_text(&h, label);
    h += "\" onClick=\"window.open(noncify('";
    // The url is escaped for the JavaScript string and then for the attribute, because it sits
    // inside noncify('...') in onClick.
    html_js_attr(&h, url);
    html_write(p, h + "'));\">");
}

void html_area_open(page* p, const char* name, const char* title, bool open) {
    std::string id;
    // The escaped name plus "_area" serves both as the script's getElementById argument and as the
    // div's id.
    html_text(&id, name);
    id += "_area";
    std::string h = "<div class=\"area_title\" onClick=\"var a=document.getElementById('" + id +
                    "');a.style.display=a.style.display=='none'?'':'none';\">";
    html_text(&h, title ? title : "");
    h += "</div><div id=\"" + id + "\"" + (open ? "" : " style=\"display: none;\"") + ">";
    html_write(p, h);
}

void html_area_close(page* p) { html_write(p, "</div>"); }

void html_mandatory_note(page* p) {
    html_write(p, "<table class=\"mandatory\"><tr><td class=\"mandatory\">*</td><td>= Mandatory field</td></tr></table>");
}

void html_focus(page* p, const char* field) {
    // A member name in the script: only a plain name can be one.
    if (!field || !*field || strspn(field, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") != strlen(field))
        return;
    // The focused form is the last one opened: with forms at 2 this writes document.forms.form_2.
    html_write(p, "<script language=\"JavaScript\">document.forms.form_" + std::to_string(p->forms) + "." + field +
                      ".focus();</script>");
}

// --- nonce test -------------------------------------------------------------------------

namespace {

constexpr int NONCE_LOG_LEVEL = 4;

}  // namespace

bool html_nonce_test(page* p, const char* what) {
    const char* where = "query";
    // The body is consulted only when the query carries no "@@". A query nonce that does not match
    // fails even if the body's nonce would match.
    cgi_var* v = cgi_get("@@", p->vars, CGI_SRC_QUERY);
    if (!v) {
        where = "body";
        v = cgi_get("@@", p->vars, CGI_SRC_BODY);
    }
    const char* nonce = session_nonce();
    // Only an exact, full-length match passes.
    if (v && v->value && strcmp(v->value, nonce) == 0) return true;
    if (!v || !v->value) {
        log_at_level(NONCE_LOG_LEVEL, "%s: no nonce", what);
    } else {
        // Both nonces masked: the log is read by the server too. A length
        // that cannot be a nonce's is worth telling.
        size_t given = strlen(v->value);
        // The length is logged only when it differs: a 5-character nonce against a longer one adds
        // ", length 5". The to_string temporary lives until the log call returns.
        bool odd = given != strlen(nonce);
        log_at_level(NONCE_LOG_LEVEL, "%s: invalid %s nonce: \"%s\"%s%s; expected %s\"%s\"", what, where, LOG_MASK,
                     odd ? ", length " : "", odd ? std::to_string(given).c_str() : "", "", LOG_MASK);
    }
    // The refusal page is started here, which is why the test must run before the caller starts
    // its own page; after false the caller writes nothing more.
    page_start(p, PAGE_BARE);
    html_write(p, "<!-- nonce expired --><script type=\"text/javascript\">top.location.reload();</script>");
    page_end(p);
    return false;
}
