// What the browser session asks of its neighbours: local ports of the
// browser-access proxy and viewers ('G', 'J'), and the relay driver's
// latency tests and relay table ('L', 'W').
//
// The browser-access proxy and the viewer launcher live beside the sessions
// and fill in wss_hooks; a null hook means "not there": no local port is
// given (the request goes on as the browser asked) and no viewer is found.
// The relay driver takes its texts as IPC type 6 on its own endpoint; when it
// is not running the post fails and nothing happens.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct wss_session;

// IPC types of the neighbours: the relay driver's browser texts, the
// browser-access proxy's port requests on the server-link thread and their
// answer.
enum : unsigned { IPC_ZEZ_BROWSER_TEXT = 6, IPC_ZID_PORT_REQUEST = 9, IPC_ZID_PORT_ANSWER = 0x89 };
constexpr int WSS_PORT_WAIT_MS = 5000;

// A port request (16 bytes on the wire: flags, a zero byte, the port
// big-endian, the IPv4 address in network order, 8 zero bytes). The one-byte
// payload "X" closes every local port instead.
struct wss_port_request {
    bool open;    // else close
    bool marked;  // the short idle limit of a viewer's port
    uint16_t port;
    uint32_t address;  // network order
};
constexpr size_t WSS_PORT_REQUEST_SIZE = 16;
constexpr size_t WSS_PORT_ANSWER_SIZE = 8;
size_t wss_port_request_write(const wss_port_request& r, uint8_t out[WSS_PORT_REQUEST_SIZE]);
bool wss_port_request_read(const void* data, size_t len, wss_port_request* out);
// The answer (8 bytes: the local IPv4 address in network order, the local
// port big-endian, two zero bytes).
struct wss_port_answer {
    uint32_t address;
    uint16_t port;
};
size_t wss_port_answer_write(const wss_port_answer& a, uint8_t out[WSS_PORT_ANSWER_SIZE]);
bool wss_port_answer_read(const void* data, size_t len, wss_port_answer* out);

// Viewer rows as the launcher describes them to the session.
enum : unsigned {
    WSS_VIEWER_LOCAL_ONLY = 1,   // used only where a local port may be used
    WSS_VIEWER_ANY_HOST = 2,     // a local port even for hosts outside 127.x
    WSS_VIEWER_MARKED_PORT = 4,  // ask for a marked port
    WSS_VIEWER_CREDENTIALS = 8,
};
struct wss_viewer {
    const void* row;  // the launcher's own row
    unsigned flags;
    std::string program;
};
struct wss_viewer_request {
    const char* service;
    const char* host;  // the local address when a local port is used
    const char* port;
    const char* real_host;  // as the browser gave them
    const char* real_port;
    const char* server;
    const char* path;
    const char* user;
    const char* password;
};

struct wss_hook_table {
    // Sends a port request payload to the browser-access proxy. With an answer
    // room it waits for the answer and returns its length; -1 when none came.
    // wss_port_request_ipc is the IPC form (server-link thread, type 9/0x89).
    int (*port_request)(const void* payload, size_t len, void* answer, size_t answer_size);
    // The row for a service (local_port: the request may use a local port).
    bool (*viewer_find)(const char* service, bool local_port, wss_viewer* out);
    // Starts the viewer: its result, and a text for the answer when one is set.
    int (*viewer_launch)(const wss_viewer& v, const wss_viewer_request& r, std::string* text);
    // The "J@;..." lines of the installed viewers, sent after a login.
    void (*viewer_list)(std::vector<std::string>* lines);
};
extern wss_hook_table wss_hooks;
int wss_port_request_ipc(const void* payload, size_t len, void* answer, size_t answer_size);

// The letters' handlers (head: the letter and the text up to the first ';';
// rest: after it, null without one).
int wss_letter_port(wss_session* s, char* head, char* rest);
int wss_letter_viewer(wss_session* s, char* head, char* rest);
int wss_letter_latency(wss_session* s, char* head, char* rest);
int wss_letter_relay(wss_session* s, char* head, char* rest);
void wss_viewer_list_send(wss_session* s);

// Latency and bandwidth results from the status folder ("latency": up to ten
// 8-byte little-endian time stamps in nanoseconds; "bwtest": bytes per second
// and a valid flag, 8 bytes each), to one session or, without one, to every
// session of the owner.
void wss_send_test_results(wss_session* s);
constexpr uint64_t WSS_PERF_FREQUENCY = 1000000000;
