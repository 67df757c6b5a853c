// The viewer table, the template expansion and the start of a viewer.
#include "webconsole/viewer.h"

#include "core/log.h"
#include "core/port.h"
#include "crypto/hash.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/random.h"
#include "webconsole/web.h"

#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

// Terminal sessions try putty first, then ssh or telnet in the desktop's terminal.
const viewer_def k_viewers[] = {
    {"rdp", nullptr, 12, "Remote Desktop", "xfreerdp", "%exe% /v:%host%{:%port%} {/u:%user%}"},
    {"vnc", "tvnc", 6, "TigerVNC", "vncviewer", "%exe% %host%{::%port%}", "-passwd"},
    {"folder", nullptr, 10, "Open Folder", "xdg-open", "%exe% smb://%host%/%path%"},
    {"ssh", nullptr, 4, "SSH (PuTTY)", "putty", "%exe% -ssh {%user%@}%host% -P %port%"},
    {"ssh", "xssh", 4, "SSH (terminal)", "x-terminal-emulator", "%exe% -e ssh -p %port% {%user%@}%host%"},
    {"telnet", nullptr, 6, "Telnet (PuTTY)", "putty", "%exe% -telnet %host% -P %port%"},
};

// Upper bound on one expanded word: viewer_expand fails as soon as its output passes 1900
// characters, checked after each template character or variable.
constexpr size_t EXPANSION_MAX = 1900;
// The credentials rows' viewer reads what its command line lacks from standard input.
constexpr char k_stdin_word[] = "/from-stdin:force";
// Braces may nest at most 10 deep; an eleventh open brace makes viewer_expand fail.
constexpr int GROUP_DEPTH_MAX = 10;

std::string url_text(const viewer_request& r, bool credentials) {
    std::string u = std::string(r.service ? r.service : "") + "://";
    if (credentials && r.user && *r.user) {
        u += r.user;
        if (r.password && *r.password) u += std::string(":") + r.password;
        u += "@";
    }
    u += r.host ? r.host : "";
    if (r.port && *r.port) u += std::string(":") + r.port;
    if (r.path && *r.path) {
        if (r.path[0] != '/') u += '/';
        u += r.path;
    }
    return u;
}

// The value of a variable; false for a name this expansion does not know.
bool variable(const std::string& name, const std::string& program, const viewer_request& r, std::string* value,
              bool* is_password) {
    auto text = [](const char* s) { return std::string(s ? s : ""); };
    *is_password = false;
    // Null request fields give empty text. real_host and real_port fall back to host and port.
    // path loses one leading slash so "/%path%" in a template does not double it. Any name
    // starting with "user" or "pass" matches, and only the pass forms mark the value as a
    // password.
    if (name == "exe") *value = program;
    else if (name == "proto") *value = text(r.service);
    else if (name == "host") *value = text(r.host);
    else if (name == "port") *value = text(r.port);
    else if (name == "real_host") *value = text(r.real_host ? r.real_host : r.host);
    else if (name == "real_port") *value = text(r.real_port ? r.real_port : r.port);
    else if (name == "path") *value = text(r.path && r.path[0] == '/' ? r.path + 1 : r.path);
    else if (name.compare(0, 4, "user") == 0) *value = text(r.user);
    else if (name.compare(0, 4, "pass") == 0) *value = text(r.password), *is_password = true;
    else if (name == "url") *value = url_text(r, true);
    else if (name == "url_nc") *value = url_text(r, false);
    else return false;
    return true;
}

// One open brace of the template. produced becomes true once a variable inside it, or a nested
// group that produced, gives non-empty text; otherwise its closing brace cuts the output back to
// drop_from.
struct group {
    size_t drop_from;  // where the group and the blanks before it start in the output
    bool produced;
};

