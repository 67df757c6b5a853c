// WebSocket frames and the upgrade handshake.
#include "webconsole/websocket.h"

#include "core/log.h"
#include "core/sockets.h"
#include "core/strings.h"
#include "crypto/hash.h"
#include "webconsole/cgi.h"
#include "webconsole/log_mask.h"
#include "webconsole/web.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Appended to the client's key before hashing in websocket_accept_value, as the WebSocket
// handshake requires.
const char k_guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// n never exceeds in_len, since the only caller passes the full size of a frame that was parsed
// whole.
void consume(websocket_conn* ws, size_t n) {
    memmove(ws->in, ws->in + n, ws->in_len - n);
    ws->in_len -= n;
}

// Closes with code and ends the connection.
int fail(websocket_conn* ws, unsigned code) {
    websocket_close(ws, code);
    return -1;
}

// A whole data frame joins the message; FIN hands it to the owner.
int data_frame(websocket_conn* ws, const ws_frame& f, const uint8_t* payload) {
    bool continuation = (f.first & 0x0F) == WS_OP_CONTINUATION;
    if (continuation != ws->joining) return fail(ws, WS_CLOSE_PROTOCOL);
    if (!ws->joining) {
        ws->first = f.first;
        ws->fill = 0;
    }
    memcpy(ws->message + ws->fill, payload, f.payload_len);
    ws->fill += f.payload_len;
    ws->joining = !(f.first & 0x80);
    if (ws->joining) return 0;
    size_t n = ws->fill;
    ws->fill = 0;
    ws->message[n] = 0;
    if (ws_utf8_valid_len(reinterpret_cast<const uint8_t*>(ws->message), n) != n) {
        log_debug("WSS recv: not UTF-8");
        return fail(ws, (ws->first & 0x0F) == WS_OP_TEXT ? WS_CLOSE_BAD_DATA : WS_CLOSE_UNSUPPORTED);
    }
    if (log_debug_level > 5) log_debug("WSS recv %s", log_mask_browser_text(ws->message, n).c_str());
    // WS_MSG_DROP ends the connection with no close frame, WS_MSG_FAILED closes with
    // WS_CLOSE_ERROR, and any other result goes on.
    int r = ws->on_message(ws->owner, ws->message, n);
    if (r == WS_MSG_DROP) return -1;
    if (r == WS_MSG_FAILED) {
        log_error("WSS recv(%d) failed", int(n));
        return fail(ws, WS_CLOSE_ERROR);
    }
    return 0;
}

// The peer's close: a valid code (and UTF-8 reason) is told to the owner and
// echoed.
int close_frame(websocket_conn* ws, const ws_frame& f, const uint8_t* payload) {
    if (ws->closed) return -1;
    // A one-byte body cannot hold the two-byte code; an empty body counts as a normal close.
    if (f.payload_len == 1) return fail(ws, WS_CLOSE_PROTOCOL);
    unsigned code = WS_CLOSE_NORMAL;
    if (f.payload_len >= 2) {
        code = unsigned(payload[0]) << 8 | payload[1];
        if (!ws_close_code_valid(code)) return fail(ws, WS_CLOSE_PROTOCOL);
        if (ws_utf8_valid_len(payload + 2, f.payload_len - 2) != f.payload_len - 2)
            return fail(ws, WS_CLOSE_BAD_DATA);
    }
    // A null message whose length is the code tells the owner that the peer closed.
    ws->on_message(ws->owner, nullptr, code);
    return fail(ws, code);
}

