/*
 * Provides the core's small services on this host: display and user names, the read-only status
 * bit, the configuration fixup, kill and reboot routing, process start and URL opening, status
 * text with push and pop, relay remote networks passed on to the hooks in core_hooks, and the
 * server-certificate lock. The lock's state is a set of process-wide atomics: cert_lock_check
 * writes the pending lock and the mismatch flag, and cert_lock_pending, cert_lock_pending_clear
 * and cert_lock_mismatch read or reset them. The stored lock is parsed again from KSCertSerial on
 * every check. Status text is built in a per-thread buffer, so a returned pointer stays valid
 * until the same thread calls again.
 */
#include "core/conf.h"
#include "core/device.h"
#include "core/hooks.h"
#include "core/host.h"
#include "core/signal_word.h"
#include "core/log.h"
#include "platform/process.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// cert_lock_check stores the pending flag after the number, level and kind, and cert_lock_pending
// tests the flag before reading them, so a reader that sees the flag also sees that check's
// values.
struct cert_lock_state {
    std::atomic<uint32_t> pending_number{0};
    std::atomic<int> pending_level{0};
    std::atomic<int> pending_kind{0};
    std::atomic<bool> pending{false};
    std::atomic<int> mismatch{0};
    // Starts at 1 and is exchanged for 0 at the first successful validation, so the "Validated
    // lock" line is logged once per process.
    std::atomic<int> validation_message{1};
};
cert_lock_state g_cert;

std::atomic<int> g_backup_flag{0};

struct host_thread_state {
    char status_text[256];
};
// One buffer per thread, so status texts built on different threads do not overwrite each other.
thread_local host_thread_state t_host = {};

// Clamps into 0..max: cap(-3, 5) is 0 and cap(9, 5) is 5.
int cap(int v, int max) { return v < 0 ? 0 : v > max ? max : v; }

} // namespace

const char* core_display_name() {
    const char* name = conf_get(CONF_HOSTNAME);
    // An empty Hostname item counts as unset and falls through to the platform's name.
    if (name && *name) return name;
    device_record* rec = core_record();
    if (rec && rec->platform.host_name[0]) return rec->platform.host_name;
    return "";
}

const char* core_user_name() { return "user"; }

unsigned store_readonly_bit() {
    device_record* rec = core_record();
    // Any positive readonly count sets the bit; without a record the store reads as writable.
    return rec && rec->store.readonly_count > 0 ? 64u : 0u;
}

int conf_backup_flag_get() { return g_backup_flag.load(); }
void conf_backup_flag_clear() { g_backup_flag.store(0); }
void conf_restored_hook() {}
void core_raise_signal(int code) { ios_raise_signal(code); }
void core_raise_terminate() { ios_raise_signal(15); }
void core_thread_init_hook() {}

int core_config_fixup() {
    // atoi turns a non-numeric item into 0.
    auto number = [](int item) { return atoi(conf_get(item)); };
    // For example, SaveOK 0 with AccessLevel 2 and AccessNP 1 is left alone, while SaveOK 0 with
    // AccessLevel 1 is rewritten.
    if (number(CONF_SAVEOK) != 0 || (number(CONF_ACCESSLEVEL) == 2 && number(CONF_ACCESSNP) != 0)) return 0;
    log_info("Fixup: All configuration methods were blocked");
    conf_set(CONF_SAVEOK, "1");
    conf_set(CONF_ACCESSLEVEL, "2");
    conf_set(CONF_ACCESSNP, "2");
    // One commit after all three items are set.
    conf_commit();
    return 1;
}

int core_kill(const char* process, int signal) {
    // A null process name takes the unknown-process branch and is logged as an empty name.
    if (process && strcmp(process, "ZID") == 0) {
        core_raise_signal(signal);
        return 0;
    }
    log_error("kill: Unknown process: %s", process ? process : "");
    return -1;
}

