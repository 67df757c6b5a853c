// Configuration store: one fixed table of 40 items, addressed by index.
//
// Items 0..36 are settings; rows 37..39 are the templates of items 34..36
// (Agent1, Relay1, Server1). Text values are in the internal character set
// (Latin-1 with "&#%u;" references). After conf_init only the items with the
// persist flag keep their load and save flags, so only Serial, Serial2,
// COMport, Language and DisableAuth are loaded from and committed to the
// store behind the table (the device record's store_ops: the registry key
// HKEY_CURRENT_USER\Software\Quorvel\V7310); every other item starts at its
// default each time and lives in memory only.
//
// Locking: one configuration lock guards assignment, commit, init, export,
// print and conf_get_copy; the store's callbacks run under it. conf_get
// returns the live buffer without the lock.
#pragma once
#include <cstddef>
#include <cstdint>

enum : uint16_t {
    CONF_LOAD = 0x1,
    CONF_SAVE = 0x2,
    CONF_SECRET = 0x10,
    CONF_KEEP = 0x20,
    CONF_PERSIST = 0x40,
    CONF_INT = 0x100,
    CONF_IPV4 = 0x200,
    CONF_STORE_FLAG = 0x400,
    CONF_RAW = 0x800,
    CONF_DIRTY = 0x8000,
};

enum : int {
    CONF_REVISION = 0,
    CONF_DEVNAME = 1,
    CONF_HOSTIP = 2,
    CONF_MODEL = 3,
    CONF_SERIAL = 4,
    CONF_SERIAL2 = 5,
    CONF_SERVER = 6,
    CONF_DOMAIN = 7,
    CONF_NAME = 8,
    CONF_HOSTNAME = 9,
    CONF_PROTOCOL = 10,
    CONF_PROXYADDRESS = 11,
    CONF_PROXYUSER = 12,
    CONF_PROXYPASS = 13,
    CONF_KEEPALIVE = 14,
    CONF_ACCESSLEVEL = 16,
    CONF_ACCESSNP = 17,
    CONF_FORCEACCESS = 18,
    CONF_CKEY = 19,
    CONF_KSCERTSERIAL = 20,
    CONF_LANADDR = 21,
    CONF_LANMASK = 22,
    CONF_WANADDR = 23,
    CONF_WANMASK = 24,
    CONF_TRAYLANG = 25,
    CONF_STATLANG = 26,
    CONF_SAVEOK = 27,
    CONF_WBADDR = 28,
    CONF_FLA = 29,
    CONF_KSA = 30,
    CONF_COMPORT = 31,
    CONF_LANGUAGE = 32,
    CONF_DISABLEAUTH = 33,
    CONF_AGENT1 = 34,
    CONF_RELAY1 = 35,
    CONF_SERVER1 = 36,
    CONF_ITEM_COUNT = 37,
    CONF_ROW_COUNT = 40,
};

struct conf_item {
    int32_t id;
    const char* name;
    uint16_t flags;
    uint16_t size;
    const char* def;
    char* value;  // max(size, 32) bytes once initialised
};

extern conf_item conf_table[CONF_ROW_COUNT];

// The value text; "" for an index outside 0..36.
const char* conf_get(int index);
// The value as a log line may show it: "****" for the identities (Serial,
// Serial2), ProxyPass, Ckey and the Domain token, else as conf_get (without
// its trace).
const char* conf_log_text(int index);
unsigned conf_get_uint(int index);
// Copy the item's value into out, which holds the item's size in bytes:
// integers as a 1-, 2- or 4-byte number, IPv4 items as 4 bytes in network
// order, raw items as their bytes, text items cut to size - 1 and terminated.
void conf_get_copy(int index, void* out);
void conf_get_item32(int index, uint32_t* out);
void conf_get_item16(int index, uint16_t* out);
void conf_get_item8(int index, uint8_t* out);
// 1 when a saved item changed (it is then dirty), else 0. No text: the
// default (raw items: zeros).
int conf_set(int index, const char* text);
int conf_set_uint(int index, unsigned value);
// Typed set under the lock; mode 2 defers the commit, any other mode commits
// pending changes at once.
int conf_set_typed(int mode, int index, const void* data, size_t length);
// Case-blind lookup; -1 when unknown.
int conf_item_index(const char* name);
const char* conf_item_name(const conf_item* item);
int conf_item_assign(conf_item* item, const char* text, size_t length);

// Load the stored items and apply the arguments. 0, or the store's error when
// it exists but cannot be read (its open leaves the reason in
// plat_last_error()): nothing is loaded, the arguments are not applied and no
// identity is made until an init succeeds.
int conf_init(char** args);
int conf_load_value(int index, const char* text, int length);
int conf_apply_args(char** args);
// Writes the changed saved items: 0, or -1 when the store refused one.
int conf_commit();
void conf_reset(int factory);
int conf_ensure_ids();
void conf_print(int all);
// Resumable .reg export: call with a cursor starting at 0 until it returns 0.
int conf_export_reg(char* buffer, int size, int* cursor);
// Import .reg text (edited in place); the number of changed saved items.
int conf_import_reg(char* text);
// The saved, non-secret items as one JSON object (UTF-8); a new text the
// caller frees, or null when memory is short.
char* conf_export_json();
// Import such an object; anything malformed imports nothing (-1, logged).
// The number of changed saved items otherwise.
int conf_import_json(const char* text);
// Fill `length` bytes of random text: letters and digits, the last `digits`
// of them digits only.
int conf_random_text(char* buffer, int length, int digits);
// Free the value buffers and forget the initialisation (end of process, tests).
void conf_release();
