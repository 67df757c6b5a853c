#include "module_channels.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace keystead {

namespace {

// on_message returns false for any opcode not listed here, so the caller handles those messages.
enum : uint8_t {
  kOpen = 2,
  kData = 3,
  kClose = 4,
  kRequest = 14,  // from the client; the acknowledgement from the server
  kFlow = 18,
};
constexpr uint8_t kRefusedUnreachable = 8;
constexpr size_t kChunk = 4000;  // stays inside the client's record limit
constexpr size_t kChunksPerWrite = 16;
constexpr size_t kRequestFixed = 6;

// Loops over partial sends. MSG_NOSIGNAL turns a write to a closed peer into an error instead of
// SIGPIPE, and a zero or failed send returns false.
bool send_all(int fd, const uint8_t* p, size_t n) {
  while (n) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += size_t(w);
    n -= size_t(w);
  }
  return true;
}

// addr and port are used as given, so both must already be in network byte order.
int connect_to(uint32_t addr, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = port;
  sin.sin_addr.s_addr = addr;
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// The name of a request whose first text is "[WS<text>]" of printable
// characters, its length byte counting itself and ending the payload or
// followed by a second text; else empty.
std::string ws_name(const Bytes& p) {
  // The length byte n counts itself, so the text has n - 1 bytes. For example, n = 6 with "[WS1]"
  // fills bytes 6 to 11. An n of at least 5 leaves room for "[WS]".
  if (p.size() < kRequestFixed + 1) return {};
  size_t n = p[kRequestFixed];
  if (n < 5 || kRequestFixed + n > p.size()) return {};
  std::string t(p.begin() + long(kRequestFixed + 1), p.begin() + long(kRequestFixed + n));
  if (t.compare(0, 3, "[WS") != 0 || t.back() != ']') return {};
  for (char c : t)
    if (c < 0x20 || c > 0x7e) return {};
  return t;
}

}  // namespace

ModuleChannels::ModuleChannels(Session& s, uint8_t answer, uint16_t ws_target)
    : s_(s), answer_(answer), ws_target_(ws_target) {}

ModuleChannels::~ModuleChannels() { stop_all(); }

bool ModuleChannels::send(uint8_t opcode, uint8_t status, uint8_t module, uint16_t id, const uint8_t* data,
                          size_t n) {
  Message m;
  m.opcode = opcode;
  m.status = status;
  m.module = module;
  m.channel = id;
  if (n) m.payload.assign(data, data + n);
  return s_.send(m);
}

uint16_t ModuleChannels::open(const std::string& service, int fd) {
  reap();
  uint16_t id;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Ids of 0x8000 and above are the client's own.
    do {
      id = next_id_;
      next_id_ = next_id_ >= 0x7f00 ? 0x0100 : uint16_t(next_id_ + 1);
    } while (channels_.count(id));
    auto ch = std::make_unique<Channel>();
    ch->fd = fd;
    // Stored under the bare id, which equals the key on_message builds for a reply from module 0.
    channels_[id] = std::move(ch);
  }
  Bytes text{uint8_t(service.size())};
  text.insert(text.end(), service.begin(), service.end());
  // If the open cannot be sent, end() closes fd and 0 is returned.
  if (send(kOpen, 0, 0, id, text.data(), text.size())) return id;
  end(id);
  return 0;
}

void ModuleChannels::start(Channel* ch, uint8_t module, uint16_t id) {
  ch->open = true;
  ch->module = module;
  ch->reader = std::thread([this, ch, module, id] { read_socket(ch, module, id); });
}

// What the socket holds goes out as data messages of at most kChunk bytes,
// written together.
void ModuleChannels::read_socket(Channel* ch, uint8_t module, uint16_t id) {
  // One recv can take up to 16 × 4000 = 64000 bytes, which goes out as one batch of up to 16
  // messages.
  Bytes buf(kChunk * kChunksPerWrite);
  std::vector<Message> batch;
  while (!ch->stop) {
    // Bytes already waiting need no poll first.
    ssize_t n = recv(ch->fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{ch->fd, POLLIN, 0};
      // The 50 ms timeout bounds how long the loop takes to notice stop.
      poll(&p, 1, 50);
      continue;
    }
    if (n <= 0) break;
    batch.clear();
    for (size_t at = 0; at < size_t(n); at += kChunk) {
      Message m;
      m.opcode = kData;
      m.module = module;
      m.channel = id;
      m.payload.assign(buf.begin() + long(at), buf.begin() + long(std::min(size_t(n), at + kChunk)));
      batch.push_back(std::move(m));
    }
    if (!s_.send_all(batch)) break;
  }
  // A close is sent only when the socket or the session ended on its own, because end() sets stop
  // first. done lets reap() end the channel later.
  if (!ch->stop) send(kClose, 0, module, id);
  ch->done = true;
}

