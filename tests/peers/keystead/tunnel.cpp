// The site's side of the data tunnel: the answer to the driver's offer
// (22/0), the tunnel connection's introduction (22/6) matched to the relay
// session that made the offer, the key installation (22/1) with the tunnel
// connection rekeyed here first, and the switch of the relay frames to the
// tunnel once the driver's 20/1 comes through it.
//
// The record keys mirror the driver's split of the key material: format 0
// takes the AES key and the client's and server's first CBC chain blocks
// from the front; format 2 expands the material with the TLS 1.2 PRF (label
// "tunnel key expansion") into client MAC key, server MAC key, client key,
// server key. Format 2 records are written here on libcrypto: AES-CBC with
// an explicit IV and HMAC-then-encrypt, as TLS 1.2 does.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <map>
#include <mutex>

#include "internal.h"
#include "relay_site.h"

namespace keystead {

namespace {

constexpr uint8_t kTunnel = 22;
constexpr uint8_t kKeys = 1, kKeepalive = 2, kConnected = 6;
constexpr uint8_t kReady = 20;
constexpr char kLabel[] = "tunnel key expansion";

Bytes p_sha256(const Bytes& secret, size_t n) {
  Bytes seed(kLabel, kLabel + sizeof kLabel - 1), a = seed, out;
  while (out.size() < n) {
    a = hmac("SHA256", secret, a.data(), a.size());
    Bytes in = a;
    append(in, seed);
    append(out, hmac("SHA256", secret, in.data(), in.size()));
  }
  out.resize(n);
  return out;
}

class TlsRecordEngine : public Engine {
 public:
  TlsRecordEngine(const Bytes& material, uint8_t flags) {
    key_len_ = (flags & 1) ? 32 : 16;
    mac_len_ = (flags & 2) ? 32 : 20;
    md_ = (flags & 2) ? "SHA256" : "SHA1";
    Bytes b = p_sha256(material, 2 * mac_len_ + 2 * key_len_);
    auto at = [&](size_t off, size_t n) { return Bytes(b.begin() + long(off), b.begin() + long(off + n)); };
    client_mac_ = at(0, mac_len_);
    server_mac_ = at(mac_len_, mac_len_);
    if (!opener_.set_key(at(2 * mac_len_, key_len_)) || !sealer_.set_key(at(2 * mac_len_ + key_len_, key_len_)))
      abort();
    // One keyed HMAC for every record sealed, not a new one each time.
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    seal_mac_ = hmac ? EVP_MAC_CTX_new(hmac) : nullptr;
    EVP_MAC_free(hmac);
    std::string digest = md_;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest.data(), 0),
                           OSSL_PARAM_construct_end()};
    if (!seal_mac_ || !EVP_MAC_init(seal_mac_, server_mac_.data(), server_mac_.size(), params)) abort();
    stitched_ = stitched_sealer(at(2 * mac_len_ + key_len_, key_len_));
  }
  ~TlsRecordEngine() override {
    EVP_MAC_CTX_free(seal_mac_);
    EVP_CIPHER_CTX_free(stitched_);
  }
  TlsRecordEngine(const TlsRecordEngine&) = delete;
  TlsRecordEngine& operator=(const TlsRecordEngine&) = delete;
  std::string name() const override { return std::string("tunnel TLS1.2 AES") + (key_len_ == 32 ? "256" : "128") + "/" + md_; }
  bool is_pxp() const override { return false; }

  bool seal(const Bytes& message, Bytes& wire) override {
    wire.clear();
    return seal_append(message, wire);
  }

  // Written in place at the end of wire, the message copied once: the
  // relay benchmark's site seals every byte of a stream here.
  bool seal_append(const Bytes& message, Bytes& wire) override {
    if (stitched_) return seal_stitched(message, wire);
    size_t plain_len = (message.size() + mac_len_) / 16 * 16 + 16;  // with 1 to 16 bytes of padding
    size_t at = wire.size(), body = 16 + plain_len;
    wire.resize(at + 5 + body);
    uint8_t* rec = wire.data() + at;
    uint8_t* plain = rec + 5 + 16;
    // The MAC's input, sequence number and header before the message, is
    // put together where the IV goes.
    uint8_t* head = plain - 13;
    for (int i = 0; i < 8; i++) head[i] = uint8_t(seq_out_ >> (56 - 8 * i));
    seq_out_++;
    head[8] = 23;
    head[9] = 3;
    head[10] = 3;
    head[11] = uint8_t(message.size() >> 8);
    head[12] = uint8_t(message.size());
    memcpy(plain, message.data(), message.size());
    size_t got = 0;
    if (!EVP_MAC_init(seal_mac_, nullptr, 0, nullptr) || !EVP_MAC_update(seal_mac_, head, 13 + message.size()) ||
        !EVP_MAC_final(seal_mac_, plain + message.size(), &got, mac_len_) || got != mac_len_)
      return false;
    uint8_t pad = uint8_t(plain_len - message.size() - mac_len_ - 1);
    memset(plain + message.size() + mac_len_, pad, size_t(pad) + 1);
    rec[0] = 23;
    rec[1] = 3;
    rec[2] = 3;
    rec[3] = uint8_t(body >> 8);
    rec[4] = uint8_t(body);
    uint8_t chain[16];
    if (RAND_bytes(rec + 5, 16) != 1) return false;
    memcpy(chain, rec + 5, 16);
    sealer_.encrypt(plain, plain_len, chain);
    return true;
  }