// Length of s without its trailing spaces. A group records this so that, when it produces nothing,
// the spaces before it go too.
size_t blanks_start(const std::string& s) {
    size_t n = s.size();
    while (n > 0 && s[n - 1] == ' ') n--;
    return n;
}

}  // namespace

// Copies templ into out->text, replacing %name% with the request's value and %% with one percent;
// an unknown name is kept with its percent signs. Example: "{:%port%}" gives ":22" for port "22"
// and nothing for an empty port. Fails on an unmatched brace, an unterminated percent, depth over
// 10 or output over 1900; trailing spaces are trimmed at the end.
bool viewer_expand(const char* templ, const std::string& program, const viewer_request& req, viewer_expansion* out) {
    std::string& s = out->text;
    s.clear();
    out->password_at = out->password_len = 0;
    std::vector<group> groups;
    for (const char* p = templ; *p; p++) {
        if (*p == '{') {
            if (int(groups.size()) >= GROUP_DEPTH_MAX) return false;
            groups.push_back({blanks_start(s), false});
        } else if (*p == '}') {
            if (groups.empty()) return false;
            group g = groups.back();
            groups.pop_back();
            if (!g.produced) s.resize(g.drop_from);
            else if (!groups.empty()) groups.back().produced = true;
        } else if (*p == '%') {
            const char* end = strchr(p + 1, '%');
            if (!end) return false;
            std::string name(p + 1, size_t(end - p - 1)), value;
            bool password = false;
            if (name.empty()) {
                s += '%';
            } else if (variable(name, program, req, &value, &password)) {
                // Only the last non-empty password variable's position is kept; viewer_launch
                // masks this span with stars in the logged command.
                if (password && !value.empty()) out->password_at = s.size(), out->password_len = value.size();
                s += value;
                if (!value.empty() && !groups.empty()) groups.back().produced = true;
            } else {
                s += "%" + name + "%";
            }
            // The loop's increment then steps past the closing percent.
            p = end;
        } else {
            s += *p;
        }
        if (s.size() > EXPANSION_MAX) return false;
    }
    if (!groups.empty()) return false;
    s.resize(blanks_start(s));
    // Trimming can shorten the text under the recorded span; the span is then cleared so the
    // masking replace in viewer_launch stays inside the text.
    if (out->password_at + out->password_len > s.size()) out->password_at = out->password_len = 0;
    return true;
}

// Null or empty is accepted. Otherwise a value may not start with '-', may not contain spaces,
// control characters, DEL or any listed shell or template character, and may contain a slash only
// with allow_slash. Example: "host-1" passes; "-x" and "a b" fail.
bool viewer_value_ok(const char* value, bool allow_slash) {
    if (!value || !*value) return true;
    if (value[0] == '-') return false;
    for (const char* c = value; *c; c++) {
        auto b = static_cast<unsigned char>(*c);
        if (b < 0x21 || b == 0x7f || strchr("\"'`$&|;<>(){}[]*?!~^%\\,=", b)) return false;
        if (b == '/' && !allow_slash) return false;
    }
    return true;
}

namespace {

// The program's full path when it is an executable file in a PATH folder
// (the environment as the page code sees it).
bool find_on_path(const char* program, std::string* full) {
    // PATH comes from cgi_getenv, with "/usr/bin:/bin" when unset. Empty entries are skipped, and
    // the first folder holding a regular file with the owner-execute bit wins.
    const char* path = cgi_getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t colon = dirs.find(':', at);
        std::string dir = dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        // After the last entry, at moves past the end, which ends the loop; the <= bound still
        // reads an entry after a final colon, which is empty and skipped.
        at = colon == std::string::npos ? dirs.size() + 1 : colon + 1;
        if (dir.empty()) continue;
        std::error_code ec;
        std::filesystem::path candidate = std::filesystem::path(dir) / program;
        auto st = std::filesystem::status(candidate, ec);
        if (!ec && std::filesystem::is_regular_file(st) &&
            (st.permissions() & std::filesystem::perms::owner_exec) != std::filesystem::perms::none) {
            *full = candidate.string();
            return true;
        }
    }
    return false;
}

