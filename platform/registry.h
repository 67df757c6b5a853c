// File-backed registry: the stand-in for the Windows registry.
//
// One store file per hive ("<root>/<HIVE LONG NAME>.hive") under a root that the
// environment variable FL_REGISTRY_ROOT can move (tests point it at a temporary
// folder); by default "<config home>/fernlock-registry" (config home:
// $XDG_CONFIG_HOME, else ~/.config). The machine hive (HKLM) is the machine's,
// not a user's: it lives in the service's state folder (PLAT_REG_MACHINE_ROOT,
// moved by $FL_MACHINE_REGISTRY_ROOT, else by $FL_REGISTRY_ROOT), written by
// the service and read by the group "fernlock" (its files are made 0640; the
// folder's group and set-group-id bit give them the group). The tray program
// and the service share the store, so every read holds a shared flock on "<hive>.lock" and every change
// an exclusive one; a change rewrites the whole hive file through a temporary
// file and rename, so a crash never leaves a half-written store. The file
// ends with a line that holds its length and checksum, so a file cut anywhere
// reads as damaged (FL_ERROR_BADDB). Each change also leaves a copy of the file
// it wrote as "<hive>.bak", which plat_reg_restore puts back.
//
// Keys and value names compare case-blind (ASCII), keep the case they were
// created with, and are UTF-8 texts here. Value data is kept as raw bytes with
// its type: a REG_SZ value holds UTF-16LE text with its terminator, exactly as
// Windows stores it. A handle is only a name of a key: every call reads the
// file again, so changes by other processes are seen at once.
//
// Not provided: security descriptors, volatile keys, change notification,
// 32/64-bit views (there is one view), values above 1 MiB.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum : int {
    PLAT_HKCR = 0,
    PLAT_HKCU = 1,
    PLAT_HKLM = 2,
    PLAT_HKU = 3,
    PLAT_HKPD = 4,
    PLAT_HKCC = 5,
    PLAT_HIVE_COUNT = 6,
};

enum : uint32_t {
    PLAT_REG_NONE = 0,
    PLAT_REG_SZ = 1,
    PLAT_REG_EXPAND_SZ = 2,
    PLAT_REG_BINARY = 3,
    PLAT_REG_DWORD = 4,
};

// Access bits of plat_reg_open.
enum : unsigned {
    PLAT_REG_READ = 1,
    PLAT_REG_WRITE = 2,
    PLAT_REG_CREATE = 4,  // create the key (and its parents) when missing
};

// The store reports a damaged hive file (ERROR_BADDB): one that does not parse,
// is empty, or is cut short. The file is left as it is and no change is
// written over it.
enum : int { FL_ERROR_BADDB = 1009 };

constexpr size_t PLAT_REG_MAX_DATA = 1u << 20;
constexpr char PLAT_REG_MACHINE_ROOT[] = "/var/lib/fernlock";
constexpr size_t PLAT_REG_MAX_NAME = 16383;

struct plat_reg_key {
    int hive;
    std::string path;  // without leading or trailing backslashes
    unsigned access;
};

// Hive number of a name: the short forms "HKLM", "HKCU", "HKCR", "HKCC", "HKU",
// "HKPD" and the long forms "HKEY_LOCAL_MACHINE" ... (exact case); -1 when none.
int plat_reg_hive_from_name(std::string_view name);
const char* plat_reg_hive_name(int hive);  // the long form
// The store's root folder (not created), and a hive's file in it.
std::string plat_reg_root();
// Where the machine hive lives.
std::string plat_reg_machine_root();
std::string plat_reg_file(int hive);

// Open (or with PLAT_REG_CREATE create) a key. 0, FL_ERROR_FILE_NOT_FOUND,
// FL_ERROR_INVALID_PARAMETER, FL_ERROR_BADDB, or a file error.
int plat_reg_open(int hive, std::string_view path, unsigned access, plat_reg_key** out);
void plat_reg_close(plat_reg_key* key);

// RegQueryValueEx: *size holds the room in data on entry and the value's size
// on return; data may be null to ask for the size. FL_ERROR_MORE_DATA when the
// value does not fit (data is then untouched), FL_ERROR_FILE_NOT_FOUND when
// missing.
int plat_reg_query(const plat_reg_key* key, std::string_view name, uint32_t* type, void* data,
                   uint32_t* size);
// RegGetValue: a value read in one pass, without opening its key first.
int plat_reg_get_value(int hive, std::string_view path, std::string_view name, uint32_t* type,
                       std::vector<uint8_t>* data);
int plat_reg_set(const plat_reg_key* key, std::string_view name, uint32_t type, const void* data,
                 uint32_t size);
int plat_reg_delete_value(const plat_reg_key* key, std::string_view name);
// Enumerations in the order of creation; FL_ERROR_NO_MORE_ITEMS past the end.
int plat_reg_enum_value(const plat_reg_key* key, uint32_t index, std::string* name, uint32_t* type,
                        std::vector<uint8_t>* data);
int plat_reg_enum_key(const plat_reg_key* key, uint32_t index, std::string* name);
// Delete a key with all its subkeys and values (RegDeleteTree).
int plat_reg_delete_tree(int hive, std::string_view path);

// The in-memory form of one hive file; exposed for the store tool and for the
// parser's fuzz target.
struct plat_reg_value {
    std::string name;
    uint32_t type;
    std::vector<uint8_t> data;
};
struct plat_reg_node {
    std::string path;
    std::vector<plat_reg_value> values;
};
struct plat_reg_hive {
    std::vector<plat_reg_node> keys;  // every key, parents before children
};
// Parse a hive file's text; false for anything malformed.
bool plat_reg_parse(std::string_view text, plat_reg_hive* out);
std::string plat_reg_format(const plat_reg_hive& hive);
// Read a whole hive under the shared lock (a missing file is an empty hive).
int plat_reg_load(int hive, plat_reg_hive* out);
// Put the copy left by the last change back in place of the hive file.
// FL_ERROR_FILE_NOT_FOUND when there is no copy, FL_ERROR_BADDB when the copy
// is damaged too.
int plat_reg_restore(int hive);
