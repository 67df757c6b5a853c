/*
 * Drives a loopback TCP client through one of two secured transports and then exchanges Message
 * frames over it. After connect, a caller runs either the OpenSSL-backed TLS 1.2 handshake in
 * tls12 or the hand-built TLS 1.0 handshake in tls10, which sets pxp_ and switches send and recv
 * to a custom framing with AES-CBC and a two-sum checksum. Incoming bytes collect in in_ through
 * fill, and recv_record and header_ok take records from its front. key_ and the enc and dec chains
 * persist across records, so each record continues the CBC chain of the one before. open_session
 * orders the hello, hello reply and login messages.
 */
#include "test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "internal.h"

namespace kstest {

using namespace keystead;

namespace {

// Sums the buffer as little-endian 16-bit words into two running sums, folding both back toward 16
// bits after each block of up to 255 words; a trailing odd byte is ignored. The result holds the
// folded b in the high half and the folded a in the low half. Inputs under two bytes return
// 0xffffffff.
uint32_t checksum(const uint8_t* p, size_t n) {
  if (n < 2) return 0xffffffff;
  uint32_t a = 0xffff, b = 0xffff;
  for (size_t w = 0; w < n / 2;) {
    for (size_t k = 0; k < 255 && w < n / 2; ++k, ++w) {
      a += uint32_t(p[2 * w] | p[2 * w + 1] << 8);
      b += a;
    }
    a = (a >> 16) + (a & 0xffff);
    b = (b >> 16) + (b & 0xffff);
  }
  return (((b >> 16) + (b & 0xffff)) << 16) | ((a >> 16) + (a & 0xffff));
}

// HMAC-SHA1 over, in order, the 8-byte big-endian sequence number, the three header bytes, the
// big-endian payload length and the payload.
Bytes tls_mac(const Bytes& key, uint64_t seq, const uint8_t head[3], const Bytes& payload) {
  Bytes d;
  for (int i = 7; i >= 0; --i) d.push_back(uint8_t(seq >> (8 * i)));
  d.insert(d.end(), head, head + 3);
  put_be16(d, uint16_t(payload.size()));
  append(d, payload);
  return hmac("SHA1", key, d.data(), d.size());
}

// a is taken by value, so the caller's bytes stay unchanged.
Bytes cat(Bytes a, const Bytes& b) {
  append(a, b);
  return a;
}

}  // namespace

uint32_t test_checksum(const uint8_t* p, size_t n) { return checksum(p, n); }

TestClient::TestClient() = default;

// SSL_free also releases the memory BIOs handed over by SSL_set_bio, so rbio_ and wbio_ are not
// freed separately.
TestClient::~TestClient() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
  if (fd_ >= 0) close(fd_);
}

bool TestClient::connect(uint16_t port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  // Disables Nagle batching so each small record goes out at once.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

bool TestClient::write_all(const Bytes& b) {
  size_t done = 0;
  while (done < b.size()) {
    // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE;
    // partial sends loop, and a zero or negative count fails.
    ssize_t n = ::send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Appends what a single recv returns to in_ and logs that chunk's size in reads_. On failure
// error_ separates a time-out from end of stream or a socket error, which closed_by_peer relies
// on.
bool TestClient::fill(Millis timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, int(timeout.count())) <= 0) {
    error_ = "time-out";
    return false;
  }
  uint8_t buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    error_ = n == 0 ? "end of stream" : std::string("recv: ") + strerror(errno);
    return false;
  }
  reads_.push_back(size_t(n));
  in_.insert(in_.end(), buf, buf + n);
  return true;
}

bool TestClient::closed_by_peer(Millis timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Only a non-timeout failure counts as closed; arriving data is buffered and polling goes on
    // until the deadline, after which the result is false.
    if (!fill(Millis(100)) && error_ != "time-out") return true;
  }
  return false;
}

