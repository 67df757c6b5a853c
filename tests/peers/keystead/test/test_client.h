// A minimal client of the link protocol, written for these tests directly on
// OpenSSL so that the simulator is checked against a second, separate reading
// of the wire format: TLS 1.2 through libssl, the TLS 1.0 mode and PXP records
// on libcrypto, the upgrade preamble, and the session opening.
#pragma once

#include <openssl/ssl.h>

#include <optional>
#include <string>

#include "keystead_sim.h"

namespace kstest {

using keystead::Bytes;
using keystead::Message;
using keystead::Millis;

// The PXP checksum as this client computes it.
uint32_t test_checksum(const uint8_t* p, size_t n);

class TestClient {
 public:
  TestClient();
  ~TestClient();

  bool connect(uint16_t port);
  // Sends the 77-byte request; returns the 85 bytes of the answer (or fewer).
  std::string upgrade(const std::string& host = "ksupgrad");
  bool tls12(const std::string& ciphers = "AES128-SHA");
  bool tls10(uint16_t suite = 0x002f);
  bool send_client_hello();  // the first step of tls10()

  bool send(const Message& m);
  // Next message; nullopt on time-out, end of stream or a broken record
  // (error() says which).
  std::optional<Message> recv(Millis timeout = Millis(5000));
  // Raw bytes of the next complete record (header included), unopened.
  std::optional<Bytes> recv_record(Millis timeout = Millis(5000));
  const std::string& error() const { return error_; }
  // Sizes of the reads that brought the bytes in, in order.
  const std::vector<size_t>& reads() const { return reads_; }
  bool closed_by_peer(Millis timeout);

  // Session opening, as the link's client does it.
  Message make_hello(const std::string& name, uint16_t service = 0x9001, uint16_t sub = 0xf1);
  Message make_hello_reply(const Message& first_reply);
  Message make_login(const std::string& name, const std::string& agent, const std::string& desc,
                     uint16_t period = 180, uint8_t channels = 0);
  // Hello, first reply, hello reply, login; returns the login reply.
  std::optional<Message> open_session(const std::string& name, const std::string& agent,
                                      const std::string& desc);

  // Record key switch on PXP (the first 16 bytes for AES-128).
  void rekey(const Bytes& key);
  const Bytes& session_value() const { return sv_; }

  int fd() const { return fd_; }

 private:
  bool fill(Millis timeout);
  bool header_ok(Millis timeout);
  bool write_all(const Bytes& b);
  bool swapped_cbc(Bytes& body, bool encrypt, uint8_t chain[16]);
  bool plain_cbc(uint8_t* p, size_t n, bool encrypt, uint8_t chain[16]);

  int fd_ = -1;
  Bytes in_;
  std::vector<size_t> reads_;
  std::string error_;
  // TLS 1.2
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  // PXP
  bool pxp_ = false;
  Bytes key_;
  uint8_t enc_chain_[16] = {};
  uint8_t dec_chain_[16] = {};
  Bytes sv_;
  Bytes cr_, transcript_;
};

}  // namespace kstest
