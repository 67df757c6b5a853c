// The client side of a full RSA handshake.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/host.h"
#include "core/log.h"
#include "crypto/impl.h"
#include "crypto/tls.h"

// Maps a certificate's signature type to a level from 1 to 4, or 0 for any other type; the level
// indexes cert_hash_names and is passed to the cert_lock_check callback.
int tls_sig_hash_index(int sig_type) {
    switch (sig_type) {
    case SIG_SHA1: return 1;
    case SIG_SHA256: return 2;
    case SIG_SHA384: return 3;
    case SIG_SHA512: return 4;
    default: return 0;
    }
}

// Does nothing if a handshake block already exists. calloc leaves every field zero, including
// keys_derived and the server certificate, before the three transcript hashes are started.
int tls_handshake_alloc(tls_context* ctx) {
    if (ctx->hs) return CRYPTO_OK;
    auto* hs = static_cast<tls_handshake*>(calloc(1, sizeof(tls_handshake)));
    if (!hs) return CRYPTO_ERR;
    md5_init(&hs->md5);
    sha1_init(&hs->sha1);
    sha256_init(&hs->sha256);
    ctx->hs = hs;
    return CRYPTO_OK;
}

// Frees the certificate's own allocations first, then wipes the whole block, which holds the
// master secret and key block, before freeing it and clearing the pointer.
void tls_handshake_free(tls_context* ctx) {
    if (!ctx->hs) return;
    x509_free(&ctx->hs->server_cert);
    secure_zero(ctx->hs, sizeof *ctx->hs);
    free(ctx->hs);
    ctx->hs = nullptr;
}

void tls_random(size_t len, uint8_t* out) { rng_fill_bytes(out, len); }

// Until the ServerHello is handled, the version is not settled, so all three hashes take the
// ClientHello and ServerHello. Afterwards a TLS 1.2 connection feeds only SHA-256, and TLS 1.0 or
// 1.1 feeds only MD5 and SHA-1. ctx->version starts at 0x0303, so SHA-256 always sees the first
// messages.
void tls_handshake_hash_update(tls_context* ctx, const uint8_t* msg, size_t len) {
    tls_handshake* hs = ctx->hs;
    if (!hs) return;
    bool legacy = ctx->version <= 0x0302;
    if (!legacy) sha256_update(&hs->sha256, msg, len);
    if (legacy || ctx->state == TLS_STATE_START || ctx->state == TLS_STATE_SERVER_HELLO) {
        md5_update(&hs->md5, msg, len);
        sha1_update(&hs->sha1, msg, len);
    }
}

namespace {

// Logs at level 4 with the source file and line, casting both lengths to int.
#define LENGTH_ERROR(have, need) \
    log_at_level(4, "%s:%d Length error %d < %d", __FILE_NAME__, __LINE__, int(have), int(need))

// Reads a big-endian 24-bit value, for example bytes 01 02 03 give 0x010203, which is 66051.
uint32_t get24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }

// The unix_time callback, when set, replaces the system clock entirely, with no floor applied to
// its result.
uint32_t hello_time(const tls_context* ctx) {
    if (ctx->unix_time) return ctx->unix_time(ctx->owner);
    time_t now = time(nullptr);
    return now < 946684800 ? 946684800u : uint32_t(now);  // never before 2000-01-01
}

// The suites of each offer, in the order they go out. 0x00FF is the
// renegotiation signalling value: offered, never a server's choice.
const uint16_t offer_short[] = {0x002F, 0x003D, 0x0035};
const uint16_t offer_long[] = {0x002F, 0x0035, 0x003D, 0x003C, 0x00FF};
const uint16_t suite_signalling = 0x00FF;

struct suite_list {
    const uint16_t* ids;
    size_t count;
};

// offer_all selects the five-entry list that ends with the signalling value; otherwise the
// three-entry list is used.
suite_list offered_suites(const tls_context* ctx) {
    if (ctx->offer_all) return {offer_long, sizeof offer_long / sizeof offer_long[0]};
    return {offer_short, sizeof offer_short / sizeof offer_short[0]};
}

