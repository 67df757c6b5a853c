#include "platform/registry.h"

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/folders.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/file.h>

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

uint32_t crc32(std::string_view text) {
    uint32_t c = 0xFFFFFFFFu;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    for (; n >= 8; p += 8, n -= 8) {
        uint32_t lo = c ^ (p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
        uint32_t hi = p[4] | p[5] << 8 | p[6] << 16 | static_cast<uint32_t>(p[7]) << 24;
        c = k_crc.v[7][lo & 0xFF] ^ k_crc.v[6][(lo >> 8) & 0xFF] ^ k_crc.v[5][(lo >> 16) & 0xFF] ^ k_crc.v[4][lo >> 24] ^
            k_crc.v[3][hi & 0xFF] ^ k_crc.v[2][(hi >> 8) & 0xFF] ^ k_crc.v[1][(hi >> 16) & 0xFF] ^ k_crc.v[0][hi >> 24];
    }
    for (; n > 0; p++, n--) c = k_crc.v[0][(c ^ *p) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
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

bool needs_escape(unsigned char c) {
    return c < 0x20 || c == 0x7f || c == '%' || c == '[' || c == ']' || c == '"' || c == '=';
}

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

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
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

// Names seen so far (case-blind), kept as indexes into the caller's list in an
// open-addressing table: no allocation per name, so a big hive reads at about
// the speed of its text.
class name_set {
public:
    // False when a name equal to `name` is in the set already; `name_at(i)`
    // gives the name of index i.
    template <typename NameAt>
    bool insert(std::string_view name, uint32_t index, NameAt name_at) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        uint64_t h = hash(name);
        for (size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
            slot& s = slots_[i];
            if (s.index == 0) {
                s = slot{h, index + 1};
                used_++;
                return true;
            }
            if (s.hash == h && same_name(name_at(s.index - 1), name)) return false;
        }
    }
    void clear() {
        slots_.clear();
        used_ = 0;
    }

private:
    struct slot {
        uint64_t hash;
        uint32_t index;  // the caller's index + 1; 0 is a free slot
    };
    static uint64_t hash(std::string_view s) {
        uint64_t h = 14695981039346656037ull;  // FNV-1a over the folded bytes
        for (char c : s) h = (h ^ static_cast<unsigned char>(fold(c))) * 1099511628211ull;
        return h;
    }
    void grow() {
        std::vector<slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 16 : old.size() * 2, slot{0, 0});
        for (const slot& s : old) {
            if (s.index == 0) continue;
            size_t i = s.hash & (slots_.size() - 1);
            while (slots_[i].index != 0) i = (i + 1) & (slots_.size() - 1);
            slots_[i] = s;
        }
    }
    std::vector<slot> slots_;
    size_t used_ = 0;
};

// `"<name>"=<type>:<hex>`; false when malformed.
bool parse_value_line(std::string_view line, plat_reg_value* v) {
    if (line.front() != '"') return false;
    size_t q = line.find('"', 1);
    if (q == std::string_view::npos || q + 1 >= line.size() || line[q + 1] != '=') return false;
    if (!unescape(line.substr(1, q - 1), &v->name) || v->name.size() > PLAT_REG_MAX_NAME) return false;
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
    std::string_view hex = rest.substr(colon + 1);
    if (hex.size() % 2 != 0 || hex.size() / 2 > PLAT_REG_MAX_DATA) return false;
    v->data.resize(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        v->data[i / 2] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return true;
}

// The lines after the header. Keys and the values of a key must be unique
// (case-blind); sets of folded names check that, so reading stays linear in
// the file's size however many values a key holds.
bool parse_body(std::string_view text, plat_reg_hive* out) {
    name_set paths, names;
    auto path_at = [&](uint32_t i) { return std::string_view(out->keys[i].path); };
    plat_reg_node* cur = nullptr;
    auto name_at = [&](uint32_t i) { return std::string_view(cur->values[i].name); };
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) return false;  // every line ends with LF
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty()) continue;
        if (line.front() == '[') {
            std::string path;
            if (line.back() != ']' || line.size() < 2) return false;
            if (!unescape(line.substr(1, line.size() - 2), &path) || !valid_path(path)) return false;
            if (!paths.insert(path, static_cast<uint32_t>(out->keys.size()), path_at)) return false;
            out->keys.push_back(plat_reg_node{std::move(path), {}});
            cur = &out->keys.back();
            names.clear();
            continue;
        }
        plat_reg_value v;
        if (!cur || !parse_value_line(line, &v)) return false;
        if (!names.insert(v.name, static_cast<uint32_t>(cur->values.size()), name_at)) return false;
        cur->values.push_back(std::move(v));
    }
    return true;
}

bool valid_hive(int hive) { return hive >= 0 && hive < PLAT_HIVE_COUNT; }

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
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return false;
    std::string_view header = text.substr(0, nl);
    std::string_view body = text.substr(nl + 1);
    if (header == k_header) {
        if (!split_marked(text, nl + 1, &body)) return false;
    } else if (header != k_header_unmarked) {
        return false;
    }
    return parse_body(body, out);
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
        plat_reg_hive h;
        rc = load_locked(hive, &h);
        if (rc == 0 && !path.empty() && !find_node(h, path)) rc = FL_ERROR_FILE_NOT_FOUND;
    }
    if (rc) return rc;
    *out = new plat_reg_key{hive, std::string(path), access};
    return 0;
}

void plat_reg_close(plat_reg_key* key) { delete key; }

int plat_reg_query(const plat_reg_key* key, std::string_view name, uint32_t* type, void* data,
                   uint32_t* size) {
    if (!key || !size) return FL_ERROR_INVALID_PARAMETER;
    plat_reg_hive h;
    int rc = load_locked(key->hive, &h);
    if (rc) return rc;
    plat_reg_node* n = find_node(h, key->path);
    const plat_reg_value* v = n ? find_value(*n, name) : nullptr;
    if (!v) return FL_ERROR_FILE_NOT_FOUND;
    if (type) *type = v->type;
    uint32_t room = *size;
    *size = static_cast<uint32_t>(v->data.size());
    if (!data) return 0;
    if (v->data.size() > room) return FL_ERROR_MORE_DATA;
    if (!v->data.empty()) memcpy(data, v->data.data(), v->data.size());
    return 0;
}

int plat_reg_get_value(int hive, std::string_view path, std::string_view name, uint32_t* type,
                       std::vector<uint8_t>* data) {
    path = trim_path(path);
    if (!valid_hive(hive) || !valid_path(path)) return FL_ERROR_INVALID_PARAMETER;
    plat_reg_hive h;
    int rc = load_locked(hive, &h);
    if (rc) return rc;
    plat_reg_node* n = find_node(h, path);
    plat_reg_value* v = n ? find_value(*n, name) : nullptr;
    if (!v) return FL_ERROR_FILE_NOT_FOUND;
    if (type) *type = v->type;
    if (data) *data = std::move(v->data);
    return 0;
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
    plat_reg_hive h;
    int rc = load_locked(key->hive, &h);
    if (rc) return rc;
    const plat_reg_node* n = find_node(h, key->path);
    if (!n) return key->path.empty() ? FL_ERROR_NO_MORE_ITEMS : FL_ERROR_FILE_NOT_FOUND;
    if (index >= n->values.size()) return FL_ERROR_NO_MORE_ITEMS;
    const plat_reg_value& v = n->values[index];
    if (name) *name = v.name;
    if (type) *type = v.type;
    if (data) *data = v.data;
    return 0;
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