// One whole frame at the front of the input: 0 go on, -1 the connection ends.
int frame(websocket_conn* ws, const ws_frame& f) {
    uint8_t* payload = ws->in + f.header_len;
    // Unmasks in place by byte position mod 4; every frame here is masked, because the parser
    // refuses unmasked ones.
    for (size_t i = 0; i < f.payload_len; i++) payload[i] ^= f.mask[i & 3];
    switch (f.first & 0x0F) {
    case WS_OP_CLOSE:
        return close_frame(ws, f, payload);
    case WS_OP_PING: {
        if (ws->closed) return 0;
        // The pong echoes the ping's body; the parser kept control bodies within WS_CONTROL_MAX,
        // so the length fits in one byte.
        uint8_t pong[2 + WS_CONTROL_MAX];
        pong[0] = 0x8A;
        pong[1] = uint8_t(f.payload_len);
        memcpy(pong + 2, payload, f.payload_len);
        int r = ws->send(ws->owner, pong, f.payload_len + 2);
        if (r == WS_SENT) return 0;
        // A full send queue closes as a policy violation, and any other send failure as an
        // internal error.
        return fail(ws, r == WS_SEND_FULL ? WS_CLOSE_POLICY : WS_CLOSE_ERROR);
    }
    case WS_OP_PONG:
        return 0;
    case WS_OP_CONTINUATION:
    case WS_OP_TEXT:
    case WS_OP_BINARY:
        return data_frame(ws, f, payload);
    default:
        log_debug("Unknown websocket opcode %x", unsigned(f.first & 0x0F));
        return fail(ws, WS_CLOSE_ERROR);
    }
}

bool header_value(web_conn* c, const char* name, const char** value) {
    *value = cgi_get_value(name, c->vars, CGI_SRC_HEADER);
    return *value != nullptr;
}

// The client's own pages only: the portal reaches the socket through the
// iframe page served here, so its Origin is this server.
bool origin_allowed(const char* origin, unsigned port) {
    static const char* const k_schemes[] = {"http://"};
    for (const char* s : k_schemes) {
        size_t n = strlen(s);
        if (strncmp(origin, s, n) == 0) return http_host_allowed(origin + n, strlen(origin + n), port);
    }
    return false;
}

// Answers 400 and names version 13 in a header; has_origin is cleared.
int refuse(web_conn* c, const char* why) {
    log_debug("WS: upgrade refused (%s)", why);
    c->has_origin = false;
    web_printf(c, "Sec-WebSocket-Version: 13\r\n");
    web_status_line(c, 400);
    return WEB_PAGE;
}

}  // namespace

// Parses without consuming: WS_NEED_MORE until len covers header and payload, WS_REFUSE with the
// close code in refuse_code, else WS_FRAME. Only the 7-bit and 16-bit lengths are handled, so a
// header is 6 or 8 bytes with its mask. E.g. 0x81 0xFE 0x01 0x00 is a final text frame of 256
// bytes with header_len 8, whole once len reaches 264.
int ws_frame_parse(const uint8_t* buf, size_t len, size_t fill, ws_frame* f) {
    *f = ws_frame{};
    if (len < 2) return WS_NEED_MORE;
    f->first = buf[0];
    f->masked = buf[1] & 0x80;
    unsigned l7 = buf[1] & 0x7F;
    bool control = (f->first & 0x08) != 0;
    // No extension is agreed, so no reserved bit may be set; control frames
    // are whole and short.
    if ((f->first & 0x70) || (control && (!(f->first & 0x80) || l7 > WS_CONTROL_MAX))) {
        f->refuse_code = WS_CLOSE_PROTOCOL;
        return WS_REFUSE;
    }
    if (l7 == 127) {
        log_debug("unhandled websocket payload size >= 2^16");
        f->refuse_code = WS_CLOSE_ERROR;
        return WS_REFUSE;
    }
    if (!f->masked) {
        f->refuse_code = WS_CLOSE_PROTOCOL;
        return WS_REFUSE;
    }
    f->header_len = 2 + (l7 == 126 ? 2 : 0) + 4;
    if (len < f->header_len) return WS_NEED_MORE;
    f->payload_len = l7 == 126 ? size_t(buf[2]) << 8 | buf[3] : l7;
    memcpy(f->mask, buf + f->header_len - 4, 4);
    // A control frame between fragments does not join the message.
    if ((control ? 0 : fill) + f->payload_len > WS_MESSAGE_MAX) {
        f->refuse_code = WS_CLOSE_TOO_BIG;
        return WS_REFUSE;
    }
    return len - f->header_len < f->payload_len ? WS_NEED_MORE : WS_FRAME;
}

