// One client connection: preamble, handshake, session opening checked byte by
// byte, then the steady state driven by the test or the step script.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal.h"
#include "module_channels.h"
#include "relay_site.h"

namespace keystead {

namespace {

constexpr uint32_t kYear2000 = 946684800;
// A method 3 request is this head, an 8-byte host and the tail: 26 + 8 + 43 = 77 bytes, the size
// upgrade() reads.
const std::string kUpgradeHead = "OPTIONS * HTTP/1.1\r\nHost: ";
const std::string kUpgradeTail = "\r\nUpgrade: TLS/1.0\r\nConnection: Upgrade\r\n\r\n";
const std::string kUpgradeAnswer =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: TLS/1.0, HTTP/1.1\r\nConnection: Upgrade\r\n\r\n";

// on_hello indexes the payload up to byte 167 and relies on this size check.
bool is_hello(const Message& m) { return m.opcode == 0 && m.status == 7 && m.payload.size() == 168; }

// The browser-access proxy's module: a '#' name ending in "#NP".
bool is_access_proxy(const std::string& name) {
  return name.size() >= 3 && name.compare(name.size() - 3, 3, "#NP") == 0;
}

// Escapes CR and LF, and writes every other non-printable byte as \xNN; a byte 0x1b becomes
// "\x1b".
std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c < 32 || c > 126) {
      char b[8];
      snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else
      out += char(c);
  }
  return out;
}

}  // namespace

Session::Session(int id, int method, int fd, Scenario scenario, std::shared_ptr<Credentials> creds,
                 std::shared_ptr<Log> log, bool log_messages)
    : id_(id),
      method_(method),
      fd_(fd),
      scenario_(std::move(scenario)),
      creds_(std::move(creds)),
      log_(std::move(log)),
      log_messages_(log_messages) {
  // Counts how many hellos still get a busy reply before a real one.
  busy_left_ = scenario_.busy_count;
  site_ = std::make_unique<SiteRelay>(*this, scenario_.site);
  channels_ = std::make_unique<ModuleChannels>(*this, scenario_.channel_answer, scenario_.ws_target);
}

// The socket is shut down first so both threads can leave their loops. The relay and the channels
// go before the descriptor is closed.
Session::~Session() {
  shutdown_socket();
  if (thread_.joinable()) thread_.join();
  if (steps_.joinable()) steps_.join();
  site_.reset();
  channels_.reset();
  if (fd_ >= 0) ::close(fd_);
}

void Session::note(const std::string& text) const {
  log_->line("#" + std::to_string(id_) + " m" + std::to_string(method_) + " " + text);
}

void Session::problem(const std::string& text) {
  note("PROBLEM: " + text);
  std::lock_guard<std::mutex> g(mu_);
  problems_.push_back(text);
}

// The phase only moves forward; a lower value is ignored, but waiters are still woken.
void Session::set_phase(Phase p) {
  std::lock_guard<std::mutex> g(mu_);
  if (p > phase_) phase_ = p;
  cv_.notify_all();
}

Phase Session::phase() const {
  std::lock_guard<std::mutex> g(mu_);
  return phase_;
}

bool Session::closed() const {
  std::lock_guard<std::mutex> g(mu_);
  return closed_;
}

// Also wakes on close, and then returns false unless the phase was already reached.
bool Session::wait_phase(Phase p, Millis timeout) const {
  std::unique_lock<std::mutex> g(mu_);
  cv_.wait_for(g, timeout, [&] { return phase_ >= p || closed_; });
  return phase_ >= p;
}

bool Session::wait_closed(Millis timeout) const {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, timeout, [&] { return closed_; });
}

// The predicate runs again on each notify from remember() or finish(). The first match is removed
// from inbox_ so that it is taken only once. Returns nullopt on timeout, or on close without a
// match.
std::optional<Message> Session::wait_message(const std::function<bool(const Message&)>& match,
                                             Millis timeout) {
  std::unique_lock<std::mutex> g(mu_);
  std::optional<Message> found;
  cv_.wait_for(g, timeout, [&] {
    for (auto it = inbox_.begin(); it != inbox_.end(); ++it)
      if (match(*it)) {
        found = std::move(*it);
        inbox_.erase(it);
        return true;
      }
    return closed_;
  });
  return found;
}

std::optional<Message> Session::wait_opcode(uint8_t opcode, Millis timeout) {
  return wait_message([opcode](const Message& m) { return m.opcode == opcode; }, timeout);
}

std::vector<Message> Session::received() const {
  std::lock_guard<std::mutex> g(mu_);
  return history_;
}

// Opcode 9 pieces are joined into the output until one comes with an empty payload (completed). An
// opcode 10 ends the command with its status as the error. All pieces share one deadline; on
// timeout any output gathered so far is dropped.
std::optional<CommandResult> Session::wait_command_result(Millis timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  CommandResult r;
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    auto m = wait_message([](const Message& m) { return m.opcode == 9 || m.opcode == 10; },
                          left.count() > 0 ? left : Millis(0));
    if (!m) return std::nullopt;
    if (m->opcode == 10) {
      r.error = m->status;
      return r;
    }
    if (m->payload.empty()) {
      r.completed = true;
      return r;
    }
    append(r.output, m->payload);
  }
}

ClientHelloInfo Session::client_hello() const {
  std::lock_guard<std::mutex> g(mu_);
  return client_hello_;
}

HelloInfo Session::hello() const {
  std::lock_guard<std::mutex> g(mu_);
  return hello_;
}

LoginInfo Session::login() const {
  std::lock_guard<std::mutex> g(mu_);
  return login_;
}

std::string Session::cipher() const {
  std::lock_guard<std::mutex> g(mu_);
  return cipher_;
}

