// Configuration store: export and import as one JSON object of the saved,
// non-secret items ({"COMport":"7",...}); values are UTF-8 there and in the
// internal character set in the table.
#include "core/conf.h"

#include "core/conf_internal.h"
#include "core/log.h"
#include "core/port.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

void append_json_string(std::string& out, const char* utf8) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8); *p; p++) {
        switch (*p) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (*p < 0x20) {
                out += "\\u00";
                out += hex[*p >> 4];
                out += hex[*p & 15];
            } else {
                out += static_cast<char>(*p);
            }
        }
    }
    out += '"';
}

// A strict reader of one flat object whose values are strings, numbers,
// true, false or null (null: the item's default).
struct json_reader {
    // The read position. Each member moves it past what it accepted, and the caller then checks
    // the byte it lands on.
    const char* p;
    bool ok = true;

    void space() {
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
    }
    // Reads exactly four hex digits of either case at p, so "00e9" gives 0xE9. On a non-digit it
    // returns false without moving p, and a terminator among the four stops the loop before any
    // byte beyond it is read.
    bool hex4(uint32_t* out) {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) {
            char c = p[i];
            int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                                       : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            if (d < 0) return false;
            v = v * 16 + static_cast<uint32_t>(d);
        }
        p += 4;
        *out = v;
        return true;
    }
    // The port library's encoder writes the code point into buf; only the bytes between buf and
    // the returned end are appended.
    void put_utf8(std::string& s, uint32_t cp) {
        unsigned char buf[4];
        unsigned char* end = charset_encode_char(cp, buf, buf + 4, CHARSET_UTF8);
        s.append(reinterpret_cast<char*>(buf), static_cast<size_t>(end - buf));
    }
    // Appends the quoted string at p to s, with escapes decoded to UTF-8. It fails on a missing
    // opening quote, on a raw control byte or the end of the text inside the quotes, and on an
    // unknown escape. On success p is just past the closing quote.
    bool string(std::string& s) {
        if (*p != '"') return false;
        p++;
        for (;;) {
            unsigned char c = static_cast<unsigned char>(*p);
            // The end of the text is caught here too, since 0 is below 0x20; JSON needs every
            // control character escaped.
            if (c == 0 || c < 0x20) return false;
            p++;
            if (c == '"') return true;
            if (c != '\\') {
                s += static_cast<char>(c);
                continue;
            }
            char e = *p;
            if (e == 0) return false;  // never step past the end of the text
            p++;
            switch (e) {
            case '"': s += '"'; break;
            case '\\': s += '\\'; break;
            case '/': s += '/'; break;
            case 'b': s += '\b'; break;
            case 'f': s += '\f'; break;
            case 'n': s += '\n'; break;
            case 'r': s += '\r'; break;
            case 't': s += '\t'; break;
            case 'u': {
                uint32_t u;
                if (!hex4(&u) || u == 0) return false;
                if (u >= 0xD800 && u <= 0xDBFF && p[0] == '\\' && p[1] == 'u') {
                    const char* save = p;
                    p += 2;
                    uint32_t low;
                    if (hex4(&low) && low >= 0xDC00 && low <= 0xDFFF)
                        u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
                    else
                        p = save;
                }
                put_utf8(s, u);
                break;
            }
            default:
                return false;
            }
        }
    }
    // Reads one value: strings are decoded, null is only flagged (s stays empty), true and false
    // are kept as their words, and numbers are kept as their source text. A number needs only an
    // optional minus and a first digit, then takes any run of digits, '.', 'e', 'E', '+' and '-'.
    bool scalar(std::string& s, bool* is_null) {
        *is_null = false;
        if (*p == '"') return string(s);
        if (strncmp(p, "null", 4) == 0) {
            p += 4;
            *is_null = true;
            return true;
        }
        for (const char* word : {"true", "false"}) {
            size_t n = strlen(word);
            if (strncmp(p, word, n) == 0) {
                p += n;
                s = word;
                return true;
            }
        }
        const char* start = p;
        if (*p == '-') p++;
        if (*p < '0' || *p > '9') return false;
        while ((*p >= '0' && *p <= '9') || *p == '.' || *p == 'e' || *p == 'E' || *p == '+' || *p == '-') p++;
        s.assign(start, static_cast<size_t>(p - start));
        return true;
    }
};

}  // namespace

// Under the lock, each saved, non-secret item that has a value buffer is converted to UTF-8 and
// added as "name":"value" in table order. A failed conversion returns null; the guard releases the
// lock on that return. The result is a strdup copy for the caller to free.
char* conf_export_json() {
    std::string out = "{";
    {
        std::lock_guard<ios_lazy_lock> hold(conf_lock);
        bool first = true;
        for (int i = 0; i < CONF_ITEM_COUNT; i++) {
            const conf_item& it = conf_table[i];
            if (!(it.flags & CONF_SAVE) || (it.flags & CONF_SECRET) || !it.value) continue;
            char* value = charset_convert_alloc(it.value, nullptr, CHARSET_LATIN1_REF, CHARSET_UTF8);
            if (!value) return nullptr;
            if (!first) out += ',';
            first = false;
            append_json_string(out, conf_item_name(&it));
            out += ':';
            append_json_string(out, value);
            free(value);
        }
    }
    out += "}";
    return strdup(out.c_str());
}

int conf_import_json(const char* text) {
    // The whole object is read first: anything malformed imports nothing.
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> pairs;
    json_reader r{text ? text : ""};
    bool ok = false;
    r.space();
    // ok becomes true only once the closing brace is read, and only whitespace may follow it.
    if (*r.p == '{') {
        r.p++;
        r.space();
        if (*r.p == '}') {
            r.p++;
            ok = true;
        } else {
            for (;;) {
                std::string name, value;
                bool is_null = false;
                // Any failure breaks out with ok still false. A trailing comma before '}' also
                // fails, because string() needs a quote there.
                if (!r.string(name)) break;
                r.space();
                if (*r.p != ':') break;
                r.p++;
                r.space();
                if (!r.scalar(value, &is_null)) break;
                pairs.push_back({name, {is_null, value}});
                r.space();
                if (*r.p == ',') {
                    r.p++;
                    r.space();
                    continue;
                }
                if (*r.p == '}') {
                    r.p++;
                    ok = true;
                }
                break;
            }
        }
        r.space();
        if (*r.p) ok = false;
    }
    if (!ok) {
        log_error("Invalid JSON configuration format; no data was imported");
        return -1;
    }
    int changed = 0;
    // Unknown names and items that are not saved or are secret are skipped without a message. null
    // sets the default. A value whose conversion fails is skipped.
    for (auto& [name, v] : pairs) {
        int index = conf_item_index(name.c_str());
        if (index < 0) continue;
        const conf_item& it = conf_table[index];
        if (!(it.flags & CONF_SAVE) || (it.flags & CONF_SECRET)) continue;
        if (v.first) {
            changed += conf_set(index, nullptr);
            continue;
        }
        char* value = charset_convert_alloc(v.second.c_str(), nullptr, CHARSET_UTF8, CHARSET_LATIN1_REF);
        if (!value) continue;
        changed += conf_set(index, value);
        free(value);
    }
    // The count holds only items conf_set reported as changed, so nothing is written when every
    // value was already current.
    if (changed > 0) conf_commit();
    return changed;
}