// Reads until 85 bytes are buffered or a read fails and returns at most those first 85 bytes;
// anything after them stays in in_ for the record readers.
std::string TestClient::upgrade(const std::string& host) {
  std::string req = "OPTIONS * HTTP/1.1\r\nHost: " + host + "\r\nUpgrade: TLS/1.0\r\nConnection: Upgrade\r\n\r\n";
  write_all(Bytes(req.begin(), req.end()));
  while (in_.size() < 85 && fill(Millis(5000))) {
  }
  size_t n = std::min<size_t>(85, in_.size());
  std::string answer(in_.begin(), in_.begin() + n);
  in_.erase(in_.begin(), in_.begin() + n);
  return answer;
}

std::optional<Bytes> TestClient::recv_record(Millis timeout) {
  // Reads until record_size reports a nonzero length for the front of in_, then cuts that many
  // bytes, header included, off the buffer.
  while (!record_size(in_.data(), in_.size()))
    if (!fill(timeout)) return std::nullopt;
  size_t rs = record_size(in_.data(), in_.size());
  Bytes r(in_.begin(), in_.begin() + rs);
  in_.erase(in_.begin(), in_.begin() + rs);
  return r;
}

// @SECLEVEL=0 keeps the given cipher list from being filtered by security level. The loop flushes
// pending output before checking the result, so the last flight is sent even on success, and feeds
// one whole record per read request.
bool TestClient::tls12(const std::string& ciphers) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx_, (ciphers + ":@SECLEVEL=0").c_str());
  ssl_ = SSL_new(ctx_);
  rbio_ = BIO_new(BIO_s_mem());
  wbio_ = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl_, rbio_, wbio_);
  SSL_set_connect_state(ssl_);
  for (;;) {
    int r = SSL_do_handshake(ssl_);
    Bytes out(BIO_ctrl_pending(wbio_));
    if (!out.empty()) BIO_read(wbio_, out.data(), int(out.size()));
    if (!out.empty() && !write_all(out)) return false;
    if (r == 1) return true;
    if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) {
      error_ = "TLS 1.2 handshake failed";
      return false;
    }
    auto rec = recv_record(Millis(5000));
    if (!rec) return false;
    BIO_write(rbio_, rec->data(), int(rec->size()));
  }
}

// Standard AES-CBC in place over n bytes, n a nonzero multiple of 16, with AES-128 for a 16-byte
// key_ and AES-256 otherwise. chain is the IV on entry and the last ciphertext block on return;
// when decrypting, that block is copied first because decryption overwrites it.
bool TestClient::plain_cbc(uint8_t* p, size_t n, bool encrypt, uint8_t chain[16]) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* cipher = key_.size() == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
  uint8_t last[16];
  memcpy(last, p + n - 16, 16);
  int len = 0;
  bool ok = EVP_CipherInit_ex(c, cipher, nullptr, key_.data(), chain, encrypt) == 1 &&
            EVP_CIPHER_CTX_set_padding(c, 0) == 1 && EVP_CipherUpdate(c, p, &len, p, int(n)) == 1;
  EVP_CIPHER_CTX_free(c);
  memcpy(chain, encrypt ? p + n - 16 : last, 16);
  return ok;
}

// The TLS 1.0 mode's CBC: each 32-bit word byte-reversed around the AES block.
bool TestClient::swapped_cbc(Bytes& body, bool encrypt, uint8_t chain[16]) {
  // Reverses the bytes of each of the four 32-bit words in a block.
  auto swap = [](uint8_t* b) {
    for (int i = 0; i < 16; i += 4) {
      std::swap(b[i], b[i + 3]);
      std::swap(b[i + 1], b[i + 2]);
    }
  };
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* cipher = key_.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
  bool ok = EVP_CipherInit_ex(c, cipher, nullptr, key_.data(), nullptr, encrypt) == 1 &&
            EVP_CIPHER_CTX_set_padding(c, 0) == 1;
  // Chaining is done by hand around single-block ECB calls, with the XOR and the chain in
  // unswapped byte order; body must be a multiple of 16 bytes.
  for (size_t i = 0; ok && i < body.size(); i += 16) {
    uint8_t* b = &body[i];
    uint8_t in[16];
    memcpy(in, b, 16);
    int len = 0;
    if (encrypt)
      for (int j = 0; j < 16; ++j) b[j] ^= chain[j];
    swap(b);
    ok = EVP_CipherUpdate(c, b, &len, b, 16) == 1;
    swap(b);
    if (encrypt) {
      memcpy(chain, b, 16);
    } else {
      for (int j = 0; j < 16; ++j) b[j] ^= chain[j];
      memcpy(chain, in, 16);
    }
  }
  EVP_CIPHER_CTX_free(c);
  return ok;
}

