// The HTTP side of talking to a web proxy: the CONNECT request, the reading
// of the proxy's answer (status line, header lines, challenges, how long the
// body is) and the dropping of a 407 answer's body, plus base64.
//
// Everything here works on bytes the caller has received; nothing reads a
// socket. Every read is bounded by the end of what was received: the answer
// is at most PROXY_ANSWER_MAX bytes of header, at most 32 header lines,
// chunk-size lines of at most 16 characters and chunks of at most 65,537
// bytes; anything beyond is a bad answer, never a longer read.
//
// Not here: trailers after a chunked body (the empty line that ends it is
// skipped at the start of the next answer), HTTP/2, proxies that answer
// CONNECT with a body of their own on success.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t PROXY_ANSWER_MAX = 4096;
constexpr int PROXY_MAX_LINES = 32;
constexpr int PROXY_MAX_SCHEMES = 8;

// Authentication schemes a proxy may offer.
enum : uint8_t {
    PROXY_SCHEME_NONE = 0,
    PROXY_SCHEME_BASIC = 1,
    PROXY_SCHEME_DIGEST = 2,
    PROXY_SCHEME_NTLM = 3,
};

// One scheme of a Proxy-Authenticate line with the parameters we use;
// values are unquoted and cut to their field.
struct proxy_challenge {
    uint8_t scheme;
    bool has_realm;
    char realm[128];
    char nonce[256];
    char opaque[256];
    char algorithm[32];
    char qop[64];
    char ntlm[1400];  // the NTLM token (base64), empty without one
};

constexpr size_t PROXY_STATUS_LINE_MAX = 200;
constexpr size_t PROXY_SCHEME_NAME_MAX = 24;

struct proxy_answer {
    int status;
    char status_line[PROXY_STATUS_LINE_MAX + 1];  // printable bytes only, cut
    size_t status_line_len;
    size_t header_len;  // up to and with the empty line
    bool keep_alive;
    bool chunked;
    long content_length;  // -1 when not given
    int scheme_count;
    proxy_challenge schemes[PROXY_MAX_SCHEMES];
    // Every scheme name offered, known or not (for the detail trace).
    int offered_count;
    char offered[PROXY_MAX_SCHEMES][PROXY_SCHEME_NAME_MAX];
    bool offered_known[PROXY_MAX_SCHEMES];
};

// Results of the readers.
enum : int {
    PROXY_BAD = -1,   // not an answer we accept
    PROXY_MORE = 0,   // the header (or body) goes on
    PROXY_DONE = 1,
};

// Bytes left over from a chunked body that a proxy sends before its next
// answer ("0\r\n\r\n" or its tail): how many to skip at p.
size_t proxy_answer_skip(const char* p, size_t n);
// Reads an answer's header from p (n bytes received so far). PROXY_DONE with
// *out filled, PROXY_MORE while the empty line has not come (PROXY_BAD once
// PROXY_ANSWER_MAX bytes hold none), PROXY_BAD for a status line that is
// not "HTTP/" and a number, or more than PROXY_MAX_LINES lines.
int proxy_answer_parse(const char* p, size_t n, proxy_answer* out);
// Adds the schemes of one Proxy-Authenticate value to *out (at most
// PROXY_MAX_SCHEMES; unknown schemes are left out).
void proxy_challenges_parse(const char* value, size_t len, proxy_answer* out);

// Drops a body: by its length, or chunk by chunk.
struct proxy_drain {
    uint8_t phase;  // 0 done, 1 counted bytes, 2 chunk-size line, 3 chunk data, 4 end of chunk
    uint32_t left;
    uint8_t line_len;
    uint8_t digits;
    bool size_done;  // the chunk-size line has passed its number
    bool chunk_last;
};
void proxy_drain_start(proxy_drain* d, const proxy_answer* a);
// Consumes what belongs to the body from p (n bytes; *used set): PROXY_DONE
// at its end, PROXY_MORE, or PROXY_BAD for a malformed chunk.
int proxy_drain_feed(proxy_drain* d, const uint8_t* p, size_t n, size_t* used);

// The CONNECT request for server:port with an optional authorization value:
// its length, or 0 when it does not fit (size at most 4000 is used).
size_t proxy_connect_text(char* out, size_t size, const char* server, int port, const char* authorization);

// Compares a header text of len bytes with name, case-blind, a tab or CR
// in either read as a blank: 1 when they are equal, -1 when the text starts
// with name and goes on, 0 when it differs.
int http_header_find(const char* text, size_t len, const char* name);

// base64 with the standard alphabet and '=' padding. Encode: the length
// written (NUL-terminated), 0 when it does not fit. Decode: the bytes
// written; '=' ends the data; -1 for a character outside the alphabet or
// output that does not fit.
size_t base64_encode(const void* data, size_t len, char* out, size_t size);
long base64_decode(const char* text, size_t len, uint8_t* out, size_t size);
