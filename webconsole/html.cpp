// page_start / page_end and the element writers of the console pages.
#include "webconsole/html.h"

#include "core/conf.h"
#include "core/latin1.h"
#include "core/port.h"
#include "webconsole/web.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Indexed by the charset bits of the page flags: 0 ISO-8859-1, 1 UTF-8, 2 UTF-16; a value of 3
// gives no charset parameter.
const char* const k_charsets[] = {"ISO-8859-1", "UTF-8", "UTF-16"};

const char k_security_headers[] =
    "X-Frame-Options: SAMEORIGIN\r\nX-Content-Type-Options: nosniff\r\nX-XSS-Protection: 1; mode=block\r\n"
    "Cache-Control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n";

uint32_t kind_of(const page* p) { return p->kind & PAGE_KIND_MASK; }

// Gives e.g. "; charset=UTF-8", or an empty text when the page has no charset.
std::string charset_param(const page* p) { return p->charset ? std::string("; charset=") + p->charset : ""; }

void header_and_status(page* p, const std::string& headers) {
    html_write(p, headers);
    web_status_line(p->out, 200);
}

// Kinds without an HTML head: 0 when the kind needs the full page.
bool start_headless(page* p, uint32_t kind) {
    switch (kind) {
    case PAGE_GIF: header_and_status(p, "Content-Type: image/gif\r\n"); return true;
    case PAGE_JSON:
        header_and_status(p, "Access-Control-Allow-Origin: null\r\nAccess-Control-Allow-Methods: POST, GET, OPTIONS\r\n"
                             "Access-Control-Allow-Credentials: true\r\nAccess-Control-Allow-Headers: Authorization\r\n"
                             "Content-Type: application/json" + charset_param(p) + "\r\n");
        return true;
    case PAGE_PLAIN: header_and_status(p, "Content-Type: text/plain" + charset_param(p) + "\r\n"); return true;
    case PAGE_BARE:
        header_and_status(p, "Content-Type: text/html" + charset_param(p) + "\r\n");
        html_write(p, "<html>");
        return true;
    default: return false;
    }
}

// Model, " - " and the device's name, unless told otherwise.
std::string page_title(uint32_t flags, const page_args* a) {
    // PAGE_TITLE wins over PAGE_NO_TITLE, and PAGE_TITLE without a title gives an empty one.
    if (flags & PAGE_TITLE) return a && a->title ? a->title : "";
    if (flags & PAGE_NO_TITLE) return "";
    std::string product = (flags & PAGE_CONSOLE_TITLE) ? "Fernlock Console" : conf_get(CONF_MODEL);
    std::string device = conf_get(CONF_NAME);
    if (device.empty()) device = conf_get(CONF_DEVNAME);
    // The device name is left out when it is empty or the product already starts with it: model
    // "X200" with name "X200" gives "X200", with name "Lab" "X200 - Lab".
    if ((flags & PAGE_NO_DEVICE) || device.empty() || product.compare(0, device.size(), device) == 0) return product;
    return product + " - " + device;
}

// Body element, heading, loading block and the outer element.
void write_body(page* p, uint32_t flags, const page_args* a, const std::string& onload) {
    uint32_t kind = kind_of(p);
    std::string h;
    // Info and wide pages use the class "zez" when loading without a heading, else "info", with
    // "_transp" added for transparent pages.
    if (kind == PAGE_INFO || kind == PAGE_WIDE)
        h = std::string("<body class=\"") + ((flags & PAGE_LOADING) && !(flags & PAGE_HEADING) ? "zez" : "info") +
            ((flags & PAGE_TRANSPARENT) ? "_transp" : "") + "\"" + onload + ">";
    else if (kind == PAGE_TEXT)
        h = "<body class=\"xmp\"" + onload + ">";
    else
        h = std::string("<body ") + (kind == PAGE_TOPBAR ? "class=\"topbar\"" : "") +
            " bgcolor=\"#ffffff\" topmargin=\"0\" leftmargin=\"0\" marginheight=\"0\" marginleft=\"0\"" + onload + ">";
    if ((flags & PAGE_HEADING) && a && a->heading) {
        h += "<h5>";
        html_text(&h, a->heading);
        h += "</h5>";
    }
    if (flags & PAGE_LOADING) {
        if (a && a->loading && *a->loading) {
            h += "<div id=\"loading\" style=\"position: ";
            h += (flags & PAGE_HEADING) ? "relative" : "absolute";
            h += "; padding: 8px;\"><b>";
            html_text(&h, a->loading);
            h += ". Please wait...</b> <img src=\"/progress.gif\"></div><div id=\"_bodytext\">";
        } else {
            // Without loading text no loading block is written, so the bit is cleared from
            // p->kind; page_end then closes no extra div, and the table class below falls back to
            // "info".
            p->kind &= ~uint32_t(PAGE_LOADING);
        }
    }
    const char* cls = (p->kind & PAGE_LOADING) ? "zez_transp" : "info";
    if (kind == PAGE_INFO) h += std::string("<table class=\"") + cls + "\" align=\"center\"><tr><td>";
    if (kind == PAGE_WIDE) h += std::string("<table class=\"") + cls + "\" width=\"100%\"><tr><td>";
    if (kind == PAGE_TEXT) h += "<pre><xmp id=\"xmp_text\">";
    html_write(p, h);
}

