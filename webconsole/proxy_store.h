// The web-proxy setups store: named web-proxy setups, per-server values and
// the approved accounts, kept in "proxies.ks" of the data folder, and the name
// of the current setup in "proxy.ks".
//
// "proxies.ks" holds one record per line: a type letter directly followed by
// field 1, then fields 2 to 4, separated by tabs ("%c%s\t%s\t%s\t%s\n").
//   'P' setup: name, address (host[:port]), user, password in its stored
//       (scrambled) form: only the connection layer unscrambles it;
//   'D' per-server value: server, value (up to 31 characters), "", "";
//   'A' approved account: account key, server, account name, id ("%08x").
// Lines are read up to 2,048 bytes (the rest of a longer line is dropped, it
// never becomes a record), fields end at a tab, CR or LF, and a line with an
// empty field 1 is ignored. Every write replaces the file whole through the
// platform (temporary file, rename, mode 0600); a field holding a tab, CR or
// LF is refused before anything is written, so no text given by a browser can
// forge a record. "proxy.ks" holds the current name without a line end.
//
// The browser's 'P' requests (letters 'a' to 'p') are run here as far as
// they touch the files; the session's part (the access gate's answer, the
// revocation of sessions, ending the remote connection) is the caller's.
// Not kept in memory: every request reads the files afresh.
//
// The stored password form: "FLS1" and letter pairs (letter_pairs.h) of a
// key byte k, the password's bytes each XORed with (k + 7 i) mod 256, and the
// first 4 bytes of the password's SHA-1. A portal sends it so (the test
// portal page writes it); a password that arrives in another form is
// scrambled before it is stored, so the file never holds one as typed. It
// hides a password from a glance at the file, nothing more: the file's mode
// (0600) is what keeps others out. A masked password ("**********") keeps
// the stored one only for a setup whose address is unchanged; a new address
// needs the password again.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "webconsole/proxy_setup.h"

struct proxies_record {
    char type;  // 'P', 'D', 'A'; 0 = dropped, not written
    bool flag;  // field 1 equals the key asked for
    std::string field[4];
};
using proxies_list = std::vector<proxies_record>;

constexpr size_t PROXIES_LINE_MAX = 2048;
constexpr size_t PROXY_NAME_MAX = 127;
constexpr size_t PROXY_VALUE_MAX = 31;
extern const char PROXY_PASSWORD_MASK[];  // "**********"
// The answer code of a save that failed ("A108;Web-proxy setup not saved: <why>").
constexpr int PROXY_SAVE_FAILED = 108;

// Records of `type` (with `all_types`, every record of every type too).
// With `one`, only the first record of the type whose field 1 is `key`.
// Else the records of the type whose field 1 is `key` are flagged and come
// first, the others follow in ascending order of field 1. No file: none.
proxies_list proxies_read(char type, const std::string& key, bool one, bool all_types);
// Writes the records whose type is not 0, in order. 0, -1 when a field holds
// a tab, CR or LF (nothing written), or the platform's error number.
int proxies_write(const proxies_list& list);
// One record of `type` from tab-separated text; *cursor moves past the
// fourth field's tab. False when field 1 is empty or the text is used up.
bool proxies_record_parse(const char** cursor, char type, proxies_record* out);
// First record of the type whose field 1 (name) or field 2 (address) is text.
proxies_record* proxies_find(proxies_list& list, char type, const std::string& name);
proxies_record* proxies_find_name(proxies_list& list, char type, const std::string& address);


std::string proxy_file_read();
// An empty name deletes "proxy.ks". 0, -1 for a name with a control byte, or
// the platform's error number.
int proxy_file_write(const std::string& name);

// The current setup's address, user and stored password, and the server's
// 'D' value, for the connect request: the number found (0, 1 or 2).
struct proxy_current {
    std::string address, user, password, value;
};
int proxy_setup_current(proxy_current* out, const char* server);

// A 'P' request as the store sees it.
struct proxy_request {
    char letter;
    const char* argument;  // after "P<letter>;", never null
    uint8_t access;        // the session's access state
    const char* notice;    // the session's web-proxy notice text
    const char* server;    // the session's server
    // The question for a new setup (%1..%5): 1 for Yes.
    int (*ask)(const char* const* args, int count);
    bool portal_unaccepted;  // every letter is refused, as below access state 2
};
enum : unsigned {
    PROXY_DONE_ANSWER = 1,      // send `answer`
    PROXY_DONE_DISCONNECT = 2,  // the server link forgets its connection
    PROXY_DONE_REVOKE = 4,      // sessions holding `key` lose their access
    PROXY_DONE_IGNORED = 8,     // refused by the access gate
    PROXY_DONE_FAILED = 16,     // not saved: `answer` holds the portal's error answer
};
struct proxy_outcome {
    unsigned done = 0;
    std::string answer;
    std::string key;
};
// Letters outside 'a' to 'p' do nothing.
proxy_outcome proxy_store_request(const proxy_request& rq);
