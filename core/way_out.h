// The machine's way out as this program uses it: the remote IPv4 addresses
// of its server connections now (the Keystead server, or a web proxy or name
// server on the way to it). No route into an adapter may hold one of them
// (core/route_scope.h): the relay engine refuses a site's relay that would,
// and the tray reports them to the service, which refuses any user's route
// that would.
//
// Process-wide and locked: the server link's threads add and remove, the
// relay driver and the tray's poll thread read.
#pragma once
#include <cstdint>
#include <vector>

// The connection named by owner now talks to addr (network order); an owner
// has one address at a time.
void way_out_add(const void* owner, uint32_t addr);
void way_out_remove(const void* owner);
// The addresses in use (sorted, each once), and a count that changes with
// them.
std::vector<uint32_t> way_out_list(uint64_t* generation = nullptr);
// Called, from the thread that made the change, whenever the addresses in
// use change.
void way_out_set_notify(void (*fn)(void* ctx), void* ctx);
