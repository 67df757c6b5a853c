// The adapter command interpreter: one row per command, arity checked once.
#include "service/adapter.h"

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

#include "platform/local_socket.h"
#include "platform/net.h"
#include "platform/netlink.h"
#include "platform/resolver.h"
#include "platform/tap.h"
#include "service/route.h"
#include "service/tray_hold.h"

namespace {

enum : int {
    TAPMGR_ALREADY_EXISTS = 183,
    TAPMGR_INVALID_PARAMETER = 87,
    TAPMGR_ACCESS_DENIED = 5,
};

using tapmgr_handler = int (*)(const tapmgr_context* ctx, int argc, const char* const* argv);

// Who a command is for: anyone the server lets call, or only the user the
// service works for (service/tray_hold.h).
enum tapmgr_callers { ANY_CALLER, SERVED_USER };

struct tapmgr_command {
    const char* word;
    int arity;
    const char* usage;  // printed when the arity does not match
    tapmgr_handler handler;
    tapmgr_callers callers;
};

int cmd_list(const tapmgr_context* ctx, int, const char* const*) {
    for (auto& e : adapter_enumerate()) {
        char text[39];
        std::fprintf(ctx->out, "Name: %s\n", e.name);
        std::fprintf(ctx->out, "GUID: %s\n\n", guid_to_string(e.guid, text));
    }
    return 0;
}

// A refusal with its cause, in the log and to the caller's tray.
int refused_line(const tapmgr_context* ctx, const std::string& line) {
    std::fprintf(ctx->out, "%s%s\n", plat_journal_prefix(PLAT_LOG_WARNING), line.c_str());
    tray_hold_notice(ctx->caller_uid, line);
    return TAPMGR_ACCESS_DENIED;
}

int refused(const tapmgr_context* ctx, const char* what, const char* name, const std::string& why) {
    return refused_line(ctx, "refused: uid " + std::to_string(ctx->caller_uid) + " may not " + what + " adapter '" +
                                 plat_journal_text(name) + "': " + why);
}

int cmd_create(const tapmgr_context* ctx, int, const char* const* argv) {
    if (adapter_find_for(argv[0], ctx->caller_uid, true, nullptr) == ADAPTER_OK) return TAPMGR_ALREADY_EXISTS;
    // The service's own tools make adapters for no one; a caller's count is bounded.
    auto hold = route_scope_hold();
    std::string why;
    if (ctx->caller_uid >= 0 && route_adapter_check(ctx->caller_uid, &why) != ROUTE_OK)
        return refused(ctx, "create", argv[0], why);
    adapter_error_text err;
    fl_guid guid;
    if (adapter_create(argv[0], ctx->caller_uid, &guid, &err) != ADAPTER_OK) {
        std::fprintf(ctx->out, "Failed to create adapter: %s", err.text);
        return ADAPTER_FAILED;
    }
    // What arrives on it is routed by its user's table from the start.
    std::string guard_why;
    if (int rc = route_adapter_made(adapter_index(guid), ctx->caller_uid, &guard_why)) {
        std::fprintf(ctx->out, "%sFailed to create adapter: its routing rules or its packet filter guard (%d%s%s)\n",
                     plat_journal_prefix(PLAT_LOG_ERR), rc, guard_why.empty() ? "" : ": ",
                     plat_journal_text(guard_why).c_str());
        adapter_remove(guid, &err);
        return ADAPTER_FAILED;
    }
    return 0;
}

// The adapter a command acts on, found by its connection name and checked
// against the caller; 0 or the command's status.
int find_for_caller(const tapmgr_context* ctx, const char* name, const char* what, fl_guid* guid) {
    if (adapter_find_for(name, ctx->caller_uid, false, guid) != ADAPTER_OK) {
        std::fprintf(ctx->out, "Adapter '%s' not found", plat_journal_text(name).c_str());
        return ADAPTER_NOT_FOUND;
    }
    if (!adapter_may_change(*guid, ctx->caller_uid)) {
        std::fprintf(ctx->out, "%srefused: uid %ld may not %s adapter '%s' (made for another user)\n",
                     plat_journal_prefix(PLAT_LOG_WARNING), ctx->caller_uid, what, plat_journal_text(name).c_str());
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
        std::fprintf(ctx->out, "Adapter '%s' not found", plat_journal_text(argv[0]).c_str());
        return ADAPTER_NOT_FOUND;
    }
    int rc = route_address_set(index, addr.s_addr, prefix, &why);
    if (rc == ROUTE_ACCESS_DENIED)
        return refused_line(ctx, "refused: uid " + std::to_string(ctx->caller_uid) + " may not give adapter '" +
                                     plat_journal_text(argv[0]) + "' the address " + route_addr_text(addr.s_addr) +
                                     "/" + std::to_string(prefix) + ": " + why);
    if (rc) {
        std::fprintf(ctx->out, "Failed to set adapter address: status %d", rc);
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

// The machine's one tray: this connection holds it until it closes.
int cmd_hold(const tapmgr_context* ctx, int, const char* const* argv) {
    if (!ctx->connection || ctx->connection->fd < 0) return TAPMGR_INVALID_PARAMETER;
    int rc = tray_hold_take(ctx->connection->fd, ctx->caller_uid, ctx->connection->pid, argv[0]);
    ctx->connection->kept = rc == TRAY_HOLD_TAKEN;
    return rc;
}

// The user whose tray holds the machine's place (-1 none): a start that
// finds it taken can say whose it is.
int cmd_holder(const tapmgr_context*, int, const char* const*) { return static_cast<int>(tray_hold_holder()); }

// A refusal of "open": logged, nothing passed, nothing for the tray's
// notices (its own call's answer tells it).
int open_refused(const tapmgr_context* ctx, const char* name, const std::string& why, int status) {
    std::fprintf(ctx->out, "%srefused: uid %ld may not open adapter '%s': %s\n", plat_journal_prefix(PLAT_LOG_WARNING),
                 ctx->caller_uid, plat_journal_text(name).c_str(), why.c_str());
    return status;
}

// Whose an adapter is, as the service recorded it on the adapter.
std::string made_for_text(const fl_guid& guid) {
    char text[39], ifname[16];
    plat_link_info link;
    if (!plat_tap_name(guid_to_string(guid, text), ifname) || plat_link_get(ifname, &link) != 0) return "no one known";
    if (link.made_for == PLAT_OWNER_NO_ONE) return "no user (root's own tools)";
    return link.made_for >= 0 ? "uid " + std::to_string(link.made_for) : "no one recorded";
}

// The caller's adapter, opened here as the tray would open it and passed
// with the answer: for the user whose tray holds the machine's place, and
// an adapter recorded as made for that user only.
int cmd_open(const tapmgr_context* ctx, int argc, const char* const* argv) {
    bool offload = argc == 2 && std::strcmp(argv[1], "offload") == 0;
    if (argc < 1 || argc > 2 || (argc == 2 && !offload)) {
        std::fprintf(ctx->out, "Adapter name (and offload) required");
        return TAPMGR_INVALID_PARAMETER;
    }
    if (!ctx->reply_fd) {
        std::fprintf(ctx->out, "No descriptor can be passed to this caller");
        return TAPMGR_INVALID_PARAMETER;
    }
    long holder = tray_hold_holder();
    if (holder != ctx->caller_uid)
        return open_refused(ctx, argv[0],
                            holder < 0 ? "no tray holds the tray's place"
                                       : "it does not hold the tray's place (uid " + std::to_string(holder) + " does)",
                            TAPMGR_ACCESS_DENIED);
    fl_guid guid;
    if (adapter_find_for(argv[0], ctx->caller_uid, true, &guid) != ADAPTER_OK) {
        if (adapter_find_for(argv[0], -1, true, &guid) != ADAPTER_OK)
            return open_refused(ctx, argv[0], "there is no adapter of that name", ADAPTER_NOT_FOUND);
        return open_refused(ctx, argv[0], "it is recorded as made for " + made_for_text(guid), TAPMGR_ACCESS_DENIED);
    }
    char text[39], ifname[16];
    if (!plat_tap_name(guid_to_string(guid, text), ifname))
        return open_refused(ctx, argv[0], "there is no adapter of that name", ADAPTER_NOT_FOUND);
    int err = 0;
    int fd = offload ? plat_tap_open_offload(ifname, &err) : plat_tap_open(ifname, &err);
    if (fd < 0) {
        std::fprintf(ctx->out, "Failed to open adapter '%s' (%s): error %d\n", plat_journal_text(argv[0]).c_str(), ifname,
                     err);
        return err ? err : ADAPTER_FAILED;
    }
    // Made for the caller still now that it is open: not one that took its
    // place meanwhile.
    fl_guid again;
    if (adapter_find_for(argv[0], ctx->caller_uid, true, &again) != ADAPTER_OK || !(again == guid)) {
        plat_tap_close(fd);
        return open_refused(ctx, argv[0], "it changed while it was opened", TAPMGR_ACCESS_DENIED);
    }
    *ctx->reply_fd = fd;
    std::fprintf(ctx->out, "uid %ld (pid %ld) was handed the adapter %s '%s'%s\n", ctx->caller_uid,
                 ctx->connection ? ctx->connection->pid : 0L, ifname, plat_journal_text(argv[0]).c_str(),
                 offload ? " with offloads" : "");
    return 0;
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
    {"list", -1, nullptr, cmd_list, ANY_CALLER},
    {"create", 1, "Adapter name required", cmd_create, SERVED_USER},
    {"remove", 1, "Adapter name required", cmd_remove, SERVED_USER},
    {"enable", 1, "Adapter name required", cmd_enable, SERVED_USER},
    {"disable", 1, "Adapter name required", cmd_disable, SERVED_USER},
    {"bcmasq", 2, "Adapter name and IP address required", cmd_bcmasq, SERVED_USER},
    {"address", 3, "Adapter name, IP address and mask required", cmd_address, SERVED_USER},
    {"flushdns", 0, "No argument expected", cmd_flushdns, SERVED_USER},
    {"server", -1, nullptr, cmd_server, SERVED_USER},
    {"hold", 1, "Instance path required", cmd_hold, ANY_CALLER},
    {"holder", 0, "No argument expected", cmd_holder, ANY_CALLER},
    {"open", -1, nullptr, cmd_open, SERVED_USER},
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
        // A caller of the service (the service's own tools have no uid).
        if (c.callers == SERVED_USER && ctx->caller_uid >= 0) {
            std::string what = std::string("call \"") + c.word + "\"";
            if (int rc = tray_hold_serves(ctx->caller_uid, what.c_str())) return rc;
        }
        return c.handler(ctx, n, argv + 2);
    }
    std::fprintf(ctx->out, "Invalid command '%s'", plat_journal_text(argv[1]).c_str());
    return TAPMGR_INVALID_PARAMETER;
}

int tapmgr_main(int argc, const char* const* argv) {
    tapmgr_context ctx{stderr, -1};
    return tapmgr_run(&ctx, argc, argv);
}