bool TestClient::send_client_hello() {
  cr_.clear();
  // The 32-byte client random is the Unix time as four big-endian bytes followed by 28 random
  // bytes.
  uint32_t now = uint32_t(time(nullptr));
  for (int i = 3; i >= 0; --i) cr_.push_back(uint8_t(now >> (8 * i)));
  append(cr_, random_bytes(28));
  Bytes body{3, 3};
  append(body, cr_);
  // After version 3,3 and the random: an empty session id, a six-byte list of three suites, one
  // compression method, then 14 bytes of extensions holding one extension with four two-byte
  // pairs.
  body.insert(body.end(), {0, 0, 6, 0x00, 0x2f, 0x00, 0x3d, 0x00, 0x35, 1, 0, 0, 0x0e, 0, 0x0d, 0,
                           0x0a, 0, 8, 6, 1, 5, 1, 4, 1, 2, 1});
  Bytes hello{1};
  put_be24(hello, uint32_t(body.size()));
  append(hello, body);
  // The transcript starts with the handshake message alone, without the 5-byte record header, and
  // tls10 appends later messages the same way.
  transcript_ = hello;
  Bytes rec{22, 3, 1};
  put_be16(rec, uint16_t(hello.size()));
  return write_all(cat(rec, hello));
}

bool TestClient::tls10(uint16_t suite) {
  auto fail = [this](const std::string& why) {
    error_ = why;
    return false;
  };
  if (!send_client_hello()) return fail("send");
  Bytes& transcript = transcript_;
  const Bytes& cr = cr_;
  Bytes rec;
  Bytes sr;
  EVP_PKEY* server_key = nullptr;
  for (bool done = false; !done;) {
    auto r = recv_record();
    if (!r || (*r)[0] != 22) return fail("expected handshake records");
    // Walks the messages packed in each record from offset 5, each with a type byte and a 24-bit
    // length, adding every whole message to the transcript; reading stops after the record holding
    // type 14.
    for (size_t pos = 5; pos + 4 <= r->size();) {
      size_t len = be24(&(*r)[pos + 1]);
      const uint8_t* m = &(*r)[pos];
      transcript.insert(transcript.end(), m, m + 4 + len);
      if (m[0] == 2) {
        if (be16(m + 4) != 0x0301) return fail("ServerHello version is not 03 01");
        sr.assign(m + 6, m + 38);
        // The suite follows the session id, whose length byte sits at offset 38, after the 2-byte
        // version and 32-byte random.
        if (be16(m + 39 + m[38]) != suite) return fail("unexpected suite");
      } else if (m[0] == 11) {
        // Only the first certificate is parsed: offset 7 holds its length and offset 10 starts its
        // DER bytes.
        const uint8_t* der = m + 10;
        X509* x = d2i_X509(nullptr, &der, long(be24(m + 7)));
        if (!x) return fail("certificate does not parse");
        server_key = X509_get_pubkey(x);
        X509_free(x);
      } else if (m[0] == 14) {
        done = true;
      }
      pos += 4 + len;
    }
  }
  if (!server_key) return fail("no certificate");

  // The 48-byte premaster secret starts with 3,1 and is sent under RSA PKCS#1 v1.5;
  // EVP_PKEY_encrypt sets enc_len to the real output size.
  Bytes pms{3, 1};
  append(pms, random_bytes(46));
  Bytes enc(EVP_PKEY_get_size(server_key));
  size_t enc_len = enc.size();
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(server_key, nullptr);
  bool ok = EVP_PKEY_encrypt_init(pctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_encrypt(pctx, enc.data(), &enc_len, pms.data(), pms.size()) == 1;
  EVP_PKEY_CTX_free(pctx);
  EVP_PKEY_free(server_key);
  if (!ok) return fail("RSA encryption");
  enc.resize(enc_len);
  Bytes cke{16};
  put_be24(cke, uint32_t(enc.size() + 2));
  put_be16(cke, uint16_t(enc.size()));
  append(cke, enc);
  append(transcript, cke);
  rec = {22, 3, 1};
  put_be16(rec, uint16_t(cke.size()));
  if (!write_all(cat(rec, cke))) return fail("send");

  // The key block holds two 20-byte MAC keys, two kl-byte keys and two 16-byte IVs. For suite
  // 0x0035, kl is 32 and 136 bytes are derived: key_ is bytes 72..103, dec_chain_ gets 104..119
  // and enc_chain_ gets 120..135.
  size_t kl = suite == 0x0035 ? 32 : 16;
  Bytes master = prf10(pms, "master secret", cat(cr, sr), 48);
  Bytes kb = prf10(master, "key expansion", cat(sr, cr), 40 + 2 * kl + 32);
  Bytes cmac(kb.begin(), kb.begin() + 20), smac(kb.begin() + 20, kb.begin() + 40);
  key_.assign(kb.begin() + 40 + kl, kb.begin() + 40 + 2 * kl);  // the server write key, both ways
  memcpy(enc_chain_, &kb[40 + 2 * kl + 16], 16);                 // server IV
  memcpy(dec_chain_, &kb[40 + 2 * kl], 16);                      // client IV
  if (!write_all({20, 3, 1, 0, 1, 1})) return fail("send");

  // Computed at each call, so the server verify data covers the client Finished appended
  // afterwards.
  auto hashes = [&] { return cat(digest("MD5", transcript), digest("SHA1", transcript)); };
  Bytes fin{20, 0, 0, 12};
  append(fin, prf10(master, "client finished", hashes(), 12));
  const uint8_t head[3] = {22, 3, 1};
  Bytes prot = cat(fin, tls_mac(cmac, 0, head, fin));
  // Adds pad+1 bytes of value pad: a 16-byte Finished plus a 20-byte MAC is 36 bytes, pad is 11,
  // and 12 bytes bring it to 48.
  uint8_t pad = uint8_t(15 - prot.size() % 16);
  prot.insert(prot.end(), pad + 1u, pad);
  swapped_cbc(prot, true, enc_chain_);
  rec = {22, 3, 1};
  put_be16(rec, uint16_t(prot.size()));
  if (!write_all(cat(rec, prot))) return fail("send");
  append(transcript, fin);

  auto ccs = recv_record();
  if (!ccs || *ccs != Bytes{20, 3, 1, 0, 1, 1}) return fail("expected ChangeCipherSpec");
  auto sfin = recv_record();
  if (!sfin || (*sfin)[0] != 22) return fail("expected the server Finished");
  Bytes b(sfin->begin() + 5, sfin->end());
  if (b.empty() || b.size() % 16) return fail("server Finished length");
  swapped_cbc(b, false, dec_chain_);
  // The last byte is the padding value; 48 bytes ending in 11 give n = 48-11-1-20 = 16, the
  // Finished, followed by its MAC.
  size_t n = b.size() - b.back() - 1 - 20;
  Bytes plain(b.begin(), b.begin() + n);
  if (tls_mac(smac, 0, head, plain) != Bytes(b.begin() + n, b.begin() + n + 20))
    return fail("server Finished MAC");
  Bytes want{20, 0, 0, 12};
  append(want, prf10(master, "server finished", hashes(), 12));
  if (plain != want) return fail("server Finished does not verify");
  // From here send and recv use PXP framing with key_ and the two chains instead of OpenSSL.
  pxp_ = true;
  return true;
}

// Only the AES key changes; both chains keep their current values.
void TestClient::rekey(const Bytes& key) { key_ = key; }

bool TestClient::send(const Message& m) {
  Bytes msg = m.encode();
  if (!pxp_) {
    if (SSL_write(ssl_, msg.data(), int(msg.size())) != int(msg.size())) return false;
    Bytes out(BIO_ctrl_pending(wbio_));
    BIO_read(wbio_, out.data(), int(out.size()));
    return write_all(out);
  }
  // n counts the encoded bytes after the first eight. total rounds those eight, n and a four-byte
  // checksum up to a multiple of 16: n = 5 gives 17 and total 32, n = 4 gives exactly 16.
  size_t n = msg.size() - 8;
  size_t total = (n + 27) & ~size_t(15);
  msg.resize(total, 0);
  // The checksum covers every byte but the last four, zero fill included, and is stored
  // little-endian there before the whole buffer is encrypted.
  uint32_t sum = checksum(msg.data(), total - 4);
  for (int i = 0; i < 4; ++i) msg[total - 4 + i] = uint8_t(sum >> (8 * i));
  plain_cbc(msg.data(), total, true, enc_chain_);
  Bytes rec{23, 3, 1};
  put_be16(rec, uint16_t(total));
  return write_all(cat(rec, msg));
}

// The client refuses a record by its header before waiting for the body.
bool TestClient::header_ok(Millis timeout) {
  while (in_.size() < 5)
    if (!fill(timeout)) return false;
  // Nothing is consumed, so recv_record can still take the same record; versions 3,1 and 3,3 pass.
  if (in_[1] != 3 || (in_[2] != 1 && in_[2] != 3)) {
    error_ = "record version";
    return false;
  }
  if (be16(&in_[3]) > keystead::kMaxClientBody) {
    error_ = "Oversized payload.";
    return false;
  }
  return true;
}

std::optional<Message> TestClient::recv(Millis timeout) {
  if (!pxp_) {
    uint8_t buf[16384];
    for (;;) {
      int r = SSL_read(ssl_, buf, sizeof buf);
      if (r > 0) {
        // Each successful SSL_read must decode as exactly one Message.
        auto m = Message::decode(buf, size_t(r));
        if (!m) error_ = "record does not hold one message";
        return m;
      }
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) {
        error_ = "TLS record refused";
        return std::nullopt;
      }
      std::optional<Bytes> rec;
      if (!header_ok(timeout) || !(rec = recv_record(timeout))) return std::nullopt;
      BIO_write(rbio_, rec->data(), int(rec->size()));
    }
  }
  std::optional<Bytes> rec;
  if (!header_ok(timeout) || !(rec = recv_record(timeout))) return std::nullopt;
  Bytes b(rec->begin() + 5, rec->end());
  if ((*rec)[0] != 23 || b.size() < 16 || b.size() % 16) {
    error_ = "PXP body length";
    return std::nullopt;
  }
  // Decrypting the first block alone leaves dec_chain_ at its ciphertext; first keeps that
  // ciphertext for the partly path.
  uint8_t first[16];
  memcpy(first, b.data(), 16);
  plain_cbc(b.data(), 16, false, dec_chain_);
  // The top bit of the little-endian length at bytes 6..7 is the partly flag, so it is cleared in
  // n and in byte 7 before decoding.
  size_t n = le16(&b[6]);
  bool partly = n & 0x8000;
  if (partly) {
    // Only the last block is enciphered besides the first, chained to it.
    n &= 0x7fff;
    b[7] &= 0x7f;
    if (b.size() > 16) {
      // Middle blocks stay as received, and no checksum is checked in this mode.
      memcpy(dec_chain_, first, 16);
      plain_cbc(b.data() + b.size() - 16, 16, false, dec_chain_);
    }
  } else {
    // The rest continues the chain from the first block, and the last four bytes must hold the
    // checksum of everything before them.
    if (b.size() > 16) plain_cbc(b.data() + 16, b.size() - 16, false, dec_chain_);
    if (le32(&b[b.size() - 4]) != checksum(b.data(), b.size() - 4)) {
      error_ = "PXP checksum";
      return std::nullopt;
    }
  }
  // The body must hold 8 header bytes and n payload bytes, plus the checksum unless partly.
  if (8 + n + (partly ? 0 : 4) > b.size()) {
    error_ = "PXP header length";
    return std::nullopt;
  }
  return Message::decode(b.data(), 8 + n);
}

