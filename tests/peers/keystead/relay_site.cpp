// The site's relay side: activation answers, the relay driver's session, the
// relay list, and relay frames both ways to real programs on 127.0.0.1.
//
// Frames: [type, op, ext, 0, channel LE16, length LE16] and the payload; an
// address record is [8, 1, port (network order), IPv4 (network order)].
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "internal.h"
#include "relay_site.h"

namespace keystead {

namespace {

constexpr size_t kFrameData = 4000;  // stays inside the client's record limit
constexpr size_t kReadFrames = 16;
constexpr size_t kUdpCut = 3995;
constexpr uint8_t kActivate = 7;

bool read_addr(const Bytes& p, size_t* pos, uint32_t* addr, uint16_t* port) {
  if (*pos + 2 > p.size() || p[*pos] < 8 || p[*pos + 1] != 1 || *pos + p[*pos] > p.size()) return false;
  memcpy(port, &p[*pos + 2], 2);
  memcpy(addr, &p[*pos + 4], 4);
  *pos += p[*pos];
  return true;
}

void put_text(Bytes& b, const std::string& s) {
  b.push_back(uint8_t(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}

std::string hex_id(uint32_t id) {
  char buf[16];
  snprintf(buf, sizeof buf, "%x", id);
  return buf;
}

uint16_t ip_sum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t(p[i] << 8 | p[i + 1]);
  if (n & 1) s += uint32_t(p[n - 1] << 8);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return uint16_t(~s);
}

int connect_local(uint16_t port, int type) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

bool send_all(int fd, const uint8_t* p, size_t n) {
  while (n) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// The kind byte of what a CODESYS device wrote (one frame a write): 1 an
// acknowledgement, 2 or 3 a framed message by its length, 0 other bytes.
uint8_t codesys_kind(const Bytes& d) {
  if (d.size() >= 2 && d[0] == 0x55 && d[1] == 0x55) return 1;
  if (d.size() >= 4 && d[0] == 0xAA && d[1] == 0xAA) return le16(&d[2]) > 127 ? 3 : 2;
  return 0;
}

}  // namespace

struct SiteRelay::Channel {
  int fd = -1;
  std::atomic<bool> paused{true};
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};  // the device ended the connection
  std::thread reader;
  bool udp = false;
  bool codesys = false;
  bool heard = false;  // the client sent bytes on it (session thread only)
  Bytes pieces;     // UDP pieces from the client, joined last part first
  Bytes peer;       // UDP: the client's address record of the local peer
};

SiteRelay::SiteRelay(Session& s, const RelaySite& cfg) : s_(s), cfg_(cfg) {}

SiteRelay::~SiteRelay() {
  forget_offer();
  stop_all();
}

void SiteRelay::stop_all() {
  stop_ = true;
  live_ = false;
  if (liveness_.joinable()) liveness_.join();
  std::map<uint16_t, std::unique_ptr<Channel>> all;
  {
    std::lock_guard<std::mutex> g(mu_);
    all.swap(channels_);
  }
  for (auto& [id, ch] : all) close_channel(*ch);
}

bool SiteRelay::live() const { return live_; }

bool SiteRelay::send(uint8_t type, uint8_t op, uint16_t channel, const Bytes& payload) {
  Message m;
  m.opcode = type;
  m.status = op;
  m.channel = channel;
  m.payload = payload;
  Session* tunnel = tunnel_;
  if (on_tunnel_ && tunnel) return tunnel->seal_and_send(m);
  return s_.seal_and_send(m);
}

bool SiteRelay::on_message(const Message& m) {
  if (tunnel_side(m)) return true;
  if (live_) {
    on_frame(m);
    return true;
  }
  if (m.opcode != 22) return false;
  if (m.flags == kActivate) on_activation(m);
  else if (m.flags == 1 || m.flags == 2) on_session_request(m);
  else return false;
  return true;
}

void SiteRelay::on_activation(const Message& m) {
  bool known = m.payload.size() >= 12 && le32(&m.payload[4]) == cfg_.device_id;
  if (!known && !cfg_.unknown_device_status)
    s_.problem("activation request for another device: " + hex(m.payload, 16));
  Message r;
  r.opcode = 22;
  r.flags = kActivate;
  r.status = known ? cfg_.activation_status : cfg_.unknown_device_status;
  if (!known && r.status) s_.note("activation of an unknown device refused");
  Bytes& p = r.payload;
  p = {0, 0, 0, 0};
  if (r.status) {
    put_text(p, "refused");
    put_text(p, "by the site");
  } else {
    put_text(p, "path");
    put_text(p, cfg_.device_name);
    put_le16(p, 1);
    put_text(p, hex_id(cfg_.foreign_id ? cfg_.device_id + 1 : cfg_.device_id));
    put_text(p, cfg_.short_text);
    if (!cfg_.token.empty()) put_text(p, cfg_.token);
  }
  s_.seal_and_send(r);
}

void SiteRelay::on_session_request(const Message& m) {
  const Bytes& p = m.payload;
  // Identity, device string, then the hex id (bit 7 of its length: a token follows).
  size_t pos = 4;
  if (pos < p.size()) pos += 1 + p[pos];
  std::string id;
  if (pos < p.size()) {
    size_t n = p[pos] & 0x7f;
    if (pos + 1 + n <= p.size()) id.assign(p.begin() + long(pos) + 1, p.begin() + long(pos + 1 + n));
  }
  if (id != hex_id(cfg_.device_id)) s_.problem("relay session for device '" + id + "'");
  // Then the token (when flagged), the short text, the second text, and the
  // client label: the client's serial and its display name in brackets.
  if (pos < p.size()) {
    bool token = p[pos] & 0x80;
    pos += 1 + (p[pos] & 0x7f);
    for (int skip = token ? 3 : 2; skip > 0 && pos < p.size(); skip--) pos += 1 + p[pos];
  }
  std::string label;
  if (pos < p.size() && pos + 1 + p[pos] <= p.size())
    label.assign(p.begin() + long(pos) + 1, p.begin() + long(pos + 1 + p[pos]));
  size_t open = label.find(" [");
  bool control = std::any_of(label.begin(), label.end(), [](char c) { return uint8_t(c) < 0x20; });
  if (open == std::string::npos || open == 0 || label.back() != ']' || control)
    s_.problem("relay session without a client label: '" + label + "'");
  else
    s_.note("relay session for client " + label);
  check_own_agent();
  static const uint8_t tail[8] = {7, 6, 0x0f, 0, 0, 0, 3, 0};
  if (p.size() < 8 || memcmp(&p[p.size() - 8], tail, 8) != 0)
    s_.problem("relay session request ends " + hex(p.size() >= 8 ? Bytes(p.end() - 8, p.end()) : p));
  Message r;
  r.opcode = 22;
  r.status = cfg_.session_status;
  // A refusal carries its reason: four bytes, then two length-prefixed texts.
  if (cfg_.session_status) {
    r.payload = {0, 0, 0, 0};
    put_text(r.payload, "session refused");
    put_text(r.payload, "by the site");
  }
  if (!s_.seal_and_send(r) || cfg_.session_status) return;
  live_ = true;
  s_.note("relay session open");
  if (cfg_.list_refusal_type)
    send(cfg_.list_refusal_type, cfg_.list_refusal_op, 0);
  else
    send_list();
  if (cfg_.liveness_seconds > 0) liveness_ = std::thread([this] { keep_alive(); });
}

// The relay connection belongs to the driver's own agent, not the device's:
// it logs in as "Fernlock" and tells nothing about the device.
void SiteRelay::check_own_agent() {
  LoginInfo login = s_.login();
  if (login.description != "Fernlock")
    s_.problem("relay connection logged in as '" + login.description + "', not the driver's agent");
  std::optional<Heartbeat> beat;
  {
    std::lock_guard<std::mutex> g(s_.mu_);
    beat = s_.last_heartbeat_;
  }
  if (!beat) return;
  if (!beat->info.empty()) s_.problem("relay connection heartbeat with device information: " + beat->info);
  for (const auto& [tag, text] : beat->items)
    if (tag == 5 && text != "Fernlock") s_.problem("relay connection heartbeat describes '" + text + "'");
}

// A keep-alive on the driver's relay connection (never on its tunnel): the
// server answers it on the same connection.
void SiteRelay::keepalive(const Message& m) {
  keepalives_++;
  if (keepalive_silent_ || s_.silent_) return;
  Message a;
  a.opcode = 22;
  a.flags = m.flags;
  s_.seal_and_send(a);
}

void SiteRelay::send_list() {
  Bytes v = {8, 0, 'V', cfg_.version, 0, 0, 0, 0};
  Bytes batch = v;
  for (const Bytes& rec : cfg_.records) {
    if (batch.size() + rec.size() > kFrameData) {
      send(8, 0, 1, batch);
      batch.clear();
    }
    append(batch, rec);
  }
  if (!batch.empty()) send(8, 0, 1, batch);
  send(8, 0, 1);
}

// The server's own performance counter (nanoseconds), little-endian.
static Bytes counter_stamp() {
  uint64_t ns = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch()).count()) + 0x5eed000000000ull;
  Bytes b(8);
  for (int i = 0; i < 8; i++) b[size_t(i)] = uint8_t(ns >> (8 * i));
  return b;
}

