/*
 * Bounded C-string helpers for copying, appending, case-folding search, tokenising and quoting,
 * plus small formatters and validators. The bounded writers build their output through out_buf
 * from the internal helpers. str_append and str_lower_copy build on str_copy, and str_token_dup
 * builds on str_token. str_thousands and str_duration return text kept in thread-local storage, so
 * each result stays valid only until later calls on the same thread reuse its slot.
 */
#include "core/strings.h"

#include "core/helpers_internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using helpers_detail::out_buf;

namespace {

// Per-thread result storage. str_thousands cycles through the eight 32-byte slots, so up to eight
// of its results can be used together, for example in one printf. Each str_duration call
// overwrites the previous text.
struct string_buffers {
    char thousands[8][32];
    int thousands_slot;
    char duration[32];
};
thread_local string_buffers t_strings = {};

bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

const char* quote_escape(char c) {
    switch (c) {
    case '\\': return "\\\\";
    case '"': return "\\\"";
    case '\r': return "\\r";
    case '\n': return "\\n";
    default: return nullptr;
    }
}

} // namespace

char* str_copy(char* buf, const char* src, size_t size) {
    if (size == 0) return buf; // no room even for the terminator
    size_t n = 0;
    // A null src or a size of 1 yields an empty string. Otherwise at most size-1 bytes are copied,
    // so "hello" with size 4 gives "hel".
    if (src && size > 1) {
        while (n < size - 1 && src[n]) {
            buf[n] = src[n];
            n++;
        }
    }
    buf[n] = 0;
    return buf;
}

char* str_dup_len(const void* bytes, ptrdiff_t len) {
    // A length below 1 gives null, so no empty copy is ever allocated. The result holds len bytes
    // plus a terminator, and the caller frees it.
    if (len < 1 || !bytes) return nullptr;
    char* p = static_cast<char*>(malloc(static_cast<size_t>(len) + 1));
    if (!p) return nullptr;
    memcpy(p, bytes, static_cast<size_t>(len));
    p[len] = 0;
    return p;
}

int str_cmp(const char* a, const char* b) {
    int r = strcmp(a ? a : "", b ? b : "");
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

const char* str_find_nocase(const char* haystack, const char* needle) {
    if (!haystack || !*haystack || !needle || !*needle) return nullptr;
    auto fold = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c | 0x20) : c; };
    for (const char* h = haystack; *h; h++) {
        size_t i = 0;
        while (needle[i] && h[i] && fold(static_cast<unsigned char>(h[i])) == fold(static_cast<unsigned char>(needle[i])))
            i++;
        if (!needle[i]) return h;
        if (!h[i]) return nullptr;
    }
    return nullptr;
}

const char* str_thousands(unsigned long long n) {
    char* out = t_strings.thousands[t_strings.thousands_slot];
    t_strings.thousands_slot = (t_strings.thousands_slot + 1) % 8;
    char digits[24];
    // The digits are formatted first. A comma then goes before each digit whose count of remaining
    // digits is a multiple of three: 1234567 has d=7, which puts commas before i=1 and i=4 and
    // gives "1,234,567". The largest value needs 26 of the 32 bytes.
    int d = snprintf(digits, sizeof digits, "%llu", n);
    int o = 0;
    for (int i = 0; i < d; i++) {
        if (i > 0 && (d - i) % 3 == 0) out[o++] = ',';
        out[o++] = digits[i];
    }
    out[o] = 0;
    return out;
}

size_t str_token(const char* src, char* out, size_t size) {
    out_buf o{out, size, 0};
    size_t i = 0;
    if (src) {
        while (src[i] == ' ' || src[i] == '\t') i++;
        bool quoted = false;
        for (; src[i]; i++) {
            char c = src[i];
            // A double quote only toggles quoting and is never copied, so blanks between quotes
            // stay in the token.
            if (c == '"') { quoted = !quoted; continue; }
            if (!quoted && (c == ' ' || c == '\t')) break;
            if (c == '\\' && src[i + 1]) {
                c = src[++i];
                if (c == 'n') c = '\n';
                else if (c == 'r') c = '\r';
            }
            o.put(c);
        }
    }
    o.end();
    // i stops at the first unquoted blank or at the terminator. For example, `"a b" c` gives the
    // token "a b" and returns 5.
    return i;
}

