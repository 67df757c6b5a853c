// link_driver [core options] --server HOST[:PORT] --name NAME --domain DOMAIN
//             [--account HEX] [--token TEXT] [--login-after SECONDS] [--seconds N]
//             [--until-connected] [--suspend-allowed] [--suspend-when-connected]
//             [--break-wait-when-connected] [--protocol N] [--set-when-connected ITEM=VALUE]
//             [--show-wss]
// Runs the server link the way the client will once the browser session
// exists: the device core starts, the server-link thread waits for a login,
// and this program, standing in for the WSS thread, posts the session event a
// browser's connect request would (server name, account, token). The
// stand-in session handler on the link's thread applies the parameters and
// wakes the link. Lines on stdout: "session event N ..." for what the link
// posts, "status line: TEXT" whenever the status line changes, and
// "link state: connected" each time the status line shows the link in state 15.
// --break-wait-when-connected makes the link thread's wait fail once the link
// is up: its epoll descriptor is swapped for /dev/null for a second ("wait
// broken", "wait mended"). --protocol is the setting Protocol the parameters
// carry (0 when not given). --set-when-connected changes a setting once the
// link is up, as another part of the program would, without telling the link
// ("set ITEM=VALUE"). With --show-wss, what the link's threads post to the
// WSS thread is printed as "wss text: TEXT" (anything unprintable as \xNN).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/conf.h"
#include "core/device.h"
#include "core/hooks.h"
#include "core/ioloop.h"
#include "core/ipc.h"
#include "core/log.h"
#include "platform/signals.h"
#include "serverlink/statusline.h"
#include "serverlink/zid.h"

namespace {

struct driver_args {
    std::string server, name, domain, token;
    unsigned account = 0;
    double login_after = 1;
    double seconds = 0;
    bool until_connected = false;
    bool suspend_allowed = false;
    bool suspend_when_connected = false;  // raise the suspend signal once, when the link is up
    bool break_wait = false;              // make the link's wait fail once, when the link is up
    std::string protocol = "0";
    std::string set_when_connected;  // ITEM=VALUE
    bool show_wss = false;
};
driver_args g_args;
std::atomic<bool> g_connected{false};
std::atomic<bool> g_link_done{false};

__attribute__((format(printf, 1, 2))) void out(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::printf("\n");
    std::fflush(stdout);
}

// The parameters travel as the browser's event 0 does: session id, n, then
// the text (here tab-separated key=value pairs of the driver's own), NUL.
std::vector<unsigned char> connect_event() {
    char text[1024];
    std::snprintf(text, sizeof text, "server=%s\tname=%s\tdomain=%s\taccount=%x\ttoken=%s", g_args.server.c_str(),
                  g_args.name.c_str(), g_args.domain.c_str(), g_args.account, g_args.token.c_str());
    std::vector<unsigned char> ev(8);
    uint32_t session = 0, n = 0;  // no browser session: parameters from the command line
    std::memcpy(ev.data(), &session, 4);
    std::memcpy(ev.data() + 4, &n, 4);
    ev.insert(ev.end(), text, text + std::strlen(text) + 1);
    return ev;
}

std::string field(const std::string& text, const char* key) {
    std::string k = std::string(key) + "=";
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\t', at);
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, k.size(), k) == 0) return text.substr(at + k.size(), end - at - k.size());
        at = end + 1;
    }
    return {};
}

// The process's one epoll descriptor (the link thread's loop), or -1.
int loop_descriptor() {
    int found = -1, count = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        char path[300], target[64] = "";
        std::snprintf(path, sizeof path, "/proc/self/fd/%s", e->d_name);
        ssize_t n = readlink(path, target, sizeof target - 1);
        if (n > 0 && std::strncmp(target, "anon_inode:[eventpoll]", size_t(n)) == 0) {
            found = std::atoi(e->d_name);
            count++;
        }
    }
    closedir(d);
    return count == 1 ? found : -1;
}

// The link's wait fails while its epoll descriptor names /dev/null; the
// loop is woken so that it waits again at once.
void break_wait() {
    int fd = loop_descriptor();
    int keep = fd >= 0 ? dup(fd) : -1;
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (keep < 0 || null_fd < 0 || dup2(null_fd, fd) < 0) {
        out("cannot break the wait");
        return;
    }
    close(null_fd);
    out("wait broken");
    // Signal 26 wakes the loop (it asks for the browser-access proxy, which
    // this program does not run).
    ios_raise_signal(26);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    dup2(keep, fd);
    close(keep);
    out("wait mended");
}

// Stand-in for the browser session's handler, on the server-link thread.
void session_event(int code, const void* data, size_t len) {
    switch (code) {
    case 0: {
        if (!data || len <= 8) {
            out("session event 0 refused: no parameters");
            return;
        }
        std::string text(static_cast<const char*>(data) + 8, len - 8);
        text = text.c_str();  // up to the NUL
        std::string server = field(text, "server");
        if (server.empty()) {
            out("session event 0 refused: no server");
            return;
        }
        conf_set(CONF_SERVER, server.c_str());
        conf_set(CONF_NAME, field(text, "name").c_str());
        conf_set(CONF_DOMAIN, field(text, "domain").c_str());
        conf_set(CONF_PROTOCOL, g_args.protocol.c_str());
        conf_set(CONF_PROXYADDRESS, "");
        // The server's own certificate lock, as stored when it was last used.
        int level = 0, kind = 0;
        uint32_t number = cert_sn_read(server.c_str(), &level, &kind);
        cert_lock_update(number, level, kind);
        log_debug("Updated config => %s", server.c_str());
        out("session event 0: parameters for %s", server.c_str());
        ios_raise_signal(24);
        ks_zid_set_loop_timeout(0);
        return;
    }
    case 2:
        if (!data) out("session event 2: waiting for a browser login");
        return;
    case 3:
        out("session event 3: link up");
        return;
    case 4:
        if (len == 4) {
            uint32_t version = 0;
            std::memcpy(&version, data, 4);
            out("session event 4: relay services enabled, protocol %u", version);
        } else {
            out("session event 4: the server did not accept the link");
        }
        return;
    case 9:
        return;
    default:
        out("session event %d", code);
    }
}

