// Start options of the device core.
#include "core/device.h"

#include "core/log.h"
#include "platform/files.h"
#include "platform/folders.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Numbers in options saturate instead of overflowing: -L 3000000 is a huge
// log, not a negative one.
constexpr long k_number_cap = 1000000000L;
// RAM-log sizes are capped at 1 GiB (n KB * 1024 must fit an int).
constexpr long k_ramlog_kb_cap = 1048576L;

// Reads the leading digits of p and stops at the first non-digit, so "12x" gives 12. False, with
// *out untouched, when p does not start with a digit. The value saturates, so "99999999999" gives
// 1000000000.
bool parse_number(const char* p, long* out) {
    if (*p < '0' || *p > '9') return false;
    long v = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        v = v * 10 + (*p - '0');
        if (v > k_number_cap) v = k_number_cap;
    }
    *out = v;
    return true;
}

// Gives the text after the last '/', so "/usr/bin/core" gives "core". A null or empty argv0 gives
// the built-in name.
const char* program_name(const char* argv0) {
    const char* slash = argv0 ? strrchr(argv0, '/') : nullptr;
    return slash ? slash + 1 : (argv0 && *argv0 ? argv0 : "fernlock-core");
}

int bad_option(const char* program, const char* what, const char* arg) {
    fprintf(stderr, "%s: %s %s\nTry '%s -h' for the options.\n", program, what, arg, program);
    return CORE_OPTIONS_BAD;
}

// Options that take a text, from the rest of the argument or the next one.
struct value_option {
    char letter;
    // A pointer to member, so one table entry says which text field of core_options the option
    // fills.
    const char* core_options::*field;
    const char* missing;
};
constexpr value_option k_value_options[] = {
    {'C', &core_options::config_dir, "missing folder after"},
    {'S', &core_options::status_dir, "missing folder after"},
    {'f', &core_options::file, "missing file name after"},
};

const value_option* find_value_option(char letter) {
    for (const value_option& v : k_value_options)
        if (v.letter == letter) return &v;
    return nullptr;
}

// An option's text, from the rest of the argument or the next argument.
bool take_value(char** argv, int* i, const char* rest, const char** out) {
    if (*rest) {
        *out = rest;
        return true;
    }
    // With no rest, the next argument is the value, and *i moves past it so that the option loop
    // does not read it as an option. At the end of argv this returns false and *out is left unset.
    if (!argv[*i + 1]) return false;
    *out = argv[++*i];
    return true;
}

// Returns 0 when the file cannot be read, when its first line does not start with a digit, or when
// it starts with '-', so "-5" gives 0 and not 5.
int read_model_file() {
    std::string text;
    if (plat_read_file(plat_data_file("WBE.oem").c_str(), 1 << 20, &text) != 0) return 0;
    // For "1234\nrest", strcspn gives 4, so the five bytes "1234\n" are kept. A longer line keeps
    // 31 bytes, and parse_number saturates them.
    text.resize(std::min(strcspn(text.c_str(), "\n") + 1, size_t{31}));  // the first line, as a 32-byte reader takes it
    const char* p = text.c_str();
    long v = 0;
    bool negative = *p == '-';
    if (negative) p++;
    if (!parse_number(p, &v) || negative) v = 0;
    return static_cast<int>(v);
}

}  // namespace

void core_print_usage(FILE* out, const char* argv0) {
    fprintf(out,
            "usage: %s [options] [Server [Domain [Name ...]]] [Item=value ...]\n"
            "Runs the device core. Arguments set items for this run; Item=value of a\n"
            "stored item (COMport, Language, DisableAuth) is stored.\n"
            "  -h, -H, -?, --help  show this text and stop\n"
            "  --version           show the version and stop\n"
            "  -v                  check the options and stop\n"
            "  -q                  load the stored items and stop\n"
            "  -qp, -qa            print the stored items that have a value (-qa: all) and stop\n"
            "  -RESET              factory reset: forget every stored item, the identity too\n"
            "  -C DIR              configuration folder\n"
            "  -S DIR              status folder (holds syslog0.txt)\n"
            "  -D[D][N]            debug level N (no N: 1); -DD or N above 100 echoes the log to stderr\n"
            "  -L[L][KB]           RAM log of KB kilobytes (no number: none); -LL writes no syslog0.txt\n"
            "  -M[N]               model number (default: the first line of WBE.oem in share/fernlock)\n"
            "  -f FILE, -K<text>, -Q, -B, -R<text>   accepted; no effect in this program\n"
            "  --                  end of the options\n",
            program_name(argv0));
}

