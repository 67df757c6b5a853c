// The link's TLS 1.0 mode, server side, written on libcrypto primitives: RFC
// 2246 framing, MAC and PRF, but AES-CBC that reverses the bytes of each 32-bit
// word around every block operation, both directions keyed with the server
// write key (client to server chained from the server IV, server to client
// from the client IV), and a pre-master secret that begins 03 01. Afterwards
// the same key protects PXP records, each direction's chain continuing from
// its Finished record.
//
// The same code sends the malformed handshakes a client must refuse.
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "internal.h"

namespace keystead {
namespace {

// Length of the HMAC-SHA1 value that ends every protected record, before its padding.
constexpr size_t kMacSize = 20;

// Reverses the byte order inside each 32-bit word in place, so 00 01 02 03 becomes 03 02 01 00; a
// second call restores the block, which is why seal and unseal wrap each AES call in a pair.
void swap_words(uint8_t b[16]) {
  for (int i = 0; i < 16; i += 4) {
    std::swap(b[i], b[i + 3]);
    std::swap(b[i + 1], b[i + 2]);
  }
}

// Type byte, 24-bit big-endian body length, then the body: a 12-byte Finished body gives 14 00 00
// 0c followed by the 12 bytes.
Bytes handshake_message(uint8_t type, const Bytes& body) {
  Bytes m{type};
  put_be24(m, uint32_t(body.size()));
  append(m, body);
  return m;
}

// One handshake per instance: run reads the ClientHello, sends the flight (faulty when asked),
// derives keys from the client's key exchange, checks its Finished, then hands both chains to a
// PXP engine.
class Tls10Server {
 public:
  Tls10Server(Transport& t, const Credentials& creds) : t_(t), creds_(creds) {}

  HandshakeResult run(uint16_t suite, HandshakeFault fault, bool pack, bool tls12_version);

 private:
  bool next_record(Bytes& rec, std::string& error);
  bool send_record(uint8_t type, const Bytes& body);
  Bytes seal(uint8_t type, const Bytes& payload);
  bool unseal(const Bytes& rec, Bytes& payload, std::string& error);
  Bytes hashes() const { return concat(digest("MD5", transcript_), digest("SHA1", transcript_)); }
  static Bytes concat(Bytes a, const Bytes& b) {
    append(a, b);
    return a;
  }
  Bytes mac(const Bytes& key, uint64_t seq, uint8_t type, const uint8_t version[2],
            const uint8_t* p, size_t n) const;