void ModuleChannels::on_reply(const Message& m, Channel& ch) {
  // Status 0 accepts the channel. Any other status ends it, which closes the local socket.
  if (m.status == 0) {
    s_.note("channel " + std::to_string(m.channel) + " open");
    start(&ch, m.module, m.channel);
    return;
  }
  s_.note("channel " + std::to_string(m.channel) + " refused: status " + std::to_string(m.status));
  end(m.channel);
}

void ModuleChannels::on_request(const Message& m) {
  const Bytes& p = m.payload;
  Key key = Key(m.module) << 16 | m.channel;
  uint32_t addr = 0;
  uint16_t port = 0;
  // A plain request needs at least 8 bytes after the fixed part, a length byte of at least 8, and
  // type byte 1. Port and address are copied in payload order and passed to connect_to unchanged.
  bool valid = p.size() >= kRequestFixed + 8 && p[kRequestFixed] >= 8 && p[kRequestFixed + 1] == 1;
  if (valid) {
    memcpy(&port, &p[kRequestFixed + 2], 2);
    memcpy(&addr, &p[kRequestFixed + 4], 4);
  }
  std::string name = ws_name(p);
  if (!name.empty()) {
    s_.note("channel " + std::to_string(m.channel) + " ws " + name);
    // A WS name overrides the address and is valid only when a WS target was set.
    valid = ws_target_ != 0;
    addr = htonl(INADDR_LOOPBACK);
    port = htons(ws_target_);
  }
  // A non-zero answer_ refuses every request without connecting. A failed or invalid request gets
  // kRefusedUnreachable.
  int fd = valid && !answer_ ? connect_to(addr, port) : -1;
  if (fd < 0) {
    send(kRequest, answer_ ? answer_ : kRefusedUnreachable, m.module, m.channel);
    return;
  }
  Channel* raw;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto ch = std::make_unique<Channel>();
    ch->fd = fd;
    raw = ch.get();
    channels_[key] = std::move(ch);
  }
  // The acknowledgement goes out before the reader starts, so no data precedes it.
  send(kRequest, 0, m.module, m.channel);
  start(raw, m.module, m.channel);
}

bool ModuleChannels::on_message(const Message& m) {
  if (m.opcode == kRequest) {
    reap();
    on_request(m);
    return true;
  }
  if (m.opcode != kOpen && m.opcode != kData && m.opcode != kClose && m.opcode != kFlow) return false;
  Key key = Key(m.module) << 16 | m.channel;
  Channel* ch;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = channels_.find(key);
    if (it == channels_.end()) return false;
    ch = it->second.get();
  }
  // Data for a channel not yet open, or an open for one already open, is ignored. Data is written
  // synchronously on the calling thread.
  if (m.opcode == kOpen && !ch->open)
    on_reply(m, *ch);
  else if (m.opcode == kData && ch->open)
    send_all(ch->fd, m.payload.data(), m.payload.size());
  else if (m.opcode == kClose)
    end(key);
  return true;
}

void ModuleChannels::end(Key key) {
  // A second end() for the same key finds nothing and returns. shutdown makes the reader's recv
  // return at once, and the join waits for the reader to finish before fd is closed.
  std::unique_ptr<Channel> ch;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = channels_.find(key);
    if (it == channels_.end()) return;
    ch = std::move(it->second);
    channels_.erase(it);
  }
  ch->stop = true;
  if (ch->fd >= 0) shutdown(ch->fd, SHUT_RDWR);
  if (ch->reader.joinable()) ch->reader.join();
  if (ch->fd >= 0) close(ch->fd);
}

// Channels whose socket ended are closed once their reader is done.
void ModuleChannels::reap() {
  // Keys are collected under the lock and ended after it, because end() locks mu_ itself.
  std::vector<Key> done;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& [key, ch] : channels_)
      if (ch->done) done.push_back(key);
  }
  for (Key k : done) end(k);
}

void ModuleChannels::stop_all() {
  // Used by the destructor. Because end() sets stop before joining, readers still running send no
  // close.
  std::vector<Key> all;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& [key, ch] : channels_) all.push_back(key);
  }
  for (Key k : all) end(k);
}

}  // namespace keystead