// Probes (type 11) as the server answers them: op 2 asks for a chain, which
// starts with this side's counter (op 1); a chain of at most 40 bytes gets
// this side's counter appended and goes back (op 1); a longer one is
// complete here, and the server then asks the client for one (op 2). Op 3,
// the bandwidth pump, comes back as it is.
void SiteRelay::probe(const Message& m) {
  if (cfg_.probe_delay_ms && m.status != 3) std::this_thread::sleep_for(Millis(cfg_.probe_delay_ms));
  switch (m.status) {
    case 2: send(11, 1, m.channel, counter_stamp()); return;
    case 1:
      if (m.payload.size() > 40) {
        // Measured here; now the client may measure (one chain at a time).
        s_.note("latency chain complete (" + std::to_string(m.payload.size()) + " bytes)");
        send(11, 2, m.channel, counter_stamp());
        return;
      }
      {
        Bytes chain = m.payload;
        append(chain, counter_stamp());
        send(11, 1, m.channel, chain);
      }
      return;
    case 3: send(11, 3, m.channel, m.payload); return;
    default: return;
  }
}

// The server asks for a latency chain with every liveness probe.
void SiteRelay::keep_alive() {
  auto next = std::chrono::steady_clock::now() + std::chrono::seconds(cfg_.liveness_seconds);
  while (!stop_) {
    std::this_thread::sleep_for(Millis(100));
    if (std::chrono::steady_clock::now() < next) continue;
    next += std::chrono::seconds(cfg_.liveness_seconds);
    if (!s_.silent_) send(11, 2, 0, counter_stamp());
  }
}