  Transport& t_;
  const Credentials& creds_;
  // Bytes read from the transport but not yet taken as a record; whatever remains after the
  // handshake becomes the result's leftover.
  Bytes in_;
  // Every handshake message without its record header, starting with the ClientHello; both
  // Finished values hash it.
  Bytes transcript_;
  // Version put in record headers and in the MAC of sealed records; run sets the minor byte to 3
  // for the TLS 1.2 variant.
  uint8_t version_[2] = {3, 1};
  Bytes cmac_, smac_, skey_;
  AesCbc aes_;
  uint8_t enc_chain_[16] = {};
  uint8_t dec_chain_[16] = {};
  // MAC sequence numbers, each starting at zero after the key change and advanced once per record.
  uint64_t rseq_ = 0, wseq_ = 0;
};

// Reads (up to 60 s each) until record_size reports a complete record at the front, then moves out
// exactly that record, so bytes of later records stay in in_. An alert record ends the handshake
// with its two body bytes in the error.
bool Tls10Server::next_record(Bytes& rec, std::string& error) {
  uint8_t tmp[4096];
  while (!record_size(in_.data(), in_.size())) {
    int n = t_.read(tmp, sizeof tmp, Millis(60000));
    if (n <= 0) {
      error = n == 0 ? "client closed during the handshake" : "handshake read failed";
      return false;
    }
    in_.insert(in_.end(), tmp, tmp + n);
  }
  size_t rs = record_size(in_.data(), in_.size());
  rec.assign(in_.begin(), in_.begin() + rs);
  in_.erase(in_.begin(), in_.begin() + rs);
  if (rec[0] == 21 && rec.size() >= 7) {
    error = "client alert (" + std::to_string(rec[5]) + ", " + std::to_string(rec[6]) + ")";
    return false;
  }
  return true;
}

bool Tls10Server::send_record(uint8_t type, const Bytes& body) {
  Bytes r{type, version_[0], version_[1]};
  put_be16(r, uint16_t(body.size()));
  append(r, body);
  return t_.write(r.data(), r.size());
}

// HMAC-SHA1 over the 64-bit big-endian sequence number, type, two version bytes, 16-bit length and
// the plaintext.
Bytes Tls10Server::mac(const Bytes& key, uint64_t seq, uint8_t type, const uint8_t version[2],
                       const uint8_t* p, size_t n) const {
  Bytes d;
  for (int i = 7; i >= 0; --i) d.push_back(uint8_t(seq >> (8 * i)));
  d.push_back(type);
  d.push_back(version[0]);
  d.push_back(version[1]);
  put_be16(d, uint16_t(n));
  d.insert(d.end(), p, p + n);
  return hmac("SHA1", key, d.data(), d.size());
}

// MAC first, then padding to a 16-byte multiple, then CBC: each block is XORed with the chain,
// word-swapped, encrypted and swapped back.
Bytes Tls10Server::seal(uint8_t type, const Bytes& payload) {
  Bytes body = payload;
  append(body, mac(smac_, wseq_++, type, version_, payload.data(), payload.size()));
  // A 16-byte payload gives 36 bytes with the MAC, so pad = 15 - 4 = 11 and twelve bytes of 11
  // bring it to 48; a body at 15 mod 16 gets a single zero byte.
  uint8_t pad = uint8_t(15 - body.size() % 16);
  body.insert(body.end(), pad + 1u, pad);
  for (size_t i = 0; i < body.size(); i += 16) {
    uint8_t* b = &body[i];
    for (int j = 0; j < 16; ++j) b[j] ^= enc_chain_[j];
    swap_words(b);
    aes_.encrypt_block(b, b);
    swap_words(b);
    // The ciphertext block chains into the next block and into the next record.
    memcpy(enc_chain_, b, 16);
  }
  return body;
}

// Reverses seal for client records; the MAC is computed with the version bytes of the received
// header, not version_.
bool Tls10Server::unseal(const Bytes& rec, Bytes& payload, std::string& error) {
  Bytes body(rec.begin() + 5, rec.end());
  if (body.empty() || body.size() % 16) {
    error = "protected record of " + std::to_string(body.size()) + " bytes";
    return false;
  }
  for (size_t i = 0; i < body.size(); i += 16) {
    uint8_t c[16], b[16];
    memcpy(c, &body[i], 16);
    memcpy(b, c, 16);
    swap_words(b);
    aes_.decrypt_block(b, b);
    swap_words(b);
    for (int j = 0; j < 16; ++j) body[i + j] = b[j] ^ dec_chain_[j];
    // The chain takes the saved ciphertext, since the block in body already holds plaintext.
    memcpy(dec_chain_, c, 16);
  }
  size_t pad = body.back();
  // The pad byte with its pad copies and a 20-byte MAC must fit inside the body.
  if (pad + 1 + kMacSize > body.size()) {
    error = "padding larger than the record";
    return false;
  }
  for (size_t i = body.size() - pad - 1; i < body.size(); ++i)
    if (body[i] != pad) {
      error = "padding bytes differ from the pad length";
      return false;
    }
  // A 48-byte body ending in 11 leaves 48 - 12 - 20 = 16 bytes of payload.
  size_t n = body.size() - pad - 1 - kMacSize;
  // rseq_ advances only once the padding passes, so a record rejected earlier leaves the sequence
  // where it was.
  Bytes want = mac(cmac_, rseq_++, rec[0], &rec[1], body.data(), n);
  if (memcmp(want.data(), body.data() + n, kMacSize)) {
    error = "record MAC mismatch";
    return false;
  }
  payload.assign(body.begin(), body.begin() + n);
  return true;
}

HandshakeResult Tls10Server::run(uint16_t suite, HandshakeFault fault, bool pack,
                                 bool tls12_version) {
  HandshakeResult res;
  Bytes rec;
  if (!next_record(rec, res.error)) return res;
  // The ClientHello must be in the first record; that record's body, without the 5-byte header,
  // opens the transcript.
  if (rec[0] != 22 || !parse_client_hello(rec.data() + 5, rec.size() - 5, res.client_hello)) {
    res.error = "first record is not a ClientHello: " + hex(rec, 24);
    return res;
  }
  t_.client_hello(res.client_hello);
  transcript_.assign(rec.begin() + 5, rec.end());
  // Changes the version of every later record header and MAC, and of the ServerHello below.
  if (tls12_version) version_[1] = 3;

  if (fault == HandshakeFault::fatal_alert) {
    send_record(21, {2, 40});
    res.error = "sent alert (2, 40)";
    return res;
  }
  const auto& offered = res.client_hello.suites;
  // The offered-suite check applies only without a fault, so faulty handshakes go out whatever the
  // client offered.
  if (fault == HandshakeFault::none &&
      std::find(offered.begin(), offered.end(), suite) == offered.end()) {
    send_record(21, {2, 40});
    res.error = "client did not offer suite " + std::to_string(suite);
    return res;
  }

  Bytes sr;
  // Server random: 4 bytes of current time, big-endian, then 28 random bytes; it enters both PRF
  // seeds below.
  uint32_t now = uint32_t(time(nullptr));
  for (int i = 3; i >= 0; --i) sr.push_back(uint8_t(now >> (8 * i)));
  append(sr, random_bytes(28));

  Bytes hello;
  // version_0302 alters only the ServerHello's version field, not the record headers.
  put_be16(hello, fault == HandshakeFault::version_0302 ? 0x0302 : tls12_version ? 0x0303 : 0x0301);
  append(hello, sr);
  if (fault == HandshakeFault::session_id_16) {
    hello.push_back(16);
    append(hello, random_bytes(16));
  } else {
    hello.push_back(0);
  }
  // The chosen suite and compression method 0; no extensions follow.
  put_be16(hello, suite);
  hello.push_back(0);

  Bytes certs;
  Bytes der = creds_.cert_der;
  if (fault == HandshakeFault::fail_certificate) der = {'F', 'A', 'I', 'L', 0, 0, 0, 0};
  // One entry: list length der+3, then the certificate's own length, so an 800-byte certificate
  // gives 803 and 800.
  put_be24(certs, uint32_t(der.size() + 3));
  put_be24(certs, uint32_t(der.size()));
  append(certs, der);

  // ServerHello (2), Certificate (11), an optional CertificateRequest (13) with a fixed body,
  // ServerHelloDone (14).
  std::vector<Bytes> flight = {handshake_message(2, hello), handshake_message(11, certs)};
  if (fault == HandshakeFault::certificate_request)
    flight.push_back(handshake_message(13, {1, 1, 0, 2, 4, 1, 0, 0}));
  flight.push_back(handshake_message(14, {}));
  Bytes packed;
  for (const Bytes& m : flight) {
    append(transcript_, m);
    // With pack all messages share one record, otherwise each has its own; the transcript is the
    // same either way.
    if (pack)
      append(packed, m);
    else if (!send_record(22, m)) {
      res.error = "send failed";
      return res;
    }
  }
  if (pack && !send_record(22, packed)) {
    res.error = "send failed";
    return res;
  }
  // Every fault stops after its flight, and the result carries no engine.
  if (fault != HandshakeFault::none) {
    res.error = "sent the faulty handshake";
    return res;
  }

  // ClientKeyExchange
  if (!next_record(rec, res.error)) return res;
  // Checks type 16 and both lengths: a 128-byte RSA ciphertext makes a 139-byte record, handshake
  // length 130 (130 + 9) and inner length 128 (128 + 11).
  if (rec[0] != 22 || rec.size() < 5 + 6 || rec[5] != 16 || be24(&rec[6]) + 9 != rec.size() ||
      size_t(be16(&rec[9])) + 11 != rec.size()) {
    res.error = "expected a ClientKeyExchange: " + hex(rec, 24);
    return res;
  }
  transcript_.insert(transcript_.end(), rec.begin() + 5, rec.end());
  Bytes pms(512);
  size_t pms_len = pms.size();
  // PKCS#1 v1.5 decryption into a 512-byte buffer; pms_len comes back as the plaintext length,
  // which must be 48.
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(creds_.key, nullptr);
  bool ok = pctx && EVP_PKEY_decrypt_init(pctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_decrypt(pctx, pms.data(), &pms_len, &rec[11], rec.size() - 11) == 1;
  EVP_PKEY_CTX_free(pctx);
  if (!ok || pms_len != 48) {
    res.error = "pre-master secret does not decrypt to 48 bytes";
    t_.note(res.error);
    return res;
  }
  pms.resize(48);
  // A different version prefix is only noted; the handshake continues with the secret as
  // decrypted.
  if (pms[0] != 3 || pms[1] != 1)
    t_.note("pre-master secret begins " + hex(pms.data(), 2) + ", expected 03 01");

  // Suite 0x0035 takes 32-byte AES keys, every other suite 16.
  size_t key_len = suite == 0x0035 ? 32 : 16;
  Bytes master = prf10(pms, "master secret", concat(res.client_hello.random, sr), 48);
  // Two 20-byte MAC keys, two keys and two 16-byte IVs: 104 bytes for 16-byte keys. This seed puts
  // the server random first, the master secret's seed the client random first.
  Bytes kb = prf10(master, "key expansion", concat(sr, res.client_hello.random),
                   2 * kMacSize + 2 * key_len + 32);
  // Hands out consecutive slices of the key block, so the order of the calls below decides which
  // slice is which.
  auto take = [&kb, pos = size_t(0)](size_t n) mutable {
    Bytes b(kb.begin() + pos, kb.begin() + pos + n);
    pos += n;
    return b;
  };
  cmac_ = take(kMacSize);
  smac_ = take(kMacSize);
  take(key_len);  // the client write key is not used in this mode
  skey_ = take(key_len);
  Bytes civ = take(16), siv = take(16);
  aes_.set_key(skey_);
  memcpy(enc_chain_, civ.data(), 16);
  memcpy(dec_chain_, siv.data(), 16);

  if (!next_record(rec, res.error)) return res;
  // ChangeCipherSpec must be a 6-byte record whose single body byte is 1.
  if (rec[0] != 20 || rec.size() != 6 || rec[5] != 1) {
    res.error = "expected ChangeCipherSpec: " + hex(rec, 24);
    return res;
  }
  if (!next_record(rec, res.error)) return res;
  Bytes fin;
  // unseal sets error itself, so it stays empty only when the record type was wrong.
  if (rec[0] != 22 || !unseal(rec, fin, res.error)) {
    if (res.error.empty()) res.error = "expected a protected Finished";
    t_.note(res.error);
    return res;
  }
  // The client Finished is checked before it joins the transcript; the server Finished then covers
  // it too.
  Bytes want = handshake_message(20, prf10(master, "client finished", hashes(), 12));
  if (fin != want) {
    res.error = "client Finished does not verify";
    t_.note(res.error);
    return res;
  }
  append(transcript_, fin);
  Bytes mine = handshake_message(20, prf10(master, "server finished", hashes(), 12));
  // ChangeCipherSpec goes out unprotected; Finished is sealed with wseq_ 0 and the chain from the
  // client IV.
  if (!send_record(20, {1}) || !send_record(22, seal(22, mine))) {
    res.error = "send failed";
    return res;
  }
  // The engine continues from both chains as they stand after the Finished records; bytes already
  // read past the client Finished go to leftover.
  res.engine = std::make_unique<PxpEngine>(skey_, enc_chain_, dec_chain_);
  res.leftover = in_;
  return res;
}

}  // namespace

// Runs one handshake on a new server object; all arguments pass straight to run.
HandshakeResult tls10_handshake(Transport& t, const Credentials& creds, uint16_t suite,
                                HandshakeFault fault, bool pack, bool tls12_version) {
  Tls10Server s(t, creds);
  return s.run(suite, fault, pack, tls12_version);
}

}  // namespace keystead
