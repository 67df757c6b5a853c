#include "service/usbip.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/local_socket.h"
#include "platform/net.h"
#include "platform/process.h"
#include "service/route.h"

namespace {

enum : int {
    USBIP_INVALID_PARAMETER = 87,
    USBIP_NOT_FOUND = 1168,
    USBIP_NO_PORT = 1627,
    USBIP_PORTS_MAX = 64,  // the controller's ports we look through
    USBIP_CONTROLLERS_MAX = 16,
    VHCI_PORT_USED = 6,    // a port's state in the controller's status rows
};

struct attached {
    long uid;
    std::string host, port, busid;
    int vhci_port;
};
std::mutex g_lock;
std::vector<attached> g_attached;

// A host name or a dotted address: letters, digits, dots and inner dashes
// only (never a blank, which the address parser would stop at).
bool host_ok(const std::string& h) {
    return !h.empty() && h.size() <= 253 && h[0] != '-' && h[0] != '.' &&
           h.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") == std::string::npos;
}

bool port_ok(const std::string& p) {
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    long v = std::stol(p);
    return v >= 1 && v <= 65535;
}

// "1-1.2": bus number, a dash, then the port path.
bool busid_ok(const std::string& b) {
    size_t dash = b.find('-');
    return dash != std::string::npos && dash > 0 && b.find_first_not_of("0123456789") == dash && dash + 1 < b.size() &&
           b.find_first_not_of("0123456789.", dash + 1) == std::string::npos && b.size() <= 32;
}

std::string tool(const usbip_context& ctx) {
    std::string own = ctx.tool_folder + "/usbip";
    plat_stat_info st;
    return plat_stat(own.c_str(), &st) == 0 ? own : "usbip";
}

int run_tool(const usbip_context& ctx, std::vector<std::string> args) {
    std::string program = tool(ctx);
    std::vector<const char*> argv{program.c_str()};
    for (auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return plat_process_run(argv.data(), static_cast<uint32_t>(ctx.wait_ms), PLAT_CREATE_NO_WINDOW, nullptr);
}

// The controller port the tool recorded for this host, port and bus id; -1.
int recorded_port(const usbip_context& ctx, const std::string& host, const std::string& port, const std::string& busid) {
    std::string want = host + " " + port + " " + busid;
    for (int n = 0; n < USBIP_PORTS_MAX; n++) {
        std::string text;
        if (plat_read_file((ctx.state_folder + "/port" + std::to_string(n)).c_str(), 1024, &text) != 0) continue;
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        if (text == want) return n;
    }
    return -1;
}

// Whether the controller shows port n in use: a row "hub port state ..." of
// its status file(s) ("status", then "status.1" ... for more controllers).
bool port_in_use(const usbip_context& ctx, int n) {
    for (int c = 0; c < USBIP_CONTROLLERS_MAX; c++) {
        std::string text;
        std::string file = ctx.controller_folder + (c ? "/status." + std::to_string(c) : "/status");
        if (plat_read_file(file.c_str(), 65536, &text) != 0) continue;
        size_t at = text.find('\n');  // past the header line
        while (at != std::string::npos && at + 1 < text.size()) {
            char hub[8] = "";
            int port = -1, state = -1;
            if (std::sscanf(text.c_str() + at + 1, "%7s %d %d", hub, &port, &state) == 3 && port == n)
                return state == VHCI_PORT_USED;
            at = text.find('\n', at + 1);
        }
    }
    return false;
}

// The index of the caller's attach of host, port and bus id in g_attached; -1.
long find_attached(const usbip_context& ctx, const std::string& host, const std::string& port,
                   const std::string& busid) {
    for (size_t i = 0; i < g_attached.size(); i++) {
        const attached& a = g_attached[i];
        if ((a.uid == ctx.caller_uid || ctx.caller_uid <= 0) && a.host == host && a.port == port && a.busid == busid)
            return static_cast<long>(i);
    }
    return -1;
}

// The device's address, when the host is one (network order; 0 for a name).
uint32_t address_of(const std::string& host) {
    in_addr a{};
    return plat_inet_aton(host.c_str(), &a) ? a.s_addr : 0;
}

// The service's own connection to a device of the user's reaches it through
// the user's table, while one of the user's attaches to it lasts.
void reach(long uid, const std::string& host, bool on) {
    uint32_t addr = address_of(host);
    if (!addr || uid <= 0) return;
    if (!on)
        for (const attached& a : g_attached)
            if (a.uid == uid && a.host == host) return;  // another attach still uses it
    route_device_reach(uid, addr, on);
}

int status(const usbip_context& ctx, const std::string& host, const std::string& port, const std::string& busid) {
    std::lock_guard<std::mutex> hold(g_lock);
    long i = find_attached(ctx, host, port, busid);
    if (i < 0) return USBIP_NOT_FOUND;
    if (port_in_use(ctx, g_attached[static_cast<size_t>(i)].vhci_port)) return 0;
    std::fprintf(ctx.out, "usbip: %s %s of uid %ld is no longer attached\n", host.c_str(), busid.c_str(),
                 ctx.caller_uid);
    long uid = g_attached[static_cast<size_t>(i)].uid;
    g_attached.erase(g_attached.begin() + i);
    reach(uid, host, false);
    return USBIP_NOT_FOUND;
}

int attach(const usbip_context& ctx, const std::string& host, const std::string& port, const std::string& busid) {
    {
        std::lock_guard<std::mutex> hold(g_lock);
        reach(ctx.caller_uid, host, true);
    }
    int rc = run_tool(ctx, {"--tcp-port", port, "attach", "-r", host, "-b", busid});
    if (rc != 0) {
        std::lock_guard<std::mutex> hold(g_lock);
        reach(ctx.caller_uid, host, false);
        return rc;
    }
    int n = recorded_port(ctx, host, port, busid);
    if (n < 0) {
        std::fprintf(ctx.out, "%susbip: %s %s attached for uid %ld, but no port was recorded\n",
                     plat_journal_prefix(PLAT_LOG_ERR), host.c_str(), busid.c_str(), ctx.caller_uid);
        return USBIP_NO_PORT;
    }
    std::lock_guard<std::mutex> hold(g_lock);
    g_attached.push_back({ctx.caller_uid, host, port, busid, n});
    return 0;
}

// Forgets the attach on controller port n, and the reach it needed.
void forget_port(int n) {
    for (size_t i = 0; i < g_attached.size(); i++)
        if (g_attached[i].vhci_port == n) {
            attached gone = g_attached[i];
            g_attached.erase(g_attached.begin() + static_cast<long>(i));
            reach(gone.uid, gone.host, false);
            return;
        }
}

int detach(const usbip_context& ctx, const std::string& host, const std::string& port, const std::string& busid) {
    int n = -1;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        long i = find_attached(ctx, host, port, busid);
        if (i >= 0) n = g_attached[static_cast<size_t>(i)].vhci_port;
    }
    if (n < 0) return USBIP_NOT_FOUND;
    int rc = run_tool(ctx, {"detach", "-p", std::to_string(n)});
    if (rc != 0) return rc;
    std::lock_guard<std::mutex> hold(g_lock);
    forget_port(n);
    return 0;
}

}  // namespace

int usbip_run(const usbip_context& ctx, int argc, const char* const* argv) {
    if (argc != 5) return USBIP_INVALID_PARAMETER;
    std::string verb = argv[1], host = argv[2], port = argv[3], busid = argv[4];
    if (!host_ok(host) || !port_ok(port) || !busid_ok(busid)) return USBIP_INVALID_PARAMETER;
    if (verb == "attach") return attach(ctx, host, port, busid);
    if (verb == "detach") return detach(ctx, host, port, busid);
    if (verb == "status") return status(ctx, host, port, busid);
    return USBIP_INVALID_PARAMETER;
}

void usbip_user_detach(const usbip_context& ctx) {
    std::vector<attached> theirs;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        for (const attached& a : g_attached)
            if (a.uid == ctx.caller_uid) theirs.push_back(a);
    }
    for (const attached& a : theirs) {
        int rc = detach(ctx, a.host, a.port, a.busid);
        std::fprintf(ctx.out, "usbip: %s %s of uid %ld detached (its tray ended): %d\n", a.host.c_str(),
                     a.busid.c_str(), a.uid, rc);
    }
}

void usbip_forget_all() {
    std::lock_guard<std::mutex> hold(g_lock);
    g_attached.clear();
}
