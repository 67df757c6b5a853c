// Feeds frames from the site to the relay driver's dispatcher: the input is
// cut into frames by their own headers (a short last one is fed as it is), on
// a driver that already holds a TCP, a UDP and a subnet relay with a channel
// and a UDP slot open.
#include <cstring>
#include <vector>

#include "relay/datapath.h"
#include "relay/dispatch.h"

namespace {

void no_verdict(uint32_t, int) {}
int no_syn(syn_info*) { return 0; }
int take_ip(const stack_piece*, int) { return 0; }
int no_dgram(void*, size_t, stack_addr*, stack_addr*) { return -1; }
int no_listen(const stack_addr&, const stack_addr&) { return -1; }
int no_alias(uint32_t) { return 0; }
void alias(uint32_t) {}
void no_consumer(int, stack_handle) {}
void no_range(int, uint32_t, uint32_t, uint16_t, uint16_t) {}
void no_redirect(const stack_addr*) {}
const relay_stack_ops quiet_stack = {no_verdict, no_syn, take_ip,     no_dgram, no_listen,  no_alias,
                                     alias,      alias,  no_consumer, no_range, no_redirect};
int drop(void*, const uint8_t*, size_t) { return 0; }

void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}

std::vector<uint8_t> device_record_bytes(uint16_t key, uint16_t proto, const uint8_t lan[4], uint8_t prefix) {
    std::vector<uint8_t> r = {0, 0, 'D', 0};
    put16(r, key);
    put16(r, uint16_t(key + 0x1000));
    put16(r, 0);
    put16(r, proto);
    put16(r, 16);
    put16(r, 0x900);
    put16(r, 0);
    r.insert(r.end(), {1, 1, 0, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    r.insert(r.end(), {192, 168, 1, 17});
    r.insert(r.end(), lan, lan + 4);
    r.insert(r.end(), {prefix, 0});
    put16(r, 0);
    put16(r, 0xffff);
    put16(r, 0);
    put16(r, 0);
    r.insert(r.end(), {1, 'a', 0, 0, 1, 'b', 0, 0});
    r[0] = uint8_t(r.size());
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zez_state z;
    z.stack = &quiet_stack;
    z.tx.link = {drop, nullptr};
    z.status_dir = "/nonexistent";
    const uint8_t a[4] = {10, 127, 128, 140}, b[4] = {10, 127, 128, 141}, c[4] = {10, 127, 128, 144};
    std::vector<uint8_t> list = {8, 0, 'V', 4, 0, 0, 0, 0};
    for (const auto& r : {device_record_bytes(1, 0, a, 32), device_record_bytes(2, 1, b, 32), device_record_bytes(3, 0, c, 28)})
        list.insert(list.end(), r.begin(), r.end());
    relay_list_records(&z.relays, list.data(), list.size());
    range_list_build(&z.relays);
    z.icmp_on = true;
    syn_info syn{1, {2, 0x8813, 0x82807f0a}, {2, 0x5000, 0x8c807f0a}};
    relay_on_syn(&z, syn);
    size_t pos = 0;
    while (pos < size) {
        zez_frame f;
        const uint8_t* payload;
        if (!zez_frame_decode(data + pos, size - pos, &f, &payload)) {
            // The rest as one frame whose length says what is there.
            uint8_t buf[ZEZ_HDR] = {};
            memcpy(buf, data + pos, std::min(size - pos, ZEZ_HDR));
            zez_frame_decode(buf, ZEZ_HDR, &f, &payload);
            f.length = 0;
            zez_dispatch(&z, f, nullptr);
            break;
        }
        zez_dispatch(&z, f, payload);
        pos += ZEZ_HDR + f.length;
    }
    return 0;
}
