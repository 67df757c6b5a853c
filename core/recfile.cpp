/*
 * Turns tables of fixed-size records into text lines of name=value pairs and back, using each
 * field's type, offset and size from a recfile_desc. Writing goes through record_line and
 * field_pair for each record, then sends the lines to configuration items (write_items) or to a
 * file (write_file), as recfile_store_key decides. Reading goes stored_lines, then read_line, then
 * read_field, into a table that is zeroed first. Secret fields pass through recfile_scramble and
 * recfile_unscramble, which mask each byte with a rolling key and pack the result into 6-bit
 * characters of k_code. recfile_check_mac and recfile_link_up stand apart from the record path.
 */
#include "core/recfile.h"

#include "core/conf.h"
#include "core/file_helpers.h"
#include "core/hooks.h"
#include "core/log.h"
#include "core/port.h"
#include "core/sockets.h"
#include "core/strings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Lines of a record file kept as a file.
constexpr size_t RECFILE_LINE_MAX = 4096;
// Items 34..36 have one instance each.
constexpr int ITEMS_PER_STORE = 1;
constexpr char SECRET_MARK[] = "~~";
constexpr char BAD_FORMAT[] = "invalid configuration file format detected";

struct store_row {
    const char* name;
    int item;
};
constexpr store_row k_stores[] = {{"a", CONF_AGENT1}, {"r", CONF_RELAY1}, {"s", CONF_SERVER1}};

// The scrambler's own code table: 64 characters, none of them a blank, a
// quote, a backslash or '='.
constexpr char k_code[] = "Kq7Lm0XbR3cWn9VdT2eSf8UgP1hOi6NjM4kZl5JaYHoGpFrEsDtCuBvAwIxQyz-_";
// 64 characters plus the terminator, so every 6-bit value from 0 to 63 has a character.
static_assert(sizeof k_code == 65);
constexpr uint8_t KEY_START = 0x5A;

// The next key mixes in the plain byte just handled, so each byte's mask depends on every byte
// before it; scramble and unscramble both feed in the plain byte, which keeps them in step.
uint8_t next_key(uint8_t key, uint8_t plain) { return uint8_t(key * 5 + 17 + plain); }

// A zero character is rejected before strchr, which would otherwise match the table's terminator
// and give 64.
int code_value(char c) {
    const char* p = c ? strchr(k_code, c) : nullptr;
    return p ? int(p - k_code) : -1;
}

// Signed or unsigned value of a 1-, 2-, 4- or 8-byte field.
long long get_int(const uint8_t* p, size_t size, bool is_signed) {
    // memcpy reads the field wherever it sits inside the record; any size other than 1, 2, 4 or 8
    // reads as 0.
    switch (size) {
    case 1: return is_signed ? (long long)(int8_t)p[0] : (long long)p[0];
    case 2: {
        uint16_t v;
        memcpy(&v, p, 2);
        return is_signed ? (long long)(int16_t)v : (long long)v;
    }
    case 4: {
        uint32_t v;
        memcpy(&v, p, 4);
        return is_signed ? (long long)(int32_t)v : (long long)v;
    }
    case 8: {
        int64_t v;
        memcpy(&v, p, 8);
        return v;
    }
    default: return 0;
    }
}

void set_int(uint8_t* p, size_t size, long long v) {
    uint8_t b[8];
    for (int i = 0; i < 8; i++) b[i] = uint8_t(uint64_t(v) >> (8 * i));
    // Only the low size bytes are copied, so a value too big for the field keeps only its low
    // bytes; other sizes leave the field as it was.
    if (size == 1 || size == 2 || size == 4 || size == 8) memcpy(p, b, size);  // little-endian host
}

// Any of these characters would split or break the token when read_line reads the line back with
// str_token.
bool needs_quotes(const char* s) {
    for (; *s; s++)
        if (strchr(" \t\"\\\r\n", *s)) return true;
    return false;
}

void append_text(std::string& line, const recfile_field& f, const char* text) {
    std::string v = text ? text : "";
    // The change happens before quoting, so a dash written for a colon reads back as a dash.
    if (f.flags & RECFILE_COLON_DASH)
        for (char& c : v)
            if (c == ':') c = '-';
    if ((f.flags & RECFILE_QUOTE) || needs_quotes(v.c_str())) {
        // Room for every character taking two, plus two quotes and the terminator.
        std::vector<char> q(2 * v.size() + 3);
        str_quote(v.c_str(), q.data(), q.size());
        v = q.data();
    }
    line += v;
}

