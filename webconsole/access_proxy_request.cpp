// Port requests: their wire form, and the WSS thread's side of the exchange.
#include <cstring>

#include "core/ipc.h"
#include "platform/net.h"
#include "serverlink/payload.h"
#include "webconsole/access_proxy.h"

namespace {

// A request that is exactly this one byte closes every port. access_proxy_parse tells it apart by
// its length of 1.
constexpr uint8_t CLOSE_ALL = 'X';
// Room for any answer. access_proxy_open accepts only one of exactly PROXY_ANSWER_SIZE bytes.
constexpr size_t ANSWER_ROOM = 64;

// Answers to earlier requests that nobody waited for (a close, or one that
// came after its wait ended) must not be taken for the next one's.
void drop_stale_answers() {
    uint8_t buf[ANSWER_ROOM];
    // Reads answers until ipc_recv gives a negative result, keeping none of them.
    while (ipc_recv(PROXY_IPC_ANSWER, buf, sizeof buf, -1) >= 0) {}
}

void post(const proxy_request& r) {
    uint8_t req[PROXY_REQUEST_SIZE];
    access_proxy_encode(r, req);
    ipc_send(IPC_ID_ZID, PROXY_IPC_REQUEST, req, sizeof req);
}

}  // namespace

// The wire form is a flags byte, one zero byte, the port in 2 bytes and the address in 4. Port and
// address are copied as they stand, so both stay in network order.
int access_proxy_parse(const uint8_t* data, size_t len, proxy_request* out) {
    if (len == 1 && data[0] == CLOSE_ALL) return PROXY_REQ_CLOSE_ALL;
    if (len != PROXY_REQUEST_SIZE) return PROXY_REQ_BAD;
    ks_reader r(data, len);
    out->flags = r.u8();
    r.skip(1);
    const uint8_t* port = r.bytes(2);
    const uint8_t* addr = r.bytes(4);
    if (r.bad) return PROXY_REQ_BAD;
    memcpy(&out->port, port, 2);
    memcpy(&out->address, addr, 4);
    return (out->flags & PROXY_OPEN) ? PROXY_REQ_OPEN : PROXY_REQ_CLOSE;
}

size_t access_proxy_encode(const proxy_request& r, uint8_t out[PROXY_REQUEST_SIZE]) {
    // Zeroing first leaves every byte past the eight written at 0.
    memset(out, 0, PROXY_REQUEST_SIZE);
    ks_writer w(out, PROXY_REQUEST_SIZE);
    w.u8(r.flags);
    w.u8(0);
    w.bytes(&r.port, 2);
    w.bytes(&r.address, 4);
    return PROXY_REQUEST_SIZE;
}

int access_proxy_open(uint32_t address, uint16_t port, bool marked, uint32_t* local_address,
                      uint16_t* local_port) {
    // Draining before posting means the answer awaited below can only follow this request.
    drop_stale_answers();
    proxy_request r = {uint8_t(PROXY_OPEN | (marked ? PROXY_MARKED : 0)), htons(port), address};
    post(r);
    uint8_t answer[ANSWER_ROOM] = {};
    int n = ipc_recv(PROXY_IPC_ANSWER, answer, sizeof answer, PROXY_ANSWER_WAIT_MS);
    // No answer within PROXY_ANSWER_WAIT_MS, or one of the wrong size, fails the open.
    if (n != int(PROXY_ANSWER_SIZE)) return -1;
    ks_reader a(answer, PROXY_ANSWER_SIZE);
    memcpy(local_address, a.bytes(4), 4);
    memcpy(local_port, a.bytes(2), 2);
    *local_port = ntohs(*local_port);
    // A local port of 0 in the answer means the proxy opened nothing.
    return *local_port ? 0 : -1;
}

void access_proxy_close(uint32_t address, uint16_t port) {
    // Flags 0 has no PROXY_OPEN bit, so the proxy parses this as a close. No answer is awaited.
    proxy_request r = {0, htons(port), address};
    post(r);
}

void access_proxy_close_all() {
    const uint8_t x = CLOSE_ALL;
    ipc_send(IPC_ID_ZID, PROXY_IPC_REQUEST, &x, 1);
}
