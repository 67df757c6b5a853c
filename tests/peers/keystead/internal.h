// Pieces shared by the simulator's files; not part of its interface.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "keystead_sim.h"

namespace keystead {

inline uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
inline void put_le16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
inline void put_le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void put_be16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
inline void put_be24(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v >> 16));
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
inline void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

std::string hex(const uint8_t* p, size_t n, size_t limit = 64);
inline std::string hex(const Bytes& b, size_t limit = 64) { return hex(b.data(), b.size(), limit); }
Bytes random_bytes(size_t n);

// Fletcher-32 variant protecting PXP bodies.
uint32_t pxp_checksum(const uint8_t* p, size_t n);

// Size of the complete record at the front of buf (5 + body), or 0 while it is
// still incomplete.
size_t record_size(const uint8_t* p, size_t n);

bool parse_client_hello(const uint8_t* msg, size_t size, ClientHelloInfo& out);

// libcrypto helpers.
Bytes digest(const char* name, const Bytes& data);
Bytes hmac(const char* md, const Bytes& key, const uint8_t* data, size_t n);
// TLS 1.0 PRF: P_MD5 over the first half of the secret XOR P_SHA1 over the second.
Bytes prf10(const Bytes& secret, const std::string& label, const Bytes& seed, size_t n);

// AES-CBC with the chaining value carried by the caller from record to record.
class AesCbc {
 public:
  AesCbc();
  ~AesCbc();
  AesCbc(const AesCbc&) = delete;
  AesCbc& operator=(const AesCbc&) = delete;
  bool set_key(const Bytes& key);  // 16 or 32 bytes
  size_t key_size() const { return key_size_; }
  // In place, whole blocks; chain in/out.
  void encrypt(uint8_t* p, size_t n, uint8_t chain[16]);
  void decrypt(uint8_t* p, size_t n, uint8_t chain[16]);
  // One raw block (ECB), for the word-swapped CBC of the TLS 1.0 mode.
  void encrypt_block(const uint8_t in[16], uint8_t out[16]);
  void decrypt_block(const uint8_t in[16], uint8_t out[16]);

 private:
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
  EVP_CIPHER_CTX* ecb_enc_ = nullptr;
  EVP_CIPHER_CTX* ecb_dec_ = nullptr;
  size_t key_size_ = 0;
};

class Log {
 public:
  Log(const std::string& file, bool to_stderr);
  ~Log();
  void line(const std::string& text);
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mu_;
  FILE* file_ = nullptr;
  bool to_stderr_;
  std::chrono::steady_clock::time_point start_;
  std::vector<std::string> lines_;
};

struct Credentials {
  SSL_CTX* ctx = nullptr;
  Bytes cert_der;
  EVP_PKEY* key = nullptr;
  ~Credentials();
  static std::shared_ptr<Credentials> load(const std::string& cert_file,
                                           const std::string& key_file, std::string* error);
};

// Record protection once the handshake is over.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual std::string name() const = 0;
  virtual bool is_pxp() const = 0;
  // One record carrying exactly these message bytes.
  virtual bool seal(const Bytes& message, Bytes& wire) = 0;
  // The same record added at the end of wire (a burst written at once).
  virtual bool seal_append(const Bytes& message, Bytes& wire) {
    Bytes one;
    if (!seal(message, one)) return false;
    wire.insert(wire.end(), one.begin(), one.end());
    return true;
  }
  // Raw bytes in; the bytes of each complete record's message out.
  virtual bool open(const uint8_t* data, size_t size, std::vector<Bytes>& messages,
                    std::string& error) = 0;
};

class PxpEngine : public Engine {
 public:
  enum class Seal { normal, bad_checksum, partly_protected };
  PxpEngine(const Bytes& key, const uint8_t enc_chain[16], const uint8_t dec_chain[16]);
  std::string name() const override;
  bool is_pxp() const override { return true; }
  bool seal(const Bytes& message, Bytes& wire) override { return seal(message, wire, Seal::normal); }
  bool seal(const Bytes& message, Bytes& wire, Seal how);
  bool open(const uint8_t* data, size_t size, std::vector<Bytes>& messages,
            std::string& error) override;
  // Both directions at once: for a key whose receiver sends nothing until it
  // has opened the record that carries it (the login reply).
  bool rekey(const Bytes& key);
  // A key this side has just sent: records are sealed under it from now on,
  // but the client's records stay under the old key up to its confirmation (a
  // header-only opcode 7), the first record under the new one. Whatever the
  // client sealed before it opened the key record is still on its way.
  bool rekey_sent(const Bytes& key);

 private:
  AesCbc aes_;  // seals
  std::unique_ptr<AesCbc> opener_;
  std::deque<std::unique_ptr<AesCbc>> unconfirmed_;  // keys sent, oldest first
  uint8_t enc_chain_[16];
  uint8_t dec_chain_[16];
  Bytes in_;
};

struct Transport {
  // >0 bytes read, 0 end of stream, -1 error, -2 time-out.
  std::function<int(uint8_t*, size_t, Millis)> read;
  std::function<bool(const uint8_t*, size_t)> write;
  std::function<void(const std::string&)> note;  // a fault of the client
  std::function<void(const ClientHelloInfo&)> client_hello;  // as soon as it is read
};

struct HandshakeResult {
  std::unique_ptr<Engine> engine;  // null: failed, or a fault was sent
  ClientHelloInfo client_hello;
  std::string error;
  Bytes leftover;  // bytes after the handshake, for the engine
};

// TLS 1.2 through libssl; the engine seals one SSL_write per record.
HandshakeResult tls12_handshake(Transport& t, SSL_CTX* ctx, const std::string& ciphers);
// The link's TLS 1.0 mode, then PXP; also sends the handshake faults (with
// ServerHello version 03 03 when tls12_version is set).
HandshakeResult tls10_handshake(Transport& t, const Credentials& creds, uint16_t suite,
                                HandshakeFault fault, bool pack, bool tls12_version);

}  // namespace keystead
