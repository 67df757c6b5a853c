/*
 * Formats IPv4 socket addresses and the client label into text, and forwards redirect look-ups and
 * '#'-name expansion to hook pointers. Those pointers are references bound to the slots of
 * core_hooks, so a hook installed there is seen here at once. Redirect queries pass 0 for the
 * destination side and 1 for the client side, and answer -1 while no hook is installed.
 */
#include "core/addr.h"

#include "core/conf.h"
#include "core/helpers_internal.h"
#include "core/hooks.h"
#include "core/host.h"
#include "core/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

using helpers_detail::to_net16;

namespace {

struct addr_buffers {
    char text[2][64];
    int text_slot;
};
// Zero-initialised per thread, so the first call on each thread writes into slot 0.
thread_local addr_buffers t_addr = {};

} // namespace

int (*&addr_redirect_hook)(plat_socket_t s, int client, sockaddr_in* out) = core_hooks.redirect;
const char* (*&addr_name_prefix_hook)() = core_hooks.name_prefix;

const char* addr_text(const sockaddr* sa) {
    if (!sa || sa->sa_family != AF_INET) return "??";
    char* buf = t_addr.text[t_addr.text_slot];
    // The slot flips on every call, so two results can be used in one expression, such as the
    // source and the destination in one log line.
    t_addr.text_slot ^= 1;
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    auto* a = reinterpret_cast<const unsigned char*>(&in->sin_addr);
    snprintf(buf, 64, "%u.%u.%u.%u:%u", a[0], a[1], a[2], a[3], to_net16(in->sin_port));
    return buf;
}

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
    // snprintf returns the untruncated length, so the count is cut to what was written. With 16
    // bytes of room and a 25-character label, 15 is returned.
    return static_cast<size_t>(n) < size ? n : static_cast<int>(size - 1);
}

int addr_redirect_dest(plat_socket_t s, sockaddr_in* out) { return addr_redirect_hook ? addr_redirect_hook(s, 0, out) : -1; }
int addr_redirect_client(plat_socket_t s, sockaddr_in* out) { return addr_redirect_hook ? addr_redirect_hook(s, 1, out) : -1; }

const char* addr_expand_name(const char* name, char** copy) {
    *copy = nullptr;
    if (!name || name[0] != '#') return name;
    const char* prefix = addr_name_prefix_hook ? addr_name_prefix_hook() : nullptr;
    if (!prefix) prefix = "";
    size_t pl = strlen(prefix), nl = strlen(name);
    // The limit counts the '#' too. A 10-byte prefix and a 246-byte name make 256 and are refused.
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
