// The session on a connection: reading the server's messages by state,
// the session opening (hello, the server's first reply, hello reply, login
// and login reply), record keys, the 10-second tick (reply deadline,
// keepalives, the modules' work, the hello retry), connecting from the
// configuration and shutting down.
//
// States (conn.h) and what the message handler of each does:
//   10 TLS         handshake records to the TLS step
//   11 HELLO       the server's first reply
//   12..14 LOGIN   the login reply
//   15 AUTHORISED  the dispatcher (dispatch.h), or a handler a test installs
// Other states open and drop what arrives, so that the PXP chain stays in
// step.
#pragma once
#include <cstddef>
#include <cstdint>

#include "serverlink/conn.h"

using ks_state_handler = int (*)(ks_conn* c, uint8_t* hdr, uint8_t* payload);

// Installs the session's callbacks on a connection built by hand (connect
// does it for its own).
void ks_session_bind(ks_conn* c);
// Reads what the socket brought: records, or the upgrade answer.
int ks_zid_read_record(ks_conn* c);
// Replaces the handler of state 15 for the calling thread (null: dispatch).
void ks_zid_set_msg_handler(ks_state_handler h);
// Called on the calling thread after each read of the link's socket, once
// the records it brought are handled (null: none): a provider that gathered
// what the records carried sends it then.
void ks_zid_set_burst_end(void (*fn)());

// Sends the message at hdr (payload length n) in one record: 0, or 1.
int ks_zid_send_record(ks_conn* c, uint8_t* hdr, size_t n);
int ks_zid_send_if_ready(ks_conn* c, uint8_t* hdr, size_t n);  // KS_NOT_READY below state 15
int ks_zid_send_status(ks_conn* c, int module, int code);
// A keepalive; flag KS_KEEPALIVE_ANSWER asks the server to answer (reply
// deadline min(period, 60) s), another non-zero flag gives 60 s.
int ks_zid_send_ping(ks_conn* c, int flag);
int ks_zid_send_named_data(ks_conn* c, const char* name, const void* data, size_t len);
int ks_zid_send_ext(ks_conn* c, int sub_type, int value, const void* payload, size_t len);
// Opcode 16 or 17 in b for a module: the channel id, then two or three
// texts whose length byte counts itself; the header's channel field gives
// where they start (behind the id), as the dispatcher reads them. The payload
// length, or -1 for a text of 128 bytes or more ("Oversize datagram").
long ks_zid_build_texts(ks_msgbuf* b, uint8_t opcode, uint8_t module, uint16_t channel, const char* t1,
                        const char* t2, const char* t3 = nullptr);
// Opcode 15 in b: a stored message for a channel (status in byte 1). The
// payload length, or -1 when it does not fit.
long ks_zid_build_stored(ks_msgbuf* b, uint8_t module, uint16_t channel, uint8_t status, const void* data,
                         size_t len);
// Opcode 20: [0..3] uptime in ms, [4..5] value, [6..7] the text's length,
// [8] the name's, then the text and the name. Only authorised (else
// KS_NOT_READY) and only when the server's first reply set link flag 4
// (else KS_NOT_OFFERED); KS_BAD_ARG when it does not fit.
int ks_zid_send_uptime_note(ks_conn* c, uint16_t value, const char* text, const char* name);

// The session opening.
int ks_zid_send_hello(ks_conn* c);
int ks_zid_send_login(ks_conn* c, int kind);
int ks_zid_server_reply(ks_conn* c, uint8_t* hdr, uint8_t* payload);
int ks_zid_hello_reply(ks_conn* c, uint8_t k, const uint8_t* reply_payload);
int ks_zid_login_reply(ks_conn* c, uint8_t* hdr, uint8_t* payload);
// Installs a record key from 32 bytes: mode 2 AES-128 (first 16), mode 3
// AES-256. Only PXP connections change keys.
void ks_zid_install_key(ks_conn* c, const uint8_t* key, int mode);
// Keeps the first 16 key bytes in the key slot (ckey.h).
void ks_zid_store_key(const uint8_t* key);

// Connects c from the configuration: 0 (connecting), or a result.
int ks_zid_connect(ks_conn* c, uint32_t kind, bool relay);
// Reads the setting Server (or the relay's current connection) into c's
// configuration: 1 changed, 0 unchanged, KS_INCOMPLETE.
int ks_conf_read_server(ks_conn* c);
// The server and module 0's names: KS_PARAMS_* bits, or KS_INCOMPLETE
// without them.
enum : int {
    KS_PARAMS_SERVER_CHANGED = 1,
    KS_PARAMS_NAMES_CHANGED = 2,  // with check_only
};
int ks_zid_read_params(ks_conn* c, int check_only);
int ks_zid_tick(ks_conn* c, int seconds);
// Clears the thread's link-barred value and heartbeat status word; with a
// connection also its state (0), timers, heartbeat period (180), servers and
// its whole module table.
void ks_zid_reset_record(ks_conn* c);
// Milliseconds since the first call.
uint64_t ks_zid_uptime();
// The text as it stands, at error (3) or debug (7) level.
void ks_zid_log_error(const char* text);
void ks_zid_log_debug(const char* text);
int ks_zid_shutdown(ks_conn* c, int reason, uint32_t value);
// Resumes after a suspend: KS_BARRED while suspended, else 0.
int ks_zid_clear_suspend(ks_conn* c);
void ks_zid_describe(ks_conn* c, char* out, size_t size);
void ks_zid_domain_attached(ks_zid_module* m, int code, const char* domain);
