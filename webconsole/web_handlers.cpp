// The URL table and the handlers of embedded files, the logo and the
// portal's iframe page.
#include "webconsole/web.h"

#include "core/log.h"
#include "serverlink/statusline.h"
#include "webconsole/web_files.h"
#include "webconsole/websocket.h"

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
void template_expand(web_conn* c, const web_file* f, int depth) {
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
                if (inc) template_expand(c, inc, depth + 1);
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
        template_expand(c, f, 0);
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

int web_handle_wsifm(web_conn* c, char*, void*) {
    const web_file* f = web_file_find("fl_wsifm.html");
    if (!f) {
        web_status_line(c, 404);
        return WEB_PAGE;
    }
    char now[40];
    web_http_date(now, sizeof now, time(nullptr));
    web_file_headers(c, WEB_MIME_HTML, now);
    std::string page(reinterpret_cast<const char*>(f->data), f->size);
    const char* h = cgi_get_value("h", c->vars, CGI_SRC_QUERY);
    std::string quoted;
    size_t at = page.find("null");
    if (h && at != std::string::npos && wsifm_origin_quote(h, &quoted)) page.replace(at, 4, quoted);
    web_page_write(c, page.data(), long(page.size()));
    return WEB_PAGE;
}

// The console pages come with the page framework; until then each row says
// which page it is.
int web_handle_cgi_pages(web_conn* c, char* rest, void*) {
    web_page_write(c, "Content-Type: text/html; charset=utf-8\r\nX-Frame-Options: SAMEORIGIN\r\n"
                      "Cache-Control: no-cache, no-store, must-revalidate\r\n", -1);
    web_status_line(c, 200);
    web_printf(c, "<html><body class=\"info\"><h5>%s</h5></body></html>\n",
               strcmp(rest, "config") == 0 ? "config" : strcmp(rest, "log") == 0 ? "log" : "status");
    return WEB_PAGE;
}

int web_handle_menu(web_conn* c, char*, void*) {
    // The list points into storage it does not own: this request's temporary strings.
    char* name = cgi_temp_strdup("arg_0");
    char* value = cgi_temp_strdup("menu");
    if (name && value) cgi_add(&c->vars, name, value, CGI_SRC_PROGRAM | CGI_RAW);
    char page[] = "menu";
    return web_handle_cgi_pages(c, page, nullptr);
}

// A GET that any page can trigger (an image tag) must not start a
// connection: the portal's WebSocket session is the only way in.
int web_handle_direct(web_conn* c, char*, void*) {
    if (!cgi_get_value("cp", c->vars, CGI_SRC_QUERY)) log_debug("No direct connection param");
    web_printf(c, "Content-Type: text/plain\r\nX-Content-Type-Options: nosniff\r\n"
                  "Cache-Control: no-cache, max-age=0\r\nConnection: close\r\n");
    web_status_line(c, 200);
    web_printf(c, "A21;Direct connection requests are not accepted\n");
    return WEB_TEXT;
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