void write_head(page* p, uint32_t flags, const page_args* a) {
    std::string h;
    if ((flags & PAGE_COOKIE) && a && a->cookie) h += std::string("Set-Cookie: ") + a->cookie + "\r\n";
    h += "Content-Type: text/html" + charset_param(p) + "\r\nX-UA-Compatible: \"IE=edge\"\r\n";
    header_and_status(p, h);
    h = "<!DOCTYPE html><html><head><link rel=\"stylesheet\" type=\"text/css\" href=\"/18513/style.css\" />"
        "<script src=\"/18513/jslib.js\" type=\"text/javascript\"></script><script type=\"text/javascript\">nonce=\"";
    h += session_nonce();
    h += "\";</script><style>pre xmp { display: inline; }</style>";
    std::string title = page_title(flags, a);
    // For UTF-8 pages the Latin-1 title is converted first; if the conversion returns null, the
    // title is used unchanged.
    if (((flags & PAGE_CHARSET_MASK) >> PAGE_CHARSET_SHIFT) == 1 && !title.empty()) {
        char* utf8 = str_latin1_to_utf8_dup(title.c_str());
        if (utf8) title = utf8;
        free(utf8);
    }
    bool script_open = false;
    // The title goes out twice, HTML-escaped in <title> and as a JavaScript string for
    // top.document.title; the script element opened here is reused by the load handler below and
    // closed once.
    if (!title.empty()) {
        h += "<title>";
        html_text(&h, title.c_str());
        h += "</title><script language=\"JavaScript\">top.document.title=decode_unicode('";
        html_js_string(&h, title.c_str());
        h += "');";
        script_open = true;
    }
    // Text pages and PAGE_SCROLL_END pages scroll to the bottom once loaded; the handler is
    // attached to the body through onload.
    bool scroll = kind_of(p) == PAGE_TEXT || (flags & PAGE_SCROLL_END);
    std::string onload;
    if (scroll || (flags & (PAGE_LOADING | PAGE_ONLOAD))) {
        if (!script_open) h += "<script language=\"JavaScript\">";
        script_open = true;
        h += "function _onLoadHandler(){";
        if (flags & PAGE_LOADING) h += "hideLoadingMsg();";
        if ((flags & PAGE_ONLOAD) && a && a->onload) h += std::string(a->onload) + ";";
        if (scroll) h += "window.scrollBy(0,10000000);";
        h += "}";
        onload = " onload=\"_onLoadHandler();\"";
    }
    h += script_open ? "</script></head>" : "</head>";
    html_write(p, h);
    write_body(p, flags, a, onload);
}

}  // namespace

namespace {

std::string vformat(const char* fmt, va_list ap) {
    va_list again;
    va_copy(again, ap);
    // Measuring consumes a va_list, so a copy is measured and ap is kept for the real write; a
    // negative or zero length yields an empty text.
    int n = vsnprintf(nullptr, 0, fmt, again);
    va_end(again);
    if (n <= 0) return "";
    std::string text(size_t(n) + 1, '\0');
    vsnprintf(text.data(), text.size(), fmt, ap);
    text.resize(size_t(n));
    return text;
}

}  // namespace

