// Port library: paths, formatting, addresses, HTML escaping, files.
#include "core/port.h"

#include "core/hooks.h"
#include "core/log.h"
#include "platform/folders.h"

#include <cstdlib>
#include <cstring>
#include <forward_list>
#include <mutex>
#include <string>

namespace {

struct path_entry {
    std::string name;
    std::string path;
};

// Holds one base folder, its upper-case flag and the paths already joined under it. A path handed
// out points into a list node, which stays in place until setting the folder clears the cache.
struct folder_base {
    std::string dir = ".";
    int upper = 0;
    std::forward_list<path_entry> cache;
};

std::mutex g_port_lock;
folder_base g_config;
folder_base g_status;

void clear_cache(folder_base& f) { f.cache.clear(); }

// Returns the cached path for name, or joins a new one and caches it under g_port_lock. Pushing to
// the front moves no other node, so texts handed out earlier stay valid. A null name or a failed
// join gives null.
const char* path_cache_lookup(folder_base& f, const char* name) {
    if (!name) return nullptr;
    std::lock_guard<std::mutex> hold(g_port_lock);
    for (auto& e : f.cache)
        if (e.name == name) return e.path.c_str();
    char* path = path_join(f.dir.c_str(), name, f.upper);
    if (!path) return nullptr;
    f.cache.push_front(path_entry{name, path});
    free(path);
    return f.cache.front().path.c_str();
}

// Each thread fills its four texts in turn, and slot 3 makes the first call write slot 0. Up to
// four results can be held at once, as in one printf with four addresses.
struct ip_ring {
    char text[4][32];
    int slot;
};
thread_local ip_ring t_ip_ring = {{}, 3};

constexpr size_t k_asprintf_max = 16000;

}  // namespace

// Example: base "cfg", name "a.txt" and upper 1 give "cfg/A.TXT". Only letters from offset at, the
// name's part, are raised. A null name counts as empty.
char* path_join(const char* base, const char* name, int upper) {
    std::string out;
    // Only "." itself means "the current folder": a base such as "./logs"
    // names a real subfolder and is kept.
    if (base && *base && strcmp(base, ".") != 0) {
        out = base;
        out += '/';
    }
    size_t at = out.size();
    out += name ? name : "";
    if (upper)
        for (size_t i = at; i < out.size(); i++)
            if (out[i] >= 'a' && out[i] <= 'z') out[i] = static_cast<char>(out[i] - 32);
    return strdup(out.c_str());
}

const char* path_set_config_dir(const char* folder, const char* fallback, int upper) {
    std::lock_guard<std::mutex> hold(g_port_lock);
    clear_cache(g_config);
    if (!folder || !*folder || strcmp(folder, ".") == 0) folder = fallback ? fallback : ".";
    g_config.dir = folder;
    g_config.upper = upper;
    return g_config.dir.c_str();
}

const char* path_set_status_dir(const char* folder, const char* fallback, int upper) {
    std::lock_guard<std::mutex> hold(g_port_lock);
    clear_cache(g_status);
    if (folder && strcmp(folder, ".") == 0) folder = fallback ? fallback : ".";
    // An empty or missing folder copies the configuration folder as it is now, so that folder must
    // be set first. A later change to it does not reach the status folder.
    g_status.dir = (folder && *folder) ? std::string(folder) : g_config.dir;
    g_status.upper = upper;
    return g_status.dir.c_str();
}

const char* config_file_path(const char* name) { return path_cache_lookup(g_config, name); }
const char* status_file_path(const char* name) { return path_cache_lookup(g_status, name); }

// Formats into a k_asprintf_max block, then shrinks the block to fit. A longer text is cut to
// 15,999 characters, and a format error gives an empty text of length 0.
int port_vasprintf(char** out, const char* fmt, va_list ap) {
    char* buf = static_cast<char*>(malloc(k_asprintf_max));
    *out = nullptr;
    if (!buf) return -1;
    int n = vsnprintf(buf, k_asprintf_max, fmt, ap);
    if (n < 0) {
        n = 0;
        buf[0] = 0;
    }
    if (static_cast<size_t>(n) >= k_asprintf_max) n = static_cast<int>(k_asprintf_max - 1);
    char* block = static_cast<char*>(realloc(buf, static_cast<size_t>(n) + 1));
    // A failed realloc leaves buf allocated, so it is freed here and *out stays null.
    if (!block) {
        free(buf);
        return -1;
    }
    block[n] = 0;
    *out = block;
    return n;
}

