// The TLS client of the server link (`ks_zid_tls`): record layer and
// handshake.
//
// The client always offers TLS 1.2 (RFC 5246) with RSA key exchange and the
// suites 0x002F, 0x0035, 0x003C and 0x003D, one extension
// (signature_algorithms), no session id. A server may answer TLS 1.2, or
// 0x0301: the server link's own "TLS 1.0 mode", which follows RFC 2246 for
// framing, MAC and PRF but uses the server write key in both directions, the
// server IV for sending and a word-byte-swapped AES-CBC (a standard TLS 1.0
// server cannot complete it). The server certificate must be issued directly
// by one of the two embedded roots (SHA-1 signed: CA A, else CA B) and pass
// the certificate lock.
//
// The caller reaches in only through the callbacks it gives each context
// (`tls_callbacks`: sending, the certificate lock, the clock), each called
// with the context's owner; there is no process-wide state but the
// per-thread explicit-IV pool and copy buffer.
//
// Results, the convention of every public function of crypto/: CRYPTO_OK
// (0) for success, or a count where the function yields one (a payload
// length); a negative value for failure, CRYPTO_ERR (-1) or a named code
// (TLS_ERR_*, X509_ERR_*). Predicates return bool. The one positive result
// that is not a count is TLS_PEER_ALERT from tls_handle_record: the server
// link tells the peer's alert apart by that value. Not converted:
// rng_fill_bytes (it never fails; the length), bi_compare and
// asn1_compare_* (orderings, not results), and the truth values callers
// test: tls_client_new and tls_send_app_data (0 or TLS_FAILED), the AES
// key expansion and block calls (AES_DONE or AES_REFUSED).
//
// Not implemented, on purpose:
// - Session resumption: the ClientHello carries no session id or ticket.
// - Key exchanges but RSA: no ServerKeyExchange, so no DHE or ECDHE and no
//   forward secrecy.
// - CertificateRequest and client certificates.
// - Renegotiation: the signalling value is offered, a second hello fails.
// - Extended master secret, encrypt-then-MAC, server_name, AEAD suites.
// - Compression: only the null method is offered or accepted.
// - Handshake messages split across records, and records over 16,384 bytes.
// - Certificate chains: the leaf must be issued by an embedded root itself;
//   no host-name, date, key-usage or revocation checks.
// - TLS 1.1 (0x0302 passes the ServerHello and fails at the key exchange,
//   having no suite row), TLS 1.3 and SSL 3.0.
// - Constant-time CBC opening: the MAC comparison does not stop early, but
//   the MAC's length depends on the padding, and padding bytes are not
//   compared (the MAC covers the payload).
// - Alerts on failure: a failed handshake or record is reported to the
//   caller, which drops the connection; only a close_notify is answered and
//   a record that cannot be opened answered with a fatal alert.
//
// Contexts belong to one connection and one thread. Records are built and
// opened in place in the caller's buffer; nothing is allocated per record.
#pragma once
#include <cstddef>
#include <cstdint>

#include "crypto/aes.h"
#include "crypto/hash.h"
#include "crypto/result.h"
#include "crypto/x509.h"

struct tls_context;

// Sends bytes for the connection `owner`: CRYPTO_OK, else failure.
using tls_send_fn = int (*)(void* owner, const uint8_t* data, size_t len);
// The certificate lock on the server certificate's number, digest level
// (tls_sig_hash_index) and kind (version - 0x0301): CRYPTO_OK accepts.
using tls_cert_lock_fn = int (*)(void* owner, uint32_t number, int level, int kind);
// Seconds since 1970 for the ClientHello.
using tls_clock_fn = uint32_t (*)(void* owner);

// What a context needs from its caller; copied into the context, so the
// record need not outlive the call that takes it.
struct tls_callbacks {
    tls_send_fn send;                  // null: every send fails (TLS_ERR_SEND)
    tls_cert_lock_fn cert_lock_check;  // null: every certificate passes the lock
    tls_clock_fn unix_time;            // null: the system clock, never before 2000-01-01
};

using tls_mac_fn = void (*)(const void* data, size_t len, const void* key, size_t key_len, uint8_t* out);
using tls_mac_v_fn = void (*)(const hmac_part* parts, size_t count, const void* key, size_t key_len, uint8_t* out);
using tls_cipher_fn = void (*)(tls_context* ctx, const uint8_t* in, uint8_t* out, size_t len);

struct tls_cipher_suite {
    uint8_t id_low;        // suite id low byte (high byte 0)
    uint8_t version_code;  // 0: 0x0301, 2: 0x0303
    uint8_t aes_class;     // 2: AES-128, 3: AES-256
    uint8_t key_len;
    uint8_t iv_len;
    uint8_t block_len;
    uint8_t mac_len;
    uint8_t key_block_len;
    tls_mac_fn mac;
    tls_mac_v_fn mac_v;
    tls_cipher_fn encrypt;
    tls_cipher_fn decrypt;
};