void page_reset(page* p, web_conn* out, cgi_var* vars) {
    *p = page{};
    p->out = out;
    p->vars = vars;
    p->table_letter = 'A';
}

void page_start(page* p, uint32_t flags, const page_args* a) {
    // Only the outermost page_start writes anything: start, start, end, end produces one head and
    // one closing, since page_end also acts only when nesting falls back to zero.
    if (p->nesting++ > 0) return;
    p->kind = flags;
    unsigned cs = (flags & PAGE_CHARSET_MASK) >> PAGE_CHARSET_SHIFT;
    p->charset = cs < 3 ? k_charsets[cs] : nullptr;
    html_write(p, k_security_headers);
    if (start_headless(p, kind_of(p))) return;
    write_head(p, flags, a);
}

void page_end(page* p) {
    // An unmatched page_end does nothing, and headless kinds (GIF, JSON, plain) get no closing
    // markup.
    if (p->nesting <= 0 || --p->nesting > 0) return;
    uint32_t kind = kind_of(p);
    std::string t;
    if (kind == PAGE_BARE) t = "</html>";
    if (kind == PAGE_INFO || kind == PAGE_WIDE) t = "</td></tr></table>";
    if (kind == PAGE_TEXT) t = "</xmp></pre>";
    if (kind == PAGE_INFO || kind == PAGE_TEXT || kind == PAGE_TOPBAR || kind == PAGE_FRAME || kind == PAGE_WIDE) {
        if (p->kind & PAGE_LOADING) t += "</div>";
        t += "</body></html>";
    }
    html_write(p, t);
    p->kind = 0;
}

void page_help_section(page* p, const char* fmt, ...) {
    // A HELP value from the request takes precedence over the format; either way the text is
    // written as an escaped JavaScript string.
    const char* from_request = cgi_get_value("HELP", p->vars, 0);
    if (!from_request && !fmt) return;
    std::string h = "<script language=\"JavaScript\">var helpsection='";
    if (from_request) {
        html_js_string(&h, from_request);
    } else {
        va_list ap;
        va_start(ap, fmt);
        std::string text = vformat(fmt, ap);
        va_end(ap);
        html_js_printf(&h, "%s", text.c_str());
    }
    h += "';</script>";
    html_write(p, h);
}

// --- writers ---------------------------------------------------------------------------

void html_write(page* p, const std::string& markup) {
    if (!markup.empty()) web_page_write(p->out, markup.data(), long(markup.size()));
}

void html_escaped(page* p, const char* text) {
    // html_escape_page writes to the current connection, so this page's connection is made current
    // for the call and the previous one is restored after it.
    web_conn* outer = web_current_set(p->out);
    html_escape_page(text);
    web_current_set(outer);
}

void html_nbsp(page* p) { html_write(p, "&nbsp;"); }
void html_p(page* p) { html_write(p, "<p>"); }
void html_table(page* p) { html_write(p, "<table>"); }
void html_table_end(page* p) { html_write(p, "</table>"); }


void html_h5(page* p, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat(fmt, ap);
    va_end(ap);
    html_write(p, "<h5>" + text + "</h5>");
}

void html_js_printf(std::string* out, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat(fmt, ap);
    va_end(ap);
    html_js_string(out, text.c_str());
}

void html_escaped_vprintf(page* p, const char* fmt, va_list ap) {
    web_conn* outer = web_current_set(p->out);
    html_escape_vprintf(stdout, fmt, ap);
    web_current_set(outer);
}

void html_h5_escaped(page* p, const char* fmt, ...) {
    html_write(p, "<h5>");
    va_list ap;
    va_start(ap, fmt);
    html_escaped_vprintf(p, fmt, ap);
    va_end(ap);
    html_write(p, "</h5>");
}

void html_center_box_open(page* p) {
    html_write(p, "<p><table align=\"center\"><tr><td align=\"center\">");
    // The indent is set to two, so the box starts with two non-breaking spaces and later
    // html_indent calls repeat them.
    p->indent = 2;
    html_indent(p);
}

void html_center_box_close(page* p) { html_write(p, "</td></tr></table></p>"); }

