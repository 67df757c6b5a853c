// TAP adapter management and the adapter command interpreter.
//
// An adapter is a persistent Linux TAP interface, with IPv6 off before it is
// first up (the product carries IPv4 only, so nothing written into it may
// make an IPv6 address or route). Its GUID names it: the
// kernel name is "fl" plus the GUID's first 13 hex digits (platform/tap.h),
// and adapters made here carry ADAPTER_GUID_TAIL in the remaining 19 digits,
// so the GUID can be read back from the name. The connection name is the
// interface alias, unique among the aliases and names of all links but other
// users' adapters ("name #2" up to "#100" when taken): each user's adapters
// have names of their own, so no user takes another's adapter name, and
// each user's tray finds its own adapter (platform/tap.h).
//
// "address <name> <address> <mask>" gives an adapter its stack's lease (the
// Linux stand-in for the system's DHCP client): the mask must be at least
// ROUTE_MIN_PREFIX bits and the address a unicast one outside loopback; the
// route scope then places it (service/route.h). "hold <instance path>" and
// "holder" register the machine's one tray and name its user
// (service/tray_hold.h).
//
// "open <name> [offload]" hands the caller a descriptor of its adapter,
// opened here as the tray opens it itself (with "offload": the virtio-net
// header and the checksum and TCPv4 segmentation offloads), passed with the
// answer: /dev/net/tun may be root's alone (a machine without udev, a
// container), while the service may always open it. Only for the user whose
// tray holds the machine's place (that tray and the programs it starts, such
// as tapcord, run as that user), and only an adapter recorded as made for
// that user; every refusal is logged and passes nothing. A holder of the
// descriptor may give the TAP away (TUNSETOWNER): the service then removes
// the adapter (service/route.h), as for any other descriptor of it.
//
// Every operation that can fail gives its message in a per-call error text,
// so concurrent callers never see each other's messages. Nothing here runs a
// program: Linux has no interface metric to lower for layer-2 adapters, and
// the driver option "bcmasq" only needs the device to exist.
#pragma once
#include <cstdint>
#include <cstdio>
#include <vector>

struct fl_guid {
    uint8_t b[16];  // the text's digits in the order they are written
    bool operator==(const fl_guid&) const = default;
};

struct adapter_entry {
    fl_guid guid;
    char name[257];
};

struct adapter_error_text {
    char text[256];
};

enum : int {
    ADAPTER_OK = 0,
    ADAPTER_FAILED = 1,
    ADAPTER_NOT_FOUND = 1168,
};

// Lower-case hex of the last 19 GUID digits of adapters made here.
extern const char ADAPTER_GUID_TAIL[];

// All zero unless the text is a braced GUID whose 11 fields all parse.
fl_guid guid_from_string(const char* text);
// 38 characters, braced, lower-case; out holds at least 39 bytes.
const char* guid_to_string(const fl_guid& guid, char* out);

// Whether a kernel interface name is that of an adapter made here; its GUID.
bool adapter_guid_of_ifname(const char* ifname, fl_guid* out);
// Whether a TAP interface of ours exists for the GUID text; adapter_enumerate
// lists only those.
int adapter_is_ours(const char* guid_text);
std::vector<adapter_entry> adapter_enumerate();
// The exact connection name first, then the first "name #<n>". 0 or 1168.
int adapter_find(const char* name, fl_guid* out);
// The same among the adapters of the caller (made for it; for root also those
// made for no one; a negative uid: all). Unless own_only, the others are
// looked at after the caller's own (so that a refusal can name them).
int adapter_find_for(const char* name, long caller_uid, bool own_only, fl_guid* out);
// owner_uid: whom the adapter is made for, who may open the new TAP
// (negative: no one, root only); the service records it on the adapter
// (platform/netlink.h). The name is taken when any link has it, but another
// user's adapter: adapters belong to the user they were made for, and each
// user's have names of their own.
int adapter_create(const char* name, long owner_uid, fl_guid* out, adapter_error_text* err);
int adapter_remove(const fl_guid& guid, adapter_error_text* err);
int adapter_enable(const fl_guid& guid, adapter_error_text* err);
// An adapter that is down already is left alone.
int adapter_disable(const fl_guid& guid, adapter_error_text* err);
int adapter_set_bcmasq(const fl_guid& guid, uint32_t address, adapter_error_text* err);
// Gives the adapter of that GUID text another connection name (its alias).
// An HRESULT: 0, ADAPTER_E_INVALIDARG for a text that is no GUID or a name
// that is empty or longer than an alias holds, ADAPTER_E_NOT_FOUND for no
// adapter of ours, ADAPTER_E_FAIL when the kernel refused. adapter_create
// names each new adapter through it.
enum : int32_t {
    ADAPTER_E_INVALIDARG = static_cast<int32_t>(0x80070057u),
    ADAPTER_E_NOT_FOUND = static_cast<int32_t>(0x80070490u),  // from error 1168
    ADAPTER_E_FAIL = static_cast<int32_t>(0x80004005u),
};
int32_t adapter_rename(const char* guid_text, const char* name);
// The adapter's interface index, 0 when it has none.
int adapter_index(const fl_guid& guid);

// Whether a caller may change an adapter: the service itself (caller_uid <
// 0) any; a caller, root as anyone else, only one made for it (as the
// service recorded it on the adapter, never the TAP's owner).
bool adapter_may_change(const fl_guid& guid, long caller_uid);
bool adapter_may_change_ifname(const char* ifname, long caller_uid);

// A call's connection, which the hold command keeps past its answer.
struct tapmgr_connection {
    int fd = -1;
    long pid = 0;
    bool kept = false;  // the hold took it: the caller's server answers, then lets it be
};

// Per-call context of the command interpreter.
struct tapmgr_context {
    FILE* out;        // where messages go (standard error in the service)
    long caller_uid;  // owner of adapters it creates; negative: none
    tapmgr_connection* connection = nullptr;  // none: no hold can be taken
    int* reply_fd = nullptr;  // a descriptor for the caller's answer; none: "open" cannot pass one
};
// argv[0] is ignored, argv[1] the command. Win32-style result.
int tapmgr_run(const tapmgr_context* ctx, int argc, const char* const* argv);
// The same with messages on standard error and no owner.
int tapmgr_main(int argc, const char* const* argv);
