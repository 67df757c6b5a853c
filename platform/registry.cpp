#include "platform/registry.h"

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/folders.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/file.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

// Hive file format (text, one record a line, LF line ends):
//   FLREG 2
//   [<key path>]
//   "<value name>"=<type in decimal>:<data in lower-case hex>
//   END <bytes before this line> <CRC-32 of those bytes, 8 lower-case hex digits>
// Key paths and value names escape bytes below 0x20, 0x7F and the characters
// % [ ] " = as %HH, so every line parses without ambiguity. The end line makes
// a file cut anywhere (or emptied) read as damaged. Files with the header
// "FLREG 1" come from before the end line and are read without it.

namespace {

constexpr std::string_view k_header = "FLREG 2";
constexpr std::string_view k_header_unmarked = "FLREG 1";
constexpr std::string_view k_end = "END ";
constexpr size_t k_max_file = 64u << 20;

// CRC-32 (the zlib polynomial), eight bytes a step ("slicing by 8"), so the
// check costs little next to reading the file.
struct crc_tables {
    uint32_t v[8][256];
    constexpr crc_tables() : v() {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            v[0][i] = c;
        }
        for (int t = 1; t < 8; t++)
            for (int i = 0; i < 256; i++) v[t][i] = (v[t - 1][i] >> 8) ^ v[0][v[t - 1][i] & 0xFF];
    }
};
constexpr crc_tables k_crc;

// The table's CRC state c (not inverted) after the bytes p[0..n).
uint32_t crc32_tables(uint32_t c, const unsigned char* p, size_t n) {
    for (; n >= 8; p += 8, n -= 8) {
        uint32_t lo = c ^ (p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
        uint32_t hi = p[4] | p[5] << 8 | p[6] << 16 | static_cast<uint32_t>(p[7]) << 24;
        c = k_crc.v[7][lo & 0xFF] ^ k_crc.v[6][(lo >> 8) & 0xFF] ^ k_crc.v[5][(lo >> 16) & 0xFF] ^ k_crc.v[4][lo >> 24] ^
            k_crc.v[3][hi & 0xFF] ^ k_crc.v[2][(hi >> 8) & 0xFF] ^ k_crc.v[1][(hi >> 16) & 0xFF] ^ k_crc.v[0][hi >> 24];
    }
    for (; n > 0; p++, n--) c = k_crc.v[0][(c ^ *p) & 0xFF] ^ (c >> 8);
    return c;
}

#if defined(__x86_64__)
// The same CRC by carry-less multiplication (folding 64 bytes a step, then
// Barrett reduction, with the bit-reflected constants of the zlib
// polynomial), several times the tables' speed: a store of 80,000 values is
// checked at every read. Takes n >= 64 and a multiple of 16.
#define FL_CLMUL __attribute__((target("pclmul,sse4.1")))
FL_CLMUL inline __m128i load(const unsigned char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }
FL_CLMUL inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}
FL_CLMUL uint32_t crc32_clmul(uint32_t c, const unsigned char* p, size_t n) {
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
    const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(c)));
    __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
    p += 64;
    n -= 64;
    for (; n >= 64; p += 64, n -= 64) {
        x1 = fold(x1, k1k2, load(p));
        x2 = fold(x2, k1k2, load(p + 16));
        x3 = fold(x3, k1k2, load(p + 32));
        x4 = fold(x4, k1k2, load(p + 48));
    }
    x1 = fold(x1, k3k4, x2);
    x1 = fold(x1, k3k4, x3);
    x1 = fold(x1, k3k4, x4);
    for (; n >= 16; p += 16, n -= 16) x1 = fold(x1, k3k4, load(p));
    // 128 bits to 64, then Barrett reduction to 32.
    __m128i x = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k3k4, 0x10));
    x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), k5, 0x00), _mm_srli_si128(x, 4));
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, low32), poly, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), poly, 0x00);
    return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
}