void html_center_box(page* p, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat(fmt, ap);
    va_end(ap);
    html_write(p, "<p><table align=\"center\"><tr><td align=\"center\">" + text + "</td></tr></table></p>");
}

void html_center_box_warn(page* p, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat(fmt, ap);
    va_end(ap);
    // The formatted text is passed as an argument to "%s", so any '%' in it is not read as a
    // format again.
    html_center_box(p, "<span style=\"background-color: yellow\">%s</span>", text.c_str());
}

void html_indent(page* p) {
    std::string h;
    for (int i = 0; i < p->indent; i++) h += "&nbsp;";
    html_write(p, h);
}

void html_tag_name(std::string* h, const char* tag, const char* name, int index) {
    *h += "<";
    *h += tag;
    // Without a name the tag is left open with no name or id; with name "port" and index 3 both
    // attributes become "port_3".
    if (!name) return;
    std::string n;
    html_text(&n, name);
    if (index >= 0) {
        n += '_';
        n += std::to_string(index);
    }
    *h += " name=\"" + n + "\" id=\"" + n + "\"";
}

void html_input_state(std::string* h, uint32_t flags) {
    // Disabled together with read-only shows as disabled in the read-only style; every path closes
    // the tag with '>'.
    if ((flags & (HTML_DISABLED | HTML_READONLY)) == (HTML_DISABLED | HTML_READONLY))
        *h += " disabled class=\"rdonly\"";
    else if (flags & HTML_DISABLED)
        *h += " disabled class=\"unused\"";
    else if (flags & HTML_READONLY)
        *h += " readonly class=\"rdonly\"";
    *h += ">";
}

void html_change_hooks(const page* p, std::string* h, const char* type, uint32_t flags, const char* extra) {
    bool area = strcmp(type, "textarea") == 0;
    // Change tracking needs a submit name from form_open; read-only and HTML_NO_HOOKS fields get
    // none, but a textarea may still register its focus without a tracking object.
    if (p->submit_name.empty() || (flags & (HTML_READONLY | HTML_NO_HOOKS))) {
        if (area && (flags & HTML_TA_FOCUS)) *h += " onFocus=\"tafocus(this,null);\"";
        return;
    }
    if (strcmp(type, "checkbox") == 0) {
        *h += " onClick=\"ck(this);\"";
        return;
    }
    if (area) *h += " onFocus=\"tafocus(this,cko);\"";
    *h += " onKeyUp=\"ck(this);\" onChange=\"ck(this);";
    if (extra) *h += extra;
    *h += "\"";
}

void html_input(page* p, const char* name, int index, const char* type, const char* value, int size,
                const char* title, uint32_t flags, const char* extra) {
    std::string h;
    html_tag_name(&h, "input", name, index);
    h += " type=\"";
    html_text(&h, type);
    h += "\"";
    if (value) {
        h += " value=\"";
        html_text(&h, value);
        h += "\"";
    }
    if (size > 0) h += " size=\"" + std::to_string(size) + "\"";
    // A positive size sets the size attribute; a negative one sets a width in em, e.g. -20 gives
    // "width:20em;".
    if (size < 0) h += " style=\"width:" + std::to_string(-size) + "em;\"";
    if (title) {
        h += " title=\"";
        html_text(&h, title);
        h += "\"";
    }
    if (extra) h += extra;
    html_change_hooks(p, &h, type, flags, nullptr);
    html_input_state(&h, flags);
    html_write(p, h);
}

void html_hidden(page* p, const char* name, int index, const char* value) {
    // HTML_NO_HOOKS keeps hidden fields out of the form's change tracking.
    html_input(p, name, index, "hidden", value, 0, nullptr, HTML_NO_HOOKS);
}

void html_hidden_int(page* p, const char* name, int index, long number) {
    html_hidden(p, name, index, std::to_string(number).c_str());
}

