/*
 * Keeps the link's status text in one fixed buffer under a lock. Writers set the whole line or put
 * single characters into it, and readers parse it into a record. The same file keeps the
 * certificate lock: the configuration item KSCertSerial, plus a per-server "serials.ks" file whose
 * lines are keyed by the server name a Server text resolves to. It also moves the "[Active]" setup
 * profile between settings and a record, and keeps the customer logo under its own lock. Hooks
 * point the core's status and unlock calls at these functions.
 */
#include "serverlink/statusline.h"

#include "core/conf.h"
#include "core/device.h"
#include "core/hooks.h"
#include "core/host.h"
#include "core/ipc.h"
#include "core/log.h"
#include "core/port.h"
#include "core/sockets.h"
#include "core/strings.h"
#include "platform/clock.h"
#include "platform/folders.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The status line and its lock (the core's miscellaneous lock).
std::mutex g_line_lock;
// Being a namespace-scope array, it starts zeroed, so parsing before the first write returns -1.
// Every read is bounded by strnlen over its size.
char g_line[STATUS_LINE_SIZE];

// The cause of failed attempts that the status letter does not name: kept
// while every pass meets it again, gone with a pass that does not or with
// the link up.
constexpr char CAUSE_UNTRUSTED[] = "the server's certificate is not trusted";
// Always points at a string literal, so a reader on any thread keeps a pointer that stays valid.
std::atomic<const char*> g_cause{""};
// Set by an untrusted-certificate report and swapped back to false when a pass starts. A pass that
// saw no report therefore clears the cause at the next start.
std::atomic<bool> g_cause_met{false};  // in the current pass

// Per-thread buffers: the message and logo URL pointers handed out stay put until the same thread
// calls again.
struct statusline_thread_state {
    char message[512];
    char logo_url[32];
};
thread_local statusline_thread_state t_sl = {};

std::mutex g_logo_lock;
// Every access to this record takes g_logo_lock. The extension is kept even while the image is
// empty.
struct logo_record {
    char ext[16];
    uint32_t value;
    std::vector<unsigned char> image;
} g_logo;

// Any non-digit counts as 0, so a line starting "V?" parses as state 0.
int digit(char c) { return c >= '0' && c <= '9' ? c - '0' : 0; }

// Parses up to 8 hexadecimal digits at p; 0 when there are none.
uint32_t hex_field(const char* p, const char* end) {
    // Stops at the first non-hex character. For example, "00A1:..." yields 0xA1 and leaves the ':'
    // for the caller's memchr.
    uint32_t v = 0;
    for (int i = 0; i < 8 && p < end; i++, p++) {
        char c = *p;
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) break;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    return v;
}

const char* status_lang() {
    device_record* rec = core_record();
    // Null when the core has no record; it is passed on to core_message_text as is.
    return rec ? rec->status_lang : nullptr;
}

int parse_locked(status_line_info* info) {
    size_t len = strnlen(g_line, sizeof g_line);
    if (log_debug_level > 2) log_debug("Status: '%.*s'", static_cast<int>(len), g_line);
    if (len < 8 || g_line[0] != 'V') return -1;
    int state = digit(g_line[1]);
    // Answers only "is the link up": for instance "V3+..." gives 3 and "V3-..." gives 0.
    if (!info) return g_line[2] == '+' ? state : 0;
    memset(info, 0, sizeof *info);
    info->state = state;
    // sign is six characters with no terminator.
    memcpy(info->sign, g_line + 2, 6);
    const char* end = g_line + len;
    const char* p = g_line + 8;
    info->field[0] = hex_field(p, end);
    p = static_cast<const char*>(memchr(p, ':', static_cast<size_t>(end - p)));
    if (p) info->field[1] = hex_field(++p, end);
    if (p) p = static_cast<const char*>(memchr(p, ':', static_cast<size_t>(end - p)));
    if (p) info->pid = strtol(++p, nullptr, 10);
    // A down line's record carries the message, while time and address stay zero from the memset.
    if (info->sign[0] == '-') {
        int id = status_letter_message(info->sign[1]);
        // A letter that names no message falls back to id 15.
        info->message_id = id ? id : 15;
        const char* text = core_message_text(t_sl.message, sizeof t_sl.message, status_lang(), info->message_id, nullptr);
        // core_message_text may hand back some other text than the buffer. Copying it in keeps
        // info->message always pointing at this thread's buffer.
        if (text != t_sl.message) snprintf(t_sl.message, sizeof t_sl.message, "%s", text ? text : "");
        info->message = t_sl.message;
        return state;
    }
    if (p) p = static_cast<const char*>(memchr(p, ':', static_cast<size_t>(end - p)));
    if (p) {
        char* after = nullptr;
        info->time = strtoul(++p, &after, 10);
        p = after;
        // A 'D' right after the time marks the record as down, though the line itself is not
        // changed.
        if (p && *p == 'D') info->sign[0] = '-';
        if (p && *p == ':') {
            p++;
            // The address runs to the next ':' (before the port).
            const char* stop = static_cast<const char*>(memchr(p, ':', static_cast<size_t>(end - p)));
            size_t n = static_cast<size_t>((stop ? stop : end) - p);
            // Capped at 84 so the terminator still fits in address[85].
            if (n > 84) n = 84;
            memcpy(info->address, p, n);
            info->address[n] = 0;
        }
    }
    return state;
}