void core_reboot_request(int seconds) {
    // A hook returning non-zero has taken the request; a hook returning 0, or no hook at all,
    // falls back to the core's reboot.
    if (core_hooks.reboot_request && core_hooks.reboot_request(seconds)) return;
    core_entry(nullptr)->reboot(seconds);
}

int core_start_process(int wait, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    // A wait time of 0 makes the helper return once the process has started.
    int rc = run_process_v(wait ? PLAT_WAIT_INFINITE : 0, 0, format, ap);
    va_end(ap);
    return rc;
}

int core_open_url(const char* url) { return open_url(url); }

const char* core_status_text(int* code, const char* language) {
    device_record* rec = core_record();
    char* out = t_host.status_text;
    if (!rec || !rec->status.get) {
        snprintf(out, sizeof t_host.status_text, "n/a");
        return out;
    }
    int c = 0, argument = 0;
    const char* text = nullptr;
    rec->status.get(&c, &argument, &text);
    if (code) *code = c;
    // core_message_text may format into out or return another string. Another string is copied
    // into out, truncated to 255 characters, so the caller always receives the thread's buffer; a
    // null result becomes empty text.
    const char* msg = core_message_text(out, sizeof t_host.status_text, language, argument, text);
    if (msg != out) snprintf(out, sizeof t_host.status_text, "%s", msg ? msg : "");
    return out;
}

void core_status_push(int code, int argument, const char* text) {
    device_record* rec = core_record();
    // Without a record or a push operation nothing is pushed and no notification is sent.
    if (!rec || !rec->status.push) return;
    rec->status.push(code, argument, text);
    core_status_notify();
}

void core_status_pop() {
    device_record* rec = core_record();
    if (!rec || !rec->status.pop) return;
    rec->status.pop();
    core_status_notify();
}

int vlan_remote_add(uint32_t address, int prefix, int kind) {
    // An address that is already an alias returns 0 before any route is added.
    if (core_hooks.vlan.is_alias && core_hooks.vlan.is_alias(address)) return 0;
    // Only a single host (prefix 32) of a kind other than 2 gets a stack alias.
    if (prefix == 32 && kind != 2 && core_hooks.vlan.add_alias) core_hooks.vlan.add_alias(address);
    // Builds the netmask and byte-swaps it into network order on a little-endian host; prefixes of
    // 0 or less and of 32 or more are handled apart, which avoids a shift by 32. Prefix 24 gives
    // ~0u << 8 = 0xFFFFFF00, swapped to 0x00FFFFFF.
    uint32_t mask = prefix <= 0 ? 0 : prefix >= 32 ? 0xffffffffu : __builtin_bswap32(~0u << (32 - prefix));
    if (core_hooks.vlan.route_add) core_hooks.vlan.route_add(address, mask);
    return 1;
}

int vlan_remote_remove(uint32_t address, int prefix, int kind) {
    uint32_t mask = prefix <= 0 ? 0 : prefix >= 32 ? 0xffffffffu : __builtin_bswap32(~0u << (32 - prefix));
    // Removal runs in the reverse order of vlan_remote_add: the route first, then the alias.
    if (core_hooks.vlan.route_delete) core_hooks.vlan.route_delete(address, mask);
    if (prefix == 32 && kind != 2 && core_hooks.vlan.del_alias) core_hooks.vlan.del_alias(address);
    return 0;
}

// ---------------------------------------------------------------- certificate lock

const char* const cert_hash_names[6] = {"SHA", "SHA1", "SHA256", "SHA384", "SHA512", "?"};
const char* const cert_tls_version_names[4] = {"TLS1.0", "?", "TLS1.2", "?"};

// Any level outside 0..5, and below any kind outside 0..3, reads as "?".
const char* cert_level_name(int level) { return level >= 0 && level <= 5 ? cert_hash_names[level] : "?"; }
const char* cert_kind_name(int kind) { return kind >= 0 && kind <= 3 ? cert_tls_version_names[kind] : "?"; }

