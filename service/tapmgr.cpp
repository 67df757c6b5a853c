// The adapter command interpreter: one row per command, arity checked once.
#include "service/adapter.h"

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

#include "platform/local_socket.h"
#include "platform/net.h"
#include "platform/resolver.h"
#include "service/route.h"

namespace {

enum : int {
    TAPMGR_ALREADY_EXISTS = 183,
    TAPMGR_INVALID_PARAMETER = 87,
    TAPMGR_ACCESS_DENIED = 5,
};

using tapmgr_handler = int (*)(const tapmgr_context* ctx, int argc, const char* const* argv);

struct tapmgr_command {
    const char* word;
    int arity;
    const char* usage;  // printed when the arity does not match
    tapmgr_handler handler;
};

int cmd_list(const tapmgr_context* ctx, int, const char* const*) {
    for (auto& e : adapter_enumerate()) {
        char text[39];
        std::fprintf(ctx->out, "Name: %s\n", e.name);
        std::fprintf(ctx->out, "GUID: %s\n\n", guid_to_string(e.guid, text));
    }
    return 0;
}

int refused(const tapmgr_context* ctx, const char* what, const char* name, const std::string& why) {
    std::fprintf(ctx->out, "%srefused: uid %ld may not %s adapter '%s': %s\n", plat_journal_prefix(PLAT_LOG_WARNING),
                 ctx->caller_uid, what, name, why.c_str());
    return TAPMGR_ACCESS_DENIED;
}

int cmd_create(const tapmgr_context* ctx, int, const char* const* argv) {
    if (adapter_find_for(argv[0], ctx->caller_uid, true, nullptr) == ADAPTER_OK) return TAPMGR_ALREADY_EXISTS;
    // Root's own tools make adapters for no one; a user's count is bounded.
    auto hold = route_scope_hold();
    std::string why;
    if (ctx->caller_uid > 0 && route_adapter_check(ctx->caller_uid, &why) != ROUTE_OK)
        return refused(ctx, "create", argv[0], why);
    adapter_error_text err;
    if (adapter_create(argv[0], ctx->caller_uid, nullptr, &err) != ADAPTER_OK) {
        std::fprintf(ctx->out, "Failed to create adapter: %s", err.text);
        return ADAPTER_FAILED;
    }
    return 0;
}

// The adapter a command acts on, found by its connection name and checked
// against the caller; 0 or the command's status.
int find_for_caller(const tapmgr_context* ctx, const char* name, const char* what, fl_guid* guid) {
    if (adapter_find_for(name, ctx->caller_uid, false, guid) != ADAPTER_OK) {
        std::fprintf(ctx->out, "Adapter '%s' not found", name);
        return ADAPTER_NOT_FOUND;
    }
    if (!adapter_may_change(*guid, ctx->caller_uid)) {
        std::fprintf(ctx->out, "%srefused: uid %ld may not %s adapter '%s' (made for another user)\n",
                     plat_journal_prefix(PLAT_LOG_WARNING), ctx->caller_uid,
                     what, name);
        return TAPMGR_ACCESS_DENIED;
    }
    return 0;
}

// Commands that act on one existing adapter found by its connection name.
template <int (*op)(const fl_guid&, adapter_error_text*)>
int cmd_on_adapter(const tapmgr_context* ctx, const char* name, const char* what) {
    fl_guid guid;
    if (int rc = find_for_caller(ctx, name, what, &guid)) return rc;
    adapter_error_text err;
    if (op(guid, &err) != ADAPTER_OK) {
        std::fprintf(ctx->out, "Failed to %s adapter: %s", what, err.text);
        return ADAPTER_FAILED;
    }
    return 0;
}

int cmd_remove(const tapmgr_context* ctx, int, const char* const* argv) {
    return cmd_on_adapter<adapter_remove>(ctx, argv[0], "remove");
}
int cmd_enable(const tapmgr_context* ctx, int, const char* const* argv) {
    return cmd_on_adapter<adapter_enable>(ctx, argv[0], "enable");
}
int cmd_disable(const tapmgr_context* ctx, int, const char* const* argv) {
    return cmd_on_adapter<adapter_disable>(ctx, argv[0], "disable");
}

int cmd_bcmasq(const tapmgr_context* ctx, int, const char* const* argv) {
    fl_guid guid;
    if (int rc = find_for_caller(ctx, argv[0], "set bcmasq of", &guid)) return rc;
    // A text that is no address is refused rather than taken as
    // 255.255.255.255.
    in_addr addr;
    if (!plat_inet_aton(argv[1], &addr)) {
        std::fprintf(ctx->out, "Adapter name and IP address required");
        return TAPMGR_INVALID_PARAMETER;
    }
    adapter_error_text err;
    if (adapter_set_bcmasq(guid, addr.s_addr, &err) != ADAPTER_OK) {
        std::fprintf(ctx->out, "Failed to set adapter bcmasq: %s", err.text);
        return ADAPTER_FAILED;
    }
    return 0;
}

// The lease of the tray's stack, set on the adapter as a DHCP client would.
// A mask wider than a /8, or an address no host may have, is refused; the
// address and the subnet it brings go through the route scope, as a route
// would (service/route.h).
int cmd_address(const tapmgr_context* ctx, int, const char* const* argv) {
    fl_guid guid;
    if (int rc = find_for_caller(ctx, argv[0], "address", &guid)) return rc;
    in_addr addr, mask;
    int prefix = -1;
    if (plat_inet_aton(argv[1], &addr) && plat_inet_aton(argv[2], &mask)) {
        uint32_t m = ntohl(mask.s_addr);
        int n = __builtin_popcount(m);
        if (m == (n ? ~0u << (32 - n) : 0u)) prefix = n;
    }
    uint32_t a = ntohl(addr.s_addr);
    uint32_t host_bits = prefix >= ROUTE_MIN_PREFIX && prefix <= 30 ? ~0u >> prefix : 0;
    bool subnet_edge = host_bits && ((a & host_bits) == 0 || (a & host_bits) == host_bits);
    bool unicast = (a >> 24) != 0 && (a >> 24) != 127 && (a >> 28) < 14 && !subnet_edge;
    if (prefix < ROUTE_MIN_PREFIX || prefix > 32 || !unicast) {
        std::fprintf(ctx->out, "Adapter name, unicast IP address and mask of at least /%d required", ROUTE_MIN_PREFIX);
        return TAPMGR_INVALID_PARAMETER;
    }
    auto hold = route_scope_hold();
    std::string why;
    int index = adapter_index(guid);
    if (index <= 0) {
        std::fprintf(ctx->out, "Adapter '%s' not found", argv[0]);
        return ADAPTER_NOT_FOUND;
    }
    if (route_address_check(index, addr.s_addr, prefix, &why) != ROUTE_OK) {
        std::fprintf(ctx->out, "%srefused: uid %ld may not give adapter '%s' the address %s/%d: %s\n",
                     plat_journal_prefix(PLAT_LOG_WARNING), ctx->caller_uid, argv[0], argv[1], prefix, why.c_str());
        return TAPMGR_ACCESS_DENIED;
    }
    adapter_error_text err;
    if (adapter_set_address(guid, addr.s_addr, prefix, &err) != ADAPTER_OK) {
        std::fprintf(ctx->out, "Failed to set adapter address: %s", err.text);
        return ADAPTER_FAILED;
    }
    return 0;
}

// The Keystead server addresses the caller's tray uses now: never routed
// into an adapter while they are in use (service/route.h).
int cmd_server(const tapmgr_context* ctx, int argc, const char* const* argv) {
    std::vector<uint32_t> servers;
    for (int i = 0; i < argc; i++) {
        in_addr a;
        if (!plat_inet_aton(argv[i], &a)) {
            std::fprintf(ctx->out, "IP addresses of the server required");
            return TAPMGR_INVALID_PARAMETER;
        }
        servers.push_back(a.s_addr);
    }
    int rc = route_servers_set(ctx->caller_uid, servers, ctx->out);
    if (rc) std::fprintf(ctx->out, "At most %zu addresses of the server", ROUTE_SERVERS_MAX);
    return rc;
}

// The system resolver's cache, which only root may flush: the tray asks
// when the routes it keeps changed. 0 flushed, 1168 no caching resolver
// runs (nothing to do), 1627 the resolver failed.
int cmd_flushdns(const tapmgr_context* ctx, int, const char* const*) {
    std::string why;
    switch (plat_resolver_flush_caches(&why)) {
    case PLAT_RESOLVER_FLUSHED: std::fprintf(ctx->out, "DNS cache flushed\n"); return 0;
    case PLAT_RESOLVER_NONE:
        std::fprintf(ctx->out, "DNS cache flush skipped: no caching resolver (%s)\n", why.c_str());
        return ADAPTER_NOT_FOUND;
    default: std::fprintf(ctx->out, "DNS cache flush failed: %s\n", why.c_str()); return ROUTE_FUNCTION_FAILED;
    }
}

const tapmgr_command tapmgr_commands[] = {
    {"list", -1, nullptr, cmd_list},
    {"create", 1, "Adapter name required", cmd_create},
    {"remove", 1, "Adapter name required", cmd_remove},
    {"enable", 1, "Adapter name required", cmd_enable},
    {"disable", 1, "Adapter name required", cmd_disable},
    {"bcmasq", 2, "Adapter name and IP address required", cmd_bcmasq},
    {"address", 3, "Adapter name, IP address and mask required", cmd_address},
    {"flushdns", 0, "No argument expected", cmd_flushdns},
    {"server", -1, nullptr, cmd_server},
};

}  // namespace

int tapmgr_run(const tapmgr_context* ctx, int argc, const char* const* argv) {
    if (argc < 2) {
        std::fprintf(ctx->out, "Supported commands:\n");
        const char* sep = "";
        for (auto& c : tapmgr_commands) {
            std::fprintf(ctx->out, "%s%s", sep, c.word);
            sep = ", ";
        }
        return 0;
    }
    for (auto& c : tapmgr_commands) {
        if (std::strcmp(argv[1], c.word) != 0) continue;
        int n = argc - 2;
        if (c.arity >= 0 && n != c.arity) {
            std::fprintf(ctx->out, "%s", c.usage);
            return TAPMGR_INVALID_PARAMETER;
        }
        return c.handler(ctx, n, argv + 2);
    }
    std::fprintf(ctx->out, "Invalid command '%s'", argv[1]);
    return TAPMGR_INVALID_PARAMETER;
}

int tapmgr_main(int argc, const char* const* argv) {
    tapmgr_context ctx{stderr, -1};
    return tapmgr_run(&ctx, argc, argv);
}
