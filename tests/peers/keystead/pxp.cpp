// PXP records: header, payload, zero pad and checksum, AES-CBC with the
// chaining value carried from record to record in each direction.
#include <cstring>

#include "internal.h"

namespace keystead {

// Client records may be far larger than ours (heartbeats of up to 8170 bytes).
constexpr size_t kMaxBodyIn = 16384;

namespace {

// Deciphers one record body under one key and checks it; on success the body
// is cut to its message and the chain moves on.
bool open_under(AesCbc& aes, Bytes& body, uint8_t chain[16], std::string& error) {
  size_t total = body.size();
  uint8_t next[16];
  memcpy(next, chain, 16);
  aes.decrypt(body.data(), total, next);
  size_t n = le16(&body[6]);
  if (n & 0x8000) {
    error = "partly protected record from the client";
    return false;
  }
  if (((n + 27) & ~size_t(15)) != total) {
    error = "PXP header length " + std::to_string(n) + " in a body of " + std::to_string(total);
    return false;
  }
  uint32_t sum = le32(&body[total - 4]);
  if (sum != pxp_checksum(body.data(), total - 4)) {
    error = "PXP checksum mismatch";
    return false;
  }
  for (size_t i = 8 + n; i < total - 4; ++i)
    if (body[i]) {
      error = "PXP padding not zero";
      return false;
    }
  body.resize(8 + n);
  memcpy(chain, next, 16);
  return true;
}

bool is_key_confirmation(const Bytes& message) { return message.size() == 8 && message[0] == 7; }

}  // namespace

PxpEngine::PxpEngine(const Bytes& key, const uint8_t enc_chain[16], const uint8_t dec_chain[16])
    : opener_(std::make_unique<AesCbc>()) {
  if (!aes_.set_key(key) || !opener_->set_key(key)) abort();
  memcpy(enc_chain_, enc_chain, 16);
  memcpy(dec_chain_, dec_chain, 16);
}

std::string PxpEngine::name() const { return aes_.key_size() == 16 ? "PXP AES-128" : "PXP AES-256"; }

bool PxpEngine::rekey(const Bytes& key) { return aes_.set_key(key) && opener_->set_key(key); }

bool PxpEngine::rekey_sent(const Bytes& key) {
  auto next = std::make_unique<AesCbc>();
  if (!next->set_key(key) || !aes_.set_key(key)) return false;
  unconfirmed_.push_back(std::move(next));
  return true;
}

bool PxpEngine::seal(const Bytes& message, Bytes& wire, Seal how) {
  if (message.size() < 8) return false;
  size_t n = message.size() - 8;
  size_t total = (n + 27) & ~size_t(15);
  if (total > 0xffff) return false;
  wire = {23, 3, 1, uint8_t(total >> 8), uint8_t(total)};
  size_t at = wire.size();
  wire.insert(wire.end(), message.begin(), message.end());
  wire.resize(at + total, 0);
  uint8_t* body = &wire[at];
  if (how == Seal::partly_protected) body[7] |= 0x80;
  uint32_t sum = pxp_checksum(body, total - 4);
  if (how == Seal::bad_checksum) sum ^= 1;
  for (int i = 0; i < 4; ++i) body[total - 4 + i] = uint8_t(sum >> (8 * i));
  if (how != Seal::partly_protected) {
    aes_.encrypt(body, total, enc_chain_);
    return true;
  }
  // Only the first and the last block are enciphered, the last chained to the
  // first; the middle travels as it is.
  aes_.encrypt(body, 16, enc_chain_);
  if (total > 16) aes_.encrypt(body + total - 16, 16, enc_chain_);
  return true;
}

bool PxpEngine::open(const uint8_t* data, size_t size, std::vector<Bytes>& messages,
                     std::string& error) {
  in_.insert(in_.end(), data, data + size);
  size_t used = 0;
  for (;;) {
    const uint8_t* rest = in_.data() + used;
    size_t left = in_.size() - used;
    if (left >= 5 && (rest[0] != 23 || rest[1] != 3 || rest[2] != 1)) {
      error = "PXP record header " + hex(rest, 5);
      return false;
    }
    if (left >= 5 && be16(rest + 3) > kMaxBodyIn) {
      error = "PXP record body of " + std::to_string(be16(rest + 3)) + " bytes";
      return false;
    }
    size_t rs = record_size(rest, left);
    if (!rs) break;
    size_t total = rs - 5;
    if (total < 16 || total % 16) {
      error = "PXP body of " + std::to_string(total) + " bytes";
      return false;
    }
    Bytes body(rest + 5, rest + rs);
    if (!open_under(*opener_, body, dec_chain_, error)) {
      // Not under the key in use: only the confirmation of the oldest key
      // sent may be the first record under that key.
      Bytes next(rest + 5, rest + rs);
      std::string ignored;
      if (unconfirmed_.empty() || !open_under(*unconfirmed_.front(), next, dec_chain_, ignored) ||
          !is_key_confirmation(next))
        return false;
      opener_ = std::move(unconfirmed_.front());
      unconfirmed_.pop_front();
      body = std::move(next);
    }
    messages.push_back(std::move(body));
    used += rs;
  }
  in_.erase(in_.begin(), in_.begin() + used);
  return true;
}

}  // namespace keystead