// The pair of one field, or "" when the field writes nothing.
std::string field_pair(const recfile_field& f, const uint8_t* rec) {
    const uint8_t* p = rec + f.offset;
    std::string v = std::string(f.name) + "=";
    char num[32];
    switch (f.type) {
    case RECFILE_FLAG:
        // A clear flag writes no pair at all; recfile_read zeroes the record first, so the missing
        // pair reads back as clear.
        if (!get_int(p, f.size, false)) return "";
        return v + "on";
    case RECFILE_TEXT:
        // strnlen stops at the field's size, so a text filling the whole array without a
        // terminator is still bounded.
        append_text(v, f, std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), f.size)).c_str());
        return v;
    case RECFILE_TEXT_PTR: {
        const char* s;
        memcpy(&s, p, sizeof s);
        append_text(v, f, s);
        return v;
    }
    case RECFILE_UINT:
        snprintf(num, sizeof num, "%llu", (unsigned long long)get_int(p, f.size, false));
        return v + num;
    case RECFILE_INT:
    case RECFILE_INT2:
        snprintf(num, sizeof num, "%lld", get_int(p, f.size, true));
        return v + num;
    // Each byte becomes two letters, the high nibble counted from 'A' and the low from 'a': 0x3C
    // gives "Dm". Trailing zero bytes are dropped, and read_field leaves them zero.
    case RECFILE_BYTES: {
        size_t n = f.size;
        while (n > 0 && p[n - 1] == 0) n--;
        for (size_t i = 0; i < n; i++) {
            v += char('A' + (p[i] >> 4));
            v += char('a' + (p[i] & 0x0F));
        }
        return v;
    }
    case RECFILE_IPV4: {
        uint32_t a;
        memcpy(&a, p, 4);
        return v + ip_ntoa(a);
    }
    case RECFILE_SECRET: {
        std::string plain(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), f.size));
        // A byte scrambles to 8/6 characters, so twice the plain length plus 8 always holds the
        // result and its terminator.
        std::vector<char> s(plain.size() * 2 + 8);
        recfile_scramble(plain.c_str(), s.data(), s.size());
        return v + SECRET_MARK + s.data();
    }
    default: return "";
    }
}

// Pairs are joined by single blanks; a record whose fields all write nothing gives an empty line.
std::string record_line(const recfile_desc* d, const uint8_t* rec) {
    std::string line;
    for (int i = 0; i < d->field_count; i++) {
        const recfile_field& f = d->fields[i];
        // Unnamed and '*' fields are skipped here and in read_line alike.
        if (!f.name || f.name[0] == '*') continue;
        std::string pair = field_pair(f, rec);
        if (pair.empty()) continue;
        if (!line.empty()) line += ' ';
        line += pair;
    }
    return line;
}

void read_field(const recfile_field& f, uint8_t* rec, const char* value) {
    uint8_t* p = rec + f.offset;
    switch (f.type) {
    // Any value other than "on" or "1" stores 0.
    case RECFILE_FLAG: set_int(p, f.size, strcmp(value, "on") == 0 || strcmp(value, "1") == 0); break;
    case RECFILE_TEXT: str_copy(reinterpret_cast<char*>(p), value, f.size); break;
    case RECFILE_TEXT_PTR: {
        // A fresh heap copy on each read; the pointer goes into the field by memcpy, wherever the
        // field sits.
        char* copy = strdup(value);
        memcpy(p, &copy, sizeof copy);
        break;
    }
    case RECFILE_UINT: set_int(p, f.size, (long long)strtoull(value, nullptr, 10)); break;
    case RECFILE_INT:
    case RECFILE_INT2: set_int(p, f.size, strtoll(value, nullptr, 10)); break;
    case RECFILE_BYTES:
        // Stops at the end of the value, at the field's size, or at the first letter outside A..P
        // or a..p, keeping the bytes already set.
        for (size_t i = 0; i < f.size && value[2 * i] && value[2 * i + 1]; i++) {
            int hi = value[2 * i] - 'A', lo = value[2 * i + 1] - 'a';
            if (hi < 0 || hi > 15 || lo < 0 || lo > 15) break;
            p[i] = uint8_t(hi << 4 | lo);
        }
        break;
    case RECFILE_IPV4: {
        uint32_t a = 0;
        if (w32_inet_aton(value, &a)) memcpy(p, &a, 4);
        break;
    }
    case RECFILE_SECRET:
        // A value without the "~~" mark is taken as plain text, so a value typed in by hand also
        // reads.
        if (strncmp(value, SECRET_MARK, 2) == 0) recfile_unscramble(value + 2, reinterpret_cast<char*>(p), f.size);
        else str_copy(reinterpret_cast<char*>(p), value, f.size);
        break;
    default: break;
    }
}

