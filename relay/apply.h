// Putting a complete relay list into effect, and taking it away again: the
// relays' addresses in the virtual LAN (aliases and routes, through the
// host's virtual-LAN hooks), their UDP ranges and the SYN interception in the
// stack glue, and the TCP redirect listener on 127.0.0.1.
//
// UDP broadcast relays get /32 routes for their directed broadcast alias and
// for 255.255.255.255; the stack then queues broadcasts to the LAN broadcast
// address and 255.255.255.255 only on the ports some broadcast relay serves.
//
// Route scope: a site names the networks it wants routed into the virtual
// LAN, so what it may have is held to the scope of core/route_scope.h before
// the list is applied: no reserved network, nothing wider than a /8, nothing
// equal to or inside a network the host is connected to, and no more than one
// adapter's bound of networks and addresses (taken narrowest first). A refused
// relay is logged with its cause, stays down and gets no route; the rest of
// the list is applied.
#pragma once
#include "relay/zez_state.h"

// Holds the active device relays to the route scope; refused ones go down.
void relay_route_scope(zez_state* z);

// 1 on success; 0 when the listener or the relays could not be set up.
int relay_redirect_listen(zez_state* z);
void relay_apply(zez_state* z, int list, bool udp);
void relay_unapply(zez_state* z, int list, bool udp);
// Undoes everything relay_redirect_listen did: channels' pending SYNs are
// dropped, the redirect target cleared, relays unapplied, the listener closed.
void relay_lan_release(zez_state* z);
// One step of a loop that has nothing but the host to serve: waits up to a
// second on the thread's event loop, then the host's network poll hook (the
// device record's), whose result it gives (0 without one).
int relay_poll_step();
