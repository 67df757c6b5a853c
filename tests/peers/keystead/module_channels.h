// Channels between the server and the client's modules, carried to real
// sockets here; internal to the simulator.
//
// Server side opens (opcode 2 with the service name as a counted text):
// a local socket handed in by open() becomes a channel to module 0, and the
// client's open reply accepts or refuses it. Client side opens (opcode 14 with
// the target's address record [8, 1, port, IPv4], network order): the
// simulator connects to the target and acknowledges (opcode 14, status 0), or
// refuses with the scenario's channel answer, or 8 when the target cannot be
// reached. A client open whose first text is a name "[WS<text>]" instead is
// taken to the scenario's web target (127.0.0.1), when there is one. Data (opcode 3) flows both ways; a close (opcode 4) from either
// side ends the socket.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "keystead_sim.h"

namespace keystead {

class ModuleChannels {
 public:
  ModuleChannels(Session& s, uint8_t answer, uint16_t ws_target);
  ~ModuleChannels();
  // Opens a channel to module 0's service; fd is owned from here on. The
  // channel id, 0 when the request could not be sent.
  uint16_t open(const std::string& service, int fd);
  // True when the message belonged to a channel handled here.
  bool on_message(const Message& m);
  void stop_all();

 private:
  struct Channel {
    int fd = -1;
    uint8_t module = 0;
    bool open = false;
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::thread reader;
  };
  using Key = uint32_t;  // module << 16 | channel id
  void on_request(const Message& m);
  void on_reply(const Message& m, Channel& ch);
  void start(Channel* ch, uint8_t module, uint16_t id);
  void read_socket(Channel* ch, uint8_t module, uint16_t id);
  void end(Key key);
  void reap();
  bool send(uint8_t opcode, uint8_t status, uint8_t module, uint16_t id, const uint8_t* data = nullptr,
            size_t n = 0);

  Session& s_;
  const uint8_t answer_;
  const uint16_t ws_target_;  // host order; 0: none
  std::mutex mu_;
  std::map<Key, std::unique_ptr<Channel>> channels_;
  uint16_t next_id_ = 0x0100;
};

}  // namespace keystead
