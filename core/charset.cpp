// Text conversion between the core's character sets (see core/port.h).
#include "core/port.h"

#include <cstdlib>
#include <cstring>

namespace {

// Highest Unicode code point. Decoded values above it turn into '~', and references above it are
// refused.
constexpr uint32_t k_max_cp = 0x10FFFF;

// Reads one 16-bit unit in the byte order of set: the LE set takes the low byte first, any other
// set takes the high byte first.
uint32_t read_unit(const unsigned char* p, int set) {
    return set == CHARSET_UTF16LE ? (p[0] | (p[1] << 8)) : ((p[0] << 8) | p[1]);
}

void write_unit(unsigned char* p, uint32_t u, int set) {
    if (set == CHARSET_UTF16LE) {
        p[0] = static_cast<unsigned char>(u);
        p[1] = static_cast<unsigned char>(u >> 8);
    } else {
        p[0] = static_cast<unsigned char>(u >> 8);
        p[1] = static_cast<unsigned char>(u);
    }
}

// "&#" decimal digits ";" with a value from 1 to 0x10FFFF; anything else is
// not a reference (the '&' is then an ordinary character).
bool read_reference(const unsigned char* p, uint32_t* cp, size_t* used) {
    // Reading stops at the first byte that fails a test, so a text ending in "&" or "&#" is never
    // read past its terminator.
    if (p[0] != '&' || p[1] != '#') return false;
    uint32_t v = 0;
    size_t i = 2;
    for (; p[i] >= '0' && p[i] <= '9'; i++) {
        v = v * 10 + static_cast<uint32_t>(p[i] - '0');
        // Stopping as soon as the value is too large keeps the sum from overflowing, however many
        // digits follow.
        if (v > k_max_cp) return false;
    }
    // No digits, a missing ';' or a zero value leave the text as plain characters. For example,
    // "&#;" is three Latin-1 characters and "&#65" is four.
    if (i == 2 || p[i] != ';' || v == 0) return false;
    *cp = v;
    *used = i + 1;
    return true;
}

// UTF-16 texts end with a two-byte zero; the other sets end with one zero byte.
size_t terminator_size(int set) { return (set == CHARSET_UTF16LE || set == CHARSET_UTF16BE) ? 2 : 1; }

}  // namespace

