/*
 * Converts UTF-8 text to and from packed GSM 7-bit septets. Packing decodes each code point, looks
 * it up first in the main alphabet and then in the escape extension table, and ORs one or two
 * septets in at bit offset count * 7. Unpacking reads septets back at the same offsets and
 * re-encodes them as UTF-8. Both directions share the two tables, so a change to either affects
 * both.
 */
#include "core/gsm7.h"

#include "core/helpers_internal.h"

#include <cstring>

using helpers_detail::out_buf;

namespace {

// Fills septet 27 in the main table. to_septets skips that index, so an input character U+001B
// never maps to the escape septet.
constexpr char32_t ESC = 0x1B;  // placeholder in the main table; never mapped

// The default alphabet, by septet.
constexpr char32_t k_main[128] = {
    U'@', U'£', U'$', U'¥', U'è', U'é', U'ù', U'ì', U'ò', U'Ç', U'\n', U'Ø', U'ø', U'\r', U'Å', U'å',
    U'Δ', U'_', U'Φ', U'Γ', U'Λ', U'Ω', U'Π', U'Ψ', U'Σ', U'Θ', U'Ξ', ESC, U'Æ', U'æ', U'ß', U'É',
    U' ', U'!', U'"', U'#', U'¤', U'%', U'&', U'\'', U'(', U')', U'*', U'+', U',', U'-', U'.', U'/',
    U'0', U'1', U'2', U'3', U'4', U'5', U'6', U'7', U'8', U'9', U':', U';', U'<', U'=', U'>', U'?',
    U'¡', U'A', U'B', U'C', U'D', U'E', U'F', U'G', U'H', U'I', U'J', U'K', U'L', U'M', U'N', U'O',
    U'P', U'Q', U'R', U'S', U'T', U'U', U'V', U'W', U'X', U'Y', U'Z', U'Ä', U'Ö', U'Ñ', U'Ü', U'§',
    U'¿', U'a', U'b', U'c', U'd', U'e', U'f', U'g', U'h', U'i', U'j', U'k', U'l', U'm', U'n', U'o',
    U'p', U'q', U'r', U's', U't', U'u', U'v', U'w', U'x', U'y', U'z', U'ä', U'ö', U'ñ', U'ü', U'à',
};

struct ext_row {
    uint8_t code;
    char32_t ch;
};
// The extension table: reached through the escape septet.
constexpr ext_row k_ext[] = {
    {0x0A, U'\f'}, {0x14, U'^'}, {0x28, U'{'}, {0x29, U'}'}, {0x2F, U'\\'},
    {0x3C, U'['},  {0x3D, U'~'}, {0x3E, U']'}, {0x40, U'|'}, {0x65, U'€'},
};

// Septets of a character: 1 or 2 written to s; 0 when the alphabet lacks it.
int to_septets(char32_t c, uint8_t s[2]) {
    // Linear search of the main alphabet, then the extension table. A character found in the main
    // alphabet takes one septet.
    for (int i = 0; i < 128; i++)
        if (k_main[i] == c && i != GSM7_ESCAPE) {
            s[0] = uint8_t(i);
            return 1;
        }
    for (const ext_row& e : k_ext)
        if (e.ch == c) {
            s[0] = GSM7_ESCAPE;
            s[1] = e.code;
            return 2;
        }
    return 0;
}

// The next code point of a UTF-8 text; a malformed byte stands for itself
// (and so is unmapped unless it is ASCII).
char32_t next_char(const unsigned char*& p) {
    // The lead byte sets how many continuation bytes follow, and 0x3F >> more keeps its payload
    // bits: for é (C3 A9), 0x03 << 6 | 0x29 gives 0xE9. A sequence cut short gives U+FFFD, which
    // the alphabet lacks, so it is sent as '?'. The pointer stops at the first non-continuation
    // byte and never passes the terminator.
    unsigned char b = *p++;
    int more = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
    if (b < 0x80 || more == 0) return b;
    char32_t c = b & (0x3F >> more);
    for (int i = 0; i < more; i++) {
        if (!helpers_detail::is_cont(*p)) return 0xFFFD;
        c = c << 6 | (*p++ & 0x3F);
    }
    return c;
}

// Three bytes are enough because every character in both tables lies below U+10000. Either the
// whole character is written or none of it.
bool put_utf8(out_buf& o, char32_t c) {
    char b[4];
    size_t n;
    if (c < 0x80) {
        b[0] = char(c);
        n = 1;
    } else if (c < 0x800) {
        b[0] = char(0xC0 | c >> 6);
        b[1] = char(0x80 | (c & 0x3F));
        n = 2;
    } else {
        b[0] = char(0xE0 | c >> 12);
        b[1] = char(0x80 | ((c >> 6) & 0x3F));
        b[2] = char(0x80 | (c & 0x3F));
        n = 3;
    }
    if (!o.room(n)) return false;
    for (size_t i = 0; i < n; i++) o.put(b[i]);
    return true;
}

// Septet i starts at bit 7i. At shifts 0 and 1 the seven bits lie in one octet; at larger shifts
// the rest comes from the next octet. Example: i = 1 is bit 7, so in[0] >> 7 combined with in[1]
// << 1.
uint8_t septet_at(const uint8_t* in, size_t i) {
    size_t bit = i * 7, byte = bit / 8, shift = bit % 8;
    unsigned v = in[byte] >> shift;
    if (shift > 1) v |= unsigned(in[byte + 1]) << (8 - shift);
    return uint8_t(v & 0x7F);
}

}  // namespace

