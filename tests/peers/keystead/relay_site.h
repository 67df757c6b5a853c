// The relay side of one server connection (see RelaySite in keystead_sim.h);
// internal to the simulator.
#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "keystead_sim.h"

namespace keystead {

class SiteRelay {
 public:
  SiteRelay(Session& s, const RelaySite& cfg);
  ~SiteRelay();
  // True when the message was the relay side's (activation, session request,
  // or any frame once the relay session is open).
  bool on_message(const Message& m);
  bool live() const;
  size_t silent_closes() const { return silent_closes_; }
  Bytes server_data(uint16_t channel);
  // Ends the relay session: every device connection is closed.
  void stop_all();
  bool send(uint8_t type, uint8_t op, uint16_t channel, const Bytes& payload = {});
  // The client's keep-alives on its relay connection, and their answers.
  size_t keepalives() const { return keepalives_; }
  void set_keepalive_silent(bool silent) { keepalive_silent_ = silent; }

 private:
  struct Channel;
  void on_activation(const Message& m);
  void on_session_request(const Message& m);
  void check_own_agent();
  void keepalive(const Message& m);
  void send_list();
  void keep_alive();
  void probe(const Message& m);
  void on_frame(const Message& m);
  const RelaySite::Endpoint* endpoint(uint32_t addr, uint16_t port, bool udp) const;
  Channel* channel(uint16_t id);
  void to_device(const Message& m);
  void control(const Message& m);
  void open_tcp(const Message& m);
  void answer_open(const Message& m);
  void read_device(Channel* ch, uint16_t id);
  // Relay data frames (type 0) of up to 4000 bytes each, sealed into one write.
  bool send_frames(uint16_t channel, const uint8_t* data, size_t n);
  void close_channel(Channel& ch);
  void close_by_client(uint16_t id);
  void reap();
  void open_udp(const Message& m);
  void udp_out(const Message& m);
  void udp_back(Channel* ch, uint16_t id, const Bytes& d);
  void ping(const Message& m);
  // The router's ICMP error (type, code) about the request p.
  void router_error(const Bytes& p, size_t hl, uint8_t type, uint8_t code);
  bool tunnel_offer(const Message& m);
  bool tunnel_side(const Message& m);
  void forget_offer();

  Session& s_;
  const RelaySite cfg_;
  std::atomic<bool> live_{false};
  std::atomic<bool> stop_{false};
  size_t opens_ = 0;  // session thread only
  std::atomic<size_t> silent_closes_{0};
  std::thread liveness_;
  std::mutex mu_;
  std::map<uint16_t, std::unique_ptr<Channel>> channels_;
  // The data tunnel: the offer's key material and flags, the tunnel
  // connection once it joined, and (on that connection) whose tunnel it is.
  Bytes tunnel_key_;
  uint8_t tunnel_flags_ = 0;
  std::atomic<Session*> tunnel_{nullptr};
  std::atomic<bool> on_tunnel_{false};
  std::atomic<size_t> keepalives_{0};
  std::atomic<bool> keepalive_silent_{false};
  SiteRelay* tunnel_of_ = nullptr;
  std::map<uint16_t, Bytes> server_data_;  // channels the client opened
  std::vector<Message> held_opens_;  // session thread only
  bool opens_released_ = false;
};

}  // namespace keystead