// Returns true only for a suite that appears in the current offer and is not the signalling value.
bool suite_offered(const tls_context* ctx, uint16_t id) {
    suite_list offer = offered_suites(ctx);
    for (size_t i = 0; i < offer.count; i++)
        if (offer.ids[i] == id) return id != suite_signalling;
    return false;
}

uint8_t* put16(uint8_t* p, size_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
    return p + 2;
}

// The message needs at most 69 bytes: a 4-byte header, 2 bytes of version, 32 of random, 1 for the
// session-id length, 2 plus 10 for five suites, 2 for compression and 16 for the extension.
// TLS_HEADROOM leaves room for the record header that tls_send_record writes in front of m.
int tls_send_client_hello(tls_context* ctx) {
    uint8_t buf[TLS_HEADROOM + 80 + TLS_TAILROOM];
    uint8_t* m = buf + TLS_HEADROOM;
    uint8_t* p = m + 4;
    *p++ = 3;
    *p++ = 3;
    // The random is kept in the handshake block because the master secret and the key expansion
    // both read it later.
    uint8_t* random = ctx->hs->client_random;
    store_be32(random, hello_time(ctx));
    tls_random(28, random + 4);
    memcpy(p, random, 32);
    p += 32;
    *p++ = 0;  // no session id
    suite_list offer = offered_suites(ctx);
    // The length is in bytes, two per suite, so the long offer writes 10.
    p = put16(p, 2 * offer.count);
    for (size_t i = 0; i < offer.count; i++) p = put16(p, offer.ids[i]);
    *p++ = 1;  // compression: null only
    *p++ = 0;
    // signature_algorithms: SHA-512, SHA-384, SHA-256, SHA-1 with RSA.
    static const uint8_t ext[] = {0x00, 0x0E, 0x00, 0x0D, 0x00, 0x0A, 0x00, 0x08,
                                  0x06, 0x01, 0x05, 0x01, 0x04, 0x01, 0x02, 0x01};
    // The 16 bytes are the extensions length followed by one signature_algorithms extension.
    memcpy(p, ext, sizeof ext);
    p += sizeof ext;
    // The body excludes the 4-byte message header, giving 65 for the long offer and 61 for the
    // short one. The body is under 256, so both upper length bytes stay zero.
    size_t body = size_t(p - m) - 4;
    m[0] = 1;
    m[1] = 0;
    m[2] = uint8_t(body >> 8);
    m[3] = uint8_t(body);
    // Record type 22 makes tls_send_record hash the message into the transcript while the state is
    // still START.
    return tls_send_record(ctx, 22, m, size_t(p - m));
}

// ServerHello layout is 4 bytes of header, the version at 4, the random at 6, the session-id
// length at 38, then the session id, a 2-byte suite and a compression byte. That ends at 42 + sid,
// so a 32-byte session id needs 74 bytes.
int tls_handle_server_hello(tls_context* ctx, const uint8_t* m, size_t len) {
    // The session-id length byte itself is at offset 38.
    if (len < 39) {
        LENGTH_ERROR(len, 39);
        return CRYPTO_ERR;
    }
    size_t sid = m[38];
    if (len < 42 + sid) {
        LENGTH_ERROR(len, 42 + sid);
        return CRYPTO_ERR;
    }
    uint16_t version = uint16_t(m[4] << 8 | m[5]);
    // A version above TLS 1.2 is taken as 0x0303, and one below 0x0301 is rejected.
    if (version > 0x0303) version = 0x0303;
    if (version < 0x0301) return CRYPTO_ERR;
    // The version is stored before the later checks so that later transcript updates and the suite
    // lookup use it.
    ctx->version = version;
    memcpy(ctx->hs->server_random, m + 6, 32);
    // Only an empty or a 32-byte session id is accepted.
    if (sid != 0 && sid != 32) return CRYPTO_ERR;
    // Only what was offered: a suite outside the offer, or compression at
    // all, would have the records read under rules the client never agreed to.
    uint16_t suite = uint16_t(m[39 + sid] << 8 | m[40 + sid]);
    if (!suite_offered(ctx, suite) || m[41 + sid] != 0) return CRYPTO_ERR;
    // The 16-bit id is stored, and tls_key_expansion later resolves it together with the version
    // through tls_suite_find.
    ctx->suite_id = suite;
    ctx->state = TLS_STATE_CERTIFICATE;
    return CRYPTO_OK;
}

