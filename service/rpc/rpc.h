// The service's local call interface: six procedures over a Unix-domain
// stream socket "Fernlock" in the runtime folder, in our own marshalling.
//
// Request: "FLRQ", u16 major 1, u16 minor 0, the 16-byte interface id, u16
// opnum, u16 flags 0, u32 body length (at most RPC_BODY_MAX); then the body.
//   opnums 0, 1: i32 argc (0..RPC_ARGC_MAX); per string u8 present, and when
//                present u32 length (at most RPC_STRING_MAX) and the bytes,
//                no NUL among them.
//   opnums 2-4:  the 14 u32 fields of the route row (56 bytes).
//   opnum 5:     nothing.
//   opnum 6:     as 0 and 1: "usbip", then "attach" or "detach", host, TCP
//                port and bus id (Linux; the result is the tool's exit code).
// Reply: "FLRS", u32 kind (0 result, 1 fault), i32 value. The successful
// answer of "tapmgr open" carries the adapter's descriptor as SCM_RIGHTS
// ancillary data with its first byte; a client closes any descriptor that
// comes with another answer, or that it did not ask for.
// All integers little-endian; route addresses keep their network-order bytes.
// A connection carries any number of calls, one after the other.
//
// A caller sees only each procedure's 32-bit result. Faults: 5 caller not
// allowed, 1717 unknown interface or version, 1745 opnum out of range, 1783
// malformed call. The client reports 1722 when no server answers and 1726
// when the connection drops before the reply.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "service/rpc/route_row.h"

constexpr char RPC_ENDPOINT[] = "Fernlock";
// The tray's own adapter, which stays when its tray ends (without its
// address and routes); the user's other adapters go.
constexpr char RPC_TRAY_ADAPTER_NAME[] = "Fernlock Adapter";
// The longest line the service writes on a tray's held connection, its
// newline included (service/tray_hold.h).
constexpr size_t RPC_NOTICE_MAX = 512;
// The line that tells the holder's tray that the host's connected networks
// changed: what was refused may be made now.
constexpr char RPC_NOTICE_NETWORKS_CHANGED[] = "the host's networks changed";
constexpr uint16_t RPC_VERSION_MAJOR = 1;
constexpr uint16_t RPC_VERSION_MINOR = 0;
// 5431e795-9ba7-4527-b4f3-2239867e8c94, bytes in the order the text shows.
extern const uint8_t RPC_INTERFACE_ID[16];

constexpr size_t RPC_HEADER_SIZE = 32;
constexpr size_t RPC_REPLY_SIZE = 12;
constexpr size_t RPC_BODY_MAX = 65536;
constexpr int32_t RPC_ARGC_MAX = 64;
constexpr uint32_t RPC_STRING_MAX = 4096;
// The COM port numbers the setup procedure's tool gives a pair (COM1..COM255);
// the tray's Options accepts the same range.
constexpr int COM_PORT_NUMBER_MAX = 255;
constexpr size_t RPC_ROW_SIZE = ROUTE_ROW_FIELDS * 4;

enum rpc_opnum : uint16_t {
    RPC_TAPMGR = 0,
    RPC_SETUPC = 1,
    RPC_CREATE_IP_FORWARD_ENTRY = 2,
    RPC_DELETE_IP_FORWARD_ENTRY = 3,
    RPC_SET_IP_FORWARD_ENTRY = 4,
    RPC_LOOPBACK_EXEMPT = 5,
    RPC_USBIP = 6,  // Linux: USB/IP attach and detach, which only root may do
    RPC_OPNUM_COUNT = 7,
};

enum rpc_reply_kind : uint32_t { RPC_REPLY_RESULT = 0, RPC_REPLY_FAULT = 1 };

enum : int32_t {
    RPC_OK = 0,
    RPC_FAULT_ACCESS_DENIED = 5,
    RPC_FAULT_UNKNOWN_IF = 1717,
    RPC_S_SERVER_UNAVAILABLE = 1722,
    RPC_S_SERVER_TOO_BUSY = 1723,
    RPC_S_CALL_FAILED = 1726,
    RPC_FAULT_BAD_OPNUM = 1745,
    RPC_FAULT_BAD_STUB_DATA = 1783,
};

struct rpc_arg {
    bool present;
    std::string text;
};

// One decoded call.
struct rpc_call {
    uint16_t opnum = 0;
    std::vector<rpc_arg> argv;  // opnums 0, 1
    MIB_IPFORWARDROW row{};     // opnums 2-4
};

struct rpc_reply {
    uint32_t kind;
    int32_t value;
};

// Header: 0 with opnum and body length, or a fault.
int32_t rpc_decode_header(const uint8_t* data, size_t size, uint16_t* opnum, uint32_t* body_length);
// Body of a call whose header was accepted: 0 or a fault.
int32_t rpc_decode_body(uint16_t opnum, const uint8_t* data, size_t size, rpc_call* out);
// A whole request (header and exactly its body): 0 or a fault.
int32_t rpc_decode_request(const uint8_t* data, size_t size, rpc_call* out);
// Empty when the call does not fit the limits.
std::vector<uint8_t> rpc_encode_request(const rpc_call& call);
void rpc_encode_reply(const rpc_reply& reply, uint8_t out[RPC_REPLY_SIZE]);
bool rpc_decode_reply(const uint8_t* data, size_t size, rpc_reply* out);