extern const tls_cipher_suite tls_cipher_suite_table[6];

// Handshake state of a context, from the ClientHello until the server's
// Finished (zeroed before it is freed).
struct tls_handshake {
    md5_ctx md5;
    sha1_ctx sha1;
    sha256_ctx sha256;
    uint8_t client_random[32];
    uint8_t server_random[32];
    uint8_t expected_verify[12];
    uint8_t master_secret[48];
    uint8_t key_block[256];
    uint8_t keys_derived;
    x509_cert server_cert;
};

enum : uint16_t {
    TLS_FLAGS_CREATOR = 0x000f,
    TLS_WRITE_PROTECTED = 0x100,
    TLS_READ_PROTECTED = 0x200,
    TLS_PEER_CLOSED = 0x800,  // the peer sent close_notify (tls_close sends none back)
};

enum : uint16_t {
    TLS_STATE_START = 0,
    TLS_STATE_SERVER_HELLO = 2,
    TLS_STATE_CERTIFICATE = 11,
    TLS_STATE_HELLO_DONE = 14,
    TLS_STATE_FINISHED = 20,
    TLS_STATE_ESTABLISHED = 255,
};

enum : int {
    TLS_ERR_SEND = -256,  // the send callback failed, or there is none
    TLS_ERR_MAC = -262,
    TLS_ERR_CERTIFICATE = -268,
    TLS_ERR_FINISHED = -271,
    TLS_PEER_ALERT = 5,  // tls_handle_record: the peer sent an alert other than close_notify
    TLS_FAILED = 1,      // tls_client_new, tls_send_app_data: any failure
};

enum : size_t {
    TLS_MAX_RECORD = 16384,
    // Room a caller leaves around a payload for tls_send_record: header and
    // explicit IV in front, MAC and padding behind.
    TLS_HEADROOM = 5 + 16,
    TLS_TAILROOM = 32 + 16,
};

struct tls_context {
    aes_ctx* cipher;  // the connection's, not owned
    const tls_cipher_suite* suite;
    uint16_t flags;
    uint16_t version;  // 0x0301 or 0x0303 (0x0302 from a ServerHello, without a row)
    uint16_t state;
    uint16_t suite_id;
    int16_t status;    // -1 while the handshake runs, then 0
    uint8_t offer_all;
    // The caller's callbacks (a tls_callbacks record, kept flat) and the
    // owner they are called with.
    tls_send_fn send;
    tls_cert_lock_fn cert_lock_check;
    tls_clock_fn unix_time;
    void* owner;
    tls_handshake* hs;
    uint8_t client_mac_key[32];
    uint8_t server_mac_key[32];
    uint8_t read_seq[8];   // big-endian
    uint8_t write_seq[8];
    uint8_t* header;       // the 5-byte header of the record being opened
    // The MAC keys with their pads absorbed (tls_record_key_macs): [0] the
    // client's (writing), [1] the server's (reading); the suite's hash only.
    hmac_sha1_key sha1_mac[2];
    hmac_sha256_key sha256_mac[2];
};

// --- record layer ------------------------------------------------------------
// `callbacks` may be null (none set).
tls_context* tls_context_new(void* owner, uint16_t creator_flags, const tls_callbacks* callbacks);
void tls_context_free(tls_context* ctx);
// Frees *pp and clears it; with `only_tls10` set only when the version is
// 0x0302 or below (a TLS 1.2 context stays for the record layer).
void tls_context_release(tls_context** pp, int only_tls10);
void tls_context_bind(tls_context* ctx, void* owner, aes_ctx* cipher);
// A bare record context (data tunnel): established, no handshake.
tls_context* tls_record_new(const tls_callbacks* callbacks = nullptr);
// TLS 1.2 with the given suite and MAC keys; sequence numbers 0, both
// directions protected. CRYPTO_OK, or CRYPTO_ERR for a suite without a row.
int tls_record_set_keys(tls_context* ctx, uint16_t suite_id, const uint8_t* client_mac_key,
                        const uint8_t* server_mac_key);
