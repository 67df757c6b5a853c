// Modules of a connection: up to three per connection (module 0 is the
// device agent), each an agent (its hooks, in slot order) and optionally a
// channel provider, with 20 channel slots. Here: registration, announcement,
// heartbeats, module status, the per-tick work for each module, and the
// messages a module sends on its channels and for its commands.
//
// A module's hooks are called on the connection's thread. Channel ids: the
// low byte is the slot, the high byte a sequence (128..255 for channels the
// client opens); a free slot holds 0.
#pragma once
#include <cstddef>
#include <cstdint>

#include "serverlink/conn.h"

constexpr int KS_MODULES = 3;
constexpr int KS_SLOTS = 20;
constexpr int KS_MAX_MODULE_NAME = 63;

// Agent-side description of a module: whether it sends heartbeat tag 6, and
// the largest cookie it checks (slot 4 of the agent operations).
struct ks_agent_desc {
    uint8_t tag6;
    uint16_t cookie_size;
};

// Hooks of a module's agent, in slot order; a missing hook is null.
struct ks_agent_ops {
    int (*ready)(ks_zid_module* m);                                           // 0
    int (*name)(ks_zid_module* m, char* out);                                 // 1 (256 bytes)
    void* slot2;                                                              // 2
    int (*description)(ks_zid_module* m, char* out);                          // 3 (256 bytes)
    const ks_agent_desc* desc;                                                // 4
    int (*tag6_text)(ks_zid_module* m, char* out);                            // 5 (256 bytes)
    int (*cookie)(ks_zid_module* m, const uint8_t* cookie, size_t len, ks_conn* c);  // 6
    void (*event)(ks_zid_module* m, int code, const void* data, size_t len);  // 7
    int (*notice)(ks_zid_module* m, int kind, size_t len, const uint8_t* data);  // 8
    const char* command_marker;                                               // 9
    int (*read)(ks_zid_module* m, const char* name, int flags);               // 10
    int (*write)(ks_zid_module* m, const char* name, const uint8_t* data, long len);  // 11
    int (*action)(ks_zid_module* m, const char* name, size_t len, int flags);  // 12
    int (*after_action)(ks_zid_module* m);                                    // 13
    const char* heartbeat_text;                                               // 14
    int (*heartbeat_hook)(ks_zid_module* m, const ks_agent_ops* ops);         // 15
    int (*info)(ks_zid_module* m, char* out, size_t* size);                   // 16
    int (*ui_entry)(ks_zid_module* m, int index, char* out, size_t* size);    // 17
    int (*value)(ks_zid_module* m, uint16_t* out);                            // 18
    int (*announce_byte)(ks_zid_module* m, ks_conn* c);                       // 19
    uint32_t (*value32)(ks_zid_module* m);                                    // 20
};

// A module's channel provider, in slot order.
struct ks_channel_provider {
    const uint32_t* types;                                                   // 0, ends with 255
    int (*attach)(ks_zid_module* m, uint8_t* channel_count);                 // 1
    void (*terminate)(ks_zid_module* m);                                     // 2
    int (*type_info)(ks_zid_module* m, uint32_t type, int* flag, char* name, size_t name_size,
                     char* value, size_t value_size);                         // 3
    int (*open_mode2)(ks_zid_module* m, int flags, int value, int* slot, int* out_value);  // 4
    int (*ui_group)(ks_zid_module* m, int index, const char* out[9], int full);  // 5
    int (*open_mode1)(ks_zid_module* m, const char* request, int* slot, int* value_c,
                      int* value_d);                                          // 6
    int (*ack)(ks_zid_module* m, int slot, int status, ks_zid_module* table);  // 7
    int (*control)(ks_zid_module* m, int slot, int value, ks_zid_module* table);  // 8
    int (*deliver)(ks_zid_module* m, int slot, const uint8_t* data, size_t len);  // 9
    int (*texts)(ks_zid_module* m, const char* t1, const char* t2, const uint8_t* payload,
                 size_t len);                                                 // 10
    void (*close)(ks_zid_module* m, int slot);                               // 11
};

// Where a module's next heartbeat is.
enum : uint8_t {
    KS_BEAT_NONE = 0,
    KS_BEAT_WANTED = 1,
    KS_BEAT_HOOK_RUNNING = 2,  // waiting for the module's heartbeat hook
    KS_BEAT_HOOK_DONE = 3,
};

enum : uint8_t {
    KS_MOD_NEW = 0,
    KS_MOD_ANNOUNCED = 1,
    KS_MOD_ACCEPTED = 2,
    KS_MOD_REJECTED = 3,
    KS_MOD_DISABLED = 4,
    KS_MOD_CLOSED = 5,
};

