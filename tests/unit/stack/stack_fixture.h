// Test bench of the stack: a fake host (clock, sockets, events) and a fake
// PC that builds frames and reads what the stack sends back.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "relay/stack/stack_impl.h"

using bytes = std::vector<uint8_t>;

// A socket of the fake host. Tests play its far end.
struct fake_socket {
    bool listener = false;
    bool closed = false;
    uint32_t laddr = 0, faddr = 0;  // network byte order
    uint16_t lport = 0, fport = 0;
    bool connecting = false;
    bool connect_done = false;  // the test completes a pending connect
    int so_error = 0;
    std::string to_stack;  // what the far end sends
    bool eof = false;
    int recv_err = 0;
    std::string from_stack;  // what the stack sent
    size_t send_room = SIZE_MAX;
    int send_err = 0;
    bool shut_wr = false;
    int pending_accepts = 0;
    int options[4] = {};
};

struct fake_host_state {
    uint64_t now = 1000000;
    std::map<stack_handle, fake_socket> socks;
    std::map<stack_handle, bool> events;
    stack_handle next = 100;
    int next_connect_err = WSAEINPROGRESS;  // 0 = connects at once
    int next_socket_err = 0;
    uint16_t next_port = 40000;
};
extern fake_host_state fake;
extern const stack_host_ops fake_host_ops;

fake_socket& fake_sock(stack_handle h);
stack_handle last_socket();
// Adds an accepted socket whose names are crosswise those of h.
stack_handle fake_peer_of(stack_handle h);

// --- addresses and frames -------------------------------------------------------------
uint32_t ip4(const char* text);  // network byte order
uint16_t be16(uint16_t host);    // network byte order
extern const uint8_t PC_MAC[6];
extern const uint8_t BCAST_MAC[6];
constexpr const char* PC_IP = "10.127.128.130";
constexpr const char* GW_IP = "10.127.128.129";

struct ip_fields {
    uint8_t ttl = 64;
    uint8_t tos = 0;
    uint16_t id = 7;
    uint16_t frag = 0;  // flags and offset field
    bytes options;      // IP options (padded by the caller to 4 bytes)
    int total_len = -1; // override
    bool bad_sum = false;
};
bytes ip_packet(uint32_t src, uint32_t dst, uint8_t proto, const bytes& payload, const ip_fields& o = {});
bytes eth_frame(const bytes& payload, uint16_t type = 0x0800, const uint8_t* dst = nullptr, const uint8_t* src = nullptr);
bytes tcp_segment(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, uint32_t seq, uint32_t ack,
                  uint8_t flags, uint16_t win, const bytes& data = {}, const bytes& options = {});
bytes udp_datagram(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, const bytes& data, bool checksum = true);
bytes icmp_echo(uint8_t type, uint16_t id, uint16_t seq, const bytes& data);
bytes arp_request(uint32_t sender, uint32_t target, const uint8_t* mac = PC_MAC);
bytes text(const std::string& s);

// A frame the stack sent, taken apart.
struct sent_frame {
    bytes raw;
    uint16_t type = 0;
    const uint8_t* ip = nullptr;
    uint32_t hlen = 0;
    uint8_t proto = 0, ttl = 0, tos = 0;
    uint16_t frag = 0, total = 0;
    uint32_t src = 0, dst = 0;
    // TCP
    uint16_t sport = 0, dport = 0;
    uint32_t seq = 0, ack = 0;
    uint8_t flags = 0;
    uint16_t win = 0;
    bytes options;
    bytes payload;  // TCP/UDP payload, or the ICMP message
    bool ip_sum_ok = false, l4_sum_ok = false;
};
sent_frame parse_frame(const bytes& raw);

class StackTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    void input(const bytes& frame) { stack_frame_input(frame.data(), frame.size()); }
    void input_ip(const bytes& packet) { input(eth_frame(packet)); }
    std::vector<sent_frame> sent();  // everything queued for the TAP since the last call
    // One pass of the TAP loop's wait and poll, after the clock moved by ms.
    void pump(uint64_t ms = 0);
    // Slow ticks, each after 500 ms.
    void ticks(int n);
    stack_sock* tcp_socket_for(uint16_t gport);
    int socket_count();
};
