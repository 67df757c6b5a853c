/*
 * Parses tapcord's command line in one pass. Each dash argument is looked up in OPTIONS and
 * applied either to a parse_state (the mode flags) or to the returned options (debug, syslog,
 * capture), and every other argument becomes an operand. choose then turns the state and the
 * operand count into the action. Unknown options are collected rather than rejected, so the caller
 * decides what to do with them.
 */
#include "tapcord/options.h"

#include <climits>
#include <cstring>

const char TAPCORD_VERSION_TEXT[] = "tapcord for windows (0.1.0.0)";

namespace {
enum opt_effect { OPT_MODE, OPT_VERSION, OPT_HELP, OPT_DEBUG, OPT_SYSLOG, OPT_CAPTURE };

struct opt_row {
    char letter;
    const char* name;
    opt_effect effect;
    tapcord_action mode;  // for OPT_MODE
};

constexpr opt_row OPTIONS[] = {
    {'a', "attach", OPT_MODE, TAPCORD_ATTACH},      {'s', "server", OPT_MODE, TAPCORD_SERVER},
    {'d', "detach", OPT_MODE, TAPCORD_DETACH},      {'v', "version", OPT_VERSION, TAPCORD_USAGE},
    {'h', "help", OPT_HELP, TAPCORD_USAGE},         {'D', "debug", OPT_DEBUG, TAPCORD_USAGE},
    {'S', "syslog", OPT_SYSLOG, TAPCORD_USAGE},     {'c', "capture", OPT_CAPTURE, TAPCORD_USAGE},
};

// How many operands each mode takes.
struct operand_rule {
    tapcord_action mode;
    size_t min, max;
};
// Detach accepts any number of operands, zero included.
constexpr operand_rule OPERANDS[] = {
    {TAPCORD_ATTACH, 2, 2},
    {TAPCORD_SERVER, 1, 1},
    {TAPCORD_DETACH, 0, SIZE_MAX},
};

struct usage_entry {
    const char* option;
    const char* text;
};
constexpr usage_entry USAGE[] = {
    {"-a, --attach <host> <tapguid>", "Attach a remote L2 switch."},
    {"-s, --server <tapguid>", "Run as L2 switch server."},
    {"-d, --detach <tapguid>", "Detach from L2 switch."},
    {"-D, --debug", "Print debugging information."},
    {"-v, --version", "Show version."},
    {"-h, --help ", "Print this help."},
};

struct parse_state {
    tapcord_action mode = TAPCORD_USAGE;
    bool any_option = false;
    // Set when a mode option follows another one, even the same one; the result is then the usage
    // text.
    bool second_mode = false;
    bool help = false;
    bool version = false;
};

void apply(const opt_row& row, parse_state* st, tapcord_options* o) {
    st->any_option = true;
    switch (row.effect) {
    case OPT_MODE:
        if (st->mode == TAPCORD_USAGE) st->mode = row.mode;
        else st->second_mode = true;
        break;
    case OPT_VERSION: st->version = true; break;
    case OPT_HELP: st->help = true; break;
    case OPT_DEBUG: o->debug = true; break;
    case OPT_SYSLOG: o->syslog = true; break;
    case OPT_CAPTURE: o->capture = true; break;
    }
}

const opt_row* find_letter(char c) {
    for (const auto& row : OPTIONS)
        if (row.letter == c) return &row;
    return nullptr;
}

const opt_row* find_name(const char* name) {
    for (const auto& row : OPTIONS)
        if (std::strcmp(row.name, name) == 0) return &row;
    return nullptr;
}

// One argument that starts with a dash: a long option or a group of letters.
void take_option(const char* arg, parse_state* st, tapcord_options* o) {
    // Long names must match whole: "--attach=x" is not found and is kept as "attach=x" among the
    // unknown.
    if (arg[1] == '-') {
        const opt_row* row = find_name(arg + 2);
        if (row) apply(*row, st, o);
        else o->unknown.emplace_back(arg + 2);
        return;
    }
    // Letters may be grouped: "-Dc" applies debug and capture. An unknown letter is kept alone, so
    // "-Dx" records "x".
    for (const char* p = arg + 1; *p; p++) {
        const opt_row* row = find_letter(*p);
        if (row) apply(*row, st, o);
        else o->unknown.emplace_back(1, *p);
    }
}

tapcord_action choose(const parse_state& st, size_t operands) {
    // Example: "-D" alone sets an option but no mode, so the next check gives usage. "-v -a h g"
    // passes here but becomes usage below.
    if (!st.any_option || st.help || st.second_mode) return TAPCORD_USAGE;
    if (st.mode == TAPCORD_USAGE) return st.version ? TAPCORD_VERSION : TAPCORD_USAGE;
    if (st.version) return TAPCORD_USAGE;
    for (const auto& rule : OPERANDS)
        if (rule.mode == st.mode) return operands >= rule.min && operands <= rule.max ? st.mode : TAPCORD_USAGE;
    return TAPCORD_USAGE;
}
}  // namespace

tapcord_options parse_opt(int argc, const char* const* argv) {
    tapcord_options o;
    parse_state st;
    bool options_end = false;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (!options_end && std::strcmp(arg, "--") == 0) {
            options_end = true;
        } else if (!options_end && arg[0] == '-' && arg[1] != 0) {
            take_option(arg, &st, &o);
        } else {
            o.operands.emplace_back(arg);
        }
    }
    o.action = choose(st, o.operands.size());
    return o;
}

void tapcord_print_usage(std::FILE* out, const char* program) {
    std::fprintf(out, "Usage: %s [options]\n", program);
    for (const auto& e : USAGE) std::fprintf(out, "\t%s\t\t\n\t\t%s\t\n\t\t\t\n", e.option, e.text);
}