void read_line(const recfile_desc* d, uint8_t* rec, const char* line) {
    // The token buffer is as long as the whole line, so no token can be cut.
    std::vector<char> token(strlen(line) + 1);
    while (*line) {
        size_t used = str_token(line, token.data(), token.size());
        line += used;
        if (!token[0]) {
            // An empty token with nothing consumed means str_token cannot advance, so the loop
            // stops instead of spinning.
            if (!used) break;
            continue;
        }
        char* eq = strchr(token.data(), '=');
        // Tokens without '=' are ignored.
        if (!eq) continue;
        *eq = 0;
        // Every field with the matching name is set, and a later pair for the same name overwrites
        // an earlier one.
        for (int i = 0; i < d->field_count; i++) {
            const recfile_field& f = d->fields[i];
            if (f.name && f.name[0] != '*' && strcmp(f.name, token.data()) == 0) read_field(f, rec, eq + 1);
        }
    }
}

bool fail_format() {
    log_error("%s", BAD_FORMAT);
    return false;
}

bool write_items(int item, const std::vector<std::string>& lines) {
    // All lines are checked against their items before any item is set, so a failure leaves the
    // configuration unchanged; a line of n characters needs n+1 bytes for its terminator.
    if (lines.size() > size_t(ITEMS_PER_STORE)) return fail_format();
    for (int i = 0; i < ITEMS_PER_STORE; i++) {
        const std::string& line = size_t(i) < lines.size() ? lines[i] : std::string();
        if (line.size() + 1 > conf_table[item + i].size) return fail_format();
    }
    // Items with no line are set to "".
    for (int i = 0; i < ITEMS_PER_STORE; i++) conf_set(item + i, size_t(i) < lines.size() ? lines[i].c_str() : "");
    conf_commit();
    return true;
}

bool write_file(const char* name, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) {
        // Every line is checked before the file is written, so one oversized line means nothing is
        // written.
        if (l.size() + 1 > RECFILE_LINE_MAX) return fail_format();
        text += l + "\n";
    }
    // A return of 0 from file_write_text counts as success.
    return file_write_text(config_file_path(name), text.c_str()) == 0;
}

std::vector<std::string> stored_lines(const char* name, bool* found) {
    std::vector<std::string> lines;
    int item = recfile_store_key(name);
    *found = true;
    // A configuration store always counts as found and yields exactly ITEMS_PER_STORE lines, empty
    // ones included.
    if (item >= 0) {
        for (int i = 0; i < ITEMS_PER_STORE; i++) lines.emplace_back(conf_get(item + i));
        return lines;
    }
    char* text = file_read_text(config_file_path(name));
    if (!text) {
        *found = false;
        return lines;
    }
    // Splits on '\n' and drops a trailing '\r', so CRLF files read the same; a final newline gives
    // no extra line, so "x\n" yields one line.
    for (char* p = text; *p;) {
        size_t n = strcspn(p, "\n");
        std::string l(p, n);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        lines.push_back(l);
        p += n + (p[n] ? 1 : 0);
    }
    free(text);
    return lines;
}

// The whole text into out, or "" and 0 when it does not fit.
size_t give_text(const std::string& s, char* out, size_t size) {
    // All or nothing: a text that would be cut is not written at all, and with size 0 out is left
    // untouched.
    if (s.size() + 1 > size) {
        if (size) out[0] = 0;
        return 0;
    }
    memcpy(out, s.c_str(), s.size() + 1);
    return s.size();
}

