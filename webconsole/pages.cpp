// The console's content pages: settings ("config"), status and log.
#include "webconsole/pages.h"

#include "core/conf.h"
#include "core/host.h"
#include "core/log.h"
#include "core/device.h"
#include "core/record.h"
#include "serverlink/statusline.h"
#include "webconsole/web.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>
#include <vector>

namespace {

// Selects which control settings_field draws. It also tells settings_save whether to compare the
// posted value against the posted "orig_" field instead of the stored one.
enum : int { FIELD_TEXT, FIELD_SELECT, FIELD_PASSWORD };
// This is the only subject with rows, the only one showing link status, and the one logged by its
// menu label.
constexpr int SUBJECT_GENERAL = 1;
constexpr char SUBJECT_GENERAL_LABEL[] = "General";  // its entry in the menu
constexpr int SIGNAL_RECONNECT = 24;
constexpr int SIGNAL_ACCESS = 25;
constexpr char OWN_MAKER[] = "Quorvel";  // the vendor name of this product's own device record
// Caps the asterisk count of password_mask, so a 40-character password shows as 32 asterisks.
constexpr size_t PASSWORD_SHOWN_MAX = 32;
// status_system_text pads shorter labels with blanks to this width and keeps longer ones whole.
constexpr size_t SYSTEM_LABEL_WIDTH = 15;  // the System table's labels in its text form

// One row of the settings form, holding the label, the configuration item, the field kind, and
// whether an empty spacer row comes before it.
struct settings_row {
    const char* label;
    int item;
    int type;
    bool spacer_before;
};
// The order here is the order of both the form and the save loop. The spacer before the proxy
// address takes a row id of its own.
const settings_row k_rows[] = {
    {"Keystead Address", CONF_SERVER, FIELD_TEXT, false},
    {"Domain Token", CONF_DOMAIN, FIELD_TEXT, false},
    {"Appliance Name", CONF_NAME, FIELD_TEXT, false},
    {"Preferred Protocol", CONF_PROTOCOL, FIELD_SELECT, false},
    {"Web-proxy Address", CONF_PROXYADDRESS, FIELD_TEXT, true},
    {"Web-proxy Account", CONF_PROXYUSER, FIELD_TEXT, false},
    {"Web-proxy Password", CONF_PROXYPASS, FIELD_PASSWORD, false},
};
// Indexed by the numeric protocol setting. Option i carries value i, so a stored 2 selects the
// third entry.
const char* const k_protocols[] = {"Automatic",          "ZID/PXP (port 11444)", "HTTPS/TLS (port 443)",
                                   "TLS over HTTP (port 80)", "TLS via Web-proxy",   "HTTP via Web-proxy"};

// Per-request fields of the pages.
struct page_request {
    page* p;
    std::string help;    // help-section id
    // Filled from the status message or left empty; show_notice picks the box style from its first
    // character.
    std::string notice;  // '+' plain, '!' alert, else highlighted
    // settings_page resets it to 0 for each request, so the first save within a request always
    // writes the log line.
    int last_subject;    // the subject the breadcrumb was last written for
};

// Only the general subject has rows.
std::span<const settings_row> rows_of(int subject) {
    // Any other subject, including 0, gets an empty span, so nothing is drawn or saved for it.
    return subject == SUBJECT_GENERAL ? std::span<const settings_row>(k_rows) : std::span<const settings_row>();
}

std::string field_name(const char* prefix, int subject, int item) {
    // field_name("item", 1, 5) gives "item_1_5", and the "orig_" companion is named the same way.
    return std::string(prefix) + "_" + std::to_string(subject) + "_" + std::to_string(item);
}

// The link counts as connected only when the status line parses to a positive state.
bool link_connected() { return status_line_parse(nullptr) > 0; }

// A null text gives 0, and strtol also yields 0 for text without leading digits.
long number_of(const char* text) { return text ? strtol(text, nullptr, 10) : 0; }

}  // namespace

const char* config_item_field(cgi_var* list, int subject, int item) {
    // A posted value wins. Without a list, or without that field in it, the stored configuration
    // text is used.
    const char* v = list ? cgi_get_value(field_name("item", subject, item).c_str(), list, 0) : nullptr;
    return v ? v : conf_get(item);
}