const RelaySite::Endpoint* SiteRelay::endpoint(uint32_t addr, uint16_t port, bool udp) const {
  for (const auto& e : cfg_.endpoints)
    if (e.udp == udp && e.given_addr == addr && (e.port == 0 || e.port == ntohs(port))) return &e;
  return nullptr;
}

void SiteRelay::on_frame(const Message& m) {
  reap();
  if (s_.silent_) return;
  uint8_t type = m.opcode == 21 ? m.flags : m.opcode;
  switch (type) {
    case 0: return to_device(m);
    case 1: return control(m);
    case 2: return open_tcp(m);
    case 3: return close_by_client(m.channel);
    case 4: return udp_out(m);
    case 6: return open_udp(m);
    case 11: return probe(m);
    case 16: return ping(m);
    case 22:
      if (m.opcode == 22 && m.flags == 2) return keepalive(m);
      if (m.status == 0 && m.flags == 0) tunnel_offer(m);
      return;
    default: return;
  }
}

SiteRelay::Channel* SiteRelay::channel(uint16_t id) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : it->second.get();
}

void SiteRelay::to_device(const Message& m) {
  Channel* ch = channel(m.channel);
  if (!ch) {
    std::lock_guard<std::mutex> g(mu_);
    append(server_data_[m.channel], m.payload);
    return;
  }
  // A CODESYS client's frames come with their kind byte, which the device never sees.
  size_t skip = ch->codesys && !m.payload.empty() ? 1 : 0;
  ch->heard = true;
  if (!ch->udp && !send_all(ch->fd, m.payload.data() + skip, m.payload.size() - skip)) {
    send(3, 0, m.channel);
    close_by_client(m.channel);
  }
}

