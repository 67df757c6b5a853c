/*
 * Collects small helpers for the core: a length-prefixed record for peer addresses, IPv4 text,
 * checksum and mask arithmetic, and text conversions between UTF-8, Latin-1, entities and quoted
 * form. Functions that return text or a record without taking a buffer write into per-thread
 * buffers in t_helpers. A result lasts only until that function comes back to the same slot: after
 * two calls for named records and address texts, one for host records and durations, and eight for
 * thousands. Several conversions fill a caller buffer through out_buf, which keeps room for a
 * terminator and stops at the first byte that does not fit. Two hooks let other code redirect
 * addresses and prefix names.
 */
#include "core/helpers.h"

#include "core/conf.h"
#include "core/host.h"
#include "core/log.h"

#include <bit>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

// Each *_slot field picks which of its rotating buffers the next call writes.
struct helpers_state {
    unsigned char named[2][UI_ADDR_MAX];
    int named_slot;
    unsigned char host[UI_ADDR_MAX];
    char text[2][64];
    int text_slot;
    char thousands[8][32];
    int thousands_slot;
    char duration[32];
};
// thread_local, so threads never overwrite each other's returned buffers.
thread_local helpers_state t_helpers = {};

// Byte swaps are symmetric, so the same functions convert host to network order and back.
uint32_t to_net(uint32_t host) { return std::endian::native == std::endian::little ? __builtin_bswap32(host) : host; }
uint16_t to_net16(uint16_t host) { return std::endian::native == std::endian::little ? __builtin_bswap16(host) : host; }

bool is_cont(unsigned char c) { return (c & 0xc0) == 0x80; }

// Appends one byte while room is left for the terminator.
struct out_buf {
    char* p;
    size_t size;
    size_t n;
    // size - 1 reserves the terminator's byte, and a zero-size buffer never has room.
    bool room(size_t k) const { return size > 0 && n + k <= size - 1; }
    bool put(char c) {
        if (!room(1)) return false;
        p[n++] = c;
        return true;
    }
    // With size 0 nothing is written, so the text is not terminated.
    void end() {
        if (size > 0) p[n] = 0;
    }
};

