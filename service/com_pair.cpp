#include "service/com_pair.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/registry.h"
#include "service/rpc/rpc.h"

namespace {

constexpr int PAIR_MAX = 16;
constexpr int COM_MAX = COM_PORT_NUMBER_MAX;

std::string pair_key(int pair) {
    return "System\\CurrentControlSet\\Enum\\com0com\\port\\CNCA" + std::to_string(pair) + "\\Device Parameters";
}

int record(int pair, int n) {
    plat_reg_key* key = nullptr;
    int e = plat_reg_open(PLAT_HKLM, pair_key(pair), PLAT_REG_READ | PLAT_REG_WRITE | PLAT_REG_CREATE, &key);
    if (e) return e;
    std::string name = "COM" + std::to_string(n);
    std::vector<uint8_t> wide;
    for (char c : name) wide.insert(wide.end(), {static_cast<uint8_t>(c), 0});
    wide.insert(wide.end(), {0, 0});
    e = plat_reg_set(key, "PortName", PLAT_REG_SZ, wide.data(), static_cast<uint32_t>(wide.size()));
    plat_reg_close(key);
    return e;
}

// A refusal of the command line, said on standard error: 87.
int refuse(const std::string& why) {
    std::fprintf(stderr, "setupc: %s\n", why.c_str());
    return FL_ERROR_INVALID_PARAMETER;
}

// The decimal number at the start of *p, moved past it; false when there is
// none or it passes max (read digit by digit, so no length of digits wraps
// around to a small number).
bool bounded_number(const char** p, int max, int* out) {
    const char* s = *p;
    long long n = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        n = n * 10 + (*s - '0');
        if (n > max) return false;
    }
    if (s == *p) return false;
    *p = s;
    *out = static_cast<int>(n);
    return true;
}

// The pair a word names (its whole text a number), or a refusal.
int pair_number(const char* word, int* pair) {
    const char* p = word;
    if (!bounded_number(&p, PAIR_MAX - 1, pair) || *p != 0)
        return refuse("pair \"" + std::string(word) + "\" is not a pair number from 0 to " +
                      std::to_string(PAIR_MAX - 1));
    return 0;
}

// The number a "<Key>=COM<n>" or "<Key>=COM#" word asks for (first field of a
// comma list) in *n, 0 for '#' (any free one); else a refusal.
int wanted_number(const char* word, const char* key, int* n) {
    size_t k = std::strlen(key);
    if (std::strncmp(word, key, k) != 0 || std::strncmp(word + k, "=COM", 4) != 0)
        return refuse("\"" + std::string(word) + "\" does not name a port as " + key + "=COM<n>");
    const char* p = word + k + 4;
    if (*p == '#' && (p[1] == 0 || p[1] == ',')) {
        *n = 0;
        return 0;
    }
    std::string name = std::string(p).substr(0, std::strcspn(p, ","));
    if (!bounded_number(&p, COM_MAX, n) || (*p != 0 && *p != ',') || *n == 0)
        return refuse("COM" + name + " is not a port this tool makes: port numbers run from COM1 to COM" +
                      std::to_string(COM_MAX));
    return 0;
}

// "COM<n>" of the pair, or 0.
int recorded(int pair) {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (plat_reg_get_value(PLAT_HKLM, pair_key(pair), "PortName", &type, &data) != 0 || type != PLAT_REG_SZ) return 0;
    std::string s;
    for (size_t i = 0; i + 1 < data.size() && data[i]; i += 2) s.push_back(static_cast<char>(data[i]));
    const char* p = s.c_str() + 3;
    int n = 0;
    return s.compare(0, 3, "COM") == 0 && bounded_number(&p, COM_MAX, &n) && *p == 0 ? n : 0;
}

int lowest_free() {
    for (int n = 1; n <= COM_MAX; n++) {
        bool used = false;
        for (int p = 0; p < PAIR_MAX && !used; p++) used = recorded(p) == n;
        if (!used) return n;
    }
    return 0;
}

int cmd_nothing(int, const char* const*) { return 0; }

int cmd_install(int argc, const char* const* argv) {
    if (argc < 3) return refuse("install needs a pair and PortName=COM#|COM<n>");
    int pair = 0, n = 0;
    if (int e = pair_number(argv[1], &pair)) return e;
    if (int e = wanted_number(argv[2], "PortName", &n)) return e;
    if (n == 0) n = lowest_free();
    return record(pair, n);
}

int cmd_change(int argc, const char* const* argv) {
    if (argc < 3) return refuse("change needs CNCA<pair> and RealPortName=COM<n>");
    if (std::strncmp(argv[1], "CNCA", 4) != 0) return refuse("\"" + std::string(argv[1]) + "\" is no CNCA<pair>");
    int pair = 0, n = 0;
    if (int e = pair_number(argv[1] + 4, &pair)) return e;
    if (int e = wanted_number(argv[2], "RealPortName", &n)) return e;
    if (n == 0) return refuse("change needs a port number, not COM#");
    return record(pair, n);
}

int cmd_list(int, const char* const*) {
    for (int p = 0; p < PAIR_MAX; p++)
        if (int n = recorded(p)) std::printf("CNCA%d PortName=COM%d\n", p, n);
    return 0;
}

struct command_row {
    const char* name;
    int (*run)(int argc, const char* const* argv);
};
constexpr command_row commands[] = {
    {"preinstall", cmd_nothing}, {"update", cmd_nothing}, {"install", cmd_install},
    {"change", cmd_change},      {"list", cmd_list},
};

}  // namespace

int setupc_main(int argc, const char* const* argv) {
    // The caller hands over the tool's command line as one text, as the
    // tool receives it on Windows; its words are taken apart here, never by
    // whoever starts the tool (a program folder may hold a blank).
    std::vector<std::string> words;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        for (size_t at = 0; at < arg.size();) {
            size_t start = arg.find_first_not_of(' ', at);
            if (start == std::string::npos) break;
            size_t end = arg.find(' ', start);
            if (end == std::string::npos) end = arg.size();
            words.push_back(arg.substr(start, end - start));
            at = end;
        }
    }
    if (words.empty()) return refuse("no command (--help lists them)");
    std::vector<const char*> args{argv[0]};
    for (auto& w : words) args.push_back(w.c_str());
    for (auto& c : commands)
        if (std::strcmp(args[1], c.name) == 0) return c.run(static_cast<int>(args.size()) - 1, args.data() + 1);
    return refuse("unknown command \"" + words[0] + "\" (--help lists them)");
}