void SiteRelay::control(const Message& m) {
  Channel* ch = channel(m.channel);
  if (ch && (m.status == 0 || m.status == 1)) ch->paused = m.status == 0 && !cfg_.ignore_pause;
}

void SiteRelay::open_tcp(const Message& m) {
  opens_++;
  if (opens_released_ || cfg_.hold_opens == 0) return answer_open(m);
  held_opens_.push_back(m);
  // Opens the client gave up on meanwhile count too, so a slow burst is
  // still answered.
  if (opens_ < cfg_.hold_opens) return;
  opens_released_ = true;
  for (const Message& h : held_opens_) answer_open(h);
  held_opens_.clear();
}

void SiteRelay::answer_open(const Message& m) {
  size_t pos = 4;
  uint32_t addr;
  uint16_t port;
  const RelaySite::Endpoint* e = nullptr;
  if (m.payload.size() > 4 && read_addr(m.payload, &pos, &addr, &port)) e = endpoint(addr, port, false);
  int fd = e ? connect_local(e->local_port ? e->local_port : ntohs(port), SOCK_STREAM) : -1;
  if (fd < 0) {
    send(2, 1, m.channel);
    return;
  }
  auto ch = std::make_unique<Channel>();
  ch->fd = fd;
  ch->codesys = e->sub == 1;
  Channel* raw = ch.get();
  uint16_t id = m.channel;
  {
    std::lock_guard<std::mutex> g(mu_);
    channels_[id] = std::move(ch);
  }
  send(2, 0, id);
  raw->reader = std::thread([this, raw, id] { read_device(raw, id); });
}

bool SiteRelay::send_frames(uint16_t channel, const uint8_t* data, size_t n) {
  std::vector<Message> ms;
  for (size_t at = 0; at < n; at += kFrameData) {
    Message m;
    m.channel = channel;
    m.payload.assign(data + at, data + std::min(n, at + kFrameData));
    ms.push_back(std::move(m));
  }
  Session* tunnel = tunnel_;
  if (on_tunnel_ && tunnel) return tunnel->send_all(ms);
  return s_.send_all(ms);
}

void SiteRelay::read_device(Channel* ch, uint16_t id) {
  // A TCP device's bytes are read up to kReadFrames frames at a time and go
  // out sealed in one write, so that the site's own work per byte stays far
  // below the client's (the relay benchmark measures the client).
  Bytes buf(kFrameData * kReadFrames);
  pthread_setname_np(pthread_self(), "site-channel");  // for the relay benchmark's CPU shares
  while (!ch->stop) {
    if (ch->paused) {
      std::this_thread::sleep_for(Millis(1));
      continue;
    }
    pollfd p{ch->fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    bool one_frame = ch->codesys || ch->udp;  // one write of the device is one frame
    ssize_t n = recv(ch->fd, buf.data(), one_frame ? kFrameData : buf.size(), 0);
    if (n <= 0) break;
    if (!one_frame) {
      if (!send_frames(id, buf.data(), size_t(n))) break;
      continue;
    }
    Bytes d(buf.begin(), buf.begin() + n);
    if (ch->codesys) d.insert(d.begin(), codesys_kind(d));
    if (ch->udp) udp_back(ch, id, d);
    else if (!send(0, 0, id, d)) break;
  }
  if (!ch->stop && !ch->udp) send(3, 0, id);
  ch->done = true;
}

// Channels whose device ended them: the client forgets them without an
// answer, so the site closes them here, on the session's thread.
void SiteRelay::reap() {
  std::vector<std::unique_ptr<Channel>> ended;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = channels_.begin(); it != channels_.end();) {
      if (it->second->done) {
        ended.push_back(std::move(it->second));
        it = channels_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& ch : ended) close_channel(*ch);
}

void SiteRelay::close_channel(Channel& ch) {
  ch.stop = true;
  if (ch.fd >= 0) shutdown(ch.fd, SHUT_RDWR);
  if (ch.reader.joinable()) ch.reader.join();
  if (ch.fd >= 0) close(ch.fd);
  ch.fd = -1;
}

void SiteRelay::close_by_client(uint16_t id) {
  // A held open the client closed is never answered.
  std::erase_if(held_opens_, [id](const Message& h) { return h.channel == id; });
  std::unique_ptr<Channel> ch;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = channels_.find(id);
    if (it == channels_.end()) return;
    ch = std::move(it->second);
    channels_.erase(it);
  }
  if (!ch->udp && !ch->heard) silent_closes_++;
  close_channel(*ch);
}