// A text the link posts to the WSS thread (a status for the browser).
void wss_text(const void* data, size_t len) {
    if (!g_args.show_wss) return;
    std::string text;
    for (size_t i = 0; i < len; i++) {
        unsigned char ch = static_cast<const unsigned char*>(data)[i];
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", ch);
        text += ch >= 32 && ch < 127 ? std::string(1, char(ch)) : std::string(hex);
    }
    out("wss text: %s", text.c_str());
}

// Sets ITEM=VALUE without a word to the link.
void set_item(const std::string& assignment) {
    size_t eq = assignment.find('=');
    int index = eq == std::string::npos ? -1 : conf_item_index(assignment.substr(0, eq).c_str());
    if (index < 0 || conf_set(index, assignment.c_str() + eq + 1) < 0) {
        out("cannot set %s", assignment.c_str());
        return;
    }
    out("set %s", assignment.c_str());
}

int run_driver() {
    std::thread link([] {
        ks_zid_initialize();
        g_link_done = true;
    });
    // This thread is the WSS thread's stand-in.
    ipc_set_own_id(IPC_ID_WSS);
    ipc_open();
    ipc_set_handler(0, wss_text);
    auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    bool posted = false;
    char last[256] = "";
    while (!g_link_done) {
        if (!posted && elapsed() >= g_args.login_after) {
            std::vector<unsigned char> ev = connect_event();
            browser_session_post(0, ev.data(), ev.size());
            posted = true;
        }
        char line[256];
        status_line_copy(line, sizeof line);
        line[std::strcspn(line, "\r\n")] = 0;
        if (std::strcmp(line, last) != 0) {
            std::snprintf(last, sizeof last, "%s", line);
            out("status line: %s", line);
            // Its third letter is the server link's: '+' once it reached state 15.
            bool up = line[0] == 'V' && line[1] && line[2] == '+';
            if (up && !g_connected) out("link state: connected");
            if (up && g_args.break_wait) {
                g_args.break_wait = false;
                break_wait();
            }
            if (up && !g_args.set_when_connected.empty()) {
                set_item(g_args.set_when_connected);
                g_args.set_when_connected.clear();
            }
            if (up && g_args.suspend_when_connected) {
                g_args.suspend_when_connected = false;
                out("suspend signal raised");
                ios_raise_signal(24);
            }
            g_connected = up;
        }
        ipc_drain();
        bool stop = (g_args.seconds > 0 && elapsed() >= g_args.seconds) || (g_args.until_connected && g_connected);
        if (stop && !(ios_signal_word() & IOS_SIG_TERMINATE)) ios_raise_signal(15);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    link.join();
    ipc_close();
    return 0;
}

bool number(const char* text, double* out) {
    char* end = nullptr;
    double v = std::strtod(text, &end);
    if (!*text || *end || v < 0) return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // The core's own options stay on its command line; the driver's are taken out.
    std::vector<char*> core_argv{argv[0]};
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "link_driver: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        bool ok = true;
        if (a == "--server") g_args.server = value();
        else if (a == "--name") g_args.name = value();
        else if (a == "--domain") g_args.domain = value();
        else if (a == "--token") g_args.token = value();
        else if (a == "--account") {
            char* end = nullptr;
            const char* v = value();
            g_args.account = unsigned(std::strtoul(v, &end, 16));
            ok = *v && !*end;
        } else if (a == "--login-after") ok = number(value(), &g_args.login_after);
        else if (a == "--seconds") ok = number(value(), &g_args.seconds);
        else if (a == "--until-connected") g_args.until_connected = true;
        else if (a == "--suspend-allowed") g_args.suspend_allowed = true;
        else if (a == "--suspend-when-connected") g_args.suspend_when_connected = true;
        else if (a == "--break-wait-when-connected") g_args.break_wait = true;
        else if (a == "--protocol") g_args.protocol = value();
        else if (a == "--set-when-connected") g_args.set_when_connected = value();
        else if (a == "--show-wss") g_args.show_wss = true;
        else core_argv.push_back(argv[i]);
        if (!ok) {
            std::fprintf(stderr, "link_driver: bad value for %s\n", a.c_str());
            return 2;
        }
    }
    if (g_args.server.empty()) {
        std::fprintf(stderr, "link_driver: --server is required\n");
        return 2;
    }
    core_argv.push_back(nullptr);
    if (plat_signals_start() != 0) {
        std::fprintf(stderr, "link_driver: cannot set up signal handling\n");
        return 1;
    }
    serverlink_install();
    ks_zid_set_suspend_allowed(g_args.suspend_allowed);
    core_hooks.run = run_driver;
    core_hooks.browser_session_event = session_event;
    return core_main_entry(int(core_argv.size() - 1), core_argv.data());
}
