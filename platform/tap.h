// TAP adapters through /dev/net/tun. An adapter is known to the rest of the
// program by its GUID text ("{...}"); on Linux that maps to a kernel
// interface name "fl" plus 13 hex digits of the GUID, and the adapter's
// connection name ("Fernlock Adapter") is kept as the interface alias.
//
// Devices are opened as they are: no packet-information header, no virtio
// header, no offloads, so every frame arrives whole with its checksums. With
// plat_tap_open_offload a virtio-net header rides with every frame instead,
// and the kernel may hand over TCP segments of up to 64 KiB with their
// checksums left to compute (it trusts them) and take such segments back,
// cutting them to gso_size itself.
// Opening never creates an interface; an interface that exists but is down
// counts as disabled and is not opened.
#pragma once
#include <cstddef>
#include <cstdint>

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
// The virtio-net header of one frame on a device opened with offloads.
struct plat_tap_meta {
    uint8_t flags;     // PLAT_TAP_CSUM_*
    uint8_t gso_type;  // PLAT_TAP_GSO_*
    uint16_t hdr_len;  // headers in front of the payload (a hint)
    uint16_t gso_size; // payload per segment once cut
    uint16_t csum_start, csum_offset;
};
constexpr uint8_t PLAT_TAP_CSUM_PARTIAL = 1; // checksum to fill: from csum_start, stored at +csum_offset
constexpr uint8_t PLAT_TAP_CSUM_VALID = 2;   // checked already
constexpr uint8_t PLAT_TAP_GSO_NONE = 0;
constexpr uint8_t PLAT_TAP_GSO_TCPV4 = 1;
// Like plat_tap_open, with the virtio-net header and the kernel's checksum
// and TCPv4 segmentation offloads switched on.
int plat_tap_open_offload(const char* name, int* err);
// With the offloads when *offload is set and the device grants them, else
// without; *offload tells which.
int plat_tap_open_with(const char* name, bool* offload, int* err);
// Whether a descriptor is a TAP device attached to the interface of that
// name, with the virtio-net header exactly when offload is set: what a
// descriptor another process handed over must be before it is used.
bool plat_tap_descriptor_is(int fd, const char* name, bool offload);
// One frame and its header, on a device opened with offloads; as
// plat_tap_read and plat_tap_write (lengths are the frame's).
long plat_tap_read_meta(int fd, plat_tap_meta* meta, void* buf, size_t n, int* err);
long plat_tap_write_meta(int fd, const plat_tap_meta* meta, const void* buf, size_t n, int* err);
// One frame given in pieces (at most PLAT_TAP_PIECES_MAX), written with its
// header in one call; the frame's length written, or -1 with *err.
struct plat_tap_piece {
    const void* data;
    size_t len;
};
constexpr size_t PLAT_TAP_PIECES_MAX = 128;
long plat_tap_write_pieces(int fd, const plat_tap_meta* meta, const plat_tap_piece* pieces, size_t n, int* err);

// The adapter's media status (its carrier). 0, or -1 with *err.
int plat_tap_set_carrier(int fd, bool connected, int* err);
void plat_tap_close(int fd);

// Adapter management: a persistent TAP interface carrying an alias, up,
// recorded as made for no one user (root's). 0, or an error number.
int plat_tap_create(const char* name, const char* alias);
int plat_tap_remove(const char* name);
// A persistent TAP interface that is left down and without an alias, owned by
// owner_uid when it is not negative (that user may open it). Fails with 183
// when the interface exists already. 0, or an error number.
int plat_tap_create_persistent(const char* name, long owner_uid);
// The TAP interface made for the calling user (as recorded on the link,
// platform/netlink.h; for root: also one made for no one) whose alias is the
// given text, else the first whose alias is the text
// followed by " #" (a numbered name). Other users' adapters of that name are
// passed over: each user finds its own.
bool plat_tap_find_by_alias(const char* alias, char name[16]);
