// Reply output: headers first, then a status line, then the body either kept
// for a Content-Length reply or streamed in chunks.
#include "webconsole/web.h"

#include "core/conf.h"
#include "core/log.h"
#include "webconsole/log_mask.h"
#include "core/sockets.h"
#include "platform/errors.h"
#include "webconsole/web_files.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The most one send is given (its length must fit an int).
constexpr size_t SEND_MAX = 0x40000000;
constexpr char CONNECTION_CLOSE[] = "Connection: close\r\n";

const char* reason(int code) {
    switch (code) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    default: return "Ouch";
    }
}

// The head and the body of a reply, gathered in as few sends as the socket takes.
void send_all2(web_conn* c, const char* head, size_t head_len, const char* body, size_t body_len) {
    if (log_debug_level > 10) {
        const char* first = head_len ? head : body;
        size_t len = head_len ? head_len : body_len;
        log_debug("S%s%d[%s]", "", int(head_len + body_len), log_mask_page(first, len > 200 ? 200 : len).c_str());
    }
    web_conn_sending(c, true);
    while ((head_len > 0 || body_len > 0) && !c->write_failed && c->socket >= 0) {
        size_t a = head_len > SEND_MAX ? SEND_MAX : head_len;
        size_t b = body_len > SEND_MAX - a ? SEND_MAX - a : body_len;
        long n = a ? plat_send2(c->socket, head, a, body, b) : plat_send2(c->socket, body, b, nullptr, 0);
        if (n <= 0) {
            // The socket's send time-out: the client took nothing for that long.
            if (n < 0 && ios_would_block()) log_debug("WS: reply not read in time");
            c->write_failed = true;
            break;
        }
        size_t done = size_t(n);
        size_t from_head = done < head_len ? done : head_len;
        head += from_head;
        head_len -= from_head;
        body += done - from_head;
        body_len -= done - from_head;
    }
    web_conn_sending(c, false);
}

void send_all(web_conn* c, const char* data, size_t len) { send_all2(c, data, len, nullptr, 0); }

// The client asked for the end after this reply: it is told so, and may
// close first instead of waiting for the server's FIN.
bool close_header(web_conn* c, web_buffer* out) {
    if (!c->req.close) return true;
    const char* h = c->header.data;
    size_t n = sizeof CONNECTION_CLOSE - 1;
    for (size_t i = 0; i + n <= c->header.used; i++)
        if (memcmp(h + i, CONNECTION_CLOSE, n) == 0) return true;
    return web_buffer_append(out, CONNECTION_CLOSE, n);
}

// Chunked output gathers writes up to this size before a chunk goes out, so
// page code that prints piece by piece costs one send per few KiB.
constexpr size_t CHUNK_GATHER = 8192;

// The bytes gathered in the body buffer as one chunk, in one send: the status
// line and headers first when they have not gone yet, the end of the reply
// after it when last.
void flush_chunk(web_conn* c, bool last) {
    web_buffer* out = &c->status_line;
    if (c->status_sent) out->used = 0;
    bool ok = true;
    if (!c->status_sent) {
        ok = web_buffer_append(out, c->header.data, c->header.used) && close_header(c, out) &&
             web_buffer_append(out, "Transfer-Encoding: chunked\r\n\r\n", 30);
        c->status_sent = true;
    }
    if (c->body.used > 0) {
        char line[24];
        int n = snprintf(line, sizeof line, "%zX\r\n", c->body.used);
        ok = ok && web_buffer_append(out, line, size_t(n)) && web_buffer_append(out, c->body.data, c->body.used) &&
             web_buffer_append(out, "\r\n", 2);
    }
    if (last) ok = ok && web_buffer_append(out, "0\r\n\r\n", 5);
    if (ok) send_all(c, out->data, out->used);
    else c->write_failed = true;
    out->used = 0;
    c->body.used = 0;
}

}  // namespace

bool web_buffer_append(web_buffer* b, const void* data, size_t len) {
    if (len == 0) return true;
    if (b->used + len > b->size) {
        size_t need = b->used + len;
        size_t size = b->size + (len | 0xFFF) + 1;
        if (size < need) size = (need | 0xFFF) + 1;
        auto* p = static_cast<char*>(realloc(b->data, size));
        if (!p) return false;
        b->data = p;
        b->size = size;
    }
    memcpy(b->data + b->used, data, len);
    b->used += len;
    return true;
}

void web_buffer_free(web_buffer* b) {
    free(b->data);
    *b = web_buffer{};
}

void web_status_line(web_conn* c, int code) {
    // "HTTP/1.x ddd reason\r\n" without printf: this runs once per request.
    char line[96] = "HTTP/1.";
    size_t n = 7 + put_decimal(line + 7, unsigned(c->minor));
    line[n++] = ' ';
    n += put_decimal(line + n, unsigned(code));
    line[n++] = ' ';
    const char* why = reason(code);
    size_t wl = strlen(why);
    memcpy(line + n, why, wl);
    n += wl;
    line[n++] = '\r';
    line[n++] = '\n';
    c->status_line.used = 0;
    web_buffer_append(&c->status_line, line, n);
    c->status = code;
    if (c->out_state != WEB_OUT_UPGRADE) c->out_state = WEB_OUT_STATUS;
}

