// Configuration store: the item table, reads, writes, init, commit, reset.
#include "core/conf.h"

#include "core/conf_internal.h"
#include "core/device.h"
#include "core/log.h"
#include "core/port.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/random.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The table as it stands before init; conf_release returns to it.
constexpr conf_item k_rows[CONF_ROW_COUNT] = {
    {0, "Revision", 0, 32, "v7310_18513", nullptr},
    {1, "Devname", 0, 128, "Fernlock", nullptr},
    {2, "HostIP", 0, 128, "10.127.128.130", nullptr},
    {3, "Model", 0, 128, "", nullptr},
    {4, "Serial", 0x73, 128, "", nullptr},
    {5, "Serial2", 0x73, 128, "", nullptr},
    {6, "Server", 0x3, 128, "", nullptr},
    {7, "Domain", 0x3, 128, "", nullptr},
    {8, "Name", 0x3, 128, "Fernlock", nullptr},
    {9, "Hostname", 0x3, 128, "", nullptr},
    {10, "Protocol", 0x103, 1, "0", nullptr},
    {11, "ProxyAddress", 0x3, 128, "", nullptr},
    {12, "ProxyUser", 0x3, 128, "", nullptr},
    {13, "ProxyPass", 0x403, 128, "", nullptr},
    {14, "KeepAlive", 0x103, 4, "0", nullptr},
    {15, nullptr, 0, 0, nullptr, nullptr},
    {16, "AccessLevel", 0x103, 1, "2", nullptr},
    {17, "AccessNP", 0x103, 1, "2", nullptr},
    {18, "ForceAccess", 0x100, 1, "0", nullptr},
    {19, "Ckey", 0x800, 34, "", nullptr},
    {20, "KSCertSerial", 0x3, 32, "0", nullptr},
    {21, "LANaddr", 0x200, 4, "10.127.128.129", nullptr},
    {22, "LANmask", 0x200, 4, "255.255.255.224", nullptr},
    {23, "WANaddr", 0x200, 4, "127.0.0.1", nullptr},
    {24, "WANmask", 0x200, 4, "255.0.0.0", nullptr},
    {25, "TrayLang", 0x3, 6, "en", nullptr},
    {26, "StatLang", 0x3, 6, "en", nullptr},
    {27, "SaveOK", 0x3, 1, "1", nullptr},
    {28, "WBAddr", 0x3, 32, "", nullptr},
    {29, "FLA", 0x3, 32, "", nullptr},
    {30, "KSA", 0x3, 32, "", nullptr},
    {31, "COMport", 0x43, 4, "", nullptr},
    {32, "Language", 0x43, 8, "", nullptr},
    {33, "DisableAuth", 0x143, 1, "0", nullptr},
    {0, nullptr, 0, 0, nullptr, nullptr},
    {0, nullptr, 0, 0, nullptr, nullptr},
    {0, nullptr, 0, 0, nullptr, nullptr},
    {34, "Agent%d", 0x3, 2000, "", nullptr},
    {35, "Relay%d", 0x3, 1000, "", nullptr},
    {36, "Server%d", 0x3, 1000, "", nullptr},
};

// The serial file's non-empty lines fill these items in this order, and are written back one per
// line in the same order. Lines beyond the second are ignored.
constexpr int k_serial_list[] = {CONF_SERIAL, CONF_SERIAL2};
// Size of the buffer that a store query writes into, and of the converted text handed to the
// store's set. A loaded value must still fit its item's capacity.
constexpr int k_query_size = 6144;

// Process-wide store-side state, under the configuration lock.
bool g_initialised = false;
// Set once prepare_rows has given the rows their buffers. After conf_release clears it, init and
// reset rebuild the rows from scratch.
bool g_buffers = false;
// True while init reads the store. During that time assignments leave items clean, and conf_commit
// writes nothing.
bool g_loading = false;
// A change made by conf_set_typed in mode 2 waits here until a later call in another mode commits
// it.
bool g_pending = false;
// The store's error when init could not read it (0: read, or nothing stored
// yet). No identity is made while it is set: one may be stored there.
int g_store_error = 0;
// An item the last commit could not write to the store.
bool g_commit_failed = false;

// Holds the numbered item names that conf_item_name formats. There is one per thread, and the next
// call on that thread overwrites it.
thread_local char t_item_name[16] = {};

bool valid_index(int index) { return index >= 0 && index < CONF_ITEM_COUNT; }

const char* def_text(const conf_item& it) { return it.def ? it.def : ""; }

