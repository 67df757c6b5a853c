/*
 * Converts between zero-terminated UTF-8 byte strings and zero-terminated 16-bit texts, each
 * result a malloc'd block. The UTF-8 direction decodes one strict character at a time through
 * decode, and its copying modes widen each byte as it stands through copy_bytes. The 16-bit
 * direction joins surrogate pairs and writes 1 to 4 bytes per character into a buffer grown in
 * fixed steps.
 */
#include "core/utf16.h"

#include <cstdlib>
#include <cstring>

namespace {

// Both the first size of str_utf16_to_utf8's buffer and each growth of it, in bytes.
constexpr size_t GROW_STEP = 4096;

// The next strict UTF-8 character at *p, or -1 when the bytes are not one.
long decode(const unsigned char** p) {
    const unsigned char* s = *p;
    unsigned c = s[0];
    int n;
    long cp, min;
    if (c < 0x80) {
        *p = s + 1;
        return long(c);
    }
    // The lead byte sets the count of continuation bytes, its payload bits and the least value
    // that count may carry; e.g. C3 A9 gives n = 1, cp = 3, then (3 << 6) | 0x29 = 0xE9. A lone
    // continuation byte or 0xF8 and above returns -1.
    if ((c & 0xE0) == 0xC0) n = 1, cp = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0) n = 2, cp = c & 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0) n = 3, cp = c & 0x07, min = 0x10000;
    else return -1;
    for (int i = 1; i <= n; i++) {
        if ((s[i] & 0xC0) != 0x80) return -1;  // also stops at the terminator
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below min 0x80), values past 0x10FFFF and
    // surrogate halves.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    *p = s + n + 1;
    return cp;
}

uint16_t* copy_bytes(const char* src) {
    size_t n = strlen(src);
    uint16_t* out = static_cast<uint16_t*>(malloc((n + 1) * sizeof(uint16_t)));
    if (!out) return nullptr;
    // Bytes are zero-extended, so 0xE9 becomes 0x00E9; the loop runs to n inclusive to copy the
    // terminator.
    for (size_t i = 0; i <= n; i++) out[i] = static_cast<unsigned char>(src[i]);
    return out;
}

}  // namespace

uint16_t* str_utf8_to_utf16(const char* src, int mode) {
    if (!src) return nullptr;
    if (mode == UTF16_COPY) return copy_bytes(src);
    // Each UTF-8 character takes at least one byte and yields exactly one unit, so strlen + 1
    // units always suffice.
    uint16_t* out = static_cast<uint16_t*>(malloc((strlen(src) + 1) * sizeof(uint16_t)));
    if (!out) return nullptr;
    size_t k = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(src); *p;) {
        long cp = decode(&p);
        if (cp < 0) {
            free(out);
            // The partly filled buffer is dropped; fallback mode then widens the whole input byte
            // for byte instead.
            return mode == UTF16_FALLBACK_COPY ? copy_bytes(src) : nullptr;
        }
        out[k++] = cp > 0xFFFF ? uint16_t('~') : uint16_t(cp);
    }
    out[k] = 0;
    return out;
}

char* str_utf16_to_utf8(const uint16_t* src) {
    if (!src) return nullptr;
    size_t cap = GROW_STEP, len = 0;
    char* out = static_cast<char*>(malloc(cap));
    if (!out) return nullptr;
    for (const uint16_t* p = src; *p; p++) {
        uint32_t cp = *p;
        if (cp >= 0xD800 && cp <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (p[1] - 0xDC00);
            p++;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = '~';
        }
        if (len + 5 > cap) {
            char* grown = static_cast<char*>(realloc(out, cap + GROW_STEP));
            if (!grown) {
                free(out);
                return nullptr;
            }
            out = grown;
            cap += GROW_STEP;
        }
        if (cp < 0x80) {
            out[len++] = char(cp);
        } else if (cp < 0x800) {
            out[len++] = char(0xC0 | (cp >> 6));
            out[len++] = char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out[len++] = char(0xE0 | (cp >> 12));
            out[len++] = char(0x80 | ((cp >> 6) & 0x3F));
            out[len++] = char(0x80 | (cp & 0x3F));
        } else {
            out[len++] = char(0xF0 | (cp >> 18));
            out[len++] = char(0x80 | ((cp >> 12) & 0x3F));
            out[len++] = char(0x80 | ((cp >> 6) & 0x3F));
            out[len++] = char(0x80 | (cp & 0x3F));
        }
    }
    out[len] = 0;
    return out;
}