void html_button_link(page* p, const char* label, const char* name, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string path = vformat(fmt, ap);
    va_end(ap);
    std::string h;
    html_tag_name(&h, "input", name, -1);
    h += " type=\"button\" class=\"button\" value=\"";
    html_text(&h, label);
    h += "\" onClick=\"";
    // Inside a tracked form, navigation goes ahead without asking while the submit control is
    // disabled, and otherwise only after the user confirms.
    if (!p->submit_name.empty())
        h += "if (this.form." + p->submit_name + ".disabled||confirm('Discard unsaved changes?'))";
    h += "activateContent('";
    // Relative paths are placed under /cgi-bin/, e.g. "status?id=1" gives "/cgi-bin/status?id=1";
    // an empty path also gets the prefix. The path is escaped as a JavaScript string, then as an
    // attribute.
    if (path[0] != '/') h += "/cgi-bin/";
    std::string js;
    html_js_printf(&js, "%s", path.c_str());
    html_text(&h, js.c_str());
    h += "');\">";
    html_write(p, h);
    html_indent(p);
}

void html_alert(page* p, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat(fmt, ap);
    va_end(ap);
    std::string h = "<script language=\"JavaScript\">alert('";
    html_js_printf(&h, "%s", text.c_str());
    html_write(p, h + "');</script>");
}

void form_open(page* p, const char* submit_name, const char* change_check) {
    std::string h;
    // The hidden saving element is written only before the page's first form; the counter names
    // the forms form_1, form_2 and so on.
    if (p->forms == 0) h += "<div id=\"saving_form_data\" style=\"display: none;\"></div>";
    p->forms++;
    h += "<form name=\"form_" + std::to_string(p->forms) + "\" method=\"post\"";
    // "new" is written as "___new", which cgi_add_var strips back to "new" when the form is
    // posted.
    p->submit_name = submit_name ? (strcmp(submit_name, "new") == 0 ? "___new" : submit_name) : "";
    p->submit_written = false;
    p->change_check = change_check ? change_check : "true";
    // Enter clicks the submit control unless it is disabled or the key is pressed in a text area.
    if (!p->submit_name.empty())
        h += " onKeydown=\"if(event && event.keyCode == 13 && !this." + p->submit_name + ".disabled && !in_text_area)this." +
             p->submit_name + ".click();\"";
    html_write(p, h);
}

namespace {

// The rest of a form's opening tag, and the change tracking when it has a
// submit name.
void form_tag_end(page* p, int kind, const char* action, const char* more) {
    p->form_kind = kind;
    std::string h = more ? more : "";
    if (action) {
        h += " action=\"";
        html_text(&h, action);
        h += "\"";
    }
    if (p->charset) h += std::string(" charset=\"") + p->charset + "\"";
    h += ">";
    // The ckobj script is needed by the ck() calls that html_change_hooks writes into this form's
    // fields.
    if (!p->submit_name.empty())
        h += "<script>var cko=new ckobj('" + p->submit_name + "');function ck(f){ckform(f,cko);}</script>";
    html_write(p, h);
}

}  // namespace

void form_post(page* p, const char* submit_name, const char* action) {
    form_open(p, submit_name, nullptr);
    form_tag_end(p, FORM_POST, action, nullptr);
}

void form_multipart(page* p, const char* submit_name, const char* action) {
    form_open(p, submit_name, nullptr);
    form_tag_end(p, FORM_MULTIPART, action, " enctype=\"multipart/form-data\"");
}

void form_inline(page* p, const char* action) {
    form_open(p, nullptr, nullptr);
    form_tag_end(p, FORM_INLINE, action, " style=\"display: inline;\"");
}

void form_end(page* p, const char* hidden_name) {
    // The "@@" field carries the process nonce, so lookups of this form's posted fields that ask
    // for CGI_NONCE_BODY succeed; cgi_add_var drops an empty "_SUBMIT_" because it has no '='.
    std::string h = "<input type=\"hidden\" name=\"_SUBMIT_\" value=\"\">"
                    "<input type=\"hidden\" name=\"@@\" value=\"";
    h += session_nonce();
    h += "\">";
    if (hidden_name) h += std::string("<input type=\"hidden\" name=\"") + hidden_name + "\" value=\"1\">";
    // When no submit control was written, a disabled placeholder with the submit name is added so
    // that scripts referring to this.form.<name> still find it.
    if (!p->submit_name.empty() && !p->submit_written)
        h += "<input type=\"hidden\" name=\"" + p->submit_name + "\" id=\"" + p->submit_name + "\" disabled>";
    html_write(p, h + "</form>");
    p->submit_name.clear();
    p->submit_written = false;
    p->form_kind = 0;
}
