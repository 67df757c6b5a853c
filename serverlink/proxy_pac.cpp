// PAC files over HTTP: the request, the judging of the answer, and the fetch
// on the thread's event loop.
#include "serverlink/proxy_pac.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/ioloop.h"
#include "core/log.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "serverlink/connect.h"
#include "serverlink/proxy_discover.h"

namespace {

constexpr int PAC_DEFAULT_PORT = 80;
constexpr size_t PAC_MAX_PROXIES = 10;
// Matched case-sensitively after a newline, so the status line never matches; any other casing
// counts as no length (-1).
constexpr const char* LENGTH_NAMES[] = {"\nContent-Length:", "\nContent-length:", "\ncontent-length:"};

// The fetch in progress; the record is the head so the loop's callbacks find it.
struct pac_fetch {
    // proxy_pac_reply casts the loop's ios_sock* back to pac_fetch*, which needs ios at offset
    // zero.
    ios_sock ios;  // first
    std::vector<std::string> urls;
    size_t next_url;
    bool bare_ok;
    pac_found_fn found;
    uint64_t deadline_ms;
    size_t have;
    char buf[PAC_REPLY_MAX + 1];
};
// The single fetch running on this thread, or null.
thread_local pac_fetch* t_fetch = nullptr;
// A fetch that ended inside its own callback: freed at the next call here.
thread_local pac_fetch* t_ended = nullptr;

void reap() {
    delete t_ended;
    t_ended = nullptr;
}

// The header's end (after the empty line), or 0 while it has not come.
size_t header_end(const char* p, size_t n) {
    // Stops 3 bytes before n so the compare stays inside the data; fewer than 4 bytes give 0.
    for (size_t i = 0; i + 3 < n; i++)
        if (memcmp(p + i, "\r\n\r\n", 4) == 0) return i + 4;
    return 0;
}

long content_length(const char* p, size_t header) {
    std::string h(p, header);
    for (const char* name : LENGTH_NAMES) {
        size_t at = h.find(name);
        if (at != std::string::npos) return strtol(h.c_str() + at + strlen(name), nullptr, 10);
    }
    return -1;
}

bool start_next(pac_fetch* f);

// The socket is unregistered first, and with go_on the same record moves to the next URL. When it
// ends, the record is parked in t_ended rather than deleted, because this can run inside the
// record's own callback. An earlier parked record is freed first.
void end_fetch(pac_fetch* f, bool go_on) {
    ios_unregister(&f->ios);
    if (go_on && start_next(f)) return;
    if (t_fetch == f) t_fetch = nullptr;
    reap();
    t_ended = f;
}

// The answer so far: hands the entries on once it is complete.
void judge(pac_fetch* f, bool closed) {
    std::vector<std::string> proxies;
    // The answer counts as complete once the server closed or the buffer is full.
    int r = pac_reply_parse(f->buf, f->have, closed || f->have >= PAC_REPLY_MAX, &proxies);
    if (r == PAC_MORE) return;
    bool go_on = true;
    if (r == PAC_BAD) log_info("Bad AutoConfig response");
    // A bad answer leaves proxies empty, so the next URL is tried; only a callback returning
    // non-zero ends the whole fetch.
    for (const std::string& p : proxies)
        if (f->found(p.c_str())) {
            go_on = false;
            break;
        }
    end_fetch(f, go_on);
}

}  // namespace

int proxy_pac_reply(ios_sock* rec, int error) {
    auto* f = reinterpret_cast<pac_fetch*>(rec);
    if (rec->type == IOS_CONNECTING) {
        if (error) {
            log_info("AutoConfig connect failed (%d)", error);
            end_fetch(f, true);
            return 0;
        }
        ios_set_type(rec, IOS_STREAM);
        pac_target t;
        // start_next has already advanced next_url, so the URL being fetched is the one before it.
        pac_request(f->urls[f->next_url - 1].c_str(), f->bare_ok, &t);
        if (ios_write(rec, t.request.data(), t.request.size()) != IOS_OK) end_fetch(f, true);
        return 0;
    }
    int n = w32_recv(rec->socket, f->buf + f->have, int(PAC_REPLY_MAX - f->have), 0);
    // Nothing to read yet: the next callback tries again.
    if (n < 0 && ks_net_would_block()) return 0;
    if (n > 0) f->have += size_t(n);
    // A read of 0 or an error is treated as the server having closed.
    judge(f, n <= 0);
    return 0;
}