// Taken only where the processor has the instruction and gives the tables'
// result on a sample, so a fault here can only make the check slower.
bool clmul_usable() {
    static const bool usable = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_PCLMUL) || !(c & bit_SSE4_1)) return false;
        unsigned char sample[200];
        for (size_t i = 0; i < sizeof sample; i++) sample[i] = static_cast<unsigned char>(i * 167 + 13);
        return crc32_clmul(0xFFFFFFFFu, sample, 192) == crc32_tables(0xFFFFFFFFu, sample, 192) &&
               crc32_clmul(0x12345678u, sample + 8, 64) == crc32_tables(0x12345678u, sample + 8, 64);
    }();
    return usable;
}
#endif

uint32_t crc32(std::string_view text) {
    uint32_t c = 0xFFFFFFFFu;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
#if defined(__x86_64__)
    if (n >= 64 && clmul_usable()) {
        size_t bulk = n & ~size_t{15};
        c = crc32_clmul(c, p, bulk);
        p += bulk;
        n -= bulk;
    }
#endif
    return crc32_tables(c, p, n) ^ 0xFFFFFFFFu;
}

struct hive_names {
    const char* shortname;
    const char* longname;
};
constexpr hive_names k_hives[PLAT_HIVE_COUNT] = {
    {"HKCR", "HKEY_CLASSES_ROOT"},  {"HKCU", "HKEY_CURRENT_USER"},
    {"HKLM", "HKEY_LOCAL_MACHINE"}, {"HKU", "HKEY_USERS"},
    {"HKPD", "HKEY_PERFORMANCE_DATA"}, {"HKCC", "HKEY_CURRENT_CONFIG"},
};

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

constexpr bool needs_escape(unsigned char c) {
    return c < 0x20 || c == 0x7f || c == '%' || c == '[' || c == ']' || c == '"' || c == '=';
}

constexpr int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// What each byte is, looked up once a byte where a store of 80,000 values is
// read whole: k_escaped for needs_escape, k_hex for a hex digit.
enum : uint8_t { k_escaped = 1, k_hex = 2 };
struct byte_classes {
    uint8_t v[256];
    constexpr byte_classes() : v() {
        for (int c = 0; c < 256; c++)
            v[c] = static_cast<uint8_t>((needs_escape(static_cast<unsigned char>(c)) ? k_escaped : 0) |
                                        (hex_digit(static_cast<char>(c)) >= 0 ? k_hex : 0));
    }
};
constexpr byte_classes k_class;