// Copies at most capacity minus one bytes, so the buffer always ends with its terminator. For
// example, a 40-byte text put into a 32-byte buffer keeps 31 bytes.
void set_text_direct(conf_item& it, const char* text) {
    size_t cap = conf_capacity(it);
    size_t n = strlen(text);
    if (n > cap - 1) n = cap - 1;
    memcpy(it.value, text, n);
    it.value[n] = 0;
}

// Steps of init that give every row its buffer and default (and the flags of
// this program); `first` marks the first pass over the table.
void prepare_rows(bool first) {
    device_record* rec = core_record();
    // The Model default follows the device record's product name when there is one, and the
    // built-in product name otherwise.
    conf_table[CONF_MODEL].def = rec && rec->vendor.product_name ? rec->vendor.product_name : CORE_PRODUCT_NAME;
    // Each of the three numbered rows takes the template row three places further on, but keeps
    // and clears the buffer it already owns, so a repeated pass neither leaks nor loses it. The id
    // check below then sees the copied row's id.
    for (int i = CONF_AGENT1; i <= CONF_SERVER1; i++) {
        char* keep = conf_table[i].value;
        conf_table[i] = conf_table[i + 3];
        conf_table[i].value = keep;
        if (keep) keep[0] = 0;
    }
    for (int i = 0; i < CONF_ITEM_COUNT; i++) {
        conf_item& it = conf_table[i];
        // An item not marked persistent is never read from or written to the store, whatever its
        // other flags say.
        if (!(it.flags & CONF_PERSIST)) it.flags &= static_cast<uint16_t>(~(CONF_LOAD | CONF_SAVE));
        // On the first pass every row is prepared. Later passes reset only rows that the store
        // loads and that are not marked keep, so other values survive a re-init.
        if (!first && !((it.flags & CONF_LOAD) && !(it.flags & CONF_KEEP))) continue;
        // Every lookup indexes the table by item number, so a row out of place would give the
        // wrong item everywhere; the program stops instead.
        if (it.id != i) {
            log_error("messed up config %s", it.name ? it.name : "");
            core_exit(1);
        }
        // Buffers get conf_capacity bytes, at least 32, zero-filled, so a fresh buffer is an empty
        // text.
        if (!it.value) {
            it.value = static_cast<char*>(calloc(conf_capacity(it), 1));
            if (!it.value) {
                log_error("OOM @ %s", it.name ? it.name : "");
                core_exit(1);
            }
        }
        // Binary items never go through the store: loading and saving are taken away, and the
        // buffer is zeroed instead of getting a text default.
        if (it.flags & CONF_RAW) {
            if (it.flags & (CONF_LOAD | CONF_SAVE)) log_error("%s: PUBLIC BINARY VALUE\r\n", it.name);
            it.flags &= static_cast<uint16_t>(~(CONF_LOAD | CONF_SAVE));
            memset(it.value, 0, conf_capacity(it));
        } else {
            set_text_direct(it, def_text(it));
        }
        it.flags &= static_cast<uint16_t>(~CONF_DIRTY);
    }
    g_buffers = true;
}

int load_value(int index, const char* text, int length, int code_page);

// The serial file is a text file in the internal character set, whatever
// character set the store behind the table uses.
void load_serial_file(const char* path) {
    std::string text;
    // A missing or unreadable file leaves the items as they are. At most 64 KiB is read.
    if (plat_read_file(path, 64 * 1024, &text) != 0) return;
    log_debug("Load serial file: %s", path);
    // Pieces as a 256-byte line reader takes them: through the line end, at
    // most 255 bytes.
    size_t next = 0, pos = 0;
    while (next < std::size(k_serial_list) && pos < text.size()) {
        size_t stop = text.find('\n', pos);
        stop = stop == std::string::npos ? text.size() : stop + 1;
        // A longer line is split into pieces. For example, a 300-byte line gives a 255-byte piece,
        // and its remaining 45 bytes become the next piece.
        if (stop - pos > 255) stop = pos + 255;
        std::string line = text.substr(pos, stop - pos);
        pos = stop;
        // The line end, and anything after a CR, is dropped. Blank lines are skipped without using
        // up an item.
        line.resize(strcspn(line.c_str(), "\r\n"));
        if (line.empty()) continue;
        // Goes to load_value directly with the internal character set, bypassing the store's code
        // page.
        load_value(k_serial_list[next++], line.c_str(), static_cast<int>(line.size()), CHARSET_LATIN1_REF);
    }
}

// Callback for the store's enumerate. Each name/value pair goes to the item of that name; an
// unknown name gives index -1, which load_value refuses.
int load_from_enum(void*, const char* name, const char* text) {
    return conf_load_value(conf_item_index(name), text, static_cast<int>(strlen(text)));
}