// Certificate layout is a 4-byte header, a 3-byte list length at 4, the first certificate's 3-byte
// length at 7 and its DER at 10. The list must fit: len at least c + 7.
int tls_handle_certificate(tls_context* ctx, const uint8_t* m, size_t len) {
    if (len < 7) {
        LENGTH_ERROR(len, 7);
        return TLS_ERR_CERTIFICATE;
    }
    size_t c = get24(m + 4);
    if (len < c + 7) {
        LENGTH_ERROR(len, c + 7);
        return TLS_ERR_CERTIFICATE;
    }
    // A list of 8 to 49 bytes whose first certificate begins with the ASCII bytes FAIL is logged
    // as having no certificate, instead of being parsed.
    if (c >= 8 && c < 50 && len >= 14 && memcmp(m + 10, "FAIL", 4) == 0) {
        log_at_level(4, "Keystead has no suitable X.509 certificate");
        return TLS_ERR_CERTIFICATE;
    }
    // The first certificate must lie inside the list it heads.
    size_t first = c >= 3 ? get24(m + 7) : 0;
    x509_cert* cert = &ctx->hs->server_cert;
    // strict = 1 makes the parse fail for a signature type with no digest, so a parsed certificate
    // always carries one for x509_verify.
    if (c < 3 || first > c - 3 || x509_parse(m + 10, first, nullptr, cert, 1) != CRYPTO_OK) {
        log_at_level(4, "Keystead sent broken X.509 certificate");
        return TLS_ERR_CERTIFICATE;
    }
    // SHA-1-signed certificates are checked against the first embedded CA and every other type
    // against the second.
    int level = tls_sig_hash_index(cert->sig_type);
    const char* hash_name = cert_hash_names[level];
    bool use_a = cert->sig_type == SIG_SHA1;
    x509_cert ca;
    if (x509_parse(use_a ? ca_a_der : ca_b_der, use_a ? ca_a_der_len : ca_b_der_len, nullptr, &ca, 1) != CRYPTO_OK) {
        log_at_level(3, "Failed to parse embedded CA certificate for %s", hash_name);
        return TLS_ERR_CERTIFICATE;
    }
    // The CA copy is freed right after verification, whatever the result.
    int rc = x509_verify(&ca, cert);
    x509_free(&ca);
    if (rc != CRYPTO_OK) {
        const char* cn = cert->subject[X509_CN];
        log_at_level(4, "Keystead sent untrusted X.509 certificate for %s (CN=%s)", hash_name, cn ? cn : "");
        return TLS_ERR_CERTIFICATE;
    }
    uint32_t number = x509_cert_number(cert);
    // kind is 0, 1 or 2 for TLS 1.0, 1.1 or 1.2.
    int kind = ctx->version - 0x0301;
    // Without a cert_lock_check callback, any certificate that verifies against the CA is
    // accepted.
    if (ctx->cert_lock_check && ctx->cert_lock_check(ctx->owner, number, level, kind) != CRYPTO_OK)
        return TLS_ERR_CERTIFICATE;
    // The state now names the ServerHelloDone type, the message the record loop expects next.
    ctx->state = TLS_STATE_HELLO_DONE;
    return CRYPTO_OK;
}

// L is the server key length; it must be nonzero-backed by a key context and at most 1024 so the
// ciphertext fits the buffer. The message is a 4-byte header, a 2-byte ciphertext length and L
// bytes. For a 256-byte key the header length is 258 (00 01 02) and the inner length is 01 00.
int tls_send_client_key_exchange(tls_context* ctx) {
    tls_handshake* hs = ctx->hs;
    rsa_key* key = &hs->server_cert.key;
    size_t L = size_t(key->len);
    if (!key->ctx || L > 1024) return CRYPTO_ERR;
    uint8_t pre[48];
    pre[0] = 3;
    // The pre-master secret's second byte is 1 when the version is 0x0301 and 3 otherwise.
    pre[1] = ctx->version == 0x0301 ? 1 : 3;
    tls_random(46, pre + 2);
    uint8_t buf[TLS_HEADROOM + 6 + 1024 + TLS_TAILROOM];
    uint8_t* m = buf + TLS_HEADROOM;
    // Any result other than exactly L bytes is treated as failure, and the secret is wiped on that
    // path too.
    if (rsa_encrypt_pkcs1(key, pre, 48, m + 6) != int(L)) {
        secure_zero(pre, sizeof pre);
        return CRYPTO_ERR;
    }
    m[0] = 16;
    m[1] = uint8_t((L + 2) >> 16);
    m[2] = uint8_t((L + 2) >> 8);
    m[3] = uint8_t(L + 2);
    m[4] = uint8_t(L >> 8);
    m[5] = uint8_t(L);
    // The master secret and record keys are derived before the send. Write protection is not yet
    // on, so this message still goes out in the clear and is hashed into the transcript.
    tls_master_secret(ctx, pre);
    secure_zero(pre, sizeof pre);
    if (tls_key_expansion(ctx) != CRYPTO_OK) return CRYPTO_ERR;
    return tls_send_record(ctx, 22, m, L + 6);
}

