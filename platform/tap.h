// TAP adapters through /dev/net/tun. An adapter is known to the rest of the
// program by its GUID text ("{...}"); on Linux that maps to a kernel
// interface name "fl" plus 13 hex digits of the GUID, and the adapter's
// connection name ("Fernlock Adapter") is kept as the interface alias.
//
// Devices are opened as they are: no packet-information header, no virtio
// header, no offloads, so every frame arrives whole with its checksums.
// Opening never creates an interface; an interface that exists but is down
// counts as disabled and is not opened.
#pragma once
#include <cstddef>

// Kernel name of an adapter: a GUID in braces gives "fl" + its first 13 hex
// digits (lower case); any other text of 1 to 15 characters is the name.
bool plat_tap_name(const char* adapter, char name[16]);

// Non-blocking descriptor, or -1 with *err: 2 no such interface, 995 the
// interface is down, else a mapped error number.
int plat_tap_open(const char* name, int* err);
// One frame. Length, 0 when none is waiting, or -1 with *err; 995 means the
// device went away or was disabled.
long plat_tap_read(int fd, void* buf, size_t n, int* err);
// Length written, or -1 with *err (995 as for reads).
long plat_tap_write(int fd, const void* buf, size_t n, int* err);
// The adapter's media status (its carrier). 0, or -1 with *err.
int plat_tap_set_carrier(int fd, bool connected, int* err);
void plat_tap_close(int fd);

// Adapter management: a persistent TAP interface carrying an alias, up.
// 0, or an error number.
int plat_tap_create(const char* name, const char* alias);
int plat_tap_remove(const char* name);
// A persistent TAP interface that is left down and without an alias, owned by
// owner_uid when it is not negative (that user may open it). Fails with 183
// when the interface exists already. 0, or an error number.
int plat_tap_create_persistent(const char* name, long owner_uid);
// The interface whose alias is the given text.
bool plat_tap_find_by_alias(const char* alias, char name[16]);