Counters Session::counters() const {
  std::lock_guard<std::mutex> g(mu_);
  return counters_;
}

void Session::set_keep_messages(bool keep) { keep_ = keep; }

std::string Session::end_reason() const {
  std::lock_guard<std::mutex> g(mu_);
  return end_reason_;
}

void Session::ended(const std::string& why) {
  note(why);
  std::lock_guard<std::mutex> g(mu_);
  if (end_reason_.empty()) end_reason_ = why;
}

std::vector<std::string> Session::problems() const {
  std::lock_guard<std::mutex> g(mu_);
  return problems_;
}

// Socket I/O. Reads happen on the session thread only; writes and closing take
// io_mu_.

int Session::read_some(uint8_t* buf, size_t size, Millis timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (stop_) return 0;
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -2;
    // Bytes already waiting need no poll first.
    ssize_t ready = recv(fd_, buf, size, MSG_DONTWAIT);
    if (ready >= 0) return int(ready);
    if (errno != EAGAIN && errno != EINTR) return -1;
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, int(std::min<long>(left.count(), 100)));
    if (r < 0 && errno != EINTR) return -1;
    if (r <= 0) continue;
    ssize_t n = recv(fd_, buf, size, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return n < 0 ? -1 : int(n);
  }
}

// False on timeout, stop, end of stream or error; bytes read by then are left in buf, but the
// caller gets no count for them.
bool Session::read_exact(uint8_t* buf, size_t size, Millis timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (size_t got = 0; got < size;) {
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    int n = read_some(buf + got, size - got, left);
    if (n <= 0) return false;
    got += size_t(n);
  }
  return true;
}