bool parse_ipv4(const char* text, uint32_t* out) {
    unsigned char b[4];
    const char* p = text;
    for (int i = 0; i < 4; i++) {
        if (*p < '0' || *p > '9') return false;
        unsigned v = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + static_cast<unsigned>(*p++ - '0');
            if (++digits > 3 || v > 255) return false;
        }
        b[i] = static_cast<unsigned char>(v);
        if (i < 3 && *p++ != '.') return false;
    }
    if (*p) return false;
    memcpy(out, b, 4);  // network order: first octet first
    return true;
}

// Reads leading digits only and stops at the first other character, so "12ab" gives 12 and ""
// gives 0. Values past 32 bits saturate at 0xffffffff.
uint64_t parse_decimal(const char* text) {
    uint64_t v = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; p++) {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (v > 0xffffffffull) return 0xffffffffull;
    }
    return v;
}

// Items whose values never reach the log: the identities (the secret flag),
// the proxy password, the key and the domain token.
constexpr int k_unlogged[] = {CONF_DOMAIN, CONF_PROXYPASS, CONF_CKEY};

// `text` as a log line of `it` may show it.
const char* shown(const conf_item& it, const char* text) {
    if (it.flags & CONF_SECRET) return "****";
    for (int index : k_unlogged)
        if (&it == &conf_table[index]) return "****";
    return text;
}

// Only non-empty values are traced, and only above the given debug level, masked as shown()
// decides.
void trace_get(const conf_item& it, int index, int level) {
    if (log_debug_level > level && it.value[0]) log_debug("%s[%d] => %s", conf_item_name(&it), index, shown(it, it.value));
}

}  // namespace

conf_item conf_table[CONF_ROW_COUNT] = {
    k_rows[0],  k_rows[1],  k_rows[2],  k_rows[3],  k_rows[4],  k_rows[5],  k_rows[6],  k_rows[7],
    k_rows[8],  k_rows[9],  k_rows[10], k_rows[11], k_rows[12], k_rows[13], k_rows[14], k_rows[15],
    k_rows[16], k_rows[17], k_rows[18], k_rows[19], k_rows[20], k_rows[21], k_rows[22], k_rows[23],
    k_rows[24], k_rows[25], k_rows[26], k_rows[27], k_rows[28], k_rows[29], k_rows[30], k_rows[31],
    k_rows[32], k_rows[33], k_rows[34], k_rows[35], k_rows[36], k_rows[37], k_rows[38], k_rows[39],
};

ios_lazy_lock conf_lock;

// Every buffer has room for at least 32 bytes: an item of size 1 gets 32, one of size 2000 gets
// 2000. For the typed readers below, size is the stored width.
size_t conf_capacity(const conf_item& it) { return it.size > 32 ? it.size : 32; }

// Compares the current text with the default. A row without a default counts as default when it is
// empty.
bool conf_is_default(const conf_item& it) { return strcmp(it.value, def_text(it)) == 0; }

// The store behind the table belongs to the device record. With no record there is no store, and
// commits do nothing.
store_ops* conf_store() {
    device_record* rec = core_record();
    return rec ? &rec->store : nullptr;
}

// Invalid indexes and rows without a buffer read as "" instead of failing. Empty values are traced
// only at debug levels above 5.
const char* conf_get(int index) {
    if (!valid_index(index) || !conf_table[index].value) return "";
    const conf_item& it = conf_table[index];
    if (it.value[0]) {
        trace_get(it, index, 2);
    } else if (log_debug_level > 5) {
        log_debug("%s[%d] => %s", conf_item_name(&it), index, it.value);
    }
    return it.value;
}

const char* conf_log_text(int index) {
    if (!valid_index(index) || !conf_table[index].value) return "";
    return shown(conf_table[index], conf_table[index].value);
}

// Text that does not start with digits gives 0. For example, "30s" gives 30.
unsigned conf_get_uint(int index) { return static_cast<unsigned>(parse_decimal(conf_get(index))); }

// Only 4-byte integer items and 4-byte IPv4 items are read; any other item leaves *out untouched.
// An IPv4 text that does not parse also leaves *out as it was.
void conf_get_item32(int index, uint32_t* out) {
    if (!valid_index(index) || !conf_table[index].value) return;
    const conf_item& it = conf_table[index];
    if ((it.flags & CONF_INT) && it.size == 4) {
        *out = static_cast<uint32_t>(parse_decimal(it.value));
    } else if ((it.flags & CONF_IPV4) && it.size == 4) {
        uint32_t a;
        if (parse_ipv4(it.value, &a)) *out = a;
    } else {
        log_debug("ITEM32 WRONG TYPE - CFG(%d)", index);
        return;
    }
    if (log_debug_level > 3) log_debug("%s[%d] => %x", conf_item_name(&it), index, *out);
}