std::string serials_path() { return config_file_path("serials.ks"); }

// The server part of a "serials.ks" line: the text before the first tab.
bool same_server(const std::string& line, const char* server) {
    size_t tab = line.find('\t');
    // The length check makes the match exact, so "srv" does not match a "srvx\t..." line. A line
    // without a tab never matches.
    return tab != std::string::npos && line.compare(0, tab, server) == 0 && strlen(server) == tab;
}

// The server a Server text names, under which its lock is kept: the text
// itself, or, when an IPv4 address hint stands before the server's name
// ("<address> <name>", as a connect request with a hint writes it), the name.
// So the lock of a server holds whether or not a request carried a hint.
std::string server_key(const char* text) {
    std::string t = text;
    size_t blank = t.find(' ');
    if (blank == std::string::npos || t.find(' ', blank + 1) != std::string::npos) return t;
    uint32_t address = 0;
    if (!w32_inet_aton(t.substr(0, blank).c_str(), &address) || blank + 1 == t.size()) return t;
    return t.substr(blank + 1);
}

// The Server text a connect request wrote last and the server it named: an
// address hint may leave the name out of the text ("!address"), and the lock
// is still the named server's.
std::mutex g_named_lock;
std::string g_named_setting;
std::string g_named_server;

// The key of the lock a Server text uses.
std::string lock_key(const char* text) {
    {
        std::lock_guard<std::mutex> hold(g_named_lock);
        // An empty last setting is never matched.
        if (!g_named_setting.empty() && g_named_setting == text) return server_key(g_named_server.c_str());
    }
    return server_key(text);
}

bool read_lines(const std::string& path, std::vector<std::string>* lines) {
    std::string text;
    // Passes a 1 MiB limit. On a read failure, lines is left untouched and the callers just see no
    // lines.
    if (plat_read_file(path.c_str(), 1 << 20, &text) != 0) return false;
    // Splits on '\n' only: a trailing newline adds no empty line, and a '\r' stays in the text.
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        lines->push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return true;
}

int setup_set(int index, const char* want) {
    // Returns 1 only when the value really changes, so the callers' sums count changed items.
    if (strcmp(conf_get(index), want) == 0) return 0;
    conf_set(index, want);
    return 1;
}

} // namespace

// ---------------------------------------------------------------- status line

int status_letter_message(int letter) {
    // Letters not listed give 0, and the callers then use message 15.
    switch (letter) {
    case 'b': return 2;
    case 'f': return 3;
    case 'j': return 4;
    case 's': return 6;
    case 'l': return 7;
    case 'E': return 12;
    case 'T': return 13;
    case 'D': return 14;
    default: return 0;
    }
}

