/*
 * Opens an idle connection to a local X server and later tells whether the server has closed it.
 * plat_display_connect finds the display number and an authority-file cookie, connects to the
 * socket path or its '@' twin, sends the setup request and checks only the reply's status byte;
 * plat_display_gone drains what arrives without blocking.
 */
#include "platform/display.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"
#include "platform/local_socket.h"

namespace {

constexpr char SOCKET_FOLDER[] = "/tmp/.X11-unix/X";
constexpr char COOKIE_NAME[] = "MIT-MAGIC-COOKIE-1";
constexpr uint16_t FAMILY_LOCAL = 256;
constexpr uint16_t FAMILY_WILD = 65535;
constexpr size_t AUTHORITY_MAX = 1 << 20;
constexpr int SETUP_WAIT_MS = 5000;
constexpr uint16_t PROTOCOL_MAJOR = 11;
constexpr unsigned char SETUP_SUCCESS = 1;
constexpr size_t SETUP_REPLY_HEAD = 8;

// The authority file's fields: big-endian 16-bit lengths before each.
struct reader {
    const std::string& bytes;
    size_t at = 0;
    bool u16(uint16_t* v) {
        // at never exceeds the size, so the remaining count cannot wrap; a field cut short fails
        // instead of reading past the end.
        if (bytes.size() - at < 2) return false;
        *v = uint16_t(uint8_t(bytes[at]) << 8 | uint8_t(bytes[at + 1]));
        at += 2;
        return true;
    }
    bool text(std::string* out) {
        uint16_t n;
        if (!u16(&n) || bytes.size() - at < n) return false;
        out->assign(bytes, at, n);
        at += n;
        return true;
    }
};

// The display number of ":N", "unix:N", ":N.S": false for anything else.
bool local_display(const char* display, std::string* number) {
    // The last colon splits host from number: "unix:0.1" gives host "unix" and number "0";
    // "remote:0" is refused.
    const char* colon = std::strrchr(display, ':');
    if (!colon) return false;
    std::string host(display, size_t(colon - display));
    if (!host.empty() && host != "unix") return false;
    std::string n(colon + 1);
    n = n.substr(0, n.find('.'));
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) return false;
    *number = n;
    return true;
}

std::string authority_file() {
    const char* file = std::getenv("XAUTHORITY");
    if (file && *file) return file;
    const char* home = std::getenv("HOME");
    return home && *home ? std::string(home) + "/.Xauthority" : "";
}

void put_u16(std::string* out, uint16_t v) {
    out->push_back(char(v & 0xff));
    out->push_back(char(v >> 8));
}

void pad4(std::string* out) {
    while (out->size() % 4) out->push_back(0);
}

// The connection setup request, little-endian.
std::string setup_request(const std::string& cookie) {
    // Without a cookie the request is the 12-byte head alone; a 16-byte cookie gives 12 + 20
    // (padded name) + 16 = 48 bytes.
    std::string name = cookie.empty() ? "" : COOKIE_NAME;
    std::string r = {'l', 0};
    put_u16(&r, PROTOCOL_MAJOR);
    put_u16(&r, 0);
    put_u16(&r, uint16_t(name.size()));
    put_u16(&r, uint16_t(cookie.size()));
    put_u16(&r, 0);
    r += name;
    pad4(&r);
    r += cookie;
    pad4(&r);
    return r;
}

int connect_display(const std::string& number, int* fd) {
    std::string path = SOCKET_FOLDER + number;
    int e = plat_local_connect(path.c_str(), fd);
    if (e == 0) return 0;
    // The '@'-prefixed path is tried second; when both fail, the first error, about the socket
    // file, is reported.
    return plat_local_connect(("@" + path).c_str(), fd) == 0 ? 0 : e;
}

}  // namespace

std::string plat_display_cookie(const std::string& bytes, const std::string& host, const std::string& number) {
    reader r{bytes};
    for (;;) {
        uint16_t family;
        std::string address, display, name, data;
        if (!r.u16(&family) || !r.text(&address) || !r.text(&display) || !r.text(&name) || !r.text(&data)) return "";
        // A wildcard family matches any host; a local family must name this host, and an empty
        // display field matches any display.
        bool here = family == FAMILY_WILD || (family == FAMILY_LOCAL && address == host);
        if (here && (display.empty() || display == number) && name == COOKIE_NAME) return data;
    }
}

int plat_display_connect(const char* display, int* fd, std::string* why) {
    std::string number;
    if (!display || !local_display(display, &number)) {
        *why = std::string("not a local display: \"") + (display ? display : "") + "\"";
        return EINVAL;
    }
    std::string bytes, cookie;
    char host[256] = "";
    // host starts zero-filled and gethostname gets one byte less, so the name stays terminated
    // even when cut short.
    gethostname(host, sizeof host - 1);
    std::string file = authority_file();
    // A missing or unreadable authority file is not fatal: the setup goes out without a cookie.
    if (!file.empty() && plat_read_file(file.c_str(), AUTHORITY_MAX, &bytes) == 0)
        cookie = plat_display_cookie(bytes, host, number);
    int s;
    int e = connect_display(number, &s);
    if (e) {
        *why = std::string("no X server answers at ") + SOCKET_FOLDER + number + " (" + std::strerror(e) + ")";
        return e;
    }
    std::string request = setup_request(cookie);
    unsigned char head[SETUP_REPLY_HEAD];
    size_t got = 0;
    e = plat_local_write(s, request.data(), request.size());
    if (e == 0) e = plat_local_read(s, head, sizeof head, SETUP_WAIT_MS, &got);
    if (e == 0 && got < sizeof head) e = ECONNRESET;
    // Only the status byte is checked; any status other than success is reported as a refusal.
    if (e == 0 && head[0] != SETUP_SUCCESS) e = EACCES;
    if (e) {
        *why = e == EACCES ? std::string("the X server refused the connection") +
                                 (cookie.empty() ? " (no cookie for it in " + file + ")" : "")
                           : std::string("the X server did not complete the setup (") + std::strerror(e) + ")";
        plat_local_close(s);
        return e;
    }
    *fd = s;
    return 0;
}

bool plat_display_gone(int fd) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // A zero timeout never blocks; no pending event, or a poll failure, means still connected.
        if (poll(&p, 1, 0) <= 0) return false;
        if (p.revents & (POLLHUP | POLLERR)) return true;
        char buf[4096];
        // What the server sent is discarded so the loop reaches the end of stream behind it.
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return true;
        // Nothing more to read right now means still connected; any other error counts as gone.
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
}

void plat_display_close(int fd) {
    if (fd >= 0) plat_local_close(fd);
}