// A password that only travels on standard input: one line of printable text.
bool stdin_password_ok(const char* p) {
    // Control characters and DEL are refused, so a newline cannot split the password across the
    // lines sent on standard input. Null passes.
    for (; p && *p; p++)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) return false;
    return true;
}

// A file of ours holding a secret for one viewer's start: written 0600 in
// the data folder, removed after VIEWER_SECRET_LIFE_MS whatever the viewer does.
bool secret_file(const uint8_t* data, size_t len, std::string* path) {
    // The name is "viewer-" plus 16 hex digits from 8 random bytes. The file is written whole
    // through plat_write_file_atomic, and a detached thread deletes it later even if the caller
    // has returned.
    uint8_t id[8];
    if (!plat_random_bytes(id, sizeof id)) return false;
    char name[32] = "viewer-";
    for (int i = 0; i < 8; i++) snprintf(name + 7 + 2 * i, 3, "%02x", id[i]);
    *path = config_file_path(name);
    if (plat_write_file_atomic(path->c_str(), data, len) != 0) return false;
    std::thread([p = *path] {
        std::this_thread::sleep_for(std::chrono::milliseconds(VIEWER_SECRET_LIFE_MS));
        plat_unlink(p.c_str());
    }).detach();
    return true;
}

// The port must be at most five digits and no more than 65535; an empty port passes. The host must
// be non-empty. A password sent on standard input needs only stdin_password_ok, so it may hold
// characters viewer_value_ok refuses. Only the path may contain slashes.
bool request_ok(const viewer_request& r, bool password_on_stdin) {
    const char* port = r.port ? r.port : "";
    if (strspn(port, "0123456789") != strlen(port) || strlen(port) > 5 || atoi(port) > 65535) return false;
    bool password_ok = password_on_stdin ? stdin_password_ok(r.password) : viewer_value_ok(r.password, false);
    return r.host && *r.host && viewer_value_ok(r.host, false) && viewer_value_ok(r.user, false) && password_ok &&
           viewer_value_ok(r.path, true) && viewer_value_ok(r.real_host, false);
}

}  // namespace

// Rows are tried in table order. A row matches on its service or alternative name, and local-only
// rows are skipped unless local_port. The first row whose program is found on PATH is returned,
// with its full path in program, so a later row with the same name is used only when the earlier
// row's program is missing.
const viewer_def* viewer_find(const char* service, std::string* program, bool local_port) {
    for (const viewer_def& row : k_viewers) {
        if ((row.flags & VIEWER_LOCAL_ONLY) && !local_port) continue;
        if (!service || (strcmp(service, row.service) != 0 && !(row.alternative && strcmp(service, row.alternative) == 0)))
            continue;
        if (find_on_path(row.program, program)) return &row;
    }
    return nullptr;
}

void viewer_list_send(void (*send)(void* user, const char* line), void* user) {
    for (const viewer_def& row : k_viewers) {
        std::string program;
        // A row is listed only when a lookup by its own alternative, or else service, name lands
        // on that same row. Each line is "J@;" followed by service, name and title separated by
        // tabs.
        if (viewer_find(row.alternative ? row.alternative : row.service, &program, true) != &row) continue;
        std::string line = std::string("J@;") + row.service + "\t" + (row.alternative ? row.alternative : row.service) +
                           "\t" + row.title;
        send(user, line.c_str());
    }
}

// At most the first 8 password bytes, zero-padded, are encrypted as one DES block under the fixed
// key into out.
void viewer_vnc_password(const char* password, uint8_t out[8]) {
    // The VNC form's key {23, 82, 107, 6, 35, 78, 88, 7} with each byte's bits
    // mirrored, as FIPS DES numbers them.
    static const uint8_t k_key[8] = {0xE8, 0x4A, 0xD6, 0x60, 0xC4, 0x72, 0x1A, 0xE0};
    uint8_t block[8] = {};
    for (size_t i = 0; i < 8 && password[i]; i++) block[i] = uint8_t(password[i]);
    des_schedule ks;
    des_set_key(k_key, &ks);
    des_encrypt_block(block, out, &ks);
}