Message TestClient::make_hello(const std::string& name, uint16_t service, uint16_t sub) {
  Message m;
  m.opcode = 0;
  m.status = 7;
  m.flags = 2;
  m.payload = random_bytes(168);
  Bytes& p = m.payload;
  p[0] = uint8_t(service);
  p[1] = uint8_t(service >> 8);
  p[2] = uint8_t(sub);
  p[3] = uint8_t(sub >> 8);
  // Name bytes and a closing zero go to odd offsets counting down from 131, each XORed with the
  // random byte below it and 0xa6; a 3-character name fills 131, 129, 127 and 125.
  for (size_t i = 0; i <= name.size(); ++i) {
    uint8_t c = i < name.size() ? uint8_t(name[i]) : 0;
    p[131 - 2 * i] = c ^ p[130 - 2 * i] ^ 0xa6;
  }
  p[132] = 7;
  p[133] = 2;
  memcpy(&p[134], &p[0], 4);
  p[138] = 0xc4 | 0x08 | 0x10;
  memset(&p[164], 0, 4);
  // Bytes 41..72 are kept in sv_ for make_hello_reply.
  sv_.assign(p.begin() + 41, p.begin() + 73);
  return m;
}

Message TestClient::make_hello_reply(const Message& reply) {
  uint8_t k = reply.flags;
  uint8_t b[6] = {};
  // Each of four bytes is sv_ XORed with the reply payload at index (k+i) mod 32, stored into b[5]
  // down to b[2]; with k = 30 the indices are 30, 31, 0, 1. The reply payload needs at least 32
  // bytes.
  for (int i = 0; i < 4; ++i) b[5 - i] = sv_[(k + i) % 32] ^ reply.payload[(k + i) % 32];
  Message m;
  m.status = k;
  m.flags = b[2];
  m.module = b[3];
  m.channel = uint16_t(b[4] | b[5] << 8);
  sv_.assign(reply.payload.begin(), reply.payload.begin() + 32);
  return m;
}