bool hex_digits(const char* s, char out[13]) {
    int n = 0;
    for (; s && *s; s++) {
        char c = *s;
        // Separators are skipped anywhere, so "001A.2B-3C:4D5E" and "001a2b3c4d5e" give the same
        // digits.
        if (c == ':' || c == '.' || c == '-') continue;
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        // A 13th digit fails at once instead of writing past out.
        if (!hex || n == 12) return false;
        // OR with 0x20 lowercases A-F and leaves digits as they are, so the comparison ignores
        // case.
        out[n++] = char(c | 0x20);
    }
    out[n] = 0;
    return n == 12;
}

}  // namespace

// A null name matches no row and gives -1.
int recfile_store_key(const char* name) {
    for (const store_row& r : k_stores)
        if (name && strcmp(name, r.name) == 0) return r.item;
    return -1;
}

int recfile_write(const recfile_desc* d, const void* records) {
    std::vector<std::string> lines;
    const auto* base = static_cast<const uint8_t*>(records);
    // Every record gives a line, even an empty one.
    for (int i = 0; i < d->count; i++) lines.push_back(record_line(d, base + size_t(i) * d->record_size));
    int item = recfile_store_key(d->name);
    bool ok = item >= 0 ? write_items(item, lines) : write_file(d->name, lines);
    if (!ok) return -1;
    log_debug("%s: wrote %d records", d->name, d->count);
    return 0;
}

int recfile_read(const recfile_desc* d, void* records) {
    auto* base = static_cast<uint8_t*>(records);
    // Zeroing first gives every field missing from a line its zero value, and leaves every record
    // without a line all zero.
    memset(base, 0, size_t(d->count) * d->record_size);
    bool found = false;
    std::vector<std::string> lines = stored_lines(d->name, &found);
    if (!found) return -1;
    int n = 0;
    for (const std::string& l : lines) {
        // Lines beyond d->count are ignored.
        if (n == d->count) break;
        // Empty lines are skipped without using up a record, so n counts only non-empty lines.
        if (l.empty()) continue;
        read_line(d, base + size_t(n) * d->record_size, l.c_str());
        n++;
    }
    return n;
}

int recfile_check_mac(const char* a, const char* b) {
    char da[13], db[13];
    if (!hex_digits(a, da)) return 0;
    // With no b, only the form of a is checked.
    if (!b) return 1;
    return hex_digits(b, db) && strcmp(da, db) == 0 ? 1 : 0;
}

// A missing hook counts as no link.
bool recfile_link_up() { return core_hooks.status_line_sign && core_hooks.status_line_sign() == '+'; }

size_t recfile_scramble(const char* plain, char* out, size_t size) {
    std::string s;
    uint8_t key = KEY_START;
    unsigned acc = 0;
    int bits = 0;
    // A null plain scrambles as the empty text.
    for (const char* p = plain ? plain : ""; *p; p++) {
        uint8_t b = uint8_t(*p);
        // Bits gather at the bottom of acc; unsigned wrap drops old ones, and only the pending low
        // bits are ever read.
        acc = acc << 8 | uint8_t(b ^ key);
        key = next_key(key, b);
        bits += 8;
        // Every 6 pending bits give one character of k_code.
        while (bits >= 6) {
            bits -= 6;
            s += k_code[(acc >> bits) & 0x3F];
        }
    }
    // 1 to 5 leftover bits are shifted up and padded with zeros: 2 plain bytes give 16 bits, which
    // is two full characters plus 4 bits padded into a third.
    if (bits) s += k_code[(acc << (6 - bits)) & 0x3F];
    return give_text(s, out, size);
}

size_t recfile_unscramble(const char* scrambled, char* out, size_t size) {
    std::string s;
    uint8_t key = KEY_START;
    unsigned acc = 0;
    int bits = 0;
    for (const char* p = scrambled ? scrambled : ""; *p; p++) {
        int v = code_value(*p);
        // Any character outside k_code makes the whole text invalid, so the result is emptied and
        // give_text returns 0.
        if (v < 0) {
            s.clear();
            break;
        }
        acc = acc << 6 | unsigned(v);
        bits += 6;
        // Each time 8 bits are pending, one byte is unmasked; the padding bits left at the end
        // never make a byte and are ignored.
        if (bits >= 8) {
            bits -= 8;
            uint8_t b = uint8_t((acc >> bits) ^ key);
            key = next_key(key, b);
            s += char(b);
        }
    }
    // A decoded zero byte would cut the C string, so such a text counts as invalid too.
    if (s.find('\0') != std::string::npos) s.clear();
    return give_text(s, out, size);
}