// Returns the index of the first argument that is not an option; after "--" that is the argument
// behind it. It may instead return CORE_OPTIONS_HELP, CORE_OPTIONS_VERSION or CORE_OPTIONS_BAD,
// and on those early returns the model number is never read from the file.
int core_parse_options(core_options* o, char** argv) {
    *o = core_options{};
    o->model_number = -1;
    o->option_flags = CORE_OPT_WRITE_SYSLOG;
    const char* program = program_name(argv[0]);
    int i = 1;
    for (; argv[i] && argv[i][0] == '-'; i++) {
        const char* arg = argv[i];
        // The key option carries a secret: its text stays out of the log.
        log_debug("arg[%d]: %s", i, arg[1] == 'K' ? "-K****" : arg);
        if (strcmp(arg, "--") == 0) {
            i++;
            break;
        }
        if (strcmp(arg, "--help") == 0) return CORE_OPTIONS_HELP;
        if (strcmp(arg, "--version") == 0) return CORE_OPTIONS_VERSION;
        // Options are told apart by their second character only, so "-help" acts as -h. A lone "-"
        // has letter 0 and is rejected as unknown.
        char letter = arg[1];
        const char* rest = arg + 2;
        if (const value_option* v = find_value_option(letter)) {
            if (!take_value(argv, &i, rest, &(o->*v->field))) return bad_option(program, v->missing, arg);
            continue;
        }
        long n = 0;
        switch (letter) {
        case 'h':
        case 'H':
        case '?':
            return CORE_OPTIONS_HELP;
        case 'B':
            o->background = 1;
            break;
        case 'D': {
            // -D150 gives echo (console 100) and level 50, because only n % 100 is kept. -DD
            // echoes for any N, and a missing or non-digit N gives level 1.
            bool dd = *rest == 'D';
            if (dd) {
                rest++;
                o->console = 100;
            }
            if (!parse_number(rest, &n)) n = 1;
            if (!dd && n > 100) o->console = 100;
            o->debug_level = static_cast<int>(n % 100);
            break;
        }
        case 'K':
            // The kept text starts at the letter, so "-Kabc" stores "Kabc".
            o->key_text = arg + 1;
            break;
        case 'L': {
            if (*rest == 'L') {
                rest++;
                o->option_flags &= ~CORE_OPT_WRITE_SYSLOG;
            }
            // -L64 gives 65536 bytes. "-L" or "-LL" with no number gives -1.
            if (parse_number(rest, &n)) {
                if (n > k_ramlog_kb_cap) n = k_ramlog_kb_cap;
                o->ramlog_size = static_cast<int>(n * 1024);
            } else {
                o->ramlog_size = -1;
            }
            break;
        }
        case 'M':
            o->model_number = parse_number(rest, &n) ? static_cast<int>(n) : 0;
            break;
        case 'Q':
            o->quiet = 1;
            break;
        case 'R':
            // Only the exact "-RESET" is the factory reset. Any other -R text, "-R" alone
            // included, is a reset request.
            if (strcmp(arg + 1, "RESET") == 0)
                o->factory_reset = 1;
            else
                o->reset_request = 1;
            break;
        case 'q':
            // -qp gives 2 and -qa gives 3. -q with anything else, or nothing, gives 1.
            o->run_mode = *rest == 'p' ? 2 : *rest == 'a' ? 3 : 1;
            break;
        case 'v':
            o->version_request = 1;
            break;
        default:
            return bad_option(program, "unknown option", arg);
        }
    }
    if (o->model_number < 0) o->model_number = read_model_file();
    return i;
}
