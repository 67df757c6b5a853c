/*
 * Loads the nftables library at run time on first use and uses it to replace, in one batch, a
 * table named fernlock that confines traffic through adapters. plat_filter_text builds the batch:
 * a no-op add of the table, its deletion, the skeleton, then set and map elements for each adapter
 * and each guarded address. run hands that text to the library in one call and turns the outcome
 * into an errno value, putting the library's error text in why when asked.
 */
#include "platform/packet_filter.h"

#include <arpa/inet.h>
#include <dlfcn.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <mutex>

namespace {

// When this library cannot be opened, every run returns ENOENT.
constexpr char LIBRARY[] = "libnftables.so.1";
constexpr uint32_t CTX_DEFAULT = 0;

// The few calls of the library's interface the guard needs.
struct nft_ctx;
// All six pointers stay null until found; loaded is set only when every one of them was found.
struct nft_library {
    nft_ctx* (*ctx_new)(uint32_t flags) = nullptr;
    void (*ctx_free)(nft_ctx*) = nullptr;
    int (*buffer_output)(nft_ctx*) = nullptr;
    int (*buffer_error)(nft_ctx*) = nullptr;
    const char* (*error_buffer)(nft_ctx*) = nullptr;
    int (*run)(nft_ctx*, const char*) = nullptr;
    bool loaded = false;
};

// Stores the dlsym result cast to the pointer type; false when the symbol is absent, which stops
// the && chain below at the first missing name.
template <class Fn>
bool find(void* lib, const char* name, Fn* out) {
    *out = reinterpret_cast<Fn>(dlsym(lib, name));
    return *out != nullptr;
}

// Loaded once, kept for the process's life.
const nft_library* library() {
    static nft_library nft;
    static std::once_flag once;
    // Attempted once for the process: a failed dlopen or lookup leaves loaded false, so later
    // calls fail without retrying, and the handle is never closed.
    std::call_once(once, [] {
        void* lib = dlopen(LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!lib) return;
        nft.loaded = find(lib, "nft_ctx_new", &nft.ctx_new) && find(lib, "nft_ctx_free", &nft.ctx_free) &&
                     find(lib, "nft_ctx_buffer_output", &nft.buffer_output) &&
                     find(lib, "nft_ctx_buffer_error", &nft.buffer_error) &&
                     find(lib, "nft_ctx_get_error_buffer", &nft.error_buffer) &&
                     find(lib, "nft_run_cmd_from_buffer", &nft.run);
    });
    return nft.loaded ? &nft : nullptr;
}

// One batch of commands, committed whole or not at all.
int run(const std::string& commands, std::string* why) {
    const nft_library* nft = library();
    if (!nft) {
        if (why) *why = std::string("the packet filter's library ") + LIBRARY + " is not installed (package libnftables1)";
        return ENOENT;
    }
    nft_ctx* ctx = nft->ctx_new(CTX_DEFAULT);
    if (!ctx) {
        if (why) *why = "the packet filter's library could not start";
        return ENOMEM;
    }
    // Buffering keeps the library's messages in the context instead of printing them, so
    // error_buffer can read them back after a failure.
    nft->buffer_output(ctx);
    nft->buffer_error(ctx);
    int rc = nft->run(ctx, commands.c_str());
    if (rc != 0 && why) {
        const char* text = nft->error_buffer(ctx);
        *why = text && *text ? text : "the kernel's packet filter refused the table";
        while (!why->empty() && why->back() == '\n') why->pop_back();
    }
    // Freed only after the error text has been copied into why, since that text belongs to the
    // context.
    nft->ctx_free(ctx);
    // Any nonzero result from the library becomes EPERM.
    return rc == 0 ? 0 : EPERM;
}

// The table's skeleton: what each set holds is added after it.
constexpr char TABLE[] =
    "table inet fernlock {\n"
    "  set adapters { type iface_index; }\n"
    "  set own { type iface_index . uid; }\n"
    "  set marked { type iface_index . mark; }\n"
    "  map marks { type iface_index : mark; }\n"
    "  map reply_marks { type ipv4_addr : mark; }\n"
    "  chain adapter_out {\n"
    "    type filter hook output priority filter; policy accept;\n"
    "    oif . meta skuid @own accept\n"
    "    oif . meta mark @marked accept\n"
    "    oif @adapters drop\n"
    "  }\n"
    "  chain adapter_forward {\n"
    "    type filter hook forward priority filter; policy accept;\n"
    "    oif @adapters drop\n"
    "    iif @adapters drop\n"
    "  }\n"
    "  chain adapter_mark {\n"
    "    type filter hook prerouting priority mangle; policy accept;\n"
    "    meta mark set iif map @marks\n"
    "  }\n"
    "  chain adapter_unmark {\n"
    "    type filter hook input priority filter; policy accept;\n"
    "    iif @adapters meta mark set 0\n"
    "  }\n"
    // A packet of a socket has an owner (the range matches); one without a
    // socket breaks the match and is marked when it comes from a guarded
    // address; a route chain sends a packet whose mark changed on its new way.
    "  chain adapter_reply {\n"
    "    type route hook output priority mangle; policy accept;\n"
    "    meta skuid 0-4294967295 return\n"
    "    meta mark set ip saddr map @reply_marks\n"
    "  }\n"
    "}\n";

// For example, element("own", "3 . 1000") gives "add element inet fernlock own { 3 . 1000 }".
std::string element(const char* set, const std::string& item) {
    return std::string("add element inet fernlock ") + set + " { " + item + " }\n";
}

// Eight hex digits with a 0x prefix, e.g. 16 gives "0x00000010"; ten characters and the terminator
// fit in 16 bytes.
std::string mark_text(uint32_t mark) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08" PRIx32, mark);
    return text;
}

}  // namespace

std::string plat_filter_text(const plat_guard& guard) {
    // Made, removed and made again: an old table goes with everything in it.
    std::string text = "table inet fernlock\ndelete table inet fernlock\n";
    text += TABLE;
    // Each adapter adds four elements; e.g. index 4, uid 1000, mark 16 gives "4", "4 . 1000", "4 .
    // 0x00000010" and "4 : 0x00000010".
    for (const auto& a : guard.adapters) {
        std::string index = std::to_string(a.ifindex), mark = mark_text(a.mark);
        text += element("adapters", index);
        text += element("own", index + " . " + std::to_string(a.uid));
        text += element("marked", index + " . " + mark);
        text += element("marks", index + " : " + mark);
    }
    for (const auto& a : guard.addresses) {
        char addr[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a.addr, addr, sizeof addr);
        text += element("reply_marks", std::string(addr) + " : " + mark_text(a.mark));
    }
    return text;
}

int plat_filter_guard(const plat_guard& guard, std::string* why) { return run(plat_filter_text(guard), why); }

// The same add-then-delete pair as above, so removal succeeds whether or not the table exists.
int plat_filter_remove(std::string* why) { return run("table inet fernlock\ndelete table inet fernlock\n", why); }
