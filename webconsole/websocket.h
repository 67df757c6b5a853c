// The small RFC 6455 subset of the browser session: the upgrade on "fl",
// text messages of at most 2,000 bytes in (fragments joined), text frames
// with a 16-bit length out (a longer message goes as a text frame and
// continuations of that size), ping, pong and close.
//
// Refused: an Origin other than the client's own pages (http://127.0.0.1 or
// http://localhost with the server's port): the portal reaches the socket
// only through the iframe page served here, which names the portal it serves
// in the query ("fl?h=<origin>"; a name that is not a plain origin is
// refused). Closed with 1002: unmasked client
// frames, reserved bits, control frames over 125 bytes or fragmented, a
// continuation with no message begun or a new message inside one, a close
// payload of one byte or with a code no endpoint may send; 1007: a text
// message or close reason that is not UTF-8; 1003: a binary message that is
// not UTF-8 (messages are text to the session); 1011: 64-bit lengths and
// unknown opcodes; 1009: messages over 2,000 bytes.
//
// Out, every message goes whole or not at all: the owner's send queues what
// the socket cannot take, and refuses (WS_SEND_FULL) once its queue is full,
// which closes the session with 1008. Text out is always UTF-8 (a byte that
// is not is sent as '?').
// Not here: extensions, binary messages as such (their bytes are taken as
// text).
#pragma once
#include "platform/net.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct web_conn;

constexpr size_t WS_MESSAGE_MAX = 2000;
constexpr size_t WS_HEADER_MAX = 8;     // 2 + 2 (16-bit length) + 4 (mask)
constexpr size_t WS_FRAME_MAX = WS_MESSAGE_MAX + WS_HEADER_MAX;
constexpr unsigned WS_CONTROL_MAX = 125;
// The payload of one frame out: a 16-bit length.
constexpr size_t WS_FRAME_PAYLOAD_MAX = 0xFFFF;

enum : uint8_t {
    WS_OP_CONTINUATION = 0,
    WS_OP_TEXT = 1,
    WS_OP_BINARY = 2,
    WS_OP_CLOSE = 8,
    WS_OP_PING = 9,
    WS_OP_PONG = 10,
};
enum : unsigned {
    WS_CLOSE_NORMAL = 1000,
    WS_CLOSE_PROTOCOL = 1002,
    WS_CLOSE_UNSUPPORTED = 1003,
    WS_CLOSE_BAD_DATA = 1007,
    WS_CLOSE_POLICY = 1008,
    WS_CLOSE_TOO_BIG = 1009,
    WS_CLOSE_ERROR = 1011,
};

// One frame header read from the front of the bytes held.
enum : int {
    WS_NEED_MORE = 0,
    WS_FRAME = 1,
    WS_REFUSE = 2,  // close with frame->refuse_code
};
struct ws_frame {
    uint8_t first;  // FIN bit and opcode
    bool masked;
    uint8_t mask[4];
    size_t header_len;
    size_t payload_len;
    unsigned refuse_code;
};
// fill: bytes of the message joined so far. WS_FRAME only when the whole frame
// (header and payload) is held.
int ws_frame_parse(const uint8_t* buf, size_t len, size_t fill, ws_frame* f);

// Message callback results.
enum : int {
    WS_MSG_FAILED = 0,  // closes with 1011
    WS_MSG_KEEP = 1,
    WS_MSG_DROP = -1,   // the owner ends the session once input returns
};

// Results of websocket_conn::send.
enum : int {
    WS_SEND_FAILED = 0,  // closes with 1011
    WS_SENT = 1,         // all bytes taken (sent or queued whole)
    WS_SEND_FULL = 2,    // the queue is full: nothing taken, closes with 1008
};

struct websocket_conn {
    void* owner;
    // WS_SENT, WS_SEND_FAILED or WS_SEND_FULL; once closed is set only the
    // close frame comes, and it must be taken.
    int (*send)(void* owner, const void* data, size_t len);
    // text null: the peer closed with the code in len.
    int (*on_message)(void* owner, const char* text, size_t len);
    bool closed;         // a close frame was sent
    bool joining;        // a message is begun and its last fragment not yet in
    uint8_t first;       // first header byte of the message being joined
    size_t in_len;
    uint8_t in[WS_FRAME_MAX];
    size_t fill;
    char message[WS_MESSAGE_MAX + 1];  // one byte for the terminating NUL
};

// Feeds received bytes; 0 keep reading, -1 the connection ends. Bytes beyond
// what fits are refused with 1009 before any is held.
int websocket_recv(websocket_conn* ws, const void* data, size_t len);
// Reads what the socket holds and feeds it: 0 keep reading (also when it
// would block), -1 the connection ends; a failed or empty read closes with
// 1002.
int websocket_fill(websocket_conn* ws, plat_socket_t s);
// One text message of any length, whole: 1 sent (or queued whole), 0 not
// (the session is then closed: 1008 when its queue was full, else 1011).
int websocket_send(websocket_conn* ws, const char* text, size_t len);
// Only once; code 0 means 1000.
void websocket_close(websocket_conn* ws, unsigned code);
// A close frame straight onto a socket that no session owns.
void websocket_close_socket(plat_socket_t s, unsigned code);

// Length of the longest prefix of p that is whole, well-formed UTF-8 (no
// overlong forms, surrogates or values above U+10FFFF).
size_t ws_utf8_valid_len(const uint8_t* p, size_t len);
// A close code a peer may send (RFC 6455 7.4): 1000-1003, 1007-1014,
// 3000-4999.
bool ws_close_code_valid(unsigned code);

// base64(SHA-1(key + the RFC 6455 GUID)) into out (29 bytes).
void websocket_accept_value(const char* key, char out[29]);
// The URL handler of "fl".
int websocket_handshake(web_conn* c, char* rest, void* user);
// A plain origin: http or https, a host of letters, digits, '.' and '-', an
// optional port; nothing else.
bool portal_origin_valid(const char* h);
// The portal origin h between single quotes when it is a plain origin.
bool wsifm_origin_quote(const char* h, std::string* out);