void append_escaped(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned char c : s) {
        if (needs_escape(c)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
}

bool unescape(std::string_view s, std::string* out) {
    out->clear();
    for (size_t i = 0; i < s.size(); i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '%') {
            if (i + 2 >= s.size()) return false;
            int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
            if (hi < 0 || lo < 0) return false;
            out->push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (needs_escape(c)) {
            return false;
        } else {
            out->push_back(static_cast<char>(c));
        }
    }
    return true;
}

// A key path is components separated by single backslashes; "" is the hive's root.
bool valid_path(std::string_view p) {
    if (p.empty()) return true;
    if (p.size() > 32767) return false;
    if (p.front() == '\\' || p.back() == '\\') return false;
    for (size_t i = 1; i < p.size(); i++)
        if (p[i] == '\\' && p[i - 1] == '\\') return false;
    return true;
}

std::string_view trim_path(std::string_view p) {
    while (!p.empty() && p.front() == '\\') p.remove_prefix(1);
    while (!p.empty() && p.back() == '\\') p.remove_suffix(1);
    return p;
}

plat_reg_node* find_node(plat_reg_hive& h, std::string_view path) {
    for (auto& n : h.keys)
        if (same_name(n.path, path)) return &n;
    return nullptr;
}

plat_reg_value* find_value(plat_reg_node& n, std::string_view name) {
    for (auto& v : n.values)
        if (same_name(v.name, name)) return &v;
    return nullptr;
}

plat_reg_node* ensure_node(plat_reg_hive& h, std::string_view path) {
    if (plat_reg_node* n = find_node(h, path)) return n;
    if (!path.empty()) {
        size_t cut = path.rfind('\\');
        if (cut != std::string_view::npos) ensure_node(h, path.substr(0, cut));
    }
    h.keys.push_back(plat_reg_node{std::string(path), {}});
    return &h.keys.back();
}

bool is_child(std::string_view parent, std::string_view child) {
    if (parent.empty()) return !child.empty();
    return child.size() > parent.size() + 1 && child[parent.size()] == '\\' &&
           same_name(child.substr(0, parent.size()), parent);
}

// The machine hive is shared by the service and every user's tray: the
// service writes it, the group reads it.
std::string hive_root(int hive) { return hive == PLAT_HKLM ? plat_reg_machine_root() : plat_reg_root(); }
unsigned hive_mode(int hive) { return hive == PLAT_HKLM ? 0640 : 0600; }

std::string hive_file(int hive, const char* suffix) {
    return hive_root(hive) + "/" + k_hives[hive].longname + suffix;
}

struct hive_lock {
    int fd = -1;
    ~hive_lock() { plat_close_file(fd); }  // closing drops the flock
};

// Shared lock for reading, exclusive for changing. Without `create` a missing
// root means an empty store and no lock is needed.
int lock_hive(int hive, bool exclusive, hive_lock& l) {
    std::string root = hive_root(hive);
    if (!plat_dir_exists(root.c_str())) {
        if (!exclusive) return 0;
        int rc = plat_mkdirs(root);
        if (rc) return rc;
    }
    std::string path = hive_file(hive, ".lock");
    int rc = plat_open_lock_file(path.c_str(), true, &l.fd, hive_mode(hive));
    // A store the user may only read is still read under a shared lock when
    // its lock file exists.
    if (rc && !exclusive && rc != FL_ERROR_BAD_FILE_TYPE) {
        rc = plat_open_lock_file(path.c_str(), false, &l.fd);
        if (rc == FL_ERROR_FILE_NOT_FOUND) return 0;
    }
    if (rc) return rc;
    while (flock(l.fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
        if (errno != EINTR) return plat_error_from_errno(errno);
    }
    return 0;
}

// A missing file is an empty hive; an empty or cut one is damaged.
int read_hive_text(const std::string& path, plat_reg_hive* out) {
    out->keys.clear();
    std::string text;
    int rc = plat_read_file(path.c_str(), k_max_file, &text);
    if (rc == FL_ERROR_MORE_DATA) return FL_ERROR_BADDB;
    if (rc) return rc;
    return plat_reg_parse(text, out) ? 0 : FL_ERROR_BADDB;
}

int read_hive_file(int hive, plat_reg_hive* out) {
    int rc = read_hive_text(hive_file(hive, ".hive"), out);
    return rc == FL_ERROR_FILE_NOT_FOUND ? 0 : rc;
}

int load_locked(int hive, plat_reg_hive* out) {
    hive_lock l;
    int rc = lock_hive(hive, false, l);
    if (rc) return rc;
    return read_hive_file(hive, out);
}

// Read, change and rewrite the hive under the exclusive lock. `change` returns
// 0 to write, -1 for "nothing to write", or an error number.
template <typename F>
int modify_hive(int hive, F change) {
    hive_lock l;
    int rc = lock_hive(hive, true, l);
    if (rc) return rc;
    plat_reg_hive h;
    rc = read_hive_file(hive, &h);
    if (rc) return rc;
    rc = change(h);
    if (rc == -1) return 0;
    if (rc) return rc;
    std::string text = plat_reg_format(h);
    rc = plat_write_file_atomic(hive_file(hive, ".hive").c_str(), text.data(), text.size(), hive_mode(hive));
    if (rc) return rc;
    // A second file with the same contents, never a link to the hive's, so
    // that damage to the hive leaves the last good store to put back. The
    // change itself is made; a copy that cannot be written stays as it was.
    plat_write_file_atomic(hive_file(hive, ".hive.bak").c_str(), text.data(), text.size(), hive_mode(hive));
    return 0;
}

// "END <length> <crc>" for the text before it.
std::string end_line(std::string_view before) {
    char line[48];
    snprintf(line, sizeof line, "%.*s%zu %08x\n", static_cast<int>(k_end.size()), k_end.data(), before.size(),
             static_cast<unsigned>(crc32(before)));
    return line;
}

// The body of a marked file (between its header and its end line) when the
// end line is the file's last line and matches everything before it.
bool split_marked(std::string_view text, size_t body_start, std::string_view* body) {
    if (text.size() <= body_start || text.back() != '\n') return false;
    size_t last = text.rfind('\n', text.size() - 2);
    if (last == std::string_view::npos || last + 1 < body_start) return false;
    size_t end_at = last + 1;
    if (text.substr(end_at) != end_line(text.substr(0, end_at))) return false;
    *body = text.substr(body_start, end_at - body_start);
    return true;
}

// Eight bytes of a name with 'A'-'Z' made lower case, all at once.
uint64_t fold8(uint64_t w) {
    constexpr uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
    uint64_t low7 = w & ~high;
    uint64_t from_a = low7 + ones * (0x80 - 'A');   // top bit set where low7 >= 'A'
    uint64_t past_z = low7 + ones * (0x80 - 'Z' - 1);  // top bit set where low7 > 'Z'
    uint64_t upper = from_a & ~past_z & ~w & high;
    return w | upper >> 2;  // 0x80 >> 2 is the case bit 0x20
}

// A hash of a name as it compares (case-blind), eight bytes a step.
uint32_t fold_hash(std::string_view s) {
    uint64_t h = 0x9e3779b97f4a7c15ull ^ s.size();
    const char* p = s.data();
    size_t n = s.size();
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        h = (h ^ fold8(w)) * 0xff51afd7ed558ccdull;
        h ^= h >> 32;
    }
    if (n > 0) {
        uint64_t w = 0;
        if (s.size() >= 8) {
            memcpy(&w, p + n - 8, 8);  // the last eight bytes, those already hashed shifted out
            w >>= 8 * (8 - n);
        } else {
            for (size_t i = 0; i < n; i++) w |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
        }
        h = (h ^ fold8(w)) * 0xff51afd7ed558ccdull;
    }
    h ^= h >> 29;
    h *= 0xc4ceb9fe1a85ec53ull;
    return static_cast<uint32_t>(h >> 32);
}

// Folded-name hashes with a reference to their name, (hash << 32) | ref, for
// finding a name that occurs twice (case-blind). A key with 80,000 values
// would make one hash table of megabytes probed at random, and those misses
// cost more than reading the whole file; here the list is split once by the
// hash's top bits into buckets of some 40 entries, each checked in a small
// table that stays in the cache.
class name_hashes {
public:
    void reserve(size_t n) { list_.reserve(n); }
    void add(uint32_t hash, uint32_t ref) { list_.push_back(uint64_t{hash} << 32 | ref); }
    void clear() { list_.clear(); }
    // False when two names are equal; `name_of(ref)` gives the name of a ref.
    template <typename NameOf>
    bool all_different(NameOf name_of) {
        if (list_.size() < 2048) return sorted_different(list_.data(), list_.size(), name_of);
        constexpr int bits = 11;
        std::vector<size_t> at((1 << bits) + 1, 0);
        for (uint64_t x : list_) at[(x >> (64 - bits)) + 1]++;
        for (size_t i = 0; i < (1u << bits); i++) at[i + 1] += at[i];
        std::vector<size_t> next(at.begin(), at.end() - 1);
        scratch_.resize(list_.size());
        for (uint64_t x : list_) scratch_[next[x >> (64 - bits)]++] = x;
        for (size_t b = 0; b < (1u << bits); b++)
            if (!bucket_different(scratch_.data() + at[b], at[b + 1] - at[b], name_of)) return false;
        return true;
    }

private:
    template <typename NameOf>
    bool bucket_different(uint64_t* first, size_t n, NameOf name_of) {
        // Far more than a fair hash puts in a bucket: names made to share
        // hashes are sorted instead, so they cost n log n, not n squared.
        if (n > 1024) return sorted_different(first, n, name_of);
        size_t size = 16;
        while (size < 2 * n) size *= 2;
        table_.assign(size, 0);
        for (size_t k = 0; k < n; k++) {
            uint32_t h = static_cast<uint32_t>(first[k] >> 32);
            for (size_t i = h & (size - 1);; i = (i + 1) & (size - 1)) {
                if (table_[i] == 0) {
                    table_[i] = static_cast<uint32_t>(k + 1);
                    break;
                }
                if (first[table_[i] - 1] >> 32 == h) return sorted_different(first, n, name_of);
            }
        }
        return true;
    }
private:
    // Sorts the list, then compares the names of each run of one hash.
    template <typename NameOf>
    bool sorted_different(uint64_t* list, size_t n, NameOf name_of) {
        std::sort(list, list + n);
        for (size_t i = 0; i < n;) {
            size_t j = i + 1;
            while (j < n && list[j] >> 32 == list[i] >> 32) j++;
            if (j - i > 1 && !group_different(list + i, list + j, name_of)) return false;
            i = j;
        }
        return true;
    }
    // The names of one hash: sorted by their folded text, so that even many
    // names made to share a hash cost n log n, not n squared.
    template <typename NameOf>
    bool group_different(const uint64_t* first, const uint64_t* last, NameOf name_of) {
        std::vector<std::string> group;
        for (const uint64_t* e = first; e != last; e++) {
            group.push_back(name_of(static_cast<uint32_t>(*e)));
            for (char& c : group.back()) c = fold(c);
        }
        std::sort(group.begin(), group.end());
        return std::adjacent_find(group.begin(), group.end()) == group.end();
    }
    std::vector<uint64_t> list_, scratch_;
    std::vector<uint32_t> table_;  // a bucket's entries + 1; 0 is a free slot
};

// One value line as it stands in the text: the name unescaped (a view of the
// text itself when it holds no escape, else of a buffer that the next line
// reuses), the type, and the data still in hex.
struct value_line {
    std::string_view name;
    uint32_t hash;  // fold_hash(name)
    uint32_t type;
    std::string_view hex;
};

// Unescapes `s` into a view: `s` itself when it holds no escape, else `buf`.
bool unescape_view(std::string_view s, std::string& buf, std::string_view* out) {
    unsigned seen = 0;
    for (unsigned char c : s) seen |= k_class.v[c];
    if (!(seen & k_escaped)) {
        *out = s;
        return true;
    }
    if (!unescape(s, &buf)) return false;
    *out = buf;
    return true;
}

bool valid_hex(std::string_view hex) {
    unsigned all = k_hex;
    for (unsigned char c : hex) all &= k_class.v[c];
    return all != 0;
}

void decode_hex(std::string_view hex, std::vector<uint8_t>* out) {
    out->resize(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2)
        (*out)[i / 2] = static_cast<uint8_t>(hex_digit(hex[i]) * 16 + hex_digit(hex[i + 1]));
}

// `"<name>"=<type>:<hex>`; false when malformed.
bool parse_value_line(std::string_view line, std::string& buf, value_line* v) {
    if (line.front() != '"') return false;
    size_t q = line.find('"', 1);
    if (q == std::string_view::npos || q + 1 >= line.size() || line[q + 1] != '=') return false;
    if (!unescape_view(line.substr(1, q - 1), buf, &v->name) || v->name.size() > PLAT_REG_MAX_NAME) return false;
    v->hash = fold_hash(v->name);
    std::string_view rest = line.substr(q + 2);
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 10) return false;
    uint64_t type = 0;
    for (size_t i = 0; i < colon; i++) {
        if (rest[i] < '0' || rest[i] > '9') return false;
        type = type * 10 + static_cast<uint64_t>(rest[i] - '0');
    }
    if (type > 0xffffffffu) return false;
    v->type = static_cast<uint32_t>(type);
    v->hex = rest.substr(colon + 1);
    return v->hex.size() % 2 == 0 && v->hex.size() / 2 <= PLAT_REG_MAX_DATA && valid_hex(v->hex);
}

