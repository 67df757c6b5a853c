/*
 * Fills the host side of the device record: vendor identity, OS and host names with ping support,
 * a configuration store kept as UTF-16LE REG_SZ values under one HKCU key, the upgrade table, and
 * status operations over a single mutex-guarded record. host_store_init must run before any store
 * call, since store_open reads the converted key it stores. The core_* wrappers reach the record
 * through core_record() and skip any operation that is not set.
 */
#include "core/host.h"

#include "core/conf.h"
#include "core/device.h"
#include "core/log.h"
#include "core/port.h"
#include "core/upgrade.h"
#include "core/waitset.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/sysinfo.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace {

constexpr const char* k_store_root = "HKEY_CURRENT_USER";
constexpr const char* k_store_key = "Software\\Quorvel\\V7310";

// The key as the registry layer names it (UTF-8), converted once.
std::string g_store_key_utf8;

// Converts a Latin-1 name to UTF-8; false when the output was cut, so callers refuse the name
// rather than use a truncated one.
bool name_utf8(const char* name, char* out, size_t size) {
    bool cut = false;
    charset_convert(name, out, size, CHARSET_LATIN1_REF, CHARSET_UTF8, &cut);
    return !cut;
}

void* store_open(int mode) {
    // Modes 0 and 1 open for read, write and create; mode 2 and above open read-only.
    // host_store_init sets mode 0.
    unsigned access = mode >= 2 ? PLAT_REG_READ : (PLAT_REG_READ | PLAT_REG_WRITE | PLAT_REG_CREATE);
    plat_reg_key* key = nullptr;
    int rc = plat_reg_open(PLAT_HKCU, g_store_key_utf8, access, &key);
    if (rc != 0) {
        plat_set_last_error(rc);  // the configuration store tells a damaged store from a missing key
        return nullptr;
    }
    return key;
}

int store_close(void* handle, int) {
    plat_reg_close(static_cast<plat_reg_key*>(handle));
    return 0;
}

// Returns the text's byte length without its terminator, or -1 on any failure. Stored "ab" arrives
// as 6 bytes 61 00 62 00 00 00; masking keeps 6, the loop strips the zero pair to 4, and 4 is
// returned.
int store_query(void* handle, const char* name, char* buf, int size, int) {
    if (!handle || !buf || size < 2) return -1;
    char uname[512];
    if (!name_utf8(name, uname, sizeof uname)) return -1;
    uint32_t type = 0;
    uint32_t len = static_cast<uint32_t>(size - 2);  // room for the terminator
    if (plat_reg_query(static_cast<plat_reg_key*>(handle), uname, &type, buf, &len) != 0) return -1;
    if (type != PLAT_REG_SZ) return -1;
    // UTF-16 text ends with a zero unit at an even offset, whatever was stored.
    len &= ~1u;
    while (len >= 2 && buf[len - 1] == 0 && buf[len - 2] == 0) len -= 2;
    // With len at most the size - 2 given to the query, both terminator bytes fall inside buf.
    buf[len] = buf[len + 1] = 0;
    return static_cast<int>(len);
}

// length counts the text's bytes without a terminator; the trailing int is ignored.
int store_set(void* handle, const char* name, const char* text, int length, int) {
    if (!handle || length < 0) return -1;
    char uname[512];
    if (!name_utf8(name, uname, sizeof uname)) return -1;
    // The text and its two-byte terminator, as Windows stores a REG_SZ.
    std::string data(text, static_cast<size_t>(length));
    // Four text bytes become six stored bytes.
    data.append(2, '\0');
    return plat_reg_set(static_cast<plat_reg_key*>(handle), uname, PLAT_REG_SZ, data.data(),
                        static_cast<uint32_t>(data.size())) == 0
               ? 0
               : -1;
}

// Always 0: a null handle, a name that cannot be converted or a failed delete is not reported.
int store_delete(void* handle, const char* name) {
    char uname[512];
    if (handle && name_utf8(name, uname, sizeof uname))
        plat_reg_delete_value(static_cast<plat_reg_key*>(handle), uname);
    return 0;
}

