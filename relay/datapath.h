// The relay datapath: a local program's TCP connections and UDP datagrams to
// relayed addresses, between the stack glue and the site's frames.
//
// TCP: the stack parks a SYN to a relayed address; the driver asks the site to
// open a channel (type 2); on success the verdict REDIR makes the stack connect
// to the driver's redirect listener, whose accepted socket is bound to the
// channel; data then goes as type-0 frames both ways. UDP datagrams travel in
// UDP slots (types 6, 4 and 5); datagrams from the site go into the virtual
// LAN as raw IPv4 through the stack.
//
// Every pending SYN gets a verdict when its channel or relay goes away.
//
// Server relays run the other way (relay/server_relay.cpp): the site asks for
// a connection to a server on the PC, which comes from the relay's source
// address through a listener of the stack glue.
//
// Server UDP relays: the site sends datagrams (type 4) that go into the
// virtual LAN from the relay's address, to the PC or as a broadcast.
#pragma once
#include <cstddef>
#include <cstdint>

#include "relay/zez_state.h"

// Event-loop classes of a bound channel's socket: the class the site's
// "block all" frame stops, and the one the server connection's backlog stops.
constexpr uint32_t ZEZ_SITE_BLOCK_CLASS = 0x00000001;
constexpr uint32_t ZEZ_LINK_BACKLOG_CLASS = 0x80000000;
constexpr uint32_t ZEZ_CHANNEL_CLASSES = ZEZ_SITE_BLOCK_CLASS | ZEZ_LINK_BACKLOG_CLASS;

// Most bytes a channel holds for a local program that does not read (queued
// while the channel waits, or the socket's backlog). The site is paused once
// the backlog starts, but what is already on the way still comes: up to the
// socket buffers of the server connection on both ends (a few MiB each). A
// site that goes on sending past this ends the channel, never the driver.
constexpr uint64_t ZEZ_CHANNEL_BACKLOG_MAX = 16u << 20;

// Hash of a TCP connection as its SYN carried it.
uint32_t syn_hash(const syn_info& s);

// Passes a verdict (SYN_DROP, SYN_REJECT, SYN_REDIR, SYN_CONT) for the
// intercepted SYN id to the stack glue.
void relay_syn_answer(zez_state* z, uint32_t id, int verdict);
// Takes every SYN waiting in the glue's queue and handles it.
int syn_poll(zez_state* z);
void relay_on_syn(zez_state* z, const syn_info& syn);

// The channel a frame addresses (slot and generation must match), or null.
zez_channel* channel_lookup(zez_state* z, uint16_t id);

// Type 2 from the site: the answer to an open request.
void channel_open_reply(zez_state* z, zez_channel* ch, uint8_t status);
// Type 0 from the site.
void channel_from_site(zez_state* z, zez_channel* ch, const uint8_t* data, size_t len);
// Type 1 op 0 / 1 from the site: pause or resume reading the channel's socket.
void channel_pause(zez_channel* ch, bool pause);
void channel_close(zez_state* z, zez_channel* ch, bool notify);
// A relay went down: DROP for all its pending SYNs, no pending opens left.
void relay_close_channels(zez_state* z, relay_record* rel);

// The redirect listener is readable: binds the accepted connection to its
// waiting channel. Returns 0 (the driver goes on whatever happens).
int relay_accept_redirect(zez_state* z, plat_socket_t listener);

// Driver tick: a channel still waiting for its redirected connection on its
// second sweep is closed with notice.
void channel_sweep(zez_state* z);

// Count of channels in a state (for tests and the status texts).
int channel_count(const zez_state* z, uint8_t state);

// --- server relays --------------------------------------------------------
// Type 12 from the site: a connection to a server on the PC is asked for.
void server_relay_open(zez_state* z, const uint8_t* payload, size_t len);
// A connecting channel's connect ended (error 0: connected); non-zero when
// the answer could not be sent.
int server_relay_connected(zez_state* z, zez_channel* ch, int error);
// The source addresses the server relays added as aliases go again.
void server_aliases_release(zez_state* z);

// --- UDP ----------------------------------------------------------------
// Takes one datagram from the glue's queue and forwards it: 1, 0 when the
// queue was empty, or -1 when the transport failed.
int udp_from_lan(zez_state* z);
// Type 5 from the site: a datagram in answer on a slot.
void udp_from_site(zez_state* z, const zez_frame& f, const uint8_t* payload);
// Type 4 from the site: a server UDP relay's datagram into the LAN.
void server_udp_from_site(zez_state* z, const zez_frame& f, const uint8_t* payload);
// Where such a datagram goes by its flags: the given destination (0x02),
// 255.255.255.255 (0x01 and 0x04), the LAN broadcast (0x01), else the PC.
uint32_t server_udp_destination(const zez_state* z, uint8_t flags, uint32_t given);
// Raw IPv4 UDP into the virtual LAN (fragments when the stack refuses the
// size): 0, or -1.
int lan_send_udp(zez_state* z, const stack_addr& src, const stack_addr& dst, const uint8_t* data, size_t len,
                 bool verbose);
