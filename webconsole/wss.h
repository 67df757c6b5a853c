// The WSS thread: owner of the browser sessions (the portal's WebSockets).
//
// It runs the web server's listener in its event loop, adopts the sockets
// that connection threads upgraded on "fl", and handles the browser's
// one-letter messages: login 'V', connect 'C', disconnect 'D', options 'O',
// queries 'Q', echo 'E', local ports and viewers 'G' and 'J', latency tests
// 'L' and relay-driver texts 'W' (wss_local.h: what they ask of the
// browser-access proxy, the viewer launcher and the relay driver), web-proxy
// setups and approved accounts 'P' (proxy_store.h); every other letter is
// answered "A1;<head>". It posts session events to the
// server-link thread and shows the link's state to the sessions as status
// messages ("S" + letter + text).
#pragma once
#include "platform/net.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Starts the WSS thread with its web server on 127.0.0.1:port (0: 11445).
// Returns once the listener is up or has failed: 0, or 9.
int wss_thread_start(unsigned port);
// Raises terminate for the thread and waits for it (tests, program end).
void wss_thread_stop();

// From a connection thread: hands an upgraded socket and its Origin host to
// the WSS thread. 0, or -1 (the caller still owns the socket).
int wss_transfer_socket(plat_socket_t s, const char* origin);

// From any thread: a status message "S%c%x;%s" for every session.
void wss_post_status(char letter, uint32_t value, const char* text);
// A notice to the WSS thread: a zero first word tells it from text.
struct wss_event {
    uint32_t zero;
    uint32_t session;  // 0: not for one session
    uint32_t kind;
    uint32_t value;
};
static_assert(sizeof(wss_event) == 16);
// From any thread: a notice for one session (0: none).
void wss_post_event(uint32_t session, uint32_t kind, uint32_t value);
// From any thread: "A105;host:port" (the web proxy asks for credentials) or
// "A106;host:port" (failed: it refused them) for the owner's sessions.
void wss_post_proxy_notice(const char* host, int port, int failed);

// From a connection thread: the "direct" row's connect request (the query's
// parameter text), without a browser session. Accepted only for an account
// already approved for its server; true when the server link was told, with
// the answer text ("A0;" or "A21;<refusal>").
bool wss_direct_request(const char* text, std::string* answer);
