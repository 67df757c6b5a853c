// The console's menu frames: top bar, sub bars, information pages, the
// product page and the logo frame, all from one menu table.
#include "webconsole/html.h"

#include "core/conf.h"
#include "serverlink/statusline.h"
#include "webconsole/web.h"

#include <cstring>
#include <string>

namespace {

// Sub-entry subjects: 0 and above a settings subject; the others say what the
// link is.
enum : int {
    // Values below 0 choose how sub_link builds the URL. Values of 0 and above become a cgi_config
    // link for that subject.
    MENU_CGI = -1,    // "/cgi-bin/cgi_<link>"
    MENU_TEXT = -2,   // description only
    MENU_PLAIN = -3,  // the link unchanged
};
// Bits not named here are carried in the tables but not tested in this file.
enum : uint32_t {
    MENU_SEP_AFTER = 0x2,
    MENU_SEP_BEFORE = 0x1,
    // Only with this bit does sub_link split the link at '~' into a help id and a title.
    MENU_HELP_TITLE = 0x4,       // link "help~title"
    MENU_CONFIRM = 0x100000,
    MENU_SETUP = 0x40000000,
    MENU_TOPBAR = 0x80000000,
};

struct menu_sub {
    const char* label;
    uint32_t flags;
    int subject;
    const char* link;
    const char* description;  // markup; a leading '_' drops the rule above it
};

struct menu_entry {
    const char* label;
    uint32_t flags;
    const menu_sub* subs;
    size_t count;
};

const menu_sub k_keystead[] = {
    {"General", 0xD, 1, "keystead.general&ksparms=1~Keystead Settings", "Keystead Connection related parameters."},
    {"Status", 0, MENU_CGI, "status?status=KS", "View status for Device Relays, Server Relays, and Web Proxy Relay."},
};
const menu_sub k_status[] = {
    {"System", 0, MENU_CGI, "status?status=System",
     "View information about the appliance, including current firmware version and time."},
    {"Keystead", 0, MENU_CGI, "status?status=KS", "View Keystead status."},
};
const menu_sub k_log[] = {
    {nullptr, 0, MENU_TEXT, nullptr,
     "_This appliance has a system log file which is kept in RAM and which can only contain 500 KB.<br>"
     "If the log exceeds this limit, it is truncated by removing the oldest messages in the log.<br>"
     "The log is cleared on each reboot."},
    {"Setup", MENU_HELP_TITLE, 0, "log.setup~Log Setup", "Settings for turning debug information on or off."},
    {"View", 0, MENU_CGI, "log?log=sys",
     "View the system log; the newest messages are at the bottom. Press View again to refresh it."},
    {"Clear", MENU_CONFIRM, MENU_CGI, "log?action=Clear&HELP=log.clear", "Force-clear the log file."},
    {"Debug", 0, MENU_CGI, "log?log=debug", nullptr},
};
// The same question is asked by both the button form and the link form of a confirming entry.
const char k_clear_confirm[] = "This will clear the log!\nContinue anyway?";

// An entry with no sub-entries (count 0) is drawn in the top bar as the help link.
const menu_entry k_menu[] = {
    {"Keystead", 0, k_keystead, std::size(k_keystead)},
    {"Status", 0x80000, k_status, std::size(k_status)},
    {"Log", 0x80000, k_log, std::size(k_log)},
    {"HELP", 0x80001, nullptr, 0},
};

const menu_entry* menu_find(const char* label) {
    for (const menu_entry& e : k_menu)
        if (label && strcmp(e.label, label) == 0) return &e;
    return nullptr;
}

std::string blanks_as_url(const char* text) {
    std::string out;
    // Only blanks are escaped, as "%20"; every other character passes through.
    for (const char* c = text; *c; c++) out += *c == ' ' ? std::string("%20") : std::string(1, *c);
    return out;
}

// The URL a sub-entry opens.
std::string sub_link(const menu_sub& s) {
    // For example, "status?status=KS" becomes "/cgi-bin/cgi_status?status=KS".
    if (s.subject == MENU_CGI) return std::string("/cgi-bin/cgi_") + s.link;
    if (s.subject < 0) return s.link ? s.link : "";
    // The title defaults to the label when there is no '~' or no help flag.
    std::string help, title = s.label;
    if ((s.flags & MENU_HELP_TITLE) && s.link) {
        const char* tilde = strchr(s.link, '~');
        help = tilde ? std::string(s.link, size_t(tilde - s.link)) : s.link;
        if (tilde) title = tilde + 1;
    }
    // Log Setup gives "/cgi-bin/cgi_config?subject=0&title=Log%20Setup&HELP=log.setup". An '&'
    // inside the help part stays, so it starts a further query field.
    std::string url = "/cgi-bin/cgi_config?subject=" + std::to_string(s.subject) + "&title=" + blanks_as_url(title.c_str());
    if (!help.empty()) url += "&HELP=" + help;
    return url;
}

// A JavaScript string inside a "javascript:" URL, which the browser
// percent-decodes before it runs: '%' must survive that.
void js_href(std::string* out, const char* text) {
    std::string h;
    html_js_attr(&h, text);
    // After JavaScript escaping, each '%' becomes "%25". A "%20" from blanks_as_url then reaches
    // the script still as "%20" once the browser has decoded the URL.
    for (char ch : h) *out += ch == '%' ? std::string("%25") : std::string(1, ch);
}

std::string separator(uint32_t flags, uint32_t previous) {
    // A bullet is drawn when this entry asks for one before it, or the previous entry asked for
    // one after. HELP's low bit puts a bullet before it in the top bar.
    return (flags & MENU_SEP_BEFORE) || (previous & MENU_SEP_AFTER) ? "&nbsp;&nbsp;&bull;&nbsp;&nbsp;" : "&nbsp;";
}

// An entry's link or button.
std::string entry_link(const menu_sub& s, bool button) {
    std::string h;
    // An entry that asks first changes state: the page's script adds the nonce.
    bool changes = s.flags & MENU_CONFIRM;
    if (button && changes) {
        // One onClick that asks, then goes: a browser keeps only the first
        // of two on one element, which left the question out.
        h = "<button type=\"button\" class=\"wizard\" onClick=\"if (confirm('";
        html_js_attr(&h, k_clear_confirm);
        h += "')) activateContent(noncify('";
        html_js_attr(&h, sub_link(s).c_str());
        h += "'))\">";
        html_text(&h, s.label);
        return h + "</button>";
    }
    // A button's onClick is script, not a URL, so it needs only JavaScript escaping. A link's href
    // is a javascript: URL and so goes through js_href.
    if (button) h = "<button type=\"button\" class=\"wizard\" onClick=";
    else h = std::string("<a class=\"") + ((s.flags & MENU_SETUP) ? "setup" : (s.flags & MENU_TOPBAR) ? "topbar" : "subbar") +
             "\" href=";
    h += changes ? "\"javascript:activateContent(noncify('" : "\"javascript:activateContent('";
    if (button) html_js_attr(&h, sub_link(s).c_str());
    else js_href(&h, sub_link(s).c_str());
    h += changes ? "'))\"" : "')\"";
    // For links, onClick runs before the href, and a false return from confirm stops the
    // navigation.
    if (s.flags & MENU_CONFIRM) {
        h += " onClick=\"return confirm('";
        html_js_attr(&h, k_clear_confirm);
        h += "')\"";
    }
    h += ">";
    html_text(&h, s.label);
    return h + (button ? "</button>" : "</a>");
}

void menu_topbar(page* p, const char* script) {
    page_start(p, PAGE_TOPBAR | PAGE_NO_TITLE);
    std::string h = "<script language=\"JavaScript\">var helpsection = '';</script>"
                    "<table class=\"topbar\" cellpadding=\"0\" cellspacing=\"0\" width=\"100%\" height=\"20\" border=\"0\" "
                    "align=\"center\"><tr><td class=\"nowrap\"><nobr><center>";
    uint32_t previous = 0;
    for (const menu_entry& e : k_menu) {
        h += separator(e.flags, previous);
        previous = e.flags;
        // Entries with no sub-entries open the help window instead of a sub menu.
        bool help = e.count == 0;
        h += std::string("<a class=\"") + (help ? "help" : "topbar") + "\" href=\"javascript:";
        if (help) {
            h += "helpWindow('18513',helpsection)";
        } else {
            h += "activateSubMenu('";
            js_href(&h, script);
            h += "','";
            js_href(&h, blanks_as_url(e.label).c_str());
            h += "')";
        }
        h += "\">&nbsp;";
        html_text(&h, e.label);
        h += "&nbsp;</a>";
    }
    html_write(p, h + "</center></nobr></td></tr></table>");
    page_end(p);
}

void menu_subbar(page* p, const char* script, const char* name) {
    page_start(p, PAGE_FRAME | PAGE_NO_TITLE);
    const menu_entry* e = menu_find(name);
    std::string h;
    // "About" has no menu entry and gets a fixed help link.
    if (name && strcmp(name, "About") == 0) {
        h = "<a class=\"subbar\" href=\"javascript:helpWindow('18513','#about');\">&nbsp;About&nbsp;</a>";
    } else if (!e) {
        h = "Unknown menu";
    } else {
        h = "<a class=\"subbar\" href=\"javascript:activateContent('/cgi-bin/";
        js_href(&h, script);
        h += "?info=";
        js_href(&h, e->label);
        h += "')\">";
        html_text(&h, e->label);
        h += " Info</a>";
        uint32_t previous = 0;
        for (size_t i = 0; i < e->count; i++) {
            const menu_sub& s = e->subs[i];
            // Text-only entries without a label, such as the log note, are skipped in the sub bar.
            if (!s.label) continue;
            h += separator(s.flags, previous) + entry_link(s, false);
            previous = s.flags;
        }
    }
    html_write(p, h);
    page_end(p);
}

void menu_info_page(page* p, const char* name) {
    const menu_entry* e = menu_find(name);
    if (!e) {
        page_start(p, PAGE_PLAIN);
        html_write(p, "unknown");
        page_end(p);
        return;
    }
    page_args a = {};
    a.heading = e->label;
    page_start(p, PAGE_INFO | PAGE_HEADING, &a);
    std::string h;
    for (size_t i = 0; i < e->count; i++) {
        const menu_sub& s = e->subs[i];
        // Entries without a description, such as Debug, are left off the info page.
        if (!s.description) continue;
        const char* d = s.description;
        // A leading '_' suppresses the rule. Descriptions are markup and are written unescaped.
        if (*d == '_') d++;
        else h += "<hr>";
        // Labelled entries are buttons here, so the confirming entry uses the single-onClick form.
        if (s.label) h += entry_link(s, true) + ":\n";
        h += d;
    }
    html_write(p, h);
    page_end(p);
}

void menu_product_info(page* p) {
    page_args a = {};
    // Once the page loads, the sub bar is switched to the About link.
    a.onload = "replaceSubMenu('cgi_menu','About')";
    a.heading = "Product Information";
    page_start(p, PAGE_INFO | PAGE_ONLOAD | PAGE_HEADING, &a);
    std::string h = "<h3 align=\"center\">";
    html_text(&h, conf_get(CONF_MODEL));
    html_write(p, h + "</h3>");
    page_end(p);
}

void menu_logo_frame(page* p, const char* which) {
    // The headers are written directly, without page_start.
    html_write(p, "Content-Type: text/html\r\nX-Frame-Options: SAMEORIGIN\r\nX-Content-Type-Options: nosniff\r\n");
    web_status_line(p->out, 200);
    std::string h = "<html><head><script src=\"/18513/jslib.js\" type=\"text/javascript\"></script>"
                    "<script type=\"text/javascript\">nonce=\"";
    // The session nonce goes into the script variable nonce, which noncify uses to add the nonce
    // to state-changing links.
    h += session_nonce();
    h += "\";</script><link rel=\"stylesheet\" type=\"text/css\" href=\"/18513/style.css\" /></head>";
    // The first letter of the logo value picks the frame: 'W' is a blank body, 'b' or 'w' the
    // corner strip, and anything else the banner.
    if (which[0] == 'W') {
        h += "<body bgcolor=\"#ffffff\">";
    } else if (which[0] == 'b' || which[0] == 'w') {
        h += "<body bgcolor=\"#ffffff\" topmargin=\"0\" leftmargin=\"0\" marginheight=\"0\" marginwidth=\"0\">"
             "<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%\" height=\"52\"><tr>"
             "<td width=\"8\"><img src=\"/18513/topleft.png\"></td>"
             "<td style=\"background: url(/18513/topfill.png) repeat-x;\">&nbsp;</td></tr></table>";
    } else {
        h += "<body class=\"topbar\" topmargin=\"0\" leftmargin=\"0\" marginheight=\"0\" marginwidth=\"0\">"
             "<input type=\"image\" src=\"/18513/model.png\" title=\"Go to front page\" width=\"771\" height=\"52\" "
             "style=\"border: 0; display: block;\" onClick=\"top.location.href='/';\">"
             "<div class=\"banner-name\">";
        html_text(&h, conf_get(CONF_MODEL));
        h += "<small>remote access console</small></div>";
        uint32_t value = 0;
        // The logo div appears only when logo_get succeeds. Its value is appended as "ts", so a
        // new value gives a new image URL.
        if (logo_get(&value)) {
            h += "<div id=\"oem-logo\" style=\"position: absolute; top: 4px; right: 8px;\"><img src=\"/18513";
            html_text(&h, logo_url());
            h += "?ts=" + std::to_string(value) + "\" border=\"0\"></div>";
        }
    }
    html_write(p, h + "</body></html>");
}

}  // namespace