void SiteRelay::open_udp(const Message& m) {
  size_t pos = 4;
  uint32_t addr;
  uint16_t port;
  const RelaySite::Endpoint* e = nullptr;
  if (m.payload.size() > 4 && read_addr(m.payload, &pos, &addr, &port)) e = endpoint(addr, port, true);
  close_by_client(m.channel);
  int fd = e ? connect_local(e->local_port ? e->local_port : ntohs(port), SOCK_DGRAM) : -1;
  if (fd < 0) return;
  int big = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  auto ch = std::make_unique<Channel>();
  ch->fd = fd;
  ch->udp = true;
  ch->paused = false;
  Channel* raw = ch.get();
  uint16_t id = m.channel;
  {
    std::lock_guard<std::mutex> g(mu_);
    channels_[id] = std::move(ch);
  }
  raw->reader = std::thread([this, raw, id] {
    Bytes buf(65536);
    while (!raw->stop) {
      pollfd p{raw->fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = recv(raw->fd, buf.data(), buf.size(), 0);
      if (n < 0) break;
      udp_back(raw, id, Bytes(buf.begin(), buf.begin() + n));
    }
  });
}

void SiteRelay::udp_out(const Message& m) {
  Channel* ch = channel(m.channel);
  if (!ch || !ch->udp) return;
  uint8_t part = m.status & 0x0f;
  if (part == 1) ch->pieces.clear();
  if (part == 1 || part == 2) {
    ch->pieces.insert(ch->pieces.begin(), m.payload.begin(), m.payload.end());
    return;
  }
  if (m.payload.size() < 2) return;
  size_t n = le16(m.payload.data());
  if (2 + n > m.payload.size()) return;
  Bytes d(m.payload.begin() + 2, m.payload.begin() + long(2 + n));
  ch->peer.assign(m.payload.begin() + long(2 + n), m.payload.end());
  if (part == 3) append(d, ch->pieces);
  ch->pieces.clear();
  send_all(ch->fd, d.data(), d.size());
}

// A datagram from the device back to the client's slot, cut into pieces from
// the end when it is large.
void SiteRelay::udp_back(Channel* ch, uint16_t id, const Bytes& d) {
  size_t rest = d.size();
  uint8_t op = 0;
  if (rest >= kUdpCut) {
    bool first = true;
    while (rest > kUdpCut - 1) {
      size_t n = std::min(rest, kFrameData);
      send(5, first ? 1 : 2, id, Bytes(d.begin() + long(rest - n), d.begin() + long(rest)));
      rest -= n;
      first = false;
    }
    op = 3;
  }
  Bytes p;
  put_le16(p, uint16_t(rest));
  p.insert(p.end(), d.begin(), d.begin() + long(rest));
  append(p, ch->peer);
  send(5, op, id, p);
}

void SiteRelay::router_error(const Bytes& p, size_t hl, uint8_t type, uint8_t code) {
  Bytes e(28, 0);
  e[0] = 0x45;
  e[8] = 64;
  e[9] = 1;
  memcpy(&e[12], &cfg_.router, 4);
  memcpy(&e[16], &p[12], 4);
  e[20] = type;
  e[21] = code;
  e.insert(e.end(), p.begin(), p.begin() + long(hl + 8));
  e[2] = uint8_t(e.size() >> 8);
  e[3] = uint8_t(e.size());
  uint16_t s = ip_sum(e.data(), 20);
  e[10] = uint8_t(s >> 8);
  e[11] = uint8_t(s);
  s = ip_sum(&e[20], e.size() - 20);
  e[22] = uint8_t(s >> 8);
  e[23] = uint8_t(s);
  send(16, 0, 0, e);
}

void SiteRelay::ping(const Message& m) {
  Bytes p = m.payload;
  if (p.size() < 28 || (p[0] >> 4) != 4) return;
  size_t hl = size_t(p[0] & 15) * 4;
  if (hl < 20 || hl + 8 > p.size() || p[hl] != 8) return;
  if (cfg_.router) {
    constexpr uint8_t kTimeExceeded = 11, kUnreachable = 3, kHostUnreachable = 1;
    uint32_t dst;
    memcpy(&dst, &p[16], 4);
    if (p[8] <= 1) return router_error(p, hl, kTimeExceeded, 0);
    for (uint32_t a : cfg_.absent_hosts)
      if (a == dst) return router_error(p, hl, kUnreachable, kHostUnreachable);
  }
  uint8_t tmp[4];
  memcpy(tmp, &p[12], 4);
  memcpy(&p[12], &p[16], 4);
  memcpy(&p[16], tmp, 4);
  constexpr uint8_t kBroadcast = 1;
  if (m.status == kBroadcast && cfg_.router) memcpy(&p[12], &cfg_.router, 4);
  p[8] = cfg_.ping_ttl;
  p[10] = p[11] = 0;
  uint16_t s = ip_sum(p.data(), hl);
  p[10] = uint8_t(s >> 8);
  p[11] = uint8_t(s);
  p[hl] = 0;
  p[hl + 2] = p[hl + 3] = 0;
  s = ip_sum(&p[hl], p.size() - hl);
  p[hl + 2] = uint8_t(s >> 8);
  p[hl + 3] = uint8_t(s);
  send(16, 0, 0, p);
}

// ---------------------------------------------------------------- Session side

bool Session::relay_live() const { return site_ && site_->live(); }

bool Session::wait_relay_live(Millis timeout) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (relay_live()) return true;
    std::this_thread::sleep_for(Millis(10));
  }
  return relay_live();
}