// Status record (process-wide).
struct status_record {
    // Code 3 is the initial current code; a saved_code of 4 means none is saved, and pop then
    // keeps the current code.
    int code = 3;
    int argument = 0;
    char* text = nullptr;
    int saved_code = 4;
    // 0 means the saved slot is empty; push and pop test this, not the text.
    int saved_argument = 0;
    char* saved_text = nullptr;
};
std::mutex g_status_lock;
status_record g_status;

// Caller holds g_status_lock. The text is duplicated, so the caller's buffer need not outlive the
// call.
void status_set_locked(int code, int argument, const char* text) {
    g_status.code = code;
    g_status.argument = argument;
    free(g_status.text);
    g_status.text = text ? strdup(text) : nullptr;
}

void status_get(int* code, int* argument, const char** text) {
    std::lock_guard<std::mutex> hold(g_status_lock);
    if (code) *code = g_status.code;
    if (argument) *argument = g_status.argument;
    // The pointer is handed out after the lock is released and is freed by the next set, push or
    // pop.
    if (text) *text = g_status.text;
}

void status_set(int code, int argument, const char* text) {
    std::lock_guard<std::mutex> hold(g_status_lock);
    status_set_locked(code, argument, text);
}

// The code is always saved, the argument and text only into an empty slot. From (5,7,"x"):
// push(6,8,"y") saves 7 and "x"; push(9,0,null) saves only code 6; pop then gives (6,7,"x").
void status_push(int code, int argument, const char* text) {
    std::lock_guard<std::mutex> hold(g_status_lock);
    g_status.saved_code = g_status.code;
    if (g_status.saved_argument == 0 && g_status.argument != 0) {
        // The current text moves into the saved slot: the current pointer is
        // cleared so that the set below does not free it.
        g_status.saved_argument = g_status.argument;
        free(g_status.saved_text);
        g_status.saved_text = g_status.text;
        g_status.text = nullptr;
    }
    status_set_locked(code, argument, text);
}

void status_pop() {
    std::lock_guard<std::mutex> hold(g_status_lock);
    // Nothing saved: the current status stays.
    if (g_status.saved_argument == 0) return;
    if (g_status.saved_code != 4) g_status.code = g_status.saved_code;
    g_status.argument = g_status.saved_argument;
    free(g_status.text);
    g_status.text = g_status.saved_text;
    g_status.saved_code = 4;
    g_status.saved_argument = 0;
    g_status.saved_text = nullptr;
}

ios_lazy_lock g_core_lock;
// Keeps the first non-empty serial seen by core_serial.
char g_serial_cache[128];

}  // namespace

int host_vendor_init(device_record* record) {
    record->vendor.oem_vendor_id = 0x9001;
    record->vendor.maker_name = "Quorvel";
    record->vendor.product_name = CORE_PRODUCT_NAME;
    record->vendor.model_id = 241;
    record->vendor.login_type_id = 241;
    return 0;
}

void host_os_name_format(char* out, size_t size, const char* name, const char* service_pack, const char* arch) {
    static constexpr char k_long_sp[] = "Service Pack ";
    std::string sp = service_pack ? service_pack : "";
    // Rewrites a leading "Service Pack " as "SP": "Windows 7", "Service Pack 1", "x64" gives
    // "Windows 7 SP1 (x64)"; an empty pack adds no space.
    if (sp.rfind(k_long_sp, 0) == 0) sp = "SP" + sp.substr(sizeof k_long_sp - 1);
    snprintf(out, size, "%s%s%s (%s)", name, sp.empty() ? "" : " ", sp.c_str(), arch);
}

void host_os_name(char* out, size_t size) {
    plat_os_version v = plat_os_version_info();
    host_os_name_format(out, size, v.name.c_str(), v.service_pack.c_str(), v.arch.c_str());
}

void host_tcpip_hostname(char* out, size_t size) { snprintf(out, size, "%s", plat_host_name().c_str()); }

int host_platform_init(device_record* record) {
    platform_info& p = record->platform;
    host_os_name(p.os_name, sizeof p.os_name);
    host_tcpip_hostname(p.host_name, sizeof p.host_name);
    // ping_support is 1 only when the raw ICMP probe succeeds; a failure is logged, not returned.
    int err = plat_raw_icmp_probe();
    if (err) {
        log_debug("Cannot use raw sockets (error %d)", err);
        p.ping_support = 0;
    } else {
        p.ping_support = 1;
    }
    return 0;
}

