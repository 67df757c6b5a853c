#include "platform/resolver.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/system_bus.h"

namespace {

// Answers of the bus itself that mean nobody serves the name.
bool nobody_serves(std::string_view error) {
    static const std::string_view k_absent[] = {"org.freedesktop.DBus.Error.ServiceUnknown",
                                                "org.freedesktop.DBus.Error.NameHasNoOwner",
                                                "org.freedesktop.systemd1.NoSuchUnit"};
    for (std::string_view name : k_absent)
        if (error == name) return true;
    return false;
}

}  // namespace

int plat_resolver_flush_caches(std::string* why) {
    plat_bus_answer a = plat_system_bus_call("org.freedesktop.resolve1", "/org/freedesktop/resolve1",
                                             "org.freedesktop.resolve1.Manager", "FlushCaches", nullptr, false);
    if (a.result == 0) return PLAT_RESOLVER_FLUSHED;
    *why = a.error_name.empty() ? a.text : a.error_name + ": " + a.text;
    // No library or no bus: no resolver to ask either.
    return a.error_name.empty() || nobody_serves(a.error_name) ? PLAT_RESOLVER_NONE : PLAT_RESOLVER_FAILED;
}

namespace {

// Where the system's resolvers are named: the resolver file programs read,
// and, behind systemd-resolved's local stub, the servers it asks itself.
const char* const k_resolver_files[] = {"/etc/resolv.conf", "/run/systemd/resolve/resolv.conf"};
constexpr size_t RESOLVER_FILE_MAX = 65536;
constexpr int64_t RESOLVER_LOOK_MS = 1000;

// The IPv4 "nameserver" lines of one file.
void nameservers_of(const std::string& text, std::vector<uint32_t>* out) {
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        constexpr std::string_view word = "nameserver";
        if (line.substr(0, word.size()) != word || line.size() == word.size()) continue;
        if (line[word.size()] != ' ' && line[word.size()] != '\t') continue;
        size_t first = line.find_first_not_of(" \t", word.size());
        if (first == std::string_view::npos) continue;
        size_t last = line.find_first_of(" \t\r#;", first);
        std::string addr(line.substr(first, last == std::string_view::npos ? std::string_view::npos : last - first));
        in_addr a;
        if (::inet_pton(AF_INET, addr.c_str(), &a) == 1) out->push_back(a.s_addr);
    }
}

// The files as last read, so that a question costs a look at their
// metadata while they stay the same.
struct resolver_cache {
    std::mutex lock;
    struct stamp {
        bool present = false;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        timespec mtime{};
    } stamps[std::size(k_resolver_files)];
    bool read = false;
    int64_t looked_ms = 0;  // when the files were last looked at
    std::vector<uint32_t> addresses;
};
resolver_cache g_resolvers;

bool same_stamp(const resolver_cache::stamp& s, bool present, const struct stat& st) {
    return s.present == present && (!present || (s.dev == st.st_dev && s.ino == st.st_ino && s.size == st.st_size &&
                                                 s.mtime.tv_sec == st.st_mtim.tv_sec &&
                                                 s.mtime.tv_nsec == st.st_mtim.tv_nsec));
}

}  // namespace

std::vector<uint32_t> plat_resolver_addresses() {
    std::lock_guard<std::mutex> hold(g_resolvers.lock);
    // The files are looked at again at most this often: a burst of
    // questions costs no system call each.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t now_ms = int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    if (g_resolvers.read && now_ms - g_resolvers.looked_ms < RESOLVER_LOOK_MS) return g_resolvers.addresses;
    g_resolvers.looked_ms = now_ms;
    bool changed = !g_resolvers.read;
    struct stat st[std::size(k_resolver_files)];
    bool present[std::size(k_resolver_files)];
    for (size_t i = 0; i < std::size(k_resolver_files); i++) {
        present[i] = ::stat(k_resolver_files[i], &st[i]) == 0;
        if (!same_stamp(g_resolvers.stamps[i], present[i], st[i])) changed = true;
    }
    if (!changed) return g_resolvers.addresses;
    std::vector<uint32_t> found;
    for (size_t i = 0; i < std::size(k_resolver_files); i++) {
        auto& s = g_resolvers.stamps[i];
        s = resolver_cache::stamp{};
        s.present = present[i];
        if (!present[i]) continue;
        s.dev = st[i].st_dev;
        s.ino = st[i].st_ino;
        s.size = st[i].st_size;
        s.mtime = st[i].st_mtim;
        std::string text;
        if (plat_read_file(k_resolver_files[i], RESOLVER_FILE_MAX, &text) == 0) nameservers_of(text, &found);
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    g_resolvers.addresses = found;
    g_resolvers.read = true;
    return found;
}