// Walks the lines after the header, checking every one of them: a key line
// calls on_key(path), a value line on_value(line) for the key above it. Keys
// and the values of a key must be unique (case-blind); sorted lists of
// folded-name hashes check that, so reading stays near linear in the file's
// size however many values a key holds. Nothing is copied for a value unless the callbacks copy it, so
// looking up one value costs about what reading the text costs.
template <typename OnKey, typename OnValue>
bool scan_body(std::string_view text, OnKey on_key, OnValue on_value) {
    name_hashes paths, names;
    // A value's name is found again from its line's offset, kept in its hash's
    // entry, so nothing is kept per value. No line is shorter than 6 bytes
    // ("\"\"=0:" and LF): the list is reserved once, in address space only.
    names.reserve(text.size() / 6 + 1);
    std::vector<std::string> path_list;
    std::string buf;
    auto name_at = [&](uint32_t offset) {
        value_line v;
        parse_value_line(text.substr(offset, text.find('\n', offset) - offset), buf, &v);
        return std::string(v.name);
    };
    auto names_different = [&] { return names.all_different(name_at); };
    bool in_key = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) return false;  // every line ends with LF
        std::string_view line = text.substr(pos, end - pos);
        uint32_t offset = static_cast<uint32_t>(pos);
        pos = end + 1;
        if (line.empty()) continue;
        if (line.front() == '[') {
            std::string path;
            if (line.back() != ']' || line.size() < 2) return false;
            if (!unescape(line.substr(1, line.size() - 2), &path) || !valid_path(path)) return false;
            if (!names_different()) return false;
            paths.add(fold_hash(path), static_cast<uint32_t>(path_list.size()));
            path_list.push_back(std::move(path));
            on_key(std::string_view(path_list.back()));
            in_key = true;
            names.clear();
            continue;
        }
        value_line v;
        if (!in_key || !parse_value_line(line, buf, &v)) return false;
        names.add(v.hash, offset);
        on_value(v);
    }
    return names_different() && paths.all_different([&](uint32_t i) { return path_list[i]; });
}

