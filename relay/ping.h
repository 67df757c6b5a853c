// Relayed ping: ICMP echo requests that the stack does not answer itself come
// from its ping mailbox and go to the site as type-16 frames (always on the
// driver's server connection); the site's echo replies go back into the
// virtual LAN with the addresses the PC used.
//
// Replies are matched to their request by the address the request was sent to
// and its ICMP id, so concurrent pings to several relays each get their own
// answers; a broadcast's (to all ones, or to a subnet relay's directed
// broadcast) by its id alone, as any host it reaches may answer. The site's ICMP errors about a request (unreachable, time
// exceeded, parameter problem) go back the same way, matched through the
// request they quote, whose addresses become the PC's again; other ICMP
// messages from the site answer nothing the PC asked and are dropped.
//
// The ping targets that the server link probes by TCP connect are in
// relay/ping_targets.h.
#pragma once
#include <cstddef>
#include <cstdint>

#include "relay/zez_state.h"

// Registers the driver's mailbox with the stack and its event loop.
void icmp_listener_start(zez_state* z);
void icmp_listener_stop(zez_state* z);
// One echo request from the mailbox.
void ping_relay(zez_state* z, const uint8_t* packet, size_t len);
// A type-16 frame from the site: an echo reply or an ICMP error.
void ping_reply(zez_state* z, const uint8_t* packet, size_t len);
// The Internet checksum (RFC 1071) of len bytes, as it goes on the wire.
uint16_t ping_checksum(const uint8_t* data, size_t len);
// Sets the packet's IPv4 header and ICMP checksums and sends it raw into the
// virtual LAN, only while the ICMP listener is on: the stack's result, or -1.
int icmp_send_to_lan(zez_state* z, uint8_t* packet, size_t len);