// The one-byte ChangeCipherSpec itself is sent unprotected. Only afterwards does protection start,
// with the write sequence number at zero, and the flag is set even if the send failed.
int tls_send_change_cipher_spec(tls_context* ctx) {
    uint8_t one = 1;
    int rc = tls_send_record_copy(ctx, 20, &one, 1);
    ctx->flags |= TLS_WRITE_PROTECTED;
    memset(ctx->write_seq, 0, 8);
    return rc;
}

// A Finished message is type 20 with a 12-byte body. The verify data covers the transcript before
// this message, and sending it then adds the message to the transcript the server's Finished is
// checked against.
int tls_send_finished(tls_context* ctx) {
    uint8_t m[16] = {20, 0, 0, 12};
    tls_finished_verify_data(ctx, "client finished", m + 4);
    return tls_send_record_copy(ctx, 22, m, sizeof m);
}

// The server's verify data over every handshake message so far, to be
// matched by its Finished.
void tls_expect_server_finished(tls_context* ctx) {
    // Called when the server's ChangeCipherSpec arrives, so the transcript includes the client's
    // Finished but not the server's.
    tls_finished_verify_data(ctx, "server finished", ctx->hs->expected_verify);
}

int tls_handle_finished(tls_context* ctx, const uint8_t* m, size_t len) {
    // Only behind the server's ChangeCipherSpec: a Finished in the clear
    // would skip the proof that the server holds the keys.
    if (!(ctx->flags & TLS_READ_PROTECTED)) return CRYPTO_ERR;
    if (len < 16) {
        LENGTH_ERROR(len, 16);
        return CRYPTO_ERR;
    }
    uint8_t d = 0;
    // The comparison ORs every byte difference without stopping early, so its timing does not
    // depend on where the first mismatch lies.
    for (int i = 0; i < 12; i++) d |= m[4 + i] ^ ctx->hs->expected_verify[i];
    if (d) return TLS_ERR_FINISHED;
    ctx->state = TLS_STATE_ESTABLISHED;
    ctx->status = 0;
    // A successful Finished ends the handshake, and the handshake block, with its master secret,
    // is wiped and freed.
    tls_handshake_free(ctx);
    return CRYPTO_OK;
}

// Dispatches on the handshake type, which the record loop has already matched against ctx->state.
int tls_handle_handshake(tls_context* ctx, const uint8_t* m, size_t len) {
    switch (m[0]) {
    case 2: return tls_handle_server_hello(ctx, m, len);
    case 11: return tls_handle_certificate(ctx, m, len);
    case 14: {
        // The state moves to FINISHED first, so the client's messages are hashed with TLS 1.2
        // rules, and the server's Finished is the next message accepted. The three sends stop at
        // the first failure.
        ctx->state = TLS_STATE_FINISHED;
        int rc = tls_send_client_key_exchange(ctx);
        if (rc == CRYPTO_OK) rc = tls_send_change_cipher_spec(ctx);
        if (rc == CRYPTO_OK) rc = tls_send_finished(ctx);
        return rc;
    }
    case 20: return tls_handle_finished(ctx, m, len);
    default: return CRYPTO_ERR;
    }
}

}  // namespace