// One nonblocking read passed to websocket_recv. Would-block returns 0; end of stream or any other
// error sends a protocol close and returns -1.
int websocket_fill(websocket_conn* ws, plat_socket_t s) {
    uint8_t buf[4096];
    int n = plat_recv(s, buf, sizeof buf, 0);
    if (n > 0) return websocket_recv(ws, buf, size_t(n));
    if (n < 0 && ios_would_block()) return 0;
    return fail(ws, WS_CLOSE_PROTOCOL);
}

// Copies input into the fixed buffer in pieces as large as its free space. After each piece it
// handles and consumes every whole frame, so input longer than the buffer is taken across several
// rounds.
int websocket_recv(websocket_conn* ws, const void* data, size_t len) {
    if (ws->closed) return -1;  // nothing is read after our close frame
    const auto* p = static_cast<const uint8_t*>(data);
    while (len > 0) {
        size_t take = sizeof ws->in - ws->in_len;
        if (take > len) take = len;
        memcpy(ws->in + ws->in_len, p, take);
        ws->in_len += take;
        p += take;
        len -= take;
        for (;;) {
            ws_frame f;
            int rc = ws_frame_parse(ws->in, ws->in_len, ws->fill, &f);
            if (rc == WS_NEED_MORE) break;
            if (rc == WS_REFUSE) {
                websocket_close(ws, f.refuse_code);
                return -1;
            }
            if (frame(ws, f) < 0) return -1;
            // Consumed only after handling, because the payload is read and unmasked in place at
            // the front of the buffer.
            consume(ws, f.header_len + f.payload_len);
        }
    }
    return 0;
}

namespace {

// A frame's header for a payload of len bytes (at most WS_FRAME_PAYLOAD_MAX);
// its size.
size_t frame_header(uint8_t* out, uint8_t op, bool fin, size_t len) {
    out[0] = uint8_t((fin ? 0x80 : 0) | op);
    if (len <= 125) {
        out[1] = uint8_t(len);
        return 2;
    }
    // 126 marks the 16-bit length form; e.g. 300 gives the bytes 126, 1, 44.
    out[1] = 126;
    out[2] = uint8_t(len >> 8);
    out[3] = uint8_t(len);
    return 4;
}

// A byte that is not UTF-8 (a name stored in another charset, a message cut
// at a limit) would make the browser fail the connection: it goes as '?'.
void copy_utf8(uint8_t* out, const uint8_t* in, size_t len) {
    for (size_t at = 0; at < len;) {
        // For example, "a\xFFb" copies 'a', writes '?' for 0xFF, then copies 'b'; the output is
        // always as long as the input.
        size_t good = ws_utf8_valid_len(in + at, len - at);
        memcpy(out + at, in + at, good);
        at += good;
        if (at < len) out[at++] = '?';
    }
}

// A message too long for one frame: a text frame and continuations, each
// with a 16-bit length, in one buffer, so the message is handed over whole.
std::vector<uint8_t> fragmented(const uint8_t* in, size_t len) {
    std::vector<uint8_t> payload(len);
    // Cleaned as a whole before cutting, so a character split between two frames stays valid
    // within the message.
    copy_utf8(payload.data(), in, len);
    // Sized for a 4-byte header on every frame; a last piece of 125 bytes or fewer takes 2 bytes,
    // hence the resize to used.
    size_t frames = (len + WS_FRAME_PAYLOAD_MAX - 1) / WS_FRAME_PAYLOAD_MAX;
    std::vector<uint8_t> out(len + frames * 4);
    size_t used = 0;
    for (size_t at = 0; at < len; at += WS_FRAME_PAYLOAD_MAX) {
        size_t piece = std::min(WS_FRAME_PAYLOAD_MAX, len - at);
        used += frame_header(out.data() + used, at == 0 ? WS_OP_TEXT : WS_OP_CONTINUATION,
                             at + piece == len, piece);
        memcpy(out.data() + used, payload.data() + at, piece);
        used += piece;
    }
    out.resize(used);
    return out;
}

}  // namespace