bool parse_body(std::string_view text, plat_reg_hive* out) {
    plat_reg_node* cur = nullptr;
    return scan_body(
        text,
        [&](std::string_view path) {
            out->keys.push_back(plat_reg_node{std::string(path), {}});
            cur = &out->keys.back();
        },
        [&](const value_line& v) {
            plat_reg_value value{std::string(v.name), v.type, {}};
            decode_hex(v.hex, &value.data);
            cur->values.push_back(std::move(value));
        });
}

bool valid_hive(int hive) { return hive >= 0 && hive < PLAT_HIVE_COUNT; }

// The lines between a file's header and its end line, once the end line
// matches everything before it (files headed "FLREG 1" have no end line).
bool hive_body(std::string_view text, std::string_view* body) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return false;
    std::string_view header = text.substr(0, nl);
    *body = text.substr(nl + 1);
    if (header == k_header) return split_marked(text, nl + 1, body);
    return header == k_header_unmarked;
}

// One read of the key `path`: the hive's text is read under the shared lock
// and checked whole, as plat_reg_parse checks it (end line, every line, no
// repeated names), but only the key's own values reach on_value, with their
// data still in hex. *found tells whether the key is in the hive. Reading one
// value of a big hive so costs little more than reading its text.
template <typename OnValue>
int scan_key(int hive, std::string_view path, bool* found, OnValue on_value) {
    *found = false;
    std::string text;
    {
        hive_lock l;
        int rc = lock_hive(hive, false, l);
        if (rc) return rc;
        rc = plat_read_file(hive_file(hive, ".hive").c_str(), k_max_file, &text);
        if (rc == FL_ERROR_FILE_NOT_FOUND) return 0;  // a missing file is an empty hive
        if (rc == FL_ERROR_MORE_DATA) return FL_ERROR_BADDB;
        if (rc) return rc;
    }
    std::string_view body;
    bool in_key = false;
    if (!hive_body(text, &body) ||
        !scan_body(
            body,
            [&](std::string_view p) {
                in_key = same_name(p, path);
                if (in_key) *found = true;
            },
            [&](const value_line& v) {
                if (in_key) on_value(v);
            }))
        return FL_ERROR_BADDB;
    return 0;
}

}  // namespace