Message TestClient::make_login(const std::string& name, const std::string& agent,
                               const std::string& desc, uint16_t period, uint8_t channels) {
  Message m;
  m.opcode = 1;
  m.status = 2;
  Bytes b = m.encode();  // build with header offsets, then strip the header
  put_le32(b, uint32_t(time(nullptr)));
  b.push_back(uint8_t(name.size()));
  b.insert(b.end(), name.begin(), name.end());
  b.insert(b.end(), {channels, 0, 16});
  put_le16(b, period);
  while (b.size() % 32) b.push_back(uint8_t(b.size() ^ ((b[b.size() - 1] + b[b.size() - 2]) & 0xff)));
  // Agent and description follow the padding, each with a one-byte length prefix.
  for (const std::string* s : {&agent, &desc}) {
    b.push_back(uint8_t(s->size()));
    b.insert(b.end(), s->begin(), s->end());
  }
  m.payload.assign(b.begin() + 8, b.end());
  return m;
}

std::optional<Message> TestClient::open_session(const std::string& name, const std::string& agent,
                                                const std::string& desc) {
  // make_hello must run first because it fills the sv_ that make_hello_reply reads.
  if (!send(make_hello(name))) return std::nullopt;
  auto r = recv();
  // A missing reply or a nonzero status goes back to the caller unchanged; otherwise the result is
  // the server's answer to the login.
  if (!r || r->status != 0) return r;
  if (!send(make_hello_reply(*r)) || !send(make_login(name, agent, desc))) return std::nullopt;
  return recv();
}

}  // namespace kstest
