// Configuration store: registry-editor (.reg) export and import.
#include "core/conf.h"

#include "core/conf_internal.h"
#include "core/device.h"
#include "core/hooks.h"
#include "core/log.h"

#include <cstring>
#include <string>

namespace {

constexpr const char* k_default_root = "HKEY_CURRENT_USER";
constexpr const char* k_default_key = "Software\\Quorvel\\V7310";

// The record's store key when there is one, else the built-in key. Import also uses it to find the
// section header.
const char* store_key() {
    store_ops* st = conf_store();
    return st && st->key ? st->key : k_default_key;
}

// The whole export text of the current values.
std::string export_text() {
    store_ops* st = conf_store();
    std::string out = "Windows Registry Editor Version 5.00\r\n\r\n[";
    out += st && st->root ? st->root : k_default_root;
    out += '\\';
    out += store_key();
    out += "]\r\n";
    // The lock covers only the item loop; the header comes from the record.
    std::lock_guard<ios_lazy_lock> hold(conf_lock);
    for (int i = 0; i < CONF_ITEM_COUNT; i++) {
        const conf_item& it = conf_table[i];
        if (!(it.flags & CONF_SAVE) || (it.flags & CONF_SECRET)) continue;
        out += '"';
        out += conf_item_name(&it);
        out += "\"=";
        // An empty value, or one equal to its default, is written as -, which import reads as "set
        // the default". Quotes and backslashes get a backslash before them.
        if (it.value && it.value[0] && !conf_is_default(it)) {
            out += '"';
            for (const char* p = it.value; *p; p++) {
                if (*p == '"' || *p == '\\') out += '\\';
                out += *p;
            }
            out += '"';
        } else {
            out += '-';
        }
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

}  // namespace

// The cursor is the byte offset reached in the export text: each call hands out
// the next part of it, any chunk size gives the same text, and once all of it
// is out the result is 0, so "call until it returns 0" ends.
int conf_export_reg(char* buffer, int size, int* cursor) {
    // Bad arguments, and a cursor at or past the end, give 0. The text is rebuilt on each call: a
    // 300-byte text read with size 128 gives 128, 128, 44, then 0.
    if (!buffer || !cursor || size <= 0 || *cursor < 0) return 0;
    std::string text = export_text();
    size_t at = static_cast<size_t>(*cursor);
    if (at >= text.size()) return 0;
    size_t n = text.size() - at;
    if (n > static_cast<size_t>(size)) n = static_cast<size_t>(size);
    memcpy(buffer, text.data() + at, n);
    *cursor = static_cast<int>(at + n);
    return static_cast<int>(n);
}

// Parsing starts after the first ']' that follows the store key, so the section header is not read
// as an item; without the key the whole text is parsed. Each line, "name"=value or name=value, is
// cut apart in place.
int conf_import_reg(char* text) {
    if (!text) return 0;
    char* p = text;
    const char* key = store_key();
    if (char* k = strstr(text, key)) {
        if (char* close = strchr(k + strlen(key), ']')) p = close + 1;
    }
    bool server_change = false, access_change = false;
    int changed = 0;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
        if (!*p) break;
        char* line = p;
        char* eol = strchr(line, '\n');
        if (eol) {
            *eol = 0;
            p = eol + 1;
            if (eol > line && eol[-1] == '\r') eol[-1] = 0;
        } else {
            p = line + strlen(line);
        }
        char* name;
        char* val;
        if (*line == '"') {
            name = line + 1;
            char* q = strchr(name, '"');
            if (!q || q[1] != '=') continue;
            *q = 0;
            val = q + 2;
        } else {
            char* q = strchr(line, '=');
            if (!q) continue;
            *q = 0;
            name = line;
            val = q + 1;
        }
        const char* value = val;
        // "-" passes null, which sets the default. A quoted value is unquoted in place, where a
        // backslash takes the next byte literally and the first unescaped quote ends it. An
        // unquoted value is used as it stands.
        if (strcmp(val, "-") == 0) {
            value = nullptr;
        } else if (*val == '"') {
            char* r = val + 1;
            char* w = val;
            while (*r && *r != '"') {
                if (*r == '\\') {
                    if (!r[1]) break;  // a backslash at the very end passes nothing
                    r++;
                }
                *w++ = *r++;
            }
            *w = 0;
        }
        int index = conf_item_index(name);
        if (index < 0) continue;
        const conf_item& it = conf_table[index];
        // Current and next Server values are compared before conf_set, with "-" standing for the
        // default. Any mention of either access item raises the flag, even when nothing changes.
        if (index == CONF_SERVER) {
            const char* now = it.value ? it.value : "";
            const char* next = value ? value : (it.def ? it.def : "");
            if (strcmp(now, next) != 0) server_change = true;
        }
        if (index == CONF_ACCESSLEVEL || index == CONF_ACCESSNP) access_change = true;
        // Only saved, non-secret items are set, but every known item still feeds the flags above.
        if ((it.flags & CONF_SAVE) && !(it.flags & CONF_SECRET)) changed += conf_set(index, value);
    }
    // This runs before the commit below, so a dirty SaveOK is written with the rest.
    if (server_change) {
        core_hooks.cert_lock_clear();
        conf_set(CONF_SAVEOK, "1");
    }
    if (changed > 0) conf_commit();
    // The signal is raised after the commit.
    if (access_change) core_hooks.raise_signal(25);
    return changed;
}