// argv ends with a null pointer, and the log shows the masked text, never the words. With input,
// the process gets it on standard input and wait_ms is not used; otherwise plat_process_run waits
// up to wait_ms. Any non-zero result is logged and returned.
int viewer_run(uint32_t wait_ms, uint32_t flags, const std::vector<std::string>& words, const std::string& shown,
               const std::string* input) {
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    log_info("NP Exec: %s", shown.c_str());
    bool waited = wait_ms != 0 && !input;
    // A waited run's result is read as the exit code (the platform gives a
    // start error the same way).
    int rc = input ? plat_process_run_input(argv.data(), flags, *input) : plat_process_run(argv.data(), wait_ms, flags, nullptr);
    if (rc != 0 && waited)
        log_error("NP exited with error %d", rc);
    else if (rc != 0)
        log_error("NP failed with error %d", rc);
    return rc;
}

// Splits the row's command at single spaces and expands each word, dropping words that expand to
// nothing. Then it adds the stdin switch or the password-file option and runs the viewer. Returns
// VIEWER_REFUSED, VIEWER_BAD_FORMAT or VIEWER_OOM with a message in text; otherwise it returns
// viewer_run's result with text cleared.
int viewer_launch(const viewer_def* row, const std::string& program, const viewer_request& req, std::string* text) {
    bool has_password = req.password && *req.password;
    // Standard input carries the password only when the row asks for it and both user and password
    // are given; otherwise the password must pass as command-line text.
    bool credentials = (row->flags & VIEWER_CREDENTIALS) && req.user && *req.user && has_password;
    bool password_file = row->password_file_option && has_password;
    if (!request_ok(req, credentials || password_file)) {
        *text = "Refused name";
        log_error("NP refused: %s request with a refused name", req.service ? req.service : "?");
        return VIEWER_REFUSED;
    }
    std::vector<std::string> words;
    std::string shown;
    std::string command = row->command;
    for (size_t at = 0; at < command.size();) {
        size_t blank = command.find(' ', at);
        std::string word = command.substr(at, blank == std::string::npos ? std::string::npos : blank - at);
        at = blank == std::string::npos ? command.size() : blank + 1;
        viewer_expansion e;
        if (!viewer_expand(word.c_str(), program, req, &e)) {
            *text = "Bad service command format";
            return VIEWER_BAD_FORMAT;
        }
        if (e.text.empty()) continue;
        std::string masked = e.text;
        // With no password the span is empty and the text is logged unchanged.
        masked.replace(e.password_at, e.password_len, e.password_len, '*');
        shown += (shown.empty() ? "" : " ") + masked;
        words.push_back(e.text);
    }
    if (credentials) {
        words.push_back(k_stdin_word);
        shown += std::string(" ") + k_stdin_word;
    }
    if (password_file) {
        uint8_t file[8];
        viewer_vnc_password(req.password, file);
        std::string path;
        if (!secret_file(file, sizeof file, &path)) {
            log_error("NP failed: cannot write the viewer's password file");
            *text = "OOM";
            return VIEWER_OOM;
        }
        // Options before the host: the viewer's first word is its program.
        words.insert(words.begin() + 1, {row->password_file_option, path});
        shown += std::string(" ") + row->password_file_option + " " + path;
    }
    // The domain prompt comes first: an empty line, then the password.
    std::string input = credentials ? std::string("\n") + req.password + "\n" : std::string();
    int rc = viewer_run(0, PLAT_CREATE_NO_WINDOW, words, shown, credentials ? &input : nullptr);
    text->clear();
    return rc;
}