// Returns the next code point and moves *cursor past it. A result of 0 means the end of the text
// or a sequence that cannot be decoded, and in that case the cursor stays where it was.
uint32_t charset_decode_char(const unsigned char** cursor, int set) {
    const unsigned char* p = *cursor;
    switch (set) {
    case CHARSET_UTF16LE:
    case CHARSET_UTF16BE: {
        uint32_t u = read_unit(p, set);
        if (u == 0) return 0;
        if (u >= 0xD800 && u <= 0xDBFF) {
            uint32_t low = read_unit(p + 2, set);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                *cursor = p + 4;
                // For example, units D83D DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                return 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            }
        }
        *cursor = p + 2;
        return u;
    }
    case CHARSET_UTF8: {
        uint32_t b = p[0];
        if (b == 0) return 0;
        int extra;
        uint32_t cp;
        if (b < 0x80) {
            *cursor = p + 1;
            return b;
        } else if (b < 0xC0) {
            return 0;  // stray continuation byte
        } else if (b < 0xE0) {
            extra = 1;
            cp = b & 0x1F;
        } else if (b < 0xF0) {
            extra = 2;
            cp = b & 0x0F;
        } else if (b < 0xF8) {
            extra = 3;
            cp = b & 0x07;
        } else {
            return 0;  // invalid lead byte
        }
        for (int i = 1; i <= extra; i++) {
            if (p[i] == 0) return 0;  // cut by the end of the text
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        *cursor = p + 1 + extra;
        // A four-byte lead can still produce values beyond the Unicode range; those come out as
        // '~'.
        return cp > k_max_cp ? '~' : cp;
    }
    case CHARSET_LATIN1_REF: {
        if (p[0] == 0) return 0;
        uint32_t cp;
        size_t used;
        // A valid reference yields the code point it names. Any other byte, including a lone '&',
        // is an ordinary Latin-1 character.
        if (read_reference(p, &cp, &used)) {
            *cursor = p + used;
            return cp;
        }
        *cursor = p + 1;
        return p[0];
    }
    // Other sets are single-byte: each byte is its own code point.
    default:
        if (p[0] == 0) return 0;
        *cursor = p + 1;
        return p[0];
    }
}

// Writes one code point and returns the position after it. It returns nullptr when the code point
// does not fit before end, and then nothing is written.
unsigned char* charset_encode_char(uint32_t cp, unsigned char* out, unsigned char* end, int set) {
    if (!out || out >= end) return nullptr;
    size_t room = static_cast<size_t>(end - out);
    switch (set) {
    case CHARSET_UTF16LE:
    case CHARSET_UTF16BE:
        // Code points above the basic plane need a surrogate pair of four bytes.
        if (cp > 0xFFFF && cp <= k_max_cp) {
            if (room < 4) return nullptr;
            uint32_t v = cp - 0x10000;
            write_unit(out, 0xD800 + (v >> 10), set);
            write_unit(out + 2, 0xDC00 + (v & 0x3FF), set);
            return out + 4;
        }
        if (room < 2) return nullptr;
        // Above the Unicode range, a single '~' unit is written.
        write_unit(out, cp > 0xFFFF ? '~' : cp, set);
        return out + 2;
    case CHARSET_UTF8: {
        if (cp > k_max_cp) cp = '~';
        // For example, 0xE9 needs two bytes, C3 A9. Values out of range are replaced by '~' before
        // the size is chosen.
        size_t n = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        if (room < n) return nullptr;
        if (n == 1) {
            out[0] = static_cast<unsigned char>(cp);
        } else if (n == 2) {
            out[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
            out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        } else if (n == 3) {
            out[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
            out[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        } else {
            out[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
            out[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
            out[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        }
        return out + n;
    }
    case CHARSET_LATIN1_REF:
        // Values below 255 are stored as one byte; larger ones become a decimal reference such as
        // "&#8364;".
        if (cp < 255) {
            out[0] = static_cast<unsigned char>(cp);
            return out + 1;
        }
        if (cp < k_max_cp) {
            // The reference is written whole or not at all: up to ten bytes
            // ("&#1114110;"), so the room is measured, not assumed.
            char ref[16];
            int n = snprintf(ref, sizeof ref, "&#%u;", static_cast<unsigned>(cp));
            if (static_cast<size_t>(n) > room) return nullptr;
            memcpy(out, ref, static_cast<size_t>(n));
            return out + n;
        }
        // Anything from the top of the Unicode range upward becomes '~'.
        out[0] = '~';
        return out + 1;
    default:
        // Single-byte sets write any value above 255 as '~'.
        out[0] = static_cast<unsigned char>(cp > 255 ? '~' : cp);
        return out + 1;
    }
}

// Converts until the source's terminator or until the output is full. It returns the bytes
// written, terminator excluded, and terminates the output whenever the buffer can hold a
// terminator. *cut tells whether any input was left unconverted. A null source gives an empty
// text.
int charset_convert(const void* source, void* destination, size_t size, int from, int to, bool* cut) {
    if (cut) *cut = false;
    size_t term = terminator_size(to);
    auto* dst = static_cast<unsigned char*>(destination);
    if (!dst || size < term) {
        if (cut) *cut = true;
        return 0;
    }
    // end leaves room for the terminator. For example, a 4-byte UTF-16 buffer holds one unit and
    // the two-byte zero.
    unsigned char* end = dst + size - term;
    unsigned char* out = dst;
    const auto* in = static_cast<const unsigned char*>(source);
    if (in) {
        for (;;) {
            const unsigned char* before = in;
            uint32_t cp = charset_decode_char(&in, from);
            if (cp == 0) {
                // The zero ends the text; in UTF-8 it also ends at bytes that
                // cannot start a character, which then count as not converted.
                if (cut && from == CHARSET_UTF8 && *before != 0) *cut = true;
                break;
            }
            unsigned char* next = charset_encode_char(cp, out, end, to);
            if (!next) {
                if (cut) *cut = true;
                break;
            }
            out = next;
        }
    }
    // The terminator matches the destination set: two zero bytes for UTF-16, one otherwise.
    memset(out, 0, term);
    return static_cast<int>(out - dst);
}

// Returns the bytes the converted text needs, terminator included, so the result can be passed
// straight to charset_convert as the buffer size.
size_t charset_measure(const void* text, int from, int to) {
    size_t n = 0;
    const auto* in = static_cast<const unsigned char*>(text);
    // Sixteen bytes hold the longest encoding of any one code point, a ten-byte reference, so each
    // encode here succeeds.
    unsigned char scratch[16];
    if (in) {
        for (;;) {
            uint32_t cp = charset_decode_char(&in, from);
            if (cp == 0) break;
            unsigned char* next = charset_encode_char(cp, scratch, scratch + sizeof scratch, to);
            n += static_cast<size_t>(next - scratch);
        }
    }
    return n + terminator_size(to);
}

// Measures first, so the block is exactly large enough; the caller frees it. out_length receives
// the length without the terminator.
char* charset_convert_alloc(const void* text, size_t* out_length, int from, int to) {
    size_t need = charset_measure(text, from, to);
    char* block = static_cast<char*>(malloc(need));
    if (!block) return nullptr;
    int n = charset_convert(text, block, need, from, to);
    if (out_length) *out_length = static_cast<size_t>(n);
    return block;
}

// Folds UTF-8 pairs led by C2 or C3 into the single Latin-1 byte they encode, in place. Other
// bytes are copied as they are, so the text can only shrink.
void charset_fold_utf8_latin1(char* text) {
    auto* r = reinterpret_cast<unsigned char*>(text);
    unsigned char* w = r;
    while (*r) {
        if ((r[0] == 0xC2 || r[0] == 0xC3) && (r[1] & 0xC0) == 0x80) {
            *w++ = static_cast<unsigned char>(((r[0] & 0x03) << 6) | (r[1] & 0x3F));
            r += 2;
        } else {
            *w++ = *r++;
        }
    }
    *w = 0;
}
