// Request framing: a reader that knows the end of the bytes held, so no
// search or length taken from the request can step past them.
#include "webconsole/http_request.h"

#include <cstring>

namespace {

struct reader {
    const char* p;
    size_t end;

    bool has(size_t at, size_t n) const { return at <= end && n <= end - at; }
    bool starts(size_t at, const char* text) const {
        size_t n = strlen(text);
        return has(at, n) && memcmp(p + at, text, n) == 0;
    }
    bool prefix_of(const char* word) const { return end < strlen(word) && memcmp(p, word, end) == 0; }
    // Whether the bytes at `at` are word (case-blind): 1 they are, 0 what is
    // held so far may still become it, -1 they never will.
    int word_blind(size_t at, const char* word) const {
        size_t n = strlen(word);
        for (size_t i = 0; i < n; i++) {
            if (at + i >= end) return 0;
            char c = p[at + i];
            if ((c >= 'A' && c <= 'Z' ? char(c + 32) : c) != word[i]) return -1;
        }
        return 1;
    }
    // Offset of the first byte of set at or after at, or end.
    size_t find_any(size_t at, const char* set) const {
        for (; at < end; at++)
            if (strchr(set, p[at]) && p[at]) return at;
        return end;
    }
    // Offset of text at or after at, or end.
    size_t find(size_t at, const char* text) const {
        size_t n = strlen(text);
        for (; has(at, n); at++)
            if (memcmp(p + at, text, n) == 0) return at;
        return end;
    }
};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

bool equal_blind(const char* a, size_t alen, const char* b) {
    size_t n = strlen(b);
    if (alen != n) return false;
    for (size_t i = 0; i < n; i++)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// One header line [at, line_end): its name and value spans. False when the
// line has no ':'.
bool split_header(const reader& r, size_t at, size_t line_end, http_span* name, http_span* value) {
    size_t colon = at;
    while (colon < line_end && r.p[colon] != ':') colon++;
    if (colon == line_end) return false;
    *name = {at, colon - at};
    size_t v = colon + 1;
    while (v < line_end && (r.p[v] == ' ' || r.p[v] == '\t')) v++;
    size_t e = line_end;
    while (e > v && (r.p[e - 1] == ' ' || r.p[e - 1] == '\t')) e--;
    *value = {v, e - v};
    return true;
}

// Content-Length value: one decimal number, else -1; values beyond what a
// request may hold are capped so the caller refuses them.
long long content_length(const char* p, http_span v) {
    if (v.len == 0) return -1;
    long long n = 0;
    for (size_t i = 0; i < v.len; i++) {
        char c = p[v.at + i];
        if (c < '0' || c > '9') return -1;
        if (n <= static_cast<long long>(HTTP_REQUEST_MAX)) n = n * 10 + (c - '0');
    }
    return n;
}

// True when the comma-separated list v holds token (case-blind).
bool has_token(const char* p, http_span v, const char* token) {
    size_t at = v.at, end = v.at + v.len;
    while (at < end) {
        size_t stop = at;
        while (stop < end && p[stop] != ',') stop++;
        size_t a = at, b = stop;
        while (a < b && (p[a] == ' ' || p[a] == '\t')) a++;
        while (b > a && (p[b - 1] == ' ' || p[b - 1] == '\t')) b--;
        if (equal_blind(p + a, b - a, token)) return true;
        at = stop + 1;
    }
    return false;
}

// The head (request line and header lines) up to its empty line, or all that
// is held: no control byte but a tab inside header lines and CR LF as line
// ends. *blank: offset of the CR LF CR LF, or r.end while not held yet.
bool head_bytes_ok(const reader& r, bool closed, size_t* blank) {
    *blank = r.end;
    bool in_line = true;  // the request line, where not even a tab may stand
    for (size_t i = 0; i < r.end; i++) {
        auto c = static_cast<unsigned char>(r.p[i]);
        if (c == '\r') {
            if (i + 1 == r.end) return !closed;
            if (r.p[i + 1] != '\n') return false;
            if (r.starts(i, "\r\n\r\n")) {
                *blank = i;
                return true;
            }
            in_line = false;
            i++;
            continue;
        }
        if (c == '\t' && !in_line) continue;
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}
// The request target at `at`: an absolute path, or the absolute form of an
// http URL, whose authority the caller checks as it checks Host. Anything
// else ("junk/", "*") names no page of this server. *path_at: where the path
// (its '/', a '?' or the blank after an authority) begins.
int parse_target(const reader& r, size_t at, bool closed, http_request* q, size_t* path_at) {
    if (at >= r.end) return closed ? HTTP_BAD : HTTP_NEED_MORE;
    if (r.p[at] == '/') {
        *path_at = at;
        return HTTP_COMPLETE;
    }
    int scheme = r.word_blind(at, "http://");
    if (scheme <= 0) return scheme == 0 && !closed ? HTTP_NEED_MORE : HTTP_BAD;
    size_t authority = at + 7;
    size_t end = r.find_any(authority, "/? \r\n");
    if (end == r.end) return closed ? HTTP_BAD : HTTP_NEED_MORE;
    if (r.p[end] == '\r' || r.p[end] == '\n') return HTTP_BAD;
    q->has_authority = true;
    q->authority = {authority, end - authority};
    *path_at = end;
    return HTTP_COMPLETE;
}

int parse_line(const reader& r, http_request* q, bool closed) {
    size_t at;
    if (r.starts(0, "GET ")) {
        q->method = HTTP_GET;
        at = 4;
    } else if (r.starts(0, "POST ")) {
        q->method = HTTP_POST;
        at = 5;
    } else {
        // A prefix of a method word may still grow into one.
        if (!closed && (r.prefix_of("GET ") || r.prefix_of("POST "))) return HTTP_NEED_MORE;
        return HTTP_BAD;
    }
    size_t path_at;
    int rc = parse_target(r, at, closed, q, &path_at);
    if (rc != HTTP_COMPLETE) return rc;
    size_t stop = r.find_any(path_at, " \r\n");
    if (stop == r.end) return closed ? HTTP_BAD : HTTP_NEED_MORE;
    if (r.p[stop] != ' ') return HTTP_BAD;
    if (!r.has(stop, 9)) {
        size_t held = r.end - stop;
        bool may_grow = memcmp(r.p + stop, " HTTP/1.", held < 8 ? held : 8) == 0;
        return (closed || !may_grow) ? HTTP_BAD : HTTP_NEED_MORE;
    }
    if (!r.starts(stop, " HTTP/1.")) return HTTP_BAD;
    char digit = r.p[stop + 8];
    if (digit < '0' || digit > '9') return HTTP_BAD;
    q->minor = digit > '0' ? 1 : 0;
    // The path without its leading '/'; the absolute form may have none.
    size_t path = path_at < stop && r.p[path_at] == '/' ? path_at + 1 : path_at;
    q->path = {path, stop - path};
    size_t eol = r.find_any(stop, "\r\n");
    q->line = {0, eol};
    return HTTP_COMPLETE;
}

// Header values the framing depends on; false when they make the request bad.
bool scan_headers(const reader& r, http_request* q, long long* clen) {
    bool agent = false, keep_alive = false, close = false;
    size_t at = q->headers.at;
    size_t stop = q->headers.at + q->headers.len;
    while (at < stop) {
        size_t eol = r.find(at, "\r\n");
        if (eol > stop) eol = stop;
        http_span name, value;
        if (split_header(r, at, eol, &name, &value)) {
            const char* n = r.p + name.at;
            // A blank between the name and its colon: "Host : x" must not
            // pass for a header of another name (RFC 7230, 3.2.4).
            if (name.len > 0 && (n[name.len - 1] == ' ' || n[name.len - 1] == '\t')) return false;
            if (equal_blind(n, name.len, "User-Agent")) {
                agent = true;
            } else if (equal_blind(n, name.len, "Content-Length")) {
                // A repeat is tolerated only with the same value.
                long long v = content_length(r.p, value);
                if (v < 0 || (*clen >= 0 && v != *clen)) return false;
                *clen = v;
            } else if (equal_blind(n, name.len, "Transfer-Encoding")) {
                return false;
            } else if (equal_blind(n, name.len, "If-Modified-Since") && !q->has_ims && q->method == HTTP_GET) {
                q->has_ims = true;
                q->ims = value;
            } else if (equal_blind(n, name.len, "Host")) {
                if (q->has_host) return false;
                q->has_host = true;
                q->host = value;
            } else if (equal_blind(n, name.len, "Connection")) {
                close = close || has_token(r.p, value, "close");
                keep_alive = keep_alive || has_token(r.p, value, "keep-alive");
            }
        }
        at = eol + 2;
    }
    q->chunked_ok = q->minor == 1 && agent;
    q->close = close || (q->minor == 0 && !keep_alive);
    return true;
}

}  // namespace

int http_line_minor(const char* buf, size_t len) {
    reader r{buf, len};
    size_t eol = r.find_any(0, "\r\n");
    size_t word = eol;
    while (word > 0 && buf[word - 1] != ' ') word--;
    if (word == 0 || eol - word < 8 || !r.starts(word, "HTTP/1.")) return -1;
    char digit = buf[word + 7];
    if (digit < '0' || digit > '9') return -1;
    return digit > '0' ? 1 : 0;
}

int http_parse(const char* buf, size_t len, bool closed, http_request* out) {
    *out = http_request{};
    reader r{buf, len};
    size_t blank;
    if (!head_bytes_ok(r, closed, &blank)) return HTTP_BAD;
    int rc = parse_line(r, out, closed);
    if (rc != HTTP_COMPLETE) return rc;
    if (blank == r.end) return closed ? HTTP_BAD : HTTP_NEED_MORE;
    size_t eol = out->line.len;
    size_t first = (r.starts(eol, "\r\n")) ? eol + 2 : eol + 1;
    out->headers = {first, blank + 2 > first ? blank + 2 - first : 0};
    long long clen = -1;
    if (!scan_headers(r, out, &clen)) return HTTP_BAD;
    size_t body = blank + 4;
    // A length frames the body of any method, so bytes after a GET's body are
    // never taken for the next request.
    if (clen >= 0 || out->method == HTTP_GET) {
        if (clen < 0) clen = 0;
        if (clen > static_cast<long long>(HTTP_REQUEST_MAX)) return HTTP_BAD;
        if (!r.has(body, size_t(clen))) return closed ? HTTP_BAD : HTTP_NEED_MORE;
        out->body = {body, size_t(clen)};
        out->total = body + size_t(clen);
        return HTTP_COMPLETE;
    }
    // No length: the body is whatever arrives until the peer closes.
    if (!closed) return HTTP_NEED_MORE;
    out->body = {body, len - body};
    out->total = len;
    return HTTP_COMPLETE;
}

bool http_header_value(const char* buf, http_span headers, const char* name, http_span* value) {
    reader r{buf, headers.at + headers.len};
    size_t at = headers.at;
    while (at < r.end) {
        size_t eol = r.find(at, "\r\n");
        http_span n, v;
        if (split_header(r, at, eol, &n, &v) && equal_blind(buf + n.at, n.len, name)) {
            *value = v;
            return true;
        }
        at = eol + 2;
    }
    return false;
}

void http_headers_each(const char* buf, http_span headers, void (*fn)(void*, http_span, http_span), void* user) {
    reader r{buf, headers.at + headers.len};
    size_t at = headers.at;
    while (at < r.end) {
        size_t eol = r.find(at, "\r\n");
        http_span n, v;
        if (split_header(r, at, eol, &n, &v)) fn(user, n, v);
        at = eol + 2;
    }
}

size_t put_decimal(char* out, size_t v) {
    char digits[20];
    size_t n = 0;
    do {
        digits[n++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    for (size_t i = 0; i < n; i++) out[i] = digits[n - 1 - i];
    return n;
}

bool http_host_allowed(const char* value, size_t len, unsigned port) {
    static const char* const k_names[] = {"127.0.0.1", "localhost"};
    // ":port" by hand: this runs for every request.
    char suffix[24] = ":";
    size_t n = 1 + put_decimal(suffix + 1, port);
    for (const char* name : k_names) {
        size_t nl = strlen(name);
        if (len == nl + n && equal_blind(value, nl, name) && memcmp(value + nl, suffix, n) == 0)
            return true;
    }
    return false;
}
