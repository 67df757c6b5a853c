// The device core's two meeting points with its host:
//   device_record  identity, folders and groups of host callbacks, read by the
//                  core through one process-wide pointer (core_record(),
//                  core/record.h),
//   core_ops       the static table of operations the host calls.
// The record is built by device_record_init and installed by core_entry before
// any other thread starts; afterwards it is only read (except the language
// texts, written once by init, and the status kept by the status operations).
#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "core/hooks.h"
#include "core/log.h"
#include "core/record.h"

constexpr const char* CORE_VERSION_TEXT = "8.4.0.18513";
constexpr const char* CORE_PLATFORM_TEXT = "Windows";
constexpr const char* CORE_SHORT_NAME = "FL";
constexpr const char* CORE_PRODUCT_NAME = "Fernlock";
constexpr const char* CORE_COPYRIGHT_TEXT = "Copyright (c) Quorvel. All rights reserved.";
constexpr int CORE_PATH_MAX = 4096;

struct log_ops {
    void (*write)(int level, const char* fmt, va_list ap);
    int (*iterate)(FILE* stream, ramlog_callback cb, int include_debug, int max_bytes);
    void (*clear)();
    void* unused[2];
};

struct platform_info {
    char os_name[256];
    char host_name[256];
    char install_dir[CORE_PATH_MAX];
    char config_dir[CORE_PATH_MAX];
    char status_dir[CORE_PATH_MAX];
    int ping_support;  // 1 when a raw ICMP socket could be opened
};

struct vendor_info {
    uint16_t oem_vendor_id;
    const char* maker_name;
    const char* product_name;
    const char* short_name;
    const char* version_text;
    const char* platform_text;
    const char* copyright_text;
    uint16_t model_id;
    uint16_t login_oem_id;
    uint16_t login_type_id;
};

// The persistent store behind the configuration table. A handle is whatever
// open returns (null: could not be opened).
struct store_ops {
    int mode;            // 0 item by item (registry), 1 rewritten whole
    int code_page;       // charset of stored texts (the port library's code pages 0..4)
    int readonly_count;  // above 0: commit does nothing
    uint32_t flags;      // bit 0: write all items
    const char* root;    // "HKEY_CURRENT_USER"
    const char* key;     // "Software\Quorvel\V7310"
    const char* serial_file;
    int serial_file_state;
    void* (*open)(int mode);  // 0 write, 1 full access, 2+ read
    int (*close)(void* handle, int mode);
    int (*enumerate)(void* handle, int (*cb)(void* rec, const char* name, const char* text), void* rec);
    // Byte length of the stored text (terminated inside buf), or -1.
    int (*query)(void* handle, const char* name, char* buf, int size, int flag);
    int (*set)(void* handle, const char* name, const char* text, int length, int flag);
    int (*del)(void* handle, const char* name);
    void (*reset_hook)(int factory);
};

// The host's side of a firmware upgrade (core/upgrade.h) and of a reboot. A
// handle is what begin gives for one package, a file what file_open gives
// (null: refused or failed, logged by the operation).
struct upgrade_ops {
    const char* upgrade_inhibit;  // set: every package is refused with this reason
    const char* reboot_inhibit;
    void* (*begin)(void);
    void* (*file_open)(void* handle, int index, const char* name, uint32_t size);
    int (*file_write)(void* handle, void* file, const void* data, size_t len);  // 0 ok
    int (*file_close)(void* handle, void* file);                                 // 0 ok
    // Below 0 failed, 0 done, above 0 reboot after that many seconds.
    int (*commit)(void* handle, const char* version);
    void (*abort)(void* handle, int file_count);
    int (*reboot)(int seconds);  // 0 ok
};

struct net_ops {
    int (*enumerate)(void* user, int (*cb)(void* user, const char* desc, const char* addr, const char* mask,
                                           const char* gateway, const uint8_t* hw, int ethernet));
    int (*arm)(void);
    int (*poll)(void);
};