void cert_lock_get(uint32_t* number, int* level, int* kind) {
    // Fields of plain decimal digits separated by ':'; a field that is
    // missing, not a number or beyond 32 bits reads as 0, and so do the rest.
    const char* p = conf_get(CONF_KSCERTSERIAL);
    uint32_t f[3] = {0, 0, 0};
    for (int i = 0; i < 3 && p; i++) {
        uint64_t v = 0;
        const char* start = p;
        while (*p >= '0' && *p <= '9' && v <= 0xffffffffu) v = v * 10 + static_cast<uint64_t>(*p++ - '0');
        // A break keeps the fields read so far and leaves the rest 0: "4660:3:x" gives number
        // 4660, level 3 and kind 0, and "4660:7:2" gives level 7 capped to 5 below.
        if (p == start || v > 0xffffffffu || (*p && *p != ':')) break;
        f[i] = static_cast<uint32_t>(v);
        // Without a ':' the string has ended, and the null pointer ends the loop.
        p = *p == ':' ? p + 1 : nullptr;
    }
    *number = f[0];
    *level = f[1] > 5 ? 5 : static_cast<int>(f[1]);
    *kind = f[2] > 3 ? 3 : static_cast<int>(f[2]);
}

bool cert_lock_pending(uint32_t* number, int* level, int* kind) {
    if (!g_cert.pending.load()) return false;
    *number = g_cert.pending_number.load();
    *level = g_cert.pending_level.load();
    *kind = g_cert.pending_kind.load();
    return true;
}

void cert_lock_pending_clear() {
    // Level and kind are left as they are, but cert_lock_pending does not read them while the flag
    // is false.
    g_cert.pending.store(false);
    g_cert.pending_number.store(0);
}

int cert_lock_mismatch() { return g_cert.mismatch.load(); }

int cert_lock_check(uint32_t flags, uint32_t number, int level, int kind) {
    uint32_t lock_number;
    int lock_level, lock_kind;
    cert_lock_get(&lock_number, &lock_level, &lock_kind);
    // Flag 0x40 accepts before any state changes: the pending lock and the mismatch flag stay
    // untouched.
    if (flags & 0x40) return 0;
    level = cap(level, 5);
    kind = cap(kind, 3);
    // The restricted check changes no state. It refuses only numbers of 1024 or more that differ
    // from the lock or are weaker in level or kind; with lock 0x2000 at level 3, certificate
    // 0x2000 at level 2 returns 1, while any number below 1024 returns 0.
    if (flags & 0x30) {
        bool worse = number != lock_number || level < lock_level || kind < lock_kind;
        return number >= 1024 && worse ? 1 : 0;
    }
    // Every unrestricted check first drops the pending lock of the previous check.
    cert_lock_pending_clear();
    // A lock number of 0 means no lock, so any certificate is accepted.
    if (lock_number != 0) {
        // The same number with a lower level or kind is refused; a higher level or kind with the
        // same number is accepted.
        if (number != lock_number || level < lock_level || kind < lock_kind) {
            g_cert.mismatch.store(1);
            log_error("Incorrect Keystead server certificate #%X (%s:%s) - expected #%X (%s:%s)", number,
                      cert_kind_name(kind), cert_level_name(level), lock_number, cert_kind_name(lock_kind),
                      cert_level_name(lock_level));
            return -1;
        }
        if (g_cert.validation_message.exchange(0))
            log_info("Validated lock to Keystead server certificate #%X (%s:%s)", number, cert_kind_name(lock_kind),
                     cert_level_name(lock_level));
        // An exact match returns without noting a pending lock. A stronger certificate with the
        // same number falls through and is noted below when its number lies outside 1..1023, so
        // the stored lock can be raised after login.
        if (level == lock_level && kind == lock_kind) {
            g_cert.mismatch.store(0);
            return 0;
        }
    }
    // Numbers from 1 to 1023 are never noted as a pending lock.
    if (number < 1 || number > 1023) {
        g_cert.pending_number.store(number);
        g_cert.pending_level.store(level);
        g_cert.pending_kind.store(kind);
        g_cert.pending.store(true);
    }
    g_cert.mismatch.store(0);
    return 0;
}
