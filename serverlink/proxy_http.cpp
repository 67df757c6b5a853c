// Reading a web proxy's answer and writing the CONNECT request. The header
// is copied once into a bounded buffer where continuation lines are joined;
// every later read works on a span that knows its end.
#include "serverlink/proxy_http.h"

#include <cstdio>
#include <initializer_list>
#include <cstring>
#include <strings.h>

namespace {

constexpr uint32_t MAX_CHUNK = 65537;
constexpr size_t MAX_CHUNK_LINE = 16;
constexpr long MAX_CONTENT_LENGTH = 1L << 30;
constexpr size_t MAX_REQUEST = 4000;

// A piece of text that knows its end.
struct span {
    const char* p;
    size_t n;
    bool empty() const { return n == 0; }
    char at(size_t i) const { return i < n ? p[i] : 0; }
    void drop(size_t k) {
        k = k < n ? k : n;
        p += k;
        n -= k;
    }
    void trim() {
        while (n && (p[0] == ' ' || p[0] == '\t')) drop(1);
        while (n && (p[n - 1] == ' ' || p[n - 1] == '\t' || p[n - 1] == '\r')) n--;
    }
    // Case-blind: does the span start with t?
    bool starts(const char* t) const { return http_header_find(p, n, t) != 0; }
    bool equals(const char* t) const { return strlen(t) == n && strncasecmp(p, t, n) == 0; }
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void copy_to(char* out, size_t size, span s) {
    size_t k = s.n < size - 1 ? s.n : size - 1;
    memcpy(out, s.p, k);
    out[k] = 0;
}

// A parameter value: quoted (backslash escapes) or up to ',' or a blank.
void take_value(span* s, char* out, size_t size) {
    size_t k = 0;
    if (s->at(0) == '"') {
        s->drop(1);
        while (!s->empty() && s->at(0) != '"') {
            if (s->at(0) == '\\' && s->n > 1) s->drop(1);
            if (k + 1 < size) out[k++] = s->at(0);
            s->drop(1);
        }
        s->drop(1);  // the closing quote, when there is one
    } else {
        while (!s->empty() && s->at(0) != ',' && !is_space(s->at(0))) {
            if (k + 1 < size) out[k++] = s->at(0);
            s->drop(1);
        }
    }
    out[k] = 0;
}

span take_token(span* s) {
    span t{s->p, 0};
    while (t.n < s->n && s->p[t.n] != '=' && s->p[t.n] != ',' && !is_space(s->p[t.n])) t.n++;
    s->drop(t.n);
    return t;
}

void skip_separators(span* s) {
    while (!s->empty() && (s->at(0) == ',' || is_space(s->at(0)))) s->drop(1);
}

uint8_t scheme_of(span name) {
    if (name.equals("basic")) return PROXY_SCHEME_BASIC;
    if (name.equals("digest")) return PROXY_SCHEME_DIGEST;
    if (name.equals("ntlm")) return PROXY_SCHEME_NTLM;
    return PROXY_SCHEME_NONE;
}

void set_param(proxy_challenge* c, span name, span* s) {
    char scratch[8];
    struct field {
        const char* name;
        char* out;
        size_t size;
    } fields[] = {
        {"realm", c->realm, sizeof c->realm},       {"nonce", c->nonce, sizeof c->nonce},
        {"opaque", c->opaque, sizeof c->opaque},    {"algorithm", c->algorithm, sizeof c->algorithm},
        {"qop", c->qop, sizeof c->qop},
    };
    for (const field& f : fields)
        if (name.equals(f.name)) {
            take_value(s, f.out, f.size);
            if (f.out == c->realm) c->has_realm = true;
            return;
        }
    take_value(s, scratch, sizeof scratch);
}

// A proxy's text for a log line: cut to the room, bytes outside printable
// ASCII as '?'.
void copy_printable(char* out, size_t size, span t, size_t* len) {
    size_t n = t.n < size - 1 ? t.n : size - 1;
    for (size_t i = 0; i < n; i++) {
        unsigned char ch = static_cast<unsigned char>(t.p[i]);
        out[i] = ch >= 0x20 && ch < 0x7f ? char(ch) : '?';
    }
    out[n] = 0;
    if (len) *len = n;
}

// Where the header ends (after its empty line), or 0.
size_t header_end(const char* p, size_t n) {
    for (size_t i = 0; i + 1 < n; i++) {
        if (p[i] != '\n') continue;
        if (p[i + 1] == '\n') return i + 2;
        if (p[i + 1] == '\r' && i + 2 < n && p[i + 2] == '\n') return i + 3;
    }
    return 0;
}

bool parse_status(span line, int* status, bool* http11) {
    if (!line.starts("HTTP/")) return false;
    *http11 = line.starts("HTTP/1.1");
    size_t i = 0;
    while (i < line.n && line.p[i] != ' ') i++;
    while (i < line.n && line.p[i] == ' ') i++;
    int v = 0, digits = 0;
    while (i < line.n && line.p[i] >= '0' && line.p[i] <= '9' && digits < 3) v = v * 10 + (line.p[i++] - '0'), digits++;
    if (digits != 3) return false;
    *status = v;
    return true;
}

bool parse_length(span v, long* out) {
    v.trim();
    if (v.empty()) return false;
    long x = 0;
    for (size_t i = 0; i < v.n; i++) {
        if (v.p[i] < '0' || v.p[i] > '9') return false;
        x = x * 10 + (v.p[i] - '0');
        if (x > MAX_CONTENT_LENGTH) return false;
    }
    *out = x;
    return true;
}

// One header line (continuations joined): the fields the proxy reader uses.
bool read_line(span line, proxy_answer* out, int* conn_seen) {
    struct {
        const char* name;
        int which;
    } const names[] = {
        {"Connection:", 1}, {"Proxy-Connection:", 2}, {"Transfer-Encoding:", 3},
        {"Content-Length:", 4}, {"Proxy-Authenticate:", 5},
    };
    for (const auto& h : names) {
        if (!line.starts(h.name)) continue;
        span v = line;
        v.drop(strlen(h.name));
        v.trim();
        switch (h.which) {
        case 1:
        case 2:
            // Connection wins over Proxy-Connection.
            if (h.which == 2 && *conn_seen == 1) return true;
            *conn_seen = h.which;
            if (v.starts("close")) out->keep_alive = false;
            if (v.starts("keep-alive")) out->keep_alive = true;
            return true;
        case 3:
            if (v.starts("chunked")) out->chunked = true;
            return true;
        case 4:
            return parse_length(v, &out->content_length);
        case 5:
            proxy_challenges_parse(v.p, v.n, out);
            return true;
        }
    }
    return true;
}

int hex_digit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = uint8_t(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

void start_chunk_line(proxy_drain* d) {
    d->phase = 2;
    d->left = 0;
    d->line_len = 0;
    d->digits = 0;
    d->size_done = false;
}

}  // namespace

size_t proxy_answer_skip(const char* p, size_t n) {
    static const char tail[] = "0\r\n\r\n";
    // A leftover "0\r\n\r\n" of a chunked body, or its closing "\r\n".
    if (n >= 5 && memcmp(p, tail, 5) == 0) return 5;
    if (n >= 2 && p[0] == '\r' && p[1] == '\n') return 2;
    return 0;
}

int proxy_answer_parse(const char* p, size_t n, proxy_answer* out) {
    memset(out, 0, sizeof *out);
    out->content_length = -1;
    if (n > PROXY_ANSWER_MAX) n = PROXY_ANSWER_MAX;
    if (n >= 5 && strncmp(p, "HTTP/", 5) != 0) return PROXY_BAD;
    size_t end = header_end(p, n);
    if (!end) return n >= PROXY_ANSWER_MAX ? PROXY_BAD : PROXY_MORE;
    // Continuation lines join the line before them.
    char buf[PROXY_ANSWER_MAX];
    memcpy(buf, p, end);
    for (size_t i = 1; i + 1 < end; i++)
        if (buf[i] == '\n' && (buf[i + 1] == ' ' || buf[i + 1] == '\t')) {
            buf[i] = ' ';
            if (buf[i - 1] == '\r') buf[i - 1] = ' ';
        }
    span rest{buf, end};
    int lines = 0, conn_seen = 0;
    bool http11 = false;
    while (!rest.empty()) {
        const char* nl = static_cast<const char*>(memchr(rest.p, '\n', rest.n));
        span line{rest.p, nl ? size_t(nl - rest.p) : rest.n};
        rest.drop(line.n + 1);
        if (line.n && line.p[line.n - 1] == '\r') line.n--;
        if (lines == 0) {
            if (!parse_status(line, &out->status, &http11)) return PROXY_BAD;
            copy_printable(out->status_line, sizeof out->status_line, line, &out->status_line_len);
            out->keep_alive = http11;
        } else if (line.empty()) {
            break;
        } else if (lines > PROXY_MAX_LINES || !read_line(line, out, &conn_seen)) {
            return PROXY_BAD;
        }
        lines++;
    }
    out->header_len = end;
    return PROXY_DONE;
}

void proxy_challenges_parse(const char* value, size_t len, proxy_answer* out) {
    span s{value, len};
    proxy_challenge* cur = nullptr;
    while (true) {
        skip_separators(&s);
        if (s.empty()) return;
        span name = take_token(&s);
        if (name.empty()) {
            s.drop(1);  // a stray '='
            continue;
        }
        if (s.at(0) == '=' && cur && cur->scheme != PROXY_SCHEME_NTLM) {
            s.drop(1);
            set_param(cur, name, &s);
            continue;
        }
        uint8_t scheme = scheme_of(name);
        if (out->offered_count < PROXY_MAX_SCHEMES) {
            copy_printable(out->offered[out->offered_count], PROXY_SCHEME_NAME_MAX, name, nullptr);
            out->offered_known[out->offered_count++] = scheme != PROXY_SCHEME_NONE;
        }
        if (scheme == PROXY_SCHEME_NONE || out->scheme_count >= PROXY_MAX_SCHEMES) {
            cur = nullptr;
            // An unknown scheme's parameters are skipped with it.
            while (!s.empty() && s.at(0) != ',') s.drop(1);
            continue;
        }
        cur = &out->schemes[out->scheme_count++];
        memset(cur, 0, sizeof *cur);
        cur->scheme = scheme;
        if (scheme == PROXY_SCHEME_NTLM) {
            while (!s.empty() && (s.at(0) == ' ' || s.at(0) == '\t')) s.drop(1);
            span tok{s.p, 0};
            while (tok.n < s.n && s.p[tok.n] != ',' && !is_space(s.p[tok.n])) tok.n++;
            copy_to(cur->ntlm, sizeof cur->ntlm, tok);
            s.drop(tok.n);
        }
    }
}

void proxy_drain_start(proxy_drain* d, const proxy_answer* a) {
    memset(d, 0, sizeof *d);
    if (a->chunked) {
        start_chunk_line(d);
    } else if (a->content_length > 0) {
        d->phase = 1;
        d->left = uint32_t(a->content_length);
    }
}

int proxy_drain_feed(proxy_drain* d, const uint8_t* p, size_t n, size_t* used) {
    size_t i = 0;
    while (i < n && d->phase) {
        switch (d->phase) {
        case 1:
        case 3: {
            size_t k = n - i < d->left ? n - i : d->left;
            i += k;
            d->left -= uint32_t(k);
            if (!d->left) d->phase = d->phase == 1 ? 0 : 4;
            break;
        }
        case 2: {
            uint8_t c = p[i++];
            if (c == '\n') {
                if (!d->digits) return PROXY_BAD;
                d->chunk_last = d->left == 0;
                d->phase = d->chunk_last ? 4 : 3;
                break;
            }
            if (++d->line_len > MAX_CHUNK_LINE) return PROXY_BAD;
            int v = hex_digit(c);
            if (v >= 0 && !d->size_done) {
                d->left = d->left * 16 + uint32_t(v);
                d->digits++;
                if (d->left > MAX_CHUNK) return PROXY_BAD;
            } else if (c == ';' || c == ' ' || c == '\t' || c == '\r') {
                d->size_done = true;  // extensions and the line end
            } else if (!d->size_done) {
                return PROXY_BAD;
            }
            break;
        }
        case 4: {
            // The line end after a chunk's data; after the last chunk the
            // empty line ends the body.
            uint8_t c = p[i++];
            if (c == '\n') {
                if (d->chunk_last) {
                    d->phase = 0;
                } else {
                    start_chunk_line(d);
                }
            } else if (c != '\r') {
                return PROXY_BAD;
            }
            break;
        }
        }
    }
    *used = i;
    return d->phase ? PROXY_MORE : PROXY_DONE;
}

int http_header_find(const char* text, size_t len, const char* name) {
    auto fold = [](char c) {
        c = c == '\t' || c == '\r' ? ' ' : c;
        return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    };
    size_t k = 0;
    for (; name[k]; k++)
        if (k >= len || fold(text[k]) != fold(name[k])) return 0;
    return k == len ? 1 : -1;
}

size_t proxy_connect_text(char* out, size_t size, const char* server, int port, const char* authorization) {
    // Nothing from the configuration may add a line of its own.
    for (const char* t : {server, authorization})
        for (const char* q = t; q && *q; q++)
            if (*q == '\r' || *q == '\n') return 0;
    if (size > MAX_REQUEST + 1) size = MAX_REQUEST + 1;
    int n = snprintf(out, size,
                     "CONNECT %s:%d HTTP/1.0\r\nHost: %s:%d\r\nProxy-Connection: Keep-Alive\r\nPragma: no-cache\r\n"
                     "Content-Length: 0%s%s\r\n\r\n",
                     server, port, server, port, authorization ? "\r\nProxy-Authorization: " : "",
                     authorization ? authorization : "");
    return n > 0 && size_t(n) < size ? size_t(n) : 0;
}

size_t base64_encode(const void* data, size_t len, char* out, size_t size) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t need = (len + 2) / 3 * 4;
    if (need + 1 > size) return 0;
    const auto* p = static_cast<const uint8_t*>(data);
    size_t k = 0;
    for (size_t i = 0; i < len; i += 3) {
        uint32_t v = uint32_t(p[i]) << 16 | (i + 1 < len ? uint32_t(p[i + 1]) << 8 : 0) | (i + 2 < len ? p[i + 2] : 0);
        out[k++] = alphabet[v >> 18 & 63];
        out[k++] = alphabet[v >> 12 & 63];
        out[k++] = i + 1 < len ? alphabet[v >> 6 & 63] : '=';
        out[k++] = i + 2 < len ? alphabet[v & 63] : '=';
    }
    out[k] = 0;
    return k;
}

long base64_decode(const char* text, size_t len, uint8_t* out, size_t size) {
    uint32_t acc = 0;
    int bits = 0;
    size_t k = 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '=') break;
        int v = c >= 'A' && c <= 'Z' ? c - 'A'
              : c >= 'a' && c <= 'z' ? c - 'a' + 26
              : c >= '0' && c <= '9' ? c - '0' + 52
              : c == '+' ? 62
              : c == '/' ? 63 : -1;
        if (v < 0) return -1;
        acc = (acc << 6 | uint32_t(v)) & 0xffffff;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            if (k >= size) return -1;
            out[k++] = uint8_t(acc >> bits);
        }
    }
    return long(k);
}
