// Test bench of the relay engine: a driver state whose frames land in a list,
// a fake stack glue that records verdicts and packets, and builders for the
// site's relay-list records.
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdint>
#include <string>
#include <vector>

#include "core/device.h"
#include "core/log.h"
#include "relay/dispatch.h"
#include "relay/relays.h"
#include "relay/zez_state.h"
#include "tests/support/ram_log.h"

using bytes = std::vector<uint8_t>;

inline uint32_t ip4(const char* text) { return inet_addr(text); }

struct sent_frame {
    zez_frame f;
    bytes payload;
};

// What the fake glue saw and what it answers.
struct fake_glue {
    std::vector<std::pair<uint32_t, int>> verdicts;
    std::vector<syn_info> syns;         // handed out by syn_dequeue
    std::vector<bytes> datagrams;       // handed out by dequeue_datagram
    stack_addr dgram_src{}, dgram_dst{};
    std::vector<bytes> packets;         // sent by send_ip
    size_t mtu = 1500;                  // larger packets fail with 10040
    stack_addr orig_src{}, orig_dst{};  // what the redirected connection was
    std::vector<std::pair<int, stack_handle>> consumers;
    struct range {
        int kind;
        uint32_t first, last;
        uint16_t low, high;
    };
    std::vector<range> ranges;
    stack_addr redirect{};
    int listen_port = -1;  // what relay_listen answers (network order), -1: it fails
};
extern fake_glue glue;
extern const relay_stack_ops fake_stack_ops;

// A 'D' or 'S' record. Addresses as text; ranges as (low, high).
struct relay_spec {
    char tag = 'D';
    uint16_t key = 1;
    uint32_t id = 0x1001;
    uint16_t protocol = 0;
    uint16_t limit = 16;
    uint16_t flags = 0;
    uint8_t e = 0x01;
    uint8_t owner_or_prefix = 0;
    uint8_t sub = 0;
    const char* given = "192.168.1.17";
    const char* lan = "10.127.128.140";
    uint8_t prefix = 32;
    std::vector<std::pair<uint16_t, uint16_t>> ranges = std::vector<std::pair<uint16_t, uint16_t>>(1, {80, 80});
    std::string name1 = "web", name2 = "Web UI";
    bytes items;  // raw sub-records
};
bytes relay_record_bytes(const relay_spec& s);
bytes version_record(uint8_t version, uint32_t capability = 0);
// Any record: LE16 length, tag, then the body.
bytes raw_record(char tag, const bytes& body);
bytes join(std::initializer_list<bytes> parts);
// A socket listening on 127.0.0.1 at a port the system picks; its address
// goes to *at.
plat_socket_t loopback_listener(sockaddr_in* at);

class relay_test : public ::testing::Test {
 protected:
    zez_state z;
    std::vector<sent_frame> frames;
    int fail_sends = 0;  // this many next sends fail
    std::vector<int> reports;
    std::vector<std::pair<int, std::string>> events;

    void SetUp() override;
    void TearDown() override;

    // Loads records into the relay set as a type-8 frame would, then builds
    // the range lists.
    void load(const bytes& records);
    void frame_in(uint8_t type, uint8_t op, uint16_t ch, const bytes& payload = {}, uint8_t ext = 0);
    // The frames of one type sent since the last call of take().
    std::vector<sent_frame> take(int type = -1);
    syn_info syn(uint32_t id, const char* src, uint16_t sport, const char* dst, uint16_t dport);

 public:
    int sink_frame(const uint8_t* msg, size_t len);
};

// The RAM log for one test: whether a line holding text was logged.
struct log_capture {
    device_record rec{};
    log_capture() {
        ramlog_init(&rec, RAMLOG_DEFAULT_LIMIT);
        ramlog_clear_all();
        core_entry(&rec);
    }
    ~log_capture() { core_release(); }
    static bool has(const std::string& text) {
        for (const auto& l : ram_log_texts())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};
