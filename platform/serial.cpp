#include "platform/serial.h"

#include <cerrno>
#include <climits>
#include <map>
#include <mutex>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/folders.h"

namespace {

struct speed_row {
    uint32_t baud;
    speed_t code;
};
// Looked up linearly in both directions; a baud missing here cannot be set.
constexpr speed_row speeds[] = {
    {0, B0},           {50, B50},         {75, B75},         {110, B110},       {134, B134},
    {150, B150},       {200, B200},       {300, B300},       {600, B600},       {1200, B1200},
    {1800, B1800},     {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},
    {38400, B38400},   {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800},
    {500000, B500000}, {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000},
    {4000000, B4000000},
};

// Translates errno into the platform's code, records it as the last error and returns the same
// code.
int fail(int err) {
    int code = plat_error_from_errno(err);
    plat_set_last_error(code);
    return code;
}

}  // namespace

int plat_pty_open(plat_pty* out) {
    // The master is non-blocking, so a read with nothing pending fails at once instead of waiting.
    int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m < 0) return fail(errno);
    char name[128];
    int one = 1;
    // TIOCPKT puts the master in packet mode: every read starts with one status byte, which
    // plat_pty_read depends on.
    if (::grantpt(m) != 0 || ::unlockpt(m) != 0 || ::ptsname_r(m, name, sizeof name) != 0 ||
        ::ioctl(m, TIOCPKT, &one) != 0) {
        int e = errno;
        ::close(m);
        return fail(e);
    }
    int s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (s < 0 || ::tcgetattr(s, &t) != 0) {
        int e = errno;
        if (s >= 0) ::close(s);
        ::close(m);
        return fail(e);
    }
    ::cfmakeraw(&t);
    // With packet mode, EXTPROC lets the master learn of changes to the slave's settings through
    // the status byte.
    t.c_lflag |= EXTPROC;
    t.c_cflag |= CLOCAL | CREAD;
    ::tcsetattr(s, TCSANOW, &t);
    out->master = m;
    out->slave = s;
    out->slave_path = name;
    // Names the slave through this process's descriptor table, so the path stays valid only while
    // slave is open.
    out->link_target = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(s);
    return 0;
}

void plat_pty_close(plat_pty* pty) {
    if (pty->slave >= 0) ::close(pty->slave);
    if (pty->master >= 0) ::close(pty->master);
    pty->slave = pty->master = -1;
    pty->slave_path.clear();
    pty->link_target.clear();
}

int plat_line_get(int fd, plat_line_settings* out) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return fail(errno);
    // Only the output speed is reported; a code absent from the table, like B0, yields baud 0.
    speed_t code = ::cfgetospeed(&t);
    out->baud = 0;
    for (auto& r : speeds)
        if (r.code == code) out->baud = r.baud;
    out->two_stop_bits = (t.c_cflag & CSTOPB) != 0;
    out->rtscts = (t.c_cflag & CRTSCTS) != 0;
    out->xonxoff = (t.c_iflag & (IXON | IXOFF)) != 0;
    return 0;
}

int plat_line_set(int fd, const plat_line_settings& s) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return fail(errno);
    const speed_row* row = nullptr;
    for (auto& r : speeds)
        if (r.baud == s.baud) row = &r;
    if (!row) {
        plat_set_last_error(FL_ERROR_INVALID_PARAMETER);
        return FL_ERROR_INVALID_PARAMETER;
    }
    ::cfsetispeed(&t, row->code);
    ::cfsetospeed(&t, row->code);
    t.c_cflag = s.two_stop_bits ? (t.c_cflag | CSTOPB) : (t.c_cflag & ~CSTOPB);
    t.c_cflag = s.rtscts ? (t.c_cflag | CRTSCTS) : (t.c_cflag & ~CRTSCTS);
    t.c_iflag = s.xonxoff ? (t.c_iflag | IXON | IXOFF) : (t.c_iflag & ~(IXON | IXOFF));
    if (::tcsetattr(fd, TCSANOW, &t) != 0) return fail(errno);
    return 0;
}