const char* config_orig_field(cgi_var* list, int subject, int item) {
    const char* v = list ? cgi_get_value(field_name("orig", subject, item).c_str(), list, 0) : nullptr;
    return v ? v : conf_get(item);
}

const char* config_check_field(cgi_var* list, int subject, int item) {
    if (!list) return conf_get(item);
    // Without a list, the stored item text is returned as it is and not mapped to "1" or "0".
    return cgi_get_value(field_name("item", subject, item).c_str(), list, 0) ? "1" : "0";
}

namespace {

// The stored password shown as asterisks, at most 32.
std::string password_mask() { return std::string(std::min(strlen(conf_get(CONF_PROXYPASS)), PASSWORD_SHOWN_MAX), '*'); }

// 1 when it ran; *changed: an item changed.
int settings_save(page_request* r, int subject, bool* changed) {
    cgi_var* vars = r->p->vars;
    *changed = false;
    // When saving is not allowed, only "np_override" is acted on. The forced-access value is
    // committed if setting it succeeds, and the signal is raised either way. It returns 1 so the
    // caller reloads instead of redrawing the form.
    if (!web_save_allowed()) {
        if (const char* ov = cgi_get_value("np_override", vars, 0)) {
            if (conf_set_uint(CONF_FORCEACCESS, unsigned(number_of(ov)))) conf_commit();
            core_raise_signal(SIGNAL_ACCESS);
        }
        return 1;
    }
    // Subject 0 reports "not run", which makes settings_page draw the form again from stored
    // values.
    if (subject == 0) return 0;
    bool server_changed = false;
    for (const settings_row& row : rows_of(subject)) {
        bool password = row.type == FIELD_PASSWORD;
        // The stored password is never compared; its mask is the starting value.
        std::string old = password ? password_mask() : conf_get(row.item);
        if (password) {
            const char* orig = cgi_get_value(field_name("orig", subject, row.item).c_str(), vars, 0);
            // With no posted "orig_" field, the form did not carry this password row, so the row
            // is left alone.
            if (!orig) continue;
            old = orig;
        }
        const char* now = cgi_get_value(field_name("item", subject, row.item).c_str(), vars, 0);
        // Unposted or unchanged fields are skipped. An untouched password field still holds the
        // mask, equals orig, and is not written.
        if (!now || old == now) continue;
        conf_set(row.item, now);
        *changed = true;
        server_changed |= row.item == CONF_SERVER;
    }
    // A new server address clears the certificate lock and sets the save flag before the single
    // commit below.
    if (server_changed) {
        cert_lock_clear();
        conf_set(CONF_SAVEOK, "1");
    }
    // One commit is made after all rows, and only when at least one item changed.
    if (*changed) conf_commit();
    // Where the settings were saved from, once per subject.
    if (subject != r->last_subject) {
        if (subject == SUBJECT_GENERAL) log_info("%s > %s", "cmenu", SUBJECT_GENERAL_LABEL);
        else log_info("%s > %d", "cmenu", subject);
        r->last_subject = subject;
    }
    return 1;
}

// The status line's approval sign ('+', '-', or '!' when the server's
// operator turned this client off), counted from its connection sign.
constexpr int APPROVAL_SIGN = 2;

void link_state(page_request* r, bool reconnecting) {
    page* p = r->p;
    status_line_info info = {};
    // When state is 0 or below, the short-circuit below decides "not connected" before info.sign
    // is read.
    int state = status_line_parse(&info);
    std::string text;
    bool plain_connected = false;
    // The order of the checks matters. A pending reconnect wins over any status, and "not
    // connected" wins over the operator-disabled sign.
    if (reconnecting) {
        text = "Reconnecting to Keystead";
    } else if (state <= 0 || info.sign[0] == '-') {
        text = "Keystead <b>not</b> connected.";
        // The status message becomes the notice that settings_form_body shows right after this
        // box.
        if (info.message && *info.message) r->notice = info.message;
    } else if (info.sign[APPROVAL_SIGN] == '!') {
        text = "<img src=\"/attn.gif\"> <b>Disabled by Keystead operator!</b>";
    } else {
        plain_connected = info.sign[0] == '+';
        text = plain_connected ? "Keystead connected: " : "Connecting to Keystead: ";
        html_text(&text, info.address);
    }
    // Reset to "0" on every draw. The Refresh script sets it to '2' or '3', depending on whether
    // saveitems is disabled, and settings_page treats any value from '1' up as a redraw.
    html_hidden(p, "refreshform", -1, "0");
    // Every state except plainly connected ('+') gets the Refresh button; a plainly connected
    // state shows only its text.
    if (!plain_connected) {
        html_center_box_open(p);
        html_write(p, text + "&nbsp;&nbsp;");
        html_image_button(p, "refresh", -1, "refresh", "Refresh status", nullptr, nullptr,
                          "this.form.refreshform.value=(this.form.saveitems.disabled?'2':'3');");
        html_center_box_close(p);
    } else {
        html_center_box(p, "%s", text.c_str());
    }
}

void show_notice(page_request* r) {
    const std::string& n = r->notice;
    if (n.empty()) return;
    std::string rest;
    // A leading '+' or '!' is dropped before escaping; any other notice is escaped whole.
    html_text(&rest, n.c_str() + ((n[0] == '+' || n[0] == '!') ? 1 : 0));
    if (n[0] == '+') return html_center_box(r->p, "%s", rest.c_str());
    // An '!' notice is raised as an alert with its unescaped text and then also shown in the
    // warning box.
    if (n[0] == '!') html_alert(r->p, "%s", n.c_str() + 1);
    html_center_box_warn(r->p, "%s", rest.c_str());
}

void settings_field(page* p, cgi_var* list, int subject, const settings_row& row) {
    std::string name = field_name("item", subject, row.item);
    std::string h;
    if (row.type == FIELD_SELECT) {
        long current = number_of(config_item_field(list, subject, row.item));
        // The hidden "orig_" field records the protocol number drawn into the disabled select.
        html_hidden_int(p, field_name("orig", subject, row.item).c_str(), -1, current);
        h = "<select name=\"" + name + "\" disabled class=\"rdonly\">";
        for (int i = 0; i < int(std::size(k_protocols)); i++)
            h += std::string("<option ") + (i == current ? "selected " : "") + "value=\"" + std::to_string(i) + "\">" +
                 k_protocols[i];
        return html_write(p, h + "</select>");
    }
    if (row.type == FIELD_PASSWORD) {
        std::string mask = password_mask();
        html_hidden(p, field_name("orig", subject, row.item).c_str(), -1, mask.c_str());
        // An empty "___"-prefixed companion field. log_secret_name strips the prefix, so this
        // field's value is masked in request logs as well.
        html_hidden(p, ("___" + name).c_str(), -1, "");
        // The value is the mask and never the stored password. A save detects an edit only if the
        // posted value differs from the posted orig_.
        h = "<input name=\"" + name + "\" type=\"password\" autocomplete=\"off\" size=\"55\" maxlength=\"64\" value=\"" +
            mask + "\" disabled class=\"rdonly\">";
        return html_write(p, h);
    }
    h = "<input name=\"" + name + "\" type=\"text\" size=\"55\" maxlength=\"64\" value=\"";
    // Stored or posted text is HTML-escaped into the value attribute.
    html_text(&h, config_item_field(list, subject, row.item));
    html_write(p, h + "\" disabled class=\"rdonly\">");
}

void settings_form_body(page_request* r, cgi_var* list, int subject, const char* title, bool did_save,
                        bool reconnecting) {
    page* p = r->p;
    form_post(p, "saveitems", nullptr);
    html_h5_escaped(p, "%s", title ? title : "");
    // Only the general subject shows the connection status box.
    if (subject == SUBJECT_GENERAL) link_state(r, reconnecting);
    show_notice(r);
    // The reconnect hint needs three things: a change flagged by didSave, no reconnect under way,
    // and a live link.
    if (subject == SUBJECT_GENERAL && did_save && !reconnecting && link_connected())
        html_center_box(p, "<b>Configuration changed. Press [Reconnect] to activate and update on Keystead.</b>");
    html_hidden_int(p, "subject", -1, subject);
    html_hidden(p, "opensubject", subject, title ? title : "");
    html_table(p);
    // Row ids start at 1000, and spacer rows take an id too. For the general rows, the first four
    // get 1000–1003, the spacer 1004, and the proxy rows 1005–1007.
    int number = 1000;
    for (const settings_row& row : rows_of(subject)) {
        if (row.spacer_before) web_printf(p->out, "<tr id=\"tr_%d\"><td colspan=\"3\">&nbsp;</td></tr>", number++);
        // Label, a spacing cell, the field.
        web_printf(p->out, "<tr id=\"tr_%d\"><td>%s:&nbsp;&nbsp;</td><td>&nbsp;</td><td>", number++, row.label);
        settings_field(p, list, subject, row);
        html_write(p, "</td></tr>");
    }
    html_table_end(p);
    form_end(p, nullptr);
}

void settings_page(page_request* r) {
    cgi_var* vars = r->p->vars;
    // A missing or non-numeric subject gives 0.
    int subject = int(number_of(cgi_get_value("subject", vars, 0)));
    bool did_save = number_of(cgi_get_value("didSave", vars, 0)) != 0;
    const char* title = cgi_get_value("title", vars, 0);
    r->last_subject = 0;
    // Reconnect and save are accepted only from the body with the nonce flags, so a query string
    // cannot trigger them.
    const char* reconnect = cgi_get_value("ksreconnect", vars, CGI_SRC_BODY | CGI_NONCE_BODY);
    const char* save = cgi_get_value("saveitems", vars, CGI_SRC_BODY | CGI_NONCE_BODY);
    const char* refresh = cgi_get_value("refreshform", vars, CGI_SRC_BODY);
    // A refresh value from '1' up means a redraw with the posted values. The "0" written on each
    // draw lets a save or reconnect go ahead.
    bool redraw = refresh && refresh[0] >= '1';
    if (!redraw && (reconnect || save)) {
        bool changed = false;
        const char* no_changes = cgi_get_value("noChanges", vars, 0);
        // A non-empty noChanges skips saving but still reconnects or reloads. A 0 from
        // settings_save redraws the form from stored values instead.
        if (!(no_changes && *no_changes) && settings_save(r, subject, &changed) == 0) {
            settings_form_body(r, nullptr, subject, title, did_save, false);
            return;
        }
        std::string text;
        if (reconnect) {
            core_raise_signal(SIGNAL_RECONNECT);
            // The button's own word ("Reconnect" gives "Reconnecting"),
            // escaped: it is the request's text.
            text = "<center><img src=\"/progress.gif\"><p>";
            html_text(&text, reconnect);
            text += "ing. Please wait...</center>";
        }
        // The reload waits 5000 ms after a reconnect and 1000 ms otherwise. Any earlier
        // "&didSave=1" is stripped and added back only when something changed without a reconnect,
        // so the hint appears once.
        web_printf(r->p->out, "%s<script>reloadContent(%d,window.location.href.replace(/&didSave=1/,'')%s);</script>",
                    text.c_str(), reconnect ? 5000 : 1000, changed && !reconnect ? "+'&didSave=1'" : "");
        return;
    }
    // A redraw fills the fields from the posted list, while a plain visit uses stored values.
    settings_form_body(r, redraw ? vars : nullptr, subject, title, did_save, false);
}

}  // namespace