int host_store_init(device_record* record) {
    store_ops& s = record->store;
    s.mode = 0;
    s.code_page = CHARSET_UTF16LE;
    s.root = k_store_root;
    s.key = k_store_key;
    char key[512];
    // Fails only when converting the key name would cut it; the store operations are then left
    // unset.
    if (!name_utf8(k_store_key, key, sizeof key)) return 1;
    g_store_key_utf8 = key;
    s.open = store_open;
    s.close = store_close;
    s.query = store_query;
    s.set = store_set;
    s.del = store_delete;
    s.enumerate = nullptr;
    s.reset_hook = nullptr;
    return 0;
}

const char* host_store_problem(int error) {
    // One buffer per thread; each call on the same thread overwrites the previous text.
    static thread_local char text[CORE_PATH_MAX + 256];
    std::string file = plat_reg_file(PLAT_HKCU);
    if (error == FL_ERROR_BADDB)
        snprintf(text, sizeof text,
                 "The configuration store %s is damaged (error %d) and is left as it is; "
                 "'flreg restore HKCU' puts back the copy left by its last change.",
                 file.c_str(), error);
    else if (error == FL_ERROR_BAD_FILE_TYPE)
        snprintf(text, sizeof text, "The configuration store %s, its lock or its temporary file is not a regular file (error %d).",
                 file.c_str(), error);
    else
        snprintf(text, sizeof text, "The configuration store %s cannot be read (error %d).", file.c_str(), error);
    return text;
}

int host_upgrade_ops_init(device_record* record) {
    record->upgrade = upgrade_host_table;
    return 0;
}

// Frees both texts and restores the initial record before installing the operations, so a second
// call discards any status already set.
int host_status_ops_init(device_record* record) {
    {
        // The operations start from the initial record: a first push saves
        // nothing only while the current argument is still 0.
        std::lock_guard<std::mutex> hold(g_status_lock);
        free(g_status.text);
        free(g_status.saved_text);
        g_status = status_record{};
    }
    record->status.get = status_get;
    record->status.set = status_set;
    record->status.push = status_push;
    record->status.pop = status_pop;
    record->status.start_hook = nullptr;
    record->status.stop_hook = nullptr;
    return 0;
}

void core_status_notify() {
    device_record* rec = core_record();
    // Returns silently without a record, a display callback or a get operation.
    if (!rec || !rec->status_display || !rec->status.get) return;
    int code = 0, argument = 0;
    const char* text = nullptr;
    rec->status.get(&code, &argument, &text);
    char buf[512];
    const char* formatted = core_message_text(buf, sizeof buf, rec->status_lang, argument, text);
    rec->status_display(code, argument, text, formatted);
}

void core_status_set(int code, int argument, const char* text) {
    device_record* rec = core_record();
    if (!rec || !rec->status.set) return;
    rec->status.set(code, argument, text);
    // Each set through here is followed by a display update.
    core_status_notify();
}

void core_host_start_hook() {
    device_record* rec = core_record();
    if (rec && rec->status.start_hook) rec->status.start_hook();
}

void core_host_stop_hook() {
    device_record* rec = core_record();
    if (rec && rec->status.stop_hook) rec->status.stop_hook();
}

unsigned long core_uptime() {
    static std::atomic<long long> start{0};
    long long now = static_cast<long long>(time(nullptr));
    long long expected = 0;
    // The first caller stores now - 1 and gets 1; a failed exchange loads the start into expected.
    // Started at 1000, a call at 1060 returns 61.
    if (start.compare_exchange_strong(expected, now - 1)) return 1;
    return static_cast<unsigned long>(now - expected);
}

const char* core_serial() {
    std::lock_guard<ios_lazy_lock> hold(g_core_lock);
    const char* serial = conf_get(CONF_SERIAL);
    // Copied once: a serial that changes later is not picked up, and until one is set the empty
    // cache is returned.
    if (serial[0] && !g_serial_cache[0]) snprintf(g_serial_cache, sizeof g_serial_cache, "%s", serial);
    return g_serial_cache;
}