// *out stays null on any failure. The state is START while the ClientHello is sent, so every
// transcript hash takes it, then SERVER_HELLO while waiting for the reply.
int tls_client_new(tls_context** out, void* owner, aes_ctx* cipher, int offer_all, const tls_callbacks* callbacks) {
    *out = nullptr;
    tls_context* ctx = tls_context_new(owner, 0, callbacks);
    if (!ctx) return TLS_FAILED;
    ctx->version = 0x0303;
    tls_context_bind(ctx, owner, cipher);
    ctx->offer_all = uint8_t(offer_all ? 1 : 0);
    ctx->state = TLS_STATE_START;
    if (tls_send_client_hello(ctx) != CRYPTO_OK) {
        tls_context_free(ctx);
        return TLS_FAILED;
    }
    ctx->state = TLS_STATE_SERVER_HELLO;
    *out = ctx;
    return CRYPTO_OK;
}

// header is the 5-byte record header: type, version and a 2-byte length. body points at len bytes
// and may be advanced past an explicit IV.
int tls_handle_record(tls_context* ctx, uint8_t* header, uint8_t* body) {
    size_t len = size_t(header[3]) << 8 | header[4];
    if (len > TLS_MAX_RECORD) return CRYPTO_ERR;
    // From the ServerHello on, every record carries the version it chose.
    uint16_t version = uint16_t(header[1] << 8 | header[2]);
    // Handshake states equal the type of the next expected message, so every state past the
    // ServerHello one requires the negotiated version.
    if (ctx->state > TLS_STATE_SERVER_HELLO && version != ctx->version) return CRYPTO_ERR;
    uint8_t type = header[0];
    if (ctx->flags & TLS_READ_PROTECTED) {
        // tls_open_record returns the plaintext length; an empty plaintext becomes -1, so no
        // protected record may be empty.
        int n = tls_open_record(ctx, header, &body);
        if (n <= 0) return n < 0 ? n : -1;
        len = size_t(n);
    }
    switch (type) {
    case 20:
        if (len != 1 || body[0] != 1) return CRYPTO_ERR;
        // ChangeCipherSpec is accepted only once, only after the client's Finished and only while
        // the handshake block exists. The expected server verify data is fixed here, before the
        // server's Finished joins the transcript.
        if (ctx->state != TLS_STATE_FINISHED || !ctx->hs || (ctx->flags & TLS_READ_PROTECTED)) return CRYPTO_ERR;
        ctx->flags |= TLS_READ_PROTECTED;
        tls_expect_server_finished(ctx);
        memset(ctx->read_seq, 0, 8);
        return CRYPTO_OK;
    case 21:
        if (len < 2) return CRYPTO_ERR;
        // Any alert other than warning-level close_notify is returned to the caller as
        // TLS_PEER_ALERT.
        if (body[0] != 1 || body[1] != 0) return TLS_PEER_ALERT;
        // close_notify: answered, and the link's own time-out or the peer's
        // close ends the attempt.
        ctx->flags |= TLS_PEER_CLOSED;
        tls_send_alert(ctx, 1, 0);
        return CRYPTO_OK;
    // One record may carry several handshake messages, each with a 4-byte header plus its 24-bit
    // length. For example, a 60-byte body may hold a 40-byte and a 20-byte message.
    case 22: {
        size_t off = 0;
        while (off < len) {
            size_t have = len - off;
            if (have < 4) {
                LENGTH_ERROR(have, 4);
                return CRYPTO_ERR;
            }
            uint8_t* m = body + off;
            size_t mlen = size_t(get24(m + 1)) + 4;
            if (mlen > have) {
                LENGTH_ERROR(have, mlen);
                return CRYPTO_ERR;
            }
            // The state changes inside the handler, so a second message in the same record is
            // checked against the new state.
            if (m[0] != ctx->state) {
                log_at_level(4, "Invalid handshake - got %d, expected %d", m[0], ctx->state);
                return CRYPTO_ERR;
            }
            // The message is hashed before it is handled, so a handler that derives data from the
            // transcript already includes it.
            tls_handshake_hash_update(ctx, m, mlen);
            int rc = tls_handle_handshake(ctx, m, mlen);
            if (rc != CRYPTO_OK) return rc;
            off += mlen;
        }
        return CRYPTO_OK;
    }
    default: return CRYPTO_ERR;
    }
}
