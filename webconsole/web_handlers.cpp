// The URL table and the handlers of embedded files, the logo and the
// portal's iframe page.
#include "webconsole/web.h"

#include "core/log.h"
#include "serverlink/statusline.h"
#include "webconsole/pages.h"
#include "webconsole/web_files.h"
#include "webconsole/websocket.h"
#include "webconsole/wss.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

int send_file(web_conn* c, const web_file* f) {
    if (!web_not_modified(c, WEB_FILE_TIME, strlen(WEB_FILE_TIME))) {
        web_file_headers(c, f->mime, nullptr);
        web_page_write(c, f->data, long(f->size));
    }
    return WEB_PAGE;
}

int web_handle_file(web_conn* c, char* rest, void*) {
    const web_file* f = web_file_find(rest);
    if (!f) {
        web_status_line(c, 404);
        return WEB_PAGE;
    }
    return send_file(c, f);
}

int web_handle_index(web_conn* c, char*, void*) { return send_file(c, web_file_find("advindex.html")); }

// Template expansion of an embedded HTML file: "@YEAR@", and lines starting
// with "@@" as directives (IF:, ELSE, END, INCLUDE:).
void web_template_expand(web_conn* c, const web_file* f, int depth) {
    std::string text(reinterpret_cast<const char*>(f->data), f->size);
    bool suppressed = false;
    size_t at = 0;
    while (at < text.size()) {
        size_t eol = text.find('\n', at);
        size_t next = eol == std::string::npos ? text.size() : eol + 1;
        std::string line = text.substr(at, next - at);
        at = next;
        if (line.compare(0, 2, "@@") == 0) {
            std::string d = line.substr(2, line.find_first_of("\r\n") - 2);
            if (log_debug_level > 5) log_debug("%s: @@%s", f->name, d.c_str());
            if (d.compare(0, 3, "IF:") == 0) suppressed = d.compare(3, 5, "WINCE") == 0;
            else if (d == "ELSE") suppressed = !suppressed;
            else if (d == "END") suppressed = false;
            else if (d.compare(0, 8, "INCLUDE:") == 0 && !suppressed && depth < 4) {
                const web_file* inc = web_file_find(d.c_str() + 8);
                if (inc) web_template_expand(c, inc, depth + 1);
            }
            continue;
        }
        if (suppressed) continue;
        for (size_t y; (y = line.find("@YEAR@")) != std::string::npos;) line.replace(y, 6, "2018");
        web_page_write(c, line.data(), long(line.size()));
    }
}

int web_handle_help(web_conn* c, char*, void*) {
    const web_file* f = web_file_find("help.html");
    if (!f) {
        web_status_line(c, 404);
        return WEB_PAGE;
    }
    if (!web_not_modified(c, WEB_FILE_TIME, strlen(WEB_FILE_TIME))) {
        web_file_headers(c, f->mime, nullptr);
        web_template_expand(c, f, 0);
    }
    return WEB_PAGE;
}

// The logo is copied under the status line's lock, so the server link may
// replace it meanwhile.
int web_handle_logo(web_conn* c, char*, void*) {
    thread_local uint32_t t_formatted_for = 0;
    thread_local char t_last_modified[40] = "";
    uint32_t value = 0;
    const char* ext = logo_get(&value);
    std::string name = ext ? ext : "";
    size_t len = 0;
    unsigned char* image = logo_image(&len);
    if (!image) {
        web_status_line(c, 404);
        return WEB_PAGE;
    }
    if (value != t_formatted_for || !t_last_modified[0]) {
        web_http_date(t_last_modified, sizeof t_last_modified, time_t(value));
        t_formatted_for = value;
    }
    if (!web_not_modified(c, t_last_modified, strlen(t_last_modified))) {
        web_file_headers(c, web_logo_mime(("." + name).c_str()), t_last_modified);
        web_page_write(c, image, long(len));
    }
    free(image);
    return WEB_PAGE;
}