long plat_pty_read(const plat_pty& pty, uint8_t* buf, size_t cap, uint8_t* status) {
    uint8_t packet[4097];
    // One extra byte for the status: cap 10 asks for 11 bytes, and data never exceeds 4096 bytes.
    size_t want = cap + 1 < sizeof packet ? cap + 1 : sizeof packet;
    ssize_t r = ::read(pty.master, packet, want);
    if (r < 0) {
        fail(errno);
        return -1;
    }
    if (r == 0) return 0;
    *status = packet[0];
    // A status-only packet (for example a flush or settings notice) returns 0 with *status set, as
    // does end of file (without touching *status).
    if (packet[0] != TIOCPKT_DATA) return 0;
    for (ssize_t i = 1; i < r; i++) buf[i - 1] = packet[i];
    return r - 1;
}

long plat_fd_write(int fd, const uint8_t* data, size_t n) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
        fail(errno);
        return -1;
    }
    return w;
}

namespace {

// The links this process made, for its end; the lock also orders a link's
// making against that end.
std::mutex g_links_lock;
std::map<std::string, std::string> g_links;  // link -> target
bool g_links_released = false;

// Removes link when it points at target.
int remove_own(const std::string& target, const std::string& link) {
    char points[PATH_MAX];
    // One byte is kept back from the buffer; the result is not terminated, so its length is taken
    // from n.
    ssize_t n = ::readlink(link.c_str(), points, sizeof points - 1);
    if (n < 0) return fail(errno);
    // A link now pointing elsewhere is left in place and reported as access denied (EPERM).
    if (std::string(points, static_cast<size_t>(n)) != target) return fail(EPERM);
    return ::unlink(link.c_str()) == 0 ? 0 : fail(errno);
}

}  // namespace

int plat_link_remove(const std::string& target, const std::string& link) {
    std::lock_guard<std::mutex> hold(g_links_lock);
    auto own = g_links.find(link);
    // The record is dropped only when it names the same target; the file is removed either way if
    // it still points there.
    if (own != g_links.end() && own->second == target) g_links.erase(own);
    return remove_own(target, link);
}

void plat_links_release() {
    std::lock_guard<std::mutex> hold(g_links_lock);
    // Errors are ignored: a link already removed or repointed by someone else is simply dropped
    // from the record.
    for (const auto& [link, target] : g_links) remove_own(target, link);
    g_links.clear();
    g_links_released = true;
}

namespace {

// A folder that is no link, belongs to the caller (or, as a parent, to root)
// and that no one else may write; a parent may be sticky instead, as /tmp is,
// where no one else may move the caller's folder away.
bool private_folder(const std::string& path, bool parent) {
    struct stat st{};
    uid_t me = ::geteuid();
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_uid == me || (parent && st.st_uid == 0)) &&
           ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (parent && (st.st_mode & S_ISVTX)));
}

}  // namespace

int plat_link_replace(const std::string& target, const std::string& link) {
    size_t slash = link.rfind('/');
    // For "/tmp/x/ttyS0" folder is "/tmp/x" and parent "/tmp"; for a bare name both are ".".
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : link.substr(0, slash);
    size_t up = folder.rfind('/');
    std::string parent = up == std::string::npos ? "." : up == 0 ? "/" : folder.substr(0, up);
    if (int e = plat_mkdirs(folder)) return e;
    // Checked once made: whoever may write the parent could put a folder of
    // its own in place of this one.
    if (!private_folder(folder, false) || !private_folder(parent, true)) {
        plat_set_last_error(FL_ERROR_ACCESS_DENIED);
        return FL_ERROR_ACCESS_DENIED;
    }
    std::lock_guard<std::mutex> hold(g_links_lock);
    // After plat_links_release no new link may be made, or it would outlive the cleanup.
    if (g_links_released) {
        plat_set_last_error(FL_ERROR_ACCESS_DENIED);
        return FL_ERROR_ACCESS_DENIED;
    }
    struct stat st{};
    if (::lstat(link.c_str(), &st) == 0) {
        // Only an existing link is replaced; a regular file or folder under that name is never
        // removed.
        if (!S_ISLNK(st.st_mode)) {
            plat_set_last_error(FL_ERROR_BAD_FILE_TYPE);
            return FL_ERROR_BAD_FILE_TYPE;
        }
        ::unlink(link.c_str());
    }
    if (::symlink(target.c_str(), link.c_str()) != 0) return fail(errno);
    g_links[link] = target;
    return 0;
}