// Callers hold io_mu_. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and a zero-byte send
// counts as failure.
bool Session::write_all(const uint8_t* data, size_t size) {
  while (size) {
    if (fd_ < 0) return false;
    ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

// Uses shutdown rather than close, so fd_ stays valid for the session thread until finish() closes
// it.
void Session::shutdown_socket() {
  stop_ = true;
  std::lock_guard<std::mutex> g(io_mu_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// fd_ becomes -1 under io_mu_, so every sender after this fails at its fd_ check. The step thread
// is joined before the relay and the channels are stopped.
void Session::finish() {
  {
    std::lock_guard<std::mutex> g(io_mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  note("closed");
  if (steps_.joinable()) steps_.join();
  if (site_) site_->stop_all();
  if (channels_) channels_->stop_all();
}

// For method 3 the plain-text upgrade comes before the handshake. finish() runs on every path out.
void Session::run() {
  pthread_setname_np(pthread_self(), "site-session");  // for the relay benchmark's CPU shares
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (method_ == 3) {
    if (!upgrade()) {
      finish();
      return;
    }
    set_phase(Phase::upgraded);
  }
  if (!handshake()) {
    // Let the client break off on its own; log what it still sends.
    uint8_t buf[4096];
    for (int n; (n = read_some(buf, sizeof buf, Millis(60000))) > 0;)
      note("after the handshake ended: " + std::to_string(n) + " bytes " + hex(buf, size_t(n), 16));
    finish();
    return;
  }
  set_phase(Phase::secure);
  serve();
  finish();
}

// Worked example of the fault: answer[11] is the last digit of "101", so the status becomes "102"
// and the failure that follows is not reported as a problem.
bool Session::upgrade() {
  uint8_t req[77];
  if (!read_exact(req, sizeof req, Millis(10000))) {
    problem("upgrade request incomplete");
    return false;
  }
  std::string r(reinterpret_cast<char*>(req), sizeof req);
  if (r.compare(0, kUpgradeHead.size(), kUpgradeHead) ||
      r.compare(kUpgradeHead.size() + 8, kUpgradeTail.size(), kUpgradeTail)) {
    problem("upgrade request differs: " + printable(r));
    return false;
  }
  std::string host = r.substr(kUpgradeHead.size(), 8);
  if (!scenario_.upgrade_host.empty() && host != scenario_.upgrade_host)
    problem("upgrade host " + printable(host) + ", expected " + scenario_.upgrade_host);
  note("upgrade request for host " + printable(host));
  std::string answer = kUpgradeAnswer;
  if (scenario_.upgrade_fault) {
    answer[11] = '2';  // "102"
    expect_trouble_ = true;
  }
  std::lock_guard<std::mutex> g(io_mu_);
  return write_all(reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
}

bool Session::handshake() {
  Transport t;
  t.read = [this](uint8_t* b, size_t n, Millis to) { return read_some(b, n, to); };
  t.write = [this](const uint8_t* p, size_t n) {
    std::lock_guard<std::mutex> g(io_mu_);
    return write_all(p, n);
  };
  t.note = [this](const std::string& s) { problem(s); };
  t.client_hello = [this](const ClientHelloInfo& h) {
    std::lock_guard<std::mutex> g(mu_);
    client_hello_ = h;
  };
  // The own TLS 1.0 code is used for TLS 1.0 and whenever a handshake fault is asked for;
  // otherwise the library handshake runs. Reads go without a lock (session thread only), and
  // writes take io_mu_.
  bool own = scenario_.tls == TlsMode::tls10 || scenario_.handshake_fault != HandshakeFault::none;
  HandshakeResult r =
      own ? tls10_handshake(t, *creds_, scenario_.tls10_suite, scenario_.handshake_fault,
                            scenario_.pack_handshake, scenario_.tls == TlsMode::tls12)
          : tls12_handshake(t, creds_->ctx, scenario_.tls12_ciphers);
  if (!r.engine) {
    ended("handshake ended: " + r.error);
    return false;
  }
  std::string name = r.engine->name();
  {
    std::lock_guard<std::mutex> g(io_mu_);
    engine_ = std::move(r.engine);
    // Record bytes that arrived with the handshake's last flight; serve() opens them before
    // reading again.
    pending_ = std::move(r.leftover);
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    cipher_ = name;
  }
  note("handshake done: " + name);
  return true;
}

void Session::serve() {
  if (!pending_.empty() && !feed(pending_.data(), pending_.size())) return;
  pending_.clear();
  Bytes buf(16384);
  // time_point::max() means no keep-alive is scheduled yet.
  auto next_keepalive = std::chrono::steady_clock::time_point::max();
  // A slow server: what it has read since it began pacing, and when that was.
  const size_t rate = scenario_.read_rate;
  uint64_t paced = 0;
  auto paced_from = std::chrono::steady_clock::now();
  if (rate) {
    int small = 65536;
    // A small receive buffer makes the slow reading reach the client as back-pressure.
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  for (;;) {
    size_t want = buf.size();
    if (rate && step_ == Step::authorised) {
      if (!paced) paced_from = std::chrono::steady_clock::now();
      // Pacing starts once authorised. With rate 10000 bytes/s and 5000 bytes already read, this
      // sleeps until paced_from + 500000 µs, and each read is capped at rate / 50 = 200 bytes.
      std::this_thread::sleep_until(paced_from + std::chrono::microseconds(paced * 1000000 / rate));
      want = std::min(want, std::max<size_t>(rate / 50, 1));
    }
    int n = read_some(buf.data(), want, Millis(200));
    if (n > 0 && rate && step_ == Step::authorised) paced += uint64_t(n);
    // The first keep-alive is due one period after the first pass in the authorised step, then one
    // period after each one sent; none go out while silent. The 200 ms read timeout lets this run
    // on an idle connection too.
    if (scenario_.keepalive_seconds > 0 && step_ == Step::authorised && !silent_) {
      auto now = std::chrono::steady_clock::now();
      if (next_keepalive == std::chrono::steady_clock::time_point::max())
        next_keepalive = now + std::chrono::seconds(scenario_.keepalive_seconds);
      if (now >= next_keepalive) {
        send_keepalive();
        next_keepalive = now + std::chrono::seconds(scenario_.keepalive_seconds);
      }
    }
    if (n == -2) continue;
    if (n <= 0) {
      ended(n == 0 ? "end of stream" : "receive error");
      return;
    }
    if (!feed(buf.data(), size_t(n))) return;
  }
}

// Opens what arrived and handles each message; false once the stream broke.
bool Session::feed(const uint8_t* data, size_t size) {
  std::vector<Bytes> msgs;
  std::string err;
  bool ok;
  {
    std::lock_guard<std::mutex> g(io_mu_);
    ok = engine_->open(data, size, msgs, err);
  }
  for (const Bytes& b : msgs) {
    auto m = Message::decode(b.data(), b.size());
    if (m)
      on_message(std::move(*m));
    else
      problem("record does not hold exactly one message: " + hex(b, 24));
  }
  if (ok) return true;
  if (!expect_trouble_ && err != "client sent close_notify")
    problem("bad record from the client: " + err);
  ended("client broke off: " + err);
  return false;
}

// A long-running session keeps only the recent past, like the log.
void Session::remember(const Message& m) {
  constexpr size_t kKept = 100000;
  std::lock_guard<std::mutex> g(mu_);
  if (history_.size() >= 2 * kKept) history_.erase(history_.begin(), history_.begin() + long(kKept));
  if (inbox_.size() >= 2 * kKept) inbox_.erase(inbox_.begin(), inbox_.begin() + long(kKept));
  history_.push_back(m);
  inbox_.push_back(m);
  cv_.notify_all();
}

void Session::on_message(Message m) {
  // Before authorisation every message is logged and recorded; after it, only when keep_ is set.
  bool keep = keep_ || step_ != Step::authorised;
  {
    std::lock_guard<std::mutex> g(mu_);
    ++counters_.messages_in;
    counters_.bytes_in += m.payload.size();
  }
  if (keep && log_messages_) note("recv " + m.describe());
  // While silent, messages are recorded but not checked or answered.
  if (silent_) {
    remember(m);
    return;
  }
  switch (step_) {
    case Step::hello:
      if (is_hello(m))
        on_hello(m);
      else
        problem("expected the hello, got " + m.describe());
      return;
    // A repeated hello is answered afresh, which also renews k and sv2_.
    case Step::hello_reply:
      if (is_hello(m))
        on_hello(m);
      else if (m.opcode == 0)
        on_hello_reply(m);
      else
        problem("expected the hello reply, got " + m.describe());
      return;
    case Step::login:
      if (m.opcode == 1)
        on_login(m);
      else
        problem("expected the login, got " + m.describe());
      return;
    case Step::rejected:
    // Nothing is answered here; only a hello after a rejection is reported.
    case Step::hung:
      if (step_ == Step::rejected && is_hello(m)) problem("hello again after a rejection");
      return;
    case Step::authorised:
      break;
  }

  // Once a relay session is open every message is a relay frame; data frames
  // are only counted.
  bool frame = site_ && site_->live();
  if (frame && (m.opcode == 0 || (m.opcode == 21 && m.flags == 0))) keep = false;
  if (!frame && m.opcode == 12) check_announcement(m);
  if (!frame && m.opcode == 8) {
    if (auto h = parse_heartbeat(m)) {
      // Sent before the module had taken a command block: none was sent, or
      // the answer to ours has not come yet (it would come first).
      bool early;
      {
        std::lock_guard<std::mutex> g(mu_);
        // Early means no command block was sent to this module, or the server's own read of it is
        // still unanswered.
        early = !blocks_sent_.count(m.module) || own_reads_.count(m.module);
      }
      if (early && scenario_.command_blocks)
        problem("heartbeat from module " + std::to_string(m.module) + " before any command block was sent to it");
      if (m.module != 0) check_module_heartbeat(m.module, *h);
      // last_sequence_ is shared by all modules, so sequences must rise across every module's
      // heartbeats.
      if (seen_heartbeat_ && h->sequence <= last_sequence_)
        problem("heartbeat sequence " + std::to_string(h->sequence) + " after " +
                std::to_string(last_sequence_));
      seen_heartbeat_ = true;
      last_sequence_ = h->sequence;
      std::lock_guard<std::mutex> g(mu_);
      last_heartbeat_ = *h;
    } else if (m.payload.empty() || (m.payload[0] != 240 && m.payload[0] != 3)) {
      problem("malformed opcode 8 from the client: " + m.describe());
    }
  }
  // Answers to the server's own read are taken here and never reach the inbox or the tests.
  if (!frame && (m.opcode == 9 || m.opcode == 10) && take_own_answer(m)) return;
  // An announcement is answered (and an accepted module read from) before a
  // test sees it, so that what the test sends next reaches the module after.
  if (!frame && m.opcode == 12) {
    Message answer;
    answer.opcode = 12;
    answer.status = scenario_.module_answer;
    answer.module = m.module;
    seal_and_send(answer);
    // The module is read only when the announcement was accepted (status 0).
    if (answer.status == 0 && agent_connection_ && scenario_.command_blocks) send_own_read(m.module);
  }
  if (keep) {
    remember(m);
  }
  // The relay side gets the message first, then the module channels (only while no relay session
  // is open). An opcode 5 with flag bit 1 that neither took is echoed with flags 0 and no payload.
  if (site_ && site_->on_message(m)) return;
  if (!frame && channels_ && channels_->on_message(m)) return;
  if (m.opcode == 5 && (m.flags & 1)) {
    Message echo = m;
    echo.flags = 0;
    echo.payload.clear();
    echo.length.reset();
    seal_and_send(echo);
  }
}

// A module's announcement: service and sub id, channel count, its name with
// a NUL, then its agent name and description, each a length-prefixed text.
// The browser-access proxy (a '#' name: "#NP" behind the name the device
// gave in its hello; service 0x9001 sub 0) names the device and describes
// itself as "NP Proxy".
void Session::check_announcement(const Message& m) {
  // Bytes 0–1 hold the service id, 2–3 the sub id and 4 the channel count; the name runs from byte
  // 5 to its NUL. The loop over texts stops at the first one that would run past the end.
  const Bytes& p = m.payload;
  size_t end = 5;
  while (end < p.size() && p[end]) end++;
  if (p.size() < 6 || end >= p.size()) {
    problem("malformed module announcement: " + m.describe());
    return;
  }
  std::string name(p.begin() + 5, p.begin() + long(end));
  std::vector<std::string> texts;
  for (size_t pos = end + 1; pos < p.size() && pos + 1 + p[pos] <= p.size(); pos += 1 + p[pos])
    texts.emplace_back(p.begin() + long(pos) + 1, p.begin() + long(pos + 1 + p[pos]));
  announced_[m.module] = name;
  if (!is_access_proxy(name)) return;
  std::string device;
  {
    std::lock_guard<std::mutex> g(mu_);
    device = hello_.name;
  }
  // With a device named "dev" in the hello, the proxy must be announced as "dev#NP".
  if (name != device + "#NP")
    problem("access proxy announced as '" + name + "', expected '" + device + "#NP'");
  if (le16(&p[0]) != 0x9001 || le16(&p[2]) != 0 || p[4] != 20)
    problem("access proxy announced with ids/count " + hex(p.data(), 5));
  if (texts.size() != 2 || texts[0].empty() || texts[1] != "NP Proxy")
    problem("access proxy announced without the device's name and \"NP Proxy\": " + m.describe());
  else
    note("access proxy announced: " + texts[0] + " / " + texts[1]);
}

// The browser-access proxy's heartbeat: its identity as a UI entry, the
// heartbeat and command-marker texts, and its status as the info text.
void Session::check_module_heartbeat(uint8_t module, const Heartbeat& h) {
  // Only modules announced as the access proxy are checked. A tag that is missing reads as an
  // empty string, so the literal comparisons below fail.
  auto it = announced_.find(module);
  if (it == announced_.end() || !is_access_proxy(it->second)) return;
  auto item = [&](uint8_t tag) {
    for (const auto& [t, v] : h.items)
      if (t == tag) return v;
    return std::string();
  };
  if (item(3) != "qapg:w2164_26094" || item(7) != "1" || item(8) != "1" ||
      h.info.rfind("product=NP Proxy Relay\nuptime=", 0) != 0)
    problem("access proxy heartbeat without its identity, texts or status: '" + item(3) + "' '" + item(7) +
            "' '" + item(8) + "' '" + h.info + "'");
  else
    note("access proxy heartbeat: " + h.info.substr(0, h.info.find('\n')));
}

void Session::on_hello(const Message& m) {
  const Bytes& p = m.payload;
  const Expect& e = scenario_.expect;
  if (m.flags != 2 || m.module != 0 || m.channel != 0)
    problem("hello header " + hex(m.encode().data(), 8));
  HelloInfo h;
  h.service_id = le16(&p[0]);
  h.sub_id = le16(&p[2]);
  if (h.service_id != e.service_id || h.sub_id != e.sub_id)
    problem("hello ids " + hex(p.data(), 4));
  bool terminated = false;
  // Name byte i is p[131 - 2i] ^ p[130 - 2i] ^ 0xa6, read from the end backwards: i = 0 uses bytes
  // 131 and 130, and i = 63 uses bytes 5 and 4. It stops at the first zero.
  for (int i = 0; i < 64 && !terminated; ++i) {
    char c = char(p[131 - 2 * i] ^ p[130 - 2 * i] ^ 0xa6);
    if (c)
      h.name += c;
    else
      terminated = true;
  }
  if (!terminated) problem("hello name has no terminator within 64 bytes");
  if (!e.module_name.empty() && h.name != e.module_name)
    problem("hello name '" + h.name + "', expected '" + e.module_name + "'");
  // Bytes 134–137 must repeat the ids in bytes 0–3. Byte 138 must be 0xc4 apart from bits 0x18,
  // and its bit 0x08 must match the expected agent connection.
  if (p[132] != 7 || p[133] != 2 || memcmp(&p[134], &p[0], 4) || (p[138] & ~0x18) != 0xc4 ||
      bool(p[138] & 0x08) != e.agent_connection || p[164] || p[165] || p[166] || p[167])
    problem("hello fixed bytes: [132..139] " + hex(&p[132], 7) + ", [164..167] " + hex(&p[164], 4));
  h.flags = p[138];
  agent_connection_ = (h.flags & 0x08) != 0;
  // Bytes 41–72: the 32-byte value used to check the proof in the hello reply.
  h.session_value.assign(p.begin() + 41, p.begin() + 73);
  note("hello from '" + h.name + "' flags " + hex(&h.flags, 1));
  sv_ = h.session_value;
  {
    std::lock_guard<std::mutex> g(mu_);
    hello_ = h;
  }
  set_phase(Phase::hello);

  if (!scenario_.answer_hello) {
    step_ = Step::hung;
    note("leaving the hello unanswered");
    return;
  }
  // First reply: byte 1 code, byte 2 k (or the busy delay), byte 3 flags,
  // byte 4 option byte, byte 5 protocol level.
  Message r;
  r.opcode = 0;
  r.module = scenario_.reply_flags;
  r.channel = uint16_t(scenario_.option_byte | scenario_.protocol_level << 8);
  // The step stays at hello, so the client's next hello is answered again. When first_reply_code
  // is 2 every hello gets a busy reply.
  if (busy_left_ > 0 || scenario_.first_reply_code == 2) {  // code 2 alone: busy every time
    if (busy_left_ > 0) --busy_left_;
    r.status = 2;
    r.flags = scenario_.busy_seconds;
    r.payload = random_bytes(36);
    step_ = Step::hello;
    seal_and_send(r);
    return;
  }
  reply_k_ = random_bytes(1)[0];
  r.status = scenario_.first_reply_code;
  r.flags = reply_k_;
  r.payload = random_bytes(scenario_.first_reply_size);
  // sv2_ is the first 32 payload bytes, padded with zeros when the payload is shorter.
  sv2_.assign(r.payload.begin(), r.payload.begin() + std::min<size_t>(32, r.payload.size()));
  sv2_.resize(32);
  if (!scenario_.trailer.empty() || (scenario_.reply_flags & 0x40)) {
    r.module |= 0x40;
    append(r.payload, scenario_.trailer);
    // The trailer is followed by its length as le16, so a 3-byte trailer adds 5 bytes. Flag 0x40
    // marks that it is there.
    put_le16(r.payload, uint16_t(scenario_.trailer.size()));
  }
  step_ = scenario_.first_reply_code == 0 ? Step::hello_reply : Step::rejected;
  seal_and_send(r);
}

void Session::on_hello_reply(const Message& m) {
  if (m.status != reply_k_)
    problem("hello reply byte 1 = " + std::to_string(m.status) + ", expected k = " +
            std::to_string(reply_k_));
  Bytes head = m.encode();
  // For i = 0..3, header byte 5 - i must equal sv_ ^ sv2_ at (k + i) % 32; with k = 30 the indices
  // are 30, 31, 0 and 1.
  for (int i = 0; i < 4; ++i) {
    size_t at = (reply_k_ + i) % 32;
    uint8_t want = sv_[at] ^ sv2_[at];
    if (head[5 - i] != want) {
      problem("hello reply proof " + hex(&head[2], 4) + " is wrong");
      break;
    }
  }
  const Bytes& p = m.payload;
  const auto& serial2 = scenario_.expect.serial2;
  // A 34-byte payload is 4, 32, then SHA-256 over the hello name followed by Serial2. An empty
  // payload is accepted only when no Serial2 is expected.
  if (p.size() == 34) {
    Bytes in(hello_.name.begin(), hello_.name.end());
    if (serial2) in.insert(in.end(), serial2->begin(), serial2->end());
    if (p[0] != 4 || p[1] != 32)
      problem("hello reply payload begins " + hex(p.data(), 2));
    else if (serial2 && !std::equal(p.begin() + 2, p.end(), digest("SHA256", in).begin()))
      problem("hello reply digest does not match the name and Serial2");
    else if (!serial2)
      note("hello reply carries a Serial2 digest " + hex(&p[2], 32, 8));
  } else if (!p.empty() || serial2) {
    problem("hello reply payload of " + std::to_string(p.size()) + " bytes");
  }
  // From here sv_ is the server's value, which masks the login reply's keys.
  sv_ = sv2_;
  step_ = Step::login;
}

void Session::on_login(const Message& m) {
  const Expect& e = scenario_.expect;
  LoginInfo l;
  l.kind = m.status;
  if (m.status != 2 || m.flags || m.module || m.channel)
    problem("login header " + hex(m.encode().data(), 8));
  Bytes b = m.encode();
  // Parses the encoded message from offset 8, past its header: le32 time, name, channel count, the
  // bytes 0 and 16, le16 period, filler, agent name and description. Each text is one length byte
  // and then its bytes.
  size_t pos = 8;
  auto need = [&](size_t n) { return pos + n <= b.size(); };
  auto text = [&](std::string& out) {
    if (!need(1) || !need(1 + size_t(b[pos]))) return false;
    out.assign(b.begin() + pos + 1, b.begin() + pos + 1 + b[pos]);
    pos += 1 + b[pos];
    return true;
  };
  bool ok = need(4);
  if (ok) {
    l.time = le32(&b[pos]);
    pos += 4;
    if (l.time < kYear2000) problem("login time " + std::to_string(l.time) + " before 2000");
  }
  ok = ok && text(l.name) && need(5);
  if (ok) {
    l.channel_count = b[pos];
    if (b[pos + 1] != 0 || b[pos + 2] != 16) problem("login bytes after the channel count " + hex(&b[pos + 1], 2));
    l.heartbeat_period = le16(&b[pos + 3]);
    pos += 5;
    // Filler runs up to the next 32-byte boundary; each byte is pos ^ ((previous + one before) &
    // 0xff). At pos 40 after 0x10 and 0x20 it must be 0x28 ^ 0x30 = 0x18.
    for (; ok && pos % 32; ++pos) {
      uint8_t want = uint8_t(pos ^ ((b[pos - 1] + b[pos - 2]) & 0xff));
      if (!need(1))
        ok = false;
      else if (b[pos] != want) {
        problem("login filler at offset " + std::to_string(pos) + " is " + hex(&b[pos], 1));
        ok = false;
      }
    }
  }
  ok = ok && text(l.agent_name) && text(l.description);
  if (!ok) problem("login payload cut short or malformed: " + hex(m.payload));
  else if (pos != b.size()) problem("login has " + std::to_string(b.size() - pos) + " bytes too many");
  if (l.name != hello_.name) problem("login name '" + l.name + "' differs from the hello's");
  if (!e.agent_name.empty() && l.agent_name != e.agent_name)
    problem("login agent name '" + l.agent_name + "', expected '" + e.agent_name + "'");
  if (!e.description.empty() && l.description != e.description)
    problem("login description '" + l.description + "', expected '" + e.description + "'");
  if (e.heartbeat_period && l.heartbeat_period != *e.heartbeat_period)
    problem("login heartbeat period " + std::to_string(l.heartbeat_period));
  if (e.channel_count && l.channel_count != *e.channel_count)
    problem("login channel count " + std::to_string(l.channel_count));
  note("login '" + l.name + "' agent '" + l.agent_name + "' description '" + l.description +
       "' period " + std::to_string(l.heartbeat_period));
  {
    std::lock_guard<std::mutex> g(mu_);
    login_ = l;
  }
  set_phase(Phase::login);

  uint8_t code = scenario_.login_code;
  Message r;
  r.opcode = 1;
  r.status = uint8_t(code | (scenario_.long_bar ? 0x10 : 0));
  r.module = scenario_.login_flags;
  Bytes key;  // the record key from the next record on (PXP only)
  // Codes 0 and 2 carry the appliance id, a zero word and the optional domain with a length byte.
  // Code 2's record key is the stored key masked with sv_.
  if (code == 0 || code == 2) {
    put_le32(r.payload, scenario_.appliance_id);
    put_le32(r.payload, 0);
    if (!scenario_.domain.empty()) {
      r.payload.push_back(uint8_t(scenario_.domain.size()));
      r.payload.insert(r.payload.end(), scenario_.domain.begin(), scenario_.domain.end());
    }
    if (code == 2) {
      if (scenario_.stored_key.size() != 16) problem("scenario: login code 2 needs the 16-byte stored key");
      key.resize(16);
      for (size_t i = 0; i < 16 && i < scenario_.stored_key.size(); ++i)
        key[i] = scenario_.stored_key[i] ^ sv_[i];
    }
  } else if ((code == 1 || code == 8) && !scenario_.login_key.empty()) {
    if (scenario_.login_key.size() != 32) problem("scenario: login codes 1 and 8 need a 32-byte key");
    Bytes k = scenario_.login_key;
    k.resize(32);
    for (size_t i = 0; i < 32; ++i) r.payload.push_back(k[i] ^ sv_[i]);
    key.assign(k.begin(), k.begin() + (code == 1 ? 16 : 32));
  }
  // Codes 1 and 8 without a key refuse the last kind of login.
  bool authorised = code == 0 || code == 2 || ((code == 1 || code == 8) && !key.empty());
  step_ = authorised ? Step::authorised : Step::rejected;
  {
    std::lock_guard<std::mutex> g(io_mu_);
    // Authorised as the reply goes out: a channel opened for the client
    // meanwhile (a gateway's connection) waits for this lock and follows the
    // reply, never finding the session not yet authorised once the client
    // has read it.
    if (authorised) set_phase(Phase::authorised);
    Bytes wire;
    if (engine_->seal(r.encode(), wire) && write_all(wire.data(), wire.size())) {
      note("send " + r.describe());
      // The reply itself is sealed with the old key. The switch happens under the same lock, so
      // every later record uses the new one.
      if (!key.empty() && engine_->is_pxp()) {
        static_cast<PxpEngine&>(*engine_).rekey(key);
        note("record key switched after the login reply");
      }
    }
  }
  if (authorised) {
    // The first own read goes out now, or after first_read_ms on the step thread, which checks for
    // close every 20 ms.
    bool read_later = agent_connection_ && scenario_.command_blocks && scenario_.first_read_ms > 0;
    if (agent_connection_ && scenario_.command_blocks && !read_later) send_own_read(0);
    if (!scenario_.after_login.empty() || read_later) steps_ = std::thread([this, read_later] {
      if (read_later) {
        auto until = std::chrono::steady_clock::now() + Millis(scenario_.first_read_ms);
        while (!closed() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(Millis(20));
        if (!closed()) send_own_read(0);
      }
      run_steps();
    });
  }
}

// A step that fails is logged and the next one still runs; the steps stop once the session is
// closed.
void Session::run_steps() {
  for (const std::string& s : scenario_.after_login) {
    if (closed()) return;
    std::string err;
    note("step " + s);
    if (!run_step(*this, s, &err)) note("step " + s + " failed: " + err);
  }
}

// note_sent runs before the write so that a command block is recorded before its answer can
// arrive. Counters change only after a successful write, and mu_ is taken inside io_mu_, as in
// on_login.
bool Session::seal_and_send(const Message& m) {
  if (m.payload.size() > kMaxPayload) {
    note("refusing to send a payload of " + std::to_string(m.payload.size()) + " bytes");
    return false;
  }
  std::lock_guard<std::mutex> g(io_mu_);
  note_sent(m);
  Bytes wire;
  if (!engine_ || fd_ < 0 || !engine_->seal(m.encode(), wire) || !write_all(wire.data(), wire.size()))
    return false;
  // Once a relay session is open, data frames are only counted, as on receipt.
  bool data = m.opcode == 0 || (m.opcode == 21 && m.flags == 0);
  if (log_messages_ && !(data && relay_live())) note("send " + m.describe());
  std::lock_guard<std::mutex> c(mu_);
  ++counters_.messages_out;
  counters_.bytes_out += m.payload.size();
  return true;
}

bool Session::send(const Message& m) { return seal_and_send(m); }

// A command block (opcode 8 from the server) lets the module's heartbeats
// go; noted before it is written, so that the answer never comes first.
void Session::note_sent(const Message& m) {
  if (m.opcode != 8) return;
  std::lock_guard<std::mutex> c(mu_);
  blocks_sent_.insert(m.module);
}

// The server's own read of a name the device does not have: a short answer
// ("No such file", or a refusal), taken here and kept from the tests' view.
void Session::send_own_read(uint8_t module) {
  {
    std::lock_guard<std::mutex> g(mu_);
    own_reads_.insert(module);
  }
  note("reading from module " + std::to_string(module));
  // If the command cannot be sent, the mark is removed so later answers from the module are not
  // taken.
  if (send_command(1, "NONE", {}, 0, module)) return;
  std::lock_guard<std::mutex> g(mu_);
  own_reads_.erase(module);
}

// A piece of the answer to our own read (output, completion or refusal):
// true when it was one, and the last piece ends the read.
bool Session::take_own_answer(const Message& m) {
  std::lock_guard<std::mutex> g(mu_);
  if (!own_reads_.count(m.module)) return false;
  if (m.opcode == 10 || m.payload.empty()) own_reads_.erase(m.module);
  return true;
}

// Every message is sealed into one buffer and written under one lock, so no other record comes
// between them. If any seal fails, nothing is written.
bool Session::send_all(const std::vector<Message>& ms) {
  std::lock_guard<std::mutex> g(io_mu_);
  Bytes all;
  for (const Message& m : ms) {
    note_sent(m);
    if (m.payload.size() > kMaxPayload || !engine_ || fd_ < 0 || !engine_->seal_append(m.encode(), all))
      return false;
    if (log_messages_) note("send " + m.describe());
  }
  if (!write_all(all.data(), all.size())) return false;
  std::lock_guard<std::mutex> c(mu_);
  for (const Message& m : ms) {
    ++counters_.messages_out;
    counters_.bytes_out += m.payload.size();
  }
  return true;
}

// The descriptor passes to the session. It is closed here and 0 returned when the session is not
// authorised or already closed.
uint16_t Session::open_channel(const std::string& service, int fd) {
  if (phase() != Phase::authorised || closed()) {
    ::close(fd);
    return 0;
  }
  return channels_->open(service, fd);
}

bool Session::send_keepalive(bool answer, uint8_t module) {
  Message m;
  m.opcode = 5;
  m.flags = answer ? 1 : 0;
  m.module = module;
  return send(m);
}

bool Session::send_notice(uint8_t kind, const Bytes& rest, uint8_t module) {
  Message m;
  m.opcode = 10;
  m.module = module;
  m.payload.push_back(kind);
  append(m.payload, rest);
  return send(m);
}

bool Session::send_period(uint32_t seconds, uint8_t module) {
  // For 60 seconds the notice payload is 05 01 3c 00 00 00.
  Bytes rest{1};
  put_le32(rest, seconds);
  return send_notice(5, rest, module);
}

bool Session::send_domain(uint8_t code, const std::string& domain, uint8_t module_flag,
                          const std::string& logo_name, uint32_t logo_value, uint8_t module) {
  // Module 0 adds the logo: 255, 0, 0 when there is no name; otherwise the name's length, le32
  // value, the name and eight zeros. The module flag always comes last.
  Bytes rest{3, code};
  put_le16(rest, uint16_t(domain.size()));
  rest.insert(rest.end(), domain.begin(), domain.end());
  if (module == 0) {
    if (logo_name.empty()) {
      rest.insert(rest.end(), {255, 0, 0});
    } else {
      rest.push_back(uint8_t(logo_name.size()));
      put_le32(rest, logo_value);
      rest.insert(rest.end(), logo_name.begin(), logo_name.end());
      rest.insert(rest.end(), 8, 0);
    }
  }
  rest.push_back(module_flag);
  return send_notice(5, rest, module);
}

bool Session::send_command(uint8_t kind, const std::string& name, const Bytes& data, uint8_t flags,
                           uint8_t module) {
  // The command id advances on every call, even a failed one. Sending stops at the first message
  // that fails.
  for (const Message& m : command_block(kind, name, data, next_command_id_++, flags, 4000, module))
    if (!send(m)) return false;
  return true;
}

bool Session::send_reconnect() {
  Message m;
  m.opcode = 11;
  return send(m);
}

bool Session::send_key(const Bytes& key, std::optional<uint8_t> mode) {
  Message m;
  m.opcode = 7;
  m.payload = key;
  if (mode) m.payload.push_back(*mode);
  std::lock_guard<std::mutex> g(io_mu_);
  Bytes wire;
  // Written directly, not through seal_and_send, so that the key switch follows under the same
  // lock.
  if (!engine_ || fd_ < 0 || !engine_->seal(m.encode(), wire) || !write_all(wire.data(), wire.size()))
    return false;
  note("send " + m.describe());
  uint8_t md = mode.value_or(2);
  // With no mode given, mode 2 applies. Only a 32-byte key with mode 2 (first 16 bytes) or mode 3
  // (all 32) switches the key.
  if (engine_->is_pxp() && key.size() == 32 && (md == 2 || md == 3)) {
    static_cast<PxpEngine&>(*engine_).rekey_sent(Bytes(key.begin(), key.begin() + (md == 2 ? 16 : 32)));
    note("record key switched (the client's records at its confirmation)");
  }
  return true;
}

void Session::set_relay_keepalive_silent(bool silent) {
  if (site_) site_->set_keepalive_silent(silent);
}

size_t Session::relay_keepalives() const { return site_ ? site_->keepalives() : 0; }

void Session::set_silent(bool silent) {
  silent_ = silent;
  note(silent ? "falling silent" : "answering again");
}

void Session::reset() {
  // expect_trouble_ keeps the client's reaction from counting as a problem. stop_ makes the
  // session thread's read return 0, so it moves on to finish().
  expect_trouble_ = true;
  stop_ = true;
  std::lock_guard<std::mutex> g(io_mu_);
  if (fd_ < 0) return;
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  // The session thread closes the socket, which then sends the reset.
  ::shutdown(fd_, SHUT_RD);
  note("resetting the connection");
}

// Only the sending side closes; reading goes on, so the client's own close is still seen.
void Session::close() {
  expect_trouble_ = true;
  std::lock_guard<std::mutex> g(io_mu_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
  note("closing the connection");
}

bool Session::send_bad_record(BadRecord kind) {
  // Each fault starts from a sealed keep-alive answer. A case that needs the other engine kind
  // returns false without writing.
  Message ka;
  ka.opcode = 5;
  ka.flags = 1;
  std::lock_guard<std::mutex> g(io_mu_);
  if (!engine_ || fd_ < 0) return false;
  bool pxp = engine_->is_pxp();
  auto* px = pxp ? static_cast<PxpEngine*>(engine_.get()) : nullptr;
  Bytes wire;
  bool ok = true;
  switch (kind) {
    case BadRecord::major_version:
    case BadRecord::minor_version:
      ok = engine_->seal(ka.encode(), wire);
      // The version fault writes 2 into record header byte 1 (major) or byte 2 (minor).
      if (ok) wire[kind == BadRecord::major_version ? 1 : 2] = 2;
      break;
    case BadRecord::oversize:
      // A record header of 23, 3, 1 claiming 4168 bytes, followed by that many random bytes.
      wire = {23, 3, 1, uint8_t(4168 >> 8), uint8_t(4168 & 255)};
      append(wire, random_bytes(4168));
      break;
    case BadRecord::pxp_body_20:
      ok = pxp && px->seal(ka.encode(), wire);
      if (ok) {
        append(wire, random_bytes(4));
        // Four random bytes are appended and header byte 4 is set to 20.
        wire[4] = 20;
      }
      break;
    case BadRecord::pxp_checksum:
      ok = pxp && px->seal(ka.encode(), wire, PxpEngine::Seal::bad_checksum);
      break;
    case BadRecord::pxp_length_over: {
      Message m = ka;
      m.length = 0x7fff;
      ok = pxp && px->seal(m.encode(), wire);
      break;
    }
    case BadRecord::tls_mac:
      ok = !pxp && engine_->seal(ka.encode(), wire);
      if (ok) wire.back() ^= 1;
      break;
    case BadRecord::tls_short:
      ok = !pxp && engine_->seal({5, 0, 1, 0, 0}, wire);
      break;
  }
  if (!ok) return false;
  expect_trouble_ = true;
  note("send bad record: " + hex(wire, 16));
  return write_all(wire.data(), wire.size());
}

bool Session::send_fragmented(const Message& m, Millis gap) {
  std::lock_guard<std::mutex> g(io_mu_);
  Bytes wire;
  if (!engine_ || fd_ < 0 || !engine_->seal(m.encode(), wire)) return false;
  note("send one byte per segment: " + m.describe());
  // io_mu_ is held for the whole slow write, so nothing else is written in between; this takes
  // about the record size times gap.
  for (size_t i = 0; i < wire.size(); ++i) {
    if (!write_all(&wire[i], 1)) return false;
    std::this_thread::sleep_for(gap);
  }
  return true;
}

bool Session::send_together(const Message& a, const Message& b) {
  std::lock_guard<std::mutex> g(io_mu_);
  Bytes wa, wb;
  if (!engine_ || fd_ < 0 || !engine_->seal(a.encode(), wa) || !engine_->seal(b.encode(), wb))
    return false;
  // Both records go out in one write.
  append(wa, wb);
  note("send two records in one segment: " + a.describe() + " + " + b.describe());
  return write_all(wa.data(), wa.size());
}

bool Session::send_partly_protected(const Message& m) {
  std::lock_guard<std::mutex> g(io_mu_);
  Bytes wire;
  // Only a PXP engine can seal part of a record; for any other engine this returns false without
  // writing.
  if (!engine_ || fd_ < 0 || !engine_->is_pxp() ||
      !static_cast<PxpEngine&>(*engine_).seal(m.encode(), wire, PxpEngine::Seal::partly_protected))
    return false;
  note("send partly protected: " + m.describe());
  return write_all(wire.data(), wire.size());
}

}  // namespace keystead
