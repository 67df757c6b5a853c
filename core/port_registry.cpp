// Registry values named by one path text ("HKCU\Software\...\Value").
#include "core/port.h"

#include "core/log.h"
#include "platform/errors.h"
#include "platform/registry.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t k_max_data = 2047;

bool read_u32(const unsigned char* data, size_t len, size_t off, uint32_t* out) {
    if (off > len || len - off < 4) return false;
    *out = static_cast<uint32_t>(data[off]) | (static_cast<uint32_t>(data[off + 1]) << 8) |
           (static_cast<uint32_t>(data[off + 2]) << 16) | (static_cast<uint32_t>(data[off + 3]) << 24);
    return true;
}

// A length-prefixed text at *off; false (and nothing taken) when it would
// pass the end of the data.
bool read_text(const unsigned char* data, size_t len, size_t* off, std::string* out) {
    uint32_t n;
    if (!read_u32(data, len, *off, &n)) return false;
    size_t at = *off + 4;
    if (n > len - at) return false;
    out->assign(reinterpret_cast<const char*>(data + at), n);
    *off = at + n;
    return true;
}

}  // namespace

void registry_connection_settings(const unsigned char* data, size_t len, char* out, size_t size) {
    uint32_t flags = 0, more = 0;
    std::string proxy, bypass, script, further;
    size_t off = 12;
    // Each field is taken only when it lies inside the data; the first one
    // that would not ends the parse with what was found.
    if (read_u32(data, len, 8, &flags) && read_text(data, len, &off, &proxy) &&
        read_text(data, len, &off, &bypass) && read_text(data, len, &off, &script) &&
        read_u32(data, len, off, &more)) {
        off += 4;
        if (more & 4) read_text(data, len, &off, &further);
    }
    if (size == 0) return;
    snprintf(out, size, "%c%c%c;%s;%s;%s", (flags & 2) ? 'm' : '-', (flags & 4) ? 'w' : '-',
             (more & 4) ? 'w' : '-', proxy.c_str(), further.c_str(), script.c_str());
}

int registry_read_path(const char* path, char* out, size_t size) {
    if (!out || size == 0) return 0;
    out[0] = 0;
    if (!path) return 0;
    const char* first = strchr(path, '\\');
    const char* last = strrchr(path, '\\');
    if (first) {
        int hive = plat_reg_hive_from_name(std::string_view(path, static_cast<size_t>(first - path)));
        plat_reg_key* key = nullptr;
        std::string_view keypath = first < last ? std::string_view(first + 1, static_cast<size_t>(last - first - 1))
                                                : std::string_view();
        std::string_view name(last + 1);
        if (hive >= 0 && plat_reg_open(hive, keypath, PLAT_REG_READ, &key) == 0) {
            std::vector<unsigned char> data(k_max_data + 2, 0);
            uint32_t type = 0, len = k_max_data;
            if (plat_reg_query(key, name, &type, data.data(), &len) == 0) {
                if (type == PLAT_REG_SZ || type == PLAT_REG_EXPAND_SZ) {
                    // Stored as UTF-16LE; read narrow as UTF-8. A text that
                    // does not fit gives the empty text rather than a part.
                    len &= ~1u;
                    while (len >= 2 && data[len - 1] == 0 && data[len - 2] == 0) len -= 2;
                    data[len] = data[len + 1] = 0;
                    bool cut = false;
                    charset_convert(data.data(), out, size, CHARSET_UTF16LE, CHARSET_UTF8, &cut);
                    if (cut) out[0] = 0;
                } else if (type == PLAT_REG_DWORD && len == 4) {
                    uint32_t v;
                    read_u32(data.data(), len, 0, &v);
                    snprintf(out, size, "%lu", static_cast<unsigned long>(v));
                } else if (type == PLAT_REG_BINARY && name == "DefaultConnectionSettings") {
                    registry_connection_settings(data.data(), len, out, size);
                }
            }
            plat_reg_close(key);
        }
    }
    log_debug("%s=%s", path, out);
    return 0;
}

int registry_read_text(const char* path, char* out) { return registry_read_path(path, out, 256); }