void status_line_set(const char* addr, unsigned port, const char* way) {
    std::lock_guard<std::mutex> hold(g_line_lock);
    // A fresh line has state 2, signs '?', zero fields and no '+'. So status_line_parse(nullptr)
    // returns 0 until '+' is put at position 2.
    snprintf(g_line, sizeof g_line, "V2??????00000000:00000000:%d:%lu:%s:%u (%s)\n", static_cast<int>(plat_process_id()),
             static_cast<unsigned long>(time(nullptr)), addr ? addr : "", port, way ? way : "?");
}

int status_line_put_chars(int position, int sign, int letter) {
    // Returns before the lock is taken and before the host status is touched.
    if (ipc_own_id() == IPC_ID_ZEZ) {
        if (log_debug_level >= 2) log_debug("KSS[%d]=%c%c - ignored for ZEZ thread", position, sign, letter ? letter : ' ');
        return 0;
    }
    if (log_debug_level >= 2) log_debug("KSS[%d]=%c%c", position, sign ? sign : ' ', letter ? letter : ' ');
    status_line_info info;
    int state;
    {
        std::lock_guard<std::mutex> hold(g_line_lock);
        if (position < 0) {
            // A line already marked down at index 2 survives the clear, so its letter still names
            // the failure.
            if (g_line[2] == '-') return 0;
            memset(g_line, 0, sizeof g_line);
        } else if (position <= 510) {
            // Positions past the end of the text are joined to it with '?', so
            // that the line stays one text.
            size_t len = strnlen(g_line, sizeof g_line);
            // Example: with text length 5 and position 8, indices 5 to 7 become '?' and the sign
            // goes to index 8.
            for (size_t i = len; i < static_cast<size_t>(position); i++) g_line[i] = '?';
            g_line[position] = static_cast<char>(sign);
            if (letter) g_line[position + 1] = static_cast<char>(letter);
            // The link coming up ends any known cause.
            if (position == 2 && sign == '+') g_cause = "";
        }
        state = parse_locked(&info);
    }
    // Only an up line that parses to a positive state leaves the host status alone. A '+' with
    // state 0 still reports the letter's message.
    if (state > 0 && info.sign[0] != '-') return 0;
    // 24 is used when the line is cleared or unparsable.
    int id = 24;
    if (state >= 0) {
        id = status_letter_message(info.sign[1]);
        if (!id) id = 15;
    }
    core_status_set(3, id, nullptr);
    return 0;
}

void status_cause_untrusted_certificate() {
    g_cause_met = true;
    g_cause = CAUSE_UNTRUSTED;
}

void status_cause_pass_starts() {
    // Trace: pass 1 meets the cause (met = true). Pass 2 starts: exchange returns true, so the
    // cause stays and met becomes false. If pass 2 does not meet it, pass 3's start clears the
    // cause.
    if (!g_cause_met.exchange(false)) g_cause = "";
}

const char* status_cause() { return g_cause; }

int status_line_parse(status_line_info* info) {
    std::lock_guard<std::mutex> hold(g_line_lock);
    return parse_locked(info);
}

void status_line_copy(char* out, size_t size) {
    if (!out || size == 0) return;
    std::lock_guard<std::mutex> hold(g_line_lock);
    // snprintf truncates to size and always terminates.
    snprintf(out, size, "%s", g_line);
}

// ---------------------------------------------------------------- certificate lock

void cert_lock_update(uint32_t number, int level, int kind) {
    // Example: stored 5:2:1. An update of (5,1,1) is skipped. An update of (5,3,0) is stored as
    // 5:3:0 because the level rose, even though the kind fell.
    level = level < 0 ? 0 : level > 5 ? 5 : level;
    kind = kind < 0 ? 0 : kind > 3 ? 3 : kind;
    uint32_t old;
    int old_level, old_kind;
    cert_lock_get(&old, &old_level, &old_kind);
    if (old == number && level <= old_level && kind <= old_kind) return;
    if (old == 0)
        log_info("Lock to Keystead server certificate #%X (%s:%s)", number, cert_kind_name(kind), cert_level_name(level));
    else if (number == 0)
        log_info("Unlock from Keystead server certificate #%X", old);
    else if (old == number)
        log_info("Upgrade Keystead server certificate lock #%X from %s:%s to %s:%s", number, cert_kind_name(old_kind),
                 cert_level_name(old_level), cert_kind_name(kind), cert_level_name(level));
    else
        log_info("Move Keystead server certificate lock from #%X (%s:%s) to #%X (%s:%s)", old, cert_kind_name(old_kind),
                 cert_level_name(old_level), number, cert_kind_name(kind), cert_level_name(level));
    char text[40];
    snprintf(text, sizeof text, "%u:%u:%u", number, static_cast<unsigned>(level), static_cast<unsigned>(kind));
    // Commits only when the stored text differs, so a repeat write costs no commit.
    if (strcmp(conf_get(CONF_KSCERTSERIAL), text) != 0) {
        conf_set(CONF_KSCERTSERIAL, text);
        conf_commit();
    }
}

