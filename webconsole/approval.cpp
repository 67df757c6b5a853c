// Connect requests and the approval of accounts.
#include "webconsole/approval.h"

#include "core/conf.h"
#include "core/ipc.h"
#include "core/log.h"
#include "core/port.h"
#include "crypto/hash.h"
#include "platform/files.h"
#include "platform/popup.h"
#include "webconsole/letter_pairs.h"
#include "webconsole/popup_texts.h"
#include "webconsole/proxy_store.h"
#include "webconsole/websocket.h"
#include "webconsole/wss_session.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A connect request's payload must split into exactly this many tab-separated fields.
constexpr int k_field_count = 12;

bool copy_field(char* dst, size_t size, const std::string& v) {
    // There must be room for the NUL. A value too long fails the record instead of being
    // truncated.
    if (v.size() >= size) return false;
    memcpy(dst, v.c_str(), v.size() + 1);
    return true;
}

bool hex_field(uint32_t* out, const std::string& v) {
    // At most 8 hex digits, so the value fits 32 bits. fill_record lets an empty field through as
    // 0 without calling this.
    if (v.empty() || v.size() > 8 || v.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    *out = uint32_t(strtoul(v.c_str(), nullptr, 16));
    return true;
}

bool fill_record(conn_params* p, const std::vector<std::string>& f) {
    *p = conn_params{};
    p->kind = f[3].empty() ? 0 : f[3][0];
    bool ok = copy_field(p->server, sizeof p->server, f[0]) && (f[1].empty() || hex_field(&p->account, f[1])) &&
              copy_field(p->account_name, sizeof p->account_name, f[2]) && f[3].size() <= 1 &&
              (f[4].empty() || hex_field(&p->device, f[4])) &&
              copy_field(p->device_path, sizeof p->device_path, f[5]) &&
              copy_field(p->device_name, sizeof p->device_name, f[6]) && copy_field(p->token, sizeof p->token, f[7]) &&
              copy_field(p->name, sizeof p->name, f[8]) && copy_field(p->domain, sizeof p->domain, f[9]) &&
              copy_field(p->hint_address, sizeof p->hint_address, f[10]) &&
              copy_field(p->hint_proxy, sizeof p->hint_proxy, f[11]);
    p->token_len = strlen(p->token);
    return ok;
}

std::string store_path() { return config_file_path("proxies.ks"); }

// The store's lines, read through the platform: never through a link, and
// never from a FIFO or device planted at its name.
std::vector<std::string> store_lines() {
    std::vector<std::string> lines;
    std::string text;
    // A read failure, or a store over 1 MiB, yields no lines. A last line without '\n' is still
    // taken, and a final '\n' adds no empty line.
    if (plat_read_file(store_path().c_str(), 1 << 20, &text) != 0) return lines;
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

bool record_exists(const char* key) {
    size_t n = strlen(key);
    for (const std::string& line : store_lines())
        if (line.size() > n && line[0] == 'A' && line.compare(1, n, key) == 0 && line[n + 1] == '\t') return true;
    return false;
}

bool is_owner_session(wss_session* s) { return wss_is_owner(s); }

// Loopback means the name "localhost" or any host starting with "127.".
bool loopback_host(const std::string& host) { return host == "localhost" || host.compare(0, 4, "127.") == 0; }

// An origin's parts: scheme, host and port (the scheme's own when none is
// written). False for anything but a plain origin.
struct origin_parts {
    bool https;
    std::string host;
    unsigned port;
};
constexpr unsigned HTTP_PORT = 80;
constexpr unsigned HTTPS_PORT = 443;
bool parse_port(const std::string& text, unsigned* port) {
    // Only 1 to 5 decimal digits whose value is between 1 and 65535 are accepted.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned long v = strtoul(text.c_str(), nullptr, 10);
    if (v == 0 || v > 65535) return false;
    *port = unsigned(v);
    return true;
}
bool origin_split(const char* origin, origin_parts* out) {
    if (!portal_origin_valid(origin)) return false;
    out->https = strncmp(origin, "https://", 8) == 0;
    std::string rest(strstr(origin, "://") + 3);
    size_t colon = rest.find(':');
    out->host = rest.substr(0, colon);
    out->port = out->https ? HTTPS_PORT : HTTP_PORT;
    return colon == std::string::npos || parse_port(rest.substr(colon + 1), &out->port);
}

// The portal of the configured server: https at one of the names in item
// Server ("name", "name:port", "address name") and at its port (443 when it
// names none); http too when that name is a loopback address. Scheme, host
// and port compare exactly: another port on the same host is another site.
bool server_portal(const char* origin) {
    origin_parts o;
    if (!origin_split(origin, &o)) return false;
    if (!o.https && !loopback_host(o.host)) return false;
    std::string server = conf_get(CONF_SERVER);
    for (size_t pos = 0; pos < server.size();) {
        size_t end = std::min(server.find_first_of(" ,", pos), server.size());
        std::string name = server.substr(pos, end - pos);
        pos = end + 1;
        size_t colon = name.find(':');
        unsigned port = HTTPS_PORT;
        if (colon != std::string::npos && !parse_port(name.substr(colon + 1), &port)) continue;
        name = name.substr(0, colon);
        if (!name.empty() && strcasecmp(name.c_str(), o.host.c_str()) == 0 && port == o.port) return true;
    }
    return false;
}

bool origin_record_exists(const char* origin) {
    size_t n = strlen(origin);
    for (const std::string& line : store_lines())
        if (line.size() > n + 1 && line[0] == 'O' && line.compare(1, n, origin) == 0 && line[n + 1] == '\t') return true;
    return false;
}

bool valid_utf8(const char* s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    while (*p) {
        // Lead-byte classes are 0xxxxxxx, 110xxxxx, 1110xxxx and 11110xxx, with 0, 1, 2 or 3
        // continuation bytes. A NUL in place of a continuation byte fails the check, so the scan
        // never passes the string's end.
        int n = *p < 0x80 ? 0 : (*p >> 5) == 6 ? 1 : (*p >> 4) == 14 ? 2 : (*p >> 3) == 30 ? 3 : -1;
        if (n < 0) return false;
        p++;
        for (int i = 0; i < n; i++, p++)
            if ((*p & 0xC0) != 0x80) return false;
    }
    return true;
}

}  // namespace

bool conn_params_parse(conn_params* out, const char* text) {
    if (!text || strncmp(text, "FL1", 3) != 0) return false;
    const char* p = text + 3;
    size_t n = strlen(p);
    std::vector<uint8_t> bytes;
    // After "FL1" come letter pairs of bytes: at least 9 bytes, the key plus an 8-byte check.
    // Example: 18 letters carry an empty payload.
    if (n < 2 * (1 + 8) || !letter_pairs_read(p, n, &bytes)) return false;
    uint8_t key = bytes[0];
    std::string payload;
    // Payload byte i is XORed with key + i - 1. Example: with key 0x10 the first byte is XORed
    // with 0x10, the second with 0x11. The loop bound leaves the last 8 bytes out as the check.
    for (size_t i = 1; i + 8 < bytes.size(); i++) payload.push_back(char(bytes[i] ^ uint8_t(key + i - 1)));
    uint8_t digest[20];
    sha1_ctx c;
    sha1_init(&c);
    sha1_update(&c, payload.data(), payload.size());
    sha1_final(digest, &c);
    // The check is the first 8 bytes of the SHA-1 of the decoded payload.
    if (memcmp(digest, bytes.data() + bytes.size() - 8, 8) != 0) return false;
    std::vector<std::string> fields;
    size_t at = 0;
    for (;;) {
        size_t tab = payload.find('\t', at);
        fields.push_back(payload.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos) break;
        at = tab + 1;
    }
    // Exactly 11 tabs and no NUL are required. A NUL would cut the C strings that fill_record
    // copies.
    if (fields.size() != k_field_count || payload.find('\0') != std::string::npos) return false;
    return fill_record(out, fields);
}

std::string conn_params_encode(const conn_params& p, uint8_t key) {
    char account[16], device[16];
    snprintf(account, sizeof account, "%x", p.account);
    snprintf(device, sizeof device, "%x", p.device);
    // A zero account, device or kind is written as an empty field, which fill_record reads back as
    // 0.
    std::string kind = p.kind ? std::string(1, p.kind) : "";
    const std::string fields[k_field_count] = {p.server,        p.account ? account : "", p.account_name,
                                               kind,            p.device ? device : "",   p.device_path,
                                               p.device_name,   p.token,                  p.name,
                                               p.domain,        p.hint_address,           p.hint_proxy};
    std::string payload;
    for (int i = 0; i < k_field_count; i++) payload += (i ? "\t" : "") + fields[i];
    uint8_t digest[20];
    sha1_ctx c;
    sha1_init(&c);
    sha1_update(&c, payload.data(), payload.size());
    sha1_final(digest, &c);
    std::string out = "FL1";
    letter_pair_put(&out, key);
    // Mirrors conn_params_parse: byte i is XORed with key + i in 8 bits, and the parse's index
    // starts 1 higher after the key byte.
    for (size_t i = 0; i < payload.size(); i++) letter_pair_put(&out, uint8_t(payload[i]) ^ uint8_t(key + i));
    for (int i = 0; i < 8; i++) letter_pair_put(&out, digest[i]);
    return out;
}

size_t account_key(char out[41], const char* server, uint32_t account) {
    uint8_t id[4] = {uint8_t(account), uint8_t(account >> 8), uint8_t(account >> 16), uint8_t(account >> 24)};
    sha1_ctx c;
    sha1_init(&c);
    // The hash covers the account's 4 bytes low byte first, the server, then the same 4 bytes
    // again.
    sha1_update(&c, id, 4);
    sha1_update(&c, server, strlen(server));
    sha1_update(&c, id, 4);
    uint8_t digest[20];
    sha1_final(digest, &c);
    for (int i = 0; i < 20; i++) {
        // Each digest byte becomes two letters 'a' to 'p', low nibble first. Example: 0x3c gives
        // "md".
        out[2 * i] = char('a' + (digest[i] & 15));
        out[2 * i + 1] = char('a' + (digest[i] >> 4));
    }
    out[40] = 0;
    return 40;
}

bool account_approval_cached(const char* server, uint32_t account) {
    // A DISABLEAUTH setting of 2 or more treats every account as approved.
    if (atoi(conf_get(CONF_DISABLEAUTH)) >= 2) return true;
    char key[41];
    account_key(key, server, account);
    return record_exists(key);
}

bool portal_origin_accepted(const char* origin) {
    // An empty origin is refused before the DISABLEAUTH override is looked at.
    if (!origin[0]) return false;
    if (atoi(conf_get(CONF_DISABLEAUTH)) >= 2) return true;
    return server_portal(origin) || origin_record_exists(origin);
}

void portal_origin_store(const char* origin, const char* server, const char* account_name) {
    if (origin_record_exists(origin)) return;
    // The origin is a plain one (checked at the upgrade); the names come from
    // the session and must not end a field.
    for (const char* t : {server, account_name})
        if (strpbrk(t, "\t\r\n")) return;
    // The record is 'O', origin, server and account name, each ended by a tab. It goes first and
    // every old line is kept after it.
    std::string rec = std::string("O") + origin + '\t' + server + '\t' + account_name + "\t\n";
    std::string out = rec;
    for (const std::string& line : store_lines()) out += line + '\n';
    int rc = plat_write_file_atomic(store_path().c_str(), out.data(), out.size());
    if (rc != 0) log_error("Cannot store accepted portal %s (%d)", origin, rc);
}

void account_approval_store(wss_session* s) {
    char key[41];
    account_key(key, s->owner.server, s->owner.account);
    char account[16];
    snprintf(account, sizeof account, "%08x", s->owner.account);
    // The new record goes first, and any older 'A' line with the same key is dropped. The account
    // is written as 8 hex digits. The write's result is not checked.
    std::string out = std::string("A") + key + '\t' + s->owner.server + '\t' + s->owner.account_name + '\t' + account + '\n';
    for (const std::string& line : store_lines())
        if (!(line.size() > 41 && line[0] == 'A' && line.compare(1, 40, key) == 0 && line[41] == '\t')) out += line + '\n';
    // Owner-only, through a temporary file that is never a link, renamed over the old store.
    plat_write_file_atomic(store_path().c_str(), out.data(), out.size());
}

int account_approve(wss_session* s, const char* account_name, char kind) {
    const char* server = s->owner.server;
    uint32_t account = s->owner.account;
    // A portal not yet accepted is asked about even for an approved account.
    if (s->portal_accepted && account_approval_cached(server, account)) {
        log_info("Approve access for account %s (%x) on %s (cached)", account_name, account, server);
        wss_set_access(s, WSS_ACCESS_VALIDATED);
        return 1;
    }
    // A session validated earlier that no longer passes the cache check falls back to undecided,
    // so the steps below decide it again.
    if (s->access == WSS_ACCESS_VALIDATED) wss_set_access(s, WSS_ACCESS_UNDECIDED);
    if (s->access == WSS_ACCESS_APPROVED || s->access == WSS_ACCESS_PROXY_NOTICE) {
        log_info("Pre-approve access for account %s (%x) on %s", account_name, account, server);
        return 1;
    }
    // A rejection stands for the session: the user is not asked twice.
    if (s->access == WSS_ACCESS_REJECTED) return 0;
    if (!account_name || !*account_name) {
        log_info("Delay access check for account (%x) on %s", account, server);
        return 0;
    }
    // A client that names no portal is no browser page: nobody to ask about.
    if (!s->portal[0]) {
        log_info("Connect request for account %s (%x) on %s from a session without a portal: refused", account_name,
                 account, server);
        return 0;
    }
    // The user is told which page asks whenever it is not the server's own.
    const char* page = server_portal(s->portal) ? "" : s->portal;
    const char* args[] = {kind == 'L' ? "Fernlock" : "Keystead", account_name, server, page};
    if (popup_compose(0, args, 4)) {
        if (!s->portal_accepted) {
            log_info("User accepted portal %s for account %s (%x) on %s", s->portal, account_name, account, server);
            portal_origin_store(s->portal, server, account_name);
            wss_portal_accept(s);
        }
        wss_set_access(s, WSS_ACCESS_APPROVED);
        log_info("User approved access for account %s (%x) on %s", account_name, account, server);
        return 1;
    }
    wss_set_access(s, WSS_ACCESS_REJECTED);
    log_info("User REJECTED access for account %s (%x) on %s", account_name, account, server);
    return 0;
}

int wss_connect_request(wss_session* s, const char* text, uint32_t n) {
    conn_params p;
    const char* refusal = nullptr;
    // The first failing check picks the refusal text, which is sent with answer code 21.
    if (!conn_params_parse(&p, text)) refusal = "Malformed request";
    else if (!p.account) refusal = "No account";
    else if (p.account != s->owner.account || strcmp(p.server, s->owner.server) != 0) refusal = "Wrong account";
    else if (!account_approve(s, p.account_name, p.kind)) refusal = "Account is not authorized to use Fernlock Client";
    if (refusal) {
        wss_send_answer(s, 21, refusal);
        return -1;
    }
    snprintf(s->owner.account_name, sizeof s->owner.account_name, "%s", p.account_name);
    if (is_owner_session(s)) snprintf(wss_thread_state()->owner.account_name, 256, "%s", p.account_name);
    proxy_current setup;
    // A proxy setup is attached to the event only when proxy_setup_current returns above 0.
    bool found = proxy_setup_current(&setup, p.server) > 0;
    std::string ev = connect_event_data(s->owner.id, n, text, found ? &setup : nullptr);
    // An event over IPC_MAX_PAYLOAD is refused and nothing is posted.
    if (ev.size() > IPC_MAX_PAYLOAD) {
        wss_send_answer(s, 21, "OOM");
        return -1;
    }
    browser_session_post(0, ev.data(), ev.size());
    return 0;
}

std::string connect_event_data(uint32_t session, uint32_t n, const char* text, const proxy_current* setup) {
    // The layout is the session id and n as 4 bytes each in host order, the request text, then ":"
    // with the proxy setup's four tab-separated fields when there is one, and a final NUL.
    std::string ev(8, '\0');
    memcpy(ev.data(), &session, 4);
    memcpy(ev.data() + 4, &n, 4);
    ev += text;
    if (setup) ev += ":" + setup->value + "\t" + setup->address + "\t" + setup->user + "\t" + setup->password;
    ev += '\0';
    return ev;
}

std::string connect_event_split(const std::string& text, std::string* setup) {
    std::string whole = text.substr(0, text.find('\0'));
    size_t colon = whole.find(':');
    *setup = colon == std::string::npos ? "" : whole.substr(colon + 1);
    return whole.substr(0, colon);
}

void connect_proxy_apply(const std::string& setup) {
    proxy_current p;
    std::string* fields[] = {&p.value, &p.address, &p.user, &p.password};
    size_t at = 0;
    for (std::string* f : fields) {
        // Example: "v\taddr" gives value "v" and address "addr". at then passes the end, so user
        // and password stay empty.
        if (at > setup.size()) break;
        size_t tab = std::min(setup.find('\t', at), setup.size());
        *f = setup.substr(at, tab - at);
        at = tab + 1;
    }
    // A setup without an address leaves the settings unchanged.
    if (p.address.empty()) return;
    // The connection layer takes the setup's user and password from the store
    // by this address (proxy_setup_get); the settings keep none of them.
    conf_set(CONF_PROXYADDRESS, p.address.c_str());
    conf_set(CONF_PROXYUSER, "");
    conf_set(CONF_PROXYPASS, "");
}

const char* popup_language_for_id(unsigned id) {
    const popup_lang* row = popup_langs;
    for (; row->code; row++) {
        const uint16_t* ids = row->ids;
        // A row starting with 0xFF00 matches on the low byte of the id alone. Other rows match up
        // to four exact ids, where 0 entries never match. No match gives "en".
        if (ids[0] == 0xFF00) {
            if ((id & 0xFF) == ids[1]) return row->code;
            continue;
        }
        for (int i = 0; i < 4; i++)
            if (ids[i] && ids[i] == id) return row->code;
    }
    return "en";
}

const char* popup_language() {
    const char* item = conf_get(CONF_LANGUAGE);
    // The configured language is used only when it names a row of popup_langs.
    if (item && *item) {
        for (const popup_lang* row = popup_langs; row->code; row++)
            if (strcmp(row->code, item) == 0) return row->code;
    }
    return popup_language_for_id(plat_user_language_id());
}

std::string popup_expand(const char* text, const char* const* args, int count) {
    std::string out;
    // "%N" inserts argument N, with control characters turned to '?'. "%?N" inserts nothing, but
    // when argument N is missing or empty it drops the rest of its line and the line's '\n'.
    // Output stops at 2047 characters.
    auto arg = [&](int n) -> const char* { return n >= 1 && n <= count && args[n - 1] ? args[n - 1] : nullptr; };
    for (const char* p = text; *p && out.size() < 2047; p++) {
        if (p[0] == '%' && p[1] >= '1' && p[1] <= '9') {
            const char* a = arg(p[1] - '0');
            for (; a && *a && out.size() < 2047; a++) out.push_back(uint8_t(*a) < 32 ? '?' : *a);
            p++;
        } else if (p[0] == '%' && p[1] == '?' && p[2] >= '1' && p[2] <= '9') {
            const char* a = arg(p[2] - '0');
            p += 2;
            // Example: "%?4Page: %4\nYes?" with an empty fourth argument gives "Yes?"; with "x" it
            // gives "Page: x\nYes?".
            if (!a || !*a) {
                while (p[1] && p[1] != '\n') p++;
                if (p[1] == '\n') p++;
            }
        } else {
            out.push_back(*p);
        }
    }
    return out;
}

int popup_compose(int index, const char* const* args, int count) {
    if (index < 0 || index >= 2) {
        log_error("popup message #%d not defined", index);
        return 0;
    }
    const char* code = popup_language();
    const popup_lang* row = popup_langs;
    while (row->code && strcmp(row->code, code) != 0) row++;
    std::string title = index == 0 ? row->title0 : row->title1;
    std::string text = popup_expand(index == 0 ? row->text0 : row->text1, args, count);
    // A title or text that is not valid UTF-8 is never shown, and the answer is 0.
    if (!valid_utf8(title.c_str()) || !valid_utf8(text.c_str())) {
        log_error("Conversion to multibyte failed - rejecting account");
        return 0;
    }
    // A question that names another page than the server's portal answers
    // No unless the user chooses Yes.
    bool other_page = index == 0 && count >= 4 && args[3] && *args[3];
    // via starts as headless, so if plat_popup_ask leaves it unchanged the log records that no
    // desktop was reached.
    int via = PLAT_POPUP_HEADLESS;
    int yes = plat_popup_ask(title.c_str(), text.c_str(), code, &via, other_page);
    if (via == PLAT_POPUP_HEADLESS) log_info("No desktop to ask \"%s\": answered No", title.c_str());
    return yes;
}