int web_page_write(web_conn* c, const void* data, long len) {
    size_t n = len < 0 ? strlen(static_cast<const char*>(data)) : size_t(len);
    switch (c->out_state) {
    case WEB_OUT_IDLE:
        return web_buffer_append(&c->header, data, n) ? int(n) : -1;
    case WEB_OUT_STATUS:
        c->out_state = c->no_chunk ? WEB_OUT_BUFFERED : WEB_OUT_CHUNKED;
        return web_page_write(c, data, len);
    case WEB_OUT_BUFFERED:
        return web_buffer_append(&c->body, data, n) ? int(n) : -1;
    case WEB_OUT_CHUNKED:
        if (!web_buffer_append(&c->body, data, n)) c->write_failed = true;
        else if (c->body.used >= CHUNK_GATHER) flush_chunk(c, false);
        return c->write_failed ? -1 : int(n);
    default:
        return -1;
    }
}

namespace {
thread_local web_conn* t_current = nullptr;
}

web_conn* web_current_set(web_conn* c) {
    web_conn* previous = t_current;
    t_current = c;
    return previous;
}

size_t web_current_write(const char* data, size_t len) {
    if (!t_current || len == 0) return 0;
    int n = web_page_write(t_current, data, long(len));
    return n < 0 ? 0 : size_t(n);
}

int web_vprintf(web_conn* c, const char* fmt, va_list ap) {
    char buf[16000];
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    if (n < 0) return -1;
    return web_page_write(c, buf, n >= int(sizeof buf) ? long(sizeof buf - 1) : long(n));
}

int web_printf(web_conn* c, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = web_vprintf(c, fmt, ap);
    va_end(ap);
    return n;
}

int web_fputc(int ch, FILE* stream) {
    if (stream != stdout) return fputc(ch, stream);
    char b = char(ch);
    return web_current_write(&b, 1) == 1 ? static_cast<unsigned char>(b) : EOF;
}

int web_fputs(const char* text, FILE* stream) {
    if (stream != stdout) return fputs(text, stream);
    size_t len = strlen(text);
    return len == 0 || web_current_write(text, len) == len ? 1 : EOF;
}

void web_page_done(web_conn* c) {
    bool upgrade = c->out_state == WEB_OUT_UPGRADE;
    bool chunked = c->out_state == WEB_OUT_CHUNKED;
    c->out_state = WEB_OUT_FINISHING;
    if (chunked) {
        flush_chunk(c, true);  // the last gathered bytes and the end in one send
    } else {
        // Status line and headers gathered, then the body, in one send.
        web_buffer* out = &c->status_line;
        char length[48] = "Content-Length: ";
        size_t n = 16;
        if (upgrade) {
            n = 0;
        } else {
            n += put_decimal(length + n, c->body.used);
            memcpy(length + n, "\r\n", 2);
            n += 2;
        }
        memcpy(length + n, "\r\n", 2);
        n += 2;
        bool ok = web_buffer_append(out, c->header.data, c->header.used) && (upgrade || close_header(c, out)) &&
                  web_buffer_append(out, length, n);
        if (ok) send_all2(c, out->data, out->used, c->body.data, c->body.used);
        else c->write_failed = true;
    }
    if (log_debug_level >= 6) log_debug("PAGE DONE: %03d", c->status);
    // The buffers stay with the connection for its next reply.
    c->status_line.used = 0;
    c->header.used = 0;
    c->body.used = 0;
    c->status_sent = false;
    c->out_state = WEB_OUT_IDLE;
}

void web_file_headers(web_conn* c, unsigned mime, const char* last_modified) {
    // Piece by piece rather than through printf: this runs for every file served.
    const char* const parts[] = {"Content-Type: ", web_mime_text(mime),
                                 "\r\nX-Content-Type-Options: nosniff\r\nCache-Control: private, "
                                 "max-age=31622400\r\nLast-Modified: ",
                                 last_modified ? last_modified : WEB_FILE_TIME, "\r\n"};
    for (const char* p : parts) web_page_write(c, p, -1);
    web_status_line(c, 200);
}

int web_not_modified(web_conn* c, const char* text, size_t len) {
    const http_request& q = c->req;
    if (!q.has_ims || q.ims.len != len || memcmp(c->request + q.ims.at, text, len) != 0) return 0;
    web_printf(c, "Last-Modified: %s\r\n", WEB_FILE_TIME);
    web_status_line(c, 304);
    return 1;
}

size_t web_http_date(char* buf, size_t size, time_t t) {
    static const char* const k_days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const k_months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm;
    if (!gmtime_r(&t, &tm) || size == 0) return 0;
    int n = snprintf(buf, size, "%s, %02d %s %04d %02d:%02d:%02d GMT", k_days[tm.tm_wday], tm.tm_mday,
                     k_months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return n < 0 ? 0 : size_t(n) >= size ? size - 1 : size_t(n);
}

namespace {

// Set only around a request the program makes of its own pages; a request
// that arrives over HTTP never has it.
thread_local bool t_request_inside = false;

}  // namespace

void web_request_inside_set(bool inside) { t_request_inside = inside; }

bool web_save_allowed() { return t_request_inside || conf_get_uint(CONF_SAVEOK) != 0; }

const char* cgi_getenv(const char* name) {
    static const char LOOPBACK[] = "127.0.0.1";
    if (!name) return nullptr;
    if (strcmp(name, "REMOTE_ADDR") == 0) return LOOPBACK;
    if (strcmp(name, "HTTP_USER_AGENT") == 0) return nullptr;
    return getenv(name);
}
