// HTTP/1.x request framing for the local web server.
//
// http_parse looks at the bytes held for one connection and says whether they
// start with a whole request (line, headers, body), need more bytes, or can
// never become one. It only reads inside [buf, buf + len) and never writes;
// every position it reports is an offset into that range.
//
// Bad (never a request): a target that is neither an absolute path nor the
// absolute form of an http URL, a control byte in the request line or a
// header (a tab only inside header lines; CR only before LF, LF only after
// CR), a blank or tab between a header's name and its colon, a
// Content-Length that is not one decimal number (signs, lists, two different
// values), more than one Host header, any Transfer-Encoding.
//
// Not here: chunked request bodies (a body is framed by Content-Length or by
// the peer closing), methods other than GET and POST, HTTP/2.
#pragma once
#include <cstddef>
#include <cstdint>

// The whole request, headers and body, must fit in this many bytes.
constexpr size_t HTTP_REQUEST_MAX = 30720;

enum http_parse_result : int {
    HTTP_NEED_MORE = 0,
    HTTP_COMPLETE = 1,
    HTTP_BAD = 2,
};
enum http_method : int {
    HTTP_GET = 1,
    HTTP_POST = 2,
};

struct http_span {
    size_t at;
    size_t len;
};

struct http_request {
    int method;
    int minor;            // 0 or 1
    http_span line;       // request line without its end
    http_span path;       // after the leading '/', up to the blank
    http_span headers;    // header lines, each ended by CRLF, without the empty line
    http_span body;
    size_t total;         // bytes the request occupies; a pipelined one follows
    bool chunked_ok;      // HTTP/1.1 with a User-Agent header
    bool has_ims;
    http_span ims;        // If-Modified-Since value (GET only: a POST is always answered)
    bool has_host;
    http_span host;       // Host value
    bool has_authority;   // the target is the absolute form "http://<authority>..."
    http_span authority;  // its authority, to be checked as Host is
    bool close;           // the connection ends after the reply: "Connection: close", or HTTP/1.0 without keep-alive
};

// closed: the peer will send nothing more, so an incomplete request is bad.
int http_parse(const char* buf, size_t len, bool closed, http_request* out);

// The minor version (0 or 1) the request line names with its last word
// "HTTP/1.<digit>", read even from a request that is bad, so its refusal can
// answer in the request's own version; -1 when the line names none.
int http_line_minor(const char* buf, size_t len);

// Header lookup inside the block of a parsed request: the value (blanks and
// tabs before it skipped, up to CR or LF) of the first line whose name equals
// name case-blind. False when there is none.
bool http_header_value(const char* buf, http_span headers, const char* name, http_span* value);

// Calls fn(name, value) for every header line of the form name ':' value.
void http_headers_each(const char* buf, http_span headers, void (*fn)(void* user, http_span name, http_span value),
                       void* user);

// Decimal digits of v at out (room for 20), without printf (per request); their count.
size_t put_decimal(char* out, size_t v);
// True when the Host value names the server's own address: "127.0.0.1" or
// "localhost" (any case), followed by ':' and port. Anything else may be a
// page that made its own host name point at the loopback address.
bool http_host_allowed(const char* value, size_t len, unsigned port);
