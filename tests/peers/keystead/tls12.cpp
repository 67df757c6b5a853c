// TLS 1.2 through libssl, over memory BIOs so that the simulator owns every
// byte on the wire (to split, corrupt or pack records at will).
#include <openssl/err.h>

#include "internal.h"

namespace keystead {

// Empties OpenSSL's error queue into one line, entries joined with "; ", or "no detail" when it
// held none.
static std::string ssl_error_text() {
  std::string s;
  char buf[256];
  while (unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!s.empty()) s += "; ";
    s += buf;
  }
  return s.empty() ? "no detail" : s;
}

// Takes every byte pending in a memory BIO; a short read yields an empty result, which seal counts
// as failure.
static Bytes drain(BIO* b) {
  Bytes out(size_t(BIO_ctrl_pending(b)));
  if (!out.empty() && BIO_read(b, out.data(), int(out.size())) != int(out.size())) out.clear();
  return out;
}

namespace {

// Records through an established libssl session; after SSL_set_bio the SSL owns both memory BIOs,
// so SSL_free in the destructor releases them too.
class Tls12Engine : public Engine {
 public:
  Tls12Engine(SSL* ssl, BIO* rbio, BIO* wbio) : ssl_(ssl), rbio_(rbio), wbio_(wbio) {}
  ~Tls12Engine() override { SSL_free(ssl_); }
  std::string name() const override { return SSL_get_cipher_name(ssl_); }
  bool is_pxp() const override { return false; }

  bool seal(const Bytes& message, Bytes& wire) override {
    if (SSL_write(ssl_, message.data(), int(message.size())) != int(message.size())) return false;
    wire = drain(wbio_);
    return !wire.empty();
  }

  // Appends the new records after what wire already holds, so several messages can leave in one
  // write.
  bool seal_append(const Bytes& message, Bytes& wire) override {
    if (SSL_write(ssl_, message.data(), int(message.size())) != int(message.size())) return false;
    size_t at = wire.size(), n = size_t(BIO_ctrl_pending(wbio_));
    wire.resize(at + n);
    return n && BIO_read(wbio_, wire.data() + at, int(n)) == int(n);
  }

  bool open(const uint8_t* data, size_t size, std::vector<Bytes>& messages,
            std::string& error) override {
    if (size && BIO_write(rbio_, data, int(size)) != int(size)) {
      error = "memory BIO";
      return false;
    }
    // SSL_read hands out one record's plaintext at a time, so each piece is
    // what the client put in one record.
    Bytes buf(16384 + 2048);
    // Reads until libssl wants more input; a record's plaintext of at most 16384 bytes fits the
    // buffer. Any other stop, close_notify included, fails the whole call.
    for (;;) {
      int r = SSL_read(ssl_, buf.data(), int(buf.size()));
      if (r > 0) {
        messages.emplace_back(buf.begin(), buf.begin() + r);
        continue;
      }
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ) return true;
      error = e == SSL_ERROR_ZERO_RETURN ? "client sent close_notify" : "TLS: " + ssl_error_text();
      return false;
    }
  }

 private:
  SSL* ssl_;
  BIO* rbio_;
  BIO* wbio_;
};

}  // namespace

// Reads until the first record is complete and notes the ClientHello in it.
static bool read_first_record(Transport& t, Bytes& buf, ClientHelloInfo& hello, std::string& error) {
  uint8_t tmp[4096];
  while (!record_size(buf.data(), buf.size())) {
    int n = t.read(tmp, sizeof tmp, Millis(60000));
    if (n <= 0) {
      error = n == 0 ? "closed before the ClientHello" : "no ClientHello";
      return false;
    }
    buf.insert(buf.end(), tmp, tmp + n);
  }
  // A first record that isn't a lone ClientHello is only noted; its bytes still go to libssl,
  // which decides.
  size_t rs = record_size(buf.data(), buf.size());
  if (buf[0] != 22 || !parse_client_hello(buf.data() + 5, rs - 5, hello))
    t.note("first record is not a ClientHello on its own: " + hex(buf, 24));
  else
    t.client_hello(hello);
  return true;
}

// The first record is read before SSL_new so the ClientHello can be reported; the engine owns ssl
// at once, so every early return frees it.
HandshakeResult tls12_handshake(Transport& t, SSL_CTX* ctx, const std::string& ciphers) {
  HandshakeResult res;
  Bytes buf;
  if (!read_first_record(t, buf, res.client_hello, res.error)) return res;
  SSL* ssl = SSL_new(ctx);
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, rbio, wbio);
  SSL_set_accept_state(ssl);
  auto engine = std::make_unique<Tls12Engine>(ssl, rbio, wbio);
  // Appending @SECLEVEL=0 lets OpenSSL accept suites and keys its default security level would
  // refuse.
  if (SSL_set_cipher_list(ssl, (ciphers + ":@SECLEVEL=0").c_str()) != 1) {
    res.error = "cipher list " + ciphers + ": " + ssl_error_text();
    return res;
  }
  // Everything read so far goes in, including any bytes past the first record.
  BIO_write(rbio, buf.data(), int(buf.size()));
  uint8_t tmp[4096];
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl);
    Bytes out = drain(wbio);
    // Walks the output by 5-byte header plus 16-bit length and notes records over kMaxClientBody;
    // they are sent anyway.
    for (size_t pos = 0; pos + 5 <= out.size(); pos += 5 + be16(&out[pos + 3]))
      if (be16(&out[pos + 3]) > kMaxClientBody)
        t.note("handshake record of " + std::to_string(be16(&out[pos + 3])) +
               " bytes exceeds the client's limit");
    if (!out.empty() && !t.write(out.data(), out.size())) {
      res.error = "send failed during the handshake";
      return res;
    }
    // Success is checked only after writing, so the server's last flight still reaches the client.
    if (r == 1) break;
    if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) {
      res.error = "TLS 1.2 handshake: " + ssl_error_text();
      return res;
    }
    // On WANT_READ, feeds libssl the next read from the client, waiting up to 60 s.
    int n = t.read(tmp, sizeof tmp, Millis(60000));
    if (n <= 0) {
      res.error = n == 0 ? "client closed during the handshake" : "handshake read failed";
      return res;
    }
    BIO_write(rbio, tmp, n);
  }
  res.engine = std::move(engine);
  return res;
}

}  // namespace keystead