// The bridge between the portal and the socket: served only for the portal
// it names, which alone may frame it and alone hears from it. Whether the
// session then talks to that portal is the WSS thread's decision.
void web_wsifm_page(web_conn* c) {
    const web_file* f = web_file_find("fl_wsifm.html");
    const char* h = cgi_get_value("h", c->vars, CGI_SRC_QUERY);
    std::string quoted;
    std::string page = f ? std::string(reinterpret_cast<const char*>(f->data), f->size) : std::string();
    size_t at = page.find("null");
    if (!f || at == std::string::npos || !h || !wsifm_origin_quote(h, &quoted)) {
        log_info("Bridge page refused: no valid portal origin");
        web_printf(c, "Content-Type: text/plain\r\nX-Content-Type-Options: nosniff\r\n");
        web_status_line(c, f ? 400 : 404);
        web_printf(c, "portal origin required\n");
        return;
    }
    page.replace(at, 4, quoted);
    // Made for this request: modified now, and never kept by the browser.
    char now[40];
    web_http_date(now, sizeof now, time(nullptr));
    web_printf(c,
               "Content-Type: %s\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n"
               "Last-Modified: %s\r\nContent-Security-Policy: frame-ancestors %s\r\n",
               web_mime_text(WEB_MIME_HTML), now, h);
    web_status_line(c, 200);
    web_page_write(c, page.data(), long(page.size()));
}

int web_handle_wsifm(web_conn* c, char*, void*) {
    web_wsifm_page(c);
    return WEB_PAGE;
}

int web_handle_cgi_pages(web_conn* c, char* rest, void*) {
    page p;
    page_reset(&p, c, c->vars);
    cgi_pages(&p, rest);
    return WEB_PAGE;
}

int web_handle_menu(web_conn* c, char*, void*) {
    // The list points into storage it does not own: this request's temporary strings.
    char* name = cgi_temp_strdup("arg_0");
    char* value = cgi_temp_strdup("menu");
    if (name && value) cgi_add(&c->vars, name, value, CGI_SRC_PROGRAM | CGI_RAW);
    page p;
    page_reset(&p, c, c->vars);
    cgi_menu(&p);
    return WEB_PAGE;
}

// Accepted only for an account the user already approved
// (wss_direct_request), never with a question, and only with the nonce: a
// GET any page could send must not move the server link.
int web_handle_direct(web_conn* c, char*, void*) {
    const char* cp = cgi_get_value("cp", c->vars, CGI_SRC_QUERY | CGI_NONCE_ANY);
    std::string answer = "A21;No direct connection param";
    bool accepted = false;
    if (cp) accepted = wss_direct_request(cp, &answer);
    else log_debug("No direct connection param");
    web_printf(c, "Content-Type: text/plain\r\nX-Content-Type-Options: nosniff\r\n"
                  "Cache-Control: no-cache, max-age=0\r\n%s", accepted ? "Connection: close\r\n" : "");
    web_status_line(c, 200);
    web_printf(c, "%s\n", answer.c_str());
    return accepted ? WEB_TEXT : WEB_PAGE;
}

}  // namespace

const web_handler web_handlers[] = {
    {"", 0, web_handle_index, nullptr},
    {"fl", 0, websocket_handshake, nullptr},
    {"direct", 0, web_handle_direct, nullptr},
    {"wsifm_", 6, web_handle_wsifm, nullptr},
    {"config", 0, web_handle_cgi_pages, nullptr},
    {"status", 0, web_handle_cgi_pages, nullptr},
    {"log", 0, web_handle_cgi_pages, nullptr},
    {"menu", 0, web_handle_menu, nullptr},
    {"help.html", 0, web_handle_help, nullptr},
    {"lib/", 4, web_handle_file, nullptr},
    {"cust_logo.", 10, web_handle_logo, nullptr},
    {"index.htm", 9, web_handle_index, nullptr},
    {"*", -1, web_handle_file, nullptr},
    {nullptr, 0, nullptr, nullptr},
};

const web_handler* web_handler_find(const char* path, const char** rest) {
    for (const web_handler* row = web_handlers; row->name; row++) {
        if (row->match < 0) {
            *rest = path;
            return row;
        }
        if (row->match == 0 && strcmp(path, row->name) == 0) {
            *rest = path;
            return row;
        }
        if (row->match > 0 && strncmp(path, row->name, size_t(row->match)) == 0) {
            *rest = path + row->match;
            return row;
        }
    }
    return nullptr;
}
