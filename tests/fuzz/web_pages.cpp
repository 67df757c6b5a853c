// Feeds request variables to the menu and console pages, and text to every
// escaper, checking that no value can leave the place it was written to.
#include "core/hooks.h"
#include "webconsole/cgi.h"
#include "webconsole/html.h"
#include "webconsole/pages.h"
#include "webconsole/web.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>

namespace {

void check_escapers(const std::string& text) {
    std::string h;
    html_text(&h, text.c_str());
    if (h.find_first_of("<>\"'") != std::string::npos) abort();
    std::string js;
    html_js_string(&js, text.c_str());
    if (js.find_first_of("<>\r\n") != std::string::npos) abort();
    for (size_t i = 0; i < js.size(); i++) {
        if (js[i] == '\\') i++;  // an escape pair
        else if (js[i] == '\'' || js[i] == '"' || js[i] == '/') abort();
    }
    std::string x;
    html_xmp_text(&x, text.c_str());
    // Every "</xmp" is the escaper's own: followed by ">&lt;<xmp>" or ">&#".
    for (size_t at = 0; (at = x.find("</")) != std::string::npos; x.erase(0, at + 2)) {
        if (strncasecmp(x.c_str() + at + 2, "xmp", 3) != 0) continue;
        if (x.compare(at, 15, "</xmp>&lt;<xmp>") != 0 && x.compare(at, 8, "</xmp>&#") != 0) abort();
    }
}

void run_pages(const char* query, unsigned which) {
    core_hooks.web_write = web_current_write;  // escaped text goes into the page, as in the program
    auto c = std::make_unique<web_conn>();
    c->socket = -1;
    c->no_chunk = true;
    std::string text(query);
    cgi_var* vars = nullptr;
    cgi_parse_query(&vars, text.data(), CGI_SRC_QUERY);
    page p;
    page_reset(&p, c.get(), vars);
    static const char* const k_pages[] = {"status", "config", "log"};
    if (which % 4 == 3) cgi_menu(&p);
    else cgi_pages(&p, k_pages[which % 4]);
    cgi_vars_free(&vars);
    cgi_temp_free_all();
    web_buffer_free(&c->status_line);
    web_buffer_free(&c->header);
    web_buffer_free(&c->body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    text = text.c_str();  // up to the first NUL, as the pages see it
    check_escapers(text);
    // Clear and debug would change the process for later inputs.
    if (text.find("debug") == std::string::npos && text.find("action") == std::string::npos) run_pages(text.c_str(), data[0]);
    return 0;
}
