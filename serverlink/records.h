// Records of a server connection: the 5-byte record header, the link's own
// protection (PXP: zero pad, checksum, AES-CBC chained from record to record
// in each direction), TLS application records through the TLS client's
// table, and the framing of the receive side on a transport.
//
// Sending: the caller's message buffer has KS_MSG_HEADROOM free bytes in
// front of the header and KS_MSG_TAILROOM behind the payload; the record
// header goes in front and the pad behind, so sending copies nothing.
// Receiving: ks_records_next gathers one record in the transport's receive
// buffer across partial reads; ks_records_open opens it in place.
//
// Not here: what the messages mean, and which state reads them.
#pragma once
#include <cstddef>
#include <cstdint>

#include "crypto/aes.h"
#include "serverlink/transport.h"

constexpr uint8_t KS_REC_APP_DATA = 23;

uint32_t ks_zid_checksum(const uint8_t* p, size_t len);
// AES-CBC over whole blocks with the connection's chaining value: the first
// block is chained to the last cipher block before it in that direction
// (zero after a reset), and the last cipher block becomes the new value.
inline void ks_zid_encrypt_cbc(aes_ctx* aes, const uint8_t* in, uint8_t* out, size_t len) {
    aes_ctx_cbc_encrypt(aes, in, out, len);
}
inline void ks_zid_decrypt_cbc(aes_ctx* aes, const uint8_t* in, uint8_t* out, size_t len) {
    aes_ctx_cbc_decrypt(aes, in, out, len);
}
// Protects the message at hdr (payload length n) in place: writes the header
// length, pad, checksum and the record header in the 5 bytes in front;
// returns the record's size (5 + body).
size_t ks_zid_pxp_seal(aes_ctx* aes, uint8_t* hdr, size_t n);
// The same with the payload read from src: the protected body is written
// from hdr on, the record header in the 5 bytes before.
size_t ks_zid_pxp_seal_from(aes_ctx* aes, uint8_t* hdr, const uint8_t* src, size_t n);
// Opens a PXP body (length a positive multiple of 16) in place; KS_OK, or 1
// when it fails (length, checksum, or a header length the body cannot hold).
int ks_zid_pxp_open(aes_ctx* aes, uint8_t* body, size_t len);

// Sends the message at hdr with payload length n in one record (TLS when a
// session is kept, else PXP): 0, 1 when the write failed, or -1 when
// nothing could be sent (too long, or no protection yet).
int ks_records_send(ks_transport* t, uint8_t* hdr, size_t n);
// Sends len bytes from p as messages (opcode, module) of at most
// KS_MAX_PIECE bytes each, sealed by PXP straight into the gathering buffer:
// 0, 1 when the last write failed, or -1 when sending stopped half-way.
int ks_records_send_pieces(ks_transport* t, uint8_t opcode, uint8_t module, const uint8_t* p, long len);

// Gathers the next record into t->rx: 1 when it is complete, 0 when the
// socket would block, -1 when the stream ended or the header is refused.
int ks_records_next(ks_transport* t);
// Opens the complete record in t->rx: the message's header in *msg and 1,
// or -1 when the record is refused.
int ks_records_open(ks_transport* t, uint8_t** msg);
// The body of the complete record in t->rx, as it arrived.
inline uint8_t* ks_records_body(ks_transport* t) { return t->rx + KS_REC_HDR; }
