// Browser sessions of the WSS thread (its own state; no other thread touches
// it). See wss.h for what the sessions do.
#pragma once
#include "core/ioloop.h"
#include "webconsole/websocket.h"

#include <cstddef>
#include <cstdint>

// Access states of a session.
enum : uint8_t {
    WSS_ACCESS_UNDECIDED = 0,
    WSS_ACCESS_REJECTED = 1,
    WSS_ACCESS_APPROVED = 2,
    WSS_ACCESS_PROXY_NOTICE = 3,
    WSS_ACCESS_VALIDATED = 4,  // cached approval, validated by the server, or approvals off
};

// Whose server and account: the session's own, or the owner's.
struct wss_owner_block {
    uint32_t id;
    uint32_t account;
    uint32_t key;
    char server[256];
    char account_name[256];
};

struct wss_session {
    ios_sock rec;  // head: the loop's record of the socket
    websocket_conn ws;
    wss_owner_block owner;
    int build;
    uint8_t version;
    uint8_t access;
    char proxy_notice[64];
    uint32_t options;  // bit 0 keep the remote connection, bit 1 delay its end by 15 s
    char last_status[261];
    size_t last_status_len;
    int drop_mode;     // set with a message result that ends the session
    char portal[256];  // the portal the bridge page serves (empty: not a browser page)
    // Until the portal is accepted the session gets no greeting, no status,
    // no owner's messages, and its login changes nothing.
    bool portal_accepted;
    bool freeing;      // on its way out: sent nothing more
    wss_session* next;
};

// The WSS thread's part of the state.
struct wss_state {
    wss_session* head;
    uint32_t next_id;
    wss_owner_block owner;
    uint8_t owner_access;
    uint32_t active_account;
    uint32_t active_key;
    int countdown;       // seconds, 0 none
    bool delayed;
    uint64_t countdown_mark_ms;
    char status[261];
    size_t status_len;
};
wss_state* wss_thread_state();

void wss_session_adopt(int64_t socket, const char* origin);
// The session of this thread with that id, or null.
wss_session* wss_session_find(uint32_t id);
void wss_ipc_message(const void* data, size_t len);
void wss_sessions_free_all();
int64_t wss_countdown_timeout_us();
void wss_countdown_tick();

// The version line that greets a session.
void wss_send_greeting(wss_session* s);
// The user accepted the session's portal: the greeting, then its login.
void wss_portal_accept(wss_session* s);

// Message sending and session queries used by the connect request.
// Whole, however long (a message over 65,535 bytes goes in frames of that size).
void wss_send_text(wss_session* s, const char* text, size_t len);
void wss_send_printf(wss_session* s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void wss_send_answer(wss_session* s, int code, const char* text);
bool wss_is_owner(const wss_session* s);
void wss_set_access(wss_session* s, uint8_t access);
void wss_post_text(const char* text, size_t len);

// Handles one browser message (the websocket message callback).
int wss_browser_message(void* session, const char* text, size_t len);
void wss_status_refresh(char letter);
void wss_remote_disconnect(wss_session* s, int mode);
void wss_remote_result(wss_session* s, uint32_t kind, uint32_t value);
// Sessions whose account and server are the owner's.
int wss_count_owner_sessions();