void cert_lock_apply_pending() {
    uint32_t number;
    int level, kind;
    if (!cert_lock_pending(&number, &level, &kind)) return;
    // Cleared before the update, so a pending lock is applied once.
    cert_lock_pending_clear();
    cert_lock_update(number, level, kind);
}

void cert_lock_clear() {
    // Number 0 is the unlocked state and takes the "Unlock" log branch when something was locked.
    cert_lock_update(0, 0, 0);
    core_config_changed_set(1);
}

int cert_lock_kind() {
    uint32_t number;
    int level, kind;
    cert_lock_get(&number, &level, &kind);
    return kind;
}

void cert_lock_server_named(const char* setting, const char* server) {
    std::lock_guard<std::mutex> hold(g_named_lock);
    // A null argument stores an empty text, which lock_key never matches.
    g_named_setting = setting ? setting : "";
    g_named_server = server ? server : "";
}

uint32_t cert_sn_read(const char* server, int* level, int* kind) {
    // Outputs are zeroed first, so a missing server or line reads as 0:0:0.
    if (level) *level = 0;
    if (kind) *kind = 0;
    if (!server) return 0;
    const std::string key = lock_key(server);
    std::vector<std::string> lines;
    read_lines(serials_path(), &lines);
    uint32_t number = 0;
    for (const auto& line : lines) {
        if (!same_server(line, key.c_str())) continue;
        unsigned n = 0, l = 0, k = 0;
        // key.size()+1 skips the server and its tab. Fields absent from the line stay 0, and only
        // the first matching line counts.
        sscanf(line.c_str() + key.size() + 1, "%x\t%x\t%x", &n, &l, &k);
        number = n;
        if (level) *level = static_cast<int>(l);
        if (kind) *kind = static_cast<int>(k);
        break;
    }
    return number;
}

