// Feeds Ethernet frames to the stack. The input is a sequence of frames, each
// preceded by its 16-bit length, so fragments and connections build up across
// frames. SYNs are continued with alternating verdicts against a host whose
// sockets connect at once and accept everything; every frame the stack sends
// must be at least an Ethernet header and carry a valid IPv4 header checksum.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/errors.h"
#include "relay/stack/stack_impl.h"

namespace {
uint64_t now_ms = 1000000;
std::map<stack_handle, bool> events;
stack_handle next_handle = 10;

uint64_t f_now() { return now_ms; }
stack_handle f_socket(int*) { return next_handle++; }
int f_option(stack_handle, stack_sockopt, int) { return 0; }
int f_connect(stack_handle, uint32_t, uint16_t, int*) { return 0; }
int f_listen(stack_handle, uint32_t, uint16_t, int, int*) { return 0; }
stack_handle f_accept(stack_handle, int* err) {
    *err = WSAEWOULDBLOCK;
    return STACK_NO_HANDLE;
}
long f_recv(stack_handle s, void* buf, size_t n, int* err) {
    if (s % 3 == 0 && n > 0) {  // some host sockets have data for the PC
        size_t k = n < 700 ? n : 700;
        std::memset(buf, 'h', k);
        return static_cast<long>(k);
    }
    *err = WSAEWOULDBLOCK;
    return -1;
}
long f_send(stack_handle, const void*, size_t n, int*) { return static_cast<long>(n); }
void f_nothing(stack_handle) {}
int f_pending(stack_handle) { return 0; }
int f_name(stack_handle, uint32_t* a, uint16_t* p) {
    *a = 0x0100007F;
    *p = 1;
    return 0;
}
stack_handle f_event_new() {
    stack_handle h = next_handle++;
    events[h] = false;
    return h;
}
void f_event_set(stack_handle e) { events[e] = true; }
void f_event_reset(stack_handle e) { events[e] = false; }
bool f_event_is_set(stack_handle e) { return events[e]; }
int f_wait(stack_wait_entry* set, int n, int) {
    for (int i = 0; i < n; i++) set[i].got = set[i].want & (STACK_WANT_READ | STACK_WANT_WRITE);
    return n;
}
const stack_host_ops host = {f_now,  f_socket,   f_option,    f_connect,     f_listen,       f_accept, f_recv,
                             f_send, f_nothing,  f_nothing,   f_pending,     f_name,         f_name,   f_event_new,
                             f_event_set, f_event_reset, f_event_is_set, f_nothing, f_wait};

void check_output() {
    size_t len;
    while (uint8_t* f = tx_queue_pop(&len)) {
        if (len < 14) std::abort();
        if (f[12] == 0x08 && f[13] == 0x00) {
            if (len < 34) std::abort();
            uint32_t hlen = (f[14] & 0x0F) * 4u;
            if (hlen < 20 || 14 + hlen > len || stack_checksum(f + 14, hlen) != 0) std::abort();
        }
        delete[] f;
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    stack_set_host(&host);
    glue_reset_for_tests();
    events.clear();
    if (stack_start() != 0) std::abort();
    stack_handle consumer = f_event_new();
    relay_set_consumer(2, consumer);
    relay_set_consumer(0, f_event_new());
    stack_addr target{2, 0x1234, 0x0100007F};
    syn_set_redirect(&target);
    relay_register(0, 0x8C807F0A, 0x9F807F0A, 0, 65535);  // 10.127.128.140-159, every port
    stack_add_alias(0x8C807F0A);
    int verdict = 0;
    while (size >= 2) {
        size_t n = static_cast<size_t>(data[0] << 8 | data[1]) % 1600;
        data += 2;
        size -= 2;
        if (n > size) n = size;
        uint8_t frame[1600];
        std::memcpy(frame, data, n);
        stack_frame_input(frame, n);
        data += n;
        size -= n;
        syn_info syn;
        while (syn_dequeue(&syn)) syn_verdict(syn.id, verdict++ % 4);
        uint8_t dgram[64];
        while (relay_dequeue_datagram(dgram, sizeof dgram, nullptr, nullptr) >= 0) {}
        syn_apply_verdicts();
        stack_waitset ws;
        int timeout;
        stack_poll_fill(&ws, &timeout);
        f_wait(ws.entries.data(), ws.count(), timeout);
        now_ms += 251;
        stack_poll(&ws);
        check_output();
    }
    glue_reset_for_tests();
    return 0;
}
