// Four small stores of the server link: the status line, the server
// certificate lock with its per-server file "serials.ks", the active setup
// profile "[Active]" and the customer logo sent by the server.
//
// The status line is a 512-byte text that every reader may look at under its
// lock ("V<state><sign><letter>..." then hexadecimal fields, process id, time,
// server address, port and way of connection). The certificate lock is item
// KSCertSerial ("number:level:kind"); the check itself is cert_lock_check in
// core/host.h. "serials.ks" in the configuration folder holds one line per
// server, "%s\t%x\t%x\t%x\n", and is rewritten through "serials.ks.tmp" and a
// rename, so that a crash never leaves a half-written file.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t STATUS_LINE_SIZE = 512;

// Writes the whole line for a link to addr:port made the given way ("LAN",
// "?" or a proxy text).
void status_line_set(const char* addr, unsigned port, const char* way);
// Puts a sign (and a letter when non-zero) at a position; a negative position
// clears the line unless the link is already marked down. While the link is
// not up, the host's status becomes the message the letter names. Ignored on
// the relay-driver thread. Returns 0.
int status_line_put_chars(int position, int sign, int letter);

struct status_line_info {
    int state;             // the state digit
    char sign[6];          // characters [2] .. [7]
    uint32_t field[2];     // the two hexadecimal fields
    long pid;
    int message_id;        // with sign '-': the letter's message, else 0
    const char* message;   // its text in the status language (per-thread)
    unsigned long time;
    char address[85];
};
// -1 for a line shorter than 8 characters or not beginning with 'V'. Without
// an info record: the state digit when the link is up ('+'), else 0. With one:
// the state digit, and the record filled in.
int status_line_parse(status_line_info* info);
// A copy of the line (for readers that show it).
void status_line_copy(char* out, size_t size);
// The message id a status letter names (0 for none).
int status_letter_message(int letter);

// What made the link's attempts fail, beyond the letter's message ("" when
// nothing more is known): the server's certificate not trusted. Met by the
// link thread in an attempt, it stays while each pass meets it again; the
// link up ends it. status_cause is for any thread.
void status_cause_untrusted_certificate();
void status_cause_pass_starts();
const char* status_cause();

// Stores the lock (level capped at 5, kind at 3) unless the stored one has the
// same number and no higher level or kind; logs what changed and commits.
void cert_lock_update(uint32_t number, int level, int kind);
void cert_lock_apply_pending();
void cert_lock_clear();
// The stored lock's TLS kind.
int cert_lock_kind();

// A connect request wrote this Server text for the named server: the text
// names that server in the two calls below, also when it holds only the
// address of an address hint.
void cert_lock_server_named(const char* setting, const char* server);
// The number recorded for a server in "serials.ks" (0 when none), with its
// level and kind. A server text "<IPv4 address> <name>" (a connect request's
// address hint before the server's name) names the server <name>, in both
// calls.
uint32_t cert_sn_read(const char* server, int* level, int* kind);
// Records the server's certificate, only for the current server (item Server).
// 0, or -1 when nothing was written.
int write_cert_sn(const char* server, uint32_t number, int level, int kind);

struct ks_setup {
    char name[32];
    char server[128];
    char account[128]; // item Name
    char domain[128];
    uint8_t protocol;  // 0..6
    char proxy_address[128];
    char proxy_user[128];
    char proxy_pass[128];
    int disabled;
    int other_flag;
};
// Fills the profile "[Active]" from the settings; with strict, a proxy
// address beginning with '#' means no proxy.
void ks_setup_load(ks_setup* out, int strict);
// Writes a complete profile into the settings: the number of settings that
// changed, 0 for an incomplete or disabled profile.
int ks_setup_activate(const ks_setup* profile);

// The customer logo: its extension (at most 15 characters), the server's value
// and the image. logo_get gives the extension, or null while no image is kept.
void logo_set(const char* ext, uint32_t value, const void* image, size_t len);
const char* logo_get(uint32_t* value);
// A copy of the image (the caller frees it), null when none.
unsigned char* logo_image(size_t* len);
// "/cust_logo.<ext>" in a per-thread text.
const char* logo_url();

// Points the core's hooks (status characters, clearing the lock) here.
void statusline_install_core_hooks();