void conf_get_item16(int index, uint16_t* out) {
    if (!valid_index(index) || !conf_table[index].value) return;
    const conf_item& it = conf_table[index];
    // A mismatched item is only logged: its text is still parsed and cut to 16 bits, so "70000"
    // gives 4464.
    if (!((it.flags & CONF_INT) && it.size == 2)) log_debug("ITEM16 WRONG TYPE - CFG(%d)", index);
    *out = static_cast<uint16_t>(parse_decimal(it.value));
    if (log_debug_level > 3) log_debug("%s[%d] => %x", conf_item_name(&it), index, *out);
}

void conf_get_item8(int index, uint8_t* out) {
    if (!valid_index(index) || !conf_table[index].value) return;
    const conf_item& it = conf_table[index];
    // Here too a mismatch is only logged, and the value is cut to 8 bits, so "300" gives 44.
    if (!((it.flags & CONF_INT) && it.size == 1)) log_debug("ITEM8 WRONG TYPE - CFG(%d)", index);
    *out = static_cast<uint8_t>(parse_decimal(it.value));
    if (log_debug_level > 3) log_debug("%s[%d] => %x", conf_item_name(&it), index, *out);
}

// out must hold the item's size in bytes. Typed items go to the reader of matching width; texts
// are cut and zero-filled to exactly that size.
void conf_get_copy(int index, void* out) {
    if (!valid_index(index) || !conf_table[index].value || !out) return;
    conf_item& it = conf_table[index];
    if (it.flags & (CONF_INT | CONF_IPV4)) {
        // Every integer size gets its own width, so a 1-byte item fills one
        // byte instead of being refused by the 32-bit reader.
        if ((it.flags & CONF_INT) && it.size == 1)
            conf_get_item8(index, static_cast<uint8_t*>(out));
        else if ((it.flags & CONF_INT) && it.size == 2)
            conf_get_item16(index, static_cast<uint16_t*>(out));
        else
            conf_get_item32(index, static_cast<uint32_t*>(out));
        return;
    }
    std::lock_guard<ios_lazy_lock> hold(conf_lock);
    if (it.size == 0) return;
    if (it.flags & CONF_RAW) {
        memcpy(out, it.value, it.size);
        return;
    }
    // A text may be longer than the item's size (buffers hold at least 32
    // bytes): the copy is cut so that it always ends with its terminator.
    auto* dst = static_cast<char*>(out);
    // For example, an item of size 6 holding "english" copies "engli" and one zero byte.
    size_t n = strnlen(it.value, it.size - 1u);
    memcpy(dst, it.value, n);
    memset(dst + n, 0, it.size - n);
    if (log_debug_level > 3 && dst[0])
        log_debug("%s[%d] => %s", conf_item_name(&it), index, shown(it, dst));
}

// Caller holds conf_lock. Returns 1 only when the text changed, the item is saved and init is not
// loading; only then is the item marked dirty for the next commit.
int conf_item_assign(conf_item* item, const char* text, size_t length) {
    size_t cap = conf_capacity(*item) - 1;
    if (length > cap) length = cap;
    // The terminator position is compared too, so a shorter prefix of the old value still counts
    // as a change.
    if (memcmp(item->value, text, length) == 0 && item->value[length] == 0) return 0;
    memcpy(item->value, text, length);
    item->value[length] = 0;
    if (g_loading || !(item->flags & CONF_SAVE)) return 0;
    item->flags |= CONF_DIRTY;
    return 1;
}

// A null text restores the default of a text item and clears a binary item. A binary item returns
// 1 whenever a text was given and is never marked dirty.
int conf_set(int index, const char* text) {
    if (!valid_index(index) || !conf_table[index].value) return 0;
    conf_item& it = conf_table[index];
    if (it.flags & CONF_RAW) {
        std::lock_guard<ios_lazy_lock> hold(conf_lock);
        memset(it.value, 0, conf_capacity(it));
        if (!text) return 0;
        // Only the text's own bytes are taken: a short text never makes the
        // copy read past its end.
        size_t n = strnlen(text, it.size);
        memcpy(it.value, text, n);
        return 1;
    }
    if (!text) text = def_text(it);
    int r;
    {
        std::lock_guard<ios_lazy_lock> hold(conf_lock);
        r = conf_item_assign(&it, text, strlen(text));
    }
    // A change to the WBAddr item is reported to the core after the lock is released.
    if (r == 1 && index == CONF_WBADDR) core_config_changed_set(2);
    if (log_debug_level > 3)
        log_debug("Set(%s,%s) => %s (%s)", conf_item_name(&it), shown(it, text), shown(it, it.value),
                  r == 1 ? "modified" : "unchanged");
    return r;
}