namespace {

// With a control hook the loop queues what the socket cannot take at once.
void on_control(ios_sock*, int) {}

// Starts the next URL of the list: false when none could be started.
bool start_next(pac_fetch* f) {
    while (f->next_url < f->urls.size()) {
        const std::string& url = f->urls[f->next_url++];
        pac_target t;
        if (!pac_request(url.c_str(), f->bare_ok, &t)) continue;
        log_info("Try WPAD url: http://%s", url.c_str() + (strncasecmp(url.c_str(), "http://", 7) == 0 ? 7 : 0));
        uint32_t addr = 0;
        if (ks_net_resolve(t.name.c_str(), &addr, 1, -1) <= 0) {
            log_info("Unknown AutoConfig server: %s", t.name.c_str());
            continue;
        }
        // A socket that cannot be opened ends the search even with URLs left.
        if (ks_socket_open(&f->ios, proxy_pac_reply, on_control, PAC_SECONDS * 1000, PAC_SECONDS * 1000)) return false;
        plat_socket_t s = f->ios.socket;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(t.port));
        a.sin_addr.s_addr = addr;
        f->have = 0;
        // The deadline covers one URL and is checked by pac_fetch_service.
        f->deadline_ms = plat_tick_ms() + PAC_SECONDS * 1000;
        // A connect that completes at once or is in progress counts as started; otherwise the
        // socket is dropped and the next URL is tried.
        if (w32_connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || ks_net_would_block())
            return true;
        ios_unregister(&f->ios);
    }
    return false;
}

}  // namespace

bool pac_request(const char* url, bool bare_ok, pac_target* out) {
    *out = pac_target{};
    std::string u = url ? url : "";
    if (strncasecmp(u.c_str(), "http://", 7) == 0)
        u.erase(0, 7);
    else if (!bare_ok || u.find("://") != std::string::npos)
        return false;
    std::string host = u.substr(0, u.find('/'));
    if (host.empty() || host.find_first_of(" \t\r\n@") != std::string::npos) return false;
    out->host = host;
    out->name = host;
    out->port = PAC_DEFAULT_PORT;
    // The last colon splits off the port, which must be digits to the end and within 1..65535:
    // "proxy:8080" gives port 8080, while "proxy:" parses to 0 and fails.
    if (size_t colon = host.rfind(':'); colon != std::string::npos) {
        out->name = host.substr(0, colon);
        char* end = nullptr;
        long port = strtol(host.c_str() + colon + 1, &end, 10);
        if (out->name.empty() || *end || port <= 0 || port > 65535) return false;
        out->port = int(port);
    }
    // CR or LF anywhere would split the request line, so such a URL is refused.
    if (u.find_first_of("\r\n") != std::string::npos) return false;
    out->request = "GET http://" + u + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    return true;
}

int pac_reply_parse(const char* p, size_t n, bool closed, std::vector<std::string>* proxies) {
    proxies->clear();
    // The first 5 bytes are checked as soon as 5 have come.
    if (n >= 5 && memcmp(p, "HTTP/", 5) != 0) return PAC_BAD;
    size_t header = header_end(p, n);
    if (!header) return closed ? PAC_BAD : PAC_MORE;
    // The status is read from a terminated copy: the answer's bytes need not end in a NUL.
    std::string status(p, header);
    size_t blank = status.find(' ');
    // The number after the first blank must be 200.
    if (blank == std::string::npos || atoi(status.c_str() + blank + 1) != 200) return PAC_BAD;
    long length = content_length(p, header);
    size_t body = n - header;
    // While open, the answer waits for its Content-Length; without one, it waits for the close or
    // a full buffer.
    if (!closed && (length < 0 || body < size_t(length))) return PAC_MORE;
    // Bytes past the Content-Length are not scanned.
    if (length >= 0 && body > size_t(length)) body = size_t(length);
    *proxies = pac_scan(p + header, body, PAC_MAX_PROXIES);
    return PAC_DONE;
}

int proxy_pac_fetch(const std::vector<std::string>& urls, pac_found_fn found, bool bare_ok) {
    proxy_pac_free();
    reap();
    auto* f = new pac_fetch{};
    f->urls = urls;
    f->bare_ok = bare_ok;
    f->found = found;
    // Deleted directly: no socket callback refers to it yet.
    if (!start_next(f)) {
        delete f;
        return 1;
    }
    t_fetch = f;
    return 0;
}

bool pac_fetch_running() { return t_fetch != nullptr; }

void pac_fetch_service() {
    // A parked record is freed only when no fetch runs.
    if (!t_fetch) reap();
    if (t_fetch && plat_tick_ms() >= t_fetch->deadline_ms) {
        log_info("AutoConfig fetch timed out");
        end_fetch(t_fetch, true);
    }
}

void proxy_pac_free() {
    reap();
    if (!t_fetch) return;
    ios_unregister(&t_fetch->ios);
    delete t_fetch;
    t_fetch = nullptr;
}