Bytes SiteRelay::server_data(uint16_t channel) {
  std::lock_guard<std::mutex> g(mu_);
  return server_data_[channel];
}

Bytes Session::relay_server_data(uint16_t channel) const { return site_ ? site_->server_data(channel) : Bytes{}; }

size_t Session::relay_silent_closes() const { return site_ ? site_->silent_closes() : 0; }

bool Session::send_frame(uint8_t type, uint8_t op, uint16_t channel, const Bytes& payload) {
  return site_ && site_->live() && site_->send(type, op, channel, payload);
}

Bytes relay_list_record(const RelayRecordSpec& s) {
  Bytes b = {0, 0, uint8_t(s.tag), 0};
  put_le16(b, s.key);
  put_le32(b, s.id);
  put_le16(b, s.udp ? 1 : 0);
  put_le16(b, s.limit);
  put_le16(b, s.flags);
  put_le16(b, 0);
  b.push_back(uint8_t(s.ranges.size()));
  b.push_back(1);
  b.push_back(0);
  constexpr uint8_t E_COM_ITEM = 0x10;
  b.push_back(uint8_t((s.active ? 1 : 0) | (s.com_item.empty() ? 0 : E_COM_ITEM)));
  b.push_back(s.owner_or_prefix);
  b.push_back(s.sub);
  b.insert(b.end(), 8, 0);
  if (!s.com_item.empty()) {
    b.push_back(uint8_t(s.com_item.size() + 1));  // the length counts itself
    b.insert(b.end(), s.com_item.begin(), s.com_item.end());
  }
  b.insert(b.end(), reinterpret_cast<const uint8_t*>(&s.given), reinterpret_cast<const uint8_t*>(&s.given) + 4);
  b.insert(b.end(), reinterpret_cast<const uint8_t*>(&s.lan), reinterpret_cast<const uint8_t*>(&s.lan) + 4);
  b.push_back(s.prefix);
  b.push_back(0);
  for (auto [lo, hi] : s.ranges) {
    put_le16(b, lo);
    put_le16(b, hi);
  }
  put_le16(b, 0);
  put_le16(b, 0);
  for (const std::string* n : {&s.name1, &s.name2}) {
    put_text(b, *n);
    b.insert(b.end(), 4 * (n->size() / 4 + 1) - 1 - n->size(), 0);
  }
  b[0] = uint8_t(b.size());
  b[1] = uint8_t(b.size() >> 8);
  return b;
}

}  // namespace keystead