// The value is stored as decimal text: 8080 becomes "8080".
int conf_set_uint(int index, unsigned value) {
    char buf[16];
    snprintf(buf, sizeof buf, "%u", value);
    return conf_set(index, buf);
}

// data is read by item type. Binary items take up to size raw bytes. Integer items read up to four
// bytes little-endian and store the decimal text, so bytes 10 27 give "10000". IPv4 items need
// four bytes. Text items take at most size minus one bytes. Mode 2 only records a change; any
// other mode commits every pending change.
int conf_set_typed(int mode, int index, const void* data, size_t length) {
    if (!valid_index(index) || !conf_table[index].value || (!data && length)) return 0;
    std::lock_guard<ios_lazy_lock> hold(conf_lock);
    conf_item& it = conf_table[index];
    const auto* bytes = static_cast<const unsigned char*>(data);
    int changed = 0;
    if (it.flags & CONF_RAW) {
        size_t n = length < it.size ? length : it.size;
        if (n) memcpy(it.value, bytes, n);
    } else if (it.flags & CONF_INT) {
        uint32_t v = 0;
        size_t n = it.size < length ? it.size : length;
        for (size_t i = 0; i < n && i < 4; i++) v |= static_cast<uint32_t>(bytes[i]) << (8 * i);
        char buf[16];
        snprintf(buf, sizeof buf, "%u", v);
        changed = conf_item_assign(&it, buf, strlen(buf));
    } else if (it.flags & CONF_IPV4) {
        if (length >= 4) {
            const char* text = ip_ntoa_ptr(bytes);
            changed = conf_item_assign(&it, text, strlen(text));
        }
    } else {
        size_t n = it.size > 0 ? it.size - 1u : 0;
        if (length < n) n = length;
        changed = conf_item_assign(&it, reinterpret_cast<const char*>(bytes), n);
    }
    if (changed) g_pending = true;
    if (mode != 2 && g_pending) {
        g_pending = false;
        conf_commit();
    }
    return changed;
}

// Names match without regard to case. Numbered names accept only the number 1: "agent1" and
// "Agent01" give the agent row, "agent2" gives -1. A bare "server" falls through to the table
// search, which covers only the fixed rows.
int conf_item_index(const char* name) {
    if (!name) return -1;
    auto number_after = [](const char* p) { return parse_decimal(p); };
    if (strncasecmp(name, "agent", 5) == 0) return number_after(name + 5) == 1 ? CONF_AGENT1 : -1;
    if (strncasecmp(name, "relay", 5) == 0) return number_after(name + 5) == 1 ? CONF_RELAY1 : -1;
    if (strncasecmp(name, "server", 6) == 0 && name[6]) return number_after(name + 6) == 1 ? CONF_SERVER1 : -1;
    for (int i = 0; i <= CONF_DISABLEAUTH; i++)
        if (conf_table[i].name && strcasecmp(conf_table[i].name, name) == 0) return i;
    return -1;
}

// Numbered rows print their template with the number 1 into the thread's buffer, so "Agent%d"
// becomes "Agent1". That result lasts until the next such call on the same thread.
const char* conf_item_name(const conf_item* item) {
    if (!item || !item->name) return "";
    if (item >= &conf_table[CONF_AGENT1] && item <= &conf_table[CONF_SERVER1]) {
        snprintf(t_item_name, sizeof t_item_name, item->name, 1);
        return t_item_name;
    }
    return item->name;
}

// Store values are converted from the store's code page. With no store, code page 0 takes the text
// as it is.
int conf_load_value(int index, const char* text, int length) {
    store_ops* st = conf_store();
    return load_value(index, text, length, st ? st->code_page : 0);
}