int plat_reg_hive_from_name(std::string_view name) {
    for (int i = 0; i < PLAT_HIVE_COUNT; i++)
        if (name == k_hives[i].shortname || name == k_hives[i].longname) return i;
    return -1;
}

const char* plat_reg_hive_name(int hive) { return valid_hive(hive) ? k_hives[hive].longname : ""; }

std::string plat_reg_root() {
    const char* env = getenv("FL_REGISTRY_ROOT");
    if (env && *env) return env;
    std::string home = plat_config_home();
    return home.empty() ? std::string("./fernlock-registry") : home + "/fernlock-registry";
}

std::string plat_reg_machine_root() {
    for (const char* name : {"FL_MACHINE_REGISTRY_ROOT", "FL_REGISTRY_ROOT"}) {
        const char* env = getenv(name);
        if (env && *env) return env;
    }
    return PLAT_REG_MACHINE_ROOT;
}

bool plat_reg_parse(std::string_view text, plat_reg_hive* out) {
    out->keys.clear();
    std::string_view body;
    return hive_body(text, &body) && parse_body(body, out);
}

std::string plat_reg_format(const plat_reg_hive& hive) {
    static const char hex[] = "0123456789abcdef";
    std::string out(k_header);
    out += '\n';
    for (auto& k : hive.keys) {
        out += '[';
        append_escaped(out, k.path);
        out += "]\n";
        for (auto& v : k.values) {
            out += '"';
            append_escaped(out, v.name);
            out += "\"=";
            out += std::to_string(v.type);
            out += ':';
            for (uint8_t b : v.data) {
                out += hex[b >> 4];
                out += hex[b & 15];
            }
            out += '\n';
        }
    }
    out += end_line(out);
    return out;
}