  bool open(const uint8_t* data, size_t size, std::vector<Bytes>& messages, std::string& error) override {
    in_.insert(in_.end(), data, data + size);
    while (size_t n = record_size(in_.data(), in_.size())) {
      Bytes rec(in_.begin(), in_.begin() + long(n));
      in_.erase(in_.begin(), in_.begin() + long(n));
      if (rec[0] != 23 || n < 5 + 32 || (n - 5) % 16) return fail(error, "tunnel record of " + std::to_string(n) + " bytes");
      uint8_t chain[16];
      memcpy(chain, &rec[5], 16);
      Bytes plain(rec.begin() + 21, rec.end());
      opener_.decrypt(plain.data(), plain.size(), chain);
      size_t pad = size_t(plain.back()) + 1;
      if (pad + mac_len_ > plain.size()) return fail(error, "tunnel record padding");
      Bytes msg(plain.begin(), plain.end() - long(pad + mac_len_));
      Bytes want = mac(client_mac_, seq_in_++, msg);
      if (memcmp(want.data(), &plain[msg.size()], mac_len_) != 0) return fail(error, "tunnel record MAC");
      messages.push_back(std::move(msg));
    }
    return true;
  }

 private:
  // libcrypto's stitched AES-CBC with HMAC in its TLS record mode, as
  // libssl seals TLS 1.2 records, so that the site's records through the
  // tunnel cost it what its records on the relay connection cost; nullptr
  // where this CPU has none.
  EVP_CIPHER_CTX* stitched_sealer(const Bytes& key) const {
    const EVP_CIPHER* c = key_len_ == 32 ? (mac_len_ == 32 ? EVP_aes_256_cbc_hmac_sha256() : EVP_aes_256_cbc_hmac_sha1())
                                         : (mac_len_ == 32 ? EVP_aes_128_cbc_hmac_sha256() : EVP_aes_128_cbc_hmac_sha1());
    EVP_CIPHER_CTX* ctx = c ? EVP_CIPHER_CTX_new() : nullptr;
    uint8_t chain[16];
    if (ctx && RAND_bytes(chain, sizeof chain) == 1 && EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), chain) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_MAC_KEY, int(mac_len_), const_cast<uint8_t*>(server_mac_.data())) > 0)
      return ctx;
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }

  // The record: header, a random block (the cipher chains it into the
  // explicit IV), the message, then MAC and padding added by the cipher.
  bool seal_stitched(const Bytes& message, Bytes& wire) {
    size_t at = wire.size(), len = message.size();
    wire.resize(at + 5 + 16 + len + mac_len_ + 16);
    uint8_t* rec = wire.data() + at;
    if (RAND_bytes(rec + 5, 16) != 1) return false;
    memcpy(rec + 5 + 16, message.data(), len);
    uint8_t aad[13];
    for (int i = 0; i < 8; i++) aad[i] = uint8_t(seq_out_ >> (56 - 8 * i));
    seq_out_++;
    aad[8] = 23, aad[9] = 3, aad[10] = 3;
    aad[11] = uint8_t((16 + len) >> 8), aad[12] = uint8_t(16 + len);
    int pad = EVP_CIPHER_CTX_ctrl(stitched_, EVP_CTRL_AEAD_TLS1_AAD, sizeof aad, aad);
    if (pad <= 0) return false;
    size_t body = 16 + len + size_t(pad);
    rec[0] = 23, rec[1] = 3, rec[2] = 3, rec[3] = uint8_t(body >> 8), rec[4] = uint8_t(body);
    if (EVP_Cipher(stitched_, rec + 5, rec + 5, unsigned(body)) <= 0) return false;
    wire.resize(at + 5 + body);
    return true;
  }

  static bool fail(std::string& error, const std::string& why) {
    error = why;
    return false;
  }
  Bytes mac(const Bytes& key, uint64_t seq, const Bytes& payload) const {
    Bytes in;
    for (int i = 7; i >= 0; i--) in.push_back(uint8_t(seq >> (8 * i)));
    in.insert(in.end(), {23, 3, 3, uint8_t(payload.size() >> 8), uint8_t(payload.size())});
    append(in, payload);
    return hmac(md_, key, in.data(), in.size());
  }

  size_t key_len_, mac_len_;
  const char* md_;
  Bytes client_mac_, server_mac_;
  EVP_MAC_CTX* seal_mac_ = nullptr;
  AesCbc sealer_, opener_;
  uint64_t seq_out_ = 0, seq_in_ = 0;
  EVP_CIPHER_CTX* stitched_ = nullptr;
  Bytes in_;
};