namespace {

// Returns -1 for an invalid index, a row the store does not load, or a value that does not fit. A
// keep row that already has a value is left alone and returns 0, so the first non-empty load wins.
int load_value(int index, const char* text, int length, int code_page) {
    if (!valid_index(index) || !text || length < 0) return -1;
    conf_item& it = conf_table[index];
    if (!(it.flags & CONF_LOAD) || !it.value) return -1;
    if ((it.flags & CONF_KEEP) && it.value[0]) return 0;
    size_t cap = conf_capacity(it);
    if (code_page > 1) {
        // Converted aside first: a value that does not fit is refused whole
        // and the item keeps what it had.
        std::string tmp(cap, '\0');
        bool cut = false;
        charset_convert(text, tmp.data(), cap, code_page, CHARSET_LATIN1_REF, &cut);
        if (cut) {
            log_error("Conf: failed to set '%s'", conf_item_name(&it));
            return -1;
        }
        memcpy(it.value, tmp.data(), cap);
    } else {
        // Unconverted text needs room for its terminator: with a 32-byte capacity, 31 bytes load
        // and 32 bytes are refused.
        if (static_cast<size_t>(length) >= cap) {
            log_error("Conf: failed to set '%s'", conf_item_name(&it));
            return -1;
        }
        memcpy(it.value, text, static_cast<size_t>(length));
        it.value[length] = 0;
    }
    log_debug("Conf: %s=%s", conf_item_name(&it), shown(it, it.value));
    return 0;
}

}  // namespace

// The first call, or the first after conf_release, also reads the serial file. On a store error
// that error is returned and args are not applied. Otherwise args are applied after loading has
// ended, so they mark items dirty and get committed.
int conf_init(char** args) {
    {
        std::lock_guard<ios_lazy_lock> hold(conf_lock);
        bool first = !g_initialised;
        g_loading = true;
        // Later calls reset only the loaded rows, so values set at run time in other rows survive.
        prepare_rows(first || !g_buffers);
        store_ops* st = conf_store();
        if (first && st && st->serial_file && *st->serial_file) load_serial_file(st->serial_file);
        void* handle = nullptr;
        bool opened = true;
        g_store_error = 0;
        if (st && st->open) {
            // The last error is cleared first, so a failed open reports its own error and not an
            // older one.
            plat_set_last_error(0);
            handle = st->open(2);
            opened = handle != nullptr;
            // A missing key is a store with nothing in it yet.
            if (!opened && plat_last_error() != FL_ERROR_FILE_NOT_FOUND) g_store_error = plat_last_error();
        }
        if (st && opened) {
            // Both ways of reading may run. The query results come second and overwrite every row
            // that is not keep.
            if (st->enumerate) st->enumerate(handle, load_from_enum, nullptr);
            if (st->query) {
                std::string buf(k_query_size, '\0');
                for (int i = 0; i < CONF_ITEM_COUNT; i++) {
                    conf_item& it = conf_table[i];
                    if (!(it.flags & CONF_LOAD)) continue;
                    // A negative result means the store has no value for that name, and the item
                    // keeps its default.
                    int n = st->query(handle, conf_item_name(&it), buf.data(), k_query_size,
                                      (it.flags & CONF_STORE_FLAG) ? 1 : 0);
                    if (n >= 0) conf_load_value(i, buf.data(), n);
                }
            }
            if (st->close) st->close(handle, 2);
        }
        if (first && log_debug_level > 1) log_debug("serial=%s", conf_log_text(CONF_SERIAL));
        g_loading = false;
        g_initialised = true;
        // Init still counts as done, but the args are not applied, and conf_ensure_ids will not
        // create identities.
        if (g_store_error) return g_store_error;
    }
    if (args && conf_apply_args(args) > 0) conf_commit();
    return 0;
}

// A "name=value" argument sets that item. A bare argument fills the next positional row, from
// CONF_SERVER through CONF_FORCEACCESS, and extra ones are ignored. Empty arguments are skipped.
// Returns how many items changed.
int conf_apply_args(char** args) {
    int changed = 0;
    int next = CONF_SERVER;
    for (char** a = args; a && *a; a++) {
        char* eq = strchr(*a, '=');
        if (eq) {
            std::string name(*a, static_cast<size_t>(eq - *a));
            int index = conf_item_index(name.c_str());
            if (index < 0) {
                // An unknown name is reported and skipped; it never selects a row.
                log_error("Conf: unknown item '%s'", name.c_str());
                continue;
            }
            changed += conf_set(index, eq + 1);
        } else if (**a) {
            if (next > CONF_FORCEACCESS) continue;
            changed += conf_set(next++, *a);
        }
    }
    return changed;
}