int port_asprintf(char** out, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = port_vasprintf(out, fmt, ap);
    va_end(ap);
    return n;
}

// Example: size 4 and "hello" leave "hel" and return 3.
int w32_snprintf(char* buf, size_t size, const char* fmt, ...) {
    if (!buf || size == 0) return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    buf[size - 1] = 0;
    if (n < 0) {
        buf[0] = 0;
        return 0;
    }
    if (static_cast<size_t>(n) >= size) return static_cast<int>(size - 1);
    return n;
}

// Example: size 4 and "hello" leave "hel" and return 1. Size 0 writes nothing and returns 1 for
// any non-empty src.
int port_strlcpy(char* dst, const char* src, size_t size) {
    size_t len = strlen(src);
    if (size == 0) return len > 0;
    size_t n = len < size - 1 ? len : size - 1;
    memcpy(dst, src, n);
    dst[n] = 0;
    return n < len;
}

const char* ip_ntoa_ptr(const void* address) {
    ip_ring& r = t_ip_ring;
    r.slot = (r.slot + 1) % 4;
    const auto* b = static_cast<const unsigned char*>(address);
    snprintf(r.text[r.slot], sizeof r.text[r.slot], "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return r.text[r.slot];
}

const char* ip_ntoa(uint32_t address) { return ip_ntoa_ptr(&address); }

namespace {

// Length of a numeric reference "&#<1-9><digits>;" at p, or 0.
size_t numeric_reference(const char* p) {
    // Example: "&#39;x" gives 5. "&#0;", "&#x41;" and "&#12" without ';' each give 0, and their
    // '&' is then escaped.
    if (p[0] != '&' || p[1] != '#' || p[2] < '1' || p[2] > '9') return 0;
    size_t i = 3;
    while (p[i] >= '0' && p[i] <= '9') i++;
    return p[i] == ';' ? i + 1 : 0;
}

std::string escape_html(const char* text, int newlines) {
    std::string out;
    for (const char* p = text; p && *p;) {
        // A reference is copied whole, so the "&#39;" made for a quote survives a second escape,
        // while "&lt;" would become "&amp;lt;".
        if (size_t ref = numeric_reference(p)) {
            out.append(p, ref);
            p += ref;
            continue;
        }
        switch (*p) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        // A value may land in a single-quoted attribute of a page.
        case '\'': out += "&#39;"; break;
        case '\n':
            if (newlines)
                out += "<br>";
            else
                out += '\n';
            break;
        default: out += *p; break;
        }
        p++;
    }
    return out;
}

}  // namespace

size_t html_escape_fput(FILE* stream, const char* text, int newlines) {
    std::string out = escape_html(text, newlines);
    // stdout stands for the web response. The text goes through core_hooks.web_write, and 0 is
    // returned instead of a byte count.
    if (stream == stdout) {
        core_hooks.web_write(out.data(), out.size());
        return 0;
    }
    return fwrite(out.data(), 1, out.size(), stream);
}

void html_escape_page(const char* text) {
    std::string out = escape_html(text, 0);
    core_hooks.web_write(out.data(), out.size());
}

void html_escape_vprintf(FILE* stream, const char* fmt, va_list ap) {
    char* text = nullptr;
    // The text is formatted first and escaped afterwards, so markup characters in the arguments
    // are escaped too. When memory is short, nothing is written.
    if (port_vasprintf(&text, fmt, ap) < 0) return;
    html_escape_fput(stream, text, 0);
    free(text);
}

void html_escape_printf(FILE* stream, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    html_escape_vprintf(stream, fmt, ap);
    va_end(ap);
}

int port_stat(const char* path, port_stat_info* out) { return plat_stat(path, out); }

int port_unlink(const char* path) { return plat_unlink(path); }