std::unique_ptr<Engine> tunnel_engine(int format, uint8_t flags, const Bytes& material) {
  size_t key = (flags & 1) ? 32 : 16;
  if (format == 2) return std::make_unique<TlsRecordEngine>(material, flags);
  if (material.size() < key + 32) return nullptr;
  // The server seals with its own chain and opens with the client's.
  return std::make_unique<PxpEngine>(Bytes(material.begin(), material.begin() + long(key)),
                                     material.data() + key + 16, material.data() + key);
}

// Offers waiting for their tunnel connection, by the 8 bytes that connection
// introduces itself with.
std::mutex g_offers_mu;
std::map<Bytes, SiteRelay*> g_offers;

}  // namespace

void SiteRelay::forget_offer() {
  std::lock_guard<std::mutex> g(g_offers_mu);
  for (auto it = g_offers.begin(); it != g_offers.end();)
    it = it->second == this ? g_offers.erase(it) : std::next(it);
}

bool SiteRelay::tunnel_offer(const Message& m) {
  if (cfg_.tunnel_format < 0) {
    send(kTunnel, 1, m.channel);
    return true;
  }
  const Bytes& p = m.payload;
  if (p.size() < 16) {
    s_.problem("tunnel offer of " + std::to_string(p.size()) + " bytes");
    return true;
  }
  tunnel_flags_ = p[13];
  tunnel_key_.assign(p.begin() + 16, p.end());
  if (size_t(le16(&p[10])) != tunnel_key_.size() + 4) s_.problem("tunnel offer length field " + hex(p, 16));
  Bytes id = random_bytes(8);
  {
    std::lock_guard<std::mutex> g(g_offers_mu);
    g_offers[id] = this;
  }
  Bytes r;
  put_le32(r, 1);
  put_le32(r, uint32_t(cfg_.tunnel_format) << 1);
  append(r, id);
  r.insert(r.end(), {2, 'o', 'k'});
  Message a;
  a.opcode = kTunnel;
  a.payload = r;
  s_.note("tunnel offer: " + hex(p, 16) + " key " + std::to_string(tunnel_key_.size()));
  return s_.seal_and_send(a);
}

// On the tunnel connection: its introduction, then (once matched) every
// message belongs to the relay session that made the offer.
bool SiteRelay::tunnel_side(const Message& m) {
  SiteRelay* owner = tunnel_of_;
  if (!owner) {
    if (m.opcode != kTunnel || m.flags != kConnected) return false;
    if (m.payload.size() < 16) return true;
    Bytes id(m.payload.begin(), m.payload.begin() + 8);
    {
      std::lock_guard<std::mutex> g(g_offers_mu);
      auto it = g_offers.find(id);
      if (it == g_offers.end()) {
        s_.problem("tunnel connection for no offer: " + hex(m.payload, 24));
        return true;
      }
      owner = it->second;
      g_offers.erase(it);
    }
    tunnel_of_ = owner;
    s_.note("tunnel connection joins its relay session");
    auto engine = tunnel_engine(owner->cfg_.tunnel_format, owner->tunnel_flags_, owner->tunnel_key_);
    {
      std::lock_guard<std::mutex> g(s_.io_mu_);
      s_.engine_ = std::move(engine);
    }
    owner->tunnel_ = &s_;
    // The keys: the client rekeys its end and says so through the tunnel.
    Message keys;
    keys.opcode = kTunnel;
    keys.flags = kKeys;
    owner->s_.seal_and_send(keys);
    return true;
  }
  uint8_t type = m.opcode == 21 ? m.flags : m.opcode;
  if (m.opcode == 21 && type == kReady && m.status == 1) {
    s_.note("tunnel ready");
    owner->send(kReady, 2, 0);
    owner->on_tunnel_ = true;
    return true;
  }
  if (m.opcode == kTunnel && m.flags == kKeepalive) {
    // Keep-alives belong on the driver's relay connection, which the tunnel
    // leaves without any other traffic.
    s_.problem("keep-alive on the tunnel connection");
    return true;
  }
  owner->on_frame(m);
  return true;
}


}  // namespace keystead