// Decodes one UTF-8 sequence at s (never past a terminator). Returns the bytes
// used, 0 at the end; *cp is -1 for a stray continuation byte or a sequence cut
// short.
size_t utf8_next(const unsigned char* s, long* cp) {
    // Stops at the first byte that is not a continuation, including the terminator, and returns
    // the bytes used so far; the caller resumes at that byte. A lead byte of 0xF8 or above takes
    // four continuations and yields value 0.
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

// Code points below 256 are written as one Latin-1 byte, and others as a decimal reference: the
// euro sign U+20AC becomes "&#8364;". In HTML mode the four markup characters become named
// references first.
size_t utf8_to_ent(const char* src, char* out, size_t size, bool html) {
    out_buf o{out, size, 0};
    if (src) {
        auto* s = reinterpret_cast<const unsigned char*>(src);
        long cp;
        for (size_t k; (k = utf8_next(s, &cp)) > 0; s += k) {
            // Malformed sequences are dropped without a trace.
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

bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

} // namespace

// Both hooks stay null until other code sets them. The redirect functions then return -1, and
// names are expanded with an empty prefix.
int (*addr_redirect_hook)(plat_socket_t s, int client, sockaddr_in* out) = nullptr;
const char* (*addr_name_prefix_hook)() = nullptr;

// ---------------------------------------------------------------- ui_addr

size_t ui_addr_encode(unsigned char* out, const sockaddr* sa) {
    // Byte 0 holds the record's total length and byte 1 its kind. Kind 1 carries the port and IPv4
    // address, both copied in network order. Anything else becomes an empty kind-0 record of 2
    // bytes.
    if (sa && sa->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        out[0] = 8;
        out[1] = 1;
        memcpy(out + 2, &in->sin_port, 2);
        memcpy(out + 4, &in->sin_addr, 4);
        return 8;
    }
    out[0] = 2;
    out[1] = 0;
    return 2;
}

// Two slots alternate, so two records from consecutive calls can be used together, such as in one
// log line. A third call overwrites the first.
const unsigned char* ui_addr_encode_named(const sockaddr* sa, const char* text) {
    unsigned char* rec = t_helpers.named[t_helpers.named_slot];
    t_helpers.named_slot ^= 1;
    size_t len = ui_addr_encode(rec, sa);
    // The text follows as a length byte plus bytes, cut to fit UI_ADDR_MAX, and the total in byte
    // 0 is updated: an IPv4 record of 8 with "lobby" becomes 8 + 1 + 5 = 14.
    if (text && *text) {
        size_t m = strlen(text), room = UI_ADDR_MAX - len - 1;
        if (m > room) m = room;
        rec[len] = static_cast<unsigned char>(m);
        memcpy(rec + len + 1, text, m);
        rec[0] = static_cast<unsigned char>(len + 1 + m);
    }
    return rec;
}

// Kind 3 layout: port at bytes 2 to 3, name length at byte 4, then the name and an optional
// length-prefixed text. Limiting name and text to 122 bytes together keeps the total at most 128:
// a 100-byte name leaves 22 bytes of text, giving 5 + 100 + 1 + 22.
const unsigned char* ui_addr_encode_host(const char* name, uint16_t port, const char* text) {
    size_t n = name ? strlen(name) : 0;
    if (n > 122) {
        log_debug("ui address: host name of %zu bytes too long", n);
        return nullptr;
    }
    unsigned char* rec = t_helpers.host;
    uint16_t p = to_net16(port);
    rec[1] = 3;
    memcpy(rec + 2, &p, 2);
    rec[4] = static_cast<unsigned char>(n);
    if (n) memcpy(rec + 5, name, n);
    size_t len = 5 + n;
    size_t m = text ? strlen(text) : 0;
    if (m > 122 - n) m = 122 - n;
    if (m > 0) {
        rec[len] = static_cast<unsigned char>(m);
        memcpy(rec + len + 1, text, m);
        len += 1 + m;
    }
    rec[0] = static_cast<unsigned char>(len);
    return rec;
}

// Only kind 1 is decoded; kinds 0 and 3 give 0. The record is not bounds-checked here, so
// ui_addr_check should pass first. *text points at the text's length byte, not at its first
// character. Returns 16 on success.
int ui_addr_decode(const unsigned char* rec, sockaddr_in* out, const unsigned char** text) {
    if (text) *text = nullptr;
    if (rec[1] != 1) {
        log_debug("Unknown ui address: %d:%d", rec[0], rec[1]);
        return 0;
    }
    if (rec[0] < 8) return 0;
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    memcpy(&out->sin_port, rec + 2, 2);
    memcpy(&out->sin_addr, rec + 4, 4);
    if (text && rec[0] > 8) *text = rec + 8;
    return 16;
}

// Checks that the length in byte 0 fits the available bytes and matches the kind's layout.
// Example: kind 1 with text "ab" has total 11, and 9 + rec[8] = 9 + 2 matches.
bool ui_addr_check(const unsigned char* rec, size_t avail) {
    if (!rec || avail < 2) return false;
    size_t total = rec[0];
    if (total < 2 || total > avail || total > UI_ADDR_MAX) return false;
    switch (rec[1]) {
    case 0: return total == 2;
    case 1: return total == 8 || (total >= 9 && 9u + rec[8] == total);
    case 3: {
        if (total < 5) return false;
        size_t n = rec[4];
        if (5 + n == total) return true;
        return 6 + n <= total && 6 + n + rec[5 + n] == total;
    }
    default: return false;
    }
}

const char* addr_text(const sockaddr* sa) {
    if (!sa || sa->sa_family != AF_INET) return "??";
    char* buf = t_helpers.text[t_helpers.text_slot];
    t_helpers.text_slot ^= 1;
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    auto* a = reinterpret_cast<const unsigned char*>(&in->sin_addr);
    snprintf(buf, 64, "%u.%u.%u.%u:%u", a[0], a[1], a[2], a[3], to_net16(in->sin_port));
    return buf;
}

const char* ui_addr_text(const unsigned char* rec) {
    sockaddr_in sa;
    if (!rec || ui_addr_decode(rec, &sa, nullptr) == 0) return "??";
    return addr_text(reinterpret_cast<const sockaddr*>(&sa));
}

// Only the template "%M" is understood. Any other gives an empty text and 0.
int fmt_client_label(char* out, char* out_end, const char* tmpl) {
    if (!out || out_end <= out) return 0;
    size_t size = static_cast<size_t>(out_end - out);
    if (!tmpl || strcmp(tmpl, "%M") != 0) {
        out[0] = 0;
        return 0;
    }
    int n = snprintf(out, size, "%s [%s]", conf_get(CONF_SERIAL), core_display_name());
    if (n < 0) {
        out[0] = 0;
        return 0;
    }
    // The return counts the bytes kept: with a buffer of 10 and a 20-character label, 9 is
    // returned.
    return static_cast<size_t>(n) < size ? n : static_cast<int>(size - 1);
}

// The second hook argument selects the destination (0) or the client (1) side.
int addr_redirect_dest(plat_socket_t s, sockaddr_in* out) { return addr_redirect_hook ? addr_redirect_hook(s, 0, out) : -1; }
int addr_redirect_client(plat_socket_t s, sockaddr_in* out) { return addr_redirect_hook ? addr_redirect_hook(s, 1, out) : -1; }

// Only names starting with '#' are expanded, and the '#' stays in the result. When a copy is made,
// *copy owns it and the caller frees it. Null is returned with *copy null if the result would
// exceed 255 bytes or allocation fails.
const char* addr_expand_name(const char* name, char** copy) {
    *copy = nullptr;
    if (!name || name[0] != '#') return name;
    const char* prefix = addr_name_prefix_hook ? addr_name_prefix_hook() : nullptr;
    if (!prefix) prefix = "";
    size_t pl = strlen(prefix), nl = strlen(name);
    if (pl + nl > 255) {
        log_debug("expanded name too long: %s", name);
        return nullptr;
    }
    char* out = static_cast<char*>(malloc(pl + nl + 1));
    if (!out) return nullptr;
    memcpy(out, prefix, pl);
    memcpy(out + pl, name, nl + 1);
    *copy = out;
    return out;
}

// ---------------------------------------------------------------- checksums, masks

uint32_t ip_cksum_add(const void* data, size_t len, uint32_t sum) {
    auto* p = static_cast<const unsigned char*>(data);
    // Sum native-order 32-bit words into 64 bits and fold once: the one's
    // complement sum does not depend on byte order, so one swap at the end
    // gives the big-endian sum.
    uint64_t acc = 0;
    size_t i = 0;
    for (; i + 4 <= len; i += 4) {
        uint32_t w;
        memcpy(&w, p + i, 4);
        acc += w;
    }
    if (i + 2 <= len) {
        uint16_t w;
        memcpy(&w, p + i, 2);
        acc += w;
        i += 2;
    }
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    uint64_t be = to_net16(static_cast<uint16_t>(acc));
    // A trailing odd byte counts as the high half of a big-endian word. For bytes 01 02 03 that is
    // 0x0102 + 0x0300 = 0x0402. So when data is summed in several calls, every chunk but the last
    // must have even length.
    if (i < len) be += uint64_t{p[i]} << 8;
    be += sum;
    while (be >> 16) be = (be & 0xffff) + (be >> 16);
    return static_cast<uint32_t>(be);
}

// Folds the carries, complements the sum and returns it in network order, ready to store in a
// header.
uint16_t ip_cksum_final(uint32_t sum) {
    uint64_t s = sum;
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return to_net16(static_cast<uint16_t>(~s & 0xffff));
}

// The mask is returned in network order: 24 gives 255.255.255.0. Prefixes outside 0 to 32 are
// clamped.
uint32_t ip_prefix_to_mask(int n) {
    if (n <= 0) return 0;
    if (n >= 32) return 0xffffffffu;
    return to_net(~uint32_t{0} << (32 - n));
}

int ip_mask_to_prefix(uint32_t mask) {
    uint32_t h = to_net(mask);
    int n = std::countl_one(h);
    return (n == 32 || (h << n) == 0) ? n : -1;
}

// Returns -1 for unparsable text as well as for a mask whose ones are not contiguous.
int ip_mask_text_to_prefix(const char* text) {
    uint32_t a;
    in_addr ia;
    if (!plat_inet_aton(text, &ia)) return -1;
    a = ia.s_addr;
    return ip_mask_to_prefix(a);
}

bool ip_is_unicast(uint32_t addr) {
    uint32_t h = to_net(addr);
    return h != 0 && h < 0xe0000000u;
}

bool ip_is_private(uint32_t addr) {
    uint32_t h = to_net(addr);
    return h == 0 || h >= 0xe0000000u || (h >> 24) == 10 || (h >> 20) == 0xac1 || (h >> 16) == 0xc0a8 ||
           (h >> 16) == 0xa9fe;
}

// Creates or truncates the file. A formatting error or a failed close gives -1.
int file_printf(const char* path, const char* fmt, ...) {
    FILE* f = path ? fopen(path, "we") : nullptr;
    if (!f) return -1;
    va_list ap;
    va_start(ap, fmt);
    int w = vfprintf(f, fmt, ap);
    va_end(ap);
    int c = fclose(f);
    return (w < 0 || c != 0) ? -1 : 0;
}

// ---------------------------------------------------------------- strings

char* str_copy(char* buf, const char* src, size_t size) {
    // Copies at most size - 1 bytes and always terminates when size > 0. A null source gives an
    // empty text.
    if (size == 0) return buf; // no room even for the terminator
    size_t n = 0;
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
    // A length below 1 gives null, so an empty input yields no copy.
    if (len < 1 || !bytes) return nullptr;
    char* p = static_cast<char*>(malloc(static_cast<size_t>(len) + 1));
    if (!p) return nullptr;
    memcpy(p, bytes, static_cast<size_t>(len));
    p[len] = 0;
    return p;
}

// Null sorts as an empty text, and the result is reduced to -1, 0 or 1.
int str_cmp(const char* a, const char* b) {
    int r = strcmp(a ? a : "", b ? b : "");
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

const char* str_find_nocase(const char* haystack, const char* needle) {
    if (!haystack || !*haystack || !needle || !*needle) return nullptr;
    // Folds only ASCII letters, so other bytes must match exactly.
    auto fold = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c | 0x20) : c; };
    for (const char* h = haystack; *h; h++) {
        size_t i = 0;
        while (needle[i] && h[i] && fold(static_cast<unsigned char>(h[i])) == fold(static_cast<unsigned char>(needle[i])))
            i++;
        if (!needle[i]) return h;
        // When the haystack runs out mid-match, no later start can hold the whole needle, so the
        // search ends early.
        if (!h[i]) return nullptr;
    }
    return nullptr;
}

// A comma goes before each digit whose remaining count is a multiple of three: 1234567 gives
// "1,234,567". Twenty digits with six commas fit the 32-byte slot.
const char* str_thousands(unsigned long long n) {
    char* out = t_helpers.thousands[t_helpers.thousands_slot];
    t_helpers.thousands_slot = (t_helpers.thousands_slot + 1) % 8;
    char digits[24];
    int d = snprintf(digits, sizeof digits, "%llu", n);
    int o = 0;
    for (int i = 0; i < d; i++) {
        if (i > 0 && (d - i) % 3 == 0) out[o++] = ',';
        out[o++] = digits[i];
    }
    out[o] = 0;
    return out;
}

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

char* str_utf8_to_latin1_dup(const char* src) {
    size_t n = src ? strlen(src) : 0;
    char* p = static_cast<char*>(malloc(n + 1));
    // The Latin-1 form is never longer than the UTF-8 input, so strlen + 1 bytes suffice.
    if (p) str_utf8_to_latin1(src, p, n + 1);
    return p;
}

size_t str_utf8_to_latin1_ent(const char* src, char* out, size_t size) { return utf8_to_ent(src, out, size, false); }
size_t str_utf8_to_html(const char* src, char* out, size_t size) { return utf8_to_ent(src, out, size, true); }

size_t str_latin1_to_utf8(const char* src, char* out, size_t size) {
    size_t n = 0;
    if (src) {
        // The loop continues only while at least three bytes remain, so a two-byte pair plus the
        // terminator always fits. Buffers under 3 bytes get an empty text.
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
    // 2n + 3 lets every byte double and keeps the loop's three-byte margin to the end.
    char* p = static_cast<char*>(malloc(2 * n + 3));
    if (p) str_latin1_to_utf8(src, p, 2 * n + 3);
    return p;
}

// Leading blanks are skipped, double quotes toggle quoting and are dropped, and a backslash keeps
// the next character, with n and r giving line breaks. Bytes that do not fit are dropped, yet the
// whole token is still consumed. Returns the index in src where the token ends: for `  "a b" x`
// the output is "a b" and the result 7.
size_t str_token(const char* src, char* out, size_t size) {
    out_buf o{out, size, 0};
    size_t i = 0;
    if (src) {
        while (src[i] == ' ' || src[i] == '\t') i++;
        bool quoted = false;
        for (; src[i]; i++) {
            char c = src[i];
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
    return i;
}

char* str_token_dup(const char* src, size_t* consumed) {
    size_t n = src ? strlen(src) : 0;
    char* p = static_cast<char*>(malloc(n + 1));
    if (!p) return nullptr;
    // A token is never longer than its source, so strlen + 1 bytes suffice.
    size_t used = str_token(src, p, n + 1);
    if (consumed) *consumed = used;
    // An empty token gives null, but *consumed is still set so the caller can skip the blanks.
    if (!*p) {
        free(p);
        return nullptr;
    }
    return p;
}

namespace {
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

// Writes the text between double quotes, escaping backslash, quote, CR and LF with a backslash. A
// null text writes "".
int str_write_quoted(FILE* f, const char* s) {
    if (fputc('"', f) == EOF) return -1;
    for (; s && *s; s++) {
        const char* e = quote_escape(*s);
        if (e ? fputs(e, f) == EOF : fputc(*s, f) == EOF) return -1;
    }
    return fputc('"', f) == EOF ? -1 : 0;
}

size_t str_quote(const char* s, char* out, size_t size) {
    out_buf o{out, size, 0};
    bool ok = o.put('"');
    for (; ok && s && *s; s++) {
        const char* e = quote_escape(*s);
        if (e) {
            // An escape pair is written whole or not at all. When the buffer fills, the closing
            // quote is left out.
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

char* str_append(char* buf, const char* src, size_t size) {
    if (size == 0) return buf;
    // A buffer with no terminator within size is cut at its last byte rather than read past.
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

// Zero length counts as all zero.
bool mem_is_zero(const void* p, size_t len) {
    auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < len; i++)
        if (b[i]) return false;
    return true;
}

char* str_lower_copy(char* out, const char* src, size_t size) {
    // Lowercases only ASCII letters and truncates like str_copy.
    str_copy(out, src, size);
    for (char* p = out; size > 0 && *p; p++)
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p | 0x20);
    return out;
}

const char* str_duration(unsigned long seconds) {
    // Hours are not wrapped into days: 90061 seconds give "25:01:01".
    snprintf(t_helpers.duration, sizeof t_helpers.duration, "%02lu:%02lu:%02lu", seconds / 3600, seconds / 60 % 60,
             seconds % 60);
    return t_helpers.duration;
}

bool str_is_hostname(const char* s) {
    // Accepts ASCII letters, digits, '.', '-' and '_', and rejects only a leading dot.
    if (!s || !*s || *s == '.') return false;
    for (; *s; s++)
        if (!host_char(*s)) return false;
    return true;
}

bool str_is_email(const char* s) {
    if (!s) return false;
    // Splits at the first '@'. The part before it must be non-empty and free of blanks and the
    // listed characters. A second '@' fails the host-name check on the part after it.
    const char* at = strchr(s, '@');
    if (!at || at == s) return false;
    for (const char* p = s; p < at; p++)
        if (*p == ' ' || strchr("<>[]()\"%:", *p)) return false;
    return str_is_hostname(at + 1);
}