int write_cert_sn(const char* server, uint32_t number, int level, int kind) {
    if (!server) return -1;
    const char* current = conf_get(CONF_SERVER);
    const std::string key = lock_key(server);
    // Both texts go through lock_key, so a hinted and an unhinted text for the same server agree.
    if (key != lock_key(current)) {
        log_debug("Skip write_cert_sn for %s (current server is %s)", server, current);
        return -1;
    }
    // A tab or line break in the key would break the tab-separated, one-line-per-server format.
    if (key.empty() || key.find_first_of("\t\r\n") != std::string::npos) {
        log_debug("Skip write_cert_sn for an unusable server name");
        return -1;
    }
    char first[600];
    snprintf(first, sizeof first, "%s\t%x\t%x\t%x\n", key.c_str(), number, static_cast<unsigned>(level),
             static_cast<unsigned>(kind));
    // The new line goes first and every older line of this server is dropped, which leaves one
    // line per server.
    std::string out = first;
    std::vector<std::string> lines;
    std::string path = serials_path();
    read_lines(path, &lines);
    // Other servers' lines are kept whole, whatever their length.
    for (const auto& l : lines)
        if (!same_server(l, key.c_str())) out += l + "\n";
    int err = plat_write_file_atomic(path.c_str(), out.data(), out.size());
    if (err) {
        log_error("Cannot write %s (error %d)", path.c_str(), err);
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- setup profile

void ks_setup_load(ks_setup* out, int strict) {
    // Starts zeroed, so other_flag, disabled and a skipped proxy address stay 0 or empty.
    memset(out, 0, sizeof *out);
    snprintf(out->name, sizeof out->name, "[Active]");
    snprintf(out->server, sizeof out->server, "%s", conf_get(CONF_SERVER));
    snprintf(out->account, sizeof out->account, "%s", conf_get(CONF_NAME));
    snprintf(out->domain, sizeof out->domain, "%s", conf_get(CONF_DOMAIN));
    unsigned protocol = conf_get_uint(CONF_PROTOCOL);
    // Out-of-range protocol values become 0.
    out->protocol = static_cast<uint8_t>(protocol > 6 ? 0 : protocol);
    const char* proxy = conf_get(CONF_PROXYADDRESS);
    if (!(strict && proxy[0] == '#')) snprintf(out->proxy_address, sizeof out->proxy_address, "%s", proxy);
    snprintf(out->proxy_user, sizeof out->proxy_user, "%s", conf_get(CONF_PROXYUSER));
    snprintf(out->proxy_pass, sizeof out->proxy_pass, "%s", conf_get(CONF_PROXYPASS));
}

int ks_setup_activate(const ks_setup* p) {
    // Only an empty server, account or domain stops activation; disabled only picks the word
    // logged.
    if (!p->server[0] || !p->account[0] || !p->domain[0]) {
        log_info("Cannot activate KS Setup '%s': %s", p->name, p->disabled ? "disabled" : "incomplete");
        return 0;
    }
    char protocol[8];
    snprintf(protocol, sizeof protocol, "%u", p->protocol > 6 ? 0u : p->protocol);
    // Each setup_set adds 0 or 1, so the result ranges from 0 to 7.
    int changed = setup_set(CONF_SERVER, p->server) + setup_set(CONF_NAME, p->account) +
                  setup_set(CONF_DOMAIN, p->domain) + setup_set(CONF_PROTOCOL, protocol) +
                  setup_set(CONF_PROXYADDRESS, p->proxy_address) + setup_set(CONF_PROXYUSER, p->proxy_user) +
                  setup_set(CONF_PROXYPASS, p->proxy_pass);
    // The server goes in again last: readers of it see a complete profile.
    if (changed) conf_set(CONF_SERVER, p->server);
    return changed;
}

// ---------------------------------------------------------------- logo

void logo_set(const char* ext, uint32_t value, const void* image, size_t len) {
    std::lock_guard<std::mutex> hold(g_logo_lock);
    snprintf(g_logo.ext, sizeof g_logo.ext, "%s", ext ? ext : "");
    g_logo.value = value;
    // The image is copied into the record. A null image or a zero length empties it.
    if (image && len > 0) g_logo.image.assign(static_cast<const unsigned char*>(image), static_cast<const unsigned char*>(image) + len);
    else g_logo.image.clear();
}

const char* logo_get(uint32_t* value) {
    std::lock_guard<std::mutex> hold(g_logo_lock);
    if (value) *value = g_logo.value;
    // Null while no image is kept, even if an extension was set.
    return g_logo.image.empty() ? nullptr : g_logo.ext;
}

unsigned char* logo_image(size_t* len) {
    std::lock_guard<std::mutex> hold(g_logo_lock);
    if (len) *len = g_logo.image.size();
    // The copy is made under the lock, so a concurrent logo_set cannot change it midway.
    return reinterpret_cast<unsigned char*>(str_dup_len(g_logo.image.data(), ptrdiff_t(g_logo.image.size())));
}

const char* logo_url() {
    std::lock_guard<std::mutex> hold(g_logo_lock);
    // An extension of at most 15 characters plus "/cust_logo." fits the 32-byte buffer.
    snprintf(t_sl.logo_url, sizeof t_sl.logo_url, "/cust_logo.%s", g_logo.ext);
    return t_sl.logo_url;
}

void statusline_install_core_hooks() {
    core_hooks.status_line_put_chars = status_line_put_chars;
    core_hooks.cert_lock_clear = cert_lock_clear;
    core_hooks.status_line_sign = [] {
        status_line_info info{};
        // Returns -1 for an unparsable line, else the character at index 2 as an unsigned value,
        // for example '+' or '-'.
        return status_line_parse(&info) < 0 ? -1 : int(static_cast<unsigned char>(info.sign[0]));
    };
}