const tls_cipher_suite* tls_suite_find(const tls_context* ctx);
// Absorbs both MAC keys of the context's suite; whoever sets the keys calls it.
void tls_record_key_macs(tls_context* ctx);
// Builds a record in place around payload[0..len) (TLS_HEADROOM bytes of
// room in front, TLS_TAILROOM behind) and sends it: CRYPTO_OK, TLS_ERR_SEND
// when the send fails, CRYPTO_ERR for a payload over 16,384 bytes.
int tls_send_record(tls_context* ctx, uint8_t type, uint8_t* payload, size_t len);
// The same on a private copy of the payload.
int tls_send_record_copy(tls_context* ctx, uint8_t type, const uint8_t* payload, size_t len);
int tls_send_alert(tls_context* ctx, uint8_t level, uint8_t description);
// One application-data record in place (room as for tls_send_record):
// CRYPTO_OK, or TLS_FAILED whatever the record send's failure.
int tls_send_app_data(tls_context* ctx, uint8_t* buffer, size_t len);
// Opens one application-data record in place: `header` is its 5 bytes, *body
// its header-given length of bytes. Returns the payload length and moves
// *body past the explicit IV; on any failure sends the alert (2, 10) and
// returns CRYPTO_ERR.
int tls_open_app_data(tls_context* ctx, uint8_t* header, uint8_t** body);
// The opening step shared with the handshake (no alert): payload length or
// a negative result.
int tls_open_record(tls_context* ctx, uint8_t* header, uint8_t** body);
bool tls_is_established(const tls_context* ctx);
// Sends close_notify unless the peer sent one, frees and clears.
void tls_close(tls_context** pp);
// direction 0: client write MAC key and write sequence; 1: server's and read.
void tls_record_mac(tls_context* ctx, int direction, const uint8_t* header, const uint8_t* payload, size_t len,
                    uint8_t* out);
// Payload length without padding and MAC, or TLS_ERR_MAC.
int tls_record_check_mac(tls_context* ctx, int direction, uint8_t* payload, size_t len);
// TLS PRF by the context's version (0x0302 and below: P_MD5 xor P_SHA1, at
// most 256 bytes; else P_SHA256). CRYPTO_OK, or CRYPTO_ERR for a longer
// TLS 1.0 request.
int tls_prf(const tls_context* ctx, const uint8_t* secret, size_t secret_len, const uint8_t* seed, size_t seed_len,
            uint8_t* out, size_t out_len);
void tls_p_md5(const uint8_t* secret, size_t secret_len, const uint8_t* seed, size_t seed_len, uint8_t* out,
               size_t out_len);
void tls_p_sha1(const uint8_t* secret, size_t secret_len, const uint8_t* seed, size_t seed_len, uint8_t* out,
                size_t out_len);
void tls_p_sha256(const uint8_t* secret, size_t secret_len, const uint8_t* seed, size_t seed_len, uint8_t* out,
                  size_t out_len);
void tls_master_secret(tls_context* ctx, const uint8_t pre_master[48]);
int tls_key_expansion(tls_context* ctx);
void tls_finished_verify_data(tls_context* ctx, const char* label, uint8_t out[12]);
// Explicit-IV bytes (at most 16) from the calling thread's pool.
void tls_iv_pool_take(size_t len, uint8_t* out);
void tls_seq_carry(uint8_t seq[8]);
void tls12_cbc_encrypt(tls_context* ctx, const uint8_t* in, uint8_t* out, size_t len);
void tls12_cbc_decrypt(tls_context* ctx, const uint8_t* in, uint8_t* out, size_t len);
// The protected body of a TLS 1.2 HMAC-SHA1 record with standard CBC, in
// place: the explicit IV block stands in front of the payload, MAC and
// padding go behind it. Returns the body length (IV included). The write
// sequence number is the caller's to advance; the encryption keys are ready.
size_t tls12_seal_cbc_sha1(tls_context* ctx, const uint8_t* header, uint8_t* payload, size_t len);
// The word with its four bytes reversed (the TLS 1.0 mode's word swap).
uint32_t bswap32(uint32_t w);
// The negotiated suite's AES class (2 AES-128, 3 AES-256) and its id's low
// byte; 0 until keys are derived.
int tls_suite_aes_class(const tls_context* ctx);
int tls_suite_id_byte(const tls_context* ctx);
void tls10_cbc_encrypt(tls_context* ctx, const uint8_t* in, uint8_t* out, size_t len);
void tls10_cbc_decrypt(tls_context* ctx, const uint8_t* in, uint8_t* out, size_t len);

// --- handshake -----------------------------------------------------------------
// Creates a context (TLS 1.2 offered) with the caller's callbacks (copied),
// binds owner and cipher context, sends the ClientHello and expects the
// ServerHello. CRYPTO_OK, or TLS_FAILED with nothing left behind.
int tls_client_new(tls_context** out, void* owner, aes_ctx* cipher, int offer_all, const tls_callbacks* callbacks);
// One received record during the handshake (`body` holds the header-given
// length and is opened in place): CRYPTO_OK go on (a close_notify is
// answered with the client's own), TLS_PEER_ALERT the peer sent any other
// alert, else a negative failure.
int tls_handle_record(tls_context* ctx, uint8_t* header, uint8_t* body);
int tls_handshake_alloc(tls_context* ctx);
void tls_handshake_free(tls_context* ctx);
void tls_random(size_t len, uint8_t* out);
void tls_handshake_hash_update(tls_context* ctx, const uint8_t* msg, size_t len);

// Digest level of a certificate signature type: SHA-1 1, SHA-256 2, SHA-384 3,
// SHA-512 4, anything else (MD5 too) 0; also the index into cert_hash_names
// (core/host.h, with cert_tls_version_names by version - 0x0301).
int tls_sig_hash_index(int sig_type);