// --- status -------------------------------------------------------------------------------

std::string status_uptime_text(unsigned long seconds) {
    // 90061 seconds gives 1 day, 1 hour, 1 minute and 1 second, shown as "1 day,  1 hour ". 65
    // seconds gives " 1 min,  5 secs".
    unsigned long days = seconds / 86400, hours = seconds / 3600 % 24, mins = seconds / 60 % 60, secs = seconds % 60;
    char buf[96];
    auto s = [](unsigned long n) { return n == 1 ? "" : "s"; };
    // Only the two largest units from days down are shown. With zero minutes the comma is left
    // out, as in " 0 mins  5 secs".
    if (days)
        snprintf(buf, sizeof buf, "%lu day%s, %2lu hour%s%s ", days, s(days), hours, s(hours), "");
    else if (hours)
        snprintf(buf, sizeof buf, "%2lu hour%s%s %2lu min%s%s ", hours, s(hours), ",", mins, s(mins), "");
    else
        snprintf(buf, sizeof buf, "%2lu min%s%s %2lu sec%s", mins, s(mins), mins ? "," : "", secs, s(secs));
    return buf;
}

namespace {

void system_row(page* p, int* row, const char* label, const char* value) {
    // Rows count from 1, so the first is the "_alt" one.
    html_tr_generic(p, ++*row);
    html_td(p, nullptr, "left", nullptr, false);
    html_b(p);
    html_write(p, label);
    html_b_end(p);
    html_cell_end(p);
    html_td(p, nullptr, "right", nullptr, false);
    html_escaped(p, value ? value : "");
    html_cell_end(p);
    html_tr_end(p);
    html_write(p, "\n");
}

struct system_fact {
    const char* label;
    std::string value;
};

// The System table's rows before the time and the uptime.
std::vector<system_fact> system_facts() {
    // Null configuration texts become empty strings, so every value is a valid string.
    auto text = [](const char* v) { return std::string(v ? v : ""); };
    std::vector<system_fact> f = {
        {"Device Name", text(conf_get(CONF_DEVNAME))}, {"Product", text(conf_get(CONF_MODEL))},
        {"Serial no.", text(core_serial())},          {"Firmware", text(conf_get(CONF_REVISION))},
        {"SW Release", "8.4"},
    };
    if (device_record* rec = core_record()) {
        std::string maker = text(rec->vendor.maker_name);
        // The product's own maker needs no row.
        if (maker != OWN_MAKER) f.push_back({"Platform", maker + " " + text(rec->vendor.platform_text)});
        // The OS row is added only when the record's name is non-empty.
        if (rec->platform.os_name[0]) f.push_back({"OS Version", rec->platform.os_name});
    }
    f.push_back({"Primary IP", text(conf_get(CONF_HOSTIP))});
    status_line_info info = {};
    // The three server rows are added only when connected and when the status line parses with a
    // positive state.
    if (link_connected() && status_line_parse(&info) > 0) {
        f.push_back({"Keystead", text(info.address)});
        f.push_back({"- Domain Token", text(conf_get(CONF_DOMAIN))});
        f.push_back({"- Appliance Name", text(conf_get(CONF_NAME))});
    }
    return f;
}

void status_system_table(page* p) {
    html_h5(p, "%s", "System");
    html_write(p, "<table class=\"list\" cellspacing=\"0\" cellpadding=\"3\">");
    int row = 0;
    for (const system_fact& f : system_facts()) system_row(p, &row, f.label, f.value.c_str());
    time_t now = time(nullptr);
    struct tm tm = {};
    gmtime_r(&now, &tm);
    char when[80];
    // The time is UTC from gmtime_r, written as year-month-day hour:minute:second.
    snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    system_row(p, &row, "Time (UTC)", when);
    system_row(p, &row, "Uptime", status_uptime_text(core_uptime()).c_str());
    html_write(p, "</table>");
}

void status_link_notice(page* p) {
    // Nothing is shown while the link is connected.
    if (link_connected()) return;
    html_center_box(p, "%s <b>Keystead not connected</b>", "<img src=\"/attn.gif\" valign=\"bottom\">");
    status_line_info info = {};
    // Here the parse only has to be non-negative. A 'D' in the second sign adds the deleted
    // warning.
    if (status_line_parse(&info) >= 0 && info.sign[1] == 'D') html_center_box_warn(p, "Deleted on Keystead");
}

void status_server_table(page* p) {
    form_post(p, nullptr, "cgi_status?status=KS");
    html_center_box_open(p);
    html_button_link(p, "Refresh", "action", "cgi_status?status=%s", "KS");
    html_center_box_close(p);
    html_p(p);
    status_link_notice(p);
    form_end(p, nullptr);
}

void status_page(page_request* r) {
    const char* which = cgi_get_value("status", r->p->vars, 0);
    // Any other or missing status value draws nothing, and cgi_pages then adds the default help
    // section.
    if (which && strcmp(which, "System") == 0) {
        status_system_table(r->p);
        r->help = "status.system";
    } else if (which && strcmp(which, "KS") == 0) {
        status_server_table(r->p);
        r->help = "keystead.status";
    }
}

// --- log --------------------------------------------------------------------------------

// Standard output is the page's reply.
int log_line_write(FILE* out, const ramlog_entry* e) {
    char when[32] = "";
    time_t t = time_t(e->time);
    struct tm tm = {};
    // If localtime_r fails, the time field stays empty.
    if (localtime_r(&t, &tm)) strftime(when, sizeof when, "%b %d %H:%M:%S", &tm);
    char head[160];
    // Level names starting with '<' get no colon after the bracketed thread id.
    snprintf(head, sizeof head, "%s %s[%x]%s ", when, e->level_name, e->thread_id, e->level_name[0] == '<' ? "" : ":");
    std::string h = head;
    html_xmp_text(&h, e->text);
    // repeat counts the extra occurrences, so a repeat of 2 prints " [3 times]".
    if (e->repeat) h += " [" + std::to_string(e->repeat + 1) + " times]";
    h += "\n";
    web_fputs(h.c_str(), out);
    return 0;
}

void log_page(page* p) {
    // Any "debug" field ends the request here. The level changes only when the value also comes
    // with the nonce.
    if (cgi_get_value("debug", p->vars, 0)) {
        // The whole program's logging: changed only with the nonce.
        if (const char* debug = cgi_get_value("debug", p->vars, CGI_NONCE_ANY)) {
            int level = int(number_of(debug));
            // The level is global, so it affects logging everywhere in the program, not just this
            // page.
            log_debug_level = level;
            log_info("Debug level => %d", level);
        }
        return;
    }
    const char* action = cgi_get_value("action", p->vars, CGI_NONCE_ANY);
    // The log is cleared only when the request carries the nonce, and nothing else is written
    // after it.
    if (action && strcmp(action, "Clear") == 0) {
        ramlog_clear_all();
        return;
    }
    const char* which = cgi_get_value("log", p->vars, 0);
    // ramlog_iterate writes to stdout. The page's connection is made current for the walk and the
    // previous one restored, so the lines reach this reply.
    web_conn* outer = web_current_set(p->out);
    // "debug" selects the debug log; any other or missing value selects the system log.
    ramlog_iterate(stdout, log_line_write, which && strcmp(which, "debug") == 0, 0);
    web_current_set(outer);
    char when[32] = "";
    time_t now = time(nullptr);
    struct tm tm = {};
    if (localtime_r(&now, &tm)) strftime(when, sizeof when, "%b %d %H:%M:%S", &tm);
    web_printf(p->out, "%s info: (Log Displayed)\n", when);
}

}  // namespace