// Sends one frame when the text fits WS_FRAME_PAYLOAD_MAX, else a fragmented message in a single
// send call. Returns 1 when sent, and 0 when already closed or when the send failed, which also
// closes the connection.
int websocket_send(websocket_conn* ws, const char* text, size_t len) {
    if (ws->closed) return 0;
    const auto* in = reinterpret_cast<const uint8_t*>(text);
    if (log_debug_level > 5) log_debug("WSS send %s", log_mask_sent_text(text, len).c_str());
    int r;
    if (len <= WS_FRAME_PAYLOAD_MAX) {
        uint8_t out[4 + WS_FRAME_PAYLOAD_MAX];
        size_t h = frame_header(out, WS_OP_TEXT, true, len);
        copy_utf8(out + h, in, len);
        r = ws->send(ws->owner, out, h + len);
    } else {
        std::vector<uint8_t> out;
        try {
            out = fragmented(in, len);
        } catch (const std::bad_alloc&) {
            log_error("WSS send: no memory for a message of %zu bytes", len);
            websocket_close(ws, WS_CLOSE_ERROR);
            return 0;
        }
        r = ws->send(ws->owner, out.data(), out.size());
    }
    if (r == WS_SENT) return 1;
    websocket_close(ws, r == WS_SEND_FULL ? WS_CLOSE_POLICY : WS_CLOSE_ERROR);
    return 0;
}

// closed is set first, so the close frame goes at most once and later sends and receives stop.
// Code 0 becomes WS_CLOSE_NORMAL, and the send's result is ignored.
void websocket_close(websocket_conn* ws, unsigned code) {
    if (ws->closed) return;
    ws->closed = true;
    if (code == 0) code = WS_CLOSE_NORMAL;
    log_debug("WSS CLOSE(%u)", code);
    uint8_t frame_bytes[4] = {0x88, 2, uint8_t(code >> 8), uint8_t(code)};
    ws->send(ws->owner, frame_bytes, sizeof frame_bytes);
}

// Length of the longest valid UTF-8 prefix. The lead byte sets the sequence length and the range
// allowed for the second byte, which rules out overlong forms (E0, F0), surrogates (ED) and values
// above U+10FFFF (F4); C0, C1 and F5 to FF never start one. E.g. E2 82 AC counts 3, ED A0 80
// counts 0, and a sequence cut off at the end stops the count.
size_t ws_utf8_valid_len(const uint8_t* p, size_t len) {
    size_t at = 0;
    while (at < len) {
        uint8_t b = p[at];
        size_t n;
        uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
        if (b < 0x80) n = 1;
        else if (b >= 0xC2 && b <= 0xDF) n = 2;
        else if (b >= 0xE0 && b <= 0xEF) n = 3, lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
        else if (b >= 0xF0 && b <= 0xF4) n = 4, lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
        else return at;
        if (n > len - at) return at;
        for (size_t i = 1; i < n; i++) {
            uint8_t c = p[at + i];
            if (i == 1 ? (c < lo || c > hi) : (c & 0xC0) != 0x80) return at;
        }
        at += n;
    }
    return at;
}