size_t gsm7_pack(const char* text, uint8_t* out, size_t size, size_t* septets, int* unmapped) {
    size_t count = 0;
    int missing = 0;
    // out is zeroed first because septets are ORed in.
    if (size) memset(out, 0, size);
    const auto* p = reinterpret_cast<const unsigned char*>(text ? text : "");
    while (*p) {
        const unsigned char* at = p;
        uint8_t s[2];
        int n = to_septets(next_char(p), s);
        bool lacks = n == 0;
        if (lacks) {
            s[0] = '?';
            n = 1;
        }
        // Stops before a character whose septets would pass the buffer. With 7 octets (56 bits), 8
        // septets fit, and a ninth needs 63 bits, so it stops.
        if ((count + n) * 7 > size * 8) {
            p = at;
            break;
        }
        // A character counts as unmapped only once its '?' is actually written.
        if (lacks) missing++;
        for (int k = 0; k < n; k++, count++) {
            size_t bit = count * 7, byte = bit / 8, shift = bit % 8;
            out[byte] |= uint8_t(s[k] << shift);
            // Same split as septet_at: above shift 1 the high bits spill into the next octet.
            if (shift > 1) out[byte + 1] |= uint8_t(s[k] >> (8 - shift));
        }
    }
    if (septets) *septets = count;
    if (unmapped) *unmapped = missing;
    // Rounded up to whole octets: 8 septets give 7 octets and 9 give 8.
    return (count * 7 + 7) / 8;
}

size_t gsm7_unpack(const uint8_t* in, size_t in_len, size_t septets, char* out, size_t size) {
    out_buf o{out, size, 0};
    // Clamped to the septets in_len octets can hold: 7 octets give at most 8.
    if (septets > in_len * 8 / 7) septets = in_len * 8 / 7;
    for (size_t i = 0; i < septets; i++) {
        uint8_t s = septet_at(in, i);
        char32_t c = k_main[s];
        if (s == GSM7_ESCAPE) {
            // An escape in the last septet has no code after it and is dropped.
            if (i + 1 >= septets) break;
            uint8_t code = septet_at(in, ++i);
            c = k_main[code];
            for (const ext_row& e : k_ext)
                if (e.code == code) c = e.ch;
            // Two escapes in a row give a space.
            if (code == GSM7_ESCAPE) c = U' ';
        }
        if (!put_utf8(o, c)) break;
    }
    o.end();
    return o.n;
}