namespace {

// Returns the store's result, where nonzero means failure; a store without a set operation counts
// as success. With a code page above 1, the text is first converted from the internal character
// set.
int conf_store_set(store_ops* st, void* handle, const conf_item& it) {
    const char* name = conf_item_name(&it);
    if (log_debug_level > 2) log_debug("SET %s = '%s'", name, shown(it, it.value));
    if (!st->set) return 0;
    int flag = (it.flags & CONF_STORE_FLAG) ? 1 : 0;
    if (st->code_page > 1) {
        std::string buf(k_query_size, '\0');
        int n = charset_convert(it.value, buf.data(), k_query_size, CHARSET_LATIN1_REF, st->code_page);
        return st->set(handle, name, buf.data(), n, flag);
    }
    return st->set(handle, name, it.value, static_cast<int>(strlen(it.value)), flag);
}

// Writes both identities, one per line, in the order load_serial_file reads them back.
bool rewrite_serial_file(const char* path) {
    std::string text;
    for (int idx : k_serial_list) {
        text += conf_table[idx].value;
        text += '\n';
    }
    if (plat_write_file_atomic(path, text.data(), text.size()) == 0) return true;
    log_error("Cannot save serial number to persistent storage.");
    return false;
}

}  // namespace

// Returns -1 if any write failed, else 0. It does nothing while loading, without a store, or while
// the store's read-only count is above zero. The handle is opened on first need and reopened only
// when the mode changes: 1 for deleting, 0 for writing.
int conf_commit() {
    store_ops* st = conf_store();
    if (g_loading || !st || st->readonly_count > 0) return 0;
    std::lock_guard<ios_lazy_lock> hold(conf_lock);
    bool failed = false;
    void* handle = nullptr;
    int open_mode = -1;
    bool rewrite_serial = false;
    auto ensure_open = [&](int mode) {
        if (open_mode == mode) return;
        if (open_mode >= 0 && st->close) st->close(handle, open_mode);
        handle = st->open ? st->open(mode) : nullptr;
        open_mode = mode;
    };
    for (int i = 0; i < CONF_ITEM_COUNT; i++) {
        conf_item& it = conf_table[i];
        if (!(it.flags & CONF_SAVE) || !it.value) continue;
        // While a serial file is in use the identities never go to the store. A positive state has
        // them rewritten to the file after the loop; a negative state skips them.
        if (st->serial_file_state != 0 && (i == CONF_SERIAL || i == CONF_SERIAL2)) {
            if (st->serial_file_state > 0) {
                it.flags &= static_cast<uint16_t>(~CONF_DIRTY);
                rewrite_serial = true;
            }
            continue;
        }
        // In store mode 1, every saved item is written whether or not it is dirty. Empty and
        // default items are left out unless store flag 1 is set.
        if (st->mode == 1) {
            it.flags &= static_cast<uint16_t>(~CONF_DIRTY);
            if (!(st->flags & 1) && (!it.value[0] || conf_is_default(it))) continue;
            if (open_mode < 0) ensure_open(0);
            failed |= conf_store_set(st, handle, it) != 0;
            continue;
        }
        // In other modes only dirty items are written, or every saved item when store flag 1 is
        // set.
        if (!(it.flags & CONF_DIRTY) && !(st->flags & 1)) continue;
        it.flags &= static_cast<uint16_t>(~CONF_DIRTY);
        // An item back at its default is deleted from the store instead of written. If the delete
        // fails, the default text is written instead.
        if (st->del && conf_is_default(it)) {
            ensure_open(1);
            if (st->del(handle, conf_item_name(&it)) == 0) continue;
        }
        ensure_open(0);
        failed |= conf_store_set(st, handle, it) != 0;
    }
    if (open_mode >= 0 && st->close) st->close(handle, open_mode);
    if (rewrite_serial && st->serial_file && *st->serial_file) failed |= !rewrite_serial_file(st->serial_file);
    g_commit_failed = failed;
    return failed ? -1 : 0;
}

// factory 0 keeps both identities; any other value resets them too.
void conf_reset(int factory) {
    std::lock_guard<ios_lazy_lock> hold(conf_lock);
    // The factory reset may come before any init (the -RESET start option):
    // the rows get their buffers and defaults first, so the reset below never
    // writes through a missing buffer.
    if (!g_buffers) prepare_rows(true);
    store_ops* st = conf_store();
    void* handle = nullptr;
    bool deleting = st && st->del;
    // Entries are deleted one by one through a handle opened in mode 1. A store without a delete
    // operation keeps its entries, and only the table is reset.
    if (deleting && st->open) handle = st->open(1);
    for (int i = 0; i < CONF_ITEM_COUNT; i++) {
        conf_item& it = conf_table[i];
        if (!factory && (i == CONF_SERIAL || i == CONF_SERIAL2)) continue;
        if (deleting && (it.flags & CONF_SAVE)) st->del(handle, conf_item_name(&it));
        if (it.flags & CONF_RAW)
            memset(it.value, 0, conf_capacity(it));
        else
            set_text_direct(it, def_text(it));
        it.flags &= static_cast<uint16_t>(~CONF_DIRTY);
    }
    if (deleting && st->close) st->close(handle, 1);
    // The store's own hook runs after the table is back at its defaults.
    if (st && st->reset_hook) st->reset_hook(factory);
    if (factory) {
        ramlog_clear();
        log_info("Factory Reset");
    } else {
        log_info("Reset of configuration");
    }
}

