// The WSS thread: owner of the browser sessions (the portal's WebSockets).
//
// It runs the web server's listener in its event loop, adopts the sockets
// that connection threads upgraded on "fl", and handles the browser's
// one-letter messages: login 'V', connect 'C', disconnect 'D', options 'O',
// queries 'Q', echo 'E'; every other letter is answered "A1;<head>". It posts
// session events to the server-link thread and shows the link's state to the
// sessions as status messages ("S" + letter + text).
//
// Not here yet: local ports and viewers ('G', 'J'), latency tests ('L'),
// web-proxy setups ('P') and relay-driver messages ('W'): they are answered
// as unknown letters.
#pragma once
#include "platform/net.h"

#include <cstddef>
#include <cstdint>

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
// From any thread: a notice for one session (0: none).
void wss_post_event(uint32_t session, uint32_t kind, uint32_t value);
