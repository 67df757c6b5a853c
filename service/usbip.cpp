/*
 * Attaches, detaches and checks network-served USB devices for one calling user. usbip_run
 * validates the host, port and bus id, then attach connects over the user's routes, sends an
 * import request and, when the device answers for that bus id, hands the connection to a free port
 * of the local virtual controller through its attach setting. A process-wide list under g_lock
 * remembers each attach by uid, host, port, bus id and controller port; detach and status only
 * find the caller's own entries. The controller's status files are read both to pick free ports
 * and to tell whether an attached port still holds a device.
 */
#include "service/usbip.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/device_socket.h"
#include "platform/files.h"
#include "platform/local_socket.h"
#include "platform/net.h"
#include "service/route.h"
#include "service/rpc/route_row.h"

namespace {

enum : int {
    USBIP_ACCESS_DENIED = 5,
    USBIP_INVALID_PARAMETER = 87,
    USBIP_NO_DEVICE = 1167,
    USBIP_NOT_FOUND = 1168,
    USBIP_UNREACHABLE = 1225,
    USBIP_TIMEOUT = 1460,
    USBIP_FAILED = 1627,
    USBIP_PORTS_MAX = 64,  // the controller's ports we look through
    USBIP_CONTROLLERS_MAX = 16,
    VHCI_PORT_FREE = 4,  // a port's state in the controller's status rows
    VHCI_PORT_USED = 6,
};

// The import request and the device's answer; every number big-endian.
constexpr uint16_t USBIP_VERSION = 0x0111;
constexpr uint16_t OP_REQ_IMPORT = 0x8003;
constexpr uint16_t OP_REP_IMPORT = 0x0003;
// Bytes 0-1 are the version, 2-3 the code and 4-7 the status, as import reads them with be16 at 2
// and be32 at 4.
constexpr size_t OP_HEADER_SIZE = 8;  // version, code, status
constexpr size_t BUSID_SIZE = 32;
constexpr size_t DEVICE_SIZE = 312;  // path[256], busid[32], busnum, devnum, speed, ids and classes
// A 256-byte path comes first, so the 32-byte bus id sits at 256, then busnum at 288, devnum at
// 292 and speed at 296, four bytes each.
constexpr size_t DEVICE_BUSID_AT = 256;
constexpr size_t DEVICE_BUSNUM_AT = 288;
constexpr size_t DEVICE_DEVNUM_AT = 292;
constexpr size_t DEVICE_SPEED_AT = 296;
constexpr uint32_t SPEED_SUPER = 5;  // and above: the controller's SuperSpeed half
constexpr char HUB_HIGH[] = "hs", HUB_SUPER[] = "ss";

// Host and port are kept as the caller's text, so find_attached matches them as exact strings, not
// as parsed addresses.
struct attached {
    long uid;
    std::string host, port, busid;
    int vhci_port;
};
// Guards g_attached and is held by hand_over from choosing a free port until the attach line is
// written.
std::mutex g_lock;
std::vector<attached> g_attached;

bool port_ok(const std::string& p) {
    // At most five digits reach stol, so it cannot throw or overflow; "0" and "65536" are
    // rejected.
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    long v = std::stol(p);
    return v >= 1 && v <= 65535;
}

// "1-1.2": bus number, a dash, then the port path.
bool busid_ok(const std::string& b) {
    // The first non-digit must be the dash, after at least one digit and before at least one more
    // character; "1-1.2" passes, "-1", "1-" and "1-a" fail. Staying under BUSID_SIZE leaves at
    // least one zero byte after the bus id in the request.
    size_t dash = b.find('-');
    return dash != std::string::npos && dash > 0 && b.find_first_not_of("0123456789") == dash && dash + 1 < b.size() &&
           b.find_first_not_of("0123456789.", dash + 1) == std::string::npos && b.size() < BUSID_SIZE;
}

// The device's address (network order), 0 when the text is none.
uint32_t address_of(const std::string& host) {
    in_addr a{};
    return host.size() <= 15 && host.find_first_not_of("0123456789.") == std::string::npos &&
                   plat_inet_aton(host.c_str(), &a)
               ? a.s_addr
               : 0;
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

struct imported {
    uint32_t busnum, devnum, speed;
};

int read_whole(int fd, uint8_t* buf, size_t n, int wait_ms) {
    size_t got = 0;
    int e = plat_local_read(fd, buf, n, wait_ms, &got);
    // A timeout maps to USBIP_TIMEOUT; any other error, or fewer bytes than n, to
    // USBIP_UNREACHABLE.
    if (e == ETIMEDOUT) return USBIP_TIMEOUT;
    return e || got < n ? USBIP_UNREACHABLE : 0;
}

// Asks the device on fd for the bus id: 0 with what it told of the device.
int import(const usbip_context& ctx, int fd, const std::string& busid, imported* out) {
    // The rest of the header, including the status, is left zero, and the bus id field is
    // zero-padded to 32 bytes.
    uint8_t req[OP_HEADER_SIZE + BUSID_SIZE] = {USBIP_VERSION >> 8, USBIP_VERSION & 0xff, OP_REQ_IMPORT >> 8,
                                                 OP_REQ_IMPORT & 0xff};
    std::memcpy(req + OP_HEADER_SIZE, busid.data(), busid.size());
    if (plat_local_write(fd, req, sizeof req) != 0) return USBIP_UNREACHABLE;
    uint8_t head[OP_HEADER_SIZE];
    if (int rc = read_whole(fd, head, sizeof head, ctx.wait_ms)) return rc;
    if (be16(head + 2) != OP_REP_IMPORT) return USBIP_FAILED;
    // A nonzero status in the answer means the device did not agree to the import.
    if (be32(head + 4) != 0) return USBIP_NO_DEVICE;
    uint8_t dev[DEVICE_SIZE];
    if (int rc = read_whole(fd, dev, sizeof dev, ctx.wait_ms)) return rc;
    // The device must be the one asked for.
    if (std::strncmp(reinterpret_cast<const char*>(dev + DEVICE_BUSID_AT), busid.c_str(), BUSID_SIZE) != 0)
        return USBIP_NO_DEVICE;
    *out = {be32(dev + DEVICE_BUSNUM_AT), be32(dev + DEVICE_DEVNUM_AT), be32(dev + DEVICE_SPEED_AT)};
    return 0;
}

// One row of the controller's status: "hub port state ...".
struct port_row {
    // Sized for the %7s in each_port: up to seven characters and the terminator.
    char hub[8] = "";
    int port = -1, state = -1;
};

// Every port row of the controller's status file(s) ("status", then
// "status.1" ... for more controllers), until fn says stop.
template <class Fn>
void each_port(const usbip_context& ctx, Fn fn) {
    for (int c = 0; c < USBIP_CONTROLLERS_MAX; c++) {
        std::string text;
        // Controller 0 reads "status", controller c reads "status.c"; an unreadable file is
        // skipped, so a gap does not end the search.
        std::string file = ctx.controller_folder + (c ? "/status." + std::to_string(c) : "/status");
        if (plat_read_file(file.c_str(), 65536, &text) != 0) continue;
        // Lines after the header that do not parse as three fields are skipped; fn returning false
        // ends the walk over all files.
        size_t at = text.find('\n');  // past the header line
        while (at != std::string::npos && at + 1 < text.size()) {
            port_row r;
            if (std::sscanf(text.c_str() + at + 1, "%7s %d %d", r.hub, &r.port, &r.state) == 3 && !fn(r)) return;
            at = text.find('\n', at + 1);
        }
    }
}

bool port_in_use(const usbip_context& ctx, int n) {
    bool used = false;
    each_port(ctx, [&](const port_row& r) {
        // The first row with port number n decides: used only if its state is VHCI_PORT_USED. No
        // such row means not in use.
        if (r.port != n) return true;
        used = r.state == VHCI_PORT_USED;
        return false;
    });
    return used;
}

// A free port of the controller's half for that speed; -1 none.
int free_port(const usbip_context& ctx, uint32_t speed) {
    // Speed 5 or more looks at "ss" rows, lower speeds at "hs" rows; the first free row with a
    // port in 0..63 wins.
    const char* hub = speed >= SPEED_SUPER ? HUB_SUPER : HUB_HIGH;
    int found = -1;
    each_port(ctx, [&](const port_row& r) {
        if (r.state != VHCI_PORT_FREE || std::strcmp(r.hub, hub) != 0 || r.port < 0 || r.port >= USBIP_PORTS_MAX)
            return true;
        found = r.port;
        return false;
    });
    return found;
}

// The index of the caller's attach of host, port and bus id in g_attached; -1.
long find_attached(const usbip_context& ctx, const std::string& host, const std::string& port,
                   const std::string& busid) {
    for (size_t i = 0; i < g_attached.size(); i++) {
        const attached& a = g_attached[i];
        // Entries of other uids never match, so one user cannot query or detach another's device.
        if (a.uid == ctx.caller_uid && a.host == host && a.port == port && a.busid == busid)
            return static_cast<long>(i);
    }
    return -1;
}

int status(const usbip_context& ctx, const std::string& host, const std::string& port, const std::string& busid) {
    std::lock_guard<std::mutex> hold(g_lock);
    long i = find_attached(ctx, host, port, busid);
    if (i < 0) return USBIP_NOT_FOUND;
    // A port no longer in use means the controller dropped the device: the entry is erased, and
    // later calls also get USBIP_NOT_FOUND.
    if (port_in_use(ctx, g_attached[static_cast<size_t>(i)].vhci_port)) return 0;
    std::fprintf(ctx.out, "usbip: %s %s of uid %ld is no longer attached\n", host.c_str(), busid.c_str(),
                 ctx.caller_uid);
    g_attached.erase(g_attached.begin() + i);
    return USBIP_NOT_FOUND;
}

// The connection, once the device agreed, goes to a free port: the
// controller takes it over from this process.
int hand_over(const usbip_context& ctx, int fd, const imported& dev, int* port) {
    std::lock_guard<std::mutex> hold(g_lock);
    *port = free_port(ctx, dev.speed);
    if (*port < 0) return USBIP_FAILED;
    char line[64];
    // Bus number in the high 16 bits, device number in the low: port 5, fd 9, bus 1, device 3,
    // speed 3 gives "5 9 65539 3".
    std::snprintf(line, sizeof line, "%d %d %u %u", *port, fd, dev.busnum << 16 | dev.devnum, dev.speed);
    return plat_write_setting((ctx.controller_folder + "/attach").c_str(), line) == 0 ? 0 : USBIP_FAILED;
}

int attach(const usbip_context& ctx, const std::string& host, const std::string& port, const std::string& busid) {
    uint32_t addr = address_of(host);
    // An empty reason means the route rules allow this address.
    std::string why = route_device_refusal(addr);
    if (!why.empty()) {
        std::fprintf(ctx.out, "%srefused: uid %ld may not attach the USB device %s at %s: %s\n",
                     plat_journal_prefix(PLAT_LOG_WARNING), ctx.caller_uid, busid.c_str(), host.c_str(), why.c_str());
        return USBIP_ACCESS_DENIED;
    }
    int fd = -1;
    // stoi cannot fail after port_ok; the connection carries the caller's route table mark, so it
    // leaves by that user's routes.
    int e = plat_tcp_connect_marked(addr, static_cast<uint16_t>(std::stoi(port)), route_user_table(ctx.caller_uid),
                                    ctx.wait_ms, &fd);
    if (e) return e == ETIMEDOUT ? USBIP_TIMEOUT : USBIP_UNREACHABLE;
    imported dev{};
    int n = -1;
    int rc = import(ctx, fd, busid, &dev);
    if (rc == 0) rc = hand_over(ctx, fd, dev, &n);
    // This process's fd is closed on every path once import and hand-over have run.
    plat_local_close(fd);
    if (rc != 0) {
        std::fprintf(ctx.out, "usbip: %s %s for uid %ld not attached (%d)\n", host.c_str(), busid.c_str(),
                     ctx.caller_uid, rc);
        return rc;
    }
    std::fprintf(ctx.out, "usbip: %s %s attached for uid %ld on port %d\n", host.c_str(), busid.c_str(),
                 ctx.caller_uid, n);
    // The entry is recorded only after a successful hand-over, under a new lock since hand_over
    // released it.
    std::lock_guard<std::mutex> hold(g_lock);
    g_attached.push_back({ctx.caller_uid, host, port, busid, n});
    return 0;
}

int detach(const usbip_context& ctx, const std::string& host, const std::string& port, const std::string& busid) {
    std::lock_guard<std::mutex> hold(g_lock);
    long i = find_attached(ctx, host, port, busid);
    if (i < 0) return USBIP_NOT_FOUND;
    int n = g_attached[static_cast<size_t>(i)].vhci_port;
    // A failed detach write still counts as done when the port no longer shows as used.
    if (plat_write_setting((ctx.controller_folder + "/detach").c_str(), std::to_string(n)) != 0 &&
        port_in_use(ctx, n))
        return USBIP_FAILED;
    g_attached.erase(g_attached.begin() + i);
    return 0;
}

}  // namespace

int usbip_run(const usbip_context& ctx, int argc, const char* const* argv) {
    // argv[0] is followed by exactly verb, host, port and bus id.
    if (argc != 5 || ctx.caller_uid < 0) return USBIP_INVALID_PARAMETER;
    std::string verb = argv[1], host = argv[2], port = argv[3], busid = argv[4];
    // Arguments are checked before the verb, so bad arguments get this code whatever the verb.
    if (!address_of(host) || !port_ok(port) || !busid_ok(busid)) return USBIP_INVALID_PARAMETER;
    if (verb == "attach") return attach(ctx, host, port, busid);
    if (verb == "detach") return detach(ctx, host, port, busid);
    if (verb == "status") return status(ctx, host, port, busid);
    return USBIP_INVALID_PARAMETER;
}

void usbip_user_detach(const usbip_context& ctx) {
    // Copied under the lock and detached outside it, because detach takes g_lock itself and
    // std::mutex is not recursive.
    std::vector<attached> theirs;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        for (const attached& a : g_attached)
            if (a.uid == ctx.caller_uid) theirs.push_back(a);
    }
    for (const attached& a : theirs) {
        // Each result is logged, including USBIP_NOT_FOUND when the entry went in between.
        int rc = detach(ctx, a.host, a.port, a.busid);
        std::fprintf(ctx.out, "usbip: %s %s of uid %ld detached (its tray ended): %d\n", a.host.c_str(),
                     a.busid.c_str(), a.uid, rc);
    }
}

void usbip_forget_all() {
    // Only the list is emptied; nothing is written to the controller's detach setting.
    std::lock_guard<std::mutex> hold(g_lock);
    g_attached.clear();
}