// buffer must hold length plus one bytes. The last digits characters are decimal digits, and the
// rest are drawn from 62 letters and digits. For example, length 6 with digits 2 gives four
// alphanumerics, then two digits. Returns -1 for a negative length or when the random source
// fails.
int conf_random_text(char* buffer, int length, int digits) {
    if (length < 0) return -1;
    auto* b = reinterpret_cast<unsigned char*>(buffer);
    if (length > 0 && !plat_random_bytes(b, static_cast<size_t>(length))) return -1;
    static const char k_chars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    for (int i = 0; i < length; i++)
        buffer[i] = i < length - digits ? k_chars[b[i] % 62] : static_cast<char>('0' + b[i] % 10);
    buffer[length] = 0;
    return 0;
}

namespace {

// Sets an identity, committed at once; false when the store did not take it.
bool identity_saved(int index, const char* text, size_t length) {
    // Mode 0 commits at once when the value changed, and g_commit_failed then tells whether that
    // commit reached the store.
    conf_set_typed(0, index, text, length);
    std::lock_guard<ios_lazy_lock> hold(conf_lock);
    return !g_commit_failed;
}

}  // namespace

// The serial is required: failing to create or save it returns 1. A failure with the secondary id
// is only logged. Creation is blocked while the serial file's state is negative or the store could
// not be read.
int conf_ensure_ids() {
    store_ops* st = conf_store();
    bool blocked = (st && st->serial_file && *st->serial_file && st->serial_file_state < 0) || g_store_error != 0;
    if (!conf_get(CONF_SERIAL)[0]) {
        if (blocked) {
            log_error("Cannot save serial number to persistent storage.");
            return 1;
        }
        // A five-character prefix, twelve random alphanumerics and a terminator: 18 bytes.
        char serial[5 + 12 + 1] = "7310:";
        if (conf_random_text(serial + 5, 12, 0) != 0) return 1;
        // An identity the store does not keep would be a new appliance at
        // the next start.
        if (!identity_saved(CONF_SERIAL, serial, strlen(serial))) {
            log_error("Cannot save serial number to persistent storage.");
            return 1;
        }
    }
    if (!conf_get(CONF_SERIAL2)[0]) {
        if (blocked) {
            log_error("Cannot save secondary id to persistent storage.");
        } else {
            char id[64 + 1];
            // 64 random alphanumerics plus the terminator.
            if (conf_random_text(id, 64, 0) != 0) return 1;
            if (!identity_saved(CONF_SERIAL2, id, 64)) log_error("Cannot save secondary id to persistent storage.");
        }
    }
    return 0;
}

// A nonzero all also lists empty items. Rows without a name, binary rows, and rows neither loaded
// nor saved are never printed.
void conf_print(int all) {
    std::lock_guard<ios_lazy_lock> hold(conf_lock);
    for (int i = 0; i < CONF_ITEM_COUNT; i++) {
        const conf_item& it = conf_table[i];
        const char* name = conf_item_name(&it);
        if (!name[0] || !(it.flags & (CONF_LOAD | CONF_SAVE)) || (it.flags & CONF_RAW) || !it.value) continue;
        if (!all && !it.value[0]) continue;
        // The identities are secrets: a listing on a terminal shows only
        // that they are set.
        printf("%s=%s\r\n", name, it.value[0] && (it.flags & CONF_SECRET) ? "****" : it.value);
    }
    fflush(stdout);
}

// Frees every buffer and puts back the built-in rows, so the next conf_init is a first pass again.
// Pointers that conf_get returned before this point into freed buffers.
void conf_release() {
    std::lock_guard<ios_lazy_lock> hold(conf_lock);
    for (int i = 0; i < CONF_ROW_COUNT; i++) {
        free(conf_table[i].value);
        conf_table[i] = k_rows[i];
    }
    g_initialised = g_buffers = g_loading = g_pending = false;
    g_store_error = 0;
}
