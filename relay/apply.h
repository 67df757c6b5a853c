// Putting a complete relay list into effect, and taking it away again: the
// relays' addresses in the virtual LAN (aliases and routes, through the
// host's virtual-LAN hooks), their UDP ranges and the SYN interception in the
// stack glue, and the TCP redirect listener on 127.0.0.1.
//
// UDP broadcast relays get /32 routes for their directed broadcast alias and
// for 255.255.255.255; the stack then queues broadcasts to the LAN broadcast
// address and 255.255.255.255 only on the ports some broadcast relay serves.
#pragma once
#include "relay/zez_state.h"

// 1 on success; 0 when the listener or the relays could not be set up.
int relay_redirect_listen(zez_state* z);
void relay_apply(zez_state* z, int list, bool udp);
void relay_unapply(zez_state* z, int list, bool udp);
// Undoes everything relay_redirect_listen did: channels' pending SYNs are
// dropped, the redirect target cleared, relays unapplied, the listener closed.
void relay_lan_release(zez_state* z);