std::string plat_reg_file(int hive) { return valid_hive(hive) ? hive_file(hive, ".hive") : std::string(); }

int plat_reg_restore(int hive) {
    if (!valid_hive(hive)) return FL_ERROR_INVALID_PARAMETER;
    hive_lock l;
    int rc = lock_hive(hive, true, l);
    if (rc) return rc;
    plat_reg_hive h;
    if ((rc = read_hive_text(hive_file(hive, ".hive.bak"), &h)) != 0) return rc;
    std::string text = plat_reg_format(h);
    return plat_write_file_atomic(hive_file(hive, ".hive").c_str(), text.data(), text.size(), hive_mode(hive));
}

int plat_reg_load(int hive, plat_reg_hive* out) {
    if (!valid_hive(hive)) return FL_ERROR_INVALID_PARAMETER;
    return load_locked(hive, out);
}

int plat_reg_open(int hive, std::string_view path, unsigned access, plat_reg_key** out) {
    *out = nullptr;
    path = trim_path(path);
    if (!valid_hive(hive) || !valid_path(path)) return FL_ERROR_INVALID_PARAMETER;
    int rc;
    if (access & PLAT_REG_CREATE) {
        rc = modify_hive(hive, [&](plat_reg_hive& h) {
            if (find_node(h, path) || path.empty()) return -1;
            ensure_node(h, path);
            return 0;
        });
    } else {
        bool found = false;
        rc = scan_key(hive, path, &found, [](const value_line&) {});
        if (rc == 0 && !path.empty() && !found) rc = FL_ERROR_FILE_NOT_FOUND;
    }
    if (rc) return rc;
    *out = new plat_reg_key{hive, std::string(path), access};
    return 0;
}

void plat_reg_close(plat_reg_key* key) { delete key; }

int plat_reg_query(const plat_reg_key* key, std::string_view name, uint32_t* type, void* data,
                   uint32_t* size) {
    if (!key || !size) return FL_ERROR_INVALID_PARAMETER;
    uint32_t room = *size;
    int result = FL_ERROR_FILE_NOT_FOUND;
    bool found = false;
    uint32_t want = fold_hash(name);
    int rc = scan_key(key->hive, key->path, &found, [&](const value_line& v) {
        if (v.hash != want || !same_name(v.name, name)) return;
        if (type) *type = v.type;
        *size = static_cast<uint32_t>(v.hex.size() / 2);
        result = 0;
        if (!data) return;
        if (*size > room) {
            result = FL_ERROR_MORE_DATA;
            return;
        }
        std::vector<uint8_t> bytes;
        decode_hex(v.hex, &bytes);
        if (!bytes.empty()) memcpy(data, bytes.data(), bytes.size());
    });
    return rc ? rc : result;
}

int plat_reg_get_value(int hive, std::string_view path, std::string_view name, uint32_t* type,
                       std::vector<uint8_t>* data) {
    path = trim_path(path);
    if (!valid_hive(hive) || !valid_path(path)) return FL_ERROR_INVALID_PARAMETER;
    int result = FL_ERROR_FILE_NOT_FOUND;
    bool found = false;
    uint32_t want = fold_hash(name);
    int rc = scan_key(hive, path, &found, [&](const value_line& v) {
        if (v.hash != want || !same_name(v.name, name)) return;
        if (type) *type = v.type;
        if (data) decode_hex(v.hex, data);
        result = 0;
    });
    return rc ? rc : result;
}

