// tapcord: connects one TAP adapter to one TCP peer and forwards Ethernet
// frames both ways (see frame.h for the stream) until its stop event is set
// (stop_event.h), the peer goes or the adapter fails.
//
//   tapcord -a host[:port] GUID   connect to the peer (port 1200 by default); one run
//   tapcord -s GUID               listen on port 1200; one run per peer, one peer at a time
//   tapcord -d GUID...            set the stop events of running tools
//
// Exit status: attach and server give 0 when forwarding ended and 1 when
// setting up failed; everything else gives 0.
//
// The adapter's descriptor is asked of the service first, which may open
// /dev/net/tun where the tool's user may not (service/rpc/adapter_open.h).
//
// One thread: the adapter, the socket and the stop event are waited on
// together, and a frame is written whole before the next is read (on a TAP
// with offloads, a run of one flow's TCP segments as one write: gather.h). Frames
// shorter than an Ethernet header are dropped (the kernel's TAP refuses
// them). Not done: several peers at once, IPv6 literals in -a (the port is
// split off at the first ':').
#pragma once

int tapcord_main(int argc, char** argv);