struct ks_zid_module {
    ks_conn* conn;
    const ks_agent_ops* ops;
    const ks_channel_provider* provider;
    void* owner;
    uint8_t index;
    uint16_t service_id;
    uint16_t sub_id;
    char name[KS_MAX_MODULE_NAME + 1];
    uint16_t channels[KS_SLOTS];
    uint8_t channel_seq;  // sequence of the channels the module opens (128..255)
    uint8_t state;
    bool up;
    bool repoll;
    uint8_t heartbeat;  // KS_BEAT_*
    // Command block.
    bool cb_open;
    bool cb_writing;
    bool cb_noreply;
    bool cb_first;
    bool cb_error;
    uint32_t cb_id;
    bool cb_seen;
    bool final_piece;
    uint8_t channel_count;
    uint8_t module_flag;
    uint16_t last_value;
    int hb_countdown;
    char last_name[256];
    char last_desc[256];
    uint64_t registered_ms;
};

// The calling thread's module table (the server-link thread's connection).
ks_zid_module* ks_zid_modules();
// Takes the first free row of c's table (the thread's without c); null when
// the table is full or the name longer than KS_MAX_MODULE_NAME.
ks_zid_module* ks_zid_register_module(uint16_t service_id, uint16_t sub_id, const char* name,
                                      const ks_agent_ops* ops, const ks_channel_provider* provider,
                                      ks_conn* c, void* owner);
void ks_zid_module_close(ks_zid_module* m, int reason, uint32_t value);
void ks_zid_module_down(ks_zid_module* m, int reason, uint32_t value);
void ks_zid_module_detach(ks_zid_module* m);
int ks_zid_module_attach(ks_zid_module* m);
// Command completions of the module carry byte 2 = 1 while on (0 as used).
void ks_zid_set_final_piece(ks_zid_module* m, bool on);
// A module the administrator disabled (state 4) back to new, so that it is
// announced again; never module 0. 0, or 1 when it was not disabled.
int ks_zid_module_reset(ks_zid_module* m);
// Milliseconds since the module was registered.
uint64_t ks_zid_module_age(const ks_zid_module* m);
// The calling thread's heartbeat status word into *out: 0, or 1 ("Cannot
// get heartbeat status") for a module without agent or no place to put it.
int ks_zid_heartbeat_status(const ks_zid_module* m, uint32_t* out);
void ks_zid_mark_repoll(ks_zid_module* m, bool all);
void ks_zid_mark_heartbeat(ks_zid_module* m);
// The per-tick work of the modules of an authorised connection: parameters
// asked again, readiness and announcement, values and heartbeats. 0, or the
// result that ends the connection.
int ks_zid_modules_tick(ks_conn* c);

// Heartbeat of a module into payload (at most room bytes, and at most
// KS_MAX_HEARTBEAT with its header); its payload length.
long ks_zid_build_heartbeat(ks_zid_module* m, uint8_t* payload, size_t room);
int ks_zid_send_heartbeat(ks_zid_module* m);
int ks_zid_send_module_status(ks_zid_module* m, int code, uint32_t value);

// The status byte of a refused channel open, from the provider's result.
inline uint8_t ks_open_refusal(int result) { return result == KS_REFUSED ? 1 : result == KS_BAD_ARG ? 3 : 2; }

// Channel and command messages of a module.
int ks_zid_send_short(ks_zid_module* m, uint8_t opcode, uint16_t channel);
int ks_zid_send_open_reply(ks_zid_module* m, int slot, int result, int value, int flags);
int ks_zid_send_control(ks_zid_module* m, int slot, int value);
// data points into a buffer with KS_MSG_HEADROOM + 8 free bytes in front and
// KS_MSG_TAILROOM behind; len <= 0 closes the channel.
int ks_zid_send_channel_data(ks_zid_module* m, int slot, uint8_t* data, long len);
// Opens a channel from the client: s1 and s2 are counted strings (their
// first byte counts itself), under 128 bytes.
int ks_zid_open_channel(ks_zid_module* m, int slot, const uint8_t* s1, const uint8_t* s2, int flags,
                        int value_c, int value_d);
// The thread's current channel: the last channel this side opened, or the
// one the server asked to open in UI mode 1 while its provider opens it.
uint16_t ks_zid_current_channel();
void ks_zid_set_current_channel(uint16_t id);
// Command output, in pieces of at most KS_MAX_PIECE bytes.
int ks_zid_send_data(ks_zid_module* m, const void* bytes, long len);