std::string status_system_text(const char* prefix) {
    std::string out;
    for (const system_fact& f : system_facts()) {
        std::string label = f.label;
        // "Serial no." (10 characters) is padded with 5 blanks to reach 15.
        label.resize(std::max<size_t>(label.size(), SYSTEM_LABEL_WIDTH), ' ');
        out += std::string(prefix ? prefix : "") + label + " : " + f.value + "\n";
    }
    char tail[64];
    // Time and uptime are raw second counts here, unlike the formatted values in the HTML table.
    snprintf(tail, sizeof tail, "Time: %lu\nUptime: %lu\n", static_cast<unsigned long>(time(nullptr)), core_uptime());
    return out + tail;
}

void cgi_pages(page* p, const char* script) {
    page_request r = {p, {}, {}, 0};
    // The log page is served as plain text; the other pages are wrapped in an info page with a
    // help section.
    if (strcmp(script, "log") == 0) {
        page_start(p, PAGE_TEXT);
        log_page(p);
        page_end(p);
        return;
    }
    page_start(p, PAGE_INFO);
    if (strcmp(script, "config") == 0) settings_page(&r);
    else if (strcmp(script, "status") == 0) status_page(&r);
    // Only status_page sets a help id, so the config page and unknown scripts get the default
    // section.
    if (r.help.empty()) page_help_section(p, nullptr);
    else page_help_section(p, "%s", r.help.c_str());
    page_end(p);
}