// Codes a peer may send: 1000 to 1003, 1007 to 1014 and 3000 to 4999; e.g. 1005 and 1006 fail.
bool ws_close_code_valid(unsigned code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// Sends a close frame straight to a socket that has no connection state; negative socket values
// are skipped, and the send's result is not checked.
void websocket_close_socket(plat_socket_t s, unsigned code) {
    if (s < 0) return;
    uint8_t frame_bytes[4] = {0x88, 2, uint8_t(code >> 8), uint8_t(code)};
    plat_send(s, frame_bytes, sizeof frame_bytes, 0);
}

// The SHA-1 of the key followed by the GUID, base64-encoded: 20 bytes give 28 characters plus the
// terminator, hence out[29].
void websocket_accept_value(const char* key, char out[29]) {
    sha1_ctx ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, key, strlen(key));
    sha1_update(&ctx, k_guid, sizeof k_guid - 1);
    uint8_t digest[20];
    sha1_final(digest, &ctx);
    cgi_base64_encode_into(digest, sizeof digest, out);
}

// Refuses with 400 at the first failed check. Connection must contain "upgrade" and Upgrade
// "websocket", in any case. The version must be exactly "13" and the protocol must contain "text".
// Origin must pass origin_allowed, and the key must be 16 to 64 characters. An h query value, if
// present, must be a valid portal origin. Success writes the 101 answer with the accept value and
// returns WEB_UPGRADED.
int websocket_handshake(web_conn* c, char*, void*) {
    const char *conn, *upgrade, *version, *protocol, *key, *origin = nullptr;
    if (!header_value(c, "Connection", &conn) || !str_find_nocase(conn, "upgrade")) return refuse(c, "connection");
    if (!header_value(c, "Upgrade", &upgrade) || !str_find_nocase(upgrade, "websocket")) return refuse(c, "upgrade");
    if (!header_value(c, "Sec-WebSocket-Version", &version) || strcmp(version, "13") != 0) return refuse(c, "version");
    if (!header_value(c, "Sec-WebSocket-Protocol", &protocol) || !strstr(protocol, "text"))
        return refuse(c, "protocol");
    header_value(c, "Origin", &origin);
    if (log_debug_level > 10) log_debug("WS: Origin='%s'", origin ? origin : "n/a");
    if (!origin || !origin_allowed(origin, c->port)) return refuse(c, "origin");
    if (!header_value(c, "Sec-WebSocket-Key", &key) || strlen(key) < 16 || strlen(key) > 64) return refuse(c, "key");
    // The bridge page names the portal it serves; the session talks to that
    // portal only once the user has accepted it. A client without a name is
    // no browser page (pages reach the socket only through the bridge).
    const char* portal = cgi_get_value("h", c->vars, CGI_SRC_QUERY);
    if (portal && !portal_origin_valid(portal)) return refuse(c, "portal");
    // With no h value an empty origin is stored, and has_origin is still set.
    snprintf(c->origin, sizeof c->origin, "%s", portal ? portal : "");
    c->has_origin = true;
    char accept[29];
    websocket_accept_value(key, accept);
    log_debug("WS: HS[%s] => %s", key, accept);
    web_printf(c,
               "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n"
               "Sec-WebSocket-Protocol: text\r\n",
               accept);
    c->out_state = WEB_OUT_UPGRADE;
    web_status_line(c, 101);
    web_page_done(c);
    return WEB_UPGRADED;
}

bool portal_origin_valid(const char* h) {
    static const char* const k_schemes[] = {"http://", "https://"};
    const char* host = nullptr;
    for (const char* s : k_schemes)
        if (strncmp(h, s, strlen(s)) == 0) host = h + strlen(s);
    if (!host) return false;
    size_t n = strspn(host, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-");
    if (n == 0) return false;
    const char* p = host + n;
    if (*p == ':') {
        size_t digits = strspn(p + 1, "0123456789");
        if (digits == 0 || digits > 5) return false;
        p += 1 + digits;
    }
    return *p == 0;
}

// Quotes only what portal_origin_valid accepts, and that character set has no quote that could end
// the quoted text.
bool wsifm_origin_quote(const char* h, std::string* out) {
    if (!portal_origin_valid(h)) return false;
    *out = std::string("'") + h + "'";
    return true;
}