char* str_token_dup(const char* src, size_t* consumed) {
    size_t n = src ? strlen(src) : 0;
    char* p = static_cast<char*>(malloc(n + 1));
    if (!p) return nullptr;
    size_t used = str_token(src, p, n + 1);
    if (consumed) *consumed = used;
    // An empty token gives null, but *consumed is still set, so the caller can skip past the
    // blanks.
    if (!*p) {
        free(p);
        return nullptr;
    }
    return p;
}

size_t str_quote(const char* s, char* out, size_t size) {
    out_buf o{out, size, 0};
    bool ok = o.put('"');
    for (; ok && s && *s; s++) {
        const char* e = quote_escape(*s);
        if (e) {
            // Both bytes of an escape must fit, so an escape is never split. After the first
            // failure the closing quote is left out as well.
            ok = o.room(2);
            if (ok) o.put(e[0]), o.put(e[1]);
        } else {
            ok = o.put(*s);
        }
    }
    if (ok) o.put('"');
    o.end();
    return o.n;
}

size_t str_write_quoted(FILE* stream, const char* s) {
    std::string out = "\"";
    for (; s && *s; s++) {
        if (const char* e = quote_escape(*s)) out.append(e, 2);
        else out += *s;
    }
    out += '"';
    return fwrite(out.data(), 1, out.size(), stream);
}

char* str_append(char* buf, const char* src, size_t size) {
    if (size == 0) return buf;
    // A buf with no terminator inside size is cut at size-1, so it is never read beyond size.
    size_t n = strnlen(buf, size);
    if (n >= size) {
        buf[size - 1] = 0;
        return buf;
    }
    str_copy(buf + n, src, size - n);
    return buf;
}

const char* str_or_quotes(const char* s) { return (s && *s) ? s : "''"; }

char* str_dup_nonempty(const char* s) { return (s && *s) ? strdup(s) : nullptr; }

namespace {
// The month names, in the calendar's order.
constexpr const char* k_twelve_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

int str_name12_find(const char* text) {
    for (int i = 0; text && i < 12; i++)
        if (strcmp(text, k_twelve_names[i]) == 0) return i + 1;
    return 0;
}

const char* str_name12(int n) { return n >= 1 && n <= 12 ? k_twelve_names[n - 1] : "???"; }

bool mem_is_zero(const void* p, size_t len) {
    auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < len; i++)
        if (b[i]) return false;
    return true;
}

char* str_lower_copy(char* out, const char* src, size_t size) {
    str_copy(out, src, size);
    // The size check keeps a size-0 call, which str_copy leaves untouched, from reading the
    // untouched buffer.
    for (char* p = out; size > 0 && *p; p++)
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p | 0x20);
    return out;
}

const char* str_duration(unsigned long seconds) {
    // 3725 seconds gives "01:02:05". Hours do not wrap, so 100 hours shows as "100:00:00".
    snprintf(t_strings.duration, sizeof t_strings.duration, "%02lu:%02lu:%02lu", seconds / 3600, seconds / 60 % 60,
             seconds % 60);
    return t_strings.duration;
}

bool str_is_hostname(const char* s) {
    if (!s || !*s || *s == '.') return false;
    for (; *s; s++)
        if (!host_char(*s)) return false;
    return true;
}

bool str_is_email(const char* s) {
    if (!s) return false;
    const char* at = strchr(s, '@');
    // The part before the first '@' must be non-empty and free of blanks and the listed
    // punctuation. Everything after that '@' must pass str_is_hostname, so a second '@' makes the
    // address fail.
    if (!at || at == s) return false;
    for (const char* p = s; p < at; p++)
        if (*p == ' ' || strchr("<>[]()\"%:", *p)) return false;
    return str_is_hostname(at + 1);
}
