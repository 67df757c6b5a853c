// The user-mode IPv4 stack that serves the virtual LAN 10.127.128.128/27 on
// the TAP adapter, and the glue that the rest of the program steers it with.
//
// The stack is the only host on the LAN besides the PC: it owns the gateway
// 10.127.128.129 (MAC 00:5E:C0:00:73:10), answers ARP and ping for the gateway
// and every alias, leases 10.127.128.130 to the PC by DHCP, and terminates
// every TCP connection and UDP flow the PC opens, whatever the destination.
// TCP connections go on over host sockets (to the relay driver's redirect
// listener, to 127.0.0.1 for the gateway, or to the real destination, as the
// verdict for the intercepted SYN says); UDP payload is queued for the relay
// driver, and its replies come back as raw IPv4 (stack_send_ip).
//
// One thread (tap_thread) runs all stack code under the stack lock; the
// functions below that other threads call say which locks they take.
//
// TCP window scaling (RFC 7323) is answered and offered with a shift of 0 for
// our own window (the receive ring is 64 KiB); the PC's shift lets a stream
// to it have up to TCP_SND_RING_SCALED in flight.
//
// Not implemented: IPv6, IP options on output, ARP requests and an ARP cache,
// TCP timestamps, selective acknowledgements and keep-alive probes, urgent
// data (the pointer is tracked, the data is ordinary), more than one DHCP
// lease.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include "core/ioloop.h"
#include "relay/stack/host.h"

// An IPv4 endpoint laid out like a socket address: family 2, port and
// address in network byte order.
struct stack_addr {
    uint16_t family;
    uint16_t port;
    uint32_t addr;
};

// The answer to an intercepted SYN (4 = pending, never given by a caller).
enum syn_verdict_value : int { SYN_DROP = 0, SYN_CONT = 1, SYN_REDIR = 2, SYN_REJECT = 3, SYN_PENDING = 4 };

struct syn_info {
    uint32_t id;  // never 0
    stack_addr src;  // the PC's endpoint
    stack_addr dst;  // the endpoint the PC addressed
};

// 1 while the TAP device cannot be used; the TAP thread sets it, the tray
// reads it.
extern std::atomic<int> adapter_error;
// 1 while the privileged service that sets the relays' routes cannot be
// reached; the tray's service client sets it, the relay driver reads it.
extern std::atomic<int> service_error;

// What the tray gives the TAP thread: its stop and reset events, the
// refresh of its window and the opening of the adapter's device (a kernel
// interface name; *offload asks for the virtio-net header and tells whether
// the descriptor has it; -1 with *err on failure), which the tray may have
// done by someone allowed to (none: the stack opens it through the platform
// layer). This is their one install point; call it before tap_thread starts
// (a later call is seen by the next pass of the thread).
struct stack_tray_hooks {
    stack_handle stop_event;
    stack_handle reset_event;
    void (*post_refresh)();
    int (*open_adapter)(const char* name, bool* offload, int* err) = nullptr;
};
void stack_set_tray_hooks(const stack_tray_hooks& hooks);

// --- start and the TAP thread ------------------------------------------------
int stack_start();  // 0, or -1 when the stack cannot be set up
// The one lease the stack's DHCP server offers the PC: address and mask in
// network byte order (after stack_start).
void stack_lease(uint32_t* address, uint32_t* mask);
// Runs until the stop event is set (then 0). The text is the adapter's GUID
// in braces, or a kernel interface name.
int tap_thread(const char* adapter);

// --- aliases: addresses (network byte order) the stack answers for -----------
void stack_add_alias(uint32_t addr);  // no duplicate check: callers test first
void stack_del_alias(uint32_t addr);
int stack_is_alias(uint32_t addr);

// --- UDP ranges and the datagram queue (kind 0), SYN queue (kind 2) ---------
// Sets the consumer event of a queue (or none) and forgets its ranges and
// pending entries. SYNs not yet taken from the queue are dropped.
void relay_set_consumer(int kind, stack_handle event);
// Addresses in network byte order, ports in host order, both inclusive.
void relay_register(int kind, uint32_t first_addr, uint32_t last_addr, uint16_t first_port, uint16_t last_port);
// Oldest datagram: bytes copied (the rest of a longer one is lost), 0 for an
// empty datagram, -1 when the queue is empty.
int relay_dequeue_datagram(void* buf, size_t cap, stack_addr* src, stack_addr* dst);

// --- SYN interception -------------------------------------------------------
// Sets the redirect target of verdict REDIR (nullptr clears it). SYNs not yet
// taken from the queue are dropped.
void syn_set_redirect(const stack_addr* target);
int syn_intercept_active();
int syn_dequeue(syn_info* out);  // 1 or 0
void syn_verdict(uint32_t id, int verdict);

// --- connections into the LAN -----------------------------------------------
// A one-shot listener on 127.0.0.1: whoever connects to the returned port
// (network byte order) reaches the PC's guest endpoint as a connection from
// src. -1 on failure.
int relay_listen(const stack_addr& src, const stack_addr& guest);

// For a socket accepted from the redirect listener: the endpoint the PC
// addressed (orig_dst) or the PC's own endpoint (orig_src). 0 or -1.
int stack_get_orig_dst(stack_handle s, stack_addr* out);
int stack_get_orig_src(stack_handle s, stack_addr* out);

// --- raw IPv4 towards the PC ----------------------------------------------
struct stack_piece {
    const void* data;
    size_t len;
};
// Sends one complete IPv4 packet (checksums filled by the caller) made of the
// pieces. Total length, or -1 with the error 10040 (over 1500 bytes) or 10055
// (no memory) as last error. Takes no stack lock.
int stack_send_ip(const stack_piece* pieces, int count);

// --- ICMP echo requests for addresses the stack does not answer itself ------
// The ping handler's mailbox is an event-loop mailbox record (flag
// IOS_MAILBOX_REC); each message is one echo request packet. Unregistering
// the record from its event loop also unregisters it here.
using ping_mailbox = ios_sock;
void ping_mailbox_register(ping_mailbox* box);
void ping_mailbox_unregister(ping_mailbox* box);  // only when it is the registered one
void ping_mailbox_deliver(uint8_t* packet, size_t len);  // takes ownership (new[])
// The oldest packet (free with delete[]) and its length, or nullptr.
uint8_t* ping_mailbox_pop(ping_mailbox* box, size_t* len);