struct status_ops {
    void (*get)(int* code, int* argument, const char** text);
    void (*set)(int code, int argument, const char* text);
    void (*push)(int code, int argument, const char* text);
    void (*pop)(void);
    void (*start_hook)(void);
    void (*stop_hook)(void);
};

struct device_record {
    log_ops log;
    platform_info platform;
    void (*status_display)(int code, int argument, const char* text, const char* formatted);
    void (*hooks[2])(uintptr_t, uintptr_t, uintptr_t, uintptr_t);
    vendor_info vendor;
    const uint8_t* identity_override;  // 16 bytes
    uint16_t identity_override_id;
    uint8_t identity_override_flag;
    uint32_t model_number;
    uint32_t option_flags;  // bit 0: write "syslog0.txt" at clean-up
    store_ops store;
    upgrade_ops upgrade;
    net_ops net;
    status_ops status;
    const char* status_lang;
    const char* tray_lang;
    const char* statusline_lang;  // unset: English
};

constexpr uint32_t CORE_OPT_WRITE_SYSLOG = 1;

// The parsed start options.
struct core_options {
    int run_mode;      // 0 run, 1 -q, 2 -qp, 3 -qa
    int debug_level;
    int console;       // 0 or 100
    int quiet;
    int background;
    int model_number;  // -1 until known
    uint32_t option_flags;
    int ramlog_size;   // bytes; 0 default, -1 no RAM log
    const char* file;
    const char* config_dir;
    const char* status_dir;
    int version_request;
    int factory_reset;
    int reset_request;
    const char* key_text;
};

struct core_ops {
    const char* version;
    int (*init)(char** args);
    int (*start)(void);
    int (*run)(void);
    int (*cleanup)(void);
    void (*signal)(int type);
    void* (*ios_attach)(int socket, void (*cb)(void* user, int socket), void* user);
    void (*ios_detach)(void* record);
    void (*reboot)(int seconds);
    void (*reset)(int factory);
    void (*print_config)(int all);
    const char* (*message_text)(char* buffer, int size, const char* language, int id, const char* argument);
    int (*set_debug_level)(int level, int console);
};

// --- device core main -------------------------------------------------------
int core_main_entry(int argc, char** argv);
int core_main(char** argv);
// Parse the options of argv (from argument 1): the index of the first
// non-option argument, CORE_OPTIONS_HELP for -h/-H/-?/--help,
// CORE_OPTIONS_VERSION for --version, or CORE_OPTIONS_BAD for an unknown
// option or a missing value (named on stderr).
constexpr int CORE_OPTIONS_HELP = -1;
constexpr int CORE_OPTIONS_BAD = -2;
constexpr int CORE_OPTIONS_VERSION = -3;
int core_parse_options(core_options* options, char** argv);
void core_print_usage(FILE* out, const char* argv0);
// Installs the record (when given) and fills its defaults; returns core_ops.
const core_ops* core_entry(device_record* record);
void core_release();
int device_record_init(device_record* record, const core_options* options, const char* install,
                       const char* config, const char* status);
// The folder of the program file; "." when unknown.
void exe_directory(const char* argv0, char* out, size_t size);

const core_ops* core_current_ops();

// Operations of the table.
int core_init(char** args);
int core_start();
int core_run();
int core_cleanup();
void core_signal(int type);
int core_set_debug_level(int level, int console);
void core_on_signal(int signo);
const char* core_message_text(char* buffer, int size, const char* language, int id, const char* argument);

// Message ids of the message-text table (1..24); with this bit the text is a
// format for the argument.
constexpr int CORE_MSG_FORMAT = 0x100;
constexpr int CORE_MSG_COUNT = 25;  // entry 0 is the language's name
struct core_message_language {
    const char* code;
    const char* const* texts;  // CORE_MSG_COUNT entries
};
// The table in search order, ended by an entry with a null code.
extern const core_message_language core_message_table[];
