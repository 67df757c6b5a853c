// The host's side of the device record on Linux: identity, platform
// information, the registry backend of the configuration store, the status
// operations, and the small core services the core itself needs.
#pragma once

#include <cstddef>
#include <cstdint>

struct device_record;

int host_vendor_init(device_record* record);
int host_platform_init(device_record* record);
// The OS name as "%s%s%s (%s)": name, a blank and the service-pack text when
// there is one ("Service Pack n" shortened to "SPn"), architecture.
void host_os_name_format(char* out, size_t size, const char* name, const char* service_pack, const char* arch);
void host_os_name(char* out, size_t size);
// The machine's TCP/IP host name; empty when unknown.
void host_tcpip_hostname(char* out, size_t size);
// Registry backend: HKEY_CURRENT_USER\Software\Quorvel\V7310 of the
// file-backed registry, values as UTF-16LE strings (code page 3).
int host_store_init(device_record* record);
// One sentence for the user about a store that could not be read, naming its
// file (a text of the calling thread).
const char* host_store_problem(int error);
int host_upgrade_ops_init(device_record* record);
int host_net_ops_init(device_record* record);
// The adapter walk of net_ops.enumerate over a given interface list (the
// enumeration passes the machine's): Ethernet interfaces with a 6-byte
// address and PPP links qualify; interfaces without a device stand in for
// "Virtual"/"Pseudo" adapters and are walked only when no other reported an
// address. The first address of each that is not 0.0.0.0, 127.x or
// 169.254.x is reported; a non-zero callback result stops the walk. Returns
// the number reported.
struct plat_iface;
using host_adapter_cb = int (*)(void* user, const char* desc, const char* addr, const char* mask,
                                const char* gateway, const uint8_t* hw, int ethernet);
int host_adapter_walk(const plat_iface* list, size_t count, void* user, host_adapter_cb cb);
int host_status_ops_init(device_record* record);

void core_status_set(int code, int argument, const char* text);
void core_status_notify();
void core_host_start_hook();
void core_host_stop_hook();
// Seconds since the first call (which returns 1).
unsigned long core_uptime();
// Item Serial, cached once it is known.
const char* core_serial();

// --- small core services ----------------------------------------------------
#include "core/hooks.h"

#include <cstdint>

// Item Hostname, else the platform's host name, else "".
const char* core_display_name();
const char* core_user_name();
// 64 while the store is read-only (a bit of the device status word), else 0.
unsigned store_readonly_bit();
int conf_backup_flag_get();
void conf_backup_flag_clear();
void conf_restored_hook();
void core_raise_signal(int code);
void core_raise_terminate();
void core_thread_init_hook();
// When SaveOK is 0 and not (AccessLevel 2 with AccessNP set): logs "Fixup: All
// configuration methods were blocked", sets SaveOK 1, AccessLevel 2 and
// AccessNP 2 and commits. 1 when it changed something.
int core_config_fixup();
// Raises the signal for the process "ZID" (the server link); any other name
// logs "kill: Unknown process: %s". 0, or -1 for an unknown process.
int core_kill(const char* process, int signal);
// The host's reboot hook when it takes the request, else the core's reboot
// operation (which knows the inhibit reason).
void core_reboot_request(int seconds);
// A formatted command line started with the process helpers; with `wait` its
// exit code (waiting without limit), else 0 once started; an error number
// when it cannot start.
int core_start_process(int wait, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Opens a URL with the desktop's handler for its scheme (open_url).
int core_open_url(const char* url);
// The formatted current status in the calling thread's 256-character text
// ("n/a" without a get operation), and push/pop followed by the notification.
const char* core_status_text(int* code, const char* language);
void core_status_push(int code, int argument, const char* text);
void core_status_pop();

// Remote networks of a relay: a stack alias for a single address (kind other
// than 2) and a route. The relay engine and the route list live above the
// core and fill in the hooks (core_hooks.vlan, core/hooks.h). add: 0 when the
// address is an alias already, else 1.
int vlan_remote_add(uint32_t address, int prefix, int kind);
int vlan_remote_remove(uint32_t address, int prefix, int kind);

// --- server-certificate lock ------------------------------------------------
// The lock is item KSCertSerial, "number:level:kind". The TLS handshake asks
// whether a server certificate may be accepted: 0 accepts, -1 refuses a
// certificate that does not match the lock, 1 refuses in the restricted check
// (caller flags 0x10 or 0x20); flag 0x40 accepts without a check. An accepted
// certificate outside 1..1023 becomes the pending lock, stored after login.
int cert_lock_check(uint32_t flags, uint32_t number, int level, int kind);
// The stored lock (level capped at 5, kind at 3; missing parts 0).
void cert_lock_get(uint32_t* number, int* level, int* kind);
// The pending lock: false when none is noted.
bool cert_lock_pending(uint32_t* number, int* level, int* kind);
void cert_lock_pending_clear();
int cert_lock_mismatch();
// The names of a certificate's digest level ("SHA", "SHA1", "SHA256",
// "SHA384", "SHA512", "?"; the TLS client's tls_sig_hash_index) and of its
// TLS kind (version - 0x0301: "TLS1.0", "?", "TLS1.2", "?"). They are the TLS
// client's tables, kept here because the lock check below it prints them.
extern const char* const cert_hash_names[6];
extern const char* const cert_tls_version_names[4];
// The same, any value ("?" out of range).
const char* cert_level_name(int level);
const char* cert_kind_name(int kind);
