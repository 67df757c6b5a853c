#include "core/latin1.h"

#include "core/helpers_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

using helpers_detail::is_cont;
using helpers_detail::out_buf;

namespace {

// Decodes one UTF-8 sequence at s (never past a terminator). Returns the bytes
// used, 0 at the end; *cp is -1 for a stray continuation byte or a sequence cut
// short.
size_t utf8_next(const unsigned char* s, long* cp) {
    unsigned char c = s[0];
    if (!c) return 0;
    if (c < 0x80) { *cp = c; return 1; }
    if (is_cont(c)) { *cp = -1; return 1; }
    int more;
    long v;
    if (c < 0xe0) { more = 1; v = c & 0x1f; }
    else if (c < 0xf0) { more = 2; v = c & 0x0f; }
    else if (c < 0xf8) { more = 3; v = c & 0x07; }
    else { more = 4; v = 0; }
    size_t i = 1;
    for (; i <= static_cast<size_t>(more); i++) {
        if (!is_cont(s[i])) { *cp = -1; return i; }
        v = (v << 6) | (s[i] & 0x3f);
    }
    *cp = v;
    return i;
}

size_t utf8_to_ent(const char* src, char* out, size_t size, bool html) {
    out_buf o{out, size, 0};
    if (src) {
        auto* s = reinterpret_cast<const unsigned char*>(src);
        long cp;
        for (size_t k; (k = utf8_next(s, &cp)) > 0; s += k) {
            if (cp < 0) continue;
            const char* ref = nullptr;
            if (html) {
                if (cp == '"') ref = "&quot;";
                else if (cp == '&') ref = "&amp;";
                else if (cp == '<') ref = "&lt;";
                else if (cp == '>') ref = "&gt;";
            }
            char tmp[24];
            if (!ref && cp >= 256) {
                snprintf(tmp, sizeof tmp, "&#%lu;", static_cast<unsigned long>(cp));
                ref = tmp;
            }
            if (ref) {
                size_t l = strlen(ref);
                if (!o.room(l)) break; // a reference that does not fit ends the text
                memcpy(o.p + o.n, ref, l);
                o.n += l;
            } else if (!o.put(static_cast<char>(cp))) {
                break;
            }
        }
    }
    o.end();
    return o.n;
}

} // namespace

size_t str_utf8_to_latin1(const char* src, char* out, size_t size) {
    out_buf o{out, size, 0};
    if (src) {
        auto* s = reinterpret_cast<const unsigned char*>(src);
        for (; *s; s++) {
            unsigned char c = *s;
            char put;
            if (c < 0x80) put = static_cast<char>(c);
            else if (is_cont(c)) continue;
            else if ((c == 0xc2 || c == 0xc3) && is_cont(s[1])) put = static_cast<char>((c << 6) | (*++s & 0x3f));
            else put = '~';
            if (!o.put(put)) break;
        }
    }
    o.end();
    return o.n;
}

size_t str_utf8_to_latin1_ent(const char* src, char* out, size_t size) { return utf8_to_ent(src, out, size, false); }
size_t str_utf8_to_html(const char* src, char* out, size_t size) { return utf8_to_ent(src, out, size, true); }

size_t str_latin1_to_utf8(const char* src, char* out, size_t size) {
    size_t n = 0;
    if (src) {
        for (auto* s = reinterpret_cast<const unsigned char*>(src); *s && size - n > 2 && size > 2; s++) {
            if (*s < 0x80) {
                out[n++] = static_cast<char>(*s);
            } else {
                out[n++] = static_cast<char>(0xc0 | (*s >> 6));
                out[n++] = static_cast<char>(0x80 | (*s & 0x3f));
            }
        }
    }
    if (size > 0) out[n < size ? n : size - 1] = 0;
    return n;
}

char* str_latin1_to_utf8_dup(const char* src) {
    size_t n = src ? strlen(src) : 0;
    char* p = static_cast<char*>(malloc(2 * n + 3));
    if (p) str_latin1_to_utf8(src, p, 2 * n + 3);
    return p;
}

char* str_utf8_to_latin1_dup(const char* src) {
    // Latin-1 never needs more bytes than the UTF-8 it comes from.
    size_t size = (src ? strlen(src) : 0) + 1;
    char* out = static_cast<char*>(malloc(size));
    if (out) str_utf8_to_latin1(src, out, size);
    return out;
}