void cgi_menu(page* p) {
    // Only the server's own "arg_0" names the script: a query value must not.
    const char* arg0 = cgi_get_value("arg_0", p->vars, CGI_SRC_PROGRAM);
    const char* script = arg0 ? arg0 : "menu";
    // Only the part after the last '/' is used as the script name.
    if (const char* slash = strrchr(script, '/')) script = slash + 1;
    const char* sub = cgi_get_value("arg_1", p->vars, 0);
    // arg_1 takes precedence over the "menu" field.
    if (!sub) sub = cgi_get_value("menu", p->vars, 0);
    const char* info = cgi_get_value("info", p->vars, 0);
    const char* logo = cgi_get_value("logo", p->vars, 0);
    // The request is routed in priority order: sub bar first, then info, then logo, and otherwise
    // the top bar.
    if (sub) {
        menu_subbar(p, script, sub);
    } else if (info) {
        // A script name containing "deredav" answers any info request by loading the console
        // content instead.
        if (strstr(script, "deredav")) {
            page_start(p, PAGE_FRAME | PAGE_NO_TITLE);
            html_write(p, "<script type=\"text/javascript\">activateContent('/cgi-bin/cgi_zez?op=console');</script>");
            page_end(p);
        } else if (strcmp(info, "Browser") == 0) {
            menu_product_info(p);
        } else {
            menu_info_page(p, info);
        }
    } else if (logo) {
        menu_logo_frame(p, logo);
    } else {
        menu_topbar(p, script);
    }
}
