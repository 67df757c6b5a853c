// Listeners for the three direct methods and the list of sessions.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal.h"

namespace keystead {

Server::Server(ServerOptions options)
    : options_(std::move(options)),
      log_(std::make_shared<Log>(options_.log_file, options_.log_to_stderr)),
      scenario_(options_.scenario) {}

Server::~Server() { stop(); }

// Loads the credentials and the wake pipe, then binds one listener per address and per method
// whose port is not negative. The first failure returns false with the reason in error. Listeners
// made before that failure stay in listeners_, and stop() closes them.
bool Server::start(std::string* error) {
  std::string err;
  creds_ = Credentials::load(options_.cert_file, options_.key_file, &err);
  if (!creds_) {
    if (error) *error = err;
    return false;
  }
  if (pipe2(wake_, O_CLOEXEC) != 0) {
    if (error) *error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  // Indexed by method - 1. A negative port leaves that method without a listener on every address.
  const int ports[3] = {options_.port1, options_.port2, options_.port3};
  for (const std::string& addr : options_.addresses) {
    for (int method = 1; method <= 3; ++method) {
      if (ports[method - 1] < 0) continue;
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(uint16_t(ports[method - 1]));
      if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) {
        if (error) *error = "not an IPv4 address: " + addr;
        return false;
      }
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0) {
        if (error)
          *error = "listen on " + addr + ":" + std::to_string(ports[method - 1]) + ": " + strerror(errno);
        if (fd >= 0) close(fd);
        return false;
      }
      socklen_t len = sizeof sa;
      // Reads the bound port back, so a configured port 0 (the kernel picks one) is reported as
      // the real port by port() and in the log.
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
      listeners_.push_back({fd, method, ntohs(sa.sin_port)});
      log_->line("listening for method " + std::to_string(method) + " on " + addr + ":" +
                 std::to_string(ntohs(sa.sin_port)));
    }
  }
  // Started only after every listener exists, because accept_loop copies listeners_ into its poll
  // set once.
  thread_ = std::thread([this] { accept_loop(); });
  return true;
}

// Runs once: later calls return at the stopping_ check. The byte on the wake pipe ends accept_loop
// so it can be joined. Every session socket is shut down before any session thread is joined, so
// that blocked reads return. The final notify lets a waiting wait_session return.
void Server::stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  if (thread_.joinable()) {
    char c = 0;
    if (write(wake_[1], &c, 1) < 0) {
    }
    thread_.join();
  }
  for (auto& l : listeners_) close(l.fd);
  listeners_.clear();
  for (int& fd : wake_)
    if (fd >= 0) close(fd), fd = -1;
  std::vector<std::shared_ptr<Session>> all = sessions();
  for (auto& s : all) s->shutdown_socket();
  for (auto& s : all) {
    if (s->thread_.joinable()) s->thread_.join();
    if (s->steps_.joinable()) s->steps_.join();
  }
  cv_.notify_all();
}

// With several addresses, the first listener for the method answers; 0 means no listener for it.
uint16_t Server::port(int method) const {
  for (const auto& l : listeners_)
    if (l.method == method) return l.port;
  return 0;
}

void Server::set_scenario(const Scenario& s) {
  std::lock_guard<std::mutex> g(mu_);
  scenario_ = s;
}

bool Server::set_certificate(const std::string& cert_file, const std::string& key_file,
                             std::string* error) {
  auto c = Credentials::load(cert_file, key_file, error);
  if (!c) return false;
  std::lock_guard<std::mutex> g(mu_);
  creds_ = c;
  return true;
}

// Hands out sessions in accept order, each only once, with handed_out_ as the cursor. Returns null
// on timeout, or when stopping with none left to hand out.
std::shared_ptr<Session> Server::wait_session(Millis timeout) {
  std::unique_lock<std::mutex> g(mu_);
  if (!cv_.wait_for(g, timeout, [&] { return handed_out_ < sessions_.size() || stopping_; }) ||
      handed_out_ >= sessions_.size())
    return nullptr;
  return sessions_[handed_out_++];
}

// Polls every 20 ms and returns the first session in accept order whose phase reached authorised.
// Even a zero timeout gets one pass.
std::shared_ptr<Session> Server::wait_authorised(Millis timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    for (auto& s : sessions())
      if (s->phase() >= Phase::authorised) return s;
    std::this_thread::sleep_for(Millis(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return nullptr;
}

std::vector<std::shared_ptr<Session>> Server::sessions() const {
  std::lock_guard<std::mutex> g(mu_);
  return sessions_;
}

std::vector<std::string> Server::log_lines() const { return log_->lines(); }

// Entry i of fds belongs to listeners_[i], and the wake pipe is last. Each session is built under
// mu_ with the scenario and credentials current at accept time, so set_scenario and
// set_certificate affect only later connections.
void Server::accept_loop() {
  std::vector<pollfd> fds;
  for (const auto& l : listeners_) fds.push_back({l.fd, POLLIN, 0});
  fds.push_back({wake_[0], POLLIN, 0});
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event on the wake pipe ends the loop, even if connections are still pending on the
    // listeners.
    if (fds.back().revents) return;
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int fd = accept4(fds[i].fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> g(mu_);
      int id = next_id_++;
      std::shared_ptr<Session> s(
          new Session(id, listeners_[i].method, fd, scenario_, creds_, log_, options_.log_messages));
      char ip[INET_ADDRSTRLEN] = "?";
      inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
      log_->line("#" + std::to_string(id) + " m" + std::to_string(listeners_[i].method) +
                 " accepted from " + ip + ":" + std::to_string(ntohs(peer.sin_port)));
      // The thread gets a raw pointer; the shared_ptr stored in sessions_ keeps the session alive
      // while it runs.
      s->thread_ = std::thread([p = s.get()] { p->run(); });
      sessions_.push_back(s);
      cv_.notify_all();
    }
  }
}

}  // namespace keystead