int plat_reg_set(const plat_reg_key* key, std::string_view name, uint32_t type, const void* data,
                 uint32_t size) {
    if (!key || (size && !data)) return FL_ERROR_INVALID_PARAMETER;
    if (!(key->access & (PLAT_REG_WRITE | PLAT_REG_CREATE))) return FL_ERROR_ACCESS_DENIED;
    if (size > PLAT_REG_MAX_DATA || name.size() > PLAT_REG_MAX_NAME) return FL_ERROR_INVALID_PARAMETER;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    return modify_hive(key->hive, [&](plat_reg_hive& h) {
        plat_reg_node* n = ensure_node(h, key->path);
        if (plat_reg_value* v = find_value(*n, name)) {
            v->type = type;
            v->data.assign(bytes, bytes + size);
            return 0;
        }
        n->values.push_back(plat_reg_value{std::string(name), type, std::vector<uint8_t>(bytes, bytes + size)});
        return 0;
    });
}

int plat_reg_delete_value(const plat_reg_key* key, std::string_view name) {
    if (!key) return FL_ERROR_INVALID_PARAMETER;
    if (!(key->access & (PLAT_REG_WRITE | PLAT_REG_CREATE))) return FL_ERROR_ACCESS_DENIED;
    bool found = false;
    int rc = modify_hive(key->hive, [&](plat_reg_hive& h) {
        plat_reg_node* n = find_node(h, key->path);
        if (!n) return -1;
        for (size_t i = 0; i < n->values.size(); i++) {
            if (!same_name(n->values[i].name, name)) continue;
            n->values.erase(n->values.begin() + static_cast<long>(i));
            found = true;
            return 0;
        }
        return -1;
    });
    if (rc) return rc;
    return found ? 0 : FL_ERROR_FILE_NOT_FOUND;
}

int plat_reg_enum_value(const plat_reg_key* key, uint32_t index, std::string* name, uint32_t* type,
                        std::vector<uint8_t>* data) {
    if (!key) return FL_ERROR_INVALID_PARAMETER;
    uint32_t seen = 0;
    bool hit = false, found = false;
    int rc = scan_key(key->hive, key->path, &found, [&](const value_line& v) {
        if (seen++ != index) return;
        hit = true;
        if (name) *name = std::string(v.name);
        if (type) *type = v.type;
        if (data) decode_hex(v.hex, data);
    });
    if (rc) return rc;
    if (!found) return key->path.empty() ? FL_ERROR_NO_MORE_ITEMS : FL_ERROR_FILE_NOT_FOUND;
    return hit ? 0 : FL_ERROR_NO_MORE_ITEMS;
}

int plat_reg_enum_key(const plat_reg_key* key, uint32_t index, std::string* name) {
    if (!key) return FL_ERROR_INVALID_PARAMETER;
    plat_reg_hive h;
    int rc = load_locked(key->hive, &h);
    if (rc) return rc;
    uint32_t seen = 0;
    for (auto& n : h.keys) {
        if (!is_child(key->path, n.path)) continue;
        std::string_view rest = std::string_view(n.path).substr(key->path.empty() ? 0 : key->path.size() + 1);
        if (rest.find('\\') != std::string_view::npos) continue;
        if (seen++ == index) {
            if (name) *name = std::string(rest);
            return 0;
        }
    }
    return FL_ERROR_NO_MORE_ITEMS;
}

int plat_reg_delete_tree(int hive, std::string_view path) {
    path = trim_path(path);
    if (!valid_hive(hive) || !valid_path(path)) return FL_ERROR_INVALID_PARAMETER;
    bool found = path.empty();
    int rc = modify_hive(hive, [&](plat_reg_hive& h) {
        size_t before = h.keys.size();
        std::erase_if(h.keys, [&](const plat_reg_node& n) {
            return path.empty() || same_name(n.path, path) || is_child(path, n.path);
        });
        if (h.keys.size() != before) found = true;
        return h.keys.size() == before ? -1 : 0;
    });
    if (rc) return rc;
    return found ? 0 : FL_ERROR_FILE_NOT_FOUND;
}
