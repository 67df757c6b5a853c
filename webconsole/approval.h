// The browser's connect request, the user's approval of accounts and its
// memory, the approval question in twelve languages, and the connection
// parameters the portal hands over.
//
// Connection parameters ("FL1" text): letters only, so they pass through
// every separator of the messages unchanged. After "FL1" come letter pairs
// (each byte as 'a' + low four bits, then 'a' + high four bits): a key byte k,
// the payload with byte i XORed with (k + i) mod 256, and the first 8 bytes
// of the payload's SHA-1. The payload is twelve fields joined by tabs: server,
// account id (hex), account name, account kind letter, device id (hex),
// device path, device name, token, Name, Domain, address hint, proxy address.
// Fields longer than their records, a wrong digest or a bad letter refuse the
// whole text. The digest catches damage, not forgery: the approval question
// is the barrier against a page that invents parameters.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct wss_session;

struct conn_params {
    char server[128];
    uint32_t account;
    char account_name[64];
    char kind;  // 'L' a Fernlock account, else a Keystead one
    uint32_t device;
    char device_path[128];
    char device_name[128];
    char token[129];
    size_t token_len;
    char name[64];
    char domain[64];
    char hint_address[128];
    char hint_proxy[128];
};
bool conn_params_parse(conn_params* out, const char* text);
std::string conn_params_encode(const conn_params& p, uint8_t key);

// The connect event's data: session id, n, the parameter text, then, when
// the store has a current web-proxy setup or a value for the server,
// ':' and value, address, user and stored password separated by tabs; NUL.
struct proxy_current;
std::string connect_event_data(uint32_t session, uint32_t n, const char* text, const proxy_current* setup);
// The server link's side: the event's text (after the two numbers, up to the
// NUL) split into the parameter text, returned, and the setup after ':'
// (empty when there is none).
std::string connect_event_split(const std::string& text, std::string* setup);
// A setup ("value\taddress\tuser\tpassword") that names an address becomes the
// web proxy, user and password the server link connects through; one without
// an address changes nothing.
void connect_proxy_apply(const std::string& setup);
// 'C' on the WSS thread: 0 accepted (the event went to the server link), -1
// refused (answered 21; the session then closes).
int wss_connect_request(wss_session* s, const char* text, uint32_t n);
// 1 approved, 0 refused or not yet decidable. The question names the page
// that asks whenever it is not the configured server's portal; a session
// without a portal is refused without one.
int account_approve(wss_session* s, const char* account_name, char kind);
bool account_approval_cached(const char* server, uint32_t account);
void account_approval_store(wss_session* s);
// Portals the user accepted: the bridge page talks to a portal only once it
// is accepted. Accepted are the configured Keystead server's portal (https
// at a name of item Server and its port, 443 when it names none; http too
// for a loopback host; scheme, host and port compared exactly), every portal
// an approval named (an 'O' record of the store: origin, server, account
// name), and every portal while approvals are switched off (DisableAuth 2 or
// more). A session that names no portal is never one.
bool portal_origin_accepted(const char* origin);
// Remembers a portal the user accepted for an account.
void portal_origin_store(const char* origin, const char* server, const char* account_name);
// 40 letters and a NUL into out; returns 40.
size_t account_key(char out[41], const char* server, uint32_t account);

// The row of the questions' table for a language id (config item Language
// aside): "da", "zh-hk", ..., "en" for anything unlisted.
const char* popup_language_for_id(unsigned id);
// The language of the next question: item Language when it names a row, else
// the user's locale.
const char* popup_language();
// Expands %1..%9 (bytes below 32 become '?') and %?N (the rest of the line
// only when argument N is present and not empty) into at most 2,047 bytes.
std::string popup_expand(const char* text, const char* const* args, int count);
// Asks question index (0 account, 1 web proxy): 1 for Yes.
int popup_compose(int index, const char* const* args, int count);
